/*
 * Tests a block for non-finite samples, silences it when it or a slot was bad, clamps what is left
 * and asks the caller for a deep reset after repeated failures.
 */
#include "engine/OutputSafety.h"

namespace zmox
{

bool OutputSafety::check (juce::AudioBuffer<float>& buffer, int numSamples, bool slotSignalInvalid) noexcept
{
    bool invalid = false;
    for (int ch = 0; ch < buffer.getNumChannels() && ! invalid; ++ch)
    {
        const auto* data = buffer.getReadPointer (ch);
        for (int i = 0; i < numSamples; ++i)
            if (! std::isfinite (data[i])) { invalid = true; break; }
    }

    if (invalid || slotSignalInvalid)
    {
        if (! reported)
        {
            reported = true;
            eventLog.logEvent (EventCode::nanDetected, 0xFFFE, 0);
        }

        // This must come before the clamp below: a NaN compares false with both limits and would
        // pass through jlimit.
        buffer.clear (0, numSamples);
    }

    bool deepReset = false;
    // A block flagged only by a slot also ends the run: bad, bad, slot-only, bad leaves the count
    // at 1.
    if (! invalid)
    {
        badBlockCount = 0;
    }
    else if (++badBlockCount >= 3)
    {
        badBlockCount = 0;
        signalFault.store (true);
        eventLog.logEvent (EventCode::nanNuclearReset);
        deepReset = true;
    }

    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* data = buffer.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
            data[i] = juce::jlimit (-hardLimit, hardLimit, data[i]);
    }

    return deepReset;
}

void OutputSafety::clearCounters() noexcept
{
    badBlockCount = 0;
    reported = false;
}

} // namespace zmox

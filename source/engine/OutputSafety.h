#pragma once

#include "diagnostics/EventLog.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace zmox
{

/**
    The rack's last look at its own output before the host gets it.

    A block with invalid samples is muted, and the first one is reported (NAN_DETECTED). Three
    in a row that reached the output by themselves call for a deep reset of the stages and raise
    the signal fault the panel shows. Blocks that a hosted plug-in spoiled were already silenced
    at its slot, whose own counter takes the plug-in out of the chain: they are muted and
    reported here, but never count toward the deep reset.
*/
class OutputSafety
{
public:
    explicit OutputSafety (EventLog& log) noexcept : eventLog (log) {}

    /** Highest magnitude that leaves the rack (+12 dBFS). */
    static constexpr float hardLimit = 4.0f;

    /**
        Audio thread: mutes an invalid block, holds every sample within the hard limit and
        returns true when the stages must be deep-reset now (the fault is raised and logged).
    */
    bool check (juce::AudioBuffer<float>& buffer, int numSamples, bool slotSignalInvalid) noexcept;

    /** Audio thread: the counters' half of an engine reset; the bad-block count and the report latch start over. */
    void clearCounters() noexcept;

    /** Any thread: clears the fault the panel shows. */
    void clearSignalFault() noexcept        { signalFault.store (false); }
    bool hasSignalFault() const noexcept    { return signalFault.load (std::memory_order_relaxed); }

private:
    EventLog& eventLog;
    int badBlockCount = 0;
    bool reported = false;
    std::atomic<bool> signalFault { false };
};

} // namespace zmox

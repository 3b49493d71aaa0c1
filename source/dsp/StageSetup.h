#pragma once

#include <cmath>

namespace zmox
{

/**
    What every stage is prepared for: the rate it runs at (the host's, or the oversampled rate
    inside a quality tier's span) and the most frames one process() call is expected to bring
    at that rate, which the stages that keep buffers size them for (a longer block still runs,
    in pieces that fit; 0 leaves those buffers at their smallest).

    Every stage has the same two entry points around it: prepare (const StageSetup&) takes the
    rate, works out what depends on it and sizes any buffer (only the stages that say so
    allocate), then clears every state as reset() does; reset() clears state alone, allocates
    nothing and keeps the rate, so it may run on the audio thread.
*/
struct StageSetup
{
    double sampleRate = 44100.0;
    int maxBlockSize = 0;

    /** Whether the rate is one a stage can run at: a preparation with any other keeps the rate it had. */
    bool hasUsableRate() const noexcept     { return sampleRate > 0.0 && std::isfinite (sampleRate); }

    /** The rate a stage that ran at `previous` runs at once prepared with this setup. */
    double rateAfter (double previous) const noexcept     { return hasUsableRate() ? sampleRate : previous; }
};

} // namespace zmox

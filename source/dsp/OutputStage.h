#pragma once

#include "dsp/DryDelayLine.h"
#include "dsp/Noise.h"
#include "dsp/ParamSmoother.h"
#include "dsp/StageSetup.h"
#include "dsp/ToleranceSet.h"

#include <atomic>
#include <cstdint>

namespace zmox
{

/**
    The end of the signal path, at the host rate: the latency-matched global mix with the dry
    input, the unit's coloured noise floor and channel crosstalk, the output trim and the
    always-on safety limiter that keeps every sample within [-1, +1].
*/
class OutputStage
{
public:
    /** The panel's controls; out-of-range values are held at the bounds. */
    struct Settings
    {
        double globalMixPercent = 100.0;   // 0..100
        double trimDb = 0.0;               // -18..+18
    };

    OutputStage();

    /**
        Mix smoother at 10 ms, standing at the global mix of the latest setSettings() (100 % before
        any): give the settings the stream starts with first. Trim smoother at 5 ms, gliding on
        from where it stands. Limiter envelope and noise filters at rest; the dry delay starts
        over. The noise sequence runs on. Allocates nothing.
    */
    void prepare (const StageSetup& setup) noexcept;

    /** Once per block, before process(); and before prepare(), for the mix a stream starts at. */
    void setSettings (const Settings& settings) noexcept;

    /**
        Takes the unit's noise level, colour and crosstalk. The noise generator is reseeded only
        when the serial differs from the one it was seeded for.
    */
    void setTolerances (const ToleranceSet& set) noexcept;

    /**
        Whether a block with this global mix would blend in the dry signal: the mix is below
        100 % or still moving. Ask before capturing the dry copy; when it says false, the dry
        copy is not needed and process() may be given nullptr.
    */
    bool needsDry (double globalMixPercent) const noexcept;

    /**
        In place; right may be null for a single channel. dryLeft / dryRight: the block as it
        was before the input trim (nullptr when needsDry() said no). dryDelay: the line that
        matches the reported latency (nullptr: the dry signal is used undelayed). The line is
        written here; the stage keeps its write position, and a different line takes over the
        past of the one before it.
    */
    void process (float* left, float* right, int numSamples,
                  const float* dryLeft, const float* dryRight, DryDelayLine* dryDelay) noexcept;

    /**
        The host-bypass path: delays the block in place by the line's latency through the same
        line and write position, so the host's latency compensation holds while bypassed and a
        return from bypass stays continuous. No mix, noise, trim or limiting.
    */
    void processBypassed (float* left, float* right, int numSamples, DryDelayLine* dryDelay) noexcept;

    /**
        Limiter envelope and the noise colour filters at rest, and the dry delay starts again from
        silence; the rate, the smoothers (both glide on) and the noise sequence stay.
    */
    void reset() noexcept;

    double getLimiterEnvelope() const noexcept  { return limiterEnvelope; }
    double getMixCurrent() const noexcept       { return mixSmoother.getCurrent(); }
    int getDryWritePosition() const noexcept    { return writePosition; }

    /** The line the dry path last used; any thread. A replaced line must live while it is attached. */
    const DryDelayLine* getAttachedLine() const noexcept   { return attachedLine.load(); }

private:
    static double mixTargetFor (double globalMixPercent) noexcept;

    /** Makes the write position fit the line; returns its length, 0 when there is no usable line. */
    int attachLine (DryDelayLine* line) noexcept;

    double sampleRate = 44100.0;

    // Global mix and its dry delay
    ParamSmoother mixSmoother;
    // Written by the audio thread, read by the message thread, which frees no line still attached.
    std::atomic<const DryDelayLine*> attachedLine { nullptr };
    int lastLineLength = 0;
    int writePosition = 0;
    bool lineContinuous = false;   // the line holds the dry signal right up to the write position

    // Noise floor and crosstalk
    NoiseSource noise;
    std::int64_t noiseSerial = 0;
    bool noiseSeeded = false;
    double noiseFilterLeft = 0.0, noiseFilterRight = 0.0;
    double noiseCoeff = 0.0;
    double noiseLevel = 0.000075, noiseColourGain = 1.0, crosstalk = 0.0004;

    // Output trim
    ParamSmoother trimSmoother;

    // Safety limiter
    double limiterEnvelope = 0.0, limiterAttack = 0.0, limiterRelease = 0.0;
};

} // namespace zmox

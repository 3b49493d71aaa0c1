#include "dsp/OutputStage.h"

#include "dsp/DspMath.h"

#include <algorithm>
#include <limits>

namespace zmox
{

namespace
{
    constexpr double mixSeconds = 0.010, trimSeconds = 0.005;
    constexpr double limiterAttackSeconds = 0.0002, limiterReleaseSeconds = 0.05;
    constexpr double noiseCornerHz = 4000.0;
    constexpr float noiseScale = 4.656612873077393e-10f;   // 2^-31

    // Below this the mix counts as fully wet; closer than this to its target it counts as settled.
    constexpr double fullyWet = 0.999, settledDistance = 1.0e-8;

    /** The hard ceiling after the envelope. NaN passes on so that the processor's output check sees it and counts the block. */
    inline float ceiling (double v) noexcept
    {
        return static_cast<float> (v > 1.0 ? 1.0 : (v < -1.0 ? -1.0 : v));
    }

    /** Writes one frame at pos and reads the one written the line's delay ago (this very frame for a delay of 0); returns the next write position. */
    inline int delayFrame (DryDelayLine& line, int pos, int capacity, double& l, double& r) noexcept
    {
        line.left[(size_t) pos] = static_cast<float> (l);
        line.right[(size_t) pos] = static_cast<float> (r);
        int readPos = pos - line.delay;
        if (readPos < 0)
            readPos += capacity;
        l = line.left[(size_t) readPos];
        r = line.right[(size_t) readPos];
        return pos + 1 < capacity ? pos + 1 : 0;
    }

    /** Copies the past held by `from` (next write at fromPos) into the fresh line `to`, whose next write is at 0. */
    void carryOver (const DryDelayLine& from, int fromPos, DryDelayLine& to) noexcept
    {
        const int fromCapacity = from.capacity(), toCapacity = to.capacity();
        const int frames = std::min (fromCapacity, toCapacity - 1);

        for (int k = 1; k <= frames; ++k)
        {
            int source = fromPos - k;
            if (source < 0)
                source += fromCapacity;
            const auto target = (size_t) (toCapacity - k);
            to.left[target] = from.left[(size_t) source];
            to.right[target] = from.right[(size_t) source];
        }
    }
}

OutputStage::OutputStage()
{
    mixSmoother.setCurrentAndTarget (1.0);
    setTolerances (ToleranceSet());
    prepare ({ sampleRate, 0 });
}

void OutputStage::prepare (const StageSetup& setup) noexcept
{
    sampleRate = setup.rateAfter (sampleRate);

    mixSmoother.prepare (sampleRate, mixSeconds);
    trimSmoother.prepare (sampleRate, trimSeconds);

    // A stream starts at the mix it was prepared with: a glide in from another mix would let a
    // dry-only rack play processed sound (or the reverse) for its first milliseconds.
    mixSmoother.snap();

    noiseCoeff = 1.0 / (1.0 + 1.0 / (6.2832 * noiseCornerHz / sampleRate));
    limiterAttack = std::exp (-1.0 / (sampleRate * limiterAttackSeconds));
    limiterRelease = std::exp (-1.0 / (sampleRate * limiterReleaseSeconds));

    // Whatever the line holds is from before the preparation: the next block that uses it clears it.
    writePosition = 0;
    reset();
}

double OutputStage::mixTargetFor (double globalMixPercent) noexcept
{
    if (! std::isfinite (globalMixPercent))
        return 1.0;

    return std::clamp (globalMixPercent, 0.0, 100.0) / 100.0;
}

void OutputStage::setSettings (const Settings& settings) noexcept
{
    mixSmoother.setTarget (mixTargetFor (settings.globalMixPercent));
    trimSmoother.setTarget (std::clamp (settings.trimDb, -18.0, 18.0));
}

void OutputStage::setTolerances (const ToleranceSet& set) noexcept
{
    noiseLevel = set.noiseLevel;
    noiseColourGain = set.outputNoiseColourGain;
    crosstalk = set.outputCrosstalk;

    // The hiss of a unit is its own: a re-sent set of the same unit keeps the sequence going.
    if (! noiseSeeded || set.serial != noiseSerial)
    {
        noise.seed (set.outputNoiseSeed);
        noiseSerial = set.serial;
        noiseSeeded = true;
    }
}

void OutputStage::reset() noexcept
{
    limiterEnvelope = 0.0;
    noiseFilterLeft = noiseFilterRight = 0.0;
    lineContinuous = false;   // the dry delay starts again from silence
}

bool OutputStage::needsDry (double globalMixPercent) const noexcept
{
    const double target = mixTargetFor (globalMixPercent);
    return target < fullyWet || std::fabs (mixSmoother.getCurrent() - target) > settledDistance;
}

int OutputStage::attachLine (DryDelayLine* line) noexcept
{
    const int length = line != nullptr ? line->capacity() : 0;
    const auto* previous = attachedLine.load();

    // Without a line that can hold its own delay, the dry signal is used as it is.
    if (length < 1 || line->delay >= length)
    {
        attachedLine.store (nullptr);
        lastLineLength = 0;
        lineContinuous = false;
        return 0;
    }

    if (line != previous || length != lastLineLength)
    {
        // A new latency brings a new line. While the dry path has run without a break, the new
        // line takes over the past the old one holds, so the dry share carries on at the new
        // delay instead of dropping out for its length. The old line stays alive until the
        // message thread sees that it is no longer attached.
        if (lineContinuous && previous != nullptr && previous != line
             && writePosition >= 0 && writePosition < previous->capacity())
            carryOver (*previous, writePosition, *line);

        attachedLine.store (line);
        lastLineLength = length;
        writePosition = 0;
        lineContinuous = true;
    }
    else if (! lineContinuous)
    {
        // The line skipped blocks while the mix sat at 100 %: what it holds is long past, and
        // silence is the honest stand-in for the dry samples that were never written.
        line->clear();
        lineContinuous = true;
    }

    if (writePosition < 0 || writePosition >= length)
        writePosition = 0;

    return length;
}

void OutputStage::process (float* left, float* right, int numSamples,
                           const float* dryLeft, const float* dryRight, DryDelayLine* dryDelay) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    const int n = numSamples;
    const bool stereo = right != nullptr;
    const double target = mixSmoother.getTarget();
    const bool mixing = dryLeft != nullptr
                        && (target < fullyWet || std::fabs (mixSmoother.getCurrent() - target) > settledDistance);

    // 1. Global mix with the dry input, delayed to line up with the processed signal.
    if (mixing)
    {
        const int length = attachLine (dryDelay);
        const float* const dryR = dryRight != nullptr ? dryRight : dryLeft;
        int pos = writePosition;

        for (int i = 0; i < n; ++i)
        {
            const auto m = static_cast<double> (static_cast<float> (mixSmoother.next()));
            double dL = dryLeft[i], dR = dryR[i];

            if (length > 0)
                pos = delayFrame (*dryDelay, pos, length, dL, dR);

            left[i] = static_cast<float> (m * left[i] + (1.0 - m) * dL);
            if (stereo)
                right[i] = static_cast<float> (m * right[i] + (1.0 - m) * dR);
        }

        writePosition = pos;
    }
    else
    {
        mixSmoother.skip (n);
        lineContinuous = false;
    }

    // 2. Noise floor and crosstalk, 3. output trim, 4. safety limiter.
    const double level = noiseLevel, colour = noiseColourGain, c4 = noiseCoeff, xt = crosstalk;
    const double aA = limiterAttack, aR = limiterRelease;
    double lL = noiseFilterLeft, lR = noiseFilterRight, e = limiterEnvelope;
    double trimDbInUse = std::numeric_limits<double>::quiet_NaN(), trimGain = 1.0;

    for (int i = 0; i < n; ++i)
    {
        const float nL = static_cast<float> (noise.next()) * noiseScale;
        const float nR = static_cast<float> (noise.next()) * noiseScale;
        lL = lL + c4 * (nL - lL);
        lR = lR + c4 * (nR - lR);
        const auto sL = static_cast<float> (lL + colour * (nL - lL));
        const auto sR = static_cast<float> (lR + colour * (nR - lR));

        const double inL = left[i];
        const double inR = stereo ? (double) right[i] : 0.0;
        double outL = level * sL + (inL + xt * inR);
        double outR = (inR + xt * inL) - level * sR;

        const double trimDb = trimSmoother.next();
        if (trimDb != trimDbInUse)
        {
            trimDbInUse = trimDb;
            trimGain = static_cast<float> (std::exp (trimDb * dbToGainFactor));
        }

        outL *= trimGain;
        outR *= trimGain;

        double peak = std::fabs (outL);
        if (stereo)
            peak = std::max (peak, std::fabs (outR));

        // An infinite or NaN sample says nothing about level; letting it into the envelope would mute the rack for good.
        if (! (peak <= std::numeric_limits<double>::max()))
            peak = 0.0;

        e = peak > e ? aA * e + (1.0 - aA) * peak
                     : aR * e + (1.0 - aR) * peak;

        if (e > 1.0)
        {
            const double g = 1.0 / e;
            outL *= g;
            outR *= g;
        }

        left[i] = ceiling (outL);
        if (stereo)
            right[i] = ceiling (outR);
    }

    noiseFilterLeft = lL;
    noiseFilterRight = lR;
    limiterEnvelope = std::isfinite (e) ? e : 0.0;
}

void OutputStage::processBypassed (float* left, float* right, int numSamples, DryDelayLine* dryDelay) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    const int length = attachLine (dryDelay);
    if (length == 0)
        return;

    int pos = writePosition;

    for (int i = 0; i < numSamples; ++i)
    {
        double l = left[i], r = right != nullptr ? (double) right[i] : 0.0;
        pos = delayFrame (*dryDelay, pos, length, l, r);
        left[i] = static_cast<float> (l);
        if (right != nullptr)
            right[i] = static_cast<float> (r);
    }

    writePosition = pos;
}

} // namespace zmox

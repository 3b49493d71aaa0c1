/*
 * Trims, bends and colours the preamp signal in one of four modes. The setters store targets and
 * unit values, beginBlock() turns them into the coefficients that finish() reads, and process()
 * hands the samples to the shared curve loop. The trim gain passes to input() through trimGain,
 * which nextControls() refreshes, while the wet share is returned in Controls. Clean gets its bend
 * from straight(); the other modes get their filtering, cubic or sag in finish().
 */
#include "dsp/PreampStage.h"

#include <algorithm>

namespace zmox
{

namespace
{
    constexpr double trimSeconds = 0.010;
    constexpr double sagAttackSeconds = 0.002, sagReleaseSeconds = 0.15;
}

PreampStage::PreampStage()
{
    // Starts fully wet; the smoother's own default of 0 would fade the stage in.
    wetSmoother.setCurrentAndTarget (1.0);
    setTolerances (ToleranceSet());
}

void PreampStage::prepareOwnState() noexcept
{
    trimSmoother.prepare (sampleRate, trimSeconds);
}

void PreampStage::setSettings (const Settings& settings) noexcept
{
    setTargets (settings.mode, settings.drive, settings.bypassed);
    trimSmoother.setTarget (std::clamp (settings.trimDb, -18.0, 18.0));
}

void PreampStage::setTolerances (const ToleranceSet& set) noexcept
{
    bias = set.preampBias;
    outputGain = set.preampOutputGain;
    warmLowScale = set.preampWarmLowScale;
    cutScale[warm] = set.preampWarmHighScale;
    hotCubicOffset = set.preampHotCubicOffset;
    sagTimeScale = set.preampSagTimeScale;
    valveSquashScale = set.preampValveSquashScale;
    invalidateFrame();
}

//==============================================================================
bool PreampStage::beginBlock (float* const*, int, int) noexcept
{
    // A larger sagTimeScale slows both directions; at 1.0 the envelope covers about 63 % of a step
    // in 2 ms rising and 150 ms falling.
    sagAttack = 1.0 - std::exp (-1.0 / (sampleRate * sagAttackSeconds * sagTimeScale));
    sagRelease = 1.0 - std::exp (-1.0 / (sampleRate * sagReleaseSeconds * sagTimeScale));
    warmLowCoeff = HostMatchedLowpass::coefficients (120.0 * warmLowScale, sampleRate, oversampling);
    hotCubic = std::clamp (0.25 + hotCubicOffset, 0.0, 0.5);
    return true;
}

PreampStage::Controls PreampStage::nextControls (int) noexcept
{
    const double trimDb = trimSmoother.next();

    // The exponential runs only when the trim has moved; the initial pair, 0 dB and gain 1,
    // already agrees.
    if (trimDb != trimDbInUse)
    {
        trimDbInUse = trimDb;
        trimGain = std::exp (trimDb * dbToGainFactor);
    }

    return { wetSmoother.next() };
}

void PreampStage::fillControls (Controls* out, int start, int n) noexcept
{
    // Settled smoothers step to where they are and the trim's gain is already in use: the
    // frames' controls are one value, without a step per frame.
    if (wetSmoother.isSettled() && trimSmoother.isSettled() && trimSmoother.getCurrent() == trimDbInUse)
    {
        std::fill (out, out + n, Controls { wetSmoother.getCurrent() });
        return;
    }

    stepControls (out, start, n);
}

//==============================================================================
double PreampStage::straight (int, double r) const noexcept
{
    // Clean: transparent up to a knee that drops with the drive, then a soft ceiling.
    const double d = frame.amount;
    const double knee = 1.0 - 0.5 * d;
    const double a = std::fabs (r);

    // Written as a negation so that NaN also returns unchanged.
    if (! (a > knee))
        return r;

    const double over = a - knee;
    // The slope is 1 at the knee, so the two parts join smoothly. With d = 1 the knee is 0.5: an
    // input of 1.0 gives 0.5 + 0.5 / 6, about 0.583, and the output approaches 0.6.
    const double out = knee + over / ((8.0 * d + 2.0) * over + 1.0);
    return r > 0.0 ? out : -out;
}

// r: the trimmed input as late as the curve; h: the curve's output.
template <int mode, typename T, typename C>
T PreampStage::finish (PreampFilters<T>& ch, C, T r, T h, NoExtra) noexcept
{
    const double d = frame.amount;

    if constexpr (mode == warm)
    {
        T f = frame.dryShare * r + h * d;
        const T low = ch.warmLow.process (f, warmLowCoeff);
        f = f + 0.4 * d * low;
        const T high = ch.warmHigh.process (f, frame.cut[warm]);
        return (1.0 - 0.4 * d) * f + 0.4 * d * high;
    }
    else if constexpr (mode == hot)
    {
        // The two weights sum to 1, so h = 1 stays 1 at any drive while smaller values shrink.
        const T v = (1.0 - hotCubic * d) * h + hotCubic * d * (h * h * h);
        return d * clampedTo (v, -1.5, 1.5) + frame.dryShare * r;
    }
    else
    {
        T f = frame.dryShare * r + h * d;
        // Taken before the squash, so squash and sag both follow the uncompressed level.
        const T e = magnitude (f);
        ch.sagEnvelope += (e - ch.sagEnvelope) * (e > ch.sagEnvelope ? sagAttack : sagRelease);

        // Instantaneous squash by the current level, then the slower supply sag.
        f = f / (0.5 * valveSquashScale * e * d + 1.0);
        const T m = ch.sagEnvelope * d;
        // An envelope of 1 at full drive gives a sag of 0.15; the cap of 0.25 is reached at m of
        // about 1.67.
        const T sag = clampedTo (0.15 * m, 0.0, 0.25);
        return (1.0 - sag) * (f + 0.002 * m * f);
    }
}

//==============================================================================
// After the modes' templates, which it instantiates.
void PreampStage::process (float* left, float* right, int numSamples) noexcept
{
    processCurves (left, right, numSamples);
}

} // namespace zmox

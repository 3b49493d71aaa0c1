#include "dsp/PreampStage.h"

#include <limits>

namespace zmox
{

namespace
{
    constexpr double driveSeconds = 0.020, trimSeconds = 0.010, wetSeconds = 0.005;
    constexpr double sagAttackSeconds = 0.002, sagReleaseSeconds = 0.15;

    // Gain in dB that full drive puts in front of each mode's curve.
    constexpr double warmDriveDb = 24.0, hotDriveDb = 30.0, valveDriveDb = 20.0;
}

void PreampStage::Channel::reset() noexcept
{
    dcBlocker.reset();
    warmCurve.reset();
    warmLow.reset();
    warmHigh.reset();
    hotCurve.reset();
    valveCurve.reset();
    align.reset();
    sagEnvelope = 0.0;
}

void PreampStage::Channel::clearIfNotFinite() noexcept
{
    dcBlocker.clearIfNotFinite();
    warmCurve.clearIfNotFinite();
    warmLow.clearIfNotFinite();
    warmHigh.clearIfNotFinite();
    hotCurve.clearIfNotFinite();
    valveCurve.clearIfNotFinite();
    align.clearIfNotFinite();
    zmox::clearIfNotFinite (sagEnvelope);
}

//==============================================================================
PreampStage::PreampStage()
{
    wetSmoother.setCurrentAndTarget (1.0);
    setTolerances (ToleranceSet());
}

void PreampStage::prepare (double newSampleRate) noexcept
{
    if (newSampleRate > 0.0 && std::isfinite (newSampleRate))
        sampleRate = newSampleRate;

    driveSmoother.prepare (sampleRate, driveSeconds);
    trimSmoother.prepare (sampleRate, trimSeconds);
    wetSmoother.prepare (sampleRate, wetSeconds);
    wetSmoother.snap();

    for (auto& ch : channels)
    {
        ch.dcBlocker.prepare (sampleRate);
        ch.reset();
    }

    crossfade.prepare (sampleRate);
    invalidateFrame();
}

void PreampStage::setParameters (int mode, double drivePercent, double trimDb, bool bypassed) noexcept
{
    crossfade.setMode (std::clamp (mode, 0, numModes - 1));
    driveSmoother.setTarget (std::clamp (drivePercent, 0.0, 100.0));
    trimSmoother.setTarget (std::clamp (trimDb, -18.0, 18.0));
    wetSmoother.setTarget (bypassed ? 0.0 : 1.0);
}

void PreampStage::setTolerances (const ToleranceSet& set) noexcept
{
    bias = set.preampBias;
    outputGain = set.preampOutputGain;
    warmLowScale = set.preampWarmLowScale;
    warmHighScale = set.preampWarmHighScale;
    hotCubicOffset = set.preampHotCubicOffset;
    sagTimeScale = set.preampSagTimeScale;
    valveSquashScale = set.preampValveSquashScale;
    invalidateFrame();
}

//==============================================================================
void PreampStage::invalidateFrame() noexcept
{
    // NaN never equals a smoothed drive, so the next frame recomputes everything.
    frameDrive = std::numeric_limits<double>::quiet_NaN();
}

void PreampStage::updateFrame (double drive) noexcept
{
    if (drive != frameDrive)
    {
        frameDrive = drive;
        frame.d = drive / 100.0;
        frame.dryGain = 1.0 - frame.d;
        modeValuesValid.fill (false);
    }

    const int current = crossfade.getCurrentMode();
    if (! modeValuesValid[(size_t) current])
        computeModeValues (current);

    if (crossfade.isFading())
    {
        const int previous = crossfade.getPreviousMode();
        if (! modeValuesValid[(size_t) previous])
            computeModeValues (previous);
    }
}

void PreampStage::computeModeValues (int mode) noexcept
{
    const double d = frame.d;

    switch (mode)
    {
        case warm:
        {
            frame.driveGain[warm] = std::exp (warmDriveDb * d * dbToGainFactor);
            const double fc = std::max (3000.0, 12000.0 - 7000.0 * d) * warmHighScale;
            frame.warmHighCoeff = HostMatchedLowpass::coefficients (fc, sampleRate, oversampling);
            break;
        }
        case hot:    frame.driveGain[hot] = std::exp (hotDriveDb * d * dbToGainFactor); break;
        case valve:  frame.driveGain[valve] = std::exp (valveDriveDb * d * dbToGainFactor); break;
        default:     break;
    }

    modeValuesValid[(size_t) mode] = true;
}

//==============================================================================
double PreampStage::curve (int mode, Channel& ch, double r, double s) noexcept
{
    switch (mode)
    {
        case warm:   return finish<warm> (ch, r, shape<warm> (ch, s * frame.driveGain[warm]));
        case hot:    return finish<hot> (ch, r, shape<hot> (ch, s * frame.driveGain[hot]));
        case valve:  return finish<valve> (ch, r, shape<valve> (ch, s * frame.driveGain[valve]));
        default:     break;
    }

    // Clean: transparent up to a knee that drops with the drive, then a soft ceiling.
    const double d = frame.d;
    const double knee = 1.0 - 0.5 * d;
    const double a = std::fabs (r);

    if (! (a > knee))
        return r;

    const double over = a - knee;
    const double out = knee + over / ((8.0 * d + 2.0) * over + 1.0);
    return r > 0.0 ? out : -out;
}

template <int mode>
double PreampStage::shape (Channel& ch, double z) noexcept
{
    if constexpr (mode == warm)      return adaaEnabled ? ch.warmCurve.process (z)  : ch.warmCurve.direct (z);
    else if constexpr (mode == hot)  return adaaEnabled ? ch.hotCurve.process (z)   : AdaaTanh::direct (z);
    else                             return adaaEnabled ? ch.valveCurve.process (z) : ch.valveCurve.direct (z);
}

template <int mode>
void PreampStage::shapeBlock (Channel& ch, const double* z, double* out, int n) noexcept
{
    if (! adaaEnabled)
    {
        if constexpr (mode == warm)      ch.warmCurve.directBlock (z, out, n);
        else if constexpr (mode == hot)  AdaaTanh::directBlock (z, out, n);
        else                             ch.valveCurve.directBlock (z, out, n);
    }
    else if constexpr (mode == warm)     ch.warmCurve.processBlock (z, out, n);
    else if constexpr (mode == hot)      ch.hotCurve.processBlock (z, out, n);
    else                                 ch.valveCurve.processBlock (z, out, n);
}

template <int mode>
double PreampStage::finish (Channel& ch, double r, double h) noexcept
{
    const double d = frame.d;

    if constexpr (mode == warm)
    {
        double f = frame.dryGain * r + h * d;
        const double low = ch.warmLow.process (f, warmLowCoeff);
        f = f + 0.4 * d * low;
        const double high = ch.warmHigh.process (f, frame.warmHighCoeff);
        return (1.0 - 0.4 * d) * f + 0.4 * d * high;
    }
    else if constexpr (mode == hot)
    {
        const double v = (1.0 - hotCubic * d) * h + hotCubic * d * (h * h * h);
        return d * std::clamp (v, -1.5, 1.5) + frame.dryGain * r;
    }
    else
    {
        double f = frame.dryGain * r + h * d;
        const double e = std::fabs (f);
        ch.sagEnvelope += (e - ch.sagEnvelope) * (e > ch.sagEnvelope ? sagAttack : sagRelease);

        // Instantaneous squash by the current level, then the slower supply sag.
        f = f / (0.5 * valveSquashScale * e * d + 1.0);
        const double m = ch.sagEnvelope * d;
        const double sag = std::clamp (0.15 * m, 0.0, 0.25);
        return (1.0 - sag) * (f + 0.002 * m * f);
    }
}

template <int mode>
void PreampStage::runSettled (float* const* buffers, int numChannels, int numSamples) noexcept
{
    // Drive, trim and mode stand still, so the frame values hold for the whole block and the
    // curve can run a chunk of samples per call; the arithmetic is process()'s.
    updateFrame (driveSmoother.next());
    updateTrim (trimSmoother.next());
    const double driveGain = frame.driveGain[mode];

    for (int start = 0; start < numSamples; start += adaaMaxBlock)
    {
        const int n = std::min (adaaMaxBlock, numSamples - start);
        double wet[adaaMaxBlock];

        for (int i = 0; i < n; ++i)
            wet[i] = wetSmoother.next();

        runCurveChunk (numChannels, n,
            [&] (int c, int i) { return static_cast<double> (buffers[c][start + i]) * trimGain; },
            [this, driveGain] (int, double r) { return (r + bias) * driveGain; },
            [this] (int c, double r) { return channels[(size_t) c].align.push (r); },
            [this] (int c, const double* z, double* h, int count) { shapeBlock<mode> (channels[(size_t) c], z, h, count); },
            [&] (int c, int i, double r, double h)
            {
                auto& ch = channels[(size_t) c];
                const double y = ch.dcBlocker.process (finish<mode> (ch, r, h));
                buffers[c][start + i] = finiteOrZero (y * outputGain * wet[i] + r * (1.0 - wet[i]));
            });
    }
}

void PreampStage::updateCompensation() noexcept
{
    compensating = setUpCompensation (adaaEnabled, oversampling, channels, [] (Channel& ch, auto&& set) {
        set (ch.warmCurve); set (ch.hotCurve); set (ch.valveCurve);
    });
}

void PreampStage::updateTrim (double trimDb) noexcept
{
    if (trimDb != trimDbInUse)
    {
        trimDbInUse = trimDb;
        trimGain = std::exp (trimDb * dbToGainFactor);
    }
}

//==============================================================================
void PreampStage::process (float* left, float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    float* const buffers[2] = { left, right };
    const int numChannels = right != nullptr ? 2 : 1;

    sagAttack = 1.0 - std::exp (-1.0 / (sampleRate * sagAttackSeconds * sagTimeScale));
    sagRelease = 1.0 - std::exp (-1.0 / (sampleRate * sagReleaseSeconds * sagTimeScale));
    warmLowCoeff = HostMatchedLowpass::coefficients (120.0 * warmLowScale, sampleRate, oversampling);
    hotCubic = std::clamp (0.25 + hotCubicOffset, 0.0, 0.5);

    if (blockwiseWhenSettled && ! crossfade.isFading() && driveSmoother.isSettled() && trimSmoother.isSettled())
    {
        switch (crossfade.getCurrentMode())
        {
            case warm:   runSettled<warm> (buffers, numChannels, numSamples); break;
            case hot:    runSettled<hot> (buffers, numChannels, numSamples); break;
            case valve:  runSettled<valve> (buffers, numChannels, numSamples); break;
            default:     runFrames (buffers, numChannels, numSamples); break;
        }
    }
    else
    {
        runFrames (buffers, numChannels, numSamples);
    }

    for (auto& ch : channels)
        ch.clearIfNotFinite();
}

void PreampStage::runFrames (float* const* buffers, int numChannels, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const double drive = driveSmoother.next();
        const double trimDb = trimSmoother.next();
        const double wet = wetSmoother.next();

        updateFrame (drive);
        updateTrim (trimDb);

        for (int c = 0; c < numChannels; ++c)
        {
            auto& ch = channels[(size_t) c];
            const double now = static_cast<double> (buffers[c][i]) * trimGain;
            const double r = ch.align.push (now);
            const double s = now + bias;

            const double u = crossfade.evaluate ([&] (int mode) { return curve (mode, ch, r, s); });
            const double y = ch.dcBlocker.process (u);

            buffers[c][i] = finiteOrZero (y * outputGain * wet + r * (1.0 - wet));
        }

        crossfade.advance();
    }
}

} // namespace zmox

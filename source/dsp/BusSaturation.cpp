#include "dsp/BusSaturation.h"

#include <limits>

namespace zmox
{

namespace
{
    constexpr double driveSeconds = 0.010, mixSeconds = 0.005, wetSeconds = 0.005;

    // Gain in dB that full drive puts in front of each mode's curve.
    constexpr double silkDriveDb = 18.0, driveDriveDb = 24.0, tapeDriveDb = 16.0;

    constexpr double flutterHz = 5.5;
    constexpr double flutterTwoPi = 6.2832;   // the same rounded 2 pi as the one-pole filters
}

void BusSaturation::Channel::reset() noexcept
{
    silkCurve.reset();
    silkHigh.reset();
    silkLow.reset();
    driveCurve.reset();
    tapeCurve.reset();
    tapeHigh.reset();
    tapeLow.reset();
    dcBlocker.reset();
    align.reset();
}

void BusSaturation::Channel::clearIfNotFinite() noexcept
{
    silkCurve.clearIfNotFinite();
    silkHigh.clearIfNotFinite();
    silkLow.clearIfNotFinite();
    driveCurve.clearIfNotFinite();
    tapeCurve.clearIfNotFinite();
    tapeHigh.clearIfNotFinite();
    tapeLow.clearIfNotFinite();
    dcBlocker.clearIfNotFinite();
    align.clearIfNotFinite();
}

//==============================================================================
BusSaturation::BusSaturation()
{
    // Starts bypassed with a full mix, like its parameters.
    mixSmoother.setCurrentAndTarget (1.0);
    wetSmoother.setCurrentAndTarget (0.0);
    setTolerances (ToleranceSet());
}

void BusSaturation::prepare (double newSampleRate) noexcept
{
    if (newSampleRate > 0.0 && std::isfinite (newSampleRate))
        sampleRate = newSampleRate;

    driveSmoother.prepare (sampleRate, driveSeconds);
    mixSmoother.prepare (sampleRate, mixSeconds);
    wetSmoother.prepare (sampleRate, wetSeconds);

    for (auto* s : { &driveSmoother, &mixSmoother, &wetSmoother })
        s->snap();

    for (auto& ch : channels)
    {
        ch.dcBlocker.prepare (sampleRate);
        ch.reset();
    }

    resting = false;
    flutterPhase = 0.0;
    crossfade.prepare (sampleRate);
    invalidateFrame();
}

void BusSaturation::setParameters (int mode, double drivePercent, double mixPercent, bool bypassed) noexcept
{
    crossfade.setMode (std::clamp (mode, 0, numModes - 1));
    driveSmoother.setTarget (std::clamp (drivePercent, 0.0, 100.0));
    mixSmoother.setTarget (std::clamp (mixPercent, 0.0, 100.0) / 100.0);
    wetSmoother.setTarget (bypassed ? 0.0 : 1.0);
}

void BusSaturation::setTolerances (const ToleranceSet& set) noexcept
{
    inputScale = set.satInputScale;
    outputScale = set.satOutputScale;
    bias = set.satBias;
    silkLowScale = set.satSilkLowScale;
    silkHighScale = set.satSilkHighScale;
    driveCubicOffset = set.satDriveCubicOffset;
    tapeLowScale = set.satTapeLowScale;
    tapeHighScale = set.satTapeHighScale;
    tapeSquashScale = set.satTapeSquashScale;
    flutterRateScale = set.satFlutterRateScale;
    invalidateFrame();
}

void BusSaturation::updateCompensation() noexcept
{
    compensating = setUpCompensation (adaaEnabled, oversampling, channels, [] (Channel& ch, auto&& set) {
        set (ch.silkCurve); set (ch.driveCurve); set (ch.tapeCurve);
    });
}

//==============================================================================
void BusSaturation::invalidateFrame() noexcept
{
    frameDrive = std::numeric_limits<double>::quiet_NaN();
}

void BusSaturation::updateFrame (double drivePercent) noexcept
{
    if (drivePercent != frameDrive)
    {
        frameDrive = drivePercent;
        frame.b = drivePercent / 100.0;
        frame.dryShare = 1.0 - frame.b;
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

void BusSaturation::computeModeValues (int mode) noexcept
{
    const double b = frame.b;

    switch (mode)
    {
        case silk:
            frame.driveGain[silk] = dbToGain (silkDriveDb * b);
            frame.silkHighCoeff = HostMatchedLowpass::coefficients (std::max (4000.0, 14000.0 - 8000.0 * b) * silkHighScale, sampleRate, oversampling);
            break;
        case drive:
            frame.driveGain[drive] = dbToGain (driveDriveDb * b);
            break;
        case tape:
            frame.driveGain[tape] = dbToGain (tapeDriveDb * b);
            frame.tapeHighCoeff = HostMatchedLowpass::coefficients (std::max (3000.0, 16000.0 - 10000.0 * b) * tapeHighScale, sampleRate, oversampling);
            break;
        default:
            break;
    }

    modeValuesValid[(size_t) mode] = true;
}

//==============================================================================
template <int mode, bool adaa>
double BusSaturation::shape (Channel& ch, double z) noexcept
{
    if constexpr (mode == silk)         return adaa ? ch.silkCurve.process (z)  : ch.silkCurve.direct (z);
    else if constexpr (mode == drive)   return adaa ? ch.driveCurve.process (z) : AdaaTanh::direct (z);
    else                                return adaa ? ch.tapeCurve.process (z)  : AdaaTanh::direct (z);
}

template <int mode>
void BusSaturation::shapeBlock (Channel& ch, const double* z, double* out, int n) noexcept
{
    if (! adaaEnabled)
    {
        if constexpr (mode == silk)     ch.silkCurve.directBlock (z, out, n);
        else                            AdaaTanh::directBlock (z, out, n);
    }
    else if constexpr (mode == silk)    ch.silkCurve.processBlock (z, out, n);
    else if constexpr (mode == drive)   ch.driveCurve.processBlock (z, out, n);
    else                                ch.tapeCurve.processBlock (z, out, n);
}

double BusSaturation::advanceFlutter() noexcept
{
    // One flutter step per evaluation, so the channels (and a fading second evaluation) see successive phases.
    flutterPhase += flutterStep;
    if (flutterPhase > 1.0)
        flutterPhase -= 1.0;

    return flutterTwoPi * flutterPhase;
}

BusSaturation::Flutter BusSaturation::nextFlutter() noexcept
{
    const double theta = advanceFlutter();
    return { std::sin (theta), std::sin (2.0 * theta) };
}

template <int mode>
double BusSaturation::finish (Channel& ch, double x, double shaped, const Flutter& flutter) noexcept
{
    const double b = frame.b;
    const double c = frame.dryShare * x;

    if constexpr (mode == silk)
    {
        double w = shaped * outputScale * b + c;
        const double h = ch.silkHigh.process (w, frame.silkHighCoeff);
        w = (1.0 - 0.3 * b) * w + 0.3 * b * h;
        const double l = ch.silkLow.process (w, silkLowCoeff);
        return w + 0.12 * b * l;
    }
    else if constexpr (mode == drive)
    {
        const double e = shaped * outputScale;
        const double a = driveCubic;
        const double v = (1.0 - a * b) * e + a * b * (e * e * e);
        return b * std::clamp (v, -1.5, 1.5) + c;
    }
    else
    {
        const double h = ch.tapeHigh.process (shaped * outputScale * b + c, frame.tapeHighCoeff);
        const double l = ch.tapeLow.process (h, tapeLowCoeff);

        double w = h + 0.3 * b * l;
        w = w / (std::fabs (w) * b * 0.4 * tapeSquashScale + 1.0);

        const double m = w * (1.0 + 0.0015 * b * flutter.first + 0.00045 * b * flutter.second);
        return m + 0.04 * b * (m * m);
    }
}

template <int mode, bool adaa>
double BusSaturation::curve (Channel& ch, double x, double now) noexcept
{
    const double shaped = shape<mode, adaa> (ch, driveInput<mode> (adaa ? now : x));

    if constexpr (mode == tape)
        return finish<mode> (ch, x, shaped, nextFlutter());
    else
        return finish<mode> (ch, x, shaped, {});
}

double BusSaturation::curveFor (int mode, Channel& ch, double x, double now) noexcept
{
    switch (mode)
    {
        case silk:   return adaaEnabled ? curve<silk, true> (ch, x, now)  : curve<silk, false> (ch, x, now);
        case drive:  return adaaEnabled ? curve<drive, true> (ch, x, now) : curve<drive, false> (ch, x, now);
        default:     return adaaEnabled ? curve<tape, true> (ch, x, now)  : curve<tape, false> (ch, x, now);
    }
}

//==============================================================================
template <typename Curve>
void BusSaturation::run (float* const* buffers, int numChannels, int numSamples, Curve&& curveOf) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        updateFrame (driveSmoother.next());
        const double mix = mixSmoother.next();
        const auto g = static_cast<double> (wetStart + (static_cast<float> (i) / wetLength) * (wetEnd - wetStart));

        for (int c = 0; c < numChannels; ++c)
        {
            auto& ch = channels[(size_t) c];
            const double now = buffers[c][i];
            const double x = ch.align.push (now);
            const double y = ch.dcBlocker.process (curveOf (ch, x, now));
            buffers[c][i] = finiteOrZero ((x * (1.0 - mix) + mix * y) * g + x * (1.0 - g));
        }

        crossfade.advance();
    }
}

template <int mode>
void BusSaturation::runMode (float* const* buffers, int numChannels, int numSamples) noexcept
{
    if (adaaEnabled)
        run (buffers, numChannels, numSamples, [this] (Channel& ch, double x, double now) { return curve<mode, true> (ch, x, now); });
    else
        run (buffers, numChannels, numSamples, [this] (Channel& ch, double x, double now) { return curve<mode, false> (ch, x, now); });
}

template <int mode>
void BusSaturation::runSettled (float* const* buffers, int numChannels, int numSamples) noexcept
{
    // Drive and mode stand still, so the frame values hold for the whole block and the curve can
    // run a chunk of samples per call; the arithmetic is run()'s.
    updateFrame (driveSmoother.next());

    for (int start = 0; start < numSamples; start += adaaMaxBlock)
    {
        const int n = std::min (adaaMaxBlock, numSamples - start);
        double mix[adaaMaxBlock], wet[adaaMaxBlock];
        double flutterFirst[2][adaaMaxBlock] {}, flutterSecond[2][adaaMaxBlock] {};

        for (int i = 0; i < n; ++i)
        {
            mix[i] = mixSmoother.next();
            wet[i] = static_cast<double> (wetStart + (static_cast<float> (start + i) / wetLength) * (wetEnd - wetStart));
        }

        if constexpr (mode == tape)
        {
            // The phases in evaluation order (frame by frame, left then right), the sines a block at a time.
            for (int i = 0; i < n; ++i)
                for (int c = 0; c < numChannels; ++c)
                {
                    flutterFirst[c][i] = advanceFlutter();
                    flutterSecond[c][i] = 2.0 * flutterFirst[c][i];
                }

            for (int c = 0; c < numChannels; ++c)
            {
                vecmath::sin (flutterFirst[c], flutterFirst[c], n);
                vecmath::sin (flutterSecond[c], flutterSecond[c], n);
            }
        }

        runCurveChunk (numChannels, n,
            [&] (int c, int i) { return static_cast<double> (buffers[c][start + i]); },
            [this] (int, double x) { return driveInput<mode> (x); },
            [this] (int c, double x) { return channels[(size_t) c].align.push (x); },
            [this] (int c, const double* z, double* shaped, int count) { shapeBlock<mode> (channels[(size_t) c], z, shaped, count); },
            [&] (int c, int i, double x, double shaped)
            {
                auto& ch = channels[(size_t) c];
                const double y = ch.dcBlocker.process (finish<mode> (ch, x, shaped, { flutterFirst[c][i], flutterSecond[c][i] }));
                buffers[c][start + i] = finiteOrZero ((x * (1.0 - mix[i]) + mix[i] * y) * wet[i] + x * (1.0 - wet[i]));
            });
    }
}

void BusSaturation::process (float* left, float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    float* const buffers[2] = { left, right };
    const int numChannels = right != nullptr ? 2 : 1;

    silkLowCoeff = HostMatchedLowpass::coefficients (150.0 * silkLowScale, sampleRate, oversampling);
    tapeLowCoeff = HostMatchedLowpass::coefficients (60.0 * tapeLowScale, sampleRate, oversampling);
    driveCubic = std::clamp (0.2 + driveCubicOffset, 0.0, 0.5);
    flutterStep = flutterHz * flutterRateScale / sampleRate;

    // Bypassed (as it starts) and faded out, the saturation only passes its input on: it costs
    // nothing while it is not used. Coming back it starts from rest, as after a preparation,
    // rather than from states that stood still while the signal moved on.
    if (wetSmoother.getTarget() == 0.0 && wetSmoother.getCurrent() < restingWetAmount && ! crossfade.isFading())
    {
        wetSmoother.snap();
        driveSmoother.skip (numSamples);
        mixSmoother.skip (numSamples);
        passAligned (channels, buffers, numChannels, numSamples);
        resting = true;
        return;
    }

    if (resting)
    {
        for (auto& ch : channels)
        {
            const auto align = ch.align;
            ch.reset();
            ch.align = align;
        }
        resting = false;
    }

    // The bypass blend moves linearly across the block, from the wet amount before it to the one after.
    wetStart = static_cast<float> (wetSmoother.getCurrent());
    wetEnd = static_cast<float> (wetSmoother.skip (numSamples));
    wetLength = static_cast<float> (std::max (numSamples, 1));

    if (crossfade.isFading())
    {
        run (buffers, numChannels, numSamples, [this] (Channel& ch, double x, double now) {
            return crossfade.evaluate ([&] (int mode) { return curveFor (mode, ch, x, now); });
        });
    }
    else
    {
        const bool settled = blockwiseWhenSettled && driveSmoother.isSettled();

        switch (crossfade.getCurrentMode())
        {
            case silk:   settled ? runSettled<silk> (buffers, numChannels, numSamples)  : runMode<silk> (buffers, numChannels, numSamples); break;
            case drive:  settled ? runSettled<drive> (buffers, numChannels, numSamples) : runMode<drive> (buffers, numChannels, numSamples); break;
            default:     settled ? runSettled<tape> (buffers, numChannels, numSamples)  : runMode<tape> (buffers, numChannels, numSamples); break;
        }
    }

    for (auto& ch : channels)
        ch.clearIfNotFinite();

    if (! std::isfinite (flutterPhase))
        flutterPhase = 0.0;
}

} // namespace zmox

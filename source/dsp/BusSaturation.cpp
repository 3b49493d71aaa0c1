#include "dsp/BusSaturation.h"

#include <cstring>

namespace zmox
{

namespace
{
    constexpr double mixSeconds = 0.005;

    constexpr double flutterHz = 5.5;
}

BusSaturation::BusSaturation()
{
    // Starts bypassed with a full mix, like its parameters.
    mixSmoother.setCurrentAndTarget (1.0);
    wetSmoother.setCurrentAndTarget (0.0);
    setTolerances (ToleranceSet());
}

void BusSaturation::prepareOwnState() noexcept
{
    mixSmoother.prepare (sampleRate, mixSeconds);
}

void BusSaturation::resetOwnState() noexcept
{
    driveSmoother.snap();
    mixSmoother.snap();
    resting = false;
    flutterPhase = 0.0;
}

void BusSaturation::setSettings (const Settings& settings) noexcept
{
    setTargets (settings.mode, settings.drive, settings.bypassed);
    mixSmoother.setTarget (std::clamp (settings.mix, 0.0, 100.0) / 100.0);
}

void BusSaturation::setTolerances (const ToleranceSet& set) noexcept
{
    inputScale = set.satInputScale;
    outputScale = set.satOutputScale;
    bias = set.satBias;
    silkLowScale = set.satSilkLowScale;
    cutScale[silk] = set.satSilkHighScale;
    driveCubicOffset = set.satDriveCubicOffset;
    tapeLowScale = set.satTapeLowScale;
    cutScale[tape] = set.satTapeHighScale;
    tapeSquashScale = set.satTapeSquashScale;
    flutterRateScale = set.satFlutterRateScale;
    invalidateFrame();
}

//==============================================================================
bool BusSaturation::beginBlock (float* const* buffers, int numChannels, int numSamples) noexcept
{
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
        return false;
    }

    if (resting)
    {
        for (auto& ch : channels)
            resetCurves (ch);
        resting = false;
    }

    // The bypass blend moves linearly across the block, from the wet amount before it to the one after.
    wetStart = static_cast<float> (wetSmoother.getCurrent());
    wetEnd = static_cast<float> (wetSmoother.skip (numSamples));
    wetLength = static_cast<float> (std::max (numSamples, 1));
    return true;
}

void BusSaturation::endBlock() noexcept
{
    if (! std::isfinite (flutterPhase))
        flutterPhase = 0.0;
}

BusSaturation::Controls BusSaturation::nextControls (int i) noexcept
{
    const double mix = mixSmoother.next();
    return { static_cast<double> (wetStart + (static_cast<float> (i) / wetLength) * (wetEnd - wetStart)), mix };
}

void BusSaturation::fillControls (Controls* out, int start, int n) noexcept
{
    // A settled mix steps to where it is, and a blend that starts and ends alike is that value
    // at every frame: one value for the chunk.
    if (mixSmoother.isSettled() && wetStart == wetEnd)
    {
        std::fill (out, out + n, Controls { static_cast<double> (wetStart), mixSmoother.getCurrent() });
        return;
    }

    stepControls (out, start, n);
}

//==============================================================================
double BusSaturation::advanceFlutter() noexcept
{
    // One flutter step per evaluation, so the channels (and a fading second evaluation) see successive phases.
    return stepFlutter (flutterPhase, flutterStep);
}

template <int mode>
BusSaturation::Flutter<double> BusSaturation::frameExtra() noexcept
{
    if constexpr (mode == tape)
    {
        const double theta = advanceFlutter();
        return { std::sin (theta), std::sin (2.0 * theta) };
    }
    else
    {
        return {};
    }
}

template <int mode>
auto BusSaturation::chunkExtras (int numChannels, int n, const double*) noexcept
{
    if constexpr (mode == tape)
    {
        // The sines in evaluation order (frame by frame, left then right), so that a frame's two
        // channels stand side by side as its lanes.
        struct Flutters
        {
            double first[2 * adaaMaxBlock], second[2 * adaaMaxBlock];
            int numChannels;

            Flutter<double> operator() (int c, int i) const noexcept
            {
                const int k = i * numChannels + c;
                return { first[k], second[k] };
            }

            Flutter<StereoLanes> operator() (BothLanes, int i) const noexcept
            {
                StereoLanes a, b;
                std::memcpy (&a, first + 2 * i, sizeof (a));
                std::memcpy (&b, second + 2 * i, sizeof (b));
                return { a, b };
            }
        } f;

        // The phase in a local, so the serial steps do not round-trip through memory.
        const int count = n * numChannels;
        f.numChannels = numChannels;
        double phase = flutterPhase;
        for (int k = 0; k < count; ++k)
            f.first[k] = stepFlutter (phase, flutterStep);
        flutterPhase = phase;

        for (int k = 0; k < count; ++k)
            f.second[k] = 2.0 * f.first[k];

        vecmath::sin (f.first, f.first, count);
        vecmath::sin (f.second, f.second, count);
        return f;
    }
    else
    {
        return [] (auto c, int) { return Flutter<SampleFor<decltype (c)>> {}; };
    }
}

template <int mode, typename T, typename C>
T BusSaturation::finish (SaturationFilters<T>& ch, C, T x, T shaped, const Flutter<T>& flutter) noexcept
{
    const double b = frame.amount;
    const T c = frame.dryShare * x;

    if constexpr (mode == silk)
    {
        T w = shaped * outputScale * b + c;
        const T h = ch.silkHigh.process (w, frame.cut[silk]);
        w = (1.0 - 0.3 * b) * w + 0.3 * b * h;
        const T l = ch.silkLow.process (w, silkLowCoeff);
        return w + 0.12 * b * l;
    }
    else if constexpr (mode == drive)
    {
        const T e = shaped * outputScale;
        const double a = driveCubic;
        const T v = (1.0 - a * b) * e + a * b * (e * e * e);
        return b * clampedTo (v, -1.5, 1.5) + c;
    }
    else
    {
        const T h = ch.tapeHigh.process (shaped * outputScale * b + c, frame.cut[tape]);
        const T l = ch.tapeLow.process (h, tapeLowCoeff);

        T w = h + 0.3 * b * l;
        w = w / (magnitude (w) * b * 0.4 * tapeSquashScale + 1.0);

        const T m = w * (1.0 + 0.0015 * b * flutter.first + 0.00045 * b * flutter.second);
        return m + 0.04 * b * (m * m);
    }
}

//==============================================================================
// After the modes' templates, which it instantiates.
void BusSaturation::process (float* left, float* right, int numSamples) noexcept
{
    processCurves (left, right, numSamples);
}

} // namespace zmox

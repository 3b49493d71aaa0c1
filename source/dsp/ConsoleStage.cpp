#include "dsp/ConsoleStage.h"

#include <limits>

namespace zmox
{

namespace
{
    constexpr double colourSeconds = 0.020, wetSeconds = 0.005;

    // Gain in dB that full colour puts in front of each mode's curve (Clean has none).
    constexpr std::array<double, ConsoleStage::numModes> colourDriveDb {{ 0.0, 20.0, 18.0, 24.0, 16.0 }};

    constexpr double wowHz = 0.5, wowTwoPi = 6.2832;
}

void ConsoleStage::Channel::reset() noexcept
{
    dcBlocker.reset();
    warmCurve.reset();
    warmLow.reset();
    warmHigh.reset();
    punchCurve.reset();
    punchLow.reset();
    punchPresence.reset();
    forwardCurve.reset();
    forwardHigh.reset();
    forwardLow.reset();
    forwardTop.reset();
    tapeCurve.reset();
    tapeHigh.reset();
    tapeLow.reset();
    align.reset();
    tapeLine.fill (0.0);
}

void ConsoleStage::Channel::clearIfNotFinite() noexcept
{
    dcBlocker.clearIfNotFinite();
    warmCurve.clearIfNotFinite();
    warmLow.clearIfNotFinite();
    warmHigh.clearIfNotFinite();
    punchCurve.clearIfNotFinite();
    punchLow.clearIfNotFinite();
    punchPresence.clearIfNotFinite();
    forwardCurve.clearIfNotFinite();
    forwardHigh.clearIfNotFinite();
    forwardLow.clearIfNotFinite();
    forwardTop.clearIfNotFinite();
    tapeCurve.clearIfNotFinite();
    tapeHigh.clearIfNotFinite();
    tapeLow.clearIfNotFinite();
    align.clearIfNotFinite();

    for (auto& s : tapeLine)
        zmox::clearIfNotFinite (s);
}

//==============================================================================
ConsoleStage::ConsoleStage()
{
    wetSmoother.setCurrentAndTarget (1.0);
    setTolerances (ToleranceSet());
}

void ConsoleStage::prepare (double newSampleRate) noexcept
{
    if (newSampleRate > 0.0 && std::isfinite (newSampleRate))
        sampleRate = newSampleRate;

    colourSmoother.prepare (sampleRate, colourSeconds);
    wetSmoother.prepare (sampleRate, wetSeconds);
    wetSmoother.snap();

    for (auto& ch : channels)
    {
        ch.dcBlocker.prepare (sampleRate);
        ch.reset();
    }

    tapeWritePosition = 0;
    wowPhase = 0.0;
    crossfade.prepare (sampleRate);
    invalidateFrame();
}

void ConsoleStage::setParameters (int mode, double colourPercent, bool bypassed) noexcept
{
    crossfade.setMode (std::clamp (mode, 0, numModes - 1));
    colourSmoother.setTarget (std::clamp (colourPercent, 0.0, 100.0));
    wetSmoother.setTarget (bypassed ? 0.0 : 1.0);
}

void ConsoleStage::setTolerances (const ToleranceSet& set) noexcept
{
    outputGain = set.consoleOutputGain;
    bias = set.consoleBias;
    inputOffset = set.consoleInputOffset;
    warmLowScale = set.consoleWarmLowScale;
    warmHighScale = set.consoleWarmHighScale;
    punchLowScale = set.consolePunchLowScale;
    punchPresenceScale = set.consolePunchPresenceScale;
    forwardLowScale = set.consoleForwardLowScale;
    forwardHighScale = set.consoleForwardHighScale;
    tapeLowScale = set.consoleTapeLowScale;
    tapeHighScale = set.consoleTapeHighScale;
    invalidateFrame();
}

//==============================================================================
void ConsoleStage::invalidateFrame() noexcept
{
    frameColour = std::numeric_limits<double>::quiet_NaN();
}

void ConsoleStage::updateFrame (double colourPercent) noexcept
{
    if (colourPercent != frameColour)
    {
        frameColour = colourPercent;
        frame.b = colourPercent / 100.0;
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

void ConsoleStage::computeModeValues (int mode) noexcept
{
    const double b = frame.b;

    if (mode != clean)
        frame.driveGain[(size_t) mode] = dbToGain (colourDriveDb[(size_t) mode] * b);

    if (mode == warm)
        frame.warmHighCoeff = HostMatchedLowpass::coefficients (std::max (3500.0, 11000.0 - 6000.0 * b) * warmHighScale, sampleRate, oversampling);
    else if (mode == tape)
        frame.tapeHighCoeff = HostMatchedLowpass::coefficients (std::max (3500.0, 15000.0 - 10000.0 * b) * tapeHighScale, sampleRate, oversampling);

    modeValuesValid[(size_t) mode] = true;
}

void ConsoleStage::prepareTapeRead() noexcept
{
    // The wow phase before this frame's step sets the delay for both channels.
    frame.tape = tapeReadFor (tapeWritePosition, std::sin (wowTwoPi * wowPhase));
}

void ConsoleStage::prepareTapeReads (TapeRead* reads, int n) noexcept
{
    // The positions in locals, so the per-frame steps do not round-trip through memory.
    double phases[adaaMaxBlock] {};
    int write = tapeWritePosition;
    double phase = wowPhase;

    for (int i = 0; i < n; ++i)
    {
        phases[i] = wowTwoPi * phase;
        reads[i].write = write;
        stepTape (write, phase, wowStep);
    }

    tapeWritePosition = write;
    wowPhase = phase;

    vecmath::sin (phases, phases, n);

    for (int i = 0; i < n; ++i)
        reads[i] = tapeReadFor (reads[i].write, phases[i]);
}

void ConsoleStage::advanceTape() noexcept
{
    stepTape (tapeWritePosition, wowPhase, wowStep);
}

//==============================================================================
template <int mode, bool adaa>
double ConsoleStage::shape (Channel& ch, double z) noexcept
{
    if constexpr (mode == warm)          return adaa ? ch.warmCurve.process (z)    : ch.warmCurve.direct (z);
    else if constexpr (mode == punch)    return adaa ? ch.punchCurve.process (z)   : AdaaCubic::direct (z);
    else if constexpr (mode == forward)  return adaa ? ch.forwardCurve.process (z) : AdaaAtan::direct (z);
    else                                 return adaa ? ch.tapeCurve.process (z)    : AdaaTanh::direct (z);
}

template <int mode>
void ConsoleStage::shapeBlock (Channel& ch, const double* z, double* out, int n) noexcept
{
    if (! adaaEnabled)
    {
        if constexpr (mode == warm)          ch.warmCurve.directBlock (z, out, n);
        else if constexpr (mode == punch)    AdaaCubic::directBlock (z, out, n);
        else if constexpr (mode == forward)  AdaaAtan::directBlock (z, out, n);
        else                                 AdaaTanh::directBlock (z, out, n);
    }
    else if constexpr (mode == warm)     ch.warmCurve.processBlock (z, out, n);
    else if constexpr (mode == punch)    ch.punchCurve.processBlock (z, out, n);
    else if constexpr (mode == forward)  ch.forwardCurve.processBlock (z, out, n);
    else                                 ch.tapeCurve.processBlock (z, out, n);
}

template <int mode>
double ConsoleStage::finish (Channel& ch, double a, double shaped, const TapeRead& tapeRead) noexcept
{
    const double b = frame.b;
    const double d = frame.dryShare * a;

    if constexpr (mode == warm)
    {
        const double g = shaped;
        const double l = ch.warmLow.process (d + g * b, warmLowCoeff);
        const double dd = d + g * b + 0.4 * b * l;
        const double m = ch.warmHigh.process (dd, frame.warmHighCoeff);
        return (1.0 - 0.35 * b) * dd + 0.35 * b * m;
    }
    else if constexpr (mode == punch)
    {
        const double f = shaped;
        const double h = ch.punchLow.process (d + f * b, punchLowCoeff);
        const double dd = d + f * b - 0.4 * b * h;                                   // sub-bass tightening
        const double g = ch.punchPresence.process (dd, punchPresenceCoeff);
        return dd + 0.35 * b * (dd - g);                                             // presence push
    }
    else if constexpr (mode == forward)
    {
        const double e = shaped;
        const double dd = d + e * b;
        const double l = ch.forwardHigh.process (dd, forwardHighCoeff);
        const double g = ch.forwardLow.process (dd, forwardLowCoeff);
        const double gg = dd + 0.5 * b * (l - g);                                    // 600 Hz to 4 kHz forward
        const double h = ch.forwardTop.process (gg, forwardTopCoeff);
        return gg + 0.2 * b * (l - h);
    }
    else
    {
        const double f = shaped;
        const double l = ch.tapeHigh.process (d + f * b, frame.tapeHighCoeff);
        const double g = ch.tapeLow.process (l, tapeLowCoeff);
        const double gg = l + 0.25 * b * g;

        ch.tapeLine[(size_t) tapeRead.write] = gg / (std::fabs (gg) * b * 0.3 + 1.0);

        const double r = (1.0 - tapeRead.fraction) * ch.tapeLine[(size_t) tapeRead.index]
                       + tapeRead.fraction * ch.tapeLine[(size_t) tapeRead.next];
        return r + 0.03 * b * (r * r);
    }
}

template <int mode, bool adaa>
double ConsoleStage::curve (Channel& ch, double a, double now) noexcept
{
    if constexpr (mode == clean)
        return a;
    else
        return finish<mode> (ch, a, shape<mode, adaa> (ch, driveInput<mode> (adaa ? now : a)), frame.tape);
}

double ConsoleStage::curveFor (int mode, Channel& ch, double a, double now) noexcept
{
    switch (mode)
    {
        case warm:     return adaaEnabled ? curve<warm, true> (ch, a, now)    : curve<warm, false> (ch, a, now);
        case punch:    return adaaEnabled ? curve<punch, true> (ch, a, now)   : curve<punch, false> (ch, a, now);
        case forward:  return adaaEnabled ? curve<forward, true> (ch, a, now) : curve<forward, false> (ch, a, now);
        case tape:     return adaaEnabled ? curve<tape, true> (ch, a, now)    : curve<tape, false> (ch, a, now);
        default:       return a;
    }
}

void ConsoleStage::updateCompensation() noexcept
{
    compensating = setUpCompensation (adaaEnabled, oversampling, channels, [] (Channel& ch, auto&& set) {
        set (ch.warmCurve); set (ch.punchCurve); set (ch.forwardCurve); set (ch.tapeCurve);
    });
}

//==============================================================================
template <typename Curve>
void ConsoleStage::run (float* const* buffers, int numChannels, int numSamples, Curve&& curveOf) noexcept
{
    const double offsets[2] = { inputOffset, -inputOffset };

    for (int i = 0; i < numSamples; ++i)
    {
        updateFrame (colourSmoother.next());
        const double w = wetSmoother.next();

        const bool tapeRuns = crossfade.involves (tape);
        if (tapeRuns)
            prepareTapeRead();

        for (int c = 0; c < numChannels; ++c)
        {
            auto& ch = channels[(size_t) c];
            const double now = buffers[c][i];
            const double x = ch.align.push (now);
            const double y = ch.dcBlocker.process (curveOf (ch, x + offsets[c], now + offsets[c]));
            buffers[c][i] = finiteOrZero (y * outputGain * w + x * (1.0 - w));
        }

        // After the last channel of the frame, so a mono block moves the tape on as well.
        if (tapeRuns)
            advanceTape();

        crossfade.advance();
    }
}

template <int mode>
void ConsoleStage::runMode (float* const* buffers, int numChannels, int numSamples) noexcept
{
    if (adaaEnabled)
        run (buffers, numChannels, numSamples, [this] (Channel& ch, double a, double now) { return curve<mode, true> (ch, a, now); });
    else
        run (buffers, numChannels, numSamples, [this] (Channel& ch, double a, double now) { return curve<mode, false> (ch, a, now); });
}

template <int mode>
void ConsoleStage::runSettled (float* const* buffers, int numChannels, int numSamples) noexcept
{
    // Colour and mode stand still, so the frame values hold for the whole block and the curve can
    // run a chunk of samples per call; the arithmetic is the same as run()'s.
    updateFrame (colourSmoother.next());
    const double offsets[2] = { inputOffset, -inputOffset };

    for (int start = 0; start < numSamples; start += adaaMaxBlock)
    {
        const int n = std::min (adaaMaxBlock, numSamples - start);
        double wet[adaaMaxBlock];
        TapeRead reads[adaaMaxBlock];

        for (int i = 0; i < n; ++i)
            wet[i] = wetSmoother.next();

        if constexpr (mode == tape)
            prepareTapeReads (reads, n);

        runCurveChunk (numChannels, n,
            [&] (int c, int i) { return static_cast<double> (buffers[c][start + i]); },
            [&] (int c, double x) { return driveInput<mode> (x + offsets[c]); },
            [this] (int c, double x) { return channels[(size_t) c].align.push (x); },
            [this] (int c, const double* z, double* shaped, int count) { shapeBlock<mode> (channels[(size_t) c], z, shaped, count); },
            [&] (int c, int i, double x, double shaped)
            {
                auto& ch = channels[(size_t) c];
                const double y = ch.dcBlocker.process (finish<mode> (ch, x + offsets[c], shaped, reads[i]));
                buffers[c][start + i] = finiteOrZero (y * outputGain * wet[i] + x * (1.0 - wet[i]));
            });
    }
}

void ConsoleStage::process (float* left, float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0)
        return;

    float* const buffers[2] = { left, right };
    const int numChannels = right != nullptr ? 2 : 1;

    warmLowCoeff = HostMatchedLowpass::coefficients (100.0 * warmLowScale, sampleRate, oversampling);
    punchLowCoeff = HostMatchedLowpass::coefficients (50.0 * punchLowScale, sampleRate, oversampling);
    punchPresenceCoeff = HostMatchedLowpass::coefficients (5000.0 * punchPresenceScale, sampleRate, oversampling);
    forwardHighCoeff = HostMatchedLowpass::coefficients (4000.0 * forwardHighScale, sampleRate, oversampling);
    forwardLowCoeff = HostMatchedLowpass::coefficients (600.0 * forwardLowScale, sampleRate, oversampling);
    forwardTopCoeff = HostMatchedLowpass::coefficients (2500.0, sampleRate, oversampling);
    tapeLowCoeff = HostMatchedLowpass::coefficients (60.0 * tapeLowScale, sampleRate, oversampling);
    wowStep = wowHz / sampleRate;

    if (crossfade.isFading())
    {
        run (buffers, numChannels, numSamples, [this] (Channel& ch, double a, double now) {
            return crossfade.evaluate ([&] (int mode) { return curveFor (mode, ch, a, now); });
        });
    }
    else
    {
        const bool settled = blockwiseWhenSettled && colourSmoother.isSettled();

        switch (crossfade.getCurrentMode())
        {
            case warm:     settled ? runSettled<warm> (buffers, numChannels, numSamples)    : runMode<warm> (buffers, numChannels, numSamples); break;
            case punch:    settled ? runSettled<punch> (buffers, numChannels, numSamples)   : runMode<punch> (buffers, numChannels, numSamples); break;
            case forward:  settled ? runSettled<forward> (buffers, numChannels, numSamples) : runMode<forward> (buffers, numChannels, numSamples); break;
            case tape:     settled ? runSettled<tape> (buffers, numChannels, numSamples)    : runMode<tape> (buffers, numChannels, numSamples); break;
            default:       runMode<clean> (buffers, numChannels, numSamples); break;
        }
    }

    for (auto& ch : channels)
        ch.clearIfNotFinite();

    if (! std::isfinite (wowPhase))
        wowPhase = 0.0;
}

} // namespace zmox

#include "dsp/ConsoleStage.h"

namespace zmox
{

namespace
{
    constexpr double wowHz = 0.5, wowTwoPi = 6.2832;
}

ConsoleStage::ConsoleStage()
{
    wetSmoother.setCurrentAndTarget (1.0);
    setTolerances (ToleranceSet());
}

void ConsoleStage::resetOwnState() noexcept
{
    tapeWritePosition = 0;
    wowPhase = 0.0;
}

void ConsoleStage::setSettings (const Settings& settings) noexcept
{
    setTargets (settings.mode, settings.colour, settings.bypassed);
}

void ConsoleStage::setTolerances (const ToleranceSet& set) noexcept
{
    outputGain = set.consoleOutputGain;
    bias = set.consoleBias;
    inputOffset = set.consoleInputOffset;
    warmLowScale = set.consoleWarmLowScale;
    cutScale[warm] = set.consoleWarmHighScale;
    punchLowScale = set.consolePunchLowScale;
    punchPresenceScale = set.consolePunchPresenceScale;
    forwardLowScale = set.consoleForwardLowScale;
    forwardHighScale = set.consoleForwardHighScale;
    tapeLowScale = set.consoleTapeLowScale;
    cutScale[tape] = set.consoleTapeHighScale;
    invalidateFrame();
}

//==============================================================================
bool ConsoleStage::beginBlock (float* const*, int, int) noexcept
{
    warmLowCoeff = HostMatchedLowpass::coefficients (100.0 * warmLowScale, sampleRate, oversampling);
    punchLowCoeff = HostMatchedLowpass::coefficients (50.0 * punchLowScale, sampleRate, oversampling);
    punchPresenceCoeff = HostMatchedLowpass::coefficients (5000.0 * punchPresenceScale, sampleRate, oversampling);
    forwardHighCoeff = HostMatchedLowpass::coefficients (4000.0 * forwardHighScale, sampleRate, oversampling);
    forwardLowCoeff = HostMatchedLowpass::coefficients (600.0 * forwardLowScale, sampleRate, oversampling);
    forwardTopCoeff = HostMatchedLowpass::coefficients (2500.0, sampleRate, oversampling);
    tapeLowCoeff = HostMatchedLowpass::coefficients (60.0 * tapeLowScale, sampleRate, oversampling);
    wowStep = wowHz / sampleRate;
    return true;
}

void ConsoleStage::endBlock() noexcept
{
    if (! std::isfinite (wowPhase))
        wowPhase = 0.0;
}

//==============================================================================
// Inline: prepareTapeReads() calls it for every frame.
inline ConsoleStage::TapeRead ConsoleStage::tapeReadFor (int writePosition, double wowSine, double amount) const noexcept
{
    // The wow's delay counts host samples and its two taps sit one host sample apart, so the
    // tape moves alike at every tier and the interpolation between the taps colours the top
    // octave inside oversampling exactly as it does at the host rate.
    double u = writePosition - (wowSine + 1.0) * 0.5 * maxWowDelaySamples * amount;
    if (u < 0.0)
        u += tapeLineLength;

    // The wrapped positions below are never negative (the wow reaches a few host samples back),
    // so a mask wraps them as % would, without the sign correction % costs on every frame.
    constexpr int wrap = tapeLineLength - 1;

    const double whole = std::floor (u);
    const int hostSamplesBack = (writePosition - static_cast<int> (whole) + tapeLineLength) & wrap;
    TapeRead r;
    r.write = writePosition;
    r.index = (writePosition - oversampling * hostSamplesBack + 2 * tapeLineLength) & wrap;
    r.next = (r.index + oversampling) & wrap;
    r.fraction = u - whole;
    return r;
}

void ConsoleStage::beginFrame() noexcept
{
    // The wow phase before this frame's step sets the delay for both channels.
    if (crossfade.involves (tape))
        tapeRead = tapeReadFor (tapeWritePosition, std::sin (wowTwoPi * wowPhase), frame.amount);
}

void ConsoleStage::endFrame() noexcept
{
    // After the last channel of the frame, so a mono block moves the tape on as well.
    if (crossfade.involves (tape))
        stepTape (tapeWritePosition, wowPhase, wowStep);
}

void ConsoleStage::prepareTapeReads (TapeReads& reads, const double* amounts, int n) noexcept
{
    // The positions in locals, so the per-frame steps do not round-trip through memory.
    double phases[adaaMaxBlock] {};
    int write = tapeWritePosition;
    double phase = wowPhase;

    for (int i = 0; i < n; ++i)
    {
        phases[i] = wowTwoPi * phase;
        reads.write[i] = write;
        stepTape (write, phase, wowStep);
    }

    tapeWritePosition = write;
    wowPhase = phase;

    vecmath::sin (phases, phases, n);

    for (int i = 0; i < n; ++i)
    {
        const TapeRead r = tapeReadFor (reads.write[i], phases[i], amounts[i]);
        reads.index[i] = r.index;
        reads.next[i] = r.next;
        reads.fraction[i] = r.fraction;
    }
}

template <int mode>
auto ConsoleStage::chunkExtras (int, int n, const double* amounts) noexcept
{
    if constexpr (mode == tape)
    {
        TapeReads reads;
        prepareTapeReads (reads, amounts, n);
        return reads;
    }
    else
    {
        return [] (auto, int) { return TapeRead {}; };
    }
}

//==============================================================================
template <int mode, typename T, typename C>
T ConsoleStage::finish (ConsoleFilters<T>& ch, C c, T x, T shaped, const TapeRead& read) noexcept
{
    const T a = x + offset (c);
    const double b = frame.amount;
    const T d = frame.dryShare * a;

    if constexpr (mode == warm)
    {
        const T g = shaped;
        const T l = ch.warmLow.process (d + g * b, warmLowCoeff);
        const T dd = d + g * b + 0.4 * b * l;
        const T m = ch.warmHigh.process (dd, frame.cut[warm]);
        return (1.0 - 0.35 * b) * dd + 0.35 * b * m;
    }
    else if constexpr (mode == punch)
    {
        const T f = shaped;
        const T h = ch.punchLow.process (d + f * b, punchLowCoeff);
        const T dd = d + f * b - 0.4 * b * h;                                        // sub-bass tightening
        const T g = ch.punchPresence.process (dd, punchPresenceCoeff);
        return dd + 0.35 * b * (dd - g);                                             // presence push
    }
    else if constexpr (mode == forward)
    {
        const T e = shaped;
        const T dd = d + e * b;
        const T l = ch.forwardHigh.process (dd, forwardHighCoeff);
        const T g = ch.forwardLow.process (dd, forwardLowCoeff);
        const T gg = dd + 0.5 * b * (l - g);                                         // 600 Hz to 4 kHz forward
        const T h = ch.forwardTop.process (gg, forwardTopCoeff);
        return gg + 0.2 * b * (l - h);
    }
    else
    {
        const T f = shaped;
        const T l = ch.tapeHigh.process (d + f * b, frame.cut[tape]);
        const T g = ch.tapeLow.process (l, tapeLowCoeff);
        const T gg = l + 0.25 * b * g;

        ch.tapeLine[(size_t) read.write] = gg / (magnitude (gg) * b * 0.3 + 1.0);

        const T r = (1.0 - read.fraction) * ch.tapeLine[(size_t) read.index]
                  + read.fraction * ch.tapeLine[(size_t) read.next];
        return r + 0.03 * b * (r * r);
    }
}

//==============================================================================
// After the modes' templates, which it instantiates.
void ConsoleStage::process (float* left, float* right, int numSamples) noexcept
{
    processCurves (left, right, numSamples);
}

} // namespace zmox

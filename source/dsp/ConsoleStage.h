#pragma once

#include "dsp/Curves.h"
#include "dsp/Filters.h"
#include "dsp/Smoothing.h"
#include "dsp/ToleranceSet.h"

#include <array>

namespace zmox
{

/**
    The console output after the mix bus: Clean, Warm, Punch, Forward or Tape, with a colour
    amount that works like a drive. Runs at whatever rate it was prepared with: the host rate
    at Eco, or inside the 2x / 4x oversampling at Studio and Master.
*/
class ConsoleStage
{
public:
    enum Mode { clean = 0, warm = 1, punch = 2, forward = 3, tape = 4 };
    static constexpr int numModes = 5;
    static constexpr int tapeLineLength = 64;
    static constexpr double maxWowDelaySamples = 6.0;   // host samples, at full colour
    static_assert (tapeLineLength > 4 * (static_cast<int> (maxWowDelaySamples) + 1), "the line holds the deepest wow at 4x");

    ConsoleStage();

    /**
        Clears every filter, curve and delay state, the write position and the wow phase, and
        finishes any crossfade. Used for preparation, both engine resets and a new oversampling factor.
    */
    void prepare (double sampleRate) noexcept;

    /** Once per block, before process(): mode 0..4, colour in percent 0..100 (held at the bounds), bypass. */
    void setParameters (int mode, double colourPercent, bool bypassed) noexcept;

    /** Anti-aliased curves (Studio and Master) or the direct curves (Eco). */
    void setAdaaEnabled (bool shouldUseAdaa) noexcept   { adaaEnabled = shouldUseAdaa; updateCompensation(); }
    bool isAdaaEnabled() const noexcept                 { return adaaEnabled; }

    /**
        The oversampling the stage runs in (1, 2 or 4). At 2 and 4 the anti-aliased curves are
        compensated for their averaging, and the stage delays by getLatencySamples().
    */
    void setOversampling (int factor) noexcept          { oversampling = factor; updateCompensation(); }

    /** The stage's delay in its own samples: adaaCompensationDelay while compensating, else 0. */
    int getLatencySamples() const noexcept              { return compensating ? adaaCompensationDelay : 0; }

    /**
        While controls and mode stand still the curves run a chunk of samples at a time (the
        default). Off, every frame runs on its own as while the controls move: the
        same output to within rounding, kept for comparing the two.
    */
    void setBlockwiseWhenSettled (bool enabled) noexcept    { blockwiseWhenSettled = enabled; }

    /** Takes the unit's character; states carry on. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /** In place; right may be null for a single channel. */
    void process (float* left, float* right, int numSamples) noexcept;

    int getCurrentMode() const noexcept         { return crossfade.getCurrentMode(); }
    bool isCrossfading() const noexcept         { return crossfade.isFading(); }
    int getTapeWritePosition() const noexcept   { return tapeWritePosition; }
    double getWowPhase() const noexcept         { return wowPhase; }

private:
    struct Channel
    {
        DcBlocker dcBlocker;
        AdaaAsymTanh warmCurve { 0.7, 1.4 };
        HostMatchedLowpass warmLow, warmHigh;
        AdaaCubic punchCurve;
        HostMatchedLowpass punchLow, punchPresence;
        AdaaAtan forwardCurve;
        HostMatchedLowpass forwardHigh, forwardLow, forwardTop;   // 4 kHz, 600 Hz, 2.5 kHz
        AdaaTanh tapeCurve;
        HostMatchedLowpass tapeHigh, tapeLow;
        std::array<double, tapeLineLength> tapeLine {};
        AdaaAlignment align;

        void reset() noexcept;
        void clearIfNotFinite() noexcept;
    };

    /** Tape's write slot and interpolated read for one frame, the same for both channels. */
    struct TapeRead
    {
        int write = 0, index = 0, next = 1;
        double fraction = 0.0;
    };

    /** Values of one sample frame that both channels share; the drive-dependent ones only change with the colour. */
    struct Frame
    {
        double b = 0.0, dryShare = 1.0;
        std::array<double, numModes> driveGain {{ 1.0, 1.0, 1.0, 1.0, 1.0 }};
        HostMatchedLowpass::Coefficients warmHighCoeff, tapeHighCoeff;
        TapeRead tape;
    };

    // Each coloured mode is drive -> curve -> finish; split so a settled block can run the curve for many samples at once.
    template <int mode>
    double driveInput (double a) const noexcept   { return frame.driveGain[(size_t) mode] * (bias + a); }
    template <int mode, bool adaa>
    double shape (Channel& ch, double z) noexcept;
    template <int mode>
    void shapeBlock (Channel& ch, const double* z, double* out, int n) noexcept;
    template <int mode>
    double finish (Channel& ch, double a, double shaped, const TapeRead& tapeRead) noexcept;

    // a: the input as late as the curve (what the rest of the stage uses); now: the input as it
    // arrives, which the compensated anti-aliased curves take.
    template <int mode, bool adaa>
    double curve (Channel& ch, double a, double now) noexcept;
    double curveFor (int mode, Channel& ch, double a, double now) noexcept;

    template <typename Curve>
    void run (float* const* buffers, int numChannels, int numSamples, Curve&& curve) noexcept;

    template <int mode>
    void runMode (float* const* buffers, int numChannels, int numSamples) noexcept;

    template <int mode>
    void runSettled (float* const* buffers, int numChannels, int numSamples) noexcept;

    void updateCompensation() noexcept;
    void updateFrame (double colourPercent) noexcept;
    void computeModeValues (int mode) noexcept;
    void invalidateFrame() noexcept;
    TapeRead tapeReadFor (int writePosition, double wowSine) const noexcept
    {
        // The wow's delay counts host samples and its two taps sit one host sample apart, so the
        // tape moves alike at every tier and the interpolation between the taps colours the top
        // octave inside oversampling exactly as it does at the host rate.
        double u = writePosition - (wowSine + 1.0) * 0.5 * maxWowDelaySamples * frame.b;
        if (u < 0.0)
            u += tapeLineLength;

        const double whole = std::floor (u);
        const int hostSamplesBack = (writePosition - static_cast<int> (whole) + tapeLineLength) % tapeLineLength;
        TapeRead r;
        r.write = writePosition;
        r.index = (writePosition - oversampling * hostSamplesBack + 2 * tapeLineLength) % tapeLineLength;
        r.next = (r.index + oversampling) % tapeLineLength;
        r.fraction = u - whole;
        return r;
    }
    void prepareTapeRead() noexcept;
    void prepareTapeReads (TapeRead* reads, int n) noexcept;
    void advanceTape() noexcept;

    static void stepTape (int& writePosition, double& phase, double step) noexcept
    {
        writePosition = (writePosition + 1) % tapeLineLength;
        phase += step;
        if (phase > 1.0)
            phase -= 1.0;
    }

    double sampleRate = 44100.0;
    bool adaaEnabled = false, blockwiseWhenSettled = true, compensating = false;
    int oversampling = 1;

    ParamSmoother colourSmoother, wetSmoother;
    ModeCrossfade crossfade;
    std::array<Channel, 2> channels;

    int tapeWritePosition = 0;
    double wowPhase = 0.0;

    // Unit character
    double outputGain = 1.0, bias = 0.0, inputOffset = 0.0;
    double warmLowScale = 1.0, warmHighScale = 1.0, punchLowScale = 1.0, punchPresenceScale = 1.0;
    double forwardLowScale = 1.0, forwardHighScale = 1.0, tapeLowScale = 1.0, tapeHighScale = 1.0;

    // Per block
    HostMatchedLowpass::Coefficients warmLowCoeff, punchLowCoeff, punchPresenceCoeff;
    HostMatchedLowpass::Coefficients forwardHighCoeff, forwardLowCoeff, forwardTopCoeff, tapeLowCoeff;
    double wowStep = 0.0;

    Frame frame;
    double frameColour = 0.0;
    std::array<bool, numModes> modeValuesValid {};
};

} // namespace zmox

#pragma once

#include "dsp/Curves.h"
#include "dsp/Filters.h"
#include "dsp/Smoothing.h"
#include "dsp/ToleranceSet.h"

#include <array>

namespace zmox
{

/**
    The coloured preamp after the input trim: Clean, Warm, Hot or Valve, a drive amount, its own
    trim and a bypass that fades to the trimmed input. Runs at the host rate or inside the
    oversampling, whichever rate it was prepared with.
*/
class PreampStage
{
public:
    enum Mode { clean = 0, warm = 1, hot = 2, valve = 3 };
    static constexpr int numModes = 4;

    PreampStage();

    /** Clears every filter, curve and envelope state and finishes any crossfade. */
    void prepare (double sampleRate) noexcept;

    /**
        Once per block, before process(). mode 0..3, drive in percent 0..100, trim in dB -18..+18;
        out-of-range values are held at the bounds. A mode change starts a 50 ms crossfade.
    */
    void setParameters (int mode, double drivePercent, double trimDb, bool bypassed) noexcept;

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

    /** Takes the unit's character; states carry on, so the next sample already sounds like the new unit. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /** In place; right may be null for a single channel. */
    void process (float* left, float* right, int numSamples) noexcept;

    int getCurrentMode() const noexcept     { return crossfade.getCurrentMode(); }
    bool isCrossfading() const noexcept     { return crossfade.isFading(); }

private:
    struct Channel
    {
        DcBlocker dcBlocker;
        AdaaAsymTanh warmCurve { 0.7, 1.3 };
        HostMatchedLowpass warmLow, warmHigh;
        AdaaTanh hotCurve;
        AdaaValve valveCurve;
        double sagEnvelope = 0.0;
        AdaaAlignment align;

        void reset() noexcept;
        void clearIfNotFinite() noexcept;
    };

    /** Values of one sample frame that both channels share. */
    struct Frame
    {
        double d = 0.0, dryGain = 1.0;
        std::array<double, numModes> driveGain {{ 1.0, 1.0, 1.0, 1.0 }};
        HostMatchedLowpass::Coefficients warmHighCoeff;
    };

    // Each coloured mode is curve -> finish; split so a settled block can run the curve for many samples at once.
    // r: the trimmed input as late as the curve (what the rest of the stage uses); s: the biased
    // input as it arrives, which the anti-aliased curves take (the same moment unless compensating).
    double curve (int mode, Channel& ch, double r, double s) noexcept;
    template <int mode>
    double shape (Channel& ch, double z) noexcept;
    template <int mode>
    void shapeBlock (Channel& ch, const double* z, double* out, int n) noexcept;
    template <int mode>
    double finish (Channel& ch, double r, double h) noexcept;

    void runFrames (float* const* buffers, int numChannels, int numSamples) noexcept;
    template <int mode>
    void runSettled (float* const* buffers, int numChannels, int numSamples) noexcept;
    void updateTrim (double trimDb) noexcept;

    void updateFrame (double drive) noexcept;
    void updateCompensation() noexcept;
    void computeModeValues (int mode) noexcept;
    void invalidateFrame() noexcept;

    double sampleRate = 44100.0;
    bool adaaEnabled = false, blockwiseWhenSettled = true, compensating = false;
    int oversampling = 1;

    ParamSmoother driveSmoother, trimSmoother, wetSmoother;
    ModeCrossfade crossfade;
    std::array<Channel, 2> channels;

    // Unit character
    double bias = 0.0, outputGain = 1.0;
    double warmLowScale = 1.0, warmHighScale = 1.0;
    double hotCubicOffset = 0.0, sagTimeScale = 1.0, valveSquashScale = 1.0;

    // Per block
    double sagAttack = 0.0, sagRelease = 0.0, hotCubic = 0.25;
    HostMatchedLowpass::Coefficients warmLowCoeff;

    // The frame values are recomputed only when the smoothed drive moves (or the unit changes),
    // so a settled drive costs no exp() per sample.
    Frame frame;
    double frameDrive = 0.0;
    std::array<bool, numModes> modeValuesValid {};
    double trimDbInUse = 0.0, trimGain = 1.0;
};

} // namespace zmox

#pragma once

#include "dsp/Curves.h"
#include "dsp/Filters.h"
#include "dsp/Smoothing.h"
#include "dsp/ToleranceSet.h"

#include <array>

namespace zmox
{

/**
    The mix bus's saturator: Silk (asymmetric, transformer-like, softened highs and a little
    low lift), Drive (symmetric transistor-like with a cubic term) or Tape (roll-off, low
    warmth, soft compression, flutter and an even-harmonic bias), with a drive amount and a
    dry/wet mix for parallel saturation. Runs at whatever rate it was prepared with: the host rate
    at Eco, or inside the console's 2x / 4x oversampling at Studio and Master.
*/
class BusSaturation
{
public:
    enum Mode { silk = 0, drive = 1, tape = 2 };
    static constexpr int numModes = 3;

    BusSaturation();

    /** Clears every filter and curve state and the flutter phase, and finishes any crossfade. */
    void prepare (double sampleRate) noexcept;

    /**
        Once per block, before process(): mode 0..2, drive and mix in percent 0..100 (held at the
        bounds) and the bypass switch. A mode change starts a 50 ms crossfade.
    */
    void setParameters (int mode, double drivePercent, double mixPercent, bool bypassed) noexcept;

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

    int getCurrentMode() const noexcept     { return crossfade.getCurrentMode(); }
    bool isCrossfading() const noexcept     { return crossfade.isFading(); }
    double getFlutterPhase() const noexcept { return flutterPhase; }

private:
    struct Channel
    {
        AdaaAsymTanh silkCurve { 0.75, 1.25 };
        HostMatchedLowpass silkHigh, silkLow;
        AdaaTanh driveCurve;
        AdaaTanh tapeCurve;
        HostMatchedLowpass tapeHigh, tapeLow;
        DcBlocker dcBlocker;
        AdaaAlignment align;

        void reset() noexcept;
        void clearIfNotFinite() noexcept;
    };

    /** Values of one sample frame that both channels share; recomputed only when the drive moves. */
    struct Frame
    {
        double b = 0.0, dryShare = 1.0;
        std::array<double, numModes> driveGain {{ 1.0, 1.0, 1.0 }};
        HostMatchedLowpass::Coefficients silkHighCoeff, tapeHighCoeff;
    };

    /** Tape's two flutter sines for one evaluation. */
    struct Flutter
    {
        double first = 0.0, second = 0.0;
    };

    // Each mode is drive -> curve -> finish; split so a settled block can run the curve for many samples at once.
    template <int mode>
    double driveInput (double x) const noexcept     { return frame.driveGain[mode] * (bias + x) * inputScale; }
    template <int mode, bool adaa>
    double shape (Channel& ch, double z) noexcept;
    template <int mode>
    void shapeBlock (Channel& ch, const double* z, double* out, int n) noexcept;
    template <int mode>
    double finish (Channel& ch, double x, double shaped, const Flutter& flutter) noexcept;

    double advanceFlutter() noexcept;
    Flutter nextFlutter() noexcept;

    // x: the input as late as the curve (what the rest of the stage uses); now: the input as it
    // arrives, which the compensated anti-aliased curves take.
    template <int mode, bool adaa>
    double curve (Channel& ch, double x, double now) noexcept;
    double curveFor (int mode, Channel& ch, double x, double now) noexcept;

    template <int mode>
    void runSettled (float* const* buffers, int numChannels, int numSamples) noexcept;

    template <typename Curve>
    void run (float* const* buffers, int numChannels, int numSamples, Curve&& curve) noexcept;

    template <int mode>
    void runMode (float* const* buffers, int numChannels, int numSamples) noexcept;

    void updateCompensation() noexcept;
    void updateFrame (double drivePercent) noexcept;
    void computeModeValues (int mode) noexcept;
    void invalidateFrame() noexcept;

    double sampleRate = 44100.0;
    bool adaaEnabled = false, blockwiseWhenSettled = true, compensating = false;
    bool resting = false;   // bypassed and faded out: the states stood still
    int oversampling = 1;

    ParamSmoother driveSmoother, mixSmoother, wetSmoother;
    ModeCrossfade crossfade;
    std::array<Channel, 2> channels;
    double flutterPhase = 0.0;

    // Unit character
    double inputScale = 1.0, outputScale = 1.0, bias = 0.0;
    double silkLowScale = 1.0, silkHighScale = 1.0, driveCubicOffset = 0.0;
    double tapeLowScale = 1.0, tapeHighScale = 1.0, tapeSquashScale = 1.0, flutterRateScale = 1.0;

    // Per block
    double driveCubic = 0.2, flutterStep = 0.0;
    HostMatchedLowpass::Coefficients silkLowCoeff, tapeLowCoeff;
    float wetStart = 0.0f, wetEnd = 0.0f, wetLength = 1.0f;

    Frame frame;
    double frameDrive = 0.0;
    std::array<bool, numModes> modeValuesValid {};
};

} // namespace zmox

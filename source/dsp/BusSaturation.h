#pragma once

#include "dsp/CurveStage.h"
#include "dsp/ToleranceSet.h"

namespace zmox
{

/** The bus saturation's filters, of one channel or both side by side. */
template <typename T>
struct SaturationFilters : CurveFilters<T>
{
    BasicHostMatchedLowpass<T> silkHigh, silkLow;
    BasicHostMatchedLowpass<T> tapeHigh, tapeLow;

    template <typename Visit, typename... Filters>
    static void forEachState (Visit&& visit, Filters&... f)
    {
        visit (f.silkHigh...); visit (f.silkLow...); visit (f.tapeHigh...); visit (f.tapeLow...);
    }
};

/** One channel of the bus saturation: its modes' curves and its filters. */
struct SaturationChannel : CurveChannel, SaturationFilters<double>
{
    using Lanes = SaturationFilters<StereoLanes>;

    std::tuple<AdaaAsymTanh, AdaaTanh, AdaaTanh> curves { { 0.75, 1.25 }, {}, {} };   // Silk, Drive, Tape
};

/**
    The mix bus's saturator: Silk (asymmetric, transformer-like, softened highs and a little
    low lift), Drive (symmetric transistor-like with a cubic term) or Tape (roll-off, low
    warmth, soft compression, flutter and an even-harmonic bias), with a drive amount and a
    dry/wet mix for parallel saturation. Runs at whatever rate it was prepared with: the host rate
    at Eco, or inside the console's 2x / 4x oversampling at Studio and Master.
*/
class BusSaturation : public CurveStage<BusSaturation, SaturationChannel, 3>
{
public:
    enum Mode { silk = 0, drive = 1, tape = 2 };

    struct Settings
    {
        int mode = silk;            // 0..2
        double drive = 0.0;         // percent, 0..100
        double mix = 100.0;         // percent of saturated signal, 0..100
        bool bypassed = true;
    };

    BusSaturation();

    /** Once per block, before process(). Out-of-range values are held at the bounds; a mode change starts a 50 ms crossfade. */
    void setSettings (const Settings& settings) noexcept;

    /** Takes the unit's character; states carry on. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /** In place; right may be null for a single channel. */
    void process (float* left, float* right, int numSamples) noexcept;

    double getFlutterPhase() const noexcept { return flutterPhase; }

private:
    friend class CurveStage<BusSaturation, SaturationChannel, 3>;
    using Channel = SaturationChannel;

    static constexpr double driveSeconds = 0.010;

    static constexpr std::array<ModeConstants, 3> modeConstants {{
        { 18.0, 4000.0, 14000.0, 8000.0 }, { 24.0 }, { 16.0, 3000.0, 16000.0, 10000.0 } }};

    /** Tape's two flutter sines for one evaluation, or for both channels' evaluations side by side. */
    template <typename T>
    struct Flutter
    {
        T first {}, second {};
    };

    /** The bypass blend and the dry/wet mix of one frame. */
    struct Controls
    {
        double wet = 0.0, mix = 1.0;
    };

    template <int mode>
    double driveInput (int, double x, double gain) const noexcept     { return gain * (bias + x) * inputScale; }

    template <int mode, typename T, typename C>
    T finish (SaturationFilters<T>& ch, C, T x, T shaped, const Flutter<T>& flutter) noexcept;
    double wetSignal (double x, double y, const Controls& controls) const noexcept  { return x * (1.0 - controls.mix) + controls.mix * y; }

    template <int mode>
    Flutter<double> frameExtra() noexcept;
    template <int mode>
    auto chunkExtras (int numChannels, int n, const double* amounts) noexcept;
    double advanceFlutter() noexcept;
    /** One step of a flutter phase (0..1); returns its angle. Inline: the steps are a serial chain. */
    static double stepFlutter (double& phase, double step) noexcept
    {
        advancePhase (phase, step);
        return flutterTwoPi * phase;
    }

    static constexpr double flutterTwoPi = 6.2832;   // the same rounded 2 pi as the one-pole filters

    bool beginBlock (float* const* buffers, int numChannels, int numSamples) noexcept;
    void endBlock() noexcept;
    void prepareOwnState() noexcept;
    void resetOwnState() noexcept;
    // The mix blends after the curve, a frame's controls at a time: a moving mix leaves the chunks running.
    bool ownControlsSettled() const noexcept    { return true; }
    Controls nextControls (int i) noexcept;
    void fillControls (Controls* out, int start, int n) noexcept;
    double input (float x) const noexcept       { return x; }
    void beginFrame() noexcept                  {}
    void endFrame() noexcept                    {}

    ParamSmoother mixSmoother;
    bool resting = false;   // bypassed and faded out: the states stood still
    double flutterPhase = 0.0;

    // Unit character
    double inputScale = 1.0, outputScale = 1.0, bias = 0.0;
    double silkLowScale = 1.0, driveCubicOffset = 0.0;
    double tapeLowScale = 1.0, tapeSquashScale = 1.0, flutterRateScale = 1.0;

    // Per block
    double driveCubic = 0.2, flutterStep = 0.0;
    HostMatchedLowpass::Coefficients silkLowCoeff, tapeLowCoeff;
    float wetStart = 0.0f, wetEnd = 0.0f, wetLength = 1.0f;
};

} // namespace zmox

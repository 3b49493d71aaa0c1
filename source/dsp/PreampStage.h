#pragma once

#include "dsp/CurveStage.h"
#include "dsp/ToleranceSet.h"

namespace zmox
{

/** The preamp's filters and the valve's supply sag, of one channel or both side by side. */
template <typename T>
struct PreampFilters : CurveFilters<T>
{
    BasicHostMatchedLowpass<T> warmLow, warmHigh;
    T sagEnvelope {};

    template <typename Visit, typename... Filters>
    static void forEachState (Visit&& visit, Filters&... f)
    {
        visit (f.warmLow...); visit (f.warmHigh...); visit (f.sagEnvelope...);
    }
};

/** One channel of the preamp: its modes' curves and its filters. */
struct PreampChannel : CurveChannel, PreampFilters<double>
{
    using Lanes = PreampFilters<StereoLanes>;

    std::tuple<NoCurve, AdaaAsymTanh, AdaaTanh, AdaaValve> curves { {}, { 0.7, 1.3 }, {}, {} };   // Clean, Warm, Hot, Valve
};

/**
    The coloured preamp after the input trim: Clean, Warm, Hot or Valve, a drive amount, its own
    trim and a bypass that fades to the trimmed input. Runs at the host rate or inside the
    oversampling, whichever rate it was prepared with.
*/
class PreampStage : public CurveStage<PreampStage, PreampChannel, 4>
{
public:
    enum Mode { clean = 0, warm = 1, hot = 2, valve = 3 };

    struct Settings
    {
        int mode = clean;           // 0..3
        double drive = 0.0;         // percent, 0..100
        double trimDb = 0.0;        // -18..+18
        bool bypassed = false;
    };

    PreampStage();

    /** Once per block, before process(). Out-of-range values are held at the bounds; a mode change starts a 50 ms crossfade. */
    void setSettings (const Settings& settings) noexcept;

    /** Takes the unit's character; states carry on, so the next sample already sounds like the new unit. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /** In place; right may be null for a single channel. */
    void process (float* left, float* right, int numSamples) noexcept;

private:
    friend class CurveStage<PreampStage, PreampChannel, 4>;
    using Channel = PreampChannel;

    static constexpr double driveSeconds = 0.020;

    static constexpr std::array<ModeConstants, 4> modeConstants {{
        {}, { 24.0, 3000.0, 12000.0, 7000.0 }, { 30.0 }, { 20.0 } }};

    template <int mode>
    double driveInput (int, double x, double gain) const noexcept    { return (x + bias) * gain; }

    template <int mode, typename T, typename C>
    T finish (PreampFilters<T>& ch, C, T r, T h, NoExtra) noexcept;
    double straight (int, double r) const noexcept;
    double wetSignal (double, double y, Controls) const noexcept    { return y * outputGain; }

    template <int mode>
    NoExtra frameExtra() noexcept                                   { return {}; }
    template <int mode>
    auto chunkExtras (int, int, const double*) noexcept             { return noChunkExtras(); }

    bool beginBlock (float* const*, int, int) noexcept;
    void endBlock() noexcept                    {}
    void prepareOwnState() noexcept;
    // Nothing of its own to clear: the trim, like the drive, glides on from where it stands.
    void resetOwnState() noexcept               {}
    bool ownControlsSettled() const noexcept    { return trimSmoother.isSettled(); }
    Controls nextControls (int) noexcept;
    void fillControls (Controls* out, int start, int n) noexcept;
    double input (float x) const noexcept       { return static_cast<double> (x) * trimGain; }
    void beginFrame() noexcept                  {}
    void endFrame() noexcept                    {}

    ParamSmoother trimSmoother;

    // Unit character
    double bias = 0.0, outputGain = 1.0;
    double warmLowScale = 1.0;
    double hotCubicOffset = 0.0, sagTimeScale = 1.0, valveSquashScale = 1.0;

    // Per block
    double sagAttack = 0.0, sagRelease = 0.0, hotCubic = 0.25;
    HostMatchedLowpass::Coefficients warmLowCoeff;

    double trimDbInUse = 0.0, trimGain = 1.0;
};

} // namespace zmox

#pragma once

#include "dsp/Filters.h"
#include "dsp/Noise.h"
#include "dsp/ModeCrossfade.h"
#include "dsp/StageSetup.h"
#include "dsp/StereoLanes.h"
#include "dsp/ToleranceSet.h"

#include <array>

namespace zmox
{

/**
    The summing bus after the slot chain: Digital (untouched), Analogue (crosstalk, soft clip,
    a faint noise floor) or Transformer (iron: heavier crosstalk, asymmetric saturation, a low
    resonance, HF rounding and a phase turn). Stereo only; runs at the host rate.
*/
class SummingMixer
{
public:
    enum Mode { digital = 0, analogue = 1, transformer = 2 };
    static constexpr int numModes = 3;
    static constexpr std::uint32_t noiseSeed = 12345;

    struct Settings
    {
        int mode = digital;         // 0..2
    };

    SummingMixer();

    /** Takes the rate (the filters' poles, the crossfade's step, the phase turn), then resets. Allocates nothing. */
    void prepare (const StageSetup& setup) noexcept;

    /** Clears every state, restarts the noise sequence and finishes any crossfade; the rate stays. */
    void reset() noexcept;

    /** Once per block, before process(); the mode is held within 0..2. A mode change starts a 50 ms crossfade. */
    void setSettings (const Settings& settings) noexcept;

    /** States carry on; the allpass follows the new resonance at once when the rate is known. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /** In place. A missing right channel (a mono buffer) leaves the block untouched. */
    void process (float* left, float* right, int numSamples) noexcept;

    int getCurrentMode() const noexcept             { return crossfade.getCurrentMode(); }

private:
    struct IronChannel
    {
        OnePoleLowpass resonance, rounding;
        double allpassState = 0.0;
        DcBlocker dcBlocker;
    };

    /** Both channels' iron states side by side, for the blocks that run settled in Transformer. */
    struct IronLanes
    {
        BasicOnePoleLowpass<StereoLanes> resonance, rounding;
        StereoLanes allpassState {};
        BasicDcBlocker<StereoLanes> dcBlocker;
    };

    /** Both channels' iron states into lanes (toLanes) or back. */
    template <bool toLanes>
    void copyIronLanes (IronLanes& lanes) noexcept;

    void updateAllpass() noexcept;
    void ironSaturateBlock (const double* b, double* out, int n) const noexcept;

    double sampleRate = 44100.0;
    bool rateKnown = false;    // the allpass coefficient needs a real rate
    ModeCrossfade crossfade;
    NoiseSource noise;

    std::array<DcBlocker, 2> analogueDc;
    std::array<IronChannel, 2> iron;
    double allpassCoeff = 0.0;

    // Unit character
    double analogueCrosstalk = 0.004, analogueDrive = 1.08, analogueNorm = 1.0;
    double ironCrosstalk = 0.012, ironPositiveDrive = 1.15, ironNegativeDrive = 1.35;
    double ironPositiveNorm = 1.0, ironNegativeNorm = 1.0;
    double resonanceHz = 80.0, resonanceAmount = 0.15;
    double roundingHz = 12000.0, roundingAmount = 0.15;
    double noiseFactor = 1.0;
};

} // namespace zmox

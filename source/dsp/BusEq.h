#pragma once

#include "dsp/Filters.h"
#include "dsp/ParamSmoother.h"
#include "dsp/StageSetup.h"
#include "dsp/ToleranceSet.h"

#include <array>
#include <vector>

namespace zmox
{

/**
    Four-band broad tone control with fixed voicing: Low shelf 100 Hz, bells at 500 Hz and
    3 kHz, High shelf 8 kHz. Gains glide through a 30 ms smoother and a slew limit of 0.5 dB
    per block; bypass blends back to a dry copy while the filters keep running.
*/
class BusEq
{
public:
    enum Band { low = 0, loMid = 1, hiMid = 2, high = 3 };
    static constexpr int numBands = 4;

    struct BandVoicing
    {
        SvfFilter::Type type;
        double frequencyHz, q;
    };

    static const std::array<BandVoicing, numBands>& voicing() noexcept;

    BusEq();

    /** Takes the rate (the smoothers' times), sizes the dry buffer for setup.maxBlockSize and resets. Allocates. */
    void prepare (const StageSetup& setup);

    /**
        Clears the filter states and lets every gain and the bypass blend jump to its target;
        the dry buffer stays as it is, so this is safe on the audio thread.
    */
    void reset() noexcept;

    /** The panel's controls: the bypass switch and the four gains in dB. */
    struct Settings
    {
        bool bypassed = true;
        double lowDb = 0.0, loMidDb = 0.0, hiMidDb = 0.0, highDb = 0.0;
    };

    /** Once per block, before process(); the unit's gain offset is added here. */
    void setSettings (const Settings& settings) noexcept;

    /** Moves the four targets by the change of the unit's gain offset; the smoothers carry it. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /** In place; right may be null for a single channel. */
    void process (float* left, float* right, int numSamples) noexcept;

    /** The gain in dB the band's coefficients were last computed from. */
    double getAppliedGainDb (int band) const noexcept   { return applied[(size_t) band]; }
    int getDryCapacity() const noexcept                 { return dryCapacity; }

private:
    void updateTargets() noexcept;
    void computeCoefficients() noexcept;
    void processChunk (float* const* channels, int numChannels, int numSamples) noexcept;

    template <int NumChannels>
    void filterSubBlock (float* const* channels, int start, int length) noexcept;

    double sampleRate = 44100.0;

    std::array<ParamSmoother, numBands> gainSmoothers;
    std::array<double, numBands> applied {};
    std::array<double, numBands> parameterDb {};
    double gainOffsetDb = 0.0;

    std::array<std::array<SvfFilter, 2>, numBands> filters;   // [band][channel]
    bool coefficientsValid = false;

    ParamSmoother wetSmoother;

    std::vector<float> dry[2];
    int dryCapacity = 0;
};

} // namespace zmox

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
    Feed-forward, stereo-linked "VCA glue" compressor working in decibels: stepped ratio,
    attack and release (with a program-dependent Auto release), makeup, parallel mix and a
    side-chain high-pass. Bypass fades a wet amount while the detector keeps running, so the
    envelope is current when the stage comes back. Always runs at the host rate.
*/
class BusCompressor
{
public:
    static constexpr std::array<double, 4> ratioTable          {{ 2.0, 4.0, 10.0, 20.0 }};
    static constexpr std::array<double, 6> attackTableMs       {{ 0.1, 0.3, 1.0, 3.0, 10.0, 30.0 }};
    static constexpr std::array<double, 4> releaseTableMs      {{ 100.0, 300.0, 600.0, 1200.0 }};
    static constexpr int autoRelease = 4;                       // the release index past the fixed times
    static constexpr std::array<double, 4> sideChainTableHz    {{ 0.0, 60.0, 120.0, 240.0 }};   // 0: off

    static constexpr int minDryCapacity = 8192;

    BusCompressor();

    /** Takes the rate (the smoothers' times), sizes the dry buffer for max (8192, 2 x setup.maxBlockSize) and resets. Allocates. */
    void prepare (const StageSetup& setup);

    /**
        Clears the envelope and the side-chain filters and lets every smoothed control jump to
        its target; the dry buffer stays as it is, so this is safe on the audio thread. The
        Auto-release memory is kept.
    */
    void reset() noexcept;

    /** The panel's controls; indices are held within their tables, levels within their ranges. */
    struct Settings
    {
        double thresholdDb = -20.0;
        int ratio = 1, attack = 2, release = 2, sideChain = 0;   // indices into the tables above
        double makeupDb = 0.0, mixPercent = 100.0;
        bool bypassed = false;
    };

    /** Once per block, before process(), with the parameter values as read. */
    void setSettings (const Settings& settings) noexcept;

    /** Takes the unit's character; the envelope and the filters carry on. */
    void setTolerances (const ToleranceSet& set) noexcept;

    /**
        In place; right may be null for a single channel, which then feeds the detector alone.
        A block longer than the dry buffer runs as consecutive pieces that fit it.
    */
    void process (float* left, float* right, int numSamples) noexcept;

    /** The gain reduction in dB for the meter: the block's deepest reduction times the wet amount. */
    float getGainReduction() const noexcept         { return publishedGainReduction; }

    int getDryCapacity() const noexcept             { return dryCapacity; }

    /** The envelope: the reduction in dB applied to the latest sample. */
    double getEnvelopeDb() const noexcept           { return gainReductionDb; }

private:
    /** One piece that fits the dry buffer; returns its deepest reduction in dB. */
    double processPiece (float* left, float* right, int numSamples) noexcept;

    double sampleRate = 44100.0;

    ParamSmoother thresholdSmoother, makeupSmoother, mixSmoother, wetSmoother;
    int ratioIndex = 1, attackIndex = 2, releaseIndex = 2, sideChainIndex = 0;

    std::array<SvfFilter, 2> sideChain;
    double appliedSideChainHz = 0.0, appliedSideChainRate = 0.0;

    // Unit character
    double thresholdOffsetDb = 0.0, attackScale = 1.0, releaseScale = 1.0, ratioScale = 1.0;
    double kneeDb = 1.5, makeupOffsetDb = 0.0, detectorOffsetDb = 0.0;

    double gainReductionDb = 0.0, autoMemoryDb = 0.0;

    // Levels at or below this cannot reach the knee, so their log10 is skipped (kept per threshold).
    double quietLevel = 0.0, quietLevelThreshold = 0.0;
    bool quietLevelValid = false;

    std::vector<float> dry[2];
    int dryCapacity = 0;

    float publishedGainReduction = 0.0f;
};

} // namespace zmox

/*
 * Compresses one or two channels in place, with a single gain reduction in dB driven by the louder
 * channel. Settings arrive as smoothed targets and table indices; process splits a block into
 * pieces no longer than the dry copy, and processPiece works through each in chunks of 64 samples.
 * In a chunk the detector levels come first, then the reduction envelope, then the gains, and the
 * output last. The envelope, the auto release memory and the side-chain filter states carry over
 * from piece to piece, so pieces must run in order.
 */
#include "dsp/BusCompressor.h"

#include "dsp/DspMath.h"
#include "dsp/StereoLanes.h"
#include "dsp/VectorMath.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zmox
{

namespace
{
    constexpr double controlSeconds = 0.005, mixSeconds = 0.010, wetSeconds = 0.005;
    constexpr double sideChainQ = 0.707, sideChainIdleHz = 60.0;
    // A level not above silenceLevel is read as silenceDb instead of going through the logarithm,
    // which has no finite value at 0.
    constexpr double silenceLevel = 1.0e-10, silenceDb = -100.0;
    // A knee this narrow or narrower is treated as hard, which keeps the knee formula from
    // dividing by zero or nearly zero.
    constexpr double hardKneeLimitDb = 0.01;

    // Auto release: 50 ms when light, sliding toward 600 ms as the reduction nears 12 dB.
    constexpr double autoFastSeconds = 0.05, autoSlowSeconds = 0.6, autoHoldSeconds = 0.002;
    constexpr double autoDepthDb = 12.0;

    /** exp (-1 / (fs x seconds)): the per-sample pole of an envelope with that time constant. */
    double poleFor (double sampleRate, double seconds) noexcept
    {
        // At 48000 Hz and 0.005 s this is exp (-1 / 240), about 0.9958; after 240 samples some 37
        // percent of the starting distance is left.
        return std::exp (-1.0 / (sampleRate * seconds));
    }

    template <size_t N>
    double entry (const std::array<double, N>& table, int index) noexcept
    {
        // Clamping makes an index out of range read the nearest end of the table.
        return table[(size_t) std::clamp (index, 0, (int) N - 1)];
    }
}

BusCompressor::BusCompressor()
{
    // Starts bypassed and at the parameters' defaults, like a fresh rack.
    thresholdSmoother.setCurrentAndTarget (-20.0);
    makeupSmoother.setCurrentAndTarget (0.0);
    // The mix is held as a fraction, so 1.0 stands for 100 percent.
    mixSmoother.setCurrentAndTarget (1.0);
    wetSmoother.setCurrentAndTarget (0.0);
    setTolerances (ToleranceSet());
    prepare ({ sampleRate, 0 });
}

void BusCompressor::prepare (const StageSetup& setup)
{
    sampleRate = setup.rateAfter (sampleRate);

    for (auto* s : { &thresholdSmoother, &makeupSmoother, &wetSmoother })
        s->prepare (sampleRate, controlSeconds);

    mixSmoother.prepare (sampleRate, mixSeconds);

    dryCapacity = sizeDryCopy (dry, dryCapacity, minDryCapacity, setup.maxBlockSize);
    // Comes last because the side-chain filters are set up with the new sample rate.
    reset();
}

void BusCompressor::reset() noexcept
{
    gainReductionDb = 0.0;
    // Unlike the reduction, a finite auto release memory survives a reset.
    clearIfNotFinite (autoMemoryDb);

    // The side chain goes back to its idle filter; process() sets up the chosen one again.
    for (auto& f : sideChain)
    {
        f.reset();
        f.setup (SvfFilter::Type::highpass, sideChainIdleHz, sideChainQ, 0.0, sampleRate);
    }

    // Recorded so that the next piece compares its chosen side chain with what is really set up,
    // and designs a new filter only if they differ.
    appliedSideChainHz = sideChainIdleHz;
    appliedSideChainRate = sampleRate;

    for (auto* s : { &thresholdSmoother, &makeupSmoother, &mixSmoother, &wetSmoother })
        s->snap();
}

void BusCompressor::setSettings (const Settings& s) noexcept
{
    thresholdSmoother.setTarget (std::clamp (s.thresholdDb, -40.0, 0.0));
    makeupSmoother.setTarget (std::clamp (s.makeupDb, -12.0, 24.0));
    mixSmoother.setTarget (std::clamp (s.mixPercent, 0.0, 100.0) / 100.0);
    // Bypass is a fade of the wet share to 0, not a switch, so processing continues while
    // bypassed.
    wetSmoother.setTarget (s.bypassed ? 0.0 : 1.0);

    ratioIndex = std::clamp (s.ratio, 0, (int) ratioTable.size() - 1);
    attackIndex = std::clamp (s.attack, 0, (int) attackTableMs.size() - 1);
    // The top value, autoRelease, selects the automatic release and is not looked up in the
    // release table.
    releaseIndex = std::clamp (s.release, 0, autoRelease);
    sideChainIndex = std::clamp (s.sideChain, 0, (int) sideChainTableHz.size() - 1);
}

void BusCompressor::setTolerances (const ToleranceSet& set) noexcept
{
    thresholdOffsetDb = set.compThresholdOffsetDb;
    attackScale = set.compAttackScale;
    releaseScale = set.compReleaseScale;
    ratioScale = set.compRatioScale;
    kneeDb = set.compKneeDb;
    makeupOffsetDb = set.compMakeupOffsetDb;
    detectorOffsetDb = set.compDetectorOffsetDb;
    // quietLevel depends on the threshold offset, knee and detector offset but is otherwise
    // refreshed only when the threshold moves, so new tolerances must invalidate it.
    quietLevelValid = false;
}

void BusCompressor::process (float* left, float* right, int numSamples) noexcept
{
    if (left == nullptr || numSamples <= 0 || dryCapacity <= 0)
        return;

    // A block longer than the dry copy is handled as consecutive blocks, so mix and bypass hold throughout.
    double deepest = 0.0;
    // With a dry capacity of 512, a block of 1200 samples runs as 512, 512 and 176.
    for (int offset = 0; offset < numSamples; offset += dryCapacity)
        deepest = std::max (deepest, processPiece (left + offset, right != nullptr ? right + offset : nullptr,
                                                   std::min (dryCapacity, numSamples - offset)));

    // Scaled by the wet share reached at the block's end, so the published reduction goes to 0
    // with bypass.
    publishedGainReduction = static_cast<float> (wetSmoother.getCurrent() * deepest);

    if (! std::isfinite (publishedGainReduction))
        publishedGainReduction = 0.0f;
}

// Needs numSamples to be at most dryCapacity. Returns the deepest reduction in dB within the
// piece; a null right means mono.
double BusCompressor::processPiece (float* left, float* right, int numSamples) noexcept
{
    const int n = numSamples;
    const bool stereo = right != nullptr;

    float* const dryL = dry[0].data();
    float* const dryR = stereo ? dry[1].data() : nullptr;
    // From here on the input is read from the copy alone, since the output overwrites the caller's
    // buffers.
    std::memcpy (dryL, left, sizeof (float) * (size_t) n);
    if (stereo)
        std::memcpy (dryR, right, sizeof (float) * (size_t) n);

    // Block constants
    const double ratio = entry (ratioTable, ratioIndex) * ratioScale;
    // The share of the overshoot that is taken away: a ratio of 4 gives 0.75, so 10 dB over the
    // threshold means 7.5 dB of reduction.
    const double slope = 1.0 - 1.0 / ratio;
    // The table is in milliseconds, hence the factor 0.001.
    const double attackPole = std::exp (-1.0 / (sampleRate * entry (attackTableMs, attackIndex) * attackScale * 0.001));
    const bool autoReleasing = releaseIndex == autoRelease;
    // The 0.0 is never used, because the auto release takes its own branch.
    const double releasePole = autoReleasing ? 0.0
                                             : std::exp (-1.0 / (sampleRate * entry (releaseTableMs, releaseIndex) * releaseScale * 0.001));
    const double autoFast = poleFor (sampleRate, autoFastSeconds * releaseScale);
    const double autoSlow = poleFor (sampleRate, autoSlowSeconds * releaseScale);
    const double autoHold = poleFor (sampleRate, autoHoldSeconds);
    const double knee = kneeDb;
    const bool softKnee = knee > hardKneeLimitDb;
    const double halfKnee = knee / 2.0;

    // Index 0 means an unfiltered detector. The filters still run then, at the idle frequency, but
    // their output is ignored.
    const bool filteredDetector = sideChainIndex > 0;
    const double sideChainHz = filteredDetector ? entry (sideChainTableHz, sideChainIndex) : sideChainIdleHz;

    if (sideChainHz != appliedSideChainHz || sampleRate != appliedSideChainRate)
    {
        // One design goes to both filters; the vector pass relies on this, as it takes its
        // coefficients from the left filter alone.
        const auto c = SvfFilter::design (SvfFilter::Type::highpass, sideChainHz, sideChainQ, 0.0, sampleRate);
        for (auto& f : sideChain)
            f.setCoefficients (c);

        appliedSideChainHz = sideChainHz;
        appliedSideChainRate = sampleRate;
    }

    // The makeup exponential is reused while its dB value stands still.
    double makeupDbInUse = std::numeric_limits<double>::quiet_NaN(), makeup = 1.0;
    double maxGainReduction = 0.0;

    // Both channels' side-chain filters share their coefficients: they run in one vector for the
    // piece, each lane bit for bit its own filter.
    auto& scL = sideChain[0];
    auto& scR = sideChain[1];
    StereoLanes sc1, sc2;
    {
        // The states are regrouped by stage, with left in lane 0 and right in lane 1, and go back
        // to the filters after the loop.
        double l1, l2, r1, r2;
        scL.getStates (l1, l2);
        scR.getStates (r1, r2);
        sc1 = StereoLanes { l1, r1 };
        sc2 = StereoLanes { l2, r2 };
    }
    const SvfCoefficients& sideChainCoefficients = scL.getCoefficients();

    // In chunks: the detector's logarithms and the gains' exponentials depend on nothing but the
    // chunk's own levels and reductions, so each is taken for the whole chunk on vector maths.
    constexpr int chunk = 64;

    for (int start = 0; start < n; start += chunk)
    {
        const int count = std::min (chunk, n - start);
        double thresholds[chunk], levels[chunk], logLevels[chunk], gains[chunk];
        bool aboveQuiet[chunk];
        bool anyAboveQuiet = false;

        thresholdSmoother.fill (thresholds, count);

        for (int k = 0; k < count; ++k)
        {
            const double thresholdDb = thresholds[k];
            const double xL = dryL[start + k];
            // In mono both lanes get the same sample, so the maximum below is simply that
            // channel's level.
            const double xR = stereo ? (double) dryR[start + k] : xL;
            const StereoLanes f = SvfFilter::processWith (sideChainCoefficients, sc1, sc2, StereoLanes { xL, xR });
            const double fL = f[0], fR = f[1];
            // Taking the louder channel gives both the same gain, so compression does not shift
            // the stereo balance.
            const double level = filteredDetector ? std::max (std::fabs (fL), std::fabs (fR))
                                                  : std::max (std::fabs (xL), std::fabs (xR));

            if (! quietLevelValid || thresholdDb != quietLevelThreshold)
            {
                // Solves the detector formula below for the level at which reduction starts. A
                // threshold of -20 dB, a 6 dB knee and no offsets give -23 dB, a level of about
                // 0.071.
                const double edgeDb = thresholdDb + thresholdOffsetDb - (softKnee ? halfKnee : 0.0) - detectorOffsetDb;
                // Set a hair low so that rounding sends a borderline level through the full
                // calculation rather than skipping it.
                quietLevel = dbToGain (edgeDb) * (1.0 - 1.0e-9);
                quietLevelThreshold = thresholdDb;
                quietLevelValid = true;
            }

            levels[k] = level;
            // Written as a negation so that a NaN level counts as above; it then fails the
            // silenceLevel test and is read as silenceDb.
            aboveQuiet[k] = ! (level <= quietLevel);
            anyAboveQuiet = anyAboveQuiet || aboveQuiet[k];
        }

        // Below the knee's lower edge the level in dB is never needed.
        if (anyAboveQuiet)
            vecmath::log10 (levels, logLevels, count);

        bool reducing = false;

        for (int k = 0; k < count; ++k)
        {
            double target = 0.0;

            // logLevels is filled only when some sample of the chunk is above the quiet level, so
            // it must not be read without this flag.
            if (aboveQuiet[k])
            {
                const double level = levels[k];
                const double levelDb = level > silenceLevel ? 20.0 * logLevels[k] + detectorOffsetDb : silenceDb;
                const double over = levelDb - (thresholds[k] + thresholdOffsetDb);

                if (softKnee)
                {
                    if (over > halfKnee)
                    {
                        target = slope * over;
                    }
                    else if (over > -halfKnee)
                    {
                        // Runs from 0 to 1 across the knee. With a 6 dB knee and a slope of 0.75,
                        // a level right at the threshold gives 0.5 and a target of 0.5625 dB; at 1
                        // the curve meets the straight line above it.
                        const double q = (over + halfKnee) / knee;
                        target = slope * (q * q) * knee / 2.0;
                    }
                }
                else if (over > 0.0)
                {
                    target = slope * over;
                }
            }

            double gr = gainReductionDb;

            // A rising target uses the attack; an equal or lower one, and also a NaN, takes a
            // release branch.
            if (target > gr)
            {
                gr = attackPole * gr + (1.0 - attackPole) * target;
            }
            else if (! autoReleasing)
            {
                gr = releasePole * gr + (1.0 - releasePole) * target;
            }
            else
            {
                double& memory = autoMemoryDb;
                // Jumps up to a higher target at once and otherwise decays toward it with the 2 ms
                // hold pole. It is not touched while the attack runs.
                memory = target > memory ? target : (1.0 - autoHold) * target + autoHold * memory;

                // Recovery: while the recent target stays high against the reduction, lean toward the fast release.
                const double recovery = gr <= 0.5 ? 0.0 : std::clamp ((memory - 0.5 * gr) / (gr + 0.1), 0.0, 1.0);
                const double depth = std::clamp (gr / autoDepthDb, 0.0, 1.0);
                // Blends poles, not times. At 6 dB of reduction with no recovery the pole lies
                // midway between fast and slow; full recovery moves it half of the remaining way
                // to the fast one.
                const double a = ((autoSlow - autoFast) * depth + autoFast) * (1.0 - 0.5 * recovery) + 0.5 * recovery * autoFast;
                gr = a * gr + (1.0 - a) * target;
            }

            gainReductionDb = gr;
            // Only the exponent is stored here; the exponential for the whole chunk follows after
            // the loop.
            gains[k] = -gr * dbToGainFactor;
            // With no reduction anywhere in the chunk the gains are exactly 1, and the exponential
            // can be skipped.
            reducing = reducing || gr != 0.0;
            maxGainReduction = std::max (maxGainReduction, gr);
        }

        if (reducing)
            vecmath::exp (gains, gains, count);
        else
            std::fill (gains, gains + count, 1.0);

        // The controls first, so that the pass that writes the samples has nothing serial left.
        double makeups[chunk], mixes[chunk], wets[chunk];
        makeupSmoother.fill (makeups, count);
        mixSmoother.fill (mixes, count);
        wetSmoother.fill (wets, count);

        for (int k = 0; k < count; ++k)
        {
            // The value in use starts as NaN, which equals nothing, so the first sample always
            // computes the makeup gain.
            if (makeups[k] != makeupDbInUse)
            {
                makeupDbInUse = makeups[k];
                makeup = dbToGain (makeups[k] + makeupOffsetDb);
            }

            // From here the array holds linear gains instead of dB.
            makeups[k] = makeup;
        }

        for (int k = 0; k < count; ++k)
        {
            const int i = start + k;
            const double mix = mixes[k];
            const double wet = wets[k];
            const double gain = gains[k];
            const double xL = dryL[i];

            {
                // Made finite before blending: an infinite value times a mix or wet share of 0
                // would be NaN and spoil even a bypassed output.
                const float compressed = finiteOrZero (xL * gain * makeups[k]);
                const auto mixed = static_cast<float> (xL * (1.0 - mix) + compressed * mix);
                // At a wet share of 0 a finite input sample comes back unchanged. The mix has
                // already been applied, so bypass overrides it.
                left[i] = finiteOrZero (xL * (1.0 - wet) + mixed * wet);
            }

            if (stereo)
            {
                const double xR = dryR[i];
                const float compressed = finiteOrZero (xR * gain * makeups[k]);
                const auto mixed = static_cast<float> (xR * (1.0 - mix) + compressed * mix);
                right[i] = finiteOrZero (xR * (1.0 - wet) + mixed * wet);
            }
        }
    }

    // Without this the next piece would start from the filter states of the previous one's
    // beginning.
    scL.setStates (sc1[0], sc2[0]);
    scR.setStates (sc1[1], sc2[1]);

    // A poisoned envelope would hold the gain at 0 (or NaN) for good; it restarts from rest instead.
    if (! std::isfinite (gainReductionDb))
        gainReductionDb = 0.0;

    clearIfNotFinite (autoMemoryDb);

    for (auto& f : sideChain)
        f.clearIfNotFinite();

    return maxGainReduction;
}

} // namespace zmox

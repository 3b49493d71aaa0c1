/*
 * Tests the bus compressor by feeding it constants, tones and noise and comparing its envelope,
 * published gain reduction and output with values worked out from its tables and from the
 * tolerances of one unit. The helpers make a compressor for given settings, then run audio through
 * it so that its state carries on from one call to the next. The tests go from the settled gain
 * curve through timing, side chain, mix and bypass to very long blocks and bad input.
 */
#include "dsp/BusCompressor.h"
#include "dsp/DspMath.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

using namespace zmox;

namespace
{
    constexpr double fs = 48000.0;

    // ratio, attack, release and sideChain are indices into the stage's tables, not values in
    // their units. The mix test fills this struct by position, so the order of the fields matters
    // and a new one belongs at the end.
    struct CompSettings
    {
        double thresholdDb = -20.0;
        int ratio = 1, attack = 0, release = 0, sideChain = 0;
        double makeupDb = 0.0, mixPercent = 100.0;
        bool bypassed = false;
    };

    void apply (BusCompressor& c, const CompSettings& s)
    {
        // Named, never positional: a field added to the stage's settings must not shift the others.
        BusCompressor::Settings settings;
        settings.thresholdDb = s.thresholdDb;
        settings.ratio = s.ratio;
        settings.attack = s.attack;
        settings.release = s.release;
        settings.sideChain = s.sideChain;
        settings.makeupDb = s.makeupDb;
        settings.mixPercent = s.mixPercent;
        settings.bypassed = s.bypassed;
        c.setSettings (settings);
    }

    BusCompressor makeComp (const CompSettings& s, const ToleranceSet& unit, int maxBlock = 512)
    {
        BusCompressor c;
        c.setTolerances (unit);
        apply (c, s);
        c.prepare ({ fs, maxBlock });
        return c;
    }

    // Takes the other tolerances from the serial and fixes just the knee, 0 dB meaning a hard one,
    // so the expected reduction has a simple formula.
    ToleranceSet unitWithKnee (std::int64_t serial, float kneeDb)
    {
        auto unit = deriveToleranceSet (serial);
        unit.compKneeDb = kneeDb;
        unit.updateDerived();
        return unit;
    }

    /** S of the gain computer for a table ratio on this unit. */
    double slopeOf (int ratioIndex, const ToleranceSet& unit)
    {
        // A ratio of R lets 1/R of the excess through and takes away the rest: an effective ratio
        // of 4 gives 0.75, so 20 dB over the threshold means 15 dB of reduction.
        return 1.0 - 1.0 / (BusCompressor::ratioTable[(size_t) ratioIndex] * unit.compRatioScale);
    }

    /** The constant amplitude whose detector level lies overDb above the unit's effective threshold. */
    double amplitudeFor (double thresholdDb, double overDb, const ToleranceSet& unit)
    {
        // The unit's detector offset is added to its reading and so has to be taken off here. With
        // both offsets at zero, a threshold of -20 dB and nothing over it, the result is 0.1.
        return dbToGain (thresholdDb + unit.compThresholdOffsetDb + overDb - unit.compDetectorOffsetDb);
    }

    // Carries on from the compressor's present state, so calls can be chained to settle it and
    // then change something. Both channels get the same value.
    void runConstant (BusCompressor& c, float value, int numSamples, std::vector<float>* leftOut = nullptr)
    {
        std::vector<float> l ((size_t) numSamples, value), r = l;
        test::runBlocks (c, l, r, 512, [] (int) {});
        if (leftOut != nullptr)
            *leftOut = l;
    }

    /** Samples until the envelope has covered 1 - 1/e of the way from where it stands to its target. */
    int timeConstantSamples (BusCompressor& c, float input, double targetDb)
    {
        // Works in both directions: rising from 0 to 15 dB the goal is about 9.48 dB, falling from
        // 15 to 0 it is about 5.52 dB.
        const double start = c.getEnvelopeDb();
        const double goal = targetDb + (start - targetDb) * std::exp (-1.0);

        for (int n = 1; n < (int) (10 * fs); ++n)
        {
            float l = input, r = input;
            // One sample per call, so the envelope can be read after each of them and the count is
            // exact to the sample.
            c.process (&l, &r, 1);
            if ((start < targetDb) ? c.getEnvelopeDb() >= goal : c.getEnvelopeDb() <= goal)
                return n;
        }

        // Not reached within ten seconds; a negative count fails the callers' comparisons.
        return -1;
    }
}

//==============================================================================
TEST (Compressor, HardKneeSettlesAtSlopeTimesOverThreshold)
{
    struct Case { std::int64_t serial; double thresholdDb; int ratio; };
    const Case cases[] = {
        { 1, -20.0, 1 }, { 0xDEADBEEF42, -20.0, 1 }, { -1, -20.0, 1 },
        { 1, -10.0, 0 }, { 0xDEADBEEF42, -30.0, 2 }, { -1, -5.0, 3 },
    };

    for (const auto& k : cases)
    {
        const auto unit = unitWithKnee (k.serial, 0.0f);   // hard knee
        CompSettings s;
        s.thresholdDb = k.thresholdDb;
        s.ratio = k.ratio;
        auto comp = makeComp (s, unit);

        std::vector<float> out;
        // One second at a constant level is long enough for the envelope to settle to within the
        // tight tolerance below.
        runConstant (comp, 1.0f, (int) fs, &out);

        // A constant 1.0 reads 0 dB plus the detector offset.
        const double expected = slopeOf (k.ratio, unit) * (-k.thresholdDb + unit.compDetectorOffsetDb - unit.compThresholdOffsetDb);
        SCOPED_TRACE (testing::Message() << "serial " << k.serial << " threshold " << k.thresholdDb << " ratio " << k.ratio);

        EXPECT_NEAR (comp.getEnvelopeDb(), expected, 1.0e-9);
        EXPECT_NEAR (comp.getGainReduction(), expected, 1.0e-5);
        // The input is 1.0, so the output equals the gain itself: the unit's makeup offset less
        // the reduction, turned from decibels into a factor.
        EXPECT_NEAR (out.back(), dbToGain (unit.compMakeupOffsetDb - expected), 1.0e-6);

        if (k.serial == 1 && k.ratio == 1)
        {
            // An anchor in plain numbers. The expected value comes from the same ratio table as
            // the compressor's own, so a wrong table entry would otherwise shift both sides alike.
            EXPECT_NEAR (expected, 15.0, 1.0);
        }
    }
}

TEST (Compressor, SoftKneeFromTheUnit)
{
    const auto unit = unitWithKnee (0xDEADBEEF42, 3.0f);
    // The knee is 3 dB wide and reaches from 1.5 dB below the threshold to 1.5 dB above. At its
    // middle the reduction is 0.25 x 1.5 = 0.375 dB times the slope; the first case lies 0.05 dB
    // under its lower edge.
    const double k = 3.0, s = slopeOf (1, unit);

    struct Case { double overDb, expectedDb; };
    const Case cases[] = {
        { -k / 2.0 - 0.05, 0.0 },                      // below the knee: nothing at all
        { -6.0, 0.0 },
        { 0.0, s * 0.25 * k / 2.0 },                   // the middle of the knee: a quarter of the way in
        { k / 2.0 + 2.0, s * (k / 2.0 + 2.0) },        // above it: the full slope
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.overDb);
        CompSettings settings;
        auto comp = makeComp (settings, unit);
        const auto x = (float) amplitudeFor (settings.thresholdDb, c.overDb, unit);

        std::vector<float> out;
        runConstant (comp, x, (int) fs, &out);

        if (c.expectedDb == 0.0)
        {
            // Exact zeros: below the knee the gain computer must do nothing, not merely little,
            // and the output is the input with just the unit's makeup offset applied.
            EXPECT_EQ (comp.getEnvelopeDb(), 0.0);
            EXPECT_EQ (comp.getGainReduction(), 0.0f);
            EXPECT_EQ (out.back(), (float) ((double) x * 1.0 * dbToGain (unit.compMakeupOffsetDb)));
        }
        else
        {
            EXPECT_NEAR (comp.getEnvelopeDb(), c.expectedDb, 1.0e-6);
        }
    }
}

TEST (Compressor, SideChainHighPassSparesLowFrequencies)
{
    const auto unit = unitWithKnee (1, 0.0f);

    auto outputLevelDb = [&] (double frequency, int sideChain) {
        CompSettings s;
        s.thresholdDb = -30.0;
        s.sideChain = sideChain;
        s.attack = 3;
        s.release = 1;
        auto comp = makeComp (s, unit);
        auto l = test::sine (frequency, fs, 3 * (int) fs, 1.0), r = l;
        test::runBlocks (comp, l, r, 512, [] (int) {});
        // The input tone has amplitude 1.0, so its level in decibels at the output is the gain it
        // received.
        return 20.0 * std::log10 (test::toneMagnitude (l, frequency, fs, 2 * (size_t) fs));
    };

    // 30 Hz: fully detected without the filter, ever less as the corner rises toward 240 Hz.
    double previous = -1000.0;
    // A higher corner hides more of the tone from the detector, so at least 1 dB more has to come
    // through with each step.
    for (int index = 0; index < 4; ++index)
    {
        const double level = outputLevelDb (30.0, index);
        EXPECT_GT (level, previous + 1.0) << index;
        previous = level;
    }

    EXPECT_LT (outputLevelDb (30.0, 0), -12.0);
    // At the highest corner the detector hardly notices 30 Hz, which leaves little more than the
    // unit's makeup offset.
    EXPECT_NEAR (outputLevelDb (30.0, 3), unit.compMakeupOffsetDb, 0.5);

    // Well above every corner, the filter makes no difference.
    for (int index = 1; index < 4; ++index)
        EXPECT_NEAR (outputLevelDb (2000.0, index), outputLevelDb (2000.0, 0), 0.3) << index;
}

TEST (Compressor, MixAtZeroReturnsTheInputExactly)
{
    const auto unit = deriveToleranceSet (0xDEADBEEF42);
    // The fixed seed makes the noise the same in each run, so a failure can be repeated.
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> noise (-1.0f, 1.0f);

    std::vector<float> input (20000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = 0.6f * noise (rng) + 0.4f * (float) std::sin (0.01 * (double) i);

    // Strong makeup and deep reduction would show at once if a trace of the wet signal got
    // through. The last case adds bypass to a mix of zero.
    const CompSettings cases[] = {
        { -40.0, 3, 0, 4, 2, 24.0, 0.0, false },
        { -10.0, 0, 5, 0, 3, -12.0, 0.0, false },
        { -40.0, 3, 0, 4, 1, 12.0, 0.0, true },
    };

    for (const auto& s : cases)
    {
        auto comp = makeComp (s, unit);
        auto l = input, r = input;
        // Turning the right channel round makes the two sides differ, so mixing up their dry
        // copies would be noticed.
        std::reverse (r.begin(), r.end());
        const auto rIn = r;
        test::runBlocks (comp, l, r, 333, [] (int) {});

        EXPECT_EQ (l, input);
        EXPECT_EQ (r, rIn);
        EXPECT_GT (comp.getEnvelopeDb(), 0.0);   // the detector ran all the same
    }
}

TEST (Compressor, BypassPublishesNoReductionButKeepsTheDetectorCurrent)
{
    const auto unit = unitWithKnee (1, 0.0f);
    CompSettings s;
    auto comp = makeComp (s, unit);
    runConstant (comp, 1.0f, (int) fs);

    const double steady = comp.getEnvelopeDb();
    // There has to be real reduction first, or its fading away would prove nothing.
    ASSERT_GT (comp.getGainReduction(), 10.0f);

    s.bypassed = true;
    apply (comp, s);
    runConstant (comp, 1.0f, 1200);   // 25 ms: five time constants of the wet fade
    // Five time constants leave e^-5, about 0.7 percent, which is under the one percent allowed.
    EXPECT_LT (comp.getGainReduction(), 0.01f * (float) steady);

    std::vector<float> out;
    runConstant (comp, 1.0f, (int) fs, &out);
    // After a further second the fade must have arrived exactly: no reduction is published and the
    // output is the input bit for bit, though the envelope still stands at its old value.
    EXPECT_EQ (comp.getGainReduction(), 0.0f);
    EXPECT_NEAR (comp.getEnvelopeDb(), steady, 1.0e-9);
    EXPECT_EQ (out.back(), 1.0f);

    // Coming back is a fade, not a jump, because the envelope never went stale.
    s.bypassed = false;
    apply (comp, s);
    runConstant (comp, 1.0f, 4800, &out);
    // The last bypassed output was 1.0. Putting it in front makes maxStep include the change from
    // that sample to the first one after the switch.
    out.insert (out.begin(), 1.0f);
    EXPECT_LT (test::maxStep (out), 0.01);
    EXPECT_NEAR (out.back(), dbToGain (unit.compMakeupOffsetDb - steady), 1.0e-6);
}

TEST (Compressor, MonoBlockDetectsItsOneChannelAndStereoIsLinked)
{
    const auto unit = deriveToleranceSet (1);
    CompSettings s;
    s.thresholdDb = -24.0;
    // At a threshold of -24 dB the quiet tone, about -34 dB, lies below it and the loud one, about
    // -1 dB, far above.
    const auto quiet = test::sine (300.0, fs, 24000, 0.02);
    const auto loud = test::sine (300.0, fs, 24000, 0.9);

    // A mono block is the stereo block with the same signal on both sides.
    {
        auto mono = makeComp (s, unit);
        auto stereo = makeComp (s, unit);
        auto m = loud;
        std::vector<float> none;
        test::runBlocks (mono, m, none, 500, [] (int) {});
        auto l = loud, r = loud;
        test::runBlocks (stereo, l, r, 500, [] (int) {});
        EXPECT_EQ (m, l);
        EXPECT_GT (mono.getGainReduction(), 5.0f);
    }

    // The louder channel drives the reduction of both; alone, the quiet one is left alone.
    {
        auto linked = makeComp (s, unit);
        auto l = quiet, r = loud;
        test::runBlocks (linked, l, r, 500, [] (int) {});
        // Dividing by each tone's own amplitude leaves the gains, which have to agree when one
        // envelope drives both channels.
        const double leftGain = test::toneMagnitude (l, 300.0, fs, 12000) / 0.02;
        const double rightGain = test::toneMagnitude (r, 300.0, fs, 12000) / 0.9;
        EXPECT_NEAR (20.0 * std::log10 (leftGain), 20.0 * std::log10 (rightGain), 0.05);
        // The quiet tone loses more than 6 dB although it lies below the threshold, which can come
        // only from the other channel.
        EXPECT_LT (leftGain, 0.5);

        auto alone = makeComp (s, unit);
        auto m = quiet;
        std::vector<float> none;
        test::runBlocks (alone, m, none, 500, [] (int) {});
        EXPECT_EQ (alone.getGainReduction(), 0.0f);
    }
}

TEST (Compressor, BlockLongerThanTheDryBufferSoundsLikeTheSameAudioInShortBlocks)
{
    // An offline bounce may hand over more samples than the dry copy holds; the mix, the bypass
    // and the envelope must carry on through it as through short blocks.
    struct Case { int maxBlock, capacity; double mixPercent; bool bypassed; };
    // The capacities follow the larger of 8192 and twice the maximum block, so 0 and 512 give 8192
    // and 5000 gives 10000.
    for (const auto& k : { Case { 0, 8192, 100.0, false }, Case { 512, 8192, 40.0, false },
                           Case { 5000, 10000, 70.0, false }, Case { 512, 8192, 100.0, true } })
    {
        SCOPED_TRACE (testing::Message() << "capacity " << k.capacity << " mix " << k.mixPercent << " bypassed " << k.bypassed);
        CompSettings s;
        s.thresholdDb = -30.0;
        s.mixPercent = k.mixPercent;
        s.bypassed = k.bypassed;
        auto whole = makeComp (s, deriveToleranceSet (1), k.maxBlock);
        auto pieces = makeComp (s, deriveToleranceSet (1), k.maxBlock);
        ASSERT_EQ (whole.getDryCapacity(), k.capacity);

        // Two full buffers and a remainder, so one call crosses the end of the dry copy twice and
        // finishes on a short part.
        const int n = 2 * k.capacity + 333;
        std::vector<float> l ((size_t) n), r ((size_t) n);
        for (int i = 0; i < n; ++i)
        {
            // The level drops to a tenth and returns every 1500 samples, which keeps the envelope
            // moving; with a settled one, a restart at a buffer boundary could go unnoticed.
            l[(size_t) i] = (float) (0.6 * std::sin (0.05 * i) * (i % 3000 < 1500 ? 1.0 : 0.1));
            r[(size_t) i] = 0.5f * l[(size_t) i];
        }
        auto pl = l, pr = r;

        whole.process (l.data(), r.data(), n);
        for (int start = 0; start < n; start += 256)
            pieces.process (pl.data() + start, pr.data() + start, std::min (256, n - start));

        for (int i = 0; i < n; ++i)
        {
            ASSERT_NEAR (l[(size_t) i], pl[(size_t) i], 1.0e-6f) << "sample " << i;
            ASSERT_NEAR (r[(size_t) i], pr[(size_t) i], 1.0e-6f) << "sample " << i;
        }
        // Rules out two silent outputs agreeing with one another.
        EXPECT_GT (*std::max_element (l.end() - 1000, l.end()), 0.01f);
        if (! k.bypassed)
        {
            EXPECT_GT (whole.getGainReduction(), 0.0f);
        }
    }
}

TEST (Compressor, AttackAndReleaseTimesFollowTheTablesAndTheUnit)
{
    const auto unit = unitWithKnee (0xDEADBEEF42, 0.0f);
    // The input of 1.0 stands 20 dB above the default threshold before the unit's two offsets are
    // counted.
    const double target = slopeOf (1, unit) * (20.0 + unit.compDetectorOffsetDb - unit.compThresholdOffsetDb);

    for (int a = 0; a < (int) BusCompressor::attackTableMs.size(); ++a)
    {
        CompSettings s;
        s.attack = a;
        auto comp = makeComp (s, unit);
        // From milliseconds to samples: at 48 kHz a table entry of 1 ms is 48 samples, then
        // stretched or shortened by the unit's own scale.
        const double expected = fs * BusCompressor::attackTableMs[(size_t) a] * 0.001 * unit.compAttackScale;
        EXPECT_NEAR (timeConstantSamples (comp, 1.0f, target), expected, 1.0) << "attack " << a;
    }

    // Stops at the fixed release times. The automatic one has no single time constant and is
    // tested on its own below.
    for (int r = 0; r < 4; ++r)
    {
        CompSettings s;
        s.release = r;
        auto comp = makeComp (s, unit);
        // Builds up reduction first; the silence that follows lets it fall back toward zero.
        runConstant (comp, 1.0f, (int) fs / 2);
        const double expected = fs * BusCompressor::releaseTableMs[(size_t) r] * 0.001 * unit.compReleaseScale;
        EXPECT_NEAR (timeConstantSamples (comp, 0.0f, 0.0), expected, 1.0) << "release " << r;
    }
}

TEST (Compressor, AutoReleaseSlowsDownAsTheReductionDeepens)
{
    const auto unit = unitWithKnee (1, 0.0f);
    CompSettings s;
    s.thresholdDb = -21.0;
    s.ratio = 3;
    s.release = BusCompressor::autoRelease;

    // Gives the seconds until the reduction has halved once the input falls silent. The 100.0 for
    // a case that does not get there breaks the upper limits below.
    auto halfTimeFrom = [&] (double overDb) {
        auto comp = makeComp (s, unit);
        runConstant (comp, (float) amplitudeFor (s.thresholdDb, overDb, unit), (int) fs);
        const double start = comp.getEnvelopeDb();
        for (int n = 1; n < (int) (5 * fs); ++n)
        {
            float l = 0.0f, r = 0.0f;
            comp.process (&l, &r, 1);
            if (comp.getEnvelopeDb() <= 0.5 * start)
                return n / fs;
        }
        return 100.0;
    };

    const double light = halfTimeFrom (3.0);    // about 3 dB of reduction
    const double deep = halfTimeFrom (21.0);    // about 20 dB

    // A time constant of 50 ms halves in 50 x ln 2, about 35 ms, well inside these limits.
    EXPECT_LT (light, 0.08);    // near the 50 ms end
    EXPECT_GT (light, 0.025);
    // Falling from about 20 dB to 12 dB at 600 ms takes 600 x ln(20/12), roughly 306 ms, and the
    // way on to 10 dB adds a little more.
    EXPECT_GT (deep, 0.3);      // held near 600 ms while above 12 dB
    EXPECT_LT (deep, 0.6);
}

TEST (Compressor, RecoversFromNonFiniteAndHugeInput)
{
    const auto unit = deriveToleranceSet (0xDEADBEEF42);
    struct Case { int sideChain, release; };
    const Case cases[] = { { 0, 0 }, { 1, 0 }, { 0, BusCompressor::autoRelease }, { 3, BusCompressor::autoRelease } };

    // The last value is finite, so a check for NaN and infinity alone would let it through, and it
    // could leave the filter or the envelope at an enormous level.
    for (const float burst : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1.0e30f })
    {
        for (const auto& k : cases)
        {
            SCOPED_TRACE (testing::Message() << burst << " side chain " << k.sideChain << " release " << k.release);
            CompSettings s;
            s.sideChain = k.sideChain;
            s.release = k.release;
            auto reference = makeComp (s, unit);
            auto poisoned = makeComp (s, unit);

            const auto input = test::sine (440.0, fs, 6 * (int) fs, 0.5);
            auto refL = input, refR = input;
            test::runBlocks (reference, refL, refR, 480, [] (int) {});

            auto l = input, r = input;
            // Fills exactly one block of 480 samples, the eleventh, after the compressor has run
            // normally for 100 ms.
            std::fill (l.begin() + 4800, l.begin() + 5280, burst);
            test::runBlocks (poisoned, l, r, 480, [] (int) {});

            EXPECT_TRUE (std::all_of (l.begin(), l.end(), [] (float x) { return std::isfinite (x); }));
            EXPECT_TRUE (std::isfinite (poisoned.getGainReduction()));
            // Just the last second is compared, which gives the slow automatic release time to let
            // go. By then the burst must have left no trace in the state.
            EXPECT_LT (test::maxAbsDifference (l, refL, 5 * (size_t) fs, l.size()), 1.0e-5);
            EXPECT_LT (test::maxAbsDifference (r, refR, 5 * (size_t) fs, r.size()), 1.0e-5);
        }
    }
}

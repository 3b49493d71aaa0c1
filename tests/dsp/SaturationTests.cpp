/*
 * Checks BusSaturation by what it does to noise, sines and single extreme samples in its three
 * modes. makeSat builds a stage whose drive and mix already hold for the first sample, so unlike a
 * stage with smoothers still moving it can be judged from the start. Some tests rebuild the
 * expected output from the filters and demand exact equality; others read tones and harmonics with
 * toneMagnitude, or compare a disturbed stage with an undisturbed one. runBlocks works in place,
 * so a test that needs the input afterwards keeps a copy.
 */
#include "dsp/BusSaturation.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace zmox;
using zmox::test::preampSettings;
using zmox::test::saturationSettings;
using zmox::test::consoleSettings;

namespace
{
    constexpr double fs = 48000.0;
    const char* const modeNames[] = { "Silk", "Drive", "Tape" };

    // Filled by position in the tests, with mix at 100 and drive at 0 unless given, so a new field
    // belongs at the end.
    struct SatSettings
    {
        int mode = BusSaturation::silk;
        double drive = 0.0, mix = 100.0;
        bool bypassed = false, adaa = false;
    };

    BusSaturation makeSat (const SatSettings& s, const ToleranceSet& unit = ToleranceSet())
    {
        BusSaturation sat;
        sat.setTolerances (unit);
        sat.setAdaaEnabled (s.adaa);
        sat.setSettings (saturationSettings (s.mode, s.drive, s.mix, s.bypassed));
        // prepare comes after the settings: tests that look at the very first sample rely on drive
        // and mix being in force by then.
        sat.prepare ({ fs });
        return sat;
    }

    std::vector<float> noiseSignal (int numSamples, float amplitude, unsigned seed)
    {
        // A fixed seed gives the same signal on each run, so a failure can be repeated.
        std::mt19937 rng (seed);
        std::uniform_real_distribution<float> d (-amplitude, amplitude);
        std::vector<float> x ((size_t) numSamples);
        for (auto& v : x)
            v = d (rng);
        return x;
    }

    /** Power of the 2nd to 5th harmonics over the fundamental's. */
    double harmonicRatio (const std::vector<float>& x, double f0, size_t start)
    {
        const double fundamental = test::toneMagnitude (x, f0, fs, start);
        double sum = 0.0;
        for (int h = 2; h <= 5; ++h)
            sum += std::pow (test::toneMagnitude (x, h * f0, fs, start), 2.0);
        // The root makes this a ratio of amplitudes: harmonics of 0.03 and 0.04 over a fundamental
        // of 1 give 0.05.
        return std::sqrt (sum) / fundamental;
    }
}

//==============================================================================
TEST (Saturation, MixAtZeroIsTheInputExactly)
{
    const auto unit = deriveToleranceSet (0xDEADBEEF42);
    const auto input = noiseSignal (12000, 1.5f, 3);

    for (int mode = 0; mode < BusSaturation::numModes; ++mode)
        for (const double drive : { 0.0, 37.0, 100.0 })
            for (const bool adaa : { false, true })
            {
                SCOPED_TRACE (testing::Message() << modeNames[mode] << " drive " << drive << " adaa " << adaa);
                auto sat = makeSat ({ mode, drive, 0.0, false, adaa }, unit);
                auto l = input, r = input;
                // The right channel is the left one reversed, so swapped or mixed channels would
                // show up.
                std::reverse (r.begin(), r.end());
                const auto rIn = r;
                test::runBlocks (sat, l, r, 256, [] (int) {});
                EXPECT_EQ (l, input);
                EXPECT_EQ (r, rIn);
            }
}

TEST (Saturation, DriveZeroIsTheInputThroughTheWetPathFilters)
{
    // Silk and Drive pass x to the DC blocker untouched; Tape adds its open high one-pole.
    const auto unit = deriveToleranceSet (0xDEADBEEF42);
    auto input = test::sine (3000.0, fs, 9600, 0.7);
    for (auto& x : input)
        x += 0.1f;

    for (int mode = 0; mode < BusSaturation::numModes; ++mode)
        for (const bool adaa : { false, true })
        {
            SCOPED_TRACE (testing::Message() << modeNames[mode] << " adaa " << adaa);
            auto sat = makeSat ({ mode, 0.0, 100.0, false, adaa }, unit);
            auto l = input, r = input;
            test::runBlocks (sat, l, r, 256, [] (int) {});

            DcBlocker dc;
            dc.prepare (fs);
            OnePoleLowpass lp;
            std::vector<float> expected;
            for (const float x : input)
            {
                // In Tape the one-pole runs before the DC blocker, and the value stays in double
                // until the last cast. The results are compared exactly, so a different order or
                // an earlier rounding would break the match.
                const double v = mode == BusSaturation::tape ? lp.process (x, 16000.0 * unit.satTapeHighScale, fs) : (double) x;
                expected.push_back ((float) dc.process (v));
            }

            EXPECT_EQ (l, expected);
            EXPECT_EQ (r, expected);
        }
}

TEST (Saturation, FullDriveStaysWithinOneAndAHalfBeforeTheDcBlocker)
{
    // From rest, the DC blocker passes its first sample unchanged: that sample is the curve.
    auto hot = ToleranceSet();
    hot.satOnsetDb = 1.5f;            // the largest output scale
    hot.satDriveCubicOffset = 0.03f;  // the largest cubic share
    // The onset and cubic fields were changed by hand, so the values derived from them have to be
    // worked out again before the unit is used.
    hot.updateDerived();
    auto cold = hot;
    cold.satOnsetDb = -1.5f;
    cold.satDriveCubicOffset = -0.03f;
    cold.updateDerived();

    for (const auto& unit : { hot, cold, deriveToleranceSet (1) })
        for (const bool adaa : { false, true })
            for (const float x : { 0.3f, -0.3f, 1.0f, -2.0f, 50.0f, -1.0e6f, 3.0e38f })
            {
                // A new stage for each input, since only the first sample after rest shows the
                // curve without the DC blocker's influence.
                auto sat = makeSat ({ BusSaturation::drive, 100.0, 100.0, false, adaa }, unit);
                float l = x, r = x;
                sat.process (&l, &r, 1);
                EXPECT_LE (std::fabs (l), 1.5f) << x;
                EXPECT_EQ (l, r);

                // The anti-aliased form also depends on the sample before, here silence, so it
                // need not reach the plateau and is held only to the 1.5 bound.
                if (! adaa && std::fabs (x) > 40.0f)
                {
                    // Far into the curve: the plateau of the tanh with its cubic share, at the unit's output scale.
                    const double e = unit.satOutputScale;
                    const double a = 0.2 + unit.satDriveCubicOffset;
                    // The tanh levels off at e, and a is the share of its cube. With e = 1 the
                    // plateau is 1 whatever a is; with e = 1.2 and a = 0.23 it is 0.924 + 0.397 =
                    // 1.321, still under 1.5.
                    EXPECT_NEAR (std::fabs (l), (1.0 - a) * e + a * e * e * e, 1.0e-6) << x;
                }
            }
}

TEST (Saturation, TapeFlutterAddsSidebandsAtSuccessivePhasesPerChannel)
{
    // Each evaluation steps the flutter phase, so a stereo block runs it at twice the rate of a mono one.
    struct Case { bool stereo; double flutterHz, betweenHz; };

    // In stereo the in-between tone sits at 1005.5 Hz, exactly where the upper sideband would fall
    // if the phase ran at the mono rate. Finding little there confirms the doubled rate.
    for (const auto& k : { Case { true, 11.0, 1005.5 }, Case { false, 5.5, 1002.5 } })
    {
        SCOPED_TRACE (k.stereo ? "stereo" : "mono");
        auto sat = makeSat ({ BusSaturation::tape, 100.0, 100.0, false, false });
        auto l = test::sine (1000.0, fs, 3 * (int) fs, 0.3);
        std::vector<float> r;
        if (k.stereo)
            r = l;

        test::runBlocks (sat, l, r, 512, [] (int) {});

        // The first second is skipped to let the stage settle. The two seconds left give bins 0.5
        // Hz apart, so the strong carrier does not spill into the weak sidebands.
        const size_t start = (size_t) fs;   // two seconds: every frequency below on an exact bin
        const double carrier = test::toneMagnitude (l, 1000.0, fs, start);
        const double lower = test::toneMagnitude (l, 1000.0 - k.flutterHz, fs, start);
        const double upper = test::toneMagnitude (l, 1000.0 + k.flutterHz, fs, start);
        const double between = test::toneMagnitude (l, k.betweenHz, fs, start);

        // Depth 0.0015 at full drive: each first-order sideband about 0.00075 of the carrier.
        EXPECT_NEAR (lower / carrier, 0.00075, 0.00025);
        // Modulating a level by 0.0015 puts half of that, 0.00075, on each side of the carrier.
        // The tolerance accepts 0.0005 to 0.001.
        EXPECT_NEAR (upper / carrier, 0.00075, 0.00025);
        EXPECT_LT (between, 0.05 * lower);

        if (k.stereo)
        {
            // Both channels had the same input, but each evaluation takes the next flutter phase,
            // so the outputs must differ.
            EXPECT_NE (l, r);
        }
    }
}

TEST (Saturation, UnitOnsetMovesTheKneeNotTheSmallSignalLevel)
{
    auto early = ToleranceSet();
    early.satOnsetDb = -1.5f;
    early.updateDerived();
    auto late = ToleranceSet();
    late.satOnsetDb = 1.5f;
    late.updateDerived();

    for (int mode = 0; mode < BusSaturation::numModes; ++mode)
    {
        SCOPED_TRACE (modeNames[mode]);
        auto run = [&] (const ToleranceSet& unit, double amplitude) {
            auto sat = makeSat ({ mode, 60.0, 100.0, false, false }, unit);
            auto l = test::sine (200.0, fs, (int) fs, amplitude), r = l;
            test::runBlocks (sat, l, r, 512, [] (int) {});
            return l;
        };

        // An amplitude of 0.002 stays in the nearly straight part of the curve, where the two
        // units should differ by no more than 0.05 dB.
        const auto quietEarly = run (early, 0.002), quietLate = run (late, 0.002);
        // Measuring from 24000 leaves half a second, 100 whole periods of 200 Hz, so the harmonics
        // do not leak into each other.
        const double levelEarly = test::toneMagnitude (quietEarly, 200.0, fs, 24000);
        const double levelLate = test::toneMagnitude (quietLate, 200.0, fs, 24000);
        EXPECT_NEAR (20.0 * std::log10 (levelEarly / levelLate), 0.0, 0.05);

        const double thdEarly = harmonicRatio (run (early, 0.3), 200.0, 24000);
        const double thdLate = harmonicRatio (run (late, 0.3), 200.0, 24000);
        // At 0.3 the earlier knee is well in play and must give at least 15 % more harmonics than
        // the later one.
        EXPECT_GT (thdEarly, 1.15 * thdLate);
    }
}

TEST (Saturation, ModeChangeAndBypassAreClickFree)
{
    auto sat = makeSat ({ BusSaturation::silk, 80.0, 100.0, false, true }, deriveToleranceSet (1));
    auto l = test::sine (100.0, fs, 2 * (int) fs, 0.5), r = l;
    const auto dry = l;

    // The first number is the block before which the change is made. Block 21 starts at sample
    // 5376, 96 samples into a 480-sample period, where the sine is at 0.95 of its peak.
    const std::pair<int, SatSettings> changes[] = {
        // Each change lands away from a zero crossing, where the modes differ the most.
        { 21,  { BusSaturation::tape, 80.0, 100.0, false, true } },
        { 64,  { BusSaturation::drive, 80.0, 100.0, false, true } },
        { 86,  { BusSaturation::silk, 80.0, 100.0, false, true } },
        { 110, { BusSaturation::silk, 80.0, 100.0, true, true } },
        // Back from a bypass long enough for the stage to rest, and bypassed again.
        { 200, { BusSaturation::silk, 80.0, 100.0, false, true } },
        { 290, { BusSaturation::silk, 80.0, 100.0, true, true } },
    };

    test::runBlocks (sat, l, r, 256, [&] (int block) {
        for (const auto& [when, s] : changes)
            if (block == when)
                sat.setSettings (saturationSettings (s.mode, s.drive, s.mix, s.bypassed));
    });

    // The steepest curve (Drive) moves about 0.04 per sample on this sine; a hard switch would jump by tenths.
    EXPECT_LT (test::maxStep (l), 0.06);
    // The last change is a bypass about 0.45 s before the end, so by the final 100 ms the fade
    // must be over and the output equal to the input bit for bit.
    EXPECT_EQ (std::vector<float> (l.end() - 4800, l.end()), std::vector<float> (dry.end() - 4800, dry.end()));
}

TEST (Saturation, RecoversFromNonFiniteAndHugeInput)
{
    const auto unit = deriveToleranceSet (-1);

    for (const float burst : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1.0e30f })
        for (int mode = 0; mode < BusSaturation::numModes; ++mode)
            for (const bool adaa : { false, true })
            {
                SCOPED_TRACE (testing::Message() << burst << " " << modeNames[mode] << " adaa " << adaa);
                // With mix at 70 the input also reaches the output directly, so bad samples have
                // to be caught in the dry share as well as in the curve.
                const SatSettings s { mode, 50.0, 70.0, false, adaa };
                auto reference = makeSat (s, unit);
                auto poisoned = makeSat (s, unit);

                const auto input = test::sine (440.0, fs, 2 * (int) fs, 0.5);
                auto refL = input, refR = input;
                test::runBlocks (reference, refL, refR, 480, [] (int) {});

                auto l = input, r = input;
                // Only the left channel gets the burst: 200 samples from the start of block 10,
                // ending inside that block, so recovery begins without a block boundary.
                std::fill (l.begin() + 4800, l.begin() + 5000, burst);
                test::runBlocks (poisoned, l, r, 480, [] (int) {});

                // This has to be checked on its own, because maxAbsDifference keeps its previous
                // maximum when a difference is NaN and would let such samples through.
                EXPECT_TRUE (std::all_of (l.begin(), l.end(), [] (float x) { return std::isfinite (x); }));
                // The comparison starts at one second, about 0.9 s after the burst, by when its
                // traces in the filters must have faded below 1e-5.
                EXPECT_LT (test::maxAbsDifference (l, refL, (size_t) fs, l.size()), 1.0e-5);
                // The right channel never saw the burst and must match exactly. In Tape the
                // channels share the flutter phase, so bad samples on the left must still step it
                // as ordinary ones do.
                EXPECT_EQ (r, refR);
            }
}

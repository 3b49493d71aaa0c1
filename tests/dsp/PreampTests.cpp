/*
 * Checks the sound of PreampStage by running signals through it: the curve of a mode at a given
 * drive, the trimmed bypass path, and what happens when mode, bypass or unit changes in the middle
 * of a signal. makePreamp builds a configured stage; firstResponse then reads one point of a
 * curve, while run feeds the same signal to both channels and can alter the stage between blocks.
 * The tests of a change run steady stages beside the changing one and compare sample by sample,
 * which relies on equal settings and equal blocks giving equal output. Sample counts in the tests
 * are times at 48 kHz.
 */
#include "dsp/PreampStage.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <limits>

using namespace zmox;
using zmox::test::preampSettings;
using zmox::test::saturationSettings;
using zmox::test::consoleSettings;

namespace
{
    constexpr double fs = 48000.0;
    // Indexed by the mode number in failure messages, so it needs an entry for each mode, in the
    // order of the stage's mode values.
    const char* const modeNames[] = { "Clean", "Warm", "Hot", "Valve" };

    // Filled by position in the tests, as in { mode, drive, trimDb, bypassed, adaa }, so a new
    // field belongs at the end. Fields left out of the braces keep the defaults here.
    struct Settings
    {
        int mode = PreampStage::clean;
        double drive = 0.0, trimDb = 0.0;
        bool bypassed = false, adaa = false;
    };

    // Everything is set before prepare, but the drive and trim smoothers may still be on their way
    // afterwards. A test that needs their final values either calls settle first or skips the
    // start of the output.
    PreampStage makePreamp (const Settings& s, const ToleranceSet& set = ToleranceSet(), double rate = fs)
    {
        PreampStage p;
        p.setTolerances (set);
        p.setAdaaEnabled (s.adaa);
        p.setSettings (preampSettings (s.mode, s.drive, s.trimDb, s.bypassed));
        p.prepare ({ rate });
        return p;
    }

    /** Silence until the drive and trim smoothers have arrived; leaves every filter at rest. */
    void settle (PreampStage& p, double seconds = 1.0)
    {
        // Both vectors start zeroed, which is the silence. The length is worked out with fs, so a
        // stage prepared at another rate would get a different time to settle.
        std::vector<float> l ((size_t) (seconds * fs)), r (l.size());
        p.process (l.data(), r.data(), (int) l.size());
    }

    /** The curve's value for x: from rest, the DC blocker passes its first sample unchanged. */
    float firstResponse (int mode, double drive, float x, bool adaa)
    {
        // Each call builds a new stage, because a second sample through the same one would meet a
        // DC blocker that is no longer at rest. Trim is 0 dB and the unit is the default one, so
        // only mode, drive and the anti-aliasing choice shape the result.
        auto p = makePreamp ({ mode, drive, 0.0, false, adaa });
        settle (p);
        float l = x, r = x;
        p.process (&l, &r, 1);
        return l;
    }

    struct StereoRun
    {
        std::vector<float> left, right;
    };

    /** Runs a stereo sine through the preamp in blocks of 256, calling change (stage, block) before each block. */
    template <typename Change>
    StereoRun run (PreampStage& p, const std::vector<float>& input, Change&& change)
    {
        // Processing is in place, so each channel gets its own copy and the caller's input stays
        // intact for later comparison.
        StereoRun out { input, input };
        test::runBlocks (p, out.left, out.right, 256, [&] (int block) { change (p, block); });
        return out;
    }

    StereoRun run (PreampStage& p, const std::vector<float>& input)
    {
        return run (p, input, [] (PreampStage&, int) {});
    }
}

//==============================================================================
TEST (Preamp, DriveZeroIsTheTrimmedInputThroughDcBlockerAndLevel)
{
    const auto unit = deriveToleranceSet (0xDEADBEEF42);   // non-zero bias and level
    auto input = test::sine (220.0, fs, 24000, 0.5);
    for (auto& x : input)
        x += 0.05f;   // some DC for the blocker to remove

    for (int mode = 0; mode < PreampStage::numModes; ++mode)
    {
        for (const bool adaa : { false, true })
        {
            auto p = makePreamp ({ mode, 0.0, 0.0, false, adaa }, unit);
            const auto out = run (p, input);

            DcBlocker reference;
            reference.prepare (fs);
            // The reference keeps state, so it must be stepped exactly once per sample. One
            // instance serves both channels because they carry the same input.
            for (size_t i = 0; i < input.size(); ++i)
            {
                // The comparison is exact, so the gain has to be applied before the single
                // rounding to float, just as the stage's output expects.
                const auto expected = (float) (reference.process (input[i]) * unit.preampOutputGain);
                ASSERT_EQ (out.left[i], expected) << modeNames[mode] << " adaa " << adaa << " sample " << i;
                ASSERT_EQ (out.right[i], expected);
            }
        }
    }
}

TEST (Preamp, CleanCurveKneeAndCeiling)
{
    // Above the knee T the expected size is T + e / ((8d + 2) e + 1), where e = |x| - T and d =
    // drive / 100. T is 1 at drive 0 and 0.5 at drive 100. At an input of 1e6 and drive 0 this
    // gives about 1.49999975, close enough to the limit of 1.5 for the 2e-6 tolerance.
    const struct { double drive; float in; double expected; } cases[] = {
        { 0.0,   2.0f,  1.0 + 1.0 / 3.0 },          // 1 + 1 / (2 x 1 + 1)
        { 0.0,  -2.0f, -(1.0 + 1.0 / 3.0) },
        { 0.0,   0.9f,  0.9f },                     // below the knee: untouched
        { 100.0, 1.0f,  0.5 + 0.5 / 6.0 },          // T = 0.5: 0.5 + 0.5 / (10 x 0.5 + 1)
        { 100.0, 0.4f,  0.4f },
        { 0.0,   1.0e6f, 1.5 },                     // approaches T + 1 / (8d + 2)
        { 100.0, 1.0e6f, 0.6 },
    };

    for (const auto& c : cases)
        for (const bool adaa : { false, true })   // Clean has no anti-aliased form: both tiers agree
            EXPECT_NEAR (firstResponse (PreampStage::clean, c.drive, c.in, adaa), c.expected, 2e-6)
                << "drive " << c.drive << " in " << c.in;
}

TEST (Preamp, HotNeverExceedsItsBound)
{
    for (const double drive : { 10.0, 50.0, 100.0 })
    {
        const double d = drive / 100.0;
        for (const float x : { 0.05f, -0.3f, 0.9f, 2.0f, -10.0f, 1.0e4f })
        {
            for (const bool adaa : { false, true })
            {
                // The curve's share is held to 1.5 and the untouched share grows with the input.
                // At drive 50 and x = 2 the bound is 0.75 + 1.0 = 1.75; at drive 100 it is 1.5
                // however large x gets.
                const double bound = 1.5 * d + (1.0 - d) * std::fabs (x);
                const float y = firstResponse (PreampStage::hot, drive, x, adaa);
                EXPECT_LE (std::fabs (y), bound + 1e-6) << "drive " << drive << " in " << x << " adaa " << adaa;
                EXPECT_GT (y * x, 0.0f) << "keeps the sign";
            }
        }
    }
}

TEST (Preamp, WarmToValveBlendsOverFiftyMillisecondsWithoutAStep)
{
    const auto unit = deriveToleranceSet (1);
    const auto input = test::sine (150.0, fs, 48000, 0.6);
    const int switchBlock = 40;
    const size_t switchAt = (size_t) switchBlock * 256;
    // 50 ms at 48 kHz.
    const size_t fadeLength = 2400;

    auto warm = makePreamp ({ PreampStage::warm, 60.0, 0.0, false, true }, unit);
    auto valve = makePreamp ({ PreampStage::valve, 60.0, 0.0, false, true }, unit);
    auto switching = makePreamp ({ PreampStage::warm, 60.0, 0.0, false, true }, unit);

    const auto a = run (warm, input).left;
    const auto b = run (valve, input).left;
    bool fadeEndedInTime = false;
    const auto c = run (switching, input, [&] (PreampStage& p, int block)
    {
        if (block == switchBlock)
            p.setSettings (preampSettings (PreampStage::valve, 60.0, 0.0, false));
        // The callback runs before its block is processed, so at this point exactly ten blocks
        // have passed since the switch.
        if (block == switchBlock + 10)   // 2560 samples later: past the 50 ms fade
            fadeEndedInTime = ! p.isCrossfading();
    }).left;

    EXPECT_TRUE (fadeEndedInTime);
    EXPECT_EQ (test::maxAbsDifference (a, c, 0, switchAt), 0.0);

    // No step: the switching output moves no faster than either mode does on its own.
    const size_t from = switchAt - 256, to = switchAt + fadeLength + 256;
    // The window reaches one block beyond each end of the fade, so a jump at its start or finish
    // counts too. The 1.1 leaves a tenth of headroom for the blend's own movement.
    EXPECT_LE (test::maxStep (c, from, to), 1.1 * std::max (test::maxStep (a, from, to), test::maxStep (b, from, to)));

    // Half way through, both curves are heard about equally.
    double offMid = 0.0, spread = 0.0;
    for (size_t i = switchAt + fadeLength / 2 - 100; i < switchAt + fadeLength / 2 + 100; ++i)
    {
        // For a blend w a + (1 - w) b the distance from the average is |w - 0.5| times |a - b|.
        // The limit of 0.25 on the ratio below therefore accepts a weight between 0.25 and 0.75
        // around the middle of the fade.
        offMid += std::pow (c[i] - 0.5 * (a[i] + b[i]), 2.0);
        spread += std::pow (a[i] - b[i], 2.0);
    }
    // The ratio on the next line divides by spread, and it would prove nothing if both modes gave
    // the same output.
    EXPECT_GT (spread, 0.0);
    EXPECT_LT (std::sqrt (offMid / spread), 0.25);

    // Well after the fade only Valve is left.
    EXPECT_LT (test::maxAbsDifference (b, c, switchAt + fadeLength + 4800, c.size()), 0.01);
}

TEST (Preamp, BypassedWithTrimIsTheTrimmedInputWithoutColour)
{
    const auto input = test::sine (1000.0, fs, 19200, 0.4);
    const double trimGain = std::pow (10.0, 6.0 / 20.0);

    for (int mode = 0; mode < PreampStage::numModes; ++mode)
    {
        // Full drive and a unit of its own make any colour that leaks into the bypass path easy to
        // see.
        auto p = makePreamp ({ mode, 100.0, 6.0, true, true }, deriveToleranceSet (1));
        const auto out = run (p, input);

        // Once the 10 ms trim smoother has arrived, the output is the input raised by 6 dB.
        for (size_t i = 9600; i < input.size(); ++i)
            ASSERT_NEAR (out.left[i], input[i] * trimGain, 1e-6) << modeNames[mode] << " sample " << i;
    }
}

TEST (Preamp, BypassSwitchFadesToTheTrimmedInputWithoutAClick)
{
    const auto input = test::sine (300.0, fs, 24000, 0.5);
    const int switchBlock = 20;
    const size_t switchAt = switchBlock * 256;

    auto p = makePreamp ({ PreampStage::hot, 80.0, 0.0, false, true });
    const auto out = run (p, input, [&] (PreampStage& stage, int block)
    {
        if (block == switchBlock)
            stage.setSettings (preampSettings (PreampStage::hot, 80.0, 0.0, true));
    }).left;

    auto coloured = makePreamp ({ PreampStage::hot, 80.0, 0.0, false, true });
    const auto wet = run (coloured, input).left;

    // Measures how far Hot moves the signal from the dry input just before the switch. The limit
    // after the fade is one hundredth of this, so the test has to stop if there is hardly any
    // colour to lose.
    const double colour = test::maxAbsDifference (wet, input, switchAt - 1000, switchAt);
    ASSERT_GT (colour, 0.1);

    EXPECT_LT (test::maxAbsDifference (out, input, switchAt + 1200, out.size()), 0.01 * colour);   // 25 ms on
    EXPECT_LE (test::maxStep (out, switchAt - 256, switchAt + 1200),
               1.1 * std::max (test::maxStep (wet, switchAt - 256, switchAt + 1200), test::maxStep (input)));
}

TEST (Preamp, NewUnitChangesTheSoundAtOnceWithoutResettingStates)
{
    const auto first = deriveToleranceSet (1), second = deriveToleranceSet (0xDEADBEEF42);
    const auto input = test::sine (100.0, fs, 48000, 0.5);
    const int switchBlock = 40;
    const size_t switchAt = switchBlock * 256;

    for (const int mode : { PreampStage::warm, PreampStage::hot, PreampStage::valve })
    {
        const Settings s { mode, 70.0, 0.0, false, true };
        // Three stages: one stays on the first unit, one has the second from the start, and one
        // moves from the first to the second while running.
        auto steady = makePreamp (s, first);
        auto target = makePreamp (s, second);
        auto changing = makePreamp (s, first);

        const auto a = run (steady, input).left;
        const auto b = run (target, input).left;
        const auto c = run (changing, input, [&] (PreampStage& p, int block)
        {
            // prepare is deliberately not called again: the filters must carry their states over
            // the change, or the step check below would see a jump.
            if (block == switchBlock)
                p.setTolerances (second);
        }).left;

        EXPECT_EQ (test::maxAbsDifference (a, c, 0, switchAt), 0.0) << modeNames[mode];
        // Block 40 starts at switchAt, so this is the first sample processed after setTolerances.
        EXPECT_NE (a[switchAt], c[switchAt]) << modeNames[mode] << ": the next sample has the new character";
        EXPECT_LE (test::maxStep (c, switchAt - 256, switchAt + 256), 1.1 * test::maxStep (a, switchAt - 256, switchAt + 256))
            << modeNames[mode];
        EXPECT_LT (test::maxAbsDifference (b, c, switchAt + 9600, c.size()), 1e-3) << modeNames[mode];
    }
}

TEST (Preamp, AntiAliasedCurvesAliasLess)
{
    // A 5003 Hz tone into full Hot drive: its odd harmonics above 24 kHz fold back to these bins.
    const double foldedBins[] = { 22985.0, 12979.0, 2973.0, 7033.0 };   // harmonics 5, 7, 9, 11
    // Harmonic 5 lies at 25015 Hz and folds to 48000 - 25015 = 22985; harmonic 11 at 55033 Hz
    // lands at 55033 - 48000 = 7033. An odd frequency like 5003 keeps the folded tones apart from
    // the true harmonics.
    const auto input = test::sine (5003.0, fs, 48000, 0.5);

    double aliasEnergy[2] = {};
    for (const bool adaa : { false, true })
    {
        auto p = makePreamp ({ PreampStage::hot, 100.0, 0.0, false, adaa });
        const auto out = run (p, input).left;
        const double fundamental = test::toneMagnitude (out, 5003.0, fs, 4800);
        // Dividing by the fundamental keeps a mere drop in level from counting as less aliasing.
        // The first 4800 samples, 100 ms, are left out of both measurements.
        for (const double f : foldedBins)
            aliasEnergy[adaa] += std::pow (test::toneMagnitude (out, f, fs, 4800) / fundamental, 2.0);
    }

    // A quarter of the energy, so the anti-aliased form must be at least 6 dB better.
    EXPECT_LT (aliasEnergy[1], 0.25 * aliasEnergy[0]);
}

TEST (Preamp, MonoBlockMatchesTheLeftChannel)
{
    const auto input = test::sine (440.0, fs, 4096, 0.9);
    auto stereo = makePreamp ({ PreampStage::valve, 50.0, 3.0, false, true });
    auto mono = makePreamp ({ PreampStage::valve, 50.0, 3.0, false, true });

    const auto expected = run (stereo, input).left;
    auto left = input;
    std::vector<float> none;
    // An empty right vector makes runBlocks pass a null right pointer, which is how the stage is
    // told to run in mono.
    test::runBlocks (mono, left, none, 256, [] (int) {});

    EXPECT_EQ (test::maxAbsDifference (expected, left, 0, left.size()), 0.0);
}

TEST (Preamp, OutOfRangeSettingsAreHeldAtTheBounds)
{
    const auto input = test::sine (440.0, fs, 4096, 0.9);
    // Each case pushes mode, drive and trim past a bound together. Drive 250 with trim 40 dB must
    // match drive 100 with 18 dB to the last bit.
    const struct { Settings given, bounded; } cases[] = {
        { { 7, 250.0, 40.0 },   { PreampStage::valve, 100.0, 18.0 } },
        { { -2, -5.0, -40.0 },  { PreampStage::clean, 0.0, -18.0 } },
    };

    for (const auto& c : cases)
    {
        auto given = makePreamp (c.given);
        auto bounded = makePreamp (c.bounded);
        EXPECT_EQ (test::maxAbsDifference (run (given, input).left, run (bounded, input).left, 0, input.size()), 0.0);
    }
}

TEST (Preamp, NonFiniteInputIsSilencedAndForgotten)
{
    for (int mode = 0; mode < PreampStage::numModes; ++mode)
    {
        auto p = makePreamp ({ mode, 60.0, 0.0, false, true });
        auto reference = makePreamp ({ mode, 60.0, 0.0, false, true });

        std::vector<float> bad (256, 0.0f), silent (256, 0.0f);
        bad[10] = std::numeric_limits<float>::quiet_NaN();
        bad[11] = std::numeric_limits<float>::infinity();
        p.process (bad.data(), nullptr, 256);
        // The reference gets an equally long silent block, so both stages have advanced by the
        // same time before the sine arrives.
        reference.process (silent.data(), nullptr, 256);

        for (const float y : bad)
            ASSERT_TRUE (std::isfinite (y)) << modeNames[mode];

        // The next block sounds like a unit that never saw the bad samples.
        auto l = test::sine (200.0, fs, 4800, 0.5);
        auto expected = l;
        p.process (l.data(), nullptr, (int) l.size());
        reference.process (expected.data(), nullptr, (int) expected.size());
        EXPECT_LT (test::maxAbsDifference (l, expected, 2400, l.size()), 1e-3) << modeNames[mode];
        // Keeps the comparison above from passing on two silent outputs. It also fails if the
        // output is NaN throughout, since maxAbsDifference skips NaN differences.
        EXPECT_GT (test::maxAbsDifference (l, std::vector<float> (l.size()), 0, l.size()), 0.1) << modeNames[mode];
    }
}

#include "dsp/SummingMixer.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <random>

using namespace zmox;

namespace
{
    constexpr double fs = 48000.0;

    /** Serial 1's character without its noise floor, so curve values can be checked exactly. */
    ToleranceSet quietUnit()
    {
        auto set = deriveToleranceSet (1);
        set.noiseLevel = 0.0f;
        set.updateDerived();
        return set;
    }

    // Named, never positional: a field added to the stage's settings must not shift the others.
    SummingMixer::Settings mixerSettings (int mode)
    {
        SummingMixer::Settings settings;
        settings.mode = mode;
        return settings;
    }

    SummingMixer makeMixer (int mode, const ToleranceSet& set)
    {
        SummingMixer m;
        m.setTolerances (set);
        m.setSettings (mixerSettings (mode));
        m.prepare ({ fs });
        return m;
    }

    struct Stereo
    {
        std::vector<float> left, right;
    };

    template <typename Change>
    Stereo run (SummingMixer& m, Stereo signal, Change&& change)
    {
        test::runBlocks (m, signal.left, signal.right, 256, [&] (int block) { change (m, block); });
        return signal;
    }

    Stereo run (SummingMixer& m, Stereo signal)
    {
        return run (m, std::move (signal), [] (SummingMixer&, int) {});
    }

    /** The first output sample from rest (the DC blockers pass it unchanged). */
    std::pair<float, float> firstSample (int mode, const ToleranceSet& set, float l, float r)
    {
        auto m = makeMixer (mode, set);
        m.process (&l, &r, 1);
        return { l, r };
    }
}

//==============================================================================
TEST (SummingMixer, DigitalIsBitIdentical)
{
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-4.0f, 4.0f);
    Stereo in { std::vector<float> (4096), std::vector<float> (4096) };
    for (size_t i = 0; i < in.left.size(); ++i)
    {
        in.left[i] = dist (rng);
        in.right[i] = dist (rng);
    }
    in.left[5] = 1.0e-40f;   // denormal
    in.right[6] = -0.0f;

    auto m = makeMixer (SummingMixer::digital, deriveToleranceSet (1));
    auto out = run (m, in);
    EXPECT_EQ (std::memcmp (out.left.data(), in.left.data(), in.left.size() * sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (out.right.data(), in.right.data(), in.right.size() * sizeof (float)), 0);

    // Back in Digital after a finished fade from Analogue, it is a pass-through again.
    m.setSettings (mixerSettings (SummingMixer::analogue));
    run (m, in);
    m.setSettings (mixerSettings (SummingMixer::digital));
    run (m, in);
    out = run (m, in);
    EXPECT_EQ (std::memcmp (out.left.data(), in.left.data(), in.left.size() * sizeof (float)), 0);
}

TEST (SummingMixer, AnalogueCurveWithCrosstalk)
{
    const auto unit = quietUnit();
    const double xa = unit.sumAnalogueCrosstalk, ka = unit.sumAnalogueDrive;
    const auto curve = [&] (double own, double other) { return (float) (std::tanh ((own + xa * other) * ka) / std::tanh (ka)); };

    const struct { float l, r; } cases[] = { { 0.5f, 0.5f }, { 1.0f, 0.0f }, { -0.3f, 0.2f }, { 1.0e-4f, 1.0e-4f } };

    for (const auto& c : cases)
    {
        const auto [l, r] = firstSample (SummingMixer::analogue, unit, c.l, c.r);
        EXPECT_FLOAT_EQ (l, curve (c.l, c.r)) << c.l << ", " << c.r;
        EXPECT_FLOAT_EQ (r, curve (c.r, c.l)) << c.l << ", " << c.r;
    }

    // Full scale without crosstalk stays full scale; small signals gain ka / tanh (ka).
    EXPECT_FLOAT_EQ (firstSample (SummingMixer::analogue, unit, 1.0f, 0.0f).first, 1.0f);
    EXPECT_NEAR (firstSample (SummingMixer::analogue, unit, 1.0e-5f, 0.0f).first / 1.0e-5f, ka / std::tanh (ka), 1e-4);
}

TEST (SummingMixer, NoiseFloorIsOppositeInTheChannelsAndRestartsOnResetAndPrepare)
{
    for (const int mode : { SummingMixer::analogue, SummingMixer::transformer })
    {
        const auto unit = deriveToleranceSet (0xDEADBEEF42);
        const double peakLimit = unit.summingNoiseFactor * (mode == SummingMixer::analogue ? 0.00004 : 0.00006);
        auto m = makeMixer (mode, unit);

        const Stereo silence { std::vector<float> (9600), std::vector<float> (9600) };
        const auto first = run (m, silence);
        double peak = 0.0;
        for (size_t i = 0; i < first.left.size(); ++i)
        {
            ASSERT_EQ (first.left[i], -first.right[i]) << i;
            peak = std::max (peak, (double) std::fabs (first.left[i]));
        }
        EXPECT_GT (peak, 0.5 * peakLimit);
        EXPECT_LT (peak, 2.0 * peakLimit);   // a DC blocker may overshoot its input a little

        const std::pair<const char*, std::function<void (SummingMixer&)>> restarts[] = {
            { "reset", [] (SummingMixer& mixer) { mixer.reset(); } },
            { "prepare", [] (SummingMixer& mixer) { mixer.prepare ({ fs }); } },
        };

        for (const auto& [name, restart] : restarts)
        {
            restart (m);
            const auto again = run (m, silence);
            EXPECT_EQ (std::memcmp (again.left.data(), first.left.data(), first.left.size() * sizeof (float)), 0) << name;
        }
    }
}

TEST (SummingMixer, TransformerCompressesTheNegativeHalfWaveMore)
{
    const auto unit = quietUnit();
    const double kp = unit.sumIronPositiveDrive, kn = unit.sumIronNegativeDrive;

    // Same colour filters for both polarities, so the ratio is the ratio of the two half-wave curves.
    for (const float x : { 0.05f, 0.5f, 0.9f })
    {
        const float pos = firstSample (SummingMixer::transformer, unit, x, 0.0f).first;
        const float neg = firstSample (SummingMixer::transformer, unit, -x, 0.0f).first;
        const double expected = (std::tanh (kn * x) / std::tanh (kn)) / (std::tanh (kp * x) / std::tanh (kp));
        EXPECT_NEAR (-neg / pos, expected, 1e-5) << x;
        EXPECT_GT (-neg / pos, 1.0) << x;
    }

    // A full-scale sine leaves the iron with a second harmonic; the symmetric Analogue curve has none.
    const auto sine = test::sine (1000.0, fs, 48000, 1.0);
    double secondHarmonic[3] = {};
    for (const int mode : { SummingMixer::analogue, SummingMixer::transformer })
    {
        auto m = makeMixer (mode, unit);
        const auto out = run (m, { sine, sine });
        secondHarmonic[mode] = test::toneMagnitude (out.left, 2000.0, fs, 9600) / test::toneMagnitude (out.left, 1000.0, fs, 9600);
    }
    EXPECT_GT (secondHarmonic[SummingMixer::transformer], 1e-3);
    EXPECT_LT (secondHarmonic[SummingMixer::analogue], 1e-6);
}

TEST (SummingMixer, ModeChangesCrossfadeWithoutAStep)
{
    const auto unit = deriveToleranceSet (1);
    const Stereo in { test::sine (90.0, fs, 24000, 0.8), test::sine (130.0, fs, 24000, 0.6) };
    const int switchBlock = 20;
    const size_t switchAt = switchBlock * 256;

    const struct { int from, to; } cases[] = {
        { SummingMixer::analogue, SummingMixer::transformer },
        { SummingMixer::transformer, SummingMixer::digital },
        { SummingMixer::digital, SummingMixer::transformer },
    };

    for (const auto& c : cases)
    {
        auto steadyFrom = makeMixer (c.from, unit), steadyTo = makeMixer (c.to, unit), switching = makeMixer (c.from, unit);
        const auto a = run (steadyFrom, in).left;
        const auto b = run (steadyTo, in).left;
        const auto out = run (switching, in, [&] (SummingMixer& m, int block)
        {
            if (block == switchBlock)
                m.setSettings (mixerSettings (c.to));
        }).left;

        // The first sample after the switch is still entirely the old mode.
        EXPECT_EQ (out[switchAt], a[switchAt]) << c.from << " -> " << c.to;

        const size_t from = switchAt - 256, to = switchAt + 2400 + 256;
        EXPECT_LE (test::maxStep (out, from, to), 1.1 * std::max (test::maxStep (a, from, to), test::maxStep (b, from, to)))
            << c.from << " -> " << c.to;

        // Well after the fade the new mode is all that is left (filters still settle for a while).
        EXPECT_LT (test::maxAbsDifference (b, out, switchAt + 12000, out.size()), 0.01) << c.from << " -> " << c.to;
    }
}

TEST (SummingMixer, SoundsTheSameWhateverTheBlockSizeThroughModeChanges)
{
    // A host may render the same session in blocks of any size. Settled in Transformer the mixer
    // takes a faster path than while a fade runs, decided once per block, and a fade may end
    // inside a block; a mode that fades out and later returns picks up its states where it left
    // them. So the blocks' sizes move which path runs which samples and where a mode stops, and
    // the output must not notice: this catches a settled path that differs from the general one
    // at rest, states not handed back between the paths, and a mode that runs on past its fade.
    // The unit keeps its noise floor, whose sequence must not depend on the blocks either.
    const auto unit = deriveToleranceSet (1);
    const Stereo in { test::sine (90.0, fs, 16384, 0.9), test::sine (3100.0, fs, 16384, 0.7) };
    constexpr int toAnalogueAt = 4928, backAt = 2 * toAnalogueAt;    // block boundaries for every size below

    const auto render = [&] (int blockSize)
    {
        auto m = makeMixer (SummingMixer::transformer, unit);
        auto out = in;
        test::runBlocks (m, out.left, out.right, blockSize, [&] (int block)
        {
            if (block * blockSize == toAnalogueAt)
                m.setSettings (mixerSettings (SummingMixer::analogue));
            if (block * blockSize == backAt)
                m.setSettings (mixerSettings (SummingMixer::transformer));
        });
        return out;
    };

    const auto reference = render (448);
    for (const int blockSize : { 77, 64, 7, 1 })
    {
        SCOPED_TRACE (blockSize);
        const auto out = render (blockSize);
        EXPECT_EQ (out.left, reference.left);
        EXPECT_EQ (out.right, reference.right);
    }
}

TEST (SummingMixer, IronPhaseTurnFadesInWithTheCrossfade)
{
    // At 2 kHz the allpass around 80 Hz has turned the phase by nearly 180 degrees: the settled
    // Transformer is polarity-inverted against its input. Half way through a fade from Digital,
    // the turn is only half applied as well, so the Transformer part itself nearly cancels and
    // what is heard is about half the input, in phase.
    const auto unit = quietUnit();
    const auto x = test::sine (2000.0, fs, 14400, 0.1);
    const size_t switchAt = 19 * 256;

    auto m = makeMixer (SummingMixer::digital, unit);
    const auto out = run (m, { x, x }, [&] (SummingMixer& mixer, int block)
    {
        if (block * 256 == (int) switchAt)
            mixer.setSettings (mixerSettings (SummingMixer::transformer));
    }).left;

    const auto gainAgainstInput = [&] (size_t begin, size_t end)
    {
        double num = 0.0, den = 0.0;
        for (size_t i = begin; i < end; ++i)
        {
            num += (double) out[i] * x[i];
            den += (double) x[i] * x[i];
        }
        return num / den;
    };

    const double midFade = gainAgainstInput (switchAt + 1200 - 96, switchAt + 1200 + 96);
    const double settled = gainAgainstInput (switchAt + 4800, out.size());
    EXPECT_GT (midFade, 0.35);
    EXPECT_LT (midFade, 0.65);
    EXPECT_LT (settled, -1.2);
}

TEST (SummingMixer, MonoBufferIsNotTouched)
{
    auto m = makeMixer (SummingMixer::transformer, deriveToleranceSet (1));
    auto left = test::sine (440.0, fs, 512, 0.9);
    const auto original = left;
    m.process (left.data(), nullptr, (int) left.size());
    EXPECT_EQ (left, original);
}

TEST (SummingMixer, AUnitGivenBeforeTheRateSoundsAsOneGivenAfter)
{
    // The transformer's phase turn sits at the unit's resonance, which needs the rate: a unit
    // that arrives first must not leave it computed for no rate, nor for the previous unit.
    auto other = deriveToleranceSet (0xDEADBEEF42);
    other.noiseLevel = 0.0f;
    other.updateDerived();
    const Stereo in { test::sine (80.0, fs, 9600, 0.3), test::sine (55.0, fs, 9600, 0.3) };

    auto unitFirst = makeMixer (SummingMixer::transformer, other);
    const auto expected = run (unitFirst, in);

    SummingMixer rateFirst;
    rateFirst.setSettings (mixerSettings (SummingMixer::transformer));
    rateFirst.prepare ({ fs });
    rateFirst.setTolerances (other);
    const auto a = run (rateFirst, in);

    SummingMixer unitSwapped;
    unitSwapped.setTolerances (quietUnit());
    unitSwapped.setSettings (mixerSettings (SummingMixer::transformer));
    unitSwapped.prepare ({ fs });
    unitSwapped.setTolerances (other);
    const auto b = run (unitSwapped, in);

    EXPECT_EQ (a.left, expected.left);
    EXPECT_EQ (a.right, expected.right);
    EXPECT_EQ (b.left, expected.left);
    EXPECT_EQ (b.right, expected.right);

    // And the unit is heard: serial 1 turns the same tones differently.
    auto first = makeMixer (SummingMixer::transformer, quietUnit());
    EXPECT_GT (test::maxAbsDifference (run (first, in).left, expected.left, 4800, 9600), 1.0e-4);
}

TEST (SummingMixer, AResetMixerPlaysWhatAFreshOnePlays)
{
    // A loud bass through the iron, then a crossfade to Analogue under way: the reset must end the
    // fade and forget both modes' states and where the noise sequence stood. The probe plays
    // Analogue, then goes back to Transformer, whose states the bass left behind.
    const auto unit = deriveToleranceSet (3);
    const Stereo loud { test::sine (60.0, fs, 9600, 0.95), test::sine (45.0, fs, 9600, 0.95) };
    const Stereo probe { test::sine (1000.0, fs, 9600, 0.5), test::sine (700.0, fs, 9600, 0.5) };
    const auto backToIron = [] (SummingMixer& m, int block)
    {
        if (block == 10)
            m.setSettings (mixerSettings (SummingMixer::transformer));
    };

    auto used = makeMixer (SummingMixer::transformer, unit);
    run (used, loud);
    used.setSettings (mixerSettings (SummingMixer::analogue));
    auto fading = probe;
    used.process (fading.left.data(), fading.right.data(), 64);
    used.reset();

    auto fresh = makeMixer (SummingMixer::analogue, unit);
    const auto expected = run (fresh, probe, backToIron);
    const auto afterReset = run (used, probe, backToIron);

    EXPECT_EQ (afterReset.left, expected.left);
    EXPECT_EQ (afterReset.right, expected.right);
}

TEST (SummingMixer, NewUnitChangesTheSoundWithoutResettingStates)
{
    auto first = deriveToleranceSet (1), second = deriveToleranceSet (0xDEADBEEF42);
    for (auto* set : { &first, &second })
    {
        set->noiseLevel = 0.0f;   // a noise restart would hide whether the filters were reset
        set->updateDerived();
    }

    const Stereo in { test::sine (80.0, fs, 24000, 0.9), test::sine (60.0, fs, 24000, 0.9) };
    const int switchBlock = 20;
    const size_t switchAt = switchBlock * 256;

    for (const int mode : { SummingMixer::analogue, SummingMixer::transformer })
    {
        auto steady = makeMixer (mode, first), target = makeMixer (mode, second);
        auto changing = makeMixer (mode, first), resetting = makeMixer (mode, first);
        const auto a = run (steady, in).left;
        const auto b = run (target, in).left;
        const auto c = run (changing, in, [&] (SummingMixer& m, int block)
        {
            if (block == switchBlock)
                m.setTolerances (second);
        }).left;
        const auto e = run (resetting, in, [&] (SummingMixer& m, int block)
        {
            if (block == switchBlock)
            {
                m.reset();
                m.setTolerances (second);
            }
        }).left;

        EXPECT_EQ (test::maxAbsDifference (a, c, 0, switchAt), 0.0);
        EXPECT_NE (a[switchAt], c[switchAt]) << mode << ": the next sample has the new character";
        EXPECT_GT (test::maxAbsDifference (e, c, switchAt, switchAt + 256), 1e-4) << mode << ": states ran on";

        // The curves change at once, so a small jump is allowed; nothing like a restarted filter.
        const size_t from = switchAt - 256, to = switchAt + 256;
        EXPECT_LE (test::maxStep (c, from, to), 1.5 * std::max (test::maxStep (a, from, to), test::maxStep (b, from, to))) << mode;
        EXPECT_LT (test::maxAbsDifference (b, c, switchAt + 12000, c.size()), 1e-3) << mode;
    }
}

TEST (SummingMixer, NonFiniteInputIsSilencedAndForgotten)
{
    for (const int mode : { SummingMixer::analogue, SummingMixer::transformer })
    {
        auto m = makeMixer (mode, quietUnit());
        std::vector<float> l (256, 0.1f), r (256, 0.1f);
        l[3] = std::numeric_limits<float>::quiet_NaN();
        r[4] = -std::numeric_limits<float>::infinity();
        m.process (l.data(), r.data(), 256);
        for (size_t i = 0; i < l.size(); ++i)
            ASSERT_TRUE (std::isfinite (l[i]) && std::isfinite (r[i]));

        Stereo next { test::sine (300.0, fs, 4800, 0.5), test::sine (300.0, fs, 4800, 0.5) };
        next = run (m, next);
        EXPECT_GT (test::maxAbsDifference (next.left, std::vector<float> (4800), 2400, 4800), 0.3) << mode;
    }
}

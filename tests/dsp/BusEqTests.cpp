/*
 * Tests the four-band equaliser stage by feeding it impulses and sine mixtures and measuring what
 * comes out. The helpers build a unit whose gains are already in place, change settings while it
 * runs and collect its output; the tests then compare that with an analogue formula, with the dry
 * input or with a second equaliser given the same audio. Together they pin down the response, the
 * pace of gain changes, the bypass fade, exact dry pass-through and the match between mono and
 * stereo.
 */
#include "dsp/BusEq.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <limits>

using namespace zmox;

namespace
{
    using Gains = std::array<double, BusEq::numBands>;

    // Named, never positional: a field added to the stage's settings must not shift the others.
    BusEq::Settings eqSettings (bool bypassed, const Gains& gains)
    {
        BusEq::Settings settings;
        settings.bypassed = bypassed;
        settings.lowDb = gains[0];
        settings.loMidDb = gains[1];
        settings.hiMidDb = gains[2];
        settings.highDb = gains[3];
        return settings;
    }

    // Starts from the unit of serial 1 and replaces just its EQ offset, so a test controls how far
    // the bands stray from their set gains. updateDerived has to follow the change, before the set
    // is handed to a stage.
    ToleranceSet unitWithOffset (float offsetDb)
    {
        auto set = deriveToleranceSet (1);
        set.eqGainOffsetDb = offsetDb;
        set.updateDerived();
        return set;
    }

    /** Prepared with its gains already in place (preparation lets them jump to their targets). */
    BusEq makeEq (double rate, int maxBlock, bool bypassed, const Gains& gains, const ToleranceSet& set = unitWithOffset (0.0f))
    {
        BusEq eq;
        eq.setTolerances (set);
        eq.setSettings (eqSettings (bypassed, gains));
        eq.prepare ({ rate, maxBlock });
        return eq;
    }

    // Unlike makeEq this does not prepare the stage again, so on a running equaliser the gains
    // glide to their new values.
    void setGains (BusEq& eq, bool bypassed, const Gains& g)
    {
        eq.setSettings (eqSettings (bypassed, g));
    }

    // Runs one mono call in place, the null pointer meaning that there is no right channel. The
    // length has to cover the filters' ringing, or the low end of the measured response would be
    // cut short.
    std::vector<float> impulseResponse (BusEq& eq, int length)
    {
        std::vector<float> x ((size_t) length, 0.0f);
        x[0] = 1.0f;
        eq.process (x.data(), nullptr, length);
        return x;
    }

    template <typename Change>
    std::vector<float> runMono (BusEq& eq, std::vector<float> x, int blockSize, Change&& change)
    {
        // An empty right channel makes runBlocks treat the audio as mono. The input is taken by
        // value, so the caller's copy stays as the dry reference.
        std::vector<float> none;
        test::runBlocks (eq, x, none, blockSize, [&] (int block) { change (eq, block); });
        return x;
    }

    // One tone low and one high, so that both shelves and bells have something to act on and a
    // click would stand out against a smooth signal.
    std::vector<float> programme (int length, double rate = 48000.0)
    {
        auto x = test::sine (90.0, rate, length, 0.2);
        const auto hi = test::sine (3100.0, rate, length, 0.1);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += hi[i];
        return x;
    }
}

//==============================================================================
TEST (BusEq, GainMovesAtMostHalfADecibelPerBlockAndNoFasterThanItsSmoother)
{
    // Two limits hold at once, a step of half a decibel per block and the 30 ms smoother, and the
    // slower one governs. The block sizes vary how much time a block gives the smoother.
    for (const int blockSize : { 512, 2048, 64 })
    {
        auto eq = makeEq (48000.0, blockSize, false, { 0.0, 0.0, 0.0, 0.0 });
        setGains (eq, false, { 12.0, 0.0, 0.0, 0.0 });

        ParamSmoother smootherAlone;
        smootherAlone.prepare (48000.0, 0.030);
        smootherAlone.setTarget (12.0);

        std::vector<float> block ((size_t) blockSize);
        // Stays at -1 if the gain does not arrive within 200 blocks, which fails the final check
        // as well.
        int arrivedAfter = -1;

        for (int k = 1; k <= 200 && arrivedAfter < 0; ++k)
        {
            const auto x = programme (blockSize);
            std::copy (x.begin(), x.end(), block.begin());
            eq.process (block.data(), nullptr, blockSize);
            const double applied = eq.getAppliedGainDb (BusEq::low);

            ASSERT_LE (applied, 0.5 * k + 1e-9) << "block size " << blockSize << ", block " << k;
            ASSERT_LE (applied, smootherAlone.skip (blockSize) + 1e-9) << "block size " << blockSize << ", block " << k;
            // Moving one band must leave its neighbour exactly where it was.
            EXPECT_EQ (eq.getAppliedGainDb (BusEq::loMid), 0.0);

            if (applied > 11.99)
                arrivedAfter = k;
        }

        // 12 dB in steps of at most 0.5 dB takes 24 blocks, however long they are.
        EXPECT_GE (arrivedAfter, 24) << "block size " << blockSize;
    }
}

TEST (BusEq, HighShelfKeepsItsShapeAtEveryRate)
{
    // The analogue second-order shelf the band models: corner 8 kHz, Q 0.7, +12 dB.
    const auto analogueDb = [] (double f)
    {
        // Here a is the square root of the full linear gain, about 2 for 12 dB. At the corner s is
        // i, numerator and denominator have equal size and the gain is a alone, 6 dB; far below it
        // tends to 1 and far above to a squared, 12 dB.
        const double a = std::pow (10.0, 12.0 / 40.0), q = 0.7;
        const std::complex<double> s (0.0, f / 8000.0);
        const auto h = a * (a * s * s + std::sqrt (a) / q * s + 1.0) / (s * s + std::sqrt (a) / q * s + a);
        return 20.0 * std::log10 (std::abs (h));
    };

    const struct { double rate, belowCornerTolerance, aboveCornerTolerance; } rates[] = {
        { 44100.0, 0.45, 1.1 },    // the bilinear map squeezes only what lies above the corner
        { 48000.0, 0.45, 1.0 },
        { 192000.0, 0.05, 0.1 },
    };

    for (const auto& r : rates)
    {
        const int length = (int) r.rate / 2;
        auto eq = makeEq (r.rate, length, false, { 0.0, 0.0, 0.0, 12.0 });
        const auto ir = impulseResponse (eq, length);

        // Lies below the near-zero gain expected at 100 Hz, so the first comparison passes and the
        // later ones demand a steady climb without a dip or a hump.
        double previous = -1.0;
        for (const double f : { 100.0, 1000.0, 2000.0, 4000.0, 6000.0, 8000.0, 10000.0, 12000.0, 16000.0, 20000.0 })
        {
            const double db = test::responseDb (ir, f, r.rate);
            const double tolerance = f < 8000.0 ? r.belowCornerTolerance : r.aboveCornerTolerance;
            EXPECT_NEAR (db, analogueDb (f), tolerance) << f << " Hz at " << r.rate;
            EXPECT_GT (db, previous) << f << " Hz at " << r.rate;
            EXPECT_LT (db, 12.01);
            previous = db;
        }

        // Half of the 12 dB, and far tighter than the tolerances above: the corner itself must not
        // shift with the sample rate.
        EXPECT_NEAR (test::responseDb (ir, 8000.0, r.rate), 6.0, 0.01) << "corner at " << r.rate;
    }

    // Where 8 kHz lies above 0.49 fs the corner is held there and the filter stays stable.
    auto eq = makeEq (16000.0, 8000, false, { 0.0, 0.0, 0.0, 12.0 });
    // 0.49 times 16000 is 7840 Hz, just short of the 8000 Hz limit. The shelf must still leave the
    // bottom flat and reach nearly its full gain at the very top.
    const auto ir = impulseResponse (eq, 8000);
    for (const float y : ir)
        ASSERT_TRUE (std::isfinite (y));
    EXPECT_NEAR (test::responseDb (ir, 50.0, 16000.0), 0.0, 0.05);
    EXPECT_NEAR (test::responseDb (ir, 7999.0, 16000.0), 12.0, 1.0);
}

TEST (BusEq, PreparingWhileAGainMovesLandsOnTheTarget)
{
    auto eq = makeEq (48000.0, 512, false, { 0.0, 0.0, 0.0, 0.0 });
    setGains (eq, false, { 12.0, 0.0, 0.0, 0.0 });
    runMono (eq, programme (1024), 512, [] (BusEq&, int) {});
    // Two blocks allow at most 1 dB of movement, so the gain is known to be under way when prepare
    // is called.
    ASSERT_LT (eq.getAppliedGainDb (BusEq::low), 2.0);

    eq.prepare ({ 44100.0, 22050 });
    // Exact equality, because prepare must jump to the target and not resume the glide. The
    // response is measured as well, to show that the filter itself was computed for the new gain
    // and the new rate.
    EXPECT_EQ (eq.getAppliedGainDb (BusEq::low), 12.0);
    const auto ir = impulseResponse (eq, 22050);
    EXPECT_NEAR (test::responseDb (ir, 5.0, 44100.0), 12.0, 0.05);
}

TEST (BusEq, UnitOffsetAppliesAtZeroGain)
{
    // The offset shifts the bands even with the controls at zero, so a unit is not flat there.
    // Both signs are tried, hence the absolute values in the last check.
    for (const float offset : { 0.3f, -0.45f })
    {
        auto eq = makeEq (48000.0, 24000, false, { 0.0, 0.0, 0.0, 0.0 }, unitWithOffset (offset));
        const auto ir = impulseResponse (eq, 24000);
        EXPECT_NEAR (test::responseDb (ir, 5.0, 48000.0), offset, 0.02);       // the Low shelf alone
        EXPECT_NEAR (test::responseDb (ir, 23900.0, 48000.0), offset, 0.02);   // the High shelf alone
        EXPECT_GT (std::fabs (test::responseDb (ir, 500.0, 48000.0)), std::fabs (offset));   // bell plus shelf skirts
    }
}

TEST (BusEq, BypassReachesTheDrySignalWithinAbout25msWithoutAClick)
{
    const double rate = 48000.0;
    const Gains gains { 12.0, -12.0, 12.0, 12.0 };
    const auto x = programme (24000);
    const int switchBlock = 20;
    const size_t switchAt = switchBlock * 512;

    auto steady = makeEq (rate, 512, false, gains);
    const auto wet = runMono (steady, x, 512, [] (BusEq&, int) {});

    for (const bool turningOff : { true, false })
    {
        auto eq = makeEq (rate, 512, ! turningOff, gains);
        const auto out = runMono (eq, x, 512, [&] (BusEq& e, int block)
        {
            if (block == switchBlock)
                setGains (e, turningOff, gains);
        });

        // Switching off must end at the dry input, switching on at the output of the equaliser
        // that was in all along.
        const auto& target = turningOff ? x : wet;
        // Gives the scale for the check below: 1200 samples, 25 ms, after the switch, less than
        // one percent of the gap between wet and dry may remain. The assertion keeps that gap from
        // being too small to mean anything.
        const double difference = test::maxAbsDifference (wet, x, switchAt - 2000, switchAt);
        ASSERT_GT (difference, 0.1);
        EXPECT_LT (test::maxAbsDifference (out, target, switchAt + 1200, out.size()), 0.01 * difference) << turningOff;
        // A click would be a jump between neighbouring samples larger than the signals make
        // themselves, so the largest step of either signal, plus a tenth, is the bound.
        EXPECT_LE (test::maxStep (out, switchAt - 512, switchAt + 2400),
                   1.1 * std::max (test::maxStep (wet, switchAt - 512, switchAt + 2400), test::maxStep (x)))
            << turningOff;
    }
}

TEST (BusEq, NewUnitGlidesToItsOffsetWithoutResettingTheFilters)
{
    const auto before = unitWithOffset (-0.4f), after = unitWithOffset (0.4f);
    const Gains gains { 6.0, 0.0, -3.0, 4.0 };
    const auto x = programme (48000);
    const int switchBlock = 20;
    const size_t switchAt = switchBlock * 512;

    // Three runs of the same audio: one keeps the old unit, one has the new unit from the start
    // and the third changes over at block 20.
    auto steady = makeEq (48000.0, 512, false, gains, before);
    auto changing = makeEq (48000.0, 512, false, gains, before);
    auto target = makeEq (48000.0, 512, false, gains, after);

    const auto a = runMono (steady, x, 512, [] (BusEq&, int) {});
    const auto b = runMono (target, x, 512, [] (BusEq&, int) {});
    std::vector<double> appliedLow;
    const auto c = runMono (changing, x, 512, [&] (BusEq& eq, int block)
    {
        if (block == switchBlock)
            eq.setTolerances (after);
        appliedLow.push_back (eq.getAppliedGainDb (BusEq::low));
    });

    EXPECT_EQ (test::maxAbsDifference (a, c, 0, switchAt), 0.0);
    // From -0.4 to 0.4 is 0.8 dB, more than the 0.5 dB allowed per block, so the change has to be
    // spread out.
    for (size_t k = (size_t) switchBlock + 1; k < appliedLow.size(); ++k)
        ASSERT_LE (std::fabs (appliedLow[k] - appliedLow[k - 1]), 0.5 + 1e-9);
    // The 6 dB setting plus the new offset of 0.4 dB.
    EXPECT_NEAR (changing.getAppliedGainDb (BusEq::low), 6.4, 1e-3);

    EXPECT_LE (test::maxStep (c, switchAt - 512, switchAt + 4096),
               1.1 * std::max (test::maxStep (a, switchAt - 512, switchAt + 4096), test::maxStep (b, switchAt - 512, switchAt + 4096)));
    EXPECT_LT (test::maxAbsDifference (b, c, 36000, c.size()), 1e-4);
}

TEST (BusEq, BypassedBlocksLongerThanTheDryCopyStayDry)
{
    auto eq = makeEq (48000.0, 1024, true, { 12.0, 12.0, -12.0, 12.0 });
    ASSERT_EQ (eq.getDryCapacity(), 8192);

    // A single call three times longer than the dry copy, plus 100 samples, so the stage has to
    // work through it in parts, the last one short.
    const auto x = programme (3 * 8192 + 100);
    auto y = x;
    eq.process (y.data(), nullptr, (int) y.size());
    EXPECT_EQ (y, x);
}

TEST (BusEq, DryCopyGrowsWithTheMaximumBlock)
{
    // The capacities fit the larger of 8192 and twice the maximum block: 2 x 512 stays at the
    // floor, 2 x 6000 gives 12000.
    EXPECT_EQ (makeEq (48000.0, 512, true, {}).getDryCapacity(), 8192);
    EXPECT_EQ (makeEq (48000.0, 6000, true, {}).getDryCapacity(), 12000);
}

TEST (BusEq, EachStereoChannelMatchesItsMonoBlockWhileTheGainsMove)
{
    // The stereo walk runs both channels in one vector, its bands staggered; each channel must be
    // bit for bit its own mono walk, in blocks shorter than the stagger too.
    const Gains gains { 3.0, -2.0, 5.0, -6.0 }, ridden { -9.0, 4.0, -1.0, 8.0 };

    for (const int blockSize : { 512, 77, 3, 1 })
    {
        SCOPED_TRACE (blockSize);
        // Puts the change near sample 1024 for the different block sizes, for example block 13 of
        // 77 samples, which is 1001. Mono and stereo runs share the block index, so their gains
        // move together.
        const int rideAt = 1024 / blockSize;
        const auto ride = [&] (BusEq& eq, int block) { if (block == rideAt) setGains (eq, false, ridden); };
        auto stereo = makeEq (48000.0, 512, false, gains);
        auto monoLeft = makeEq (48000.0, 512, false, gains);
        auto monoRight = makeEq (48000.0, 512, false, gains);

        // The channels carry different signals, so a swap or a leak between them breaks the exact
        // comparison.
        auto left = programme (8192), right = test::sine (50.0, 48000.0, 8192, 0.7);
        const auto leftAlone = runMono (monoLeft, left, blockSize, ride);
        const auto rightAlone = runMono (monoRight, right, blockSize, ride);
        test::runBlocks (stereo, left, right, blockSize, [&] (int block) { ride (stereo, block); });

        EXPECT_EQ (leftAlone, left);
        EXPECT_EQ (rightAlone, right);
    }
}

TEST (BusEq, NonFiniteInputDoesNotSilenceTheDryPath)
{
    auto eq = makeEq (48000.0, 512, true, { 6.0, 0.0, 0.0, 0.0 });
    auto x = programme (512);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    x[101] = std::numeric_limits<float>::infinity();
    const auto original = x;
    eq.process (x.data(), nullptr, 512);

    for (size_t i = 0; i < x.size(); ++i)
    {
        if (i == 100 || i == 101)
            EXPECT_EQ (x[i], 0.0f);
        else
            ASSERT_EQ (x[i], original[i]) << i;
    }

    // The filters start afresh, so switching the EQ in afterwards is heard as from a unit that
    // never saw the bad samples.
    auto reference = makeEq (48000.0, 512, true, { 6.0, 0.0, 0.0, 0.0 });
    // Zeros are what the dry path puts in place of the bad samples, so this input shows what a
    // healthy run would have seen.
    auto clean = original;
    clean[100] = clean[101] = 0.0f;
    reference.process (clean.data(), nullptr, 512);

    for (auto* e : { &eq, &reference })
        setGains (*e, false, { 6.0, 0.0, 0.0, 0.0 });
    const auto y = runMono (eq, programme (9600), 512, [] (BusEq&, int) {});
    const auto expected = runMono (reference, programme (9600), 512, [] (BusEq&, int) {});

    // Shows that the EQ is really in by now; with both outputs still dry, the comparison below
    // would pass without testing anything.
    EXPECT_GT (test::maxAbsDifference (expected, programme (9600), 4800, 9600), 0.05);
    EXPECT_LT (test::maxAbsDifference (y, expected, 4800, 9600), 1e-3);
}

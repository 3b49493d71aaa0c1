#include "dsp/ConsoleStage.h"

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
    const char* const modeNames[] = { "Clean", "Warm", "Punch", "Forward", "Tape" };

    struct ConsoleSettings
    {
        int mode = ConsoleStage::clean;
        double colour = 0.0;
        bool bypassed = false, adaa = false;
    };

    ConsoleStage makeConsole (const ConsoleSettings& s, const ToleranceSet& unit = ToleranceSet(), double rate = fs)
    {
        ConsoleStage console;
        console.setTolerances (unit);
        console.setAdaaEnabled (s.adaa);
        console.setSettings (consoleSettings (s.mode, s.colour, s.bypassed));
        console.prepare ({ rate });
        return console;
    }

    /** A unit with a clearly visible input offset and output level. */
    ToleranceSet offsetUnit()
    {
        auto unit = deriveToleranceSet (0xDEADBEEF42);
        unit.consoleInputOffset = 0.0003f;
        unit.consoleLevelDb = 0.4f;
        unit.updateDerived();
        return unit;
    }

    /** The delay in samples of out against in at one frequency, measured over a window around centre. */
    double delayAround (const std::vector<float>& in, const std::vector<float>& out,
                        double frequency, double rate, size_t centre, size_t window)
    {
        std::complex<double> a = 0.0, b = 0.0;
        for (size_t i = centre - window / 2; i < centre + window / 2; ++i)
        {
            const auto w = std::polar (1.0, -test::twoPi * frequency * (double) i / rate);
            a += (double) in[i] * w;
            b += (double) out[i] * w;
        }
        return -std::arg (b * std::conj (a)) / (test::twoPi * frequency / rate);
    }
}

//==============================================================================
TEST (Console, ColourZeroIsTheOffsetInputThroughDcBlockerAndLevel)
{
    // Tape keeps its open high one-pole at 15 kHz; the others pass a itself to the DC blocker.
    const auto unit = offsetUnit();
    const auto left = test::sine (250.0, fs, 9600, 0.8);
    const auto right = test::sine (7000.0, fs, 9600, 0.6, 1.0);

    struct Case { int mode; double colour; };
    const Case cases[] = {
        { ConsoleStage::clean, 0.0 }, { ConsoleStage::clean, 100.0 }, { ConsoleStage::warm, 0.0 },
        { ConsoleStage::punch, 0.0 }, { ConsoleStage::forward, 0.0 }, { ConsoleStage::tape, 0.0 },
    };

    for (const auto& k : cases)
        for (const bool adaa : { false, true })
        {
            SCOPED_TRACE (testing::Message() << modeNames[k.mode] << " colour " << k.colour << " adaa " << adaa);
            auto console = makeConsole ({ k.mode, k.colour, false, adaa }, unit);
            auto l = left, r = right;
            test::runBlocks (console, l, r, 256, [] (int) {});

            for (int c = 0; c < 2; ++c)
            {
                const auto& in = c == 0 ? left : right;
                const double offset = c == 0 ? (double) unit.consoleInputOffset : -(double) unit.consoleInputOffset;
                DcBlocker dc;
                dc.prepare (fs);
                OnePoleLowpass lp;
                std::vector<float> expected;

                for (const float x : in)
                {
                    const double a = x + offset;
                    const double v = k.mode == ConsoleStage::tape ? lp.process (a, 15000.0 * unit.consoleTapeHighScale, fs) : a;
                    expected.push_back ((float) (dc.process (v) * unit.consoleOutputGain));
                }

                EXPECT_EQ (c == 0 ? l : r, expected) << "channel " << c;
            }
        }
}

TEST (Console, MonoSignalLeavesCleanOffsetThenIdentical)
{
    const auto unit = offsetUnit();
    auto console = makeConsole ({ ConsoleStage::clean, 0.0, false, false }, unit);
    auto l = test::sine (200.0, fs, (int) fs, 0.5), r = l;
    test::runBlocks (console, l, r, 512, [] (int) {});

    // The first sample is 0: what leaves is the offset alone, once up and once down.
    EXPECT_NEAR (l[0] - r[0], 2.0 * unit.consoleInputOffset * unit.consoleOutputGain, 1.0e-9);
    EXPECT_LT (test::maxAbsDifference (l, r, 24000, l.size()), 1.0e-7);
    EXPECT_GT (*std::max_element (l.begin() + 24000, l.end()), 0.5f);
}

TEST (Console, PunchTightensTheLowsAndPushesTheHighs)
{
    // The curves run anti-aliased only oversampled; at the host rate the direct curve is used. The
    // antiderivative form averages neighbouring samples, which would take about 2 dB off 10 kHz at
    // 48 kHz and hide the presence push, but costs only a fraction of that at 2x and 4x.
    struct Case { double rate; bool adaa; };
    const Case cases[] = { { fs, false }, { 2.0 * fs, true }, { 4.0 * fs, true } };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (testing::Message() << k.rate << " Hz, adaa " << k.adaa);

        // Low enough that the curve stays linear: what is left is the filters' tilt.
        auto gainDb = [&] (int mode, double frequency) {
            auto console = makeConsole ({ mode, 100.0, false, k.adaa }, deriveToleranceSet (1), k.rate);
            const auto input = test::sine (frequency, k.rate, (int) k.rate, 0.001);
            auto l = input, r = input;
            test::runBlocks (console, l, r, 512, [] (int) {});
            const size_t start = (size_t) k.rate / 2;
            return 20.0 * std::log10 (test::toneMagnitude (l, frequency, k.rate, start) / test::toneMagnitude (input, frequency, k.rate, start));
        };

        auto tiltDb = [&] (int mode, double frequency) { return gainDb (mode, frequency) - gainDb (mode, 1000.0); };

        EXPECT_LT (tiltDb (ConsoleStage::punch, 40.0) - tiltDb (ConsoleStage::clean, 40.0), -1.5);
        EXPECT_GT (tiltDb (ConsoleStage::punch, 10000.0) - tiltDb (ConsoleStage::clean, 10000.0), 1.0);
    }
}

TEST (Console, TapeWowSwingsUpToSixSamplesAtHalfAHertz)
{
    // The swing is counted in samples of the console's own rate, whatever that rate is.
    for (const double rate : { 48000.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        auto console = makeConsole ({ ConsoleStage::tape, 100.0, false, true }, deriveToleranceSet (1), rate);
        const auto input = test::sine (1000.0, rate, (int) (3 * rate), 0.001);
        auto l = input, r = input;
        test::runBlocks (console, l, r, 512, [] (int) {});

        const auto window = (size_t) (rate / 100.0);   // ten cycles
        auto delay = [&] (double seconds) { return delayAround (input, l, 1000.0, rate, (size_t) (seconds * rate), window); };

        // Deepest at a quarter of the wow cycle, shallowest at three quarters, halfway in between.
        EXPECT_NEAR (delay (0.5) - delay (1.5), 6.0, 0.15);
        EXPECT_NEAR (delay (2.5) - delay (1.5), 6.0, 0.15);
        EXPECT_NEAR (delay (1.0) - delay (1.5), 3.0, 0.15);
        EXPECT_NEAR (delayAround (input, r, 1000.0, rate, (size_t) (0.5 * rate), window), delay (0.5), 0.01);
    }
}

TEST (Console, TapeToCleanFadesOverFiftyMilliseconds)
{
    const auto unit = deriveToleranceSet (1);
    auto switched = makeConsole ({ ConsoleStage::tape, 100.0, false, true }, unit);
    auto clean = makeConsole ({ ConsoleStage::clean, 100.0, false, true }, unit);

    const auto input = test::sine (300.0, fs, (int) fs, 0.3);
    auto l = input, r = input, cl = input, cr = input;
    test::runBlocks (switched, l, r, 480, [&] (int block) {
        if (block == 50)
            switched.setSettings (consoleSettings (ConsoleStage::clean, 100.0, false));
    });
    test::runBlocks (clean, cl, cr, 480, [] (int) {});

    const size_t s = 24000;   // the switch
    const double early = test::maxAbsDifference (l, cl, s, s + 480);
    const double late = test::maxAbsDifference (l, cl, s + 1920, s + 2300);   // 40 to 48 ms in

    EXPECT_GT (early, 0.05);
    EXPECT_GT (late, 0.002);
    EXPECT_LT (late, 0.3 * early);
    EXPECT_LT (test::maxAbsDifference (l, cl, s + (size_t) (0.2 * fs), l.size()), 1.0e-5);

    // Saturated Tape moves about 0.07 per sample on its own, so a click is judged against the two
    // steady signals: the blend may only add its own slow movement, 1/2400 of the gap per sample.
    const double steady = std::max (test::maxStep (l, s - 2400, s), test::maxStep (cl, s, s + 2400));
    EXPECT_LT (test::maxStep (l, s, s + 2880), steady + 0.005);
}

TEST (Console, MonoBlockMatchesTheLeftChannel)
{
    const auto unit = offsetUnit();
    const auto input = test::sine (150.0, fs, 20000, 0.7);

    for (int mode = 0; mode < ConsoleStage::numModes; ++mode)
    {
        SCOPED_TRACE (modeNames[mode]);
        auto mono = makeConsole ({ mode, 70.0, false, true }, unit);
        auto stereo = makeConsole ({ mode, 70.0, false, true }, unit);
        auto m = input, l = input, r = input;
        std::vector<float> none;
        test::runBlocks (mono, m, none, 300, [] (int) {});
        test::runBlocks (stereo, l, r, 300, [] (int) {});
        EXPECT_EQ (m, l);
    }
}

TEST (Console, BypassIsTheInputAfterTheFade)
{
    // Warm at 90 % is steep enough on its own (about 0.1 per sample) that only a comparison with
    // the never-bypassed output tells a clean fade from a click.
    const auto unit = offsetUnit();
    const ConsoleSettings settings { ConsoleStage::warm, 90.0, false, false };
    auto console = makeConsole (settings, unit);
    auto wetOnly = makeConsole (settings, unit);

    const auto input = test::sine (120.0, fs, (int) fs, 0.6);
    const int blockSize = 480, bypassBlock = 20, returnBlock = 60;
    auto l = input, r = input, wetL = input, wetR = input;
    test::runBlocks (console, l, r, blockSize, [&] (int block) {
        if (block == bypassBlock || block == returnBlock)
            console.setSettings (consoleSettings (settings.mode, settings.colour, block == bypassBlock));
    });
    test::runBlocks (wetOnly, wetL, wetR, blockSize, [] (int) {});

    // The wet share moves exponentially with a 5 ms time constant, first step on the block's first sample;
    // the curves keep running underneath, so coming back lands on the same wet signal.
    const size_t bypassAt = (size_t) (bypassBlock * blockSize), returnAt = (size_t) (returnBlock * blockSize);
    const double samplesPerTau = 0.005 * fs;
    double worst = 0.0;

    for (size_t i = 0; i < l.size(); ++i)
    {
        double w = 1.0;
        if (i >= returnAt)
            w = 1.0 - std::exp (-(double) (i - returnAt + 1) / samplesPerTau);
        else if (i >= bypassAt)
            w = std::exp (-(double) (i - bypassAt + 1) / samplesPerTau);

        const double expected = (double) wetL[i] * w + (double) input[i] * (1.0 - w);
        worst = std::max (worst, std::fabs ((double) l[i] - expected));
    }

    EXPECT_LT (worst, 1.0e-6);
    EXPECT_GT (test::maxAbsDifference (wetL, input, bypassAt, returnAt), 0.3);
    EXPECT_EQ (std::vector<float> (l.begin() + 24000, l.begin() + (long) returnAt),
               std::vector<float> (input.begin() + 24000, input.begin() + (long) returnAt));
}

TEST (Console, RecoversFromNonFiniteAndHugeInput)
{
    // Non-finite states are cleared after the block; a finite 1e30 is left in the DC blocker, whose
    // 20 Hz pole needs about 0.7 s to bring it below 1e-6.
    struct Case { float burst; double settledAfterSeconds; };
    const Case cases[] = {
        { std::numeric_limits<float>::quiet_NaN(), 0.5 },
        { std::numeric_limits<float>::infinity(), 0.5 },
        { 1.0e30f, 1.0 },
    };

    const auto unit = deriveToleranceSet (-1);
    const auto input = test::sine (440.0, fs, (int) (1.5 * fs), 0.5);

    for (const auto& k : cases)
        for (int mode = 0; mode < ConsoleStage::numModes; ++mode)
            for (const bool adaa : { false, true })
            {
                SCOPED_TRACE (testing::Message() << k.burst << " " << modeNames[mode] << " adaa " << adaa);
                const ConsoleSettings s { mode, 60.0, false, adaa };
                auto reference = makeConsole (s, unit);
                auto poisoned = makeConsole (s, unit);

                auto refL = input, refR = input;
                test::runBlocks (reference, refL, refR, 480, [] (int) {});

                auto l = input, r = input;
                std::fill (l.begin() + 4800, l.begin() + 5000, k.burst);
                test::runBlocks (poisoned, l, r, 480, [] (int) {});

                EXPECT_TRUE (std::all_of (l.begin(), l.end(), [] (float x) { return std::isfinite (x); }));
                EXPECT_LT (test::maxAbsDifference (l, refL, (size_t) (k.settledAfterSeconds * fs), l.size()), 1.0e-5);
                EXPECT_EQ (r, refR);
            }
}

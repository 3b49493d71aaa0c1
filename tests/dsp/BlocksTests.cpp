/*
 * Checks the signal processing blocks one by one, mostly by running a fast path against a slower
 * reference: skips and ramps against single steps, block calls against per-sample calls, vector
 * functions against the standard library, and filters against their measured responses. Exact
 * equality is asked where both paths must round alike, and a bound derived from rounding or from
 * the design where they may differ. Most of the blocks carry history from sample to sample, so the
 * two sides of a comparison get separate instances that start in the same state and see the same
 * input.
 */
#include "dsp/Curves.h"
#include "dsp/DspMath.h"
#include "dsp/Filters.h"
#include "dsp/Metering.h"
#include "dsp/Noise.h"
#include "dsp/ModeCrossfade.h"
#include "dsp/VectorMath.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <limits>
#include <memory>

using namespace zmox;

//==============================================================================
TEST (ParamSmoother, SkipEqualsSingleSteps)
{
    // The time constant is 0.02 s x 48000 = 960 samples, so the counts run from no step at all,
    // where skip must return the current value, through half a time constant (480) to far beyond
    // settling (100000). The equality is exact, so skip has to round just as the single steps do.
    for (const int n : { 0, 1, 7, 480, 100000 })
    {
        ParamSmoother stepped, skipped;
        for (auto* s : { &stepped, &skipped })
        {
            s->prepare (48000.0, 0.02);
            // The start value is set before the target: setCurrentAndTarget moves both, so calling
            // it second would cancel the move.
            s->setCurrentAndTarget (-3.0);
            s->setTarget (12.5);
        }

        for (int i = 0; i < n; ++i)
            stepped.next();

        EXPECT_EQ (skipped.skip (n), stepped.getCurrent()) << n;
    }
}

TEST (RampSmoother, RampsFollowTheStepsAndSettleOnTheTarget)
{
    struct Move { double from, to; };
    // A rise, a fall to 0, where the remaining distance can shrink into the denormals, a move
    // across 0, a move so small that rounding dominates it, and no move at all.
    const Move moves[] = { { 0.0, 100.0 }, { 100.0, 0.0 }, { -18.0, 18.0 }, { 37.5, 37.5 + 1.0e-9 }, { 50.0, 50.0 } };

    // The highest rate, 768000 Hz, with 0.02 s gives a time constant of 15360 samples, hence the
    // smallest coefficient and the most steps over which rounding can build up.
    for (const double rate : { 44100.0, 96000.0, 4.0 * 192000.0 })
        for (const double tau : { 0.005, 0.02 })
            for (const auto& move : moves)
                for (const int chunk : { 1, 13, RampSmoother::maxRamp })
                {
                    SCOPED_TRACE (testing::Message() << rate << " Hz, " << tau << " s, " << move.from << " to " << move.to << ", " << chunk);
                    // The ramping smoother was prepared for another rate first, as a tier switch
                    // does: its ramp must follow the new coefficient.
                    ParamSmoother stepped;
                    RampSmoother ramped;
                    ramped.prepare (rate * 2.0, tau);
                    stepped.prepare (rate, tau);
                    ramped.prepare (rate, tau);
                    stepped.setCurrentAndTarget (move.from);
                    ramped.setCurrentAndTarget (move.from);
                    stepped.setTarget (move.to);
                    ramped.setTarget (move.to);

                    // Close to the steps over the whole move, chunk after chunk: each step rounds, so
                    // they may part by up to an ulp of the values per step taken.
                    const double ulp = std::numeric_limits<double>::epsilon() * std::max (std::abs (move.from), std::abs (move.to));
                    double values[RampSmoother::maxRamp];
                    int steps = 0;
                    // Runs over at least four time constants. At 44100 Hz and 0.005 s that is 4 x
                    // 220 = 880 steps; chunks of 13 overshoot to 884, which is harmless because
                    // both smoothers advance by the same number of steps.
                    for (; steps < 4 * (int) (rate * tau); steps += chunk)
                    {
                        ramped.ramp (values, chunk);
                        for (int i = 0; i < chunk; ++i)
                        {
                            // The first term scales with the size of the move, the second with the
                            // steps taken so far. For 0 to 100 the first value may be off by
                            // 1.0e-11 plus one ulp term of about 2.2e-14; for the move of 1.0e-9
                            // the ulp term is nearly all there is.
                            const double bound = 1.0e-13 * std::abs (move.to - move.from) + (steps + i + 1) * ulp;
                            ASSERT_LE (std::abs (values[i] - stepped.next()), bound) << "value " << steps + i;
                        }
                    }
                    // The last value of a chunk must be the state the next chunk starts from, or
                    // there would be a jump at each chunk border.
                    EXPECT_EQ (ramped.getCurrent(), values[chunk - 1]);

                    // And it comes to rest instead of moving for ever: where the steps, too, stop, as
                    // a step's move rounds away (within an ulp / c of the target, or below the normal
                    // range for a target of 0).
                    for (int done = 0; done < 20000000 && ! ramped.isSettled(); done += chunk)
                        ramped.ramp (values, chunk);
                    EXPECT_TRUE (ramped.isSettled());
                    EXPECT_LE (std::abs (ramped.getCurrent() - move.to),
                               std::numeric_limits<double>::epsilon() * std::abs (move.to) / ramped.getCoefficient() + std::numeric_limits<double>::min());
                }
}

TEST (ParamSmoother, IgnoresNonFiniteTargets)
{
    ParamSmoother s;
    s.setTarget (2.0);
    // A refused target must leave the last good one in place. Smoothing feeds its own value back,
    // so a NaN let in here would stay in every later output.
    s.setTarget (std::numeric_limits<double>::quiet_NaN());
    s.setTarget (std::numeric_limits<double>::infinity());
    EXPECT_EQ (s.getTarget(), 2.0);
}

//==============================================================================
TEST (OnePoleLowpass, UsesItsOwnTwoPiAndSharesCoefficients)
{
    // w = 6.2832 x fc / fs is exactly 1 here, so c = 1 / (1 + 1) = 0.5: the first output of a unit step.
    OnePoleLowpass lp;
    // The equality depends on the rounded constant 6.2832: with a more exact two pi the quotient
    // would fall just below 1 and the result just below 0.5.
    EXPECT_EQ (lp.process (1.0, 1000.0, 6283.2), 0.5);

    OnePoleLowpass direct, shared;
    // Several filters with the same cutoff may compute the coefficient once and share it, provided
    // this gives the same bits as process, which takes the cutoff and rate on each call.
    const double c = OnePoleLowpass::coefficient (120.0, 48000.0);
    for (int i = 0; i < 48000; ++i)
    {
        const double x = std::sin (i * 0.01);
        ASSERT_EQ (direct.process (x, 120.0, 48000.0), shared.processWithCoefficient (x, c));
    }

    OnePoleLowpass dc;
    // One second at 50 Hz is several hundred time constants of about 153 samples, so the state
    // must have reached the input: the filter has unity gain at DC.
    for (int i = 0; i < 48000; ++i)
        dc.process (0.25, 50.0, 48000.0);
    EXPECT_NEAR (dc.getState(), 0.25, 1e-12);
}

TEST (HostMatchedLowpass, AnswersInsideOversamplingAsTheHostRateFilterDoes)
{
    // Feeds a 1 followed by zeros through the given step function and collects 16384 outputs. The
    // step function owns or refers to the filter, so the filter must be fresh when it is passed
    // in.
    const auto impulseResponse = [] (auto&& step) {
        std::vector<float> ir (1 << 14);
        for (size_t i = 0; i < ir.size(); ++i)
            ir[i] = (float) step (i == 0 ? 1.0 : 0.0);
        return ir;
    };

    for (const double hostRate : { 44100.0, 48000.0, 96000.0 })
        for (const double cutoff : { 60.0, 1000.0, 5000.0, 15000.0, 20000.0 })
        {
            OnePoleLowpass host;
            const double hostC = OnePoleLowpass::coefficient (cutoff, hostRate);
            const auto hostIr = impulseResponse ([&] (double x) { return host.processWithCoefficient (x, hostC); });

            for (const int factor : { 2, 4 })
            {
                HostMatchedLowpass matched;
                // The coefficients take the oversampled rate together with the factor; the host
                // rate follows from the two. The filter itself then runs on every oversampled
                // sample.
                const auto k = HostMatchedLowpass::coefficients (cutoff, hostRate * factor, factor);
                const auto matchedIr = impulseResponse ([&] (double x) { return matched.process (x, k); });

                double worst = 0.0;
                // Both responses are read at the same frequency in Hz, each against its own rate.
                // The sweep rises by 15 percent a step and ends at 0.45 of the host rate, 19845 Hz
                // at 44100, which keeps it below the host filter's upper limit of half the rate.
                for (double f = 20.0; f <= 0.45 * hostRate; f *= 1.15)
                    worst = std::max (worst, std::fabs (test::responseDb (matchedIr, f, hostRate * factor)
                                                        - test::responseDb (hostIr, f, hostRate)));
                EXPECT_LT (worst, 0.25) << cutoff << " Hz at " << hostRate << " Hz, " << factor << "x";
            }
        }

    // At the host rate it is the plain one-pole, to the last bit.
    OnePoleLowpass plain;
    HostMatchedLowpass matched;
    const auto k = HostMatchedLowpass::coefficients (9000.0, 44100.0, 1);
    for (int i = 0; i < 4800; ++i)
    {
        const double x = std::sin (i * 0.7) + 0.3 * std::sin (i * 2.9);
        ASSERT_EQ (matched.process (x, k), plain.process (x, 9000.0, 44100.0)) << i;
    }
}

//==============================================================================
TEST (DcBlocker, PoleFollowsRateWithinBounds)
{
    // The pole is 1 - 125.66 / rate, held between 0.9 and 0.9999. At 1000 Hz the formula gives
    // 0.874 and is raised to 0.9; at 10 MHz it gives 0.999987 and is lowered to 0.9999. A rate of
    // 0 or NaN has no usable quotient and must end at the lower bound.
    const struct { double rate, pole; } cases[] = {
        { 1000.0, 0.9 },
        { 10.0e6, 0.9999 },
        { 48000.0, 1.0 - 125.66370614359172 / 48000.0 },
        { 0.0, 0.9 },
        { std::numeric_limits<double>::quiet_NaN(), 0.9 },
    };

    for (const auto& c : cases)
    {
        DcBlocker dc;
        dc.prepare (c.rate);
        EXPECT_EQ (dc.getPole(), c.pole) << c.rate;
    }

    // Before prepare the pole is a fixed default, so the blocker already works with a stable pole.
    EXPECT_EQ (DcBlocker().getPole(), 0.9995);
}

TEST (DcBlocker, PassesTheFirstSampleAndRemovesDc)
{
    DcBlocker dc;
    dc.prepare (48000.0);
    EXPECT_EQ (dc.process (0.7), 0.7);

    double y = 0.0;
    // At 48000 Hz the pole is about 0.99738, and 48000 steps shrink the response to a constant
    // input by a factor of roughly e to the -126, far below the bound.
    for (int i = 0; i < 48000; ++i)
        y = dc.process (0.7);
    EXPECT_LT (std::fabs (y), 1e-6);
}

//==============================================================================
TEST (ModeCrossfade, FadesLinearlyOverFiftyMilliseconds)
{
    ModeCrossfade fade;
    fade.prepare (48000.0);
    fade.setMode (2);
    EXPECT_TRUE (fade.isFading());

    // With 1 for the new mode and 0 for any other, evaluate returns the new mode's share of the
    // mix, which is the fade position itself.
    const auto evalModes = [] (int mode) { return mode == 2 ? 1.0 : 0.0; };
    int frames = 0;
    while (fade.isFading())
    {
        // evaluate comes before advance, so the first frame still gives 0, the old mode alone.
        // 0.05 s x 48000 = 2400 frames, so frame 1200 must read 0.5.
        EXPECT_NEAR (fade.evaluate (evalModes), frames / 2400.0, 1e-9);
        fade.advance();
        ++frames;
    }
    // 2400 steps of 1/2400; rounding in the running sum may leave one more frame just below 1.
    EXPECT_GE (frames, 2400);
    EXPECT_LE (frames, 2401);
    EXPECT_EQ (fade.evaluate (evalModes), 1.0);
}

TEST (ModeCrossfade, ChangeDuringFadeRestartsAndDropsTheOldMode)
{
    ModeCrossfade fade;
    fade.prepare (48000.0);
    fade.setMode (1);
    // 1000 of 2400 frames bring the fade from mode 0 to mode 1 to about 0.42, so the next change
    // arrives while both modes are still sounding.
    for (int i = 0; i < 1000; ++i)
        fade.advance();

    // The mode being faded in becomes the previous one and the position goes back to 0; mode 0
    // drops out although its share had not yet reached 0.
    fade.setMode (3);
    EXPECT_EQ (fade.getPreviousMode(), 1);
    EXPECT_EQ (fade.getCurrentMode(), 3);
    EXPECT_EQ (fade.getPosition(), 0.0);

    // Counts the calls for each mode: a fade must run the two modes that take part once each and
    // leave out the one that was dropped.
    int evaluated[4] = {};
    fade.evaluate ([&] (int mode) { ++evaluated[mode]; return 0.0; });
    EXPECT_EQ (evaluated[0], 0);
    EXPECT_EQ (evaluated[1], 1);
    EXPECT_EQ (evaluated[3], 1);

    fade.setMode (3);   // the same mode again: the fade runs on
    EXPECT_EQ (fade.getPosition(), 0.0);
    fade.advance();
    fade.setMode (3);
    EXPECT_GT (fade.getPosition(), 0.0);

    // Preparing again in mid-fade ends the fade at once and keeps the mode chosen last, so
    // previous and current mode are both 3.
    fade.prepare (48000.0);
    EXPECT_FALSE (fade.isFading());
    EXPECT_EQ (fade.getPreviousMode(), 3);
}

//==============================================================================
namespace
{
    /** One curve under test: a fresh anti-aliased instance, its direct curve, the exact mean over [a, b]. */
    struct CurveCase
    {
        const char* name;
        // The factory is needed because a curve remembers its last input: reusing an instance
        // would make the first result depend on the case before.
        std::function<std::function<double (double)>()> makeAdaa;   // each call: a fresh, reset curve
        std::function<double (double)> direct;
    };

    // Each curve sits in a shared_ptr because std::function needs a copyable callable and the
    // lambda's captures are const: through the pointer, process can still change the history, and
    // copies of the callable share one curve.
    std::vector<CurveCase> curveCases()
    {
        // The direct formulas are written out here instead of calling the classes' own direct(),
        // so a mistake shared by process and direct would still show. The pieces meet without a
        // jump: the cubic reaches 1 - 1/3 = 2/3 at its knee, and the two-piece curves are 0 at 0
        // from both sides.
        return {
            { "tanh",
              [] { auto c = std::make_shared<AdaaTanh>(); return [c] (double x) { return c->process (x); }; },
              [] (double x) { return std::tanh (x); } },
            { "asymTanh",
              [] { auto c = std::make_shared<AdaaAsymTanh> (0.7, 1.3); return [c] (double x) { return c->process (x); }; },
              [] (double x) { return x >= 0.0 ? std::tanh (0.7 * x) : std::tanh (1.3 * x); } },
            { "valve",
              [] { auto c = std::make_shared<AdaaValve>(); return [c] (double x) { return c->process (x); }; },
              [] (double x) { return x >= 0.0 ? 1.0 - std::exp (-0.6 * x) : std::tanh (1.5 * x); } },
            { "cubic",
              [] { auto c = std::make_shared<AdaaCubic>(); return [c] (double x) { return c->process (x); }; },
              [] (double x) { return std::fabs (x) <= 1.0 ? x - x * x * x / 3.0 : (x > 0.0 ? 2.0 / 3.0 : -2.0 / 3.0); } },
            { "atan",
              [] { auto c = std::make_shared<AdaaAtan>(); return [c] (double x) { return c->process (x); }; },
              [] (double x) { return 0.6366197723675814 * std::atan (x); } },
        };
    }

    /** The mean of f over [a, b] by composite Simpson integration, split at 0 where the pieces meet. */
    double meanOver (const std::function<double (double)>& f, double a, double b)
    {
        // Weights 1, 4, 2, ..., 4, 1 need an even number of intervals, so n must stay even. With
        // hi below lo, h and thus the integral turn negative.
        const auto simpson = [&f] (double lo, double hi)
        {
            const int n = 20000;
            const double h = (hi - lo) / n;
            double sum = f (lo) + f (hi);
            for (int i = 1; i < n; ++i)
                sum += f (lo + i * h) * (i % 2 == 1 ? 4.0 : 2.0);
            return sum * h / 3.0;
        };

        double integral;
        // Simpson's rule loses accuracy over a bend, so a range with 0 inside is done in two
        // parts. From 0 to -1.7 the first part has no width and adds 0.
        if ((a < 0.0) != (b < 0.0))
            integral = simpson (a, 0.0) + simpson (0.0, b);
        else
            integral = simpson (a, b);

        // For a falling step both the integral and b - a are negative, so the sign comes out
        // right. a and b must differ, or this divides by 0.
        return integral / (b - a);
    }
}

TEST (AdaaCurves, ConstantInputGivesTheDirectCurveFromTheSecondSample)
{
    for (const auto& curve : curveCases())
    {
        for (const double x : { -3.0, -0.4, 0.0, 0.3, 0.999, 2.5 })
        {
            auto adaa = curve.makeAdaa();
            // The first call moves the history from 0 to x, so its result is a mean over that step
            // and is not checked. The second call has no step at all, where the quotient would be
            // 0 / 0 and the direct curve must stand in.
            adaa (x);
            EXPECT_NEAR (adaa (x), curve.direct (x), 1e-15) << curve.name << " at " << x;
            // A step of 5.0e-8 counts as too small for the quotient as well. The result must be
            // the curve at the new input, not at the middle of the step: on a slope of 1 those
            // differ by 2.5e-8, far more than the bound.
            EXPECT_NEAR (adaa (x + 5.0e-8), curve.direct (x + 5.0e-8), 1e-15) << curve.name << " small step";
        }
    }
}

TEST (AdaaCurves, StepReturnsTheMeanOfTheCurveOverTheStep)
{
    // Includes steps across 0, where the piecewise curves must join their two antiderivatives,
    // steps beyond the cubic's knee, and the first step after reset (from 0).
    const std::pair<double, double> steps[] = {
        { 0.0, 0.8 }, { 0.0, -1.7 }, { -0.5, 0.5 }, { 0.6, -0.9 }, { 0.2, 0.9 },
        { -2.0, -0.3 }, { -1.5, 1.5 }, { 3.0, 0.5 }, { 12.0, 15.0 }, { -14.0, 13.0 },
    };

    for (const auto& curve : curveCases())
    {
        for (const auto& [from, to] : steps)
        {
            auto adaa = curve.makeAdaa();
            // Sets the history to the start of the step; the next call then returns the difference
            // of the antiderivatives divided by to - from. For -0.5 to 0.5 an odd curve such as
            // tanh must give 0.
            adaa (from);
            EXPECT_NEAR (adaa (to), meanOver (curve.direct, from, to), 1e-9)
                << curve.name << " from " << from << " to " << to;
        }
    }
}

TEST (AdaaCurves, AsymmetricTanhReferenceStep)
{
    AdaaAsymTanh curve (0.7, 1.3);
    curve.process (-0.5);
    // The antiderivative of tanh (k x) is logCosh (k x) / k. With k = 0.7 at 0.5 and k = 1.3 at
    // -0.5 that is 0.0858 - 0.1522, divided by the step of 1.0.
    const double expected = (logCosh (0.35) / 0.7 - logCosh (-0.65) / 1.3) / 1.0;
    EXPECT_DOUBLE_EQ (curve.process (0.5), expected);
    EXPECT_NEAR (expected, -0.06643, 5e-6);
}

TEST (AdaaCurves, LogCoshIsExactAtZeroAndFiniteFarOut)
{
    EXPECT_EQ (logCosh (0.0), 0.0);
    // cosh (1000) overflows a double, so logCosh cannot go through it. Far out the function is |x|
    // - ln 2, and it is even.
    EXPECT_DOUBLE_EQ (logCosh (1000.0), 1000.0 - 0.6931471805599453);
    EXPECT_DOUBLE_EQ (logCosh (-1000.0), logCosh (1000.0));
    EXPECT_NEAR (logCosh (0.5), std::log (std::cosh (0.5)), 1e-15);

    AdaaTanh t;
    // Both ends have equal antiderivatives of about 1.0e6, which must cancel over the step of
    // 2.0e6.
    t.process (1.0e6);
    EXPECT_NEAR (t.process (-1.0e6), 0.0, 1e-9);
    AdaaValve v;
    // At -1.0e6 the exponential of the positive piece, exp (-0.6 x), would overflow, so it must
    // not leak into the result for the negative side.
    v.process (-1.0e6);
    EXPECT_TRUE (std::isfinite (v.process (1.0e6)));
}

TEST (AdaaCurves, RecoverFromNonFiniteInput)
{
    AdaaValve v;
    v.process (std::numeric_limits<double>::infinity());
    v.process (0.5);
    // Called between samples, after the bad input has passed through process. The next output must
    // be finite, and the repeated 0.25 is a step of 0, so it must equal the direct curve again.
    v.clearIfNotFinite();
    EXPECT_TRUE (std::isfinite (v.process (0.25)));
    EXPECT_DOUBLE_EQ (v.process (0.25), v.direct (0.25));
}

namespace
{
    /**
        The largest difference between a curve run sample by sample and a copy run in blocks of the
        given lengths (cycled), relative to max (1, |y|). Both give NaN at the same places or it fails.
    */
    template <typename Curve>
    double blockDeviation (Curve sampleBySample, Curve blockwise, const std::vector<double>& x, std::initializer_list<int> lengths)
    {
        // The curves come in by value, so each path works on its own copy with its own history,
        // and the caller's curve stays as it was.
        std::vector<double> y (x.size());
        size_t start = 0;

        for (size_t k = 0; start < x.size(); ++k)
        {
            // Lengths of 64, 1, 7 and 33 add up to 105 a cycle. With 700 samples, six cycles leave
            // 70: blocks of 64 and 1, then the 7 is cut to the 5 that remain. Block borders thus
            // fall at many offsets, and the history has to carry over each of them.
            const int n = std::min (*(lengths.begin() + (k % lengths.size())), (int) (x.size() - start));
            blockwise.processBlock (x.data() + start, y.data() + start, n);
            start += (size_t) n;
        }

        double worst = 0.0;

        for (size_t i = 0; i < x.size(); ++i)
        {
            const double expected = sampleBySample.process (x[i]);

            // Infinity exceeds any finite bound, so a NaN on one side alone fails the caller's
            // check, while NaN on both sides counts as agreement and is skipped below.
            if (std::isnan (expected) != std::isnan (y[i]))
                return std::numeric_limits<double>::infinity();

            if (! std::isnan (expected))
                worst = std::max (worst, std::fabs (y[i] - expected) / std::max (1.0, std::fabs (expected)));
        }

        return worst;
    }

    // The direct curve has no history, so a const reference is enough and the order of calls does
    // not matter. The difference is absolute here, not relative.
    template <typename Curve>
    double directBlockDeviation (const Curve& curve, const std::vector<double>& x)
    {
        std::vector<double> y (x.size());
        // A single directBlock call gets at most adaaMaxBlock samples, so longer input is cut into
        // pieces, the last one possibly shorter.
        for (size_t start = 0; start < x.size(); start += adaaMaxBlock)
            curve.directBlock (x.data() + start, y.data() + start, (int) std::min<size_t> (adaaMaxBlock, x.size() - start));

        double worst = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double expected = curve.direct (x[i]);
            if (std::isnan (expected) != std::isnan (y[i]))
                return std::numeric_limits<double>::infinity();
            if (! std::isnan (expected))
                worst = std::max (worst, std::fabs (y[i] - expected));
        }
        return worst;
    }
}

TEST (AdaaCurves, BlocksMatchSampleBySampleProcessing)
{
    const auto signal = [] (auto f)
    {
        std::vector<double> x (700);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = f ((double) i);
        return x;
    };

    // The NaN burst covers samples 100 to 102, inside the block of 33 that spans 72 to 104. Both
    // paths must therefore agree on which samples turn NaN, those after the burst included.
    const std::pair<const char*, std::vector<double>> signals[] = {
        // Crossing 0 in both directions, into both pieces of the two-piece curves.
        { "loud sine",    signal ([] (double i) { return 4.0 * std::sin (0.03 * i); }) },
        // Steps below the quotient's limit, so the direct curve takes over, mixed with real steps.
        { "tiny steps",   signal ([] (double i) { return 0.3 + (int (i) % 3 == 0 ? 5.0e-8 : 0.0) + (int (i) % 50 == 0 ? 0.1 : 0.0); }) },
        { "silence",      signal ([] (double) { return 0.0; }) },
        { "huge",         signal ([] (double i) { return (int (i) % 2 == 0 ? 1.0e6 : -3.0e5) + i; }) },
        { "nan burst",    signal ([] (double i) { return i >= 100 && i < 103 ? std::numeric_limits<double>::quiet_NaN() : std::sin (0.1 * i); }) },
    };

    for (const auto& [name, x] : signals)
    {
        SCOPED_TRACE (name);
        const auto lengths = { 64, 1, 7, 33 };
        // The quotient divides the rounding errors of two antiderivatives by the step, so a small
        // step magnifies them. That is why 1.0e-9 is allowed here, against 1.0e-15 for the direct
        // curves below.
        EXPECT_LT (blockDeviation (AdaaTanh(), AdaaTanh(), x, lengths), 1.0e-9);
        EXPECT_LT (blockDeviation (AdaaAsymTanh (0.7, 1.3), AdaaAsymTanh (0.7, 1.3), x, lengths), 1.0e-9);
        EXPECT_LT (blockDeviation (AdaaValve(), AdaaValve(), x, lengths), 1.0e-9);
        EXPECT_LT (blockDeviation (AdaaCubic(), AdaaCubic(), x, lengths), 1.0e-9);
        EXPECT_LT (blockDeviation (AdaaAtan(), AdaaAtan(), x, lengths), 1.0e-9);

        // With the compensation of the 2x and 4x oversampling, which keeps history of its own.
        for (const int factor : { 2, 4 })
        {
            // Takes the curve by value and hands back a copy, so both sides of a comparison start
            // with the same compensation and untouched history.
            const auto compensated = [factor] (auto curve) { curve.setCompensation (factor); return curve; };
            EXPECT_LT (blockDeviation (compensated (AdaaTanh()), compensated (AdaaTanh()), x, lengths), 1.0e-9);
            EXPECT_LT (blockDeviation (compensated (AdaaAsymTanh (0.7, 1.3)), compensated (AdaaAsymTanh (0.7, 1.3)), x, lengths), 1.0e-9);
            EXPECT_LT (blockDeviation (compensated (AdaaValve()), compensated (AdaaValve()), x, lengths), 1.0e-9);
            EXPECT_LT (blockDeviation (compensated (AdaaCubic()), compensated (AdaaCubic()), x, lengths), 1.0e-9);
            EXPECT_LT (blockDeviation (compensated (AdaaAtan()), compensated (AdaaAtan()), x, lengths), 1.0e-9);
        }

        // The direct curves (Eco) in blocks as well.
        EXPECT_LT (directBlockDeviation (AdaaTanh(), x), 1.0e-15);
        EXPECT_LT (directBlockDeviation (AdaaAsymTanh (0.7, 1.3), x), 1.0e-15);
        EXPECT_LT (directBlockDeviation (AdaaValve(), x), 1.0e-15);
        EXPECT_LT (directBlockDeviation (AdaaCubic(), x), 1.0e-15);
        EXPECT_LT (directBlockDeviation (AdaaAtan(), x), 1.0e-15);
    }
}

TEST (AdaaCurves, CompensatedCurveIsTheStraightCurveFourSamplesLateAcrossTheBand)
{
    // Where the curve is straight, the compensated anti-aliased curve must be the direct curve
    // delayed by a whole number of samples, as flat as its comment promises up to 20 kHz: the
    // stage lines its dry share up with it by that delay alone.
    struct Case { int factor; double hostRate, boundDb; };
    for (const auto& c : { Case { 2, 44100.0, 0.09 }, Case { 2, 48000.0, 0.09 }, Case { 4, 44100.0, 0.002 } })
        for (const double frequency : { 100.0, 5000.0, 10000.0, 15000.0, 18000.0, 20000.0 })
        {
            SCOPED_TRACE (testing::Message() << c.factor << "x of " << c.hostRate << ", " << frequency << " Hz");
            // The amplitude is small enough for tanh to be a straight line: at 1.0e-3 the cubic
            // term x^3 / 3 is 3.3e-10, which the extra 1.0e-9 in the bound covers.
            const double fs = c.factor * c.hostRate, amplitude = 1.0e-3;
            AdaaTanh curve;
            curve.setCompensation (c.factor);

            std::vector<double> x (4000), y (x.size());
            for (size_t i = 0; i < x.size(); ++i)
            {
                x[i] = amplitude * std::sin (test::twoPi * frequency * (double) i / fs);
                y[i] = curve.process (x[i]);
            }

            // A gain error of boundDb, as a share of the amplitude, bounds the deviation at any sample.
            double worst = 0.0;
            // Starts at 1000 to leave out the settling of the curve's history, which also keeps
            // the delayed index from going below 0. Comparing sample with sample, not level with
            // level, catches a wrong delay too.
            for (size_t i = 1000; i < x.size(); ++i)
                worst = std::max (worst, std::fabs (y[i] - std::tanh (x[i - adaaCompensationDelay])));

            // 0.09 dB is a factor of 1.0104, so the deviation may reach about 1.04 percent of the
            // amplitude; 0.002 dB allows 0.023 percent.
            EXPECT_LT (worst, amplitude * (std::pow (10.0, c.boundDb / 20.0) - 1.0) + 1.0e-9);
        }
}

TEST (VectorMath, AgreesWithTheScalarFunctionsToRounding)
{
    // 37 values and a few special ones: not a multiple of any lane count, so the tail path runs too.
    struct Case { const char* name; void (*block) (const double*, double*, int); double (*scalar) (double); double lo, hi; };
    // lo and hi give the range over which each function is checked; exp stops at 700 because
    // doubles overflow just below 710. The two-lane forms are called on every machine, the
    // four-lane ones below only behind hasAvx2().
    std::vector<Case> cases {
        { "exp",   vecmath::exp,   [] (double v) { return std::exp (v); },   -700.0, 700.0 },
        { "log1p", vecmath::log1p, [] (double v) { return std::log1p (v); }, 0.0,    3.0e4 },
        { "sin",   vecmath::sin,   [] (double v) { return std::sin (v); },   0.0,    2.0 * 6.2832 },
        { "two-lane exp",   vecmath::twoLane::exp,   [] (double v) { return std::exp (v); },   -700.0, 700.0 },
        { "two-lane log1p", vecmath::twoLane::log1p, [] (double v) { return std::log1p (v); }, 0.0,    3.0e4 },
        { "two-lane sin",   vecmath::twoLane::sin,   [] (double v) { return std::sin (v); },   0.0,    2.0 * 6.2832 },
        { "tanh",           vecmath::tanh,           [] (double v) { return std::tanh (v); },  -20.0,  20.0 },
        { "two-lane tanh",  vecmath::twoLane::tanh,  [] (double v) { return std::tanh (v); },  -20.0,  20.0 },
        { "log10",          vecmath::log10,          [] (double v) { return std::log10 (v); }, 1.0e-9, 40.0 },
        { "two-lane log10", vecmath::twoLane::log10, [] (double v) { return std::log10 (v); }, 1.0e-9, 40.0 },
    };

    // Where eight lanes run, the four that machines without them run are checked too.
    if (vecmath::hasAvx2())
        cases.insert (cases.end(), {
            { "four-lane exp",   vecmath::fourLane::exp,   [] (double v) { return std::exp (v); },   -700.0, 700.0 },
            { "four-lane log1p", vecmath::fourLane::log1p, [] (double v) { return std::log1p (v); }, 0.0,    3.0e4 },
            { "four-lane sin",   vecmath::fourLane::sin,   [] (double v) { return std::sin (v); },   0.0,    2.0 * 6.2832 },
            { "four-lane tanh",  vecmath::fourLane::tanh,  [] (double v) { return std::tanh (v); },  -20.0,  20.0 },
            { "four-lane log10", vecmath::fourLane::log10, [] (double v) { return std::log10 (v); }, 1.0e-9, 40.0 },
        });

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<double> in (37);
        // The 37 values are evenly spaced from lo to hi, and the offset moves them off round
        // numbers: for exp the middle one is 0.001 instead of 0.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = c.lo + (c.hi - c.lo) * (double) i / 36.0 + 1.0e-3;

        // The range's ends, and zeros and denormals (what a flushed or decayed signal feeds) where it holds them.
        for (const double special : { c.lo, c.hi, 0.0, -0.0, 4.9e-324, -4.9e-324, 2.2e-308, -2.2e-308 })
            if (special >= c.lo && special <= c.hi)
                in.push_back (special);

        // -0.0 >= 0.0 holds, so negative zero also joins the ranges that start at 0. The input
        // ends up with 45, 43 or 39 values, odd in each case, so no lane count of 2, 4 or 8
        // divides it.
        std::vector<double> out (in.size());

        c.block (in.data(), out.data(), (int) in.size());

        // The bound is relative for results above 1 and absolute below, so tiny results such as
        // exp (-700) are held to 1.0e-15 and not to their own last digits.
        for (size_t i = 0; i < in.size(); ++i)
            EXPECT_NEAR (out[i], c.scalar (in[i]), 1.0e-15 * std::max (1.0, std::fabs (c.scalar (in[i])))) << in[i];

        // In place gives the same.
        auto inPlace = in;
        // With input and output in the same memory, each group of lanes must be read before it is
        // overwritten. The results have to match exactly, since the arithmetic is the same.
        c.block (inPlace.data(), inPlace.data(), (int) inPlace.size());
        EXPECT_EQ (inPlace, out);
    }

    // Shows in the test output which implementation this machine ran, as the unprefixed functions
    // may differ from one machine to another.
    std::cout << "vector maths: " << vecmath::implementationName() << std::endl;
}

TEST (VectorMath, SquareRootsAreTheScalarOnesBitForBit)
{
    // Zeros of both signs, a denormal, the extremes and 37 values between: the tail path runs too.
    std::vector<double> in { 0.0, -0.0, 4.9e-324, 2.2e-308, 1.0, 1.7e308 };
    for (int i = 0; i < 37; ++i)
        in.push_back (1.0e-6 + 3.7 * i * i);

    std::vector<double> out (in.size());
    vecmath::sqrt (in.data(), out.data(), (int) in.size());

    for (size_t i = 0; i < in.size(); ++i)
    {
        ASSERT_EQ (out[i], std::sqrt (in[i])) << in[i];
        // -0.0 and 0.0 compare equal, so the sign needs its own check: the square root of -0.0 is
        // -0.0.
        ASSERT_EQ (std::signbit (out[i]), std::signbit (std::sqrt (in[i]))) << in[i];
    }
}

TEST (HostMatchedLowpass, BlockCoefficientsAreTheSingleOnesBitForBit)
{
    // Every cutoff a drive sweeps the stages' tops across, and the ends; 70 of them, so a
    // block spans more than one inner piece and ends on a partial one.
    std::vector<double> cutoffs;
    // Spaced evenly in pitch: i / 69 runs from 0 to 1, so the first cutoff is 30 Hz and the last
    // 22000 Hz.
    for (int i = 0; i < 70; ++i)
        cutoffs.push_back (30.0 * std::pow (22000.0 / 30.0, i / 69.0));

    // At a host rate of 22050 Hz the upper cutoffs lie beyond half the rate, 11025 Hz, so the two
    // paths must agree on such cutoffs as well.
    for (const double hostRate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const int factor : { 1, 2, 3, 4 })
        {
            std::vector<HostMatchedLowpass::Coefficients> block (cutoffs.size());
            HostMatchedLowpass::coefficientsBlock (cutoffs.data(), hostRate * factor, factor, block.data(), (int) cutoffs.size());

            for (size_t i = 0; i < cutoffs.size(); ++i)
            {
                const auto single = HostMatchedLowpass::coefficients (cutoffs[i], hostRate * factor, factor);
                // Exact equality lets a caller switch between block and single coefficients
                // without a jump in the filter.
                ASSERT_EQ (block[i].c, single.c) << cutoffs[i] << " Hz at " << hostRate << " Hz, " << factor << "x";
                ASSERT_EQ (block[i].zero, single.zero) << cutoffs[i] << " Hz at " << hostRate << " Hz, " << factor << "x";
            }
        }
}

TEST (HostMatchedLowpass, RampCoefficientsFollowTheFastestTopWithinTheirTolerance)
{
    // The fastest top a drive moves: its whole range, 16 kHz down to 3 kHz, approached with the
    // quickest drive smoothing's 10 ms time constant, from the first frame on; in a stage's
    // chunks of up to 64 frames, some short, so the ramps also end on partial strides.
    for (const double hostRate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const int factor : { 1, 2, 3, 4 })
        {
            SCOPED_TRACE (testing::Message() << hostRate << " Hz, " << factor << "x");
            const double stageRate = hostRate * factor;
            // Ramped coefficients are expected at factors 2 and 4 from a 44100 Hz host rate up; in
            // the other cases coefficientsRamp must return the exact ones.
            const bool ramped = (factor == 2 || factor == 4) && hostRate >= 44100.0;
            const int lengths[] = { 64, 61, 3, 64, 1, 64, 30 };
            double worst = 0.0;
            int frame = 0;

            // One round is 287 frames, so 40 rounds make 11480. That is about 1.5 time constants
            // at 4 x 192000 Hz, where one lasts 7680 frames, and far more at the lower rates.
            for (int round = 0; round < 40; ++round)
                for (const int n : lengths)
                {
                    std::vector<double> cutoffs ((size_t) n);
                    // The frame count runs on across chunks, so the cutoff falls without a break:
                    // 16000 Hz at frame 0 and about 7782 Hz after one time constant, which is 882
                    // frames at 2 x 44100 Hz.
                    for (int i = 0; i < n; ++i)
                        cutoffs[(size_t) i] = 3000.0 + 13000.0 * std::exp (-(frame + i) / (0.010 * stageRate));

                    std::vector<HostMatchedLowpass::Coefficients> ramp ((size_t) n);
                    HostMatchedLowpass::coefficientsRamp (cutoffs.data(), stageRate, factor, ramp.data(), n);

                    for (int i = 0; i < n; ++i)
                    {
                        const auto exact = HostMatchedLowpass::coefficients (cutoffs[(size_t) i], stageRate, factor);
                        // Both coefficients go into one maximum, so the tolerance holds for the
                        // worse of the two over all chunks.
                        worst = std::max ({ worst, std::fabs (ramp[(size_t) i].c - exact.c), std::fabs (ramp[(size_t) i].zero - exact.zero) });
                    }

                    frame += n;
                }

            // Exact wherever exact coefficients are cheap or the steps are too coarse for lines.
            if (ramped)
                EXPECT_LE (worst, HostMatchedLowpass::rampTolerance);
            else
                EXPECT_EQ (worst, 0.0);
        }
}

//==============================================================================
namespace
{
    // Runs a fresh filter on a single 1 followed by zeros. The response must have died away within
    // the given length, since whatever is cut off would be missing from the measured gain; 32768
    // samples are 0.68 s at 48000 Hz.
    std::vector<float> svfImpulseResponse (SvfFilter::Type type, double fc, double q, double gainDb, double fs, int length = 1 << 15)
    {
        SvfFilter f;
        f.setup (type, fc, q, gainDb, fs);
        std::vector<float> ir ((size_t) length);
        for (int i = 0; i < length; ++i)
            ir[(size_t) i] = (float) f.process (i == 0 ? 1.0 : 0.0);
        return ir;
    }
}

TEST (SvfFilter, ResponsesHaveTheirDesignedGains)
{
    const double fs = 48000.0;
    // A bell has its full gain at the centre and none far away. A shelf has half its gain in
    // decibels at the corner, so 6 dB reads 3 there, and 23990 Hz probes it just below half the
    // rate.
    const struct { SvfFilter::Type type; double gainDb; double at; double expectedDb; } cases[] = {
        { SvfFilter::Type::bell,      6.0,  1000.0,  6.0 },
        { SvfFilter::Type::bell,      6.0,  20.0,    0.0 },
        { SvfFilter::Type::bell,     -9.0,  1000.0, -9.0 },
        { SvfFilter::Type::lowShelf,  6.0,  5.0,     6.0 },
        { SvfFilter::Type::lowShelf,  6.0,  1000.0,  3.0 },
        { SvfFilter::Type::lowShelf,  6.0,  23990.0, 0.0 },
        { SvfFilter::Type::highShelf, 6.0,  5.0,     0.0 },
        { SvfFilter::Type::highShelf, 6.0,  1000.0,  3.0 },
        { SvfFilter::Type::highShelf, 6.0,  23990.0, 6.0 },
        { SvfFilter::Type::highpass,  0.0,  1000.0, -3.0103 },
        { SvfFilter::Type::highpass,  0.0,  23990.0, 0.0 },
    };

    for (const auto& c : cases)
    {
        // At its cutoff a second-order highpass has a gain equal to its Q, so 0.7071 gives the
        // -3.0103 dB expected in the table.
        const auto ir = svfImpulseResponse (c.type, 1000.0, c.type == SvfFilter::Type::highpass ? 0.7071067811865476 : 1.0, c.gainDb, fs);
        EXPECT_NEAR (test::responseDb (ir, c.at, fs), c.expectedDb, 0.02)
            << "type " << (int) c.type << " at " << c.at;
    }
}

TEST (SvfFilter, CutoffIsHeldAt049TimesTheRate)
{
    for (const auto type : { SvfFilter::Type::highShelf, SvfFilter::Type::bell, SvfFilter::Type::highpass })
    {
        // 0.49 x 16000 = 7840 Hz is the highest cutoff the design uses. 8000 Hz (half the rate),
        // 12000 and 1.0e6 must all give the same coefficients as that one.
        const auto held = SvfFilter::design (type, 0.49 * 16000.0, 0.7, 6.0, 16000.0);
        for (const double fc : { 8000.0, 12000.0, 1.0e6 })
        {
            const auto c = SvfFilter::design (type, fc, 0.7, 6.0, 16000.0);
            EXPECT_EQ (c.g, held.g) << fc;
            EXPECT_EQ (c.a1, held.a1) << fc;
            EXPECT_TRUE (std::isfinite (c.a3));
        }
    }
}

TEST (SvfFilter, BellKeepsItsBandwidthAtEveryGain)
{
    // k depends on the Q alone, 1.0 here; if the gain entered it, boosts and cuts would differ in
    // width.
    for (const double gain : { -12.0, 3.0, 12.0 })
        EXPECT_EQ (SvfFilter::design (SvfFilter::Type::bell, 500.0, 1.0, gain, 48000.0).k, 1.0);
}

//==============================================================================
TEST (NoiseSource, SequenceFrom12345)
{
    NoiseSource noise;
    noise.seed (12345);
    // The output is the new state read as a signed number: 0xC6E5747A is 3336926330, less 2^32
    // gives -958040966. Changing the generator's arithmetic breaks this fixed sequence.
    EXPECT_EQ (noise.next(), -958040966);
    EXPECT_EQ (noise.getState(), 0xC6E5747Au);
    noise.next();
    EXPECT_EQ (noise.getState(), 0x652A09AFu);
    noise.next();
    EXPECT_EQ (noise.getState(), 0xA7E08FA0u);
}

//==============================================================================
TEST (SignalGuard, NonFiniteAndOverflowingSamplesBecomeZero)
{
    // The largest float is about 3.4e38, so the check has to hold for the value after narrowing;
    // testing the double alone would let 1.0e39 through as infinity. Small values such as -1.0e-30
    // must pass unchanged and not be flushed.
    const struct { double in; float out; } cases[] = {
        { 0.5, 0.5f },
        { -1.0e-30, -1.0e-30f },
        { std::numeric_limits<double>::quiet_NaN(), 0.0f },
        { std::numeric_limits<double>::infinity(), 0.0f },
        { -std::numeric_limits<double>::infinity(), 0.0f },
        { 1.0e39, 0.0f },   // finite as a double, infinite once stored as a sample
    };

    for (const auto& c : cases)
        EXPECT_EQ (finiteOrZero (c.in), c.out) << c.in;
}

TEST (Metering, RmsCoversEverySampleOfAnyLength)
{
    // The sum runs four samples at a time; the lengths that leave a remainder must count it too.
    std::vector<float> x (515);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = 0.25f + 0.5f * (float) std::sin (0.37 * (double) i);

    // 1 and 3 are shorter than a group of four, 4 and 512 fill their groups, and 5, 7 and 515
    // leave a remainder of 1 or 3.
    for (const int n : { 1, 3, 4, 5, 7, 512, 515 })
    {
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
            sum += (double) x[(size_t) i] * x[(size_t) i];

        EXPECT_NEAR (rmsOf (x.data(), n), std::sqrt (sum / n), 1.0e-6) << n;
    }

    // No samples must give 0 and not the NaN of 0 / 0.
    EXPECT_EQ (rmsOf (x.data(), 0), 0.0f);
}

TEST (Metering, PeakFindsTheLargestSampleAnywhereInAnyLength)
{
    // The search runs sixteen samples at a time; every position of every remainder counts too.
    for (const int n : { 1, 3, 15, 16, 17, 31, 33, 512, 515 })
        for (int at = 0; at < n; ++at)
        {
            std::vector<float> x ((size_t) n, 0.125f);
            // A NaN somewhere in the buffer must not hide the peak. For some lengths it falls on
            // the peak's own place, as with n = 16 and at = 5, where (16 - 1 - 5) / 2 = 5, so it
            // has to be written before the peak.
            x[(size_t) (n - 1 - at) / 2] = std::numeric_limits<float>::quiet_NaN();
            // The peak is negative, so the search must compare magnitudes: the largest plain value
            // here would be 0.125.
            x[(size_t) at] = -0.75f;
            ASSERT_EQ (peakOf (x.data(), n), 0.75f) << n << " " << at;
        }

    EXPECT_EQ (peakOf (nullptr, 0), 0.0f);
}

TEST (SignalGuard, PeakInDecibels)
{
    const float silent[] = { 0.0f, -0.0f, 0.0f };
    const float half[] = { 0.1f, -0.5f, std::numeric_limits<float>::quiet_NaN() };
    // Silence has no finite level in decibels, so it reads as the floor of -100. An empty buffer
    // does the same, and its pointer may be null.
    EXPECT_EQ (peakDb (silent, 3), -100.0f);
    EXPECT_EQ (peakDb (nullptr, 0), -100.0f);
    // The level comes from the largest magnitude, 0.5, with the NaN passed over: 20 log10 (0.5) =
    // -6.0206.
    EXPECT_NEAR (peakDb (half, 3), -6.0206, 1e-4);
}

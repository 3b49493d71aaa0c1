// Every coloured curve of the preamp, the console and the bus saturation against a plain
// per-sample model written straight from the curve formulas, in double precision: one smoother
// step, one filter step, one curve value at a time. The stages get there through chunked and
// vectorised paths, frame values cached across samples and antiderivatives that keep only the
// piece they need; whatever they do, their output must stay this model's to within the rounding
// of a single-precision sample. Inside 2x and 4x oversampling the anti-aliased curves sit between
// two short filters and the rest of the stage hears its input four samples late; the model does
// the same with the filters' taps written out below, so a changed tap or delay shows here.

#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/PreampStage.h"

#include "DspTestHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <iterator>
#include <utility>

using namespace zmox;
using zmox::test::preampSettings;
using zmox::test::saturationSettings;
using zmox::test::consoleSettings;

namespace
{
    constexpr double fs = 48000.0;
    constexpr double eps = std::numeric_limits<double>::epsilon();

    /** How late a stage with compensated curves mixes its input back in, in the stage's samples. */
    constexpr int compensationDelay = 4;

    //==============================================================================
    /** log (cosh (z)) for any z: |z| + log1p (exp (-2|z|)) - ln 2. */
    double lc (double z)
    {
        const double a = std::fabs (z);
        return a + std::log1p (std::exp (-2.0 * a)) - 0.6931471805599453;
    }

    /**
        One waveshaping curve as its formulas give it: the direct curve f, and the antiderivative
        of the piece on each side of 0. A curve in one piece has the same antiderivative on both
        sides.
    */
    struct CurveFormula
    {
        enum class Kind { tanh, asymTanh, valve, cubic, atan };

        Kind kind;
        double kp = 1.0, kn = 1.0;   // asymTanh's slopes above and below 0

        static CurveFormula tanh()                            { return { Kind::tanh }; }
        static CurveFormula asymTanh (double kp, double kn)   { return { Kind::asymTanh, kp, kn }; }
        static CurveFormula valve()                           { return { Kind::valve }; }
        static CurveFormula cubic()                           { return { Kind::cubic }; }
        static CurveFormula atan()                            { return { Kind::atan }; }

        bool hasTwoPieces() const   { return kind == Kind::asymTanh || kind == Kind::valve; }

        double f (double x) const
        {
            switch (kind)
            {
                case Kind::tanh:      return std::tanh (x);
                case Kind::asymTanh:  return x >= 0.0 ? std::tanh (kp * x) : std::tanh (kn * x);
                case Kind::valve:     return x >= 0.0 ? 1.0 - std::exp (-0.6 * x) : std::tanh (1.5 * x);
                case Kind::cubic:     return x > 1.0 ? 2.0 / 3.0 : (x < -1.0 ? -2.0 / 3.0 : x - x * x * x / 3.0);
                case Kind::atan:      return 0.6366197723675814 * std::atan (x);
            }
            return 0.0;
        }

        /** The antiderivative of the piece at and above 0 (of the whole curve when it is one piece). */
        double Fp (double x) const
        {
            switch (kind)
            {
                case Kind::tanh:      return lc (x);
                case Kind::asymTanh:  return lc (kp * x) / kp;
                case Kind::valve:     return x + std::exp (std::clamp (-0.6 * x, -10.0, 10.0)) / 0.6;
                case Kind::cubic:
                    if (x > 1.0)   return 2.0 * x / 3.0 - 0.25;
                    if (x < -1.0)  return -2.0 * x / 3.0 - 0.25;
                    return x * x / 2.0 - x * x * x * x / 12.0;
                case Kind::atan:      return 0.6366197723675814 * (x * std::atan (x) - 0.5 * std::log (x * x + 1.0));
            }
            return 0.0;
        }

        /** The antiderivative of the piece below 0. */
        double Fn (double x) const
        {
            switch (kind)
            {
                case Kind::asymTanh:  return lc (kn * x) / kn;
                case Kind::valve:     return lc (1.5 * x) / 1.5;
                default:              return Fp (x);
            }
        }
    };

    /**
        First-order antiderivative anti-aliasing of one curve on one channel, as its formulas read:
        the mean of f between the previous input and this one, with a two-piece curve's integral
        split at 0, and the direct curve where the step is too small for a quotient. Inside 2x or
        4x oversampling the input first passes a six-tap filter for that factor and the mean then
        a three-tap one, [q, 1 - 2q, q] with q = -1/24; at any other factor neither. Every stage
        model below runs its anti-aliased curves through this class, so a change to how the
        anti-aliased curves sound is made here once.
    */
    class ReferenceAdaa
    {
    public:
        explicit ReferenceAdaa (CurveFormula formula) : curve (formula)
        {
            x1 = 0.0;
            fp1 = curve.Fp (0.0);
            fn1 = curve.Fn (0.0);
        }

        double direct (double x) const  { return curve.f (x); }

        double process (double input, int oversampling)
        {
            static constexpr double taps2x[6] = { 0.058427142187061548, -0.25523105628848886, 0.69680391410142728,
                                                  0.69680391410142728, -0.25523105628848886, 0.058427142187061548 };
            static constexpr double taps4x[6] = { 0.032562943879056665, -0.20077312510051054, 0.66821018122145381,
                                                  0.66821018122145381, -0.20077312510051054, 0.032562943879056665 };
            const double* taps = oversampling == 2 ? taps2x : (oversampling == 4 ? taps4x : nullptr);

            // Newest first, so tap k meets the input k samples ago; the histories start silent.
            std::copy_backward (inputs.begin(), inputs.end() - 1, inputs.end());
            inputs[0] = input;
            double x = input;

            if (taps != nullptr)
            {
                x = 0.0;
                for (size_t k = 0; k < inputs.size(); ++k)
                    x += taps[k] * inputs[k];
            }

            std::copy_backward (means.begin(), means.end() - 1, means.end());
            means[0] = mean (x);

            if (taps == nullptr)
                return means[0];

            constexpr double q = -1.0 / 24.0;
            return q * means[0] + (1.0 - 2.0 * q) * means[1] + q * means[2];
        }

    private:
        double mean (double x)
        {
            const double fp = curve.Fp (x), fn = curve.Fn (x);
            const double d = x - x1;
            double y;

            if (! (std::fabs (d) > 1.0e-7))
                y = curve.f (x);
            else if (! curve.hasTwoPieces() || (x >= 0.0 && x1 >= 0.0))
                y = (fp - fp1) / d;
            else if (x < 0.0 && x1 < 0.0)
                y = (fn - fn1) / d;
            else if (x >= 0.0)
                y = (fp - curve.Fp (0.0) + curve.Fn (0.0) - fn1) / d;
            else
                y = (fn - curve.Fn (0.0) + curve.Fp (0.0) - fp1) / d;

            x1 = x;
            fp1 = fp;
            fn1 = fn;
            return y;
        }

        CurveFormula curve;
        double x1, fp1, fn1;
        std::array<double, 6> inputs {};
        std::array<double, 3> means {};
    };

    /** A value as it stood compensationDelay samples ago; silence before that. */
    struct Late
    {
        std::array<double, compensationDelay> past {};   // oldest first

        double operator() (double now)
        {
            const double then = past[0];
            std::copy (past.begin() + 1, past.end(), past.begin());
            past.back() = now;
            return then;
        }
    };

    //==============================================================================
    struct Smoother
    {
        double current, target, c;

        Smoother (double start, double end, double seconds)
            : current (start), target (end), c (1.0 - std::exp (-1.0 / (fs * seconds))) {}

        double next()
        {
            current = current + (target - current) * c;
            return current;
        }
    };

    /**
        The one-pole low-pass as the host rate (fs / factor) defines it. Inside 2x or 4x
        oversampling it is the pole-zero filter that answers like it: the pole has the host
        filter's time constant, and the zero (found here by bisection) gives the host filter's
        level at 0.4 of the host rate, with unity gain at DC.
    */
    struct OnePole
    {
        double y = 0.0, x1 = 0.0;
        double lastCutoff = -1.0, gain = 0.0, zero = 0.0, pole = 0.0;

        double operator() (int factor, double x, double cutoffHz)
        {
            const double host = fs / factor;
            const double c = 1.0 / (1.0 + 1.0 / (6.2832 * cutoffHz / host));

            if (factor == 1)
            {
                y = y + (x - y) * c;
                return y;
            }

            if (cutoffHz != lastCutoff)
            {
                lastCutoff = cutoffHz;
                const double a = 1.0 - c;
                const auto power = [] (double p, double z, double w) {
                    const double g = (1.0 - p) / (1.0 + z);
                    return g * g * (1.0 + 2.0 * z * std::cos (w) + z * z) / (1.0 - 2.0 * p * std::cos (w) + p * p);
                };
                const double wanted = c * c / (1.0 - 2.0 * a * std::cos (0.8 * 3.141592653589793) + a * a);
                pole = std::pow (a, 1.0 / factor);

                // The power falls as the zero moves from -1 towards 1.
                double lo = -1.0 + 1.0e-12, hi = 1.0 - 1.0e-12;
                for (int i = 0; i < 200 && hi - lo > 1.0e-16; ++i)
                {
                    const double mid = 0.5 * (lo + hi);
                    (power (pole, mid, 0.8 * 3.141592653589793 / factor) > wanted ? lo : hi) = mid;
                }
                zero = 0.5 * (lo + hi);
                gain = (1.0 - pole) / (1.0 + zero);
            }

            y = gain * x + gain * zero * x1 + pole * y;
            x1 = x;
            return y;
        }
    };

    struct DcBlock
    {
        double r = std::clamp (1.0 - 125.66370614359172 / fs, 0.9, 0.9999), x1 = 0.0, y1 = 0.0;

        double operator() (double x)
        {
            const double y = r * y1 + (x - x1);
            x1 = x;
            y1 = y;
            return y;
        }
    };

    double gainOfDb (double db)     { return std::pow (10.0, db / 20.0); }

    /**
        What the stage models share: which mode, whether it takes the anti-aliased curves, and the
        oversampling it runs in. Compensated curves answer compensationDelay samples late, so
        everything else the stage does with its input (the dry share, the filters after the curve,
        the wet blend) takes the input as late: late() gives it.
    */
    struct ModelBase
    {
        int mode;
        bool adaa;
        int oversampling;

        bool compensating() const   { return adaa && (oversampling == 2 || oversampling == 4); }

        double shape (ReferenceAdaa& curve, double z) const     { return adaa ? curve.process (z, oversampling) : curve.direct (z); }
        double late (Late& line, double now) const              { return compensating() ? line (now) : now; }
    };

    //==============================================================================
    /** The preamp with its drive and trim gliding up from 0 after preparation and the wet amount already at 1. */
    struct PreampModel : ModelBase
    {
        PreampModel (int m, bool antiAliased, int factor, double drivePercent, double trimDb, const ToleranceSet& unit)
            : ModelBase { m, antiAliased, factor }, u (unit),
              drive (0.0, drivePercent, 0.020), trim (0.0, trimDb, 0.010), wet (1.0, 1.0, 0.005),
              outputGain (gainOfDb (unit.preampLevelDb)),
              sagAttack (1.0 - std::exp (-1.0 / (fs * 0.002 * unit.preampSagTimeScale))),
              sagRelease (1.0 - std::exp (-1.0 / (fs * 0.15 * unit.preampSagTimeScale)))
        {}

        void frame (const double* in, double* out)
        {
            const double d = drive.next() / 100.0;
            const double m = std::exp (trim.next() * 0.11512925464970228);
            const double w = wet.next();

            for (int c = 0; c < 2; ++c)
            {
                auto& ch = channels[(size_t) c];
                const double now = in[c] * m;
                const double r = late (ch.input, now);
                const double s = now + u.preampBias;
                const double dry = (1.0 - d) * r;
                double v = 0.0;

                if (mode == PreampStage::warm)
                {
                    const double h = shape (ch.warm, s * std::exp (24.0 * d * 0.11512925464970228));
                    double f = dry + h * d;
                    f = f + 0.4 * d * ch.warmLow (oversampling, f, 120.0 * u.preampWarmLowScale);
                    const double o = ch.warmHigh (oversampling, f, std::max (3000.0, 12000.0 - 7000.0 * d) * u.preampWarmHighScale);
                    v = (1.0 - 0.4 * d) * f + 0.4 * d * o;
                }
                else if (mode == PreampStage::hot)
                {
                    const double h = shape (ch.hot, s * std::exp (30.0 * d * 0.11512925464970228));
                    const double a = std::clamp (0.25 + u.preampHotCubicOffset, 0.0, 0.5);
                    const double hv = (1.0 - a * d) * h + a * d * h * h * h;
                    v = d * std::clamp (hv, -1.5, 1.5) + dry;
                }
                else
                {
                    const double h = shape (ch.valve, s * std::exp (20.0 * d * 0.11512925464970228));
                    double f = dry + h * d;
                    const double e = std::fabs (f);
                    ch.env = ch.env + (e - ch.env) * (e > ch.env ? sagAttack : sagRelease);
                    f = f / (0.5 * u.preampValveSquashScale * e * d + 1.0);
                    const double sm = ch.env * d;
                    const double sag = std::clamp (0.15 * sm, 0.0, 0.25);
                    v = (1.0 - sag) * (f + 0.002 * sm * f);
                }

                out[c] = ch.dc (v) * outputGain * w + r * (1.0 - w);
            }
        }

        struct Channel
        {
            DcBlock dc;
            ReferenceAdaa warm { CurveFormula::asymTanh (0.7, 1.3) }, hot { CurveFormula::tanh() }, valve { CurveFormula::valve() };
            OnePole warmLow, warmHigh;
            double env = 0.0;
            Late input;
        };

        ToleranceSet u;
        Smoother drive, trim, wet;
        double outputGain, sagAttack, sagRelease;
        std::array<Channel, 2> channels;
    };

    //==============================================================================
    /** The console with its colour gliding up from 0 after preparation and the wet amount already at 1. */
    struct ConsoleModel : ModelBase
    {
        static constexpr int lineLength = 64;

        ConsoleModel (int m, bool antiAliased, int factor, double colourPercent, const ToleranceSet& unit)
            : ModelBase { m, antiAliased, factor }, u (unit),
              colour (0.0, colourPercent, 0.020), wet (1.0, 1.0, 0.005),
              outputGain (gainOfDb (unit.consoleLevelDb))
        {}

        void frame (const double* in, double* out)
        {
            const double b = colour.next() / 100.0;
            const double w = wet.next();
            const double wow = std::sin (6.2832 * phase);

            for (int c = 0; c < 2; ++c)
            {
                auto& ch = channels[(size_t) c];
                const auto offset = [&] (double v) { return c == 0 ? v + u.consoleInputOffset : v - u.consoleInputOffset; };
                const double x = late (ch.input, in[c]);
                const double a = offset (x);
                const double d = (1.0 - b) * a;
                const double zIn = u.consoleBias + offset (in[c]);
                double v = 0.0;

                if (mode == ConsoleStage::warm)
                {
                    const double g = shape (ch.warm, gainOfDb (20.0 * b) * zIn);
                    const double l = ch.warmLow (oversampling, d + g * b, 100.0 * u.consoleWarmLowScale);
                    const double dd = d + g * b + 0.4 * b * l;
                    const double m = ch.warmHigh (oversampling, dd, std::max (3500.0, 11000.0 - 6000.0 * b) * u.consoleWarmHighScale);
                    v = (1.0 - 0.35 * b) * dd + 0.35 * b * m;
                }
                else if (mode == ConsoleStage::punch)
                {
                    const double f = shape (ch.punch, gainOfDb (18.0 * b) * zIn);
                    const double h = ch.punchLow (oversampling, d + f * b, 50.0 * u.consolePunchLowScale);
                    const double dd = d + f * b - 0.4 * b * h;
                    const double g = ch.punchPresence (oversampling, dd, 5000.0 * u.consolePunchPresenceScale);
                    v = dd + 0.35 * b * (dd - g);
                }
                else if (mode == ConsoleStage::forward)
                {
                    const double e = shape (ch.forward, gainOfDb (24.0 * b) * zIn);
                    const double dd = d + e * b;
                    const double l = ch.forward4k (oversampling, dd, 4000.0 * u.consoleForwardHighScale);
                    const double g = ch.forward600 (oversampling, dd, 600.0 * u.consoleForwardLowScale);
                    const double gg = dd + 0.5 * b * (l - g);
                    const double h = ch.forward2k5 (oversampling, gg, 2500.0);
                    v = gg + 0.2 * b * (l - h);
                }
                else
                {
                    const double f = shape (ch.tape, gainOfDb (16.0 * b) * zIn);
                    const double l = ch.tapeHigh (oversampling, d + f * b, std::max (3500.0, 15000.0 - 10000.0 * b) * u.consoleTapeHighScale);
                    const double g = ch.tape60 (oversampling, l, 60.0 * u.consoleTapeLowScale);
                    const double gg = l + 0.25 * b * g;
                    ch.line[(size_t) k] = gg / (std::fabs (gg) * b * 0.3 + 1.0);

                    // The wow delays by up to 6 host samples, read between the two host samples around it.
                    const double delay = (wow + 1.0) * 0.5 * 6.0 * b;
                    const int older = (int) std::ceil (delay);
                    const double frac = older - delay;
                    const auto tap = [&] (int hostSamplesBack) {
                        return ch.line[(size_t) ((k - oversampling * hostSamplesBack + 4 * lineLength) % lineLength)];
                    };
                    const double r = (1.0 - frac) * tap (older) + frac * tap (older - 1);
                    v = r + 0.03 * b * r * r;
                }

                out[c] = ch.dc (v) * outputGain * w + x * (1.0 - w);
            }

            if (mode == ConsoleStage::tape)
            {
                k = (k + 1) % lineLength;
                phase = phase + 0.5 / fs;
                if (phase > 1.0)
                    phase = phase - 1.0;
            }
        }

        struct Channel
        {
            DcBlock dc;
            ReferenceAdaa warm { CurveFormula::asymTanh (0.7, 1.4) }, punch { CurveFormula::cubic() },
                          forward { CurveFormula::atan() }, tape { CurveFormula::tanh() };
            OnePole warmLow, warmHigh, punchLow, punchPresence, forward4k, forward600, forward2k5, tapeHigh, tape60;
            std::array<double, lineLength> line {};
            Late input;
        };

        ToleranceSet u;
        Smoother colour, wet;
        double outputGain;
        int k = 0;
        double phase = 0.0;
        std::array<Channel, 2> channels;
    };

    //==============================================================================
    /**
        The bus saturation at full mix with its drive gliding up from 0. It is never bypassed, so
        the wet amount stands at 1 at both ends of every block and the per-block wet ramp is flat.
    */
    struct SaturationModel : ModelBase
    {
        SaturationModel (int m, bool antiAliased, int factor, double drivePercent, const ToleranceSet& unit)
            : ModelBase { m, antiAliased, factor }, u (unit),
              drive (0.0, drivePercent, 0.010), mix (1.0, 1.0, 0.005),
              inputScale (gainOfDb (-unit.satOnsetDb)), outputScale (gainOfDb (unit.satOnsetDb))
        {}

        void frame (const double* in, double* out)
        {
            const double b = drive.next() / 100.0;
            const double mx = mix.next();
            const double g = 1.0;

            for (int c = 0; c < 2; ++c)
            {
                auto& ch = channels[(size_t) c];
                const double x = late (ch.input, in[c]);
                const double dry = (1.0 - b) * x;
                const double zIn = (u.satBias + in[c]) * inputScale;
                double v = 0.0;

                if (mode == BusSaturation::silk)
                {
                    const double f = shape (ch.silk, gainOfDb (18.0 * b) * zIn);
                    double w = f * outputScale * b + dry;
                    const double h = ch.silkHigh (oversampling, w, std::max (4000.0, 14000.0 - 8000.0 * b) * u.satSilkHighScale);
                    w = (1.0 - 0.3 * b) * w + 0.3 * b * h;
                    const double l = ch.silkLow (oversampling, w, 150.0 * u.satSilkLowScale);
                    v = w + 0.12 * b * l;
                }
                else if (mode == BusSaturation::drive)
                {
                    const double e = shape (ch.drive, gainOfDb (24.0 * b) * zIn) * outputScale;
                    const double a = std::clamp (0.2 + u.satDriveCubicOffset, 0.0, 0.5);
                    const double ev = (1.0 - a * b) * e + a * b * e * e * e;
                    v = b * std::clamp (ev, -1.5, 1.5) + dry;
                }
                else
                {
                    const double e = shape (ch.tape, gainOfDb (16.0 * b) * zIn);
                    const double h = ch.tapeHigh (oversampling, e * outputScale * b + dry, std::max (3000.0, 16000.0 - 10000.0 * b) * u.satTapeHighScale);
                    const double l = ch.tapeLow (oversampling, h, 60.0 * u.satTapeLowScale);

                    phase = phase + 5.5 * u.satFlutterRateScale / fs;
                    if (phase > 1.0)
                        phase = phase - 1.0;

                    double w = h + 0.3 * b * l;
                    w = w / (std::fabs (w) * b * 0.4 * u.satTapeSquashScale + 1.0);
                    const double theta = 6.2832 * phase;
                    const double m = w * (1.0 + 0.0015 * b * std::sin (theta) + 0.00045 * b * std::sin (2.0 * theta));
                    v = m + 0.04 * b * m * m;
                }

                out[c] = (x * (1.0 - mx) + mx * ch.dc (v)) * g + x * (1.0 - g);
            }
        }

        struct Channel
        {
            DcBlock dc;
            ReferenceAdaa silk { CurveFormula::asymTanh (0.75, 1.25) }, drive { CurveFormula::tanh() }, tape { CurveFormula::tanh() };
            OnePole silkHigh, silkLow, tapeHigh, tapeLow;
            Late input;
        };

        ToleranceSet u;
        Smoother drive, mix;
        double inputScale, outputScale;
        double phase = 0.0;
        std::array<Channel, 2> channels;
    };

    //==============================================================================
    enum class Stage { preamp, console, saturation };

    struct CurveCase
    {
        Stage stage;
        int mode;
        const char* name;
    };

    /** Which curves a stage runs, and the oversampling it is told it runs in. */
    struct Curves
    {
        bool adaa;
        int oversampling;
        const char* name;
    };

    constexpr double preampTrimDb = 2.0;

    struct StageRun
    {
        std::array<std::vector<float>, 2> output;
        int latency;
    };

    /**
        The stage's own output: parameters in place before preparation, so the drive (or colour)
        rises from 0 frame by frame and then, once its smoother has come to rest, runs on the
        stage's blockwise path. The saturation snaps its smoothers on preparation, so its drive is
        raised just after it to take the same route.

        A stage told it runs in 2x or 4x is still prepared at 48 kHz: its compensation depends on
        the factor alone, and at the oversampled rate every smoother and filter of the model would
        change and the smoothers would need four times the frames to come to rest.
    */
    StageRun runStage (const CurveCase& cc, double drive, const Curves& curves, const ToleranceSet& unit,
                       std::vector<float> left, std::vector<float> right)
    {
        // Odd lengths and lengths either side of the stages' 64-sample chunks.
        const int lengths[] = { 1, 63, 64, 65, 200, 512, 7, 1000, 129 };

        const auto runInBlocks = [&] (auto& stage)
        {
            size_t start = 0;
            for (size_t k = 0; start < left.size(); ++k)
            {
                const int n = (int) std::min<size_t> ((size_t) lengths[k % std::size (lengths)], left.size() - start);
                stage.process (left.data() + start, right.data() + start, n);
                start += (size_t) n;
            }
        };

        int latency = 0;

        if (cc.stage == Stage::preamp)
        {
            PreampStage s;
            s.setTolerances (unit);
            s.setAdaaEnabled (curves.adaa);
            s.setOversampling (curves.oversampling);
            s.setSettings (preampSettings (cc.mode, drive, preampTrimDb, false));
            s.prepare ({ fs });
            runInBlocks (s);
            latency = s.getLatencySamples();
        }
        else if (cc.stage == Stage::console)
        {
            ConsoleStage s;
            s.setTolerances (unit);
            s.setAdaaEnabled (curves.adaa);
            s.setOversampling (curves.oversampling);
            s.setSettings (consoleSettings (cc.mode, drive, false));
            s.prepare ({ fs });
            runInBlocks (s);
            latency = s.getLatencySamples();
        }
        else
        {
            BusSaturation s;
            s.setTolerances (unit);
            s.setAdaaEnabled (curves.adaa);
            s.setOversampling (curves.oversampling);
            s.setSettings (saturationSettings (cc.mode, 0.0, 100.0, false));
            s.prepare ({ fs });
            s.setSettings (saturationSettings (cc.mode, drive, 100.0, false));
            runInBlocks (s);
            latency = s.getLatencySamples();
        }

        return { { std::move (left), std::move (right) }, latency };
    }

    template <typename Model>
    std::array<std::vector<double>, 2> runModel (Model model, const std::vector<float>& left, const std::vector<float>& right)
    {
        std::array<std::vector<double>, 2> out { std::vector<double> (left.size()), std::vector<double> (left.size()) };

        for (size_t i = 0; i < left.size(); ++i)
        {
            const double in[2] = { left[i], right[i] };
            double y[2];
            model.frame (in, y);
            out[0][i] = y[0];
            out[1][i] = y[1];
        }

        return out;
    }

    std::array<std::vector<double>, 2> runReference (const CurveCase& cc, double drive, const Curves& curves, const ToleranceSet& unit,
                                                      const std::vector<float>& left, const std::vector<float>& right)
    {
        const bool adaa = curves.adaa;
        const int factor = curves.oversampling;

        switch (cc.stage)
        {
            case Stage::preamp:   return runModel (PreampModel (cc.mode, adaa, factor, drive, preampTrimDb, unit), left, right);
            case Stage::console:  return runModel (ConsoleModel (cc.mode, adaa, factor, drive, unit), left, right);
            default:              return runModel (SaturationModel (cc.mode, adaa, factor, drive, unit), left, right);
        }
    }

    /**
        Two sines under a slow swell from quiet to past full scale, a little noise, and still
        stretches (one of them silent) where the anti-aliased curves see no step and fall back to
        their direct value. The channels differ so that a channel mix-up shows.
    */
    std::vector<float> testSignal (int numSamples, std::uint32_t seed, double phase)
    {
        std::vector<float> x ((size_t) numSamples);
        std::uint32_t state = seed;

        for (int i = 0; i < numSamples; ++i)
        {
            state = state * 1664525u + 1013904223u;
            const double noise = (double) (state >> 8) / 8388608.0 - 1.0;
            const double t = i / fs;
            const double swell = 0.6 + 0.5 * std::sin (test::twoPi * 1.3 * t + phase);
            const double tones = 0.6 * std::sin (test::twoPi * 110.0 * t + phase) + 0.35 * std::sin (test::twoPi * 2750.0 * t + 1.0);
            x[(size_t) i] = (float) (swell * tones + 0.02 * noise);
        }

        for (int start = 3000; start + 150 < numSamples; start += 7000)
            std::fill (x.begin() + start, x.begin() + start + 150, start == 10000 ? 0.0f : x[(size_t) start - 1]);

        return x;
    }

    /**
        A single-precision sample lies up to half a step of its own size from the exact value. One
        whole step, never finer than at full scale, leaves room for the same double-precision
        arithmetic done in another order and chunked, and for nothing else: an exact 2 pi in place
        of 6.2832 in one filter already shows as several steps.
    */
    double allowedError (double reference)     { return std::ldexp (std::max (1.0, std::fabs (reference)), -23); }

    /** The sample furthest out of its allowance. */
    struct Deviation
    {
        double excess = 0.0, stage = 0.0, reference = 0.0;
        size_t at = 0;
        int channel = 0;
    };
}

//==============================================================================
TEST (CurveTable, EveryColouredCurveFollowsItsFormulasSampleBySample)
{
    const CurveCase cases[] = {
        { Stage::preamp,     PreampStage::warm,      "preamp Warm" },
        { Stage::preamp,     PreampStage::hot,       "preamp Hot" },
        { Stage::preamp,     PreampStage::valve,     "preamp Valve" },
        { Stage::console,    ConsoleStage::warm,     "console Warm" },
        { Stage::console,    ConsoleStage::punch,    "console Punch" },
        { Stage::console,    ConsoleStage::forward,  "console Forward" },
        { Stage::console,    ConsoleStage::tape,     "console Tape" },
        { Stage::saturation, BusSaturation::silk,    "saturation Silk" },
        { Stage::saturation, BusSaturation::drive,   "saturation Drive" },
        { Stage::saturation, BusSaturation::tape,    "saturation Tape" },
    };

    // The average unit, and two serials whose character sits well off centre with opposite signs
    // in the biases, the onset and the console's input offset.
    const std::pair<const char*, ToleranceSet> units[] = {
        { "default unit", ToleranceSet() },
        { "serial 7",     deriveToleranceSet (7) },
        { "serial 31337", deriveToleranceSet (31337) },
    };

    // The direct curves, and the anti-aliased ones on their own and compensated inside 2x and 4x.
    const Curves curveKinds[] = {
        { false, 1, "direct" },
        { true,  1, "anti-aliased" },
        { true,  2, "anti-aliased in 2x" },
        { true,  4, "anti-aliased in 4x" },
    };

    // 40000 frames: the 20 ms smoothers come to rest after about 29000, so every stage spends
    // its last stretch on its blockwise path.
    constexpr int numSamples = 40000;
    const auto left = testSignal (numSamples, 11u, 0.0);
    const auto right = testSignal (numSamples, 29u, 2.0);

    for (const auto& cc : cases)
        for (const double drive : { 50.0, 100.0 })
            for (const auto& curves : curveKinds)
                for (const auto& [unitName, unit] : units)
                {
                    const auto run = runStage (cc, drive, curves, unit, left, right);
                    const auto& stage = run.output;
                    const auto reference = runReference (cc, drive, curves, unit, left, right);

                    // The delay the model gives the dry share is the one the host is told of.
                    const bool compensated = curves.adaa && curves.oversampling > 1;
                    EXPECT_EQ (run.latency, compensated ? compensationDelay : 0) << cc.name << ", " << curves.name;

                    Deviation dev;
                    for (int c = 0; c < 2; ++c)
                        for (size_t i = 0; i < left.size(); ++i)
                        {
                            const double y = stage[(size_t) c][i], expected = reference[(size_t) c][i];
                            const double excess = std::fabs (y - expected) / allowedError (expected);
                            if (! (excess <= dev.excess))
                                dev = { excess, y, expected, i, c };
                        }

                    EXPECT_LE (dev.excess, 1.0)
                        << cc.name << ", drive " << drive << ", " << curves.name << ", " << unitName
                        << ": sample " << dev.at << (dev.channel == 0 ? " left" : " right") << " is " << dev.stage
                        << ", the formulas give " << dev.reference << " (" << dev.excess << " times the allowance)";
                }
}

//==============================================================================
namespace
{
    // 0 and a step from it too small for the quotient, a step five times the smallest one that
    // takes the quotient (0.37 to 0.3700005), both sides of the cubic's knees, and far out where
    // tanh and exp saturate and the valve's exponent is clamped.
    const double curveInputs[] = { 0.0, 1.0e-9, 1.0e-3, -1.0e-3, 0.37, 0.3700005, -0.37, 1.0, -1.0, 1.25, -2.5, 25.0, -25.0, 800.0, -800.0 };

    /**
        The curve class against its formulas at every input: the direct curve; from rest (x1 = 0)
        one step to the input, which is the mean of f over [0, x], that is (F (x) - F (0)) / x; and
        all inputs in a row, each twice, so that every step crosses 0 or a knee and every repeat
        takes the direct fallback.
    */
    template <typename Adaa>
    void expectFollowsFormulas (const char* name, const Adaa& atRest, const CurveFormula& formula)
    {
        const auto expectQuotient = [&] (double y, double x, double from, double expected, const char* what)
        {
            // The quotient of two antiderivative values loses their rounding (and lc's, near ln 2)
            // over the step.
            const double step = std::max (std::fabs (x - from), 1.0e-7);
            const double slack = 1.0e-13 + 8.0 * eps * (1.0 + std::fabs (formula.Fp (x)) + std::fabs (formula.Fp (from))
                                                              + std::fabs (formula.Fn (x)) + std::fabs (formula.Fn (from))) / step;
            EXPECT_NEAR (y, expected, slack) << name << ' ' << what << " from " << from << " to " << x;
        };

        for (const double x : curveInputs)
        {
            EXPECT_NEAR (atRest.direct (x), formula.f (x), 2.0 * eps * std::max (1.0, std::fabs (formula.f (x)))) << name << " f (" << x << ")";

            Adaa curve = atRest;
            ReferenceAdaa reference (formula);
            expectQuotient (curve.process (x), x, 0.0, reference.process (x, 1), "first step");
        }

        Adaa curve = atRest;
        ReferenceAdaa reference (formula);
        double previous = 0.0;

        for (const double x : curveInputs)
            for (int repeat = 0; repeat < 2; ++repeat)
            {
                expectQuotient (curve.process (x), x, previous, reference.process (x, 1), repeat == 0 ? "step" : "repeat");
                previous = x;
            }
    }
}

TEST (CurveTable, CurvesAndAntiderivativesFollowTheirFormulas)
{
    expectFollowsFormulas ("tanh",               AdaaTanh(),                CurveFormula::tanh());
    expectFollowsFormulas ("asymTanh 0.7/1.3",   AdaaAsymTanh (0.7, 1.3),   CurveFormula::asymTanh (0.7, 1.3));
    expectFollowsFormulas ("asymTanh 0.75/1.25", AdaaAsymTanh (0.75, 1.25), CurveFormula::asymTanh (0.75, 1.25));
    expectFollowsFormulas ("asymTanh 0.7/1.4",   AdaaAsymTanh (0.7, 1.4),   CurveFormula::asymTanh (0.7, 1.4));
    expectFollowsFormulas ("valve",              AdaaValve(),               CurveFormula::valve());
    expectFollowsFormulas ("cubic",              AdaaCubic(),               CurveFormula::cubic());
    expectFollowsFormulas ("atan",               AdaaAtan(),                CurveFormula::atan());
}

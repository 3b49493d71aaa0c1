#pragma once

#include "dsp/DspMath.h"
#include "dsp/VectorMath.h"

#include <algorithm>
#include <array>

namespace zmox
{

/** log (cosh (z)) without overflow for large |z|. */
inline double logCosh (double z) noexcept
{
    const double a = std::fabs (z);
    return a + std::log1p (std::exp (-2.0 * a)) - 0.6931471805599453;
}

/** logCosh over an array, with the exp and log1p taken a block at a time. out must not be z. */
inline void logCoshBlock (const double* z, double* out, int n) noexcept
{
    for (int i = 0; i < n; ++i)
        out[i] = -2.0 * std::fabs (z[i]);

    vecmath::exp (out, out, n);
    vecmath::log1p (out, out, n);

    for (int i = 0; i < n; ++i)
        out[i] = std::fabs (z[i]) + out[i] - 0.6931471805599453;
}

/** Below this input difference the difference quotient is numerically useless; the direct curve is used. */
inline constexpr double adaaMinDelta = 1.0e-7;

/** The most samples one call of a curve's block functions (processBlock, directBlock) takes. */
inline constexpr int adaaMaxBlock = 64;

/**
    Where a step of the input is too small for its difference quotient to mean anything, the
    direct curve's value replaces the quotient, as a curve's process() does: q[i] belongs to the
    step from x[i - 1] (xPrevious for i = 0) to x[i]. Such steps are rare in moving audio, so a
    pass that vectorises looks for them before the frame-by-frame one that mends them.
*/
template <typename Direct>
void useDirectForSmallSteps (const double* x, double xPrevious, double* q, int n, Direct&& direct) noexcept
{
    int smallSteps = std::fabs (x[0] - xPrevious) > adaaMinDelta ? 0 : 1;
    for (int i = 1; i < n; ++i)
        smallSteps += std::fabs (x[i] - x[i - 1]) > adaaMinDelta ? 0 : 1;

    if (smallSteps == 0)
        return;

    if (! (std::fabs (x[0] - xPrevious) > adaaMinDelta))
        q[0] = direct (x[0]);

    for (int i = 1; i < n; ++i)
        if (! (std::fabs (x[i] - x[i - 1]) > adaaMinDelta))
            q[i] = direct (x[i]);
}

/**
    The delay, in the stage's own samples, of an anti-aliased curve with its compensation
    (AdaaCompensation): two host samples at 2x, one at 4x. A stage mixes the curve with its input
    delayed by as much.
*/
inline constexpr int adaaCompensationDelay = 4;

/**
    Antiderivative anti-aliasing averages: where a curve is nearly straight it acts as
    (1 + z^-1) / 2 on the samples, half a sample late and rolling off towards the top of the band
    (1.9 dB down at 18 kHz in 2x oversampling); where it is driven hard, its output is the curve
    averaged over one sample, a smaller loss (sin (w/2) / (w/2), 0.6 dB there). Inside 2x or 4x
    oversampling the audio band is a small part of the spectrum, so two short symmetric filters
    can give both back: behind the curve, [q, 1 - 2q, q] with q = -1/24 lifts what averaging
    takes from a driven curve; in front of it, six taps lift what the straight case loses beyond
    that. Filters and curve together delay by exactly adaaCompensationDelay samples and stay
    within 0.09 dB (2x) and 0.002 dB (4x) of flat up to 20 kHz at host rates from 44.1 kHz
    where the curve is straight, and within 0.15 dB (2x) and 0.01 dB (4x) where it is driven
    hard. The filter in front does not lift a hard-driven curve's output, whose level no longer
    follows its input's. At any other factor both pass unchanged.
*/
class AdaaCompensation
{
public:
    static constexpr int preTaps = 6;

    /** 2 or 4: the filters for that oversampling; anything else: off. Keeps the histories. */
    void setFactor (int factor) noexcept
    {
        taps = factor == 2 ? taps2x : (factor == 4 ? taps4x : nullptr);
    }

    bool isActive() const noexcept      { return taps != nullptr; }

    /** The filter in front of the curve, one sample. */
    double pre (double x) noexcept
    {
        if (taps == nullptr)
            return x;

        double out = taps[0] * x;
        for (int k = 1; k < preTaps; ++k)
            out += taps[k] * inputs[(size_t) (preTaps - 1 - k)];

        std::copy (inputs.begin() + 1, inputs.end(), inputs.begin());
        inputs.back() = x;
        return out;
    }

    /** pre() over n <= adaaMaxBlock samples, from input into x (not the same array). */
    void preBlock (const double* input, double* x, int n) noexcept
    {
        if (taps == nullptr)
        {
            std::copy (input, input + n, x);
            return;
        }

        // The first outputs reach back into the history: those run over a short line of the
        // history and the block's first samples; the rest read the block where it is.
        constexpr int past = preTaps - 1;
        const int head = std::min (n, past);
        double line[2 * past];
        std::copy (inputs.begin(), inputs.end(), line);
        for (int i = 0; i < head; ++i)
            line[past + i] = input[i];

        for (int i = 0; i < head; ++i)
            x[i] = filterAt (line + past + i);

        for (int i = past; i < n; ++i)
            x[i] = filterAt (input + i);

        // The newest preTaps - 1 samples of the history and the block, oldest first.
        if (n >= past)
            std::copy (input + n - past, input + n, inputs.begin());
        else
            std::copy (line + n, line + n + past, inputs.begin());
    }

    /** The filter behind the curve, one sample. */
    double post (double y) noexcept
    {
        if (taps == nullptr)
            return y;

        const double out = postEdge * (y + outputs[0]) + postCentre * outputs[1];
        outputs[0] = outputs[1];
        outputs[1] = y;
        return out;
    }

    /** post() over n <= adaaMaxBlock samples, from y into out (not the same array). */
    void postBlock (const double* y, double* out, int n) noexcept
    {
        if (n <= 0)
            return;

        if (taps == nullptr)
        {
            std::copy (y, y + n, out);
            return;
        }

        out[0] = postEdge * (y[0] + outputs[0]) + postCentre * outputs[1];
        if (n > 1)
            out[1] = postEdge * (y[1] + outputs[1]) + postCentre * y[0];

        for (int i = 2; i < n; ++i)
            out[i] = postEdge * (y[i] + y[i - 2]) + postCentre * y[i - 1];

        outputs[0] = n > 1 ? y[n - 2] : outputs[1];
        outputs[1] = y[n - 1];
    }

    /** The histories of a silent input: every curve gives 0 for 0. */
    void reset() noexcept
    {
        inputs.fill (0.0);
        outputs.fill (0.0);
    }

    void clearIfNotFinite() noexcept
    {
        for (auto v : inputs)
            if (! std::isfinite (v))
                return reset();
        for (auto v : outputs)
            if (! std::isfinite (v))
                return reset();
    }

private:
    static constexpr double postEdge = -1.0 / 24.0, postCentre = 1.0 + 2.0 / 24.0;

    /** The filter in front at the sample *newest points to, whose preTaps - 1 predecessors precede it. */
    double filterAt (const double* newest) const noexcept
    {
        double out = 0.0;
        for (int k = 0; k < preTaps; ++k)
            out += taps[k] * newest[-k];
        return out;
    }

    // Least-squares fits of (taps * (1 + z^-1) / 2 * [q, 1 - 2q, q]) to z^-4 up to 20 kHz at
    // 44.1 kHz x factor, scaled to unity at DC.
    static constexpr double taps2x[preTaps] = {
         0.058427142187061548, -0.25523105628848886, 0.69680391410142728,
         0.69680391410142728, -0.25523105628848886, 0.058427142187061548 };
    static constexpr double taps4x[preTaps] = {
         0.032562943879056665, -0.20077312510051054, 0.66821018122145381,
         0.66821018122145381, -0.20077312510051054, 0.032562943879056665 };

    const double* taps = nullptr;
    std::array<double, preTaps - 1> inputs {};   // oldest first
    std::array<double, 2> outputs {};            // the curve's last two outputs, oldest first
};

/**
    The input of a stage whose curves are compensated, delayed by adaaCompensationDelay so that
    the dry share, the filters after the curve and the bypass blend meet the curve in phase.
    With no delay set it passes the input through.
*/
class AdaaAlignment
{
public:
    void setActive (bool shouldDelay) noexcept  { active = shouldDelay; }
    bool isActive() const noexcept              { return active; }

    double push (double x) noexcept
    {
        if (! active)
            return x;

        const double out = line[(size_t) position];
        line[(size_t) position] = x;
        position = (position + 1) % adaaCompensationDelay;
        return out;
    }

    /** The free samples a window takes in front of its chunk (see delayBlock()). */
    static constexpr int windowLead = adaaCompensationDelay;

    /**
        push() over a chunk of n <= adaaMaxBlock samples, without moving it: the chunk stands in
        window[windowLead ...]; returns where its n delayed samples begin. With the delay active
        that is the window's start, its lead filled with the line.
    */
    const double* delayBlock (double* window, int n) noexcept
    {
        if (! active)
            return window + windowLead;

        for (int k = 0; k < adaaCompensationDelay; ++k)
            window[k] = line[(size_t) ((position + k) % adaaCompensationDelay)];

        // The newest adaaCompensationDelay samples of the window, oldest first.
        for (int k = 0; k < adaaCompensationDelay; ++k)
            line[(size_t) k] = window[n + k];

        position = 0;
        return window;
    }

    void reset() noexcept
    {
        line.fill (0.0);
        position = 0;
    }

    void clearIfNotFinite() noexcept
    {
        for (auto v : line)
            if (! std::isfinite (v))
            {
                reset();
                return;
            }
    }

private:
    std::array<double, adaaCompensationDelay> line {};
    int position = 0;
    bool active = false;
};

//==============================================================================
/**
    First-order antiderivative anti-aliasing of a smooth curve, one channel.
    Shape provides static f (x) (the direct curve) and F (x) (its antiderivative).
*/
template <typename Shape>
class AdaaCurve
{
public:
    AdaaCurve() noexcept    { reset(); }

    static double direct (double x) noexcept    { return Shape::f (x); }

    /** direct() over an array (Eco's curves), on vector maths where the shape has it. */
    static void directBlock (const double* x, double* y, int n) noexcept    { Shape::curveBlock (x, y, n); }

    /** 2 or 4: lift the averaging's roll-off for that oversampling (AdaaCompensation); else off. */
    void setCompensation (int factor) noexcept  { compensation.setFactor (factor); }

    double process (double input) noexcept
    {
        const double x = compensation.pre (input);
        const double fx = Shape::F (x);
        const double d = x - x1;
        const double y = std::fabs (d) > adaaMinDelta ? (fx - f1) / d : Shape::f (x);
        x1 = x;
        f1 = fx;
        return compensation.post (y);
    }

    /**
        process() over up to adaaMaxBlock samples, y[i] for x[i]: the antiderivatives and the
        difference quotients are computed for the whole block at once, which is where the time goes.
    */
    void processBlock (const double* input, double* y, int n) noexcept
    {
        if (n <= 0)
            return;

        double x[adaaMaxBlock], fx[adaaMaxBlock], q[adaaMaxBlock];
        compensation.preBlock (input, x, n);
        Shape::antiderivatives (x, fx, n);

        q[0] = (fx[0] - f1) / (x[0] - x1);
        for (int i = 1; i < n; ++i)
            q[i] = (fx[i] - fx[i - 1]) / (x[i] - x[i - 1]);

        useDirectForSmallSteps (x, x1, q, n, [] (double v) { return Shape::f (v); });

        x1 = x[n - 1];
        f1 = fx[n - 1];
        compensation.postBlock (q, y, n);
    }

    /** The memory a zero input leaves behind. */
    void reset() noexcept
    {
        x1 = 0.0;
        f1 = Shape::F (0.0);
        compensation.reset();
    }

    void clearIfNotFinite() noexcept
    {
        if (! (std::isfinite (x1) && std::isfinite (f1)))
            reset();
        compensation.clearIfNotFinite();
    }

private:
    double x1 = 0.0, f1 = 0.0;
    AdaaCompensation compensation;
};

struct TanhShape
{
    static double f (double x) noexcept     { return std::tanh (x); }
    static double F (double x) noexcept     { return logCosh (x); }

    static void antiderivatives (const double* x, double* out, int n) noexcept  { logCoshBlock (x, out, n); }
    static void curveBlock (const double* x, double* out, int n) noexcept       { vecmath::tanh (x, out, n); }
};

/** The block functions of a shape without vector maths: its scalar formulas in a loop. */
template <typename Shape>
struct ScalarShapeBlocks
{
    static void antiderivatives (const double* x, double* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = Shape::F (x[i]);
    }

    static void curveBlock (const double* x, double* out, int n) noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = Shape::f (x[i]);
    }
};

struct CubicShape : ScalarShapeBlocks<CubicShape>
{
    static double f (double x) noexcept
    {
        if (x > 1.0)   return 2.0 / 3.0;
        if (x < -1.0)  return -2.0 / 3.0;
        return x - x * x * x / 3.0;
    }

    static double F (double x) noexcept
    {
        if (x > 1.0)   return 2.0 * x / 3.0 - 0.25;
        if (x < -1.0)  return -2.0 * x / 3.0 - 0.25;
        const double x2 = x * x;
        return x2 / 2.0 - x2 * x2 / 12.0;
    }
};

struct AtanShape : ScalarShapeBlocks<AtanShape>
{
    static constexpr double scale = 0.6366197723675814;   // 2 / pi: the curve approaches +-1

    static double f (double x) noexcept     { return scale * std::atan (x); }
    static double F (double x) noexcept     { return scale * (x * std::atan (x) - 0.5 * std::log1p (x * x)); }
};

using AdaaTanh  = AdaaCurve<TanhShape>;
using AdaaCubic = AdaaCurve<CubicShape>;
using AdaaAtan  = AdaaCurve<AtanShape>;

//==============================================================================
/**
    Anti-aliasing of a curve made of two pieces that meet at 0, one channel.

    A difference quotient across 0 is split at 0 so that each piece is integrated by its own
    antiderivative. Only the antiderivative of x1's own piece is ever needed, so only that one
    is kept.
*/
template <typename Derived>
class AdaaPiecewise
{
public:
    double direct (double x) const noexcept
    {
        return x >= 0.0 ? self().fp (x) : self().fn (x);
    }

    /** direct() over an array (Eco's curves), on vector maths. */
    void directBlock (const double* x, double* y, int n) const noexcept    { self().curveBlock (x, y, n); }

    double process (double input) noexcept
    {
        const double x = compensation.pre (input);
        const bool positive = x >= 0.0;
        const double fx = positive ? self().Fp (x) : self().Fn (x);
        const double d = x - x1;
        double y;

        if (std::fabs (d) > adaaMinDelta)
        {
            if (positive == x1Positive)
                y = (fx - f1) / d;
            else if (positive)
                y = (fx - self().Fp0() + self().Fn0() - f1) / d;
            else
                y = (fx - self().Fn0() + self().Fp0() - f1) / d;
        }
        else
        {
            y = positive ? self().fp (x) : self().fn (x);
        }

        x1 = x;
        f1 = fx;
        x1Positive = positive;
        return compensation.post (y);
    }

    /** 2 or 4: lift the averaging's roll-off for that oversampling (AdaaCompensation); else off. */
    void setCompensation (int factor) noexcept  { compensation.setFactor (factor); }

    /** process() over up to adaaMaxBlock samples; see AdaaCurve::processBlock(). */
    void processBlock (const double* input, double* y, int n) noexcept
    {
        if (n <= 0)
            return;

        double x[adaaMaxBlock], fx[adaaMaxBlock], q[adaaMaxBlock];
        compensation.preBlock (input, x, n);
        self().antiderivatives (x, fx, n);

        // x1Positive always equals x1 >= 0, so the previous sample's piece is read off its value.
        q[0] = quotient (x[0], fx[0], x1, f1);
        for (int i = 1; i < n; ++i)
            q[i] = quotient (x[i], fx[i], x[i - 1], fx[i - 1]);

        useDirectForSmallSteps (x, x1, q, n, [this] (double v) { return direct (v); });

        x1 = x[n - 1];
        f1 = fx[n - 1];
        x1Positive = x1 >= 0.0;
        compensation.postBlock (q, y, n);
    }

    void reset() noexcept
    {
        x1 = 0.0;
        f1 = self().Fp (0.0);
        x1Positive = true;
        compensation.reset();
    }

    void clearIfNotFinite() noexcept
    {
        if (! (std::isfinite (x1) && std::isfinite (f1)))
            reset();
        compensation.clearIfNotFinite();
    }

private:
    const Derived& self() const noexcept    { return static_cast<const Derived&> (*this); }

    // The difference quotient of process(), written without branches so the block loop vectorises.
    double quotient (double x, double fx, double xp, double fp) const noexcept
    {
        const bool positive = x >= 0.0, previousPositive = xp >= 0.0;
        const double same = fx - fp;
        const double up = fx - self().Fp0() + self().Fn0() - fp;
        const double down = fx - self().Fn0() + self().Fp0() - fp;
        return (positive == previousPositive ? same : (positive ? up : down)) / (x - xp);
    }

    double x1 = 0.0, f1 = 0.0;
    bool x1Positive = true;
    AdaaCompensation compensation;
};

/** tanh with a different slope on each half-wave: the source of even harmonics. */
class AdaaAsymTanh : public AdaaPiecewise<AdaaAsymTanh>
{
public:
    AdaaAsymTanh (double positiveSlope = 1.0, double negativeSlope = 1.0) noexcept
        : kp (positiveSlope), kn (negativeSlope)
    {
        reset();
    }

    double fp (double x) const noexcept     { return std::tanh (kp * x); }
    double fn (double x) const noexcept     { return std::tanh (kn * x); }
    double Fp (double x) const noexcept     { return logCosh (kp * x) / kp; }
    double Fn (double x) const noexcept     { return logCosh (kn * x) / kn; }
    double Fp0() const noexcept             { return 0.0; }
    double Fn0() const noexcept             { return 0.0; }

    void antiderivatives (const double* x, double* out, int n) const noexcept
    {
        double z[adaaMaxBlock];

        for (int i = 0; i < n; ++i)
            z[i] = (x[i] >= 0.0 ? kp : kn) * x[i];

        logCoshBlock (z, out, n);

        for (int i = 0; i < n; ++i)
            out[i] /= x[i] >= 0.0 ? kp : kn;
    }

    void curveBlock (const double* x, double* out, int n) const noexcept
    {
        for (int i = 0; i < n; ++i)
            out[i] = (x[i] >= 0.0 ? kp : kn) * x[i];

        vecmath::tanh (out, out, n);
    }

private:
    double kp, kn;
};

/** Triode-like: soft exponential approach on the positive side, harder tanh on the negative side. */
class AdaaValve : public AdaaPiecewise<AdaaValve>
{
public:
    AdaaValve() noexcept    { reset(); }

    double fp (double x) const noexcept     { return 1.0 - std::exp (-0.6 * x); }
    double fn (double x) const noexcept     { return std::tanh (1.5 * x); }
    double Fp (double x) const noexcept     { return x + std::exp (std::clamp (-0.6 * x, -10.0, 10.0)) / 0.6; }
    double Fn (double x) const noexcept     { return logCosh (1.5 * x) / 1.5; }
    double Fp0() const noexcept             { return 1.0 / 0.6; }
    double Fn0() const noexcept             { return 0.0; }

    /** Fp and Fn share one exp per sample: of the clamped exponent above 0, of logCosh's below. */
    void antiderivatives (const double* x, double* out, int n) const noexcept
    {
        double e[adaaMaxBlock];

        for (int i = 0; i < n; ++i)
            e[i] = x[i] >= 0.0 ? std::clamp (-0.6 * x[i], -10.0, 10.0) : -2.0 * std::fabs (1.5 * x[i]);

        vecmath::exp (e, e, n);
        vecmath::log1p (e, out, n);

        // One division per sample: each piece's dividend over its own divisor, then the positive
        // piece's x added, the same operations as Fp and Fn.
        for (int i = 0; i < n; ++i)
        {
            const bool positive = x[i] >= 0.0;
            const double share = (positive ? e[i] : std::fabs (1.5 * x[i]) + out[i] - 0.6931471805599453) / (positive ? 0.6 : 1.5);
            out[i] = positive ? x[i] + share : share;
        }
    }

    void curveBlock (const double* x, double* out, int n) const noexcept
    {
        double e[adaaMaxBlock];

        for (int i = 0; i < n; ++i)
        {
            e[i] = -0.6 * x[i];
            out[i] = 1.5 * x[i];
        }

        vecmath::exp (e, e, n);
        vecmath::tanh (out, out, n);

        for (int i = 0; i < n; ++i)
            out[i] = x[i] >= 0.0 ? 1.0 - e[i] : out[i];
    }
};

} // namespace zmox

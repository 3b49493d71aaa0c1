#pragma once

#include "dsp/DspMath.h"
#include "dsp/VectorMath.h"

#include <algorithm>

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
    A settled stage's pass over one chunk of n <= adaaMaxBlock frames of one or two channels.
    First, per channel, the value each sample keeps (input (c, i)) and the curve over the whole
    chunk (shape (c, z, shaped, n) with z[i] = drive (kept)); then the frames, with the channels
    side by side so that their filter recursions overlap in the CPU (frame (c, i, kept, shaped)).
*/
template <typename Input, typename Drive, typename Shape, typename Frame>
void runCurveChunk (int numChannels, int n, Input&& input, Drive&& drive, Shape&& shape, Frame&& frame) noexcept
{
    double kept[2][adaaMaxBlock], shaped[2][adaaMaxBlock];

    for (int c = 0; c < numChannels; ++c)
    {
        double z[adaaMaxBlock];

        for (int i = 0; i < n; ++i)
        {
            kept[c][i] = input (c, i);
            z[i] = drive (kept[c][i]);
        }

        shape (c, z, shaped[c], n);
    }

    for (int i = 0; i < n; ++i)
        for (int c = 0; c < numChannels; ++c)
            frame (c, i, kept[c][i], shaped[c][i]);
}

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

    double process (double x) noexcept
    {
        const double fx = Shape::F (x);
        const double d = x - x1;
        const double y = std::fabs (d) > adaaMinDelta ? (fx - f1) / d : Shape::f (x);
        x1 = x;
        f1 = fx;
        return y;
    }

    /**
        process() over up to adaaMaxBlock samples, y[i] for x[i]: the antiderivatives and the
        difference quotients are computed for the whole block at once, which is where the time goes.
    */
    void processBlock (const double* x, double* y, int n) noexcept
    {
        if (n <= 0)
            return;

        double fx[adaaMaxBlock];
        Shape::antiderivatives (x, fx, n);

        y[0] = (fx[0] - f1) / (x[0] - x1);
        for (int i = 1; i < n; ++i)
            y[i] = (fx[i] - fx[i - 1]) / (x[i] - x[i - 1]);

        // Where the step was too small the quotient is discarded for the direct curve, as in process().
        if (! (std::fabs (x[0] - x1) > adaaMinDelta))
            y[0] = Shape::f (x[0]);

        for (int i = 1; i < n; ++i)
            if (! (std::fabs (x[i] - x[i - 1]) > adaaMinDelta))
                y[i] = Shape::f (x[i]);

        x1 = x[n - 1];
        f1 = fx[n - 1];
    }

    /** The memory a zero input leaves behind. */
    void reset() noexcept
    {
        x1 = 0.0;
        f1 = Shape::F (0.0);
    }

    void clearIfNotFinite() noexcept
    {
        if (! (std::isfinite (x1) && std::isfinite (f1)))
            reset();
    }

private:
    double x1 = 0.0, f1 = 0.0;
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

    double process (double x) noexcept
    {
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
        return y;
    }

    /** process() over up to adaaMaxBlock samples; see AdaaCurve::processBlock(). */
    void processBlock (const double* x, double* y, int n) noexcept
    {
        if (n <= 0)
            return;

        double fx[adaaMaxBlock];
        self().antiderivatives (x, fx, n);

        // x1Positive always equals x1 >= 0, so the previous sample's piece is read off its value.
        y[0] = quotient (x[0], fx[0], x1, f1);
        for (int i = 1; i < n; ++i)
            y[i] = quotient (x[i], fx[i], x[i - 1], fx[i - 1]);

        if (! (std::fabs (x[0] - x1) > adaaMinDelta))
            y[0] = direct (x[0]);

        for (int i = 1; i < n; ++i)
            if (! (std::fabs (x[i] - x[i - 1]) > adaaMinDelta))
                y[i] = direct (x[i]);

        x1 = x[n - 1];
        f1 = fx[n - 1];
        x1Positive = x1 >= 0.0;
    }

    void reset() noexcept
    {
        x1 = 0.0;
        f1 = self().Fp (0.0);
        x1Positive = true;
    }

    void clearIfNotFinite() noexcept
    {
        if (! (std::isfinite (x1) && std::isfinite (f1)))
            reset();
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

        for (int i = 0; i < n; ++i)
            out[i] = x[i] >= 0.0 ? x[i] + e[i] / 0.6
                                 : (std::fabs (1.5 * x[i]) + out[i] - 0.6931471805599453) / 1.5;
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

#pragma once

#include "dsp/DspMath.h"

#include <algorithm>

namespace zmox
{

/** log (cosh (z)) without overflow for large |z|. */
inline double logCosh (double z) noexcept
{
    const double a = std::fabs (z);
    return a + std::log1p (std::exp (-2.0 * a)) - 0.6931471805599453;
}

/** Below this input difference the difference quotient is numerically useless; the direct curve is used. */
inline constexpr double adaaMinDelta = 1.0e-7;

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

    double process (double x) noexcept
    {
        const double fx = Shape::F (x);
        const double d = x - x1;
        const double y = std::fabs (d) > adaaMinDelta ? (fx - f1) / d : Shape::f (x);
        x1 = x;
        f1 = fx;
        return y;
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
};

struct CubicShape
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

struct AtanShape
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
};

} // namespace zmox

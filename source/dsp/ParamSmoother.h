#pragma once

#include <array>
#include <cmath>

namespace zmox
{

/** One-pole smoothing of a control value, stepped once per sample. */
class ParamSmoother
{
public:
    /** c = 1 - exp(-1 / (fs * tau)); before the first preparation the coefficient is 0.01. */
    void prepare (double sampleRate, double tauSeconds) noexcept
    {
        setCoefficient (1.0 - std::exp (-1.0 / (sampleRate * tauSeconds)));
    }

    void setCoefficient (double c) noexcept     { coefficient = c; }

    double getCoefficient() const noexcept      { return coefficient; }

    /** A target that is not finite is ignored: one bad automation value must not silence the rack for good. */
    void setTarget (double newTarget) noexcept
    {
        if (std::isfinite (newTarget))
            target = newTarget;
    }

    double next() noexcept
    {
        current += (target - current) * coefficient;
        return current;
    }

    /** n steps at once, bit-identical to n calls of next(); settled smoothers stop early. */
    double skip (int n) noexcept
    {
        // A step that leaves the value where it is leaves it there for good, also where rounding
        // holds it an ulp short of the target (the steps would otherwise run on every block).
        for (int i = 0; i < n; ++i)
        {
            const double stepped = current + (target - current) * coefficient;
            if (stepped == current)
                break;
            current = stepped;
        }
        return current;
    }

    /** The next n values of next(), bit for bit; a settled smoother's are one value, without a step each. */
    void fill (double* out, int n) noexcept
    {
        if (isSettled())
        {
            for (int i = 0; i < n; ++i)
                out[i] = current;
            return;
        }

        for (int i = 0; i < n; ++i)
            out[i] = next();
    }

    /** True when another step would leave the value exactly where it is, so it stays there. */
    bool isSettled() const noexcept     { return current + (target - current) * coefficient == current; }

    void snap() noexcept                         { current = target; }
    void setCurrentAndTarget (double v) noexcept { if (std::isfinite (v)) current = target = v; }

    double getCurrent() const noexcept  { return current; }
    double getTarget() const noexcept   { return target; }

protected:
    double current = 0.0, target = 0.0, coefficient = 0.01;
};

/**
    A smoother whose values can also be taken a chunk at a time (ramp()). Only such smoothers
    carry the table of decay powers, rebuilt whenever the coefficient changes: a tier switch
    re-prepares every stage on the audio thread, and the other smoothers need no table.
*/
class RampSmoother : private ParamSmoother
{
public:
    /** The most values one ramp() gives. */
    static constexpr int maxRamp = 64;

    RampSmoother() noexcept     { fillDecay(); }

    void prepare (double sampleRate, double tauSeconds) noexcept
    {
        ParamSmoother::prepare (sampleRate, tauSeconds);
        fillDecay();
    }

    void setCoefficient (double c) noexcept
    {
        ParamSmoother::setCoefficient (c);
        fillDecay();
    }

    using ParamSmoother::getCoefficient;
    using ParamSmoother::setTarget;
    using ParamSmoother::next;
    using ParamSmoother::skip;
    using ParamSmoother::fill;
    using ParamSmoother::isSettled;
    using ParamSmoother::snap;
    using ParamSmoother::setCurrentAndTarget;
    using ParamSmoother::getCurrent;
    using ParamSmoother::getTarget;

    /**
        The next n <= maxRamp values of next() at once, without each waiting on the one before:
        value i is the target less the distance still to go decayed by (1 - c)^(i + 1), which is
        what the steps compute. The two part only by rounding: by less than 1e-13 of the distance
        plus an ulp of the values per step, as each step rounds (tested). Leaves the smoother at
        the last value.
    */
    void ramp (double* out, int n) noexcept
    {
        const double distance = current - target;
        for (int i = 0; i < n; ++i)
            out[i] = target + distance * decay[(size_t) i];

        if (n > 0)
            current = out[n - 1];
    }

private:
    void fillDecay() noexcept
    {
        for (size_t i = 0; i < decay.size(); ++i)
            decay[i] = std::pow (1.0 - coefficient, static_cast<double> (i + 1));
    }

    std::array<double, maxRamp> decay {};   // (1 - coefficient)^(i + 1)
};

} // namespace zmox

#pragma once

#include "dsp/DspMath.h"
#include "dsp/VectorMath.h"

#include <algorithm>

namespace zmox
{

/**
    One-pole low-pass, one channel (T = double) or two side by side (T = StereoLanes, each lane bit
    for bit its own channel's filter).

    Stages whose cutoff is shared by both channels compute coefficient() once per frame and
    call processWithCoefficient() per channel; process() is the same arithmetic in one call.
*/
template <typename T>
class BasicOnePoleLowpass
{
public:
    static double coefficient (double cutoffHz, double sampleRate) noexcept
    {
        const double w = onePoleTwoPi * cutoffHz / sampleRate;
        return 1.0 / (1.0 + 1.0 / w);
    }

    T process (T x, double cutoffHz, double sampleRate) noexcept
    {
        return processWithCoefficient (x, coefficient (cutoffHz, sampleRate));
    }

    T processWithCoefficient (T x, double c) noexcept
    {
        y += (x - y) * c;
        return y;
    }

    void reset() noexcept                       { y = T {}; }
    void clearIfNotFinite() noexcept            { zmox::clearIfNotFinite (y); }
    T getState() const noexcept                 { return y; }

    /** Visits the state of each given filter: how lanes take channels' states and give them back (see LaneCopy). */
    template <typename Visit, typename... Filters>
    static void forEachValue (Visit&& visit, Filters&... filters)
    {
        visit (filters.y...);
    }

private:
    template <typename>
    friend class BasicOnePoleLowpass;

    T y {};
};

using OnePoleLowpass = BasicOnePoleLowpass<double>;

/**
    The design of HostMatchedLowpass: its coefficients, which its channels and sample types share.

    The host-rate filter has no zero, so its response levels off towards the host's Nyquist
    (a 15 kHz cutoff is only 5.7 dB down at 22 kHz at 44.1 kHz); the same formula at 2x or 4x
    keeps falling and darkens the top octave by up to 0.6 or 1.1 dB against Eco. Here the pole
    keeps the host filter's time constant (its pole to the power 1/N) and a zero below it
    restores the shelf, placed so that the level at 0.4 of the host rate is the host filter's.
    From 20 Hz to 0.45 of the host rate this stays within 0.25 dB of the host filter for cutoffs
    from 60 Hz to 20 kHz at 44.1 to 96 kHz. At a factor of 1 it is OnePoleLowpass, bit for bit.
*/
struct HostMatchedDesign
{
    /** y += c (x - y) + zero (previous x - y); the zero term is 0 at the host rate. */
    struct Coefficients
    {
        double c = 0.0, zero = 0.0;
    };

    static Coefficients coefficients (double cutoffHz, double stageRate, int oversampling) noexcept;

    /**
        coefficients() for n cutoffs at once (a moving drive's), bit for bit: the same arithmetic
        in passes over the whole array that the compiler vectorises, the square roots on
        vecmath::sqrt, which rounds as std::sqrt does.
    */
    static void coefficientsBlock (const double* cutoffHz, double stageRate, int oversampling, Coefficients* out, int n) noexcept;

    /**
        Every how many frames coefficientsRamp() computes the coefficients exactly: every two host
        samples, so 4 frames at 2x and 8 at 4x. A line's error grows with the square of its length
        in time, so the same spacing in time keeps the same bound in both tiers.
    */
    static constexpr int rampStrideFor (int oversampling) noexcept   { return 2 * oversampling; }

    /**
        How far coefficientsRamp()'s values may stray from coefficients(): the largest error seen
        with the stages' fastest top (a drive's whole range, 16 kHz down to 3 kHz, in one 10 ms
        smoothing time constant) is 1.8e-7, at 44.1 kHz in either tier; it falls with the square
        of the host rate. In the stages that is a float sample's rounding at most (1.2e-7 at full
        scale).
    */
    static constexpr double rampTolerance = 2.5e-7;

    /**
        coefficients() for a cutoff that moves smoothly from frame to frame, as a moving drive's
        top does, inside 2x or 4x oversampling of a host rate from 44.1 kHz: exact
        (coefficientsBlock()) at every rampStrideFor()-th frame and at the last, on straight lines
        between, within rampTolerance. The exact ones cost square roots and divisions per frame,
        most of what a moving drive added. Elsewhere every frame is exact: at the host rate they
        are cheap, and below 44.1 kHz the steps are too coarse for lines.
    */
    static void coefficientsRamp (const double* cutoffHz, double stageRate, int oversampling, Coefficients* out, int n) noexcept;
};

/**
    One-pole low-pass that answers inside 2x or 4x oversampling as OnePoleLowpass answers at the
    host rate (see HostMatchedDesign). T is double for one channel, or StereoLanes for two
    channels side by side, each lane bit for bit its own channel's filter.
*/
template <typename T>
class BasicHostMatchedLowpass : public HostMatchedDesign
{
public:
    T process (T x, const Coefficients& k) noexcept
    {
        y += (x - y) * k.c + (previousX - y) * k.zero;
        previousX = x;
        return y;
    }

    void reset() noexcept                       { y = T {}; previousX = T {}; }
    void clearIfNotFinite() noexcept            { zmox::clearIfNotFinite (y); zmox::clearIfNotFinite (previousX); }

    /** visit (the state of each given filter) for each of its values: how lanes take channels' states and give them back. */
    template <typename Visit, typename... Filters>
    static void forEachValue (Visit&& visit, Filters&... filters)
    {
        visit (filters.y...);
        visit (filters.previousX...);
    }

private:
    template <typename>
    friend class BasicHostMatchedLowpass;

    T y {}, previousX {};
};

using HostMatchedLowpass = BasicHostMatchedLowpass<double>;

inline HostMatchedDesign::Coefficients HostMatchedDesign::coefficients (double cutoffHz, double stageRate,
                                                                         int oversampling) noexcept
{
    const double hostC = OnePoleLowpass::coefficient (cutoffHz, stageRate / oversampling);
    if (oversampling <= 1)
        return { hostC, 0.0 };

    // The host filter's power at 0.4 of the host rate, and the pole with the same time constant.
    constexpr double matchHost = 0.8 * 3.141592653589793;
    const double hostPole = 1.0 - hostC;
    const double hostPower = hostC * hostC / (1.0 + 2.0 * hostPole * 0.80901699437494745 + hostPole * hostPole);   // cos (0.8 pi) = -0.809...

    // The tiers' factors without pow and cos: these run whenever a drive moves.
    const double pole = oversampling == 2 ? std::sqrt (hostPole)
                      : oversampling == 4 ? std::sqrt (std::sqrt (hostPole))
                                          : std::pow (hostPole, 1.0 / oversampling);
    const double cw = oversampling == 2 ? 0.30901699437494745      // cos (0.4 pi)
                    : oversampling == 4 ? 0.80901699437494745      // cos (0.2 pi)
                                        : std::cos (matchHost / oversampling);

    // With the gain set for unity at DC, |H|^2 at the match frequency equals hostPower where
    // q z^2 + r z + q = 0; its roots are z and 1/z, and the one inside the unit circle is the zero.
    const double poleTerm = (1.0 - pole) * (1.0 - pole);
    const double k = hostPower * (1.0 - 2.0 * pole * cw + pole * pole);
    const double q = poleTerm - k, r = 2.0 * (poleTerm * cw - k);
    const double discriminant = r * r - 4.0 * q * q;

    double zero = 0.0;
    if (discriminant >= 0.0 && q != 0.0)
    {
        const double s = -0.5 * (r + std::copysign (std::sqrt (discriminant), r));
        const double rootA = s / q, rootB = (s != 0.0 ? q / s : 0.0);
        zero = std::fabs (rootA) < std::fabs (rootB) ? rootA : rootB;
        if (! (std::fabs (zero) < 1.0))
            zero = 0.0;
    }

    // The zero sits at z = -zero; the gain g makes the response 1 at DC: g (1 + zero) = 1 - pole.
    const double g = (1.0 - pole) / (1.0 + zero);
    return { g, g * zero };
}

inline void HostMatchedDesign::coefficientsBlock (const double* cutoffHz, double stageRate, int oversampling,
                                                   Coefficients* out, int n) noexcept
{
    if (oversampling != 2 && oversampling != 4)
    {
        for (int i = 0; i < n; ++i)
            out[i] = coefficients (cutoffHz[i], stageRate, oversampling);
        return;
    }

    constexpr int piece = 64;
    const double hostRate = stageRate / oversampling;
    const double cw = oversampling == 2 ? 0.30901699437494745 : 0.80901699437494745;

    for (int start = 0; start < n; start += piece)
    {
        const int m = std::min (piece, n - start);
        const double* cutoff = cutoffHz + start;
        double pole[piece], hostPower[piece], q[piece], r[piece], discriminant[piece], root[piece];

        for (int i = 0; i < m; ++i)
        {
            const double w = onePoleTwoPi * cutoff[i] / hostRate;
            const double hostC = 1.0 / (1.0 + 1.0 / w);
            const double hostPole = 1.0 - hostC;
            hostPower[i] = hostC * hostC / (1.0 + 2.0 * hostPole * 0.80901699437494745 + hostPole * hostPole);
            pole[i] = hostPole;
        }

        vecmath::sqrt (pole, pole, m);
        if (oversampling == 4)
            vecmath::sqrt (pole, pole, m);

        for (int i = 0; i < m; ++i)
        {
            const double p = pole[i];
            const double poleTerm = (1.0 - p) * (1.0 - p);
            const double k = hostPower[i] * (1.0 - 2.0 * p * cw + p * p);
            q[i] = poleTerm - k;
            r[i] = 2.0 * (poleTerm * cw - k);
            discriminant[i] = r[i] * r[i] - 4.0 * q[i] * q[i];
            root[i] = discriminant[i] >= 0.0 ? discriminant[i] : 0.0;
        }

        vecmath::sqrt (root, root, m);

        for (int i = 0; i < m; ++i)
        {
            double zero = 0.0;
            if (discriminant[i] >= 0.0 && q[i] != 0.0)
            {
                const double s = -0.5 * (r[i] + std::copysign (root[i], r[i]));
                const double rootA = s / q[i], rootB = (s != 0.0 ? q[i] / s : 0.0);
                zero = std::fabs (rootA) < std::fabs (rootB) ? rootA : rootB;
                if (! (std::fabs (zero) < 1.0))
                    zero = 0.0;
            }

            const double g = (1.0 - pole[i]) / (1.0 + zero);
            out[start + i] = { g, g * zero };
        }
    }
}

inline void HostMatchedDesign::coefficientsRamp (const double* cutoffHz, double stageRate, int oversampling,
                                                  Coefficients* out, int n) noexcept
{
    if ((oversampling != 2 && oversampling != 4) || stageRate < 44100.0 * oversampling)
    {
        coefficientsBlock (cutoffHz, stageRate, oversampling, out, n);
        return;
    }

    constexpr int piece = 64;
    constexpr auto maxAnchors = static_cast<size_t> (piece / rampStrideFor (2) + 1);
    const int rampStride = rampStrideFor (oversampling);

    for (int start = 0; start < n; start += piece)
    {
        const int last = std::min (piece, n - start) - 1;
        const int anchors = (last + rampStride - 1) / rampStride + 1;
        double anchorHz[maxAnchors];
        Coefficients at[maxAnchors];

        for (int a = 0; a < anchors; ++a)
            anchorHz[a] = cutoffHz[start + std::min (a * rampStride, last)];

        coefficientsBlock (anchorHz, stageRate, oversampling, at, anchors);

        for (int a = 0; a + 1 < anchors; ++a)
        {
            const int from = a * rampStride, to = std::min (from + rampStride, last);
            const double step = 1.0 / (to - from);
            const Coefficients rise { at[a + 1].c - at[a].c, at[a + 1].zero - at[a].zero };

            for (int i = from; i < to; ++i)
            {
                const double t = (i - from) * step;
                out[start + i] = { at[a].c + rise.c * t, at[a].zero + rise.zero * t };
            }
        }

        out[start + last] = at[anchors - 1];
    }
}

/** 20 Hz DC blocker: one channel (double) or two side by side (StereoLanes). */
template <typename T>
class BasicDcBlocker
{
public:
    static constexpr double minPole = 0.9, maxPole = 0.9999;

    static double poleFor (double sampleRate) noexcept
    {
        const double r = 1.0 - 125.66370614359172 / sampleRate;
        // Written so that a NaN rate also lands on the lower bound.
        if (! (r >= minPole))
            return minPole;
        return std::min (r, maxPole);
    }

    void prepare (double sampleRate) noexcept
    {
        pole = poleFor (sampleRate);
        reset();
    }

    T process (T x) noexcept
    {
        const T y = pole * y1 + (x - x1);
        x1 = x;
        y1 = y;
        return y;
    }

    void reset() noexcept               { x1 = y1 = T {}; }
    double getPole() const noexcept     { return pole; }

    /** For lanes that take over their channels' states: the channels' pole, states untouched. */
    void setPole (double newPole) noexcept  { pole = newPole; }

    void clearIfNotFinite() noexcept
    {
        if (! (std::isfinite (x1) && std::isfinite (y1)))
            reset();
    }

    /** As BasicHostMatchedLowpass::forEachValue(). */
    template <typename Visit, typename... Blockers>
    static void forEachValue (Visit&& visit, Blockers&... blockers)
    {
        visit (blockers.x1...);
        visit (blockers.y1...);
    }

private:
    template <typename>
    friend class BasicDcBlocker;

    T x1 {}, y1 {};
    double pole = 0.9995;
};

using DcBlocker = BasicDcBlocker<double>;

/** The coefficients of a trapezoidal state-variable filter; shareable between the channels of a band. */
struct SvfCoefficients
{
    double g = 0.0, k = 1.0;
    double a1 = 1.0, a2 = 0.0, a3 = 0.0;
    double m0 = 1.0, m1 = 0.0, m2 = 0.0;   // the defaults pass the signal unchanged
};

/** Trapezoidal (zero-delay feedback) state-variable filter, one channel. */
class SvfFilter
{
public:
    enum class Type { highpass, bell, lowShelf, highShelf };

    /** Cutoffs above 0.49 fs are held there so the pre-warping tangent stays finite and well-behaved. */
    static SvfCoefficients design (Type type, double cutoffHz, double q, double gainDb, double sampleRate) noexcept
    {
        SvfCoefficients c;
        const double fc = std::min (cutoffHz, 0.49 * sampleRate);
        double g = std::tan (pi * fc / sampleRate);
        const double k = 1.0 / q;
        const double a = std::pow (10.0, gainDb / 40.0);

        switch (type)
        {
            case Type::highpass:
                c.m0 = 1.0;      c.m1 = -k;                    c.m2 = -1.0;
                break;
            case Type::bell:
                c.m0 = 1.0;      c.m1 = k * (a * a - 1.0);     c.m2 = 0.0;
                break;
            case Type::lowShelf:
                g /= std::sqrt (a);
                c.m0 = 1.0;      c.m1 = k * (a - 1.0);         c.m2 = a * a - 1.0;
                break;
            case Type::highShelf:
                g *= std::sqrt (a);
                c.m0 = a * a;    c.m1 = k * (1.0 - a) * a;     c.m2 = 1.0 - a * a;
                break;
        }

        c.g = g;
        c.k = k;
        c.a1 = 1.0 / (1.0 + g * (g + k));
        c.a2 = g * c.a1;
        c.a3 = g * c.a2;
        return c;
    }

    void setup (Type type, double cutoffHz, double q, double gainDb, double sampleRate) noexcept
    {
        coeffs = design (type, cutoffHz, q, gainDb, sampleRate);
    }

    /** New coefficients leave the integrator states alone, so a moving gain does not click. */
    void setCoefficients (const SvfCoefficients& c) noexcept   { coeffs = c; }
    const SvfCoefficients& getCoefficients() const noexcept    { return coeffs; }

    double process (double x) noexcept     { return processWith (coeffs, ic1, ic2, x); }

    /**
        process() on states the caller holds, for doubles or StereoLanes (two filters with the same
        coefficients side by side: each lane is bit for bit its own filter's process()).
    */
    template <typename T>
    static T processWith (const SvfCoefficients& k, T& ic1, T& ic2, T x) noexcept
    {
        const T d = x - ic2;
        const T b = k.a1 * ic1 + k.a2 * d;
        const T l = ic2 + k.a2 * ic1 + k.a3 * d;
        ic1 = 2.0 * b - ic1;
        ic2 = 2.0 * l - ic2;
        return k.m0 * x + k.m1 * b + k.m2 * l;
    }

    /** The two integrator states, to hand to processWith() and take back. */
    void getStates (double& first, double& second) const noexcept  { first = ic1; second = ic2; }
    void setStates (double first, double second) noexcept           { ic1 = first; ic2 = second; }

    void reset() noexcept   { ic1 = ic2 = 0.0; }

    void clearIfNotFinite() noexcept
    {
        if (! (std::isfinite (ic1) && std::isfinite (ic2)))
            reset();
    }

private:
    SvfCoefficients coeffs;
    double ic1 = 0.0, ic2 = 0.0;
};

} // namespace zmox

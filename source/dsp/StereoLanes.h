#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace zmox
{

/**
    Both channels' values side by side in one vector register. Its operators act lane by lane with
    the same IEEE operations a double has, so a recursion written on it gives each channel, bit for
    bit, what the same recursion gives on doubles, in half the instructions. (Nothing may contract
    into fused multiply-adds on one path and not the other; the x86-64 baseline the rack builds for
    has none.)
*/
using StereoLanes = double __attribute__ ((vector_size (16)));

/** The same two values rounded to single precision and back, as a float sample store and load would. */
inline StereoLanes roundedToFloat (StereoLanes v) noexcept
{
    using FloatPair = float __attribute__ ((vector_size (8)));
    return __builtin_convertvector (__builtin_convertvector (v, FloatPair), StereoLanes);
}

/** The channel index of code that runs both channels at once, in StereoLanes. */
struct BothLanes {};

/** The sample type that goes with a channel index: double for one channel, StereoLanes for BothLanes. */
template <typename ChannelIndex>
using SampleFor = std::conditional_t<std::is_same_v<ChannelIndex, BothLanes>, StereoLanes, double>;

/** std::fabs, for code written once for doubles and StereoLanes. */
inline double magnitude (double v) noexcept     { return std::fabs (v); }

inline StereoLanes magnitude (StereoLanes v) noexcept
{
    // fabs clears the sign bit, so a negative zero comes out positive; so does this.
    using Bits = long long __attribute__ ((vector_size (16)));
    constexpr long long allButSign = 0x7fffffffffffffffLL;
    return reinterpret_cast<StereoLanes> (reinterpret_cast<Bits> (v) & Bits { allButSign, allButSign });
}

/** std::clamp, for code written once for doubles and StereoLanes (a NaN passes through, as there). */
inline double clampedTo (double v, double low, double high) noexcept    { return std::clamp (v, low, high); }

inline StereoLanes clampedTo (StereoLanes v, double low, double high) noexcept
{
    const StereoLanes lows { low, low }, highs { high, high };
    return v < lows ? lows : (highs < v ? highs : v);
}

/**
    Copies two channels' states into lanes (toLanes) or back, bit for bit. A state is a double, an
    array of them, or an object whose static forEachValue (visit, objects...) visits its values.
*/
template <bool toLanes>
struct LaneCopy
{
    void operator() (StereoLanes& lanes, double& left, double& right) const noexcept
    {
        if constexpr (toLanes)
        {
            lanes = StereoLanes { left, right };
        }
        else
        {
            left = lanes[0];
            right = lanes[1];
        }
    }

    template <size_t n>
    void operator() (std::array<StereoLanes, n>& lanes, std::array<double, n>& left, std::array<double, n>& right) const noexcept
    {
        for (size_t k = 0; k < n; ++k)
            (*this) (lanes[k], left[k], right[k]);
    }

    template <typename Lanes, typename Single>
    void operator() (Lanes& lanes, Single& left, Single& right) const noexcept
    {
        Lanes::forEachValue (*this, lanes, left, right);
    }
};

} // namespace zmox

#pragma once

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

} // namespace zmox

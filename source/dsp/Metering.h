#pragma once

#include "dsp/DspMath.h"

#include <atomic>
#include <cmath>

namespace zmox
{

/** A meter value written by the audio thread once per block and read by the editor. */
class MeterValue
{
public:
    explicit MeterValue (float initial = 0.0f) noexcept : value (initial) {}
    void set (float v) noexcept       { value.store (v, std::memory_order_relaxed); }
    float get() const noexcept        { return value.load (std::memory_order_relaxed); }

private:
    std::atomic<float> value;
};

struct StereoMeter
{
    explicit StereoMeter (float initial) noexcept : left (initial), right (initial) {}
    MeterValue left, right;
    MeterValue& operator[] (int channel) noexcept   { return channel == 0 ? left : right; }
};

/** 20 log10 of a peak, -100 for silence. */
inline float gainToMeterDb (double gain) noexcept
{
    return gain > 0.0 ? (float) std::fmax (-100.0, 20.0 * std::log10 (gain)) : meterFloorDb;
}

inline float rmsOf (const float* data, int n) noexcept
{
    if (n <= 0)
        return 0.0f;

    // Four running sums: one would make every sample wait for the previous addition.
    double sums[4] {};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k)
            sums[k] += (double) data[i + k] * data[i + k];
    for (; i < n; ++i)
        sums[0] += (double) data[i] * data[i];

    return (float) std::sqrt (((sums[0] + sums[1]) + (sums[2] + sums[3])) / n);
}

} // namespace zmox

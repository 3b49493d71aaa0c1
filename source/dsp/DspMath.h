#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zmox
{

/**
    Sizes a stage's stereo dry copy (kept for its mix and bypass blend) for
    max (minimum, 2 x maxBlockSize) samples and returns that capacity. Allocates only when
    the capacity changes.
*/
inline int sizeDryCopy (std::vector<float> (&dry)[2], int currentCapacity, int minimum, int maxBlockSize)
{
    const int capacity = std::max (minimum, 2 * std::max (0, maxBlockSize));

    if (capacity != currentCapacity)
        for (auto& d : dry)
            d.assign ((size_t) capacity, 0.0f);

    return capacity;
}

/** ln(10) / 20: decibels to gain as exp (dB x this), the conversion every stage shares. */
inline constexpr double dbToGainFactor = 0.11512925464970228;

/** The value every one-pole filter of the stages uses for 2 pi; changing it would move every cutoff. */
inline constexpr double onePoleTwoPi = 6.2832;

inline constexpr double pi = 3.141592653589793;

/** Peak meters read this for a silent block. */
inline constexpr float meterFloorDb = -100.0f;

inline double dbToGain (double db) noexcept     { return std::exp (db * dbToGainFactor); }

/** A phase past 1 brought back by 1; out of line, see advancePhase(). */
[[gnu::cold, gnu::noinline]] inline double wrappedPhase (double phase) noexcept    { return phase - 1.0; }

/**
    Steps a phase (0..1) on by step, wrapping past 1. The rare wrap is a call out of line, so the
    compiler branches on it instead of blending it into every step: a run of steps (a chunk's
    flutter or wow) then waits on one add per step rather than on the compare and blend too.
*/
inline void advancePhase (double& phase, double step) noexcept
{
    phase += step;
    if (phase > 1.0)
        phase = wrappedPhase (phase);
}

/** The single-precision sample a stage writes back; anything that is not a finite float becomes 0. */
inline float finiteOrZero (double value) noexcept
{
    const auto f = static_cast<float> (value);
    return std::isfinite (f) ? f : 0.0f;
}

/** Samples beyond this magnitude (+80 dBFS) come from something broken, not from audio. */
inline constexpr float absurdLevel = 1.0e4f;

/** False for NaN, infinity and absurd levels alike: the negated compare is branch-free and vectorises. */
inline bool isCarriableSample (float v) noexcept { return std::fabs (v) <= absurdLevel; }

/** A recursive state that has become NaN or infinite would silence its stage for good; it restarts from 0. */
inline void clearIfNotFinite (double& state) noexcept
{
    if (! std::isfinite (state))
        state = 0.0;
}

/** The largest absolute sample, 0 for none; NaN samples are skipped. */
inline float peakOf (const float* data, int n) noexcept
{
    // Sixteen running maxima (four vectors): one would make every compare wait for the one
    // before. A compare instead of fmax: it vectorises, and NaN is skipped the same way.
    constexpr int lanes = 16;
    float peaks[lanes] {};
    int i = 0;

    for (; i + lanes <= n; i += lanes)
        for (int k = 0; k < lanes; ++k)
        {
            const float v = std::fabs (data[i + k]);
            peaks[k] = v > peaks[k] ? v : peaks[k];
        }

    for (; i < n; ++i)
    {
        const float v = std::fabs (data[i]);
        peaks[0] = v > peaks[0] ? v : peaks[0];
    }

    float peak = 0.0f;
    for (const float p : peaks)
        peak = p > peak ? p : peak;
    return peak;
}

/** 20 log10 of the largest absolute sample, meterFloorDb for a silent (or empty) block. */
inline float peakDb (const float* samples, int numSamples) noexcept
{
    const float peak = samples != nullptr ? peakOf (samples, numSamples) : 0.0f;

    if (! (peak > 0.0f))
        return meterFloorDb;

    const auto db = 20.0 * std::log10 (static_cast<double> (peak));
    return db > meterFloorDb ? static_cast<float> (db) : meterFloorDb;
}

} // namespace zmox

#pragma once

#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/PreampStage.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace zmox::test
{

inline constexpr double twoPi = 6.283185307179586;

// Stage settings named, never positional: a field added to a stage's settings must not shift the others.
inline PreampStage::Settings preampSettings (int mode, double drive, double trimDb, bool bypassed)
{
    PreampStage::Settings settings;
    settings.mode = mode;
    settings.drive = drive;
    settings.trimDb = trimDb;
    settings.bypassed = bypassed;
    return settings;
}

inline BusSaturation::Settings saturationSettings (int mode, double drive, double mix, bool bypassed)
{
    BusSaturation::Settings settings;
    settings.mode = mode;
    settings.drive = drive;
    settings.mix = mix;
    settings.bypassed = bypassed;
    return settings;
}

inline ConsoleStage::Settings consoleSettings (int mode, double colour, bool bypassed)
{
    ConsoleStage::Settings settings;
    settings.mode = mode;
    settings.colour = colour;
    settings.bypassed = bypassed;
    return settings;
}

inline std::vector<float> sine (double frequency, double sampleRate, int numSamples, double amplitude = 0.5, double phase = 0.0)
{
    std::vector<float> out ((size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        out[(size_t) i] = (float) (amplitude * std::sin (twoPi * frequency * i / sampleRate + phase));
    return out;
}

/** Magnitude of the discrete-time Fourier transform of x at one frequency, normalised so a unit sine reads 1. */
inline double toneMagnitude (const std::vector<float>& x, double frequency, double sampleRate, size_t start = 0)
{
    std::complex<double> acc = 0.0;
    const size_t n = x.size() - start;
    for (size_t i = 0; i < n; ++i)
        acc += (double) x[start + i] * std::polar (1.0, -twoPi * frequency * (double) i / sampleRate);
    return 2.0 * std::abs (acc) / (double) n;
}

/** The frequency response in dB of a system from its (long enough) impulse response. */
inline double responseDb (const std::vector<float>& impulseResponse, double frequency, double sampleRate)
{
    std::complex<double> acc = 0.0;
    for (size_t i = 0; i < impulseResponse.size(); ++i)
        acc += (double) impulseResponse[i] * std::polar (1.0, -twoPi * frequency * (double) i / sampleRate);
    return 20.0 * std::log10 (std::abs (acc));
}

/** The largest sample-to-sample jump in [begin, end). */
inline double maxStep (const std::vector<float>& x, size_t begin = 1, size_t end = (size_t) -1)
{
    end = std::min (end, x.size());
    double m = 0.0;
    for (size_t i = std::max<size_t> (begin, 1); i < end; ++i)
        m = std::max (m, (double) std::fabs (x[i] - x[i - 1]));
    return m;
}

inline double maxAbsDifference (const std::vector<float>& a, const std::vector<float>& b, size_t begin, size_t end)
{
    double m = 0.0;
    for (size_t i = begin; i < end; ++i)
        m = std::max (m, (double) std::fabs (a[i] - b[i]));
    return m;
}

/** Runs process (left, right, n) over whole signals in blocks of blockSize, calling beforeBlock (index) first. */
template <typename Stage, typename BeforeBlock>
void runBlocks (Stage& stage, std::vector<float>& left, std::vector<float>& right, int blockSize, BeforeBlock&& beforeBlock)
{
    const int total = (int) left.size();
    for (int start = 0, block = 0; start < total; start += blockSize, ++block)
    {
        beforeBlock (block);
        const int n = std::min (blockSize, total - start);
        stage.process (left.data() + start, right.empty() ? nullptr : right.data() + start, n);
    }
}

} // namespace zmox::test

#include "Analysis.h"

#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <numeric>

namespace zmox::tools
{
int wholePeriodWindow (int sampleRate, const std::vector<int>& frequencies, int minimumSamples)
{
    long long period = 1;

    for (const int f : frequencies)
    {
        // Samples per whole number of periods of f: rate / gcd (rate, f).
        const long long p = sampleRate / std::gcd (sampleRate, f);
        period = std::lcm (period, p);
    }

    const long long blocks = (minimumSamples + period - 1) / period;
    return (int) (std::max (1LL, blocks) * period);
}

double toneAmplitude (const float* x, int n, double hz, double sampleRate)
{
    // Direct sum with a recurrence-free phase: n is at most a few seconds of audio, and
    // Goertzel's recurrence loses the last hundredths of a dB near Nyquist in float.
    double re = 0.0, im = 0.0;
    const double w = juce::MathConstants<double>::twoPi * hz / sampleRate;

    for (int i = 0; i < n; ++i)
    {
        const double phase = w * (double) i;
        re += (double) x[i] * std::cos (phase);
        im -= (double) x[i] * std::sin (phase);
    }

    return 2.0 * std::sqrt (re * re + im * im) / (double) n;
}

double binCentredFrequency (double hz, int fftSize, double sampleRate)
{
    return std::round (hz * fftSize / sampleRate) * sampleRate / fftSize;
}

namespace
{
    /** Four-term Blackman-Harris: a main lobe four bins either side, side lobes at -92 dB. */
    std::vector<float> blackmanHarris (int n)
    {
        std::vector<float> window ((size_t) n);

        for (int i = 0; i < n; ++i)
        {
            const double t = juce::MathConstants<double>::twoPi * i / n;
            window[(size_t) i] = (float) (0.35875 - 0.48829 * std::cos (t) + 0.14128 * std::cos (2.0 * t) - 0.01168 * std::cos (3.0 * t));
        }

        return window;
    }
}

std::vector<double> powerSpectrum (const std::vector<std::vector<float>>& channels, int n)
{
    const int order = (int) std::lround (std::log2 ((double) n));
    jassert ((1 << order) == n);

    juce::dsp::FFT fft (order);
    const auto window = blackmanHarris (n);
    std::vector<float> data ((size_t) (2 * n));
    double windowSum = 0.0;

    for (const float w : window)
        windowSum += w;

    const int bins = n / 2 + 1;
    std::vector<double> power ((size_t) bins, 0.0);

    for (const auto& x : channels)
    {
        std::fill (data.begin(), data.end(), 0.0f);

        for (int i = 0; i < n; ++i)
            data[(size_t) i] = x[(size_t) i] * window[(size_t) i];

        fft.performRealOnlyForwardTransform (data.data(), true);

        // Scaled so a full-scale sine's peak bin reads 1 (0 dBFS), averaged over channels.
        for (int k = 0; k < bins; ++k)
        {
            const double a = 2.0 * std::hypot ((double) data[(size_t) (2 * k)], (double) data[(size_t) (2 * k + 1)]) / windowSum;
            power[(size_t) k] += a * a / (double) channels.size();
        }
    }

    return power;
}

double bandPower (const std::vector<double>& spectrum, int n, double sampleRate, double lowHz, double highHz)
{
    // A bin scaled for sines holds 4 / n x the window's noise bandwidth (in bins) of a white
    // noise's variance; summing the band and dividing by that turns it back into variance.
    const auto window = blackmanHarris (n);
    double sum = 0.0, sumOfSquares = 0.0;

    for (const float w : window)
    {
        sum += w;
        sumOfSquares += (double) w * w;
    }

    const double noiseBandwidthBins = n * sumOfSquares / (sum * sum);
    const double binHz = sampleRate / n;
    const int first = juce::jmax (1, (int) std::ceil (lowHz / binHz));
    const int last = juce::jmin ((int) spectrum.size() - 1, (int) std::floor (highHz / binHz));
    double total = 0.0;

    for (int k = first; k <= last; ++k)
        total += spectrum[(size_t) k];

    return total / (2.0 * noiseBandwidthBins);
}

AliasFigures analyseAliasing (const std::vector<std::vector<float>>& channels, int n, double toneHz, double sampleRate)
{
    const int bins = n / 2 + 1;
    const auto power = powerSpectrum (channels, n);

    // The window's main lobe is four bins either side; a little more keeps the skirt of
    // each harmonic (and of any slow modulation on it) out of what is counted as alias.
    constexpr int guardBins = 6;
    const double binHz = sampleRate / n;
    std::vector<bool> harmonic ((size_t) bins, false);

    for (int k = 0; k <= guardBins; ++k)
        harmonic[(size_t) k] = true;   // DC

    for (double h = toneHz; h < sampleRate / 2.0; h += toneHz)
    {
        const int centre = (int) std::lround (h / binHz);

        for (int k = std::max (0, centre - guardBins); k <= std::min (bins - 1, centre + guardBins); ++k)
            harmonic[(size_t) k] = true;
    }

    AliasFigures result;
    double total = 0.0, other = 0.0, strongest = 0.0;
    int strongestBin = 0;

    for (int k = guardBins + 1; k < bins; ++k)
    {
        total += power[(size_t) k];

        if (! harmonic[(size_t) k])
        {
            other += power[(size_t) k];

            if (power[(size_t) k] > strongest)
            {
                strongest = power[(size_t) k];
                strongestBin = k;
            }
        }
    }

    auto db = [] (double p) { return p > 0.0 ? 10.0 * std::log10 (p) : -200.0; };

    result.nonHarmonicDb = total > 0.0 && other > 0.0 ? db (other / total) : -200.0;
    result.strongestDbfs = db (strongest);
    result.strongestHz = strongestBin * binHz;
    result.spectrumDbfs.resize ((size_t) bins);

    for (int k = 0; k < bins; ++k)
        result.spectrumDbfs[(size_t) k] = (float) std::max (-200.0, db (power[(size_t) k]));

    return result;
}
}

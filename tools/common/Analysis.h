#pragma once

#include <vector>

/**
    The sums behind the measuring tools (tones, windows and spectra), kept free of plug-in
    hosting so they can be read (and checked) on their own.
*/
namespace zmox::tools
{
    /** The smallest whole number of samples that holds a whole number of periods of every
        frequency, repeated until it is at least minimumSamples long. Rates and frequencies
        are whole numbers of Hz. On such a window one DFT bin sits exactly on each tone and
        its harmonics, so no window function (and none of its scalloping error) is needed. */
    int wholePeriodWindow (int sampleRate, const std::vector<int>& frequencies, int minimumSamples);

    /** The amplitude of the component at hz in x (a sine of amplitude 1 gives 1), by a
        single-bin DFT. Exact when n holds a whole number of periods of hz. */
    double toneAmplitude (const float* x, int n, double hz, double sampleRate);

    /** The FFT bin frequency nearest hz. A tone there fills the FFT with whole periods, as do
        its harmonics and their aliases: each stays inside its window's main lobe (four bins
        either side) instead of spreading side lobes over the alias products being sought. */
    double binCentredFrequency (double hz, int fftSize, double sampleRate);

    /** Four-term Blackman-Harris power spectrum, bins 0 .. n/2, averaged over the channels and
        scaled so a full-scale sine's peak bin reads 1 (0 dBFS). n must be a power of two. */
    std::vector<double> powerSpectrum (const std::vector<std::vector<float>>& channels, int n);

    /** The noise power in a band of a powerSpectrum(): the sum of its bins over the window's
        noise bandwidth, so white noise of RMS r reads r^2 over the whole band. */
    double bandPower (const std::vector<double>& spectrum, int n, double sampleRate, double lowHz, double highHz);

    struct AliasFigures
    {
        double nonHarmonicDb = -200.0;       // energy outside DC, the tone and its harmonics, re total
        double strongestDbfs = -200.0;       // the largest single component among it
        double strongestHz = 0.0;
        std::vector<float> spectrumDbfs;     // bins 0 .. N/2, for plotting
    };

    /** Blackman-Harris spectrum of each channel (powers summed), split into the harmonic
        series of toneHz (below Nyquist) and everything else. n must be a power of two. */
    AliasFigures analyseAliasing (const std::vector<std::vector<float>>& channels, int n, double toneHz, double sampleRate);
}

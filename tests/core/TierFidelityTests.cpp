// What the quality tiers do to the sound, through the processor: a higher tier must sound like
// a cleaner Eco, not a darker one.

#include "support/RackTestUtils.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <complex>

using namespace rack_test;

namespace
{
    constexpr int blockSize = 512;
    const char* const tierNames[] = { "Eco", "Studio", "Master" };

    struct Setting
    {
        const char* id;
        float value;
    };

    /** The left output of a steady sine through a rack of one unit at one tier, past its settling. */
    std::vector<float> renderTone (const std::vector<Setting>& settings, int tier, double fs,
                                   double frequency, double amplitude, int keep)
    {
        ZMoxRackProcessor rack;
        rack.setSerial (1);
        setParameter (rack, "quality", (float) tier);
        for (const auto& s : settings)
            setParameter (rack, s.id, s.value);
        rack.prepareToPlay (fs, blockSize);

        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer (2, blockSize);
        SineSource sine { frequency, amplitude, fs };
        std::vector<float> out;

        // A tenth of a second for the fade-in, smoothers, DC blockers and low filters to settle.
        const auto total = (size_t) keep + (size_t) (0.1 * fs);
        while (out.size() < total)
        {
            sine.fill (buffer);
            rack.processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        }

        return { out.end() - keep, out.end() };
    }

    /** Level in dB of one frequency in x, Hann-windowed so that harmonics and DC stay out. */
    double toneDb (const std::vector<float>& x, double frequency, double fs)
    {
        std::complex<double> sum = 0.0;
        double windowSum = 0.0;
        const auto n = x.size();

        for (size_t i = 0; i < n; ++i)
        {
            const double w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * (double) i / (double) n);
            sum += w * (double) x[i] * std::polar (1.0, -juce::MathConstants<double>::twoPi * frequency * (double) i / fs);
            windowSum += w;
        }

        return 20.0 * std::log10 (2.0 * std::abs (sum) / windowSum);
    }
}

TEST (TierFidelity, EveryColourKeepsItsTopOctaveAtTheHigherTiers)
{
    // The level of a tone relative to 1 kHz, at Studio and Master against Eco: the anti-aliased
    // curves must not dull the top of the band. The safety limiter is kept out of the way by the
    // output trim, so that only the stages are measured. The tones sit a little off the
    // sub-multiples of the rates, where a hard-driven Eco's aliases would fall on them.
    struct Colour { const char* name; std::vector<Setting> settings; };
    const std::vector<Colour> colours {
        { "preamp Warm",     { { "preampMode", 1 } } },
        { "preamp Hot",      { { "preampMode", 2 } } },
        { "preamp Valve",    { { "preampMode", 3 } } },
        { "console Warm",    { { "consoleMode", 1 } } },
        { "console Punch",   { { "consoleMode", 2 } } },
        { "console Forward", { { "consoleMode", 3 } } },
        { "saturation Silk", { { "busSatBypass", 0 }, { "busSatMode", 0 } } },
        { "saturation Drive", { { "busSatBypass", 0 }, { "busSatMode", 1 } } },
    };

    struct Drive { float percent; double amplitude, toleranceDb; };
    const Drive drives[] = { { 0.0f, 0.126, 0.5 }, { 50.0f, 0.126, 0.5 }, { 100.0f, 0.5, 1.0 } };
    const double tones[] = { 10013.0, 15013.0, 18013.0 };
    constexpr int keep = 8192;

    for (const double fs : { 44100.0, 48000.0 })
        for (const auto& colour : colours)
            for (const auto& drive : drives)
            {
                auto settings = colour.settings;
                const auto* driveId = colour.name[0] == 'p' ? "preampDrive" : (colour.name[0] == 'c' ? "consoleDrive" : "busSatDrive");
                settings.push_back ({ driveId, drive.percent });
                settings.push_back ({ "outputTrim", -12.0f });

                double relative[3][std::size (tones)] {};
                for (int tier = 0; tier < 3; ++tier)
                {
                    const double reference = toneDb (renderTone (settings, tier, fs, 1000.0, drive.amplitude, keep), 1000.0, fs);
                    for (size_t t = 0; t < std::size (tones); ++t)
                        relative[tier][t] = toneDb (renderTone (settings, tier, fs, tones[t], drive.amplitude, keep), tones[t], fs) - reference;
                }

                for (int tier = 1; tier < 3; ++tier)
                    for (size_t t = 0; t < std::size (tones); ++t)
                        EXPECT_NEAR (relative[tier][t], relative[0][t], drive.toleranceDb)
                            << colour.name << " drive " << drive.percent << " at " << tierNames[tier] << ", "
                            << tones[t] << " Hz, " << fs << " Hz";
            }
}

TEST (TierFidelity, TheSaturationAliasesFarLessAtMaster)
{
    // A 7 kHz tone at full drive: whatever is neither the tone, its harmonics nor DC has folded
    // back from above Nyquist. Its strongest component, in dBFS.
    constexpr double fs = 48000.0, tone = 7000.0;
    constexpr int order = 15, fftSize = 1 << order;

    auto strongestAliasDb = [&] (int mode, int tier)
    {
        const auto out = renderTone ({ { "busSatBypass", 0 }, { "busSatMode", (float) mode }, { "busSatDrive", 100 },
                                       { "outputTrim", -12 } },
                                     tier, fs, tone, 0.5, fftSize);

        std::vector<float> spectrum (2 * fftSize, 0.0f);
        std::copy (out.begin(), out.end(), spectrum.begin());
        juce::dsp::WindowingFunction<float> window ((size_t) fftSize, juce::dsp::WindowingFunction<float>::blackmanHarris, false);
        window.multiplyWithWindowingTable (spectrum.data(), (size_t) fftSize);
        juce::dsp::FFT (order).performFrequencyOnlyForwardTransform (spectrum.data());

        // Blackman-Harris: a full-scale sine reads fftSize * 0.35875 / 2 in its bin.
        const double fullScale = fftSize * 0.35875 / 2.0, binHz = fs / fftSize;
        double strongest = 0.0;
        for (int bin = 1; bin < fftSize / 2; ++bin)
        {
            const double f = bin * binHz;
            bool harmonic = f < 40.0;
            for (double h = tone; h < fs / 2; h += tone)
                harmonic = harmonic || std::abs (f - h) < 8.0 * binHz;
            if (! harmonic)
                strongest = std::max (strongest, (double) spectrum[(size_t) bin]);
        }

        return 20.0 * std::log10 (strongest / fullScale + 1.0e-12);
    };

    const char* const modes[] = { "Silk", "Drive", "Tape" };
    for (int mode = 0; mode < 3; ++mode)
    {
        const double eco = strongestAliasDb (mode, 0), master = strongestAliasDb (mode, 2);
        EXPECT_LT (master, eco - 20.0) << modes[mode];
        EXPECT_LT (master, -50.0) << modes[mode];
    }
}

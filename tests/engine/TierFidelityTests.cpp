// What the quality tiers do to the sound, through the processor: a higher tier must sound like
// a cleaner Eco, not a darker one.

#include "EngineHarness.h"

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

    /** input (both channels) through a rack in blocks; beforeBlock (rack, start) runs ahead of each block. */
    template <typename BeforeBlock>
    std::vector<float> renderSignal (const std::vector<Setting>& settings, int tier, double fs, int block,
                                     const std::vector<float>& input, BeforeBlock&& beforeBlock)
    {
        engine_test::EngineHarness rack (1);
        rack.set ("quality", (float) tier);
        for (const auto& s : settings)
            rack.set (s.id, s.value);
        rack.prepare (fs, block);

        juce::MidiBuffer midi;
        juce::AudioBuffer<float> buffer (2, block);
        std::vector<float> out;

        for (size_t start = 0; start < input.size(); start += (size_t) block)
        {
            beforeBlock (rack, start);
            const int n = (int) std::min ((size_t) block, input.size() - start);
            buffer.setSize (2, n, false, false, true);
            for (int c = 0; c < 2; ++c)
                std::copy (input.begin() + (long) start, input.begin() + (long) start + n, buffer.getWritePointer (c));
            rack.process (buffer);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        }

        return out;
    }

    /** The left output of a steady sine through a rack of one unit at one tier, past its settling. */
    std::vector<float> renderTone (const std::vector<Setting>& settings, int tier, double fs,
                                   double frequency, double amplitude, int keep)
    {
        // A tenth of a second for the fade-in, smoothers, DC blockers and low filters to settle.
        std::vector<float> sine ((size_t) keep + (size_t) (0.1 * fs));
        for (size_t i = 0; i < sine.size(); ++i)
            sine[i] = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * frequency * (double) i / fs));

        const auto out = renderSignal (settings, tier, fs, blockSize, sine, [] (engine_test::EngineHarness&, size_t) {});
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
    // The level of a tone relative to 1 kHz, at Studio and Master against Eco: neither the
    // anti-aliased curves nor the tape filters and wow may change the top of the band. The
    // safety limiter is kept out of the way by the output trim, so that only the stages are
    // measured. The tones sit a little off the sub-multiples of the rates, where a hard-driven
    // Eco's aliases would fall on them.
    struct Colour { const char* name; std::vector<Setting> settings; };
    const std::vector<Colour> colours {
        { "preamp Warm",     { { "preampMode", 1 } } },
        { "preamp Hot",      { { "preampMode", 2 } } },
        { "preamp Valve",    { { "preampMode", 3 } } },
        { "console Warm",    { { "consoleMode", 1 } } },
        { "console Punch",   { { "consoleMode", 2 } } },
        { "console Forward", { { "consoleMode", 3 } } },
        { "console Tape",    { { "consoleMode", 4 } } },
        { "saturation Silk", { { "busSatBypass", 0 }, { "busSatMode", 0 } } },
        { "saturation Drive", { { "busSatBypass", 0 }, { "busSatMode", 1 } } },
        { "saturation Tape", { { "busSatBypass", 0 }, { "busSatMode", 2 } } },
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

namespace
{
    /** Every stage that colours by default left out: the rack as plain oversampling and delay. */
    const std::vector<Setting> neutralStages { { "preampBypass", 1 }, { "consoleBypass", 1 } };

    double rmsOf (const std::vector<float>& x, size_t begin, size_t end)
    {
        double sum = 0.0;
        for (size_t i = begin; i < end; ++i)
            sum += (double) x[i] * x[i];
        return std::sqrt (sum / (double) std::max<size_t> (1, end - begin));
    }

    double maxStepOf (const std::vector<float>& x, size_t begin, size_t end)
    {
        double m = 0.0;
        for (size_t i = std::max<size_t> (begin, 1); i < end; ++i)
            m = std::max (m, (double) std::abs (x[i] - x[i - 1]));
        return m;
    }
}

TEST (TierFidelity, AGlobalMixBlendsWithoutANotchAtEveryTierAndRate)
{
    // With the stages neutral, dry and wet are the same signal: any blend of them must sound
    // like either, up to the top of the band.
    constexpr int keep = 8192;
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
        for (int tier = 0; tier < 3; ++tier)
            for (const double tone : { 1000.0, 10013.0, 15013.0, 18013.0 })
            {
                auto withMix = [&] (float mix) {
                    auto settings = neutralStages;
                    settings.push_back ({ "globalMix", mix });
                    return toneDb (renderTone (settings, tier, fs, tone, 0.25, keep), tone, fs);
                };

                const double full = withMix (100.0f);
                for (const float mix : { 25.0f, 50.0f, 75.0f })
                    EXPECT_NEAR (withMix (mix), full, 0.5)
                        << tierNames[tier] << " at " << fs << " Hz, " << tone << " Hz, mix " << mix << " %";
            }
}

TEST (TierFidelity, AnImpulseArrivesAtTheReportedLatencyAtEveryTierAndRate)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
    {
        int firstLatency = -1;
        for (int tier = 0; tier < 3; ++tier)
        {
            SCOPED_TRACE (testing::Message() << tierNames[tier] << " at " << fs << " Hz");
            constexpr size_t at = 4096;
            std::vector<float> input (at + 4096, 0.0f);
            input[at] = 0.9f;

            int latency = 0;
            const auto out = renderSignal (neutralStages, tier, fs, 512, input,
                                           [&] (engine_test::EngineHarness& rack, size_t) { latency = rack.engine.getLatencySamples(); });

            // The same delay at every tier, so that a tier change never moves the track.
            if (firstLatency < 0)
                firstLatency = latency;
            EXPECT_EQ (latency, firstLatency);

            // Its delay where the oversampling filters' phase is a plain delay, at the reported
            // latency to within the filters' fraction of a sample; at Eco the impulse itself, at
            // exactly that sample.
            std::complex<double> sum = 0.0;
            const double w = juce::MathConstants<double>::twoPi * 1000.0 / fs;
            for (size_t i = at; i < at + 512; ++i)
                sum += (double) out[i] * std::polar (1.0, -w * (double) (i - at));
            EXPECT_NEAR (-std::arg (sum) / w, latency, 0.5);

            if (tier == 0)
            {
                EXPECT_NEAR (out[at + (size_t) latency], 0.9f, 1.0e-3f);
            }
        }
    }
}

TEST (TierFidelity, ATierSwitchFadesBetweenTheTiersWithoutAStepADipOrALoop)
{
    // The old tier plays on beside the new one and fades out: the output during the fade stays
    // between what either tier alone would play, whatever the block size, with a tone that does
    // not repeat with the blocks and with noise.
    constexpr double fs = 48000.0;
    const std::vector<Setting> colour { { "preampMode", 1 }, { "preampDrive", 30 }, { "consoleMode", 1 }, { "consoleDrive", 30 },
                                        { "busSatBypass", 0 }, { "busSatMode", 0 }, { "busSatDrive", 30 } };

    std::vector<float> tone (24000), noise (24000);
    juce::Random random (11);
    for (size_t i = 0; i < tone.size(); ++i)
    {
        const double t = (double) i / fs;
        tone[i] = (float) (0.3 * std::sin (juce::MathConstants<double>::twoPi * 1234.567 * t)
                           + 0.1 * std::sin (juce::MathConstants<double>::twoPi * 4321.1 * t));
        noise[i] = 0.3f * (random.nextFloat() - 0.5f);
    }

    const std::pair<int, int> switches[] = { { 0, 1 }, { 1, 2 }, { 2, 0 }, { 0, 2 }, { 2, 1 }, { 1, 0 } };
    const std::pair<const char*, const std::vector<float>*> signals[] = { { "tone", &tone }, { "noise", &noise } };

    for (const auto& [signalName, input] : signals)
        for (const int block : { 32, 441, 4096 })
            for (const auto& [from, to] : switches)
            {
                SCOPED_TRACE (testing::Message() << signalName << ", blocks of " << block << ", "
                                                 << tierNames[from] << " to " << tierNames[to]);

                const size_t switchAt = ((size_t) 12000 / (size_t) block + 1) * (size_t) block;
                const auto switched = renderSignal (colour, from, fs, block, *input, [&] (engine_test::EngineHarness& rack, size_t start) {
                    if (start == switchAt)
                        rack.set ("quality", (float) to);
                });
                const auto before = renderSignal (colour, from, fs, block, *input, [] (engine_test::EngineHarness&, size_t) {});
                const auto after = renderSignal (colour, to, fs, block, *input, [] (engine_test::EngineHarness&, size_t) {});

                const size_t fadeBegin = switchAt - 64, fadeEnd = switchAt + (size_t) (0.01 * fs) + 64;
                const size_t steadyBegin = 6000;

                // A blend of two slightly different signals may step a hair further than either
                // (by the blend's own slope times their difference): 1 % allows for that, a click
                // or a replayed block step many times further.
                EXPECT_LE (maxStepOf (switched, fadeBegin, fadeEnd),
                           1.01 * std::max (maxStepOf (before, steadyBegin, before.size()), maxStepOf (after, steadyBegin, after.size())));

                for (size_t w = fadeBegin; w + 64 <= fadeEnd; w += 32)
                {
                    const double level = rmsOf (switched, w, w + 64);
                    const double least = std::min (rmsOf (before, w, w + 64), rmsOf (after, w, w + 64));
                    EXPECT_GT (20.0 * std::log10 (level / least), -1.0) << "window at " << w << " level " << level << " before " << rmsOf (before, w, w + 64) << " after " << rmsOf (after, w, w + 64);
                }

                // A replayed or looping block would stand far from both tiers' own output.
                std::vector<float> fromBefore (switched.size()), tierDifference (switched.size());
                for (size_t i = 0; i < switched.size(); ++i)
                {
                    fromBefore[i] = switched[i] - before[i];
                    tierDifference[i] = after[i] - before[i];
                }
                EXPECT_LT (rmsOf (fromBefore, fadeBegin, fadeEnd),
                           rmsOf (tierDifference, fadeBegin, fadeEnd) + 0.05 * rmsOf (before, fadeBegin, fadeEnd));
            }
}

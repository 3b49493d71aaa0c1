// Each control reaches the stage it names, with the sign and size it shows: measured through
// the processor with probe tones, so that two swapped arguments anywhere between the parameter
// tree and a stage fail here even when every stage passes its own tests.

#include "EngineHarness.h"

#include <gtest/gtest.h>

#include <complex>

using namespace rack_test;

namespace
{
    // At this rate a 1 kHz period is exactly 48 samples, which the attack and release test relies
    // on for its blocks and its measuring window.
    constexpr double fs = 48000.0;
    constexpr int blockSize = 512;

    // A list of these is applied in order through EngineHarness::set, so where an id appears twice
    // the later value stands.
    struct Setting
    {
        const char* id;
        // In the parameter's own units; switches are 0 or 1 and choices go by index, as
        // busCompRatio, where the cases below have 0 for 2:1 and 2 for 10:1.
        float value;
    };

    /** The left output of a steady sine through a rack of unit 1, after half a second. */
    std::vector<float> renderTone (const std::vector<Setting>& settings, double hz, double amplitudeDb)
    {
        engine_test::EngineHarness rack (1);
        // An unknown id fails the test inside set, but the ASSERT there leaves only set, so the
        // render still runs to its end. The settings go in before prepare, which hands them to the
        // engine.
        for (const auto& s : settings)
            rack.set (s.id, s.value);
        rack.prepare (fs, blockSize);

        SineSource sine { hz, juce::Decibels::decibelsToGain (amplitudeDb), fs };
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        std::vector<float> out;

        // The cast comes before the division: 36000 / 512 gives 70 whole blocks.
        for (int b = 0; b < (int) (0.75 * fs) / blockSize; ++b)
        {
            sine.fill (buffer);
            rack.process (buffer);
            // Only blocks that start at or after sample 24000 are kept, so the first is block 47,
            // at 24064, and the 23 blocks to the end give 11776 samples.
            if (b * blockSize >= (int) (0.5 * fs))
                out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        }

        return out;
    }

    /** Level in dB of one frequency in x, Hann-windowed. */
    double levelDb (const std::vector<float>& x, double hz)
    {
        // A single-frequency Fourier sum: turning x back by hz brings that frequency to a
        // standstill, where it adds up, while the others keep rotating and cancel. Measuring at a
        // frequency of its own lets a case probe with 1 kHz and read the harmonic at 3 kHz.
        std::complex<double> sum = 0.0;
        double windowSum = 0.0;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double w = 0.5 - 0.5 * std::cos (juce::MathConstants<double>::twoPi * (double) i / (double) x.size());
            sum += w * (double) x[i] * std::polar (1.0, -juce::MathConstants<double>::twoPi * hz * (double) i / fs);
            windowSum += w;
        }
        // A sine of amplitude A sums to A / 2 times windowSum, hence the factor 2: a tone at -24
        // dB reads -24. The small constant keeps the logarithm finite, so silence reads -240 dB.
        return 20.0 * std::log10 (2.0 * std::abs (sum) / windowSum + 1.0e-12);
    }
}

TEST (ParameterWiring, EveryControlMovesWhatItNamesByWhatItShows)
{
    // What changing one control does to the level at measureHz of a tone at toneHz, against the
    // same rack without the change.
    struct Case
    {
        const char* what;
        std::vector<Setting> base, change;
        // Both bounds are in dB and inclusive; a change that lowers the level has negative ones.
        double toneHz, toneDb, measureHz, minDelta, maxDelta;
    };

    const std::vector<Setting> eqOn { { "busEqBypass", 0 } };
    // With the threshold at 0 the probe tones stay below it, so makeup is measured without gain
    // reduction.
    const std::vector<Setting> compOn { { "busCompBypass", 0 }, { "busCompThresh", 0 } };
    const std::vector<Setting> satDrive { { "busSatBypass", 0 }, { "busSatMode", 1 }, { "busSatDrive", 100 } };

    // Plain gains get a window of 0.2 dB or less either way, curves and detectors a wide one. A
    // -10 dB tone is 30 dB over a threshold of -40: at 10:1 about 3 dB of that remains, a
    // reduction near 27 dB, and at 2:1 about 15 dB, so going to 2:1 gains around 12 dB. The
    // "leaves" cases catch swapped bands, which would lift the wrong frequency.
    const Case cases[] = {
        { "input trim +6",              {}, { { "inputTrim", 6 } },   1000, -24, 1000, 5.8, 6.2 },
        { "output trim -6",             {}, { { "outputTrim", -6 } }, 1000, -24, 1000, -6.1, -5.9 },
        { "preamp trim +5",             {}, { { "preampTrim", 5 } },  1000, -24, 1000, 4.8, 5.2 },
        { "preamp trim still acts with the preamp bypassed", { { "preampBypass", 1 } }, { { "preampTrim", 5 } }, 1000, -24, 1000, 4.8, 5.2 },

        { "EQ low +9 lifts 60 Hz",      eqOn, { { "busEqLowGain", 9 } },  60,   -24, 60,   5.0, 9.5 },
        { "EQ low +9 leaves 3 kHz",     eqOn, { { "busEqLowGain", 9 } },  3000, -24, 3000, -0.5, 0.5 },
        { "EQ lo-mid +9 lifts 400 Hz",  eqOn, { { "busEqLmGain", 9 } },   400,  -24, 400,  5.0, 9.5 },
        { "EQ lo-mid +9 leaves 3 kHz",  eqOn, { { "busEqLmGain", 9 } },   3000, -24, 3000, -1.0, 1.0 },
        { "EQ hi-mid +9 lifts 3 kHz",   eqOn, { { "busEqHmGain", 9 } },   3000, -24, 3000, 5.0, 9.5 },
        { "EQ hi-mid +9 leaves 400 Hz", eqOn, { { "busEqHmGain", 9 } },   400,  -24, 400,  -1.0, 1.0 },
        { "EQ high +9 lifts 12 kHz",    eqOn, { { "busEqHighGain", 9 } }, 12000, -24, 12000, 5.0, 9.5 },
        { "EQ high +9 leaves 400 Hz",   eqOn, { { "busEqHighGain", 9 } }, 400,  -24, 400,  -0.5, 0.5 },
        { "EQ gains, EQ bypassed",      {}, { { "busEqLowGain", 9 }, { "busEqHighGain", 9 } }, 60, -24, 60, -0.1, 0.1 },

        { "compressor makeup +6",       compOn, { { "busCompMakeup", 6 } }, 1000, -24, 1000, 5.8, 6.2 },
        { "compressor threshold -40 at 10:1", compOn, { { "busCompThresh", -40 }, { "busCompRatio", 2 } }, 1000, -10, 1000, -40, -12 },
        { "compressor ratio 2:1 squeezes less than 10:1",
          { { "busCompBypass", 0 }, { "busCompThresh", -40 }, { "busCompRatio", 2 } }, { { "busCompRatio", 0 } }, 1000, -10, 1000, 6, 30 },
        { "compressor mix 0 leaves it dry",
          { { "busCompBypass", 0 }, { "busCompThresh", -40 }, { "busCompRatio", 2 } }, { { "busCompMix", 0 } }, 1000, -10, 1000, 12, 40 },
        { "sidechain high-pass 240 Hz spares 60 Hz",
          { { "busCompBypass", 0 }, { "busCompThresh", -40 }, { "busCompRatio", 2 } }, { { "busCompScHpf", 3 } }, 60, -10, 60, 3, 40 },

        { "saturation drive adds a third harmonic", { { "busSatBypass", 0 }, { "busSatMode", 1 } }, { { "busSatDrive", 100 } }, 1000, -10, 3000, 15, 200 },
        { "saturation mix 0 takes it away",          satDrive, { { "busSatMix", 0 } }, 1000, -10, 3000, -200, -15 },
        { "preamp Hot drive adds a third harmonic",  { { "preampMode", 2 } }, { { "preampDrive", 100 } }, 1000, -10, 3000, 15, 200 },
        { "console colour drives the console harder", { { "consoleMode", 4 } }, { { "consoleDrive", 100 } }, 1000, -24, 1000, 6, 20 },
        { "console bypass takes the drive away",      { { "consoleMode", 4 }, { "consoleDrive", 100 } }, { { "consoleBypass", 1 } }, 1000, -24, 1000, -20, -6 },
        { "console Warm is brighter than Tape",       { { "consoleMode", 4 }, { "consoleDrive", 100 } }, { { "consoleMode", 1 } }, 15000, -24, 15000, 6, 40 },

        { "global mix 0 is the input, before the input trim", { { "inputTrim", 12 } }, { { "globalMix", 0 } }, 1000, -24, 1000, -12.2, -11.8 },
        { "global mix 0 still takes the output trim", { { "globalMix", 0 } }, { { "outputTrim", -6 } }, 1000, -24, 1000, -6.1, -5.9 },
    };

    for (const auto& c : cases)
    {
        auto changed = c.base;
        // The change goes after the base so that it wins: compOn sets busCompThresh to 0, and a
        // case's -40 then replaces it.
        changed.insert (changed.end(), c.change.begin(), c.change.end());

        // Each render builds a fresh rack with the same unit, so no state carries over and the
        // unit's tolerances are the same on both sides of the difference.
        const double before = levelDb (renderTone (c.base, c.toneHz, c.toneDb), c.measureHz);
        const double after = levelDb (renderTone (changed, c.toneHz, c.toneDb), c.measureHz);
        const double delta = after - before;
        // A level that came out as NaN fails both comparisons instead of slipping through.
        EXPECT_GE (delta, c.minDelta) << c.what << ": " << before << " -> " << after << " dB";
        EXPECT_LE (delta, c.maxDelta) << c.what << ": " << before << " -> " << after << " dB";
    }
}

TEST (ParameterWiring, AttackAndReleaseAreNotSwapped)
{
    // A tone that jumps from below the threshold to 24 dB over it and back: with the fastest
    // attack and the slowest fixed release, the gain reduction is nearly all there 5 ms after
    // the jump up and still mostly there 50 ms after the jump down. Swapped times would show
    // the opposite.
    engine_test::EngineHarness rack (1);
    // The loud amplitude 0.5 is -6 dB, 24 dB over the threshold of -30, and the quiet 0.02 is -34
    // dB, 4 dB under it.
    for (const Setting s : { Setting { "busCompBypass", 0 }, Setting { "busCompThresh", -30 }, Setting { "busCompRatio", 3 },
                             Setting { "busCompAttack", 0 }, Setting { "busCompRelease", 3 }, Setting { "quality", 0 } })
        rack.set (s.id, s.value);
    rack.prepare (fs, 48);

    juce::AudioBuffer<float> buffer (2, 48);
    juce::MidiBuffer midi;
    std::vector<float> in, out;
    const int loudFrom = (int) (0.5 * fs), loudTo = (int) (1.0 * fs), total = (int) (1.5 * fs);

    // Blocks of 48 are 1 ms and one period of the tone. Both jumps, at samples 24000 and 48000,
    // fall on a block's start and on a zero crossing of the sine, so the waveform itself has no
    // step there.
    for (int start = 0; start < total; start += 48)
    {
        for (int i = 0; i < 48; ++i)
        {
            const int n = start + i;
            const double amplitude = (n >= loudFrom && n < loudTo) ? 0.5 : 0.02;
            const auto v = (float) (amplitude * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * n / fs));
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
            // The input is recorded here because process writes its output over the same buffer.
            in.push_back (v);
        }
        rack.process (buffer);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 48);
    }

    // Gain in dB over one 1 kHz period (48 samples) starting at a given time, latency allowed for.
    const int latency = rack.engine.getLatencySamples();
    // A whole period makes the power independent of the phase it starts at, and dividing by the
    // input's power takes out the tone's own jump, leaving the compressor's gain. The latest
    // reading, at 1.05 s, ends 21552 samples before the recording does, which is the room the
    // latency shift has.
    const auto gainDbAt = [&] (double seconds) {
        const int from = (int) (seconds * fs);
        double inPower = 0.0, outPower = 0.0;
        for (int i = from; i < from + 48; ++i)
        {
            inPower += (double) in[(size_t) i] * in[(size_t) i];
            outPower += (double) out[(size_t) (i + latency)] * out[(size_t) (i + latency)];
        }
        return 10.0 * std::log10 (outPower / inPower);
    };

    // Both readings lie 50 ms before the next jump, where the gain has had time to settle.
    const double quietGain = gainDbAt (0.45), settledLoud = gainDbAt (0.95);
    // The checks below are shares of this reduction and would mean little if it were close to
    // nothing.
    ASSERT_LT (settledLoud, quietGain - 6.0) << "the loud part must be compressed";

    const double fullReduction = quietGain - settledLoud;
    // With a full reduction of 20 dB, more than 16 dB must be there 5 ms after the jump up, and
    // more than 10 dB must remain 50 ms after the jump down.
    EXPECT_GT (quietGain - gainDbAt (0.505), 0.8 * fullReduction) << "attack too slow";
    EXPECT_GT (quietGain - gainDbAt (1.05), 0.5 * fullReduction) << "release too fast";
}

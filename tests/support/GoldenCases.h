/*
 * Holds a table of named cases and a template that plays any of them through a rack supplied by
 * the caller. The template applies a case's settings, prepares the rack, then synthesises the
 * input block by block, letting the case's automation move parameters before each block, and
 * collects the processed samples. The input depends only on the sample rate and the frame
 * position, so cases at the same rate get the same signal whatever their block size.
 */
#pragma once

// The golden renders' cases and the signal they play, shared by the engine's golden test (which
// holds the renders against their recording) and the plug-in's (which holds the plug-in to the
// engine's render, bit for bit).

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace golden
{
    // renderCase does not apply this serial: whoever builds the rack must give it to the rack
    // first.
    constexpr std::int64_t goldenSerial = 4242;
    constexpr double renderSeconds = 0.25;

    struct Setting
    {
        // Held as a bare pointer, so the text must outlive the setting; the table uses string
        // literals.
        const char* id;
        float value;
    };

    /** Sets a parameter by id to a value in its own units. */
    using SetParameter = std::function<void (const char* id, float value)>;

    /** Called before each block with the block's index; may move parameters. */
    using Automation = std::function<void (const SetParameter&, int block, int numBlocks)>;

    struct GoldenCase
    {
        const char* name;
        double rate;
        // The largest block the rack is given; the last one of a render may be shorter.
        int block;
        std::vector<Setting> settings;
        // Left empty when a case holds its parameters still; renderCase tests for that, as calling
        // an empty std::function throws.
        Automation automation = {};
    };

    inline std::vector<Setting> allStages (float tier)
    {
        return { { "quality", tier }, { "preampMode", 3 }, { "preampDrive", 50 }, { "summingMode", 2 },
                 { "busEqBypass", 0 }, { "busEqLowGain", 3 }, { "busEqHighGain", 2 }, { "busCompBypass", 0 },
                 { "busSatBypass", 0 }, { "busSatMode", 2 }, { "busSatDrive", 40 },
                 { "consoleMode", 4 }, { "consoleDrive", 40 } };
    }

    // Each value swings between 30 and 60, and k shifts the three by one radian each so that they
    // never move in step. The angle advances per block, not per second: a full cycle takes about
    // 94 blocks, so 24 blocks of 512 cover only a quarter of it.
    inline void ride (const SetParameter& set, int block, int)
    {
        // The drives an engineer rides, moving every block as under an automation lane.
        const char* ids[] = { "preampDrive", "busSatDrive", "consoleDrive" };
        for (int k = 0; k < 3; ++k)
            set (ids[k], (float) (45.0 + 15.0 * std::sin (0.0668 * block + k)));
    }

    inline const std::vector<GoldenCase>& goldenCases()
    {
        // Built on the first call and kept until the program exits, so callers may hold on to the
        // reference. A case with empty settings plays the rack's own defaults.
        static const std::vector<GoldenCase> cases {
            { "default_eco_44k", 44100.0, 512, { { "quality", 0 } } },
            { "default_studio_48k", 48000.0, 480, {} },
            { "all_stages_eco_48k", 48000.0, 512, allStages (0) },
            { "all_stages_studio_44k", 44100.0, 441, allStages (1) },
            { "all_stages_master_96k", 96000.0, 1024, allStages (2) },
            { "all_stages_ridden_studio_48k", 48000.0, 512, allStages (1), ride },
            { "all_stages_ridden_master_44k", 44100.0, 100, allStages (2), ride },
            { "tape_and_warm_studio_44k", 44100.0, 256,
              { { "preampMode", 1 }, { "preampDrive", 40 }, { "busSatBypass", 0 }, { "busSatMode", 2 },
                { "busSatDrive", 60 }, { "busSatMix", 70 }, { "consoleMode", 4 }, { "consoleDrive", 70 } } },
            { "parallel_crush_master_48k", 48000.0, 512,
              { { "quality", 2 }, { "globalMix", 40 }, { "busCompBypass", 0 }, { "busCompThresh", -30 },
                { "busCompRatio", 2 }, { "busCompAttack", 0 }, { "busCompMakeup", 6 }, { "busSatBypass", 0 },
                { "busSatMode", 1 }, { "busSatDrive", 80 } } },
            { "eq_trims_hot_punch_eco_48k", 48000.0, 128,
              { { "quality", 0 }, { "inputTrim", 4 }, { "outputTrim", -3 }, { "preampMode", 2 }, { "preampDrive", 70 },
                { "summingMode", 1 }, { "busEqBypass", 0 }, { "busEqLowGain", -4 }, { "busEqLmGain", 5 },
                { "busEqHmGain", -6 }, { "busEqHighGain", 7 }, { "consoleMode", 2 }, { "consoleDrive", 30 } } },
            { "valve_forward_comp_auto_master_44k", 44100.0, 64,
              { { "quality", 2 }, { "preampMode", 3 }, { "preampDrive", 90 }, { "preampTrim", -5 },
                { "busCompBypass", 0 }, { "busCompThresh", -24 }, { "busCompRelease", 4 }, { "busCompScHpf", 2 },
                { "busCompMix", 60 }, { "consoleMode", 3 }, { "consoleDrive", 60 } } },
            { "silk_bypassed_console_eco_96k", 96000.0, 333,
              { { "quality", 0 }, { "busSatBypass", 0 }, { "busSatMode", 0 }, { "busSatDrive", 55 },
                { "consoleBypass", 1 }, { "preampBypass", 1 } } },
            { "tier_switch_studio_to_master_48k", 48000.0, 512, allStages (1),
              [] (const SetParameter& set, int block, int numBlocks) {
                  // With 12000 frames in blocks of 512 there are 24 blocks, so the change comes
                  // before block 12, at frame 6144.
                  if (block == numBlocks / 2)
                      set ("quality", 2);
              } },
        };
        return cases;
    }

    /**
        Both channels, interleaved: a chord, a slow sweep and a little noise, different per side.
        The rack is anything that plays the rack as unit goldenSerial: set (id, value),
        prepare (rate, block) and process (buffer).
    */
    template <typename Rack>
    std::vector<float> renderCase (const GoldenCase& c, Rack& rack)
    {
        const SetParameter set = [&rack] (const char* id, float value) { rack.set (id, value); };
        for (const auto& s : c.settings)
            set (s.id, s.value);
        // The settings go in before this call, so the rack must accept set while still unprepared.
        rack.prepare (c.rate, c.block);

        const int total = (int) (renderSeconds * c.rate);
        // Rounds up so that a partial block is still played: 11025 frames in blocks of 512 make 22
        // blocks, the last with 273 frames.
        const int numBlocks = (total + c.block - 1) / c.block;
        // The fixed seed makes the noise repeat exactly on every run.
        juce::Random random (7);
        juce::AudioBuffer<float> buffer (2, c.block);
        std::vector<float> out;
        out.reserve ((size_t) total * 2);

        for (int b = 0, start = 0; b < numBlocks; ++b, start += c.block)
        {
            if (c.automation)
                c.automation (set, b, numBlocks);

            const int n = std::min (c.block, total - start);
            // Shrinks the buffer for a short last block without reallocating; old contents need
            // not survive, as the loop below writes every sample.
            buffer.setSize (2, n, false, false, true);
            for (int i = 0; i < n; ++i)
            {
                // Time runs on from the start of the render, so the waves stay continuous across
                // block boundaries.
                const double t = (start + i) / c.rate;
                // The frequency is the derivative of the phase, 200 + 16000 t, so the sweep climbs
                // from 200 Hz to 4200 Hz over the quarter second.
                const double sweep = std::sin (juce::MathConstants<double>::twoPi * (200.0 * t + 8000.0 * t * t));
                const double chord = std::sin (juce::MathConstants<double>::twoPi * 110.0 * t)
                                   + 0.5 * std::sin (juce::MathConstants<double>::twoPi * 277.2 * t)
                                   + 0.3 * std::sin (juce::MathConstants<double>::twoPi * 3311.0 * t);
                // One draw per frame serves both channels; an extra draw would shift the noise in
                // every later frame.
                const double noise = random.nextDouble() - 0.5;
                buffer.setSample (0, i, (float) (0.25 * chord + 0.2 * sweep + 0.05 * noise));
                buffer.setSample (1, i, (float) (0.2 * chord - 0.25 * sweep + 0.05 * noise));
            }

            // Works in place: the buffer holds the input before the call and the rack's output
            // after it.
            rack.process (buffer);

            for (int i = 0; i < n; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    out.push_back (buffer.getSample (ch, i));
        }

        return out;
    }

}

// Golden renders: a small table of settings, tiers, rates and block sizes rendered through the
// processor with a fixed unit, held against checksums and excerpts kept in
// tests/fixtures/golden/renders.txt. A render that keeps its checksum is exactly as recorded. One
// that does not must keep every excerpt sample within goldenTolerance of the recorded one: the
// room that computing the same values by another route (a chunk at a time on vector maths instead
// of frame by frame) takes in rounding and in its approximations' stated bounds. A change that is
// meant to move the sound regenerates the file with ZMOX_UPDATE_GOLDEN=1 and says why in its commit.

#include "support/RackTestUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

using namespace rack_test;

namespace
{
    constexpr std::int64_t goldenSerial = 4242;
    constexpr double renderSeconds = 0.25;
    constexpr int excerptLength = 256;

    // -120 dBFS. The rounding of the vector maths (a few units in the last place of a double) moves
    // a sample by a unit or two of its float at most where the anti-aliased curves' difference
    // quotients amplify it, and so do a moving drive's tops, whose coefficients run on lines between
    // exact ones (HostMatchedDesign::rampTolerance); anything that changes the sound moves it by
    // orders of magnitude more.
    constexpr double goldenTolerance = 1.0e-6;

    struct Setting
    {
        const char* id;
        float value;
    };

    /** Called before each block with the block's index; may move parameters. */
    using Automation = std::function<void (ZMoxRackProcessor&, int block, int numBlocks)>;

    struct GoldenCase
    {
        const char* name;
        double rate;
        int block;
        std::vector<Setting> settings;
        Automation automation = {};
    };

    std::vector<Setting> allStages (float tier)
    {
        return { { "quality", tier }, { "preampMode", 3 }, { "preampDrive", 50 }, { "summingMode", 2 },
                 { "busEqBypass", 0 }, { "busEqLowGain", 3 }, { "busEqHighGain", 2 }, { "busCompBypass", 0 },
                 { "busSatBypass", 0 }, { "busSatMode", 2 }, { "busSatDrive", 40 },
                 { "consoleMode", 4 }, { "consoleDrive", 40 } };
    }

    void ride (ZMoxRackProcessor& rack, int block, int)
    {
        // The drives an engineer rides, moving every block as under an automation lane.
        const char* ids[] = { "preampDrive", "busSatDrive", "consoleDrive" };
        for (int k = 0; k < 3; ++k)
            setParameter (rack, ids[k], (float) (45.0 + 15.0 * std::sin (0.0668 * block + k)));
    }

    const std::vector<GoldenCase>& goldenCases()
    {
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
              [] (ZMoxRackProcessor& rack, int block, int numBlocks) {
                  if (block == numBlocks / 2)
                      setParameter (rack, "quality", 2);
              } },
        };
        return cases;
    }

    /** Both channels, interleaved: a chord, a slow sweep and a little noise, different per side. */
    std::vector<float> render (const GoldenCase& c)
    {
        ZMoxRackProcessor rack;
        rack.setSerial (goldenSerial);
        for (const auto& s : c.settings)
            setParameter (rack, s.id, s.value);
        rack.prepareToPlay (c.rate, c.block);

        const int total = (int) (renderSeconds * c.rate);
        const int numBlocks = (total + c.block - 1) / c.block;
        juce::Random random (7);
        juce::AudioBuffer<float> buffer (2, c.block);
        juce::MidiBuffer midi;
        std::vector<float> out;
        out.reserve ((size_t) total * 2);

        for (int b = 0, start = 0; b < numBlocks; ++b, start += c.block)
        {
            if (c.automation)
                c.automation (rack, b, numBlocks);

            const int n = std::min (c.block, total - start);
            buffer.setSize (2, n, false, false, true);
            for (int i = 0; i < n; ++i)
            {
                const double t = (start + i) / c.rate;
                const double sweep = std::sin (juce::MathConstants<double>::twoPi * (200.0 * t + 8000.0 * t * t));
                const double chord = std::sin (juce::MathConstants<double>::twoPi * 110.0 * t)
                                   + 0.5 * std::sin (juce::MathConstants<double>::twoPi * 277.2 * t)
                                   + 0.3 * std::sin (juce::MathConstants<double>::twoPi * 3311.0 * t);
                const double noise = random.nextDouble() - 0.5;
                buffer.setSample (0, i, (float) (0.25 * chord + 0.2 * sweep + 0.05 * noise));
                buffer.setSample (1, i, (float) (0.2 * chord - 0.25 * sweep + 0.05 * noise));
            }

            rack.processBlock (buffer, midi);

            for (int i = 0; i < n; ++i)
                for (int ch = 0; ch < 2; ++ch)
                    out.push_back (buffer.getSample (ch, i));
        }

        return out;
    }

    std::uint64_t checksum (const std::vector<float>& samples)
    {
        // FNV-1a over the samples' bits: any change in any sample shows.
        std::uint64_t h = 14695981039346656037ull;
        for (const float v : samples)
        {
            std::uint32_t bits;
            std::memcpy (&bits, &v, sizeof (bits));
            for (int k = 0; k < 4; ++k)
            {
                h ^= (bits >> (8 * k)) & 0xffu;
                h *= 1099511628211ull;
            }
        }
        return h;
    }

    /** Samples spread evenly over the render, so a change anywhere in it is likely to show. */
    std::vector<float> excerpt (const std::vector<float>& samples)
    {
        std::vector<float> picked;
        for (int k = 0; k < excerptLength; ++k)
            picked.push_back (samples[(size_t) ((double) k * (double) (samples.size() - 1) / (excerptLength - 1))]);
        return picked;
    }

    struct Golden
    {
        std::uint64_t checksum = 0;
        std::vector<float> excerpt;
    };

    juce::File goldenFile()
    {
        return juce::File (ZMOX_TEST_SOURCE_DIR).getChildFile ("fixtures/golden/renders.txt");
    }

    std::map<juce::String, Golden> readGoldens()
    {
        std::map<juce::String, Golden> goldens;
        juce::StringArray lines;
        goldenFile().readLines (lines);

        for (const auto& line : lines)
        {
            auto tokens = juce::StringArray::fromTokens (line, " ", "");
            tokens.removeEmptyStrings();
            if (tokens.size() < 2 || line.startsWith ("#"))
                continue;

            Golden g;
            g.checksum = (std::uint64_t) std::strtoull (tokens[1].toRawUTF8(), nullptr, 16);
            for (int i = 2; i < tokens.size(); ++i)
                g.excerpt.push_back (tokens[i].getFloatValue());
            goldens[tokens[0]] = g;
        }

        return goldens;
    }

    juce::String goldenLine (const juce::String& name, const std::vector<float>& samples)
    {
        auto line = name + " " + juce::String::toHexString ((juce::int64) checksum (samples)).paddedLeft ('0', 16);
        for (const float v : excerpt (samples))
        {
            char text[32];
            std::snprintf (text, sizeof (text), " %.9g", (double) v);   // nine digits bring a float back exactly
            line << text;
        }
        return line;
    }
}

TEST (GoldenRender, EveryCaseRendersAsRecorded)
{
    if (std::getenv ("ZMOX_UPDATE_GOLDEN") != nullptr)
    {
        juce::String text ("# name checksum excerpt... (written by GoldenRender with ZMOX_UPDATE_GOLDEN=1)\n");
        for (const auto& c : goldenCases())
            text << goldenLine (c.name, render (c)) << "\n";
        ASSERT_TRUE (goldenFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (goldenFile().replaceWithText (text));
        GTEST_SKIP() << "rewrote " << goldenFile().getFullPathName();
    }

    const auto goldens = readGoldens();
    ASSERT_EQ (goldens.size(), goldenCases().size()) << "regenerate " << goldenFile().getFullPathName();

    for (const auto& c : goldenCases())
    {
        const auto it = goldens.find (c.name);
        ASSERT_NE (it, goldens.end()) << c.name;

        const auto samples = render (c);
        if (checksum (samples) == it->second.checksum)
            continue;

        const auto now = excerpt (samples);
        ASSERT_EQ (now.size(), it->second.excerpt.size()) << c.name;

        double largest = 0.0;
        for (size_t i = 0; i < now.size(); ++i)
            largest = std::max (largest, (double) std::fabs (now[i] - it->second.excerpt[i]));

        EXPECT_LE (largest, goldenTolerance) << c.name << " no longer renders as recorded; the excerpt moves by up to " << largest;
        std::printf ("%s renders within rounding of the recording: the excerpt moves by up to %g\n", c.name, largest);
    }
}

TEST (GoldenRender, ARenderRepeatsExactly)
{
    // The goldens mean something only if the same case renders the same twice in one process.
    const auto& c = goldenCases()[5];
    EXPECT_EQ (checksum (render (c)), checksum (render (c))) << c.name;
}

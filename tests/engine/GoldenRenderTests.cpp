// Golden renders: a small table of settings, tiers, rates and block sizes rendered through the
// engine with a fixed unit, each held against a signature of the whole render kept in
// tests/fixtures/golden/renders.txt. Computing the same values by another route (a chunk at a
// time on vector maths instead of frame by frame; AVX-512, AVX2 or SSE2) may round samples
// differently within goldenTolerance, so an exact record would hold on one CPU only: every
// window of the render must stay where moving each of its samples by that much could take it,
// on every CPU, and a click anywhere in the render does not fit there. The checksum only tells
// which renders are still the same bit for bit.
//
// A change that is meant to move the sound rewrites the file from the build that has it
//     ZMOX_UPDATE_GOLDEN=1 build/tests/zmox_engine_tests --gtest_filter='GoldenRender.*'
// and says in its commit why the sound moves; the file's diff shows the windows that did.

#include "EngineHarness.h"
#include "support/GoldenCases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

using namespace golden;

namespace
{
    std::vector<float> render (const GoldenCase& c)
    {
        engine_test::EngineHarness rack (goldenSerial);
        return renderCase (c, rack);
    }

    constexpr int windowFrames = 64;

    // -120 dBFS. The rounding of the vector maths (a few units in the last place of a double) moves
    // a sample by a unit or two of its float at most where the anti-aliased curves' difference
    // quotients amplify it, and so do a moving drive's tops, whose coefficients run on lines between
    // exact ones (HostMatchedDesign::rampTolerance); anything that changes the sound moves it by
    // orders of magnitude more.
    constexpr double goldenTolerance = 1.0e-6;

    // The file's nine significant digits bring a sum back to within half a unit in the ninth:
    // allowed on top of the rounding, so the file's own rounding never fails a render.
    constexpr double printedRelativeError = 5.0e-9;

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

    /** One channel's samples in one window; the magnitudes are never stored, only used to judge the squares. */
    struct WindowSums
    {
        double sum = 0.0, squares = 0.0, magnitudes = 0.0;
    };

    struct Signature
    {
        std::uint64_t checksum = 0;
        int frames = 0;
        std::vector<std::array<WindowSums, 2>> windows;   // windowFrames frames each, the last one shorter
    };

    int framesInWindow (const Signature& s, size_t window)
    {
        return std::min (windowFrames, s.frames - (int) window * windowFrames);
    }

    Signature signatureOf (const std::vector<float>& interleaved)
    {
        Signature s;
        s.checksum = checksum (interleaved);
        s.frames = (int) interleaved.size() / 2;

        for (int start = 0; start < s.frames; start += windowFrames)
        {
            auto& window = s.windows.emplace_back();
            for (int f = start; f < std::min (start + windowFrames, s.frames); ++f)
                for (size_t ch = 0; ch < 2; ++ch)
                {
                    const double v = interleaved[2 * (size_t) f + ch];
                    window[ch].sum += v;
                    window[ch].squares += v * v;
                    window[ch].magnitudes += std::abs (v);
                }
        }

        return s;
    }

    /** How far a render strays from a recording, as a share of the room rounding has: above 1 fails. */
    struct Departure
    {
        double share = 0.0;
        juce::String where;
    };

    Departure departure (const Signature& now, const Signature& recorded)
    {
        if (now.frames != recorded.frames || now.windows.size() != recorded.windows.size())
            return { std::numeric_limits<double>::infinity(),
                     "the render has " + juce::String (now.frames) + " frames, the recording "
                         + juce::String (recorded.frames) + " in " + juce::String ((int) recorded.windows.size()) + " windows" };

        Departure worst;
        for (size_t w = 0; w < now.windows.size(); ++w)
        {
            const int n = framesInWindow (now, w);

            for (size_t ch = 0; ch < 2; ++ch)
            {
                const auto& y = now.windows[w][ch];
                const auto& x = recorded.windows[w][ch];

                // Moving each of n samples by at most t moves their sum by at most n t, and their
                // squares by at most t (2 sum |y| + n t), y being the samples now: y^2 - x^2 = d (2y - d).
                // Rounding within the tolerance stays inside both, while one sample moved by more
                // than n t (6.4e-5 in a full window) takes the sum outside, and energy gained or lost
                // shows in the squares where the sum stays.
                const double sumRoom = n * goldenTolerance + printedRelativeError * std::abs (x.sum);
                const double squaresRoom = goldenTolerance * (2.0 * y.magnitudes + n * goldenTolerance)
                                         + printedRelativeError * x.squares;

                const double shares[] = { std::abs (y.sum - x.sum) / sumRoom, std::abs (y.squares - x.squares) / squaresRoom };
                for (int k = 0; k < 2; ++k)
                {
                    if (shares[k] <= worst.share)
                        continue;

                    char text[200];
                    std::snprintf (text, sizeof (text), "%s channel, frames %d to %d: the %s moves from %.9g to %.9g",
                                   ch == 0 ? "left" : "right", (int) w * windowFrames, (int) w * windowFrames + n - 1,
                                   k == 0 ? "sum" : "sum of squares", k == 0 ? x.sum : x.squares, k == 0 ? y.sum : y.squares);
                    worst = { shares[k], text };
                }
            }
        }

        return worst;
    }

    bool withinRounding (const Departure& d)
    {
        return d.share <= 1.0;
    }

    juce::String toText (const juce::String& name, const Signature& s)
    {
        auto text = "render " + name + " " + juce::String (s.frames) + " "
                  + juce::String::toHexString ((juce::int64) s.checksum).paddedLeft ('0', 16) + "\n";

        for (const auto& window : s.windows)
        {
            char line[128];
            std::snprintf (line, sizeof (line), "%.9g %.9g %.9g %.9g\n",
                           window[0].sum, window[0].squares, window[1].sum, window[1].squares);
            text << line;
        }

        return text;
    }

    std::map<juce::String, Signature> parseSignatures (const juce::String& text)
    {
        std::map<juce::String, Signature> signatures;
        Signature* current = nullptr;

        for (const auto& line : juce::StringArray::fromLines (text))
        {
            auto tokens = juce::StringArray::fromTokens (line, " ", "");
            tokens.removeEmptyStrings();
            if (tokens.isEmpty() || line.startsWith ("#"))
                continue;

            if (tokens[0] == "render" && tokens.size() == 4)
            {
                current = &signatures[tokens[1]];
                current->frames = tokens[2].getIntValue();
                current->checksum = (std::uint64_t) std::strtoull (tokens[3].toRawUTF8(), nullptr, 16);
            }
            else if (current != nullptr && tokens.size() == 4)
            {
                auto& window = current->windows.emplace_back();
                window[0].sum = std::strtod (tokens[0].toRawUTF8(), nullptr);
                window[0].squares = std::strtod (tokens[1].toRawUTF8(), nullptr);
                window[1].sum = std::strtod (tokens[2].toRawUTF8(), nullptr);
                window[1].squares = std::strtod (tokens[3].toRawUTF8(), nullptr);
            }
        }

        return signatures;
    }

    /** A render's signature as the file brings it back, with the file's rounding. */
    Signature asRecorded (const std::vector<float>& samples)
    {
        return parseSignatures (toText ("case", signatureOf (samples)))["case"];
    }

    juce::File goldenFile()
    {
        return juce::File (ZMOX_TEST_SOURCE_DIR).getChildFile ("fixtures/golden/renders.txt");
    }

    const GoldenCase& caseNamed (const juce::String& name)
    {
        for (const auto& c : goldenCases())
            if (name == c.name)
                return c;
        throw std::logic_error ("no golden case " + name.toStdString());
    }
}

TEST (GoldenRender, EveryCaseRendersAsRecorded)
{
    if (std::getenv ("ZMOX_UPDATE_GOLDEN") != nullptr)
    {
        juce::String text ("# Written by GoldenRender with ZMOX_UPDATE_GOLDEN=1. Each render: its name, frames and the\n"
                           "# checksum of its samples' bits, then per 64 frames the left channel's sum and sum of\n"
                           "# squares and the right channel's.\n");
        for (const auto& c : goldenCases())
            text << toText (c.name, signatureOf (render (c)));
        ASSERT_TRUE (goldenFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (goldenFile().replaceWithText (text));
        GTEST_SKIP() << "rewrote " << goldenFile().getFullPathName();
    }

    const auto recorded = parseSignatures (goldenFile().loadFileAsString());
    ASSERT_EQ (recorded.size(), goldenCases().size()) << "regenerate " << goldenFile().getFullPathName();

    for (const auto& c : goldenCases())
    {
        const auto it = recorded.find (c.name);
        ASSERT_NE (it, recorded.end()) << c.name;

        const auto now = signatureOf (render (c));
        const auto d = departure (now, it->second);
        EXPECT_TRUE (withinRounding (d)) << c.name << " no longer renders as recorded: " << d.where << ", "
                                         << d.share << " times what rounding could move it";

        if (now.checksum != it->second.checksum)
            std::printf ("%s renders within rounding of the recording, not bit for bit: up to %.3g of the room (%s)\n",
                         c.name, d.share, d.where.toRawUTF8());
    }
}

TEST (GoldenRender, AClickAnywhereInARenderFails)
{
    const auto samples = render (caseNamed ("all_stages_ridden_master_44k"));
    const auto recorded = asRecorded (samples);
    const int frames = recorded.frames;
    ASSERT_GT (frames % windowFrames, 0) << "the render should end in a short window";

    struct Click
    {
        int frame, channel;
        float amplitude;
    };

    // At and next to windows' edges and in the short last window, where a signature that lost a
    // frame would let a click through; on either channel and in either sign.
    const Click clicks[] = {
        { 1, 0, 1.0e-3f },
        { windowFrames - 1, 1, -1.0e-3f },
        { frames / 3 + 17, 0, -1.0e-3f },
        { 100 * windowFrames, 1, 1.0e-3f },
        { frames - 2, 1, 1.0e-3f },
        { frames - 1, 0, -1.0e-3f },
    };

    for (const auto& click : clicks)
    {
        auto clicked = samples;
        clicked[2 * (size_t) click.frame + (size_t) click.channel] += click.amplitude;
        EXPECT_FALSE (withinRounding (departure (signatureOf (clicked), recorded)))
            << "a click of " << click.amplitude << " at frame " << click.frame << ", channel " << click.channel << " passes";
    }
}

TEST (GoldenRender, EverySampleMovedByHalfTheToleranceStillPasses)
{
    // However rounding leans, the comparison must leave it room: the same way everywhere (the sums
    // at their worst), away from zero (the squares at their worst) and alternating.
    using Lean = float (*) (float sample, size_t index);
    const std::pair<const char*, Lean> leans[] = {
        { "up", [] (float, size_t) { return 1.0f; } },
        { "down", [] (float, size_t) { return -1.0f; } },
        { "away from zero", [] (float v, size_t) { return v < 0.0f ? -1.0f : 1.0f; } },
        { "alternating", [] (float, size_t i) { return (i / 2) % 2 == 0 ? 1.0f : -1.0f; } },
    };

    for (const char* name : { "all_stages_ridden_master_44k", "parallel_crush_master_48k" })
    {
        const auto samples = render (caseNamed (name));
        const auto recorded = asRecorded (samples);

        for (const auto& [leanName, lean] : leans)
        {
            auto moved = samples;
            for (size_t i = 0; i < moved.size(); ++i)
                moved[i] += lean (moved[i], i) * (float) (0.5 * goldenTolerance);

            const auto d = departure (signatureOf (moved), recorded);
            EXPECT_TRUE (withinRounding (d)) << name << " moved " << leanName << ": " << d.where << ", " << d.share << " times the room";
        }
    }
}

TEST (GoldenRender, ARenderRepeatsExactly)
{
    // The goldens mean something only if the same case renders the same twice in one process.
    const auto& c = goldenCases()[5];
    EXPECT_EQ (checksum (render (c)), checksum (render (c))) << c.name;
}

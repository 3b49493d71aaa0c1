// zmox-measure run as a child process on the rack just built, checked on settings whose
// answer is known: with no colouring stage in the path, the rack is a wire.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include "support/ToolRun.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace rack_test;

namespace
{
    ToolRun runMeasure (const std::vector<juce::String>& args, const juce::File& logFolder)
    {
        return runTool (ZMOX_MEASURE_TOOL, args, logFolder, 300);
    }

    /** The rows of the table that follows a section title: first column -> the other columns. */
    std::map<juce::String, std::vector<double>> table (const juce::String& out, const juce::String& title)
    {
        std::map<juce::String, std::vector<double>> rows;
        auto lines = juce::StringArray::fromLines (out.fromFirstOccurrenceOf (title, false, false));
        bool pastHeader = false;

        for (int i = 1; i < lines.size(); ++i)
        {
            auto tokens = juce::StringArray::fromTokens (lines[i], " ", "");
            tokens.removeEmptyStrings();

            if (tokens.isEmpty())
                break;

            if (! pastHeader)
            {
                pastHeader = true;   // the column names
                continue;
            }

            // Rows are a frequency and numbers; a footer line ("1 kHz at ... dBFS") ends the table.
            bool numbers = tokens[0].containsOnly ("0123456789");

            for (const auto& t : tokens)
                numbers = numbers && t.containsOnly ("-0123456789.");

            if (! numbers)
                break;

            auto& values = rows[tokens[0]];

            for (int t = 1; t < tokens.size(); ++t)
                values.push_back (tokens[t].getDoubleValue());
        }

        return rows;
    }

    class MeasureTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            work = juce::File::createTempFile ("zmox-measure-test");
            ASSERT_TRUE (work.createDirectory());
        }

        void TearDown() override
        {
            work.deleteRecursively();
        }

        // Every stage that colours the sound out of the path; the rest are off by default.
        const std::vector<juce::String> wire { "--set", "preampBypass=1", "--set", "consoleBypass=1" };
        juce::File work;
    };
}

TEST_F (MeasureTool, ANeutralRackAtEcoIsFlatAndItsMixBlendsEqualSignals)
{
    // Eco runs nothing oversampled, so the dry and wet paths are the same signal at the same
    // delay: every tone comes back at the 1 kHz level, at any mix, at both rates.
    auto args = wire;
    args.insert (args.end(), { "--tiers", "eco", "--rate", "44100,48000", "--measure", "response,mix" });
    const auto run = runMeasure (args, work);
    ASSERT_EQ (run.exitCode, 0) << run.err;

    for (const auto* rate : { "=== 44100 Hz", "=== 48000 Hz" })
    {
        const auto section = run.out.fromFirstOccurrenceOf (rate, false, false);
        const auto response = table (section, "Frequency response");
        const auto half = table (section, "Global mix 50 %");

        EXPECT_EQ (response.size(), 11u) << rate;   // 1 to 20 kHz are all below both Nyquists
        EXPECT_EQ (half.size(), 11u) << rate;

        for (const auto& [hz, values] : response)
        {
            ASSERT_EQ (values.size(), 1u) << rate << " " << hz;
            EXPECT_NEAR (values[0], 0.0, 0.1) << rate << " response at " << hz << " Hz";
        }

        for (const auto& [hz, values] : half)
        {
            ASSERT_EQ (values.size(), 1u) << rate << " " << hz;
            EXPECT_NEAR (values[0], 0.0, 0.1) << rate << " mix 50 % at " << hz << " Hz";
        }
    }
}

TEST_F (MeasureTool, MeasuresAKnownGainChangeAtOneKilohertz)
{
    // Output trim is a plain gain after everything: the absolute 1 kHz level must move by
    // exactly the trim, which checks the single-bin level itself and not only ratios of it.
    std::vector<double> levels;

    for (const auto* trim : { "outputTrim=0", "outputTrim=-6" })
    {
        auto args = wire;
        args.insert (args.end(), { "--set", trim, "--tiers", "eco", "--rate", "44100", "--measure", "response" });
        const auto run = runMeasure (args, work);
        ASSERT_EQ (run.exitCode, 0) << run.err;

        const auto line = run.out.fromFirstOccurrenceOf ("1 kHz at", false, false).upToFirstOccurrenceOf ("dBFS", false, false);
        ASSERT_TRUE (line.trim().isNotEmpty()) << run.out;
        levels.push_back (line.trim().getDoubleValue());
    }

    EXPECT_NEAR (levels[0], -6.0, 0.05);   // the tone level asked for, through a wire
    EXPECT_NEAR (levels[1] - levels[0], -6.0, 0.05);
}

TEST_F (MeasureTool, AliasFiguresSeparateHarmonicsFromAliases)
{
    // A clean wire has no aliases: what is left is the rack's noise floor, far below the
    // tone. Driven saturation without oversampling folds harmonics back below Nyquist.
    auto clean = wire;
    clean.insert (clean.end(), { "--tiers", "eco", "--rate", "44100", "--measure", "alias" });
    auto driven = clean;
    driven.insert (driven.end(), { "--set", "busSatBypass=0", "--set", "busSatMode=Drive", "--set", "busSatDrive=100" });

    auto figure = [] (const juce::String& out, const char* row)
    {
        return out.fromFirstOccurrenceOf (row, false, false).upToFirstOccurrenceOf ("\n", false, false).trim().getDoubleValue();
    };

    const auto cleanRun = runMeasure (clean, work);
    ASSERT_EQ (cleanRun.exitCode, 0) << cleanRun.err;
    const auto drivenRun = runMeasure (driven, work);
    ASSERT_EQ (drivenRun.exitCode, 0) << drivenRun.err;

    EXPECT_LT (figure (cleanRun.out, "non-harmonic energy, dB re total"), -60.0) << cleanRun.out;
    EXPECT_LT (figure (cleanRun.out, "strongest alias, dBFS"), -90.0) << cleanRun.out;
    EXPECT_GT (figure (drivenRun.out, "strongest alias, dBFS"), -70.0) << drivenRun.out;

    // The strongest alias of a 7 kHz tone at 44.1 kHz is a folded harmonic, not a harmonic.
    const auto hz = figure (drivenRun.out, "  at Hz");
    const double tone = 44100.0 * std::round (7000.0 * 65536 / 44100.0) / 65536;
    EXPECT_GT (std::abs (std::remainder (hz, tone)), 10.0) << drivenRun.out;
}

TEST_F (MeasureTool, PngOptionWritesOnePlotPerMeasurementAndRate)
{
    const auto folder = work.getChildFile ("plots");
    auto args = wire;
    args.insert (args.end(), { "--tiers", "eco,studio", "--rate", "44100", "--png", folder.getFullPathName() });
    const auto run = runMeasure (args, work);
    ASSERT_EQ (run.exitCode, 0) << run.err;

    for (const auto* name : { "response-44100.png", "alias-44100.png", "mix-44100.png" })
    {
        const auto file = folder.getChildFile (name);
        ASSERT_TRUE (file.existsAsFile()) << name;
        const auto image = juce::ImageFileFormat::loadFrom (file);
        EXPECT_TRUE (image.isValid()) << name;
        EXPECT_GE (image.getWidth(), 400) << name;
        EXPECT_TRUE (run.out.contains (file.getFullPathName())) << name;
    }
}

TEST_F (MeasureTool, BadCommandLinesAreRefusedWithOneErrorLine)
{
    const std::vector<std::vector<juce::String>> cases {
        { "--tiers", "eco,ultra" },
        { "--rate", "44.1k" },
        { "--set", "quality=Master" },
        { "--measure", "noise" },
        { "--serial", "0" },
        { "--level", "6" },
    };

    for (const auto& args : cases)
    {
        const auto run = runMeasure (args, work);
        EXPECT_EQ (run.exitCode, 2) << args[0] << " " << args[1];
        EXPECT_TRUE (run.out.isEmpty()) << args[0] << " " << args[1];
        EXPECT_EQ (juce::StringArray::fromLines (run.err.trim()).size(), 1) << run.err;
    }
}

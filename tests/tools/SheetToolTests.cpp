// zmox-sheet run as a child process on two units: what the units share reads alike on both
// sheets, what their tolerances set apart does not, and the page is a real picture.

#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#include "support/ToolRun.h"

#include <cmath>
#include <map>
#include <set>
#include <vector>

using namespace rack_test;

namespace
{
    /** A sheet's listing, table by table: the first column (or the name) -> the numbers after it. */
    struct Sheet
    {
        // A repeated key overwrites the earlier row, so the table sizes the tests check also catch
        // duplicated names.
        std::map<juce::String, std::vector<double>> tolerances, curves, eq, noiseBands;
        double noiseRms = 0.0, noiseTilt = 0.0;
        juce::String text;
    };

    // Converts the tokens from index from onwards; text that is no number reads as 0.0 instead of
    // failing, so parseSheet filters the lines first.
    std::vector<double> numbersOf (const juce::StringArray& tokens, int from)
    {
        std::vector<double> values;

        for (int i = from; i < tokens.size(); ++i)
            values.push_back (tokens[i].getDoubleValue());

        return values;
    }

    // Reads the listing in one pass. A heading selects the table that the following rows go into,
    // and it stays selected until the next heading.
    Sheet parseSheet (const juce::String& text)
    {
        Sheet sheet;
        sheet.text = text;
        // Points into the local sheet, and stays null until the first heading so that figures
        // printed before it are skipped.
        std::map<juce::String, std::vector<double>>* table = nullptr;

        for (const auto& line : juce::StringArray::fromLines (text))
        {
            // Columns are padded with runs of spaces, which would otherwise leave empty tokens and
            // shift every index below.
            auto tokens = juce::StringArray::fromTokens (line, " ", "");
            tokens.removeEmptyStrings();

            // Headings are tested before rows. A row must end in a plain number, which drops
            // column titles and blank lines. For example, "3 preampLevelDb 0.12 -0.50 0.50 0.24"
            // under Tolerances stores { 0.12, -0.50, 0.50, 0.24 } as preampLevelDb. A curve line
            // without a drive percentage as its third token matches no branch and is dropped.
            if (line.startsWith ("Tolerances"))                 table = &sheet.tolerances;
            else if (line.startsWith ("Transfer curves"))       table = &sheet.curves;
            else if (line.startsWith ("Bus EQ"))                table = &sheet.eq;
            else if (line.startsWith ("Noise floor"))           table = &sheet.noiseBands;
            else if (line.startsWith ("level:"))                sheet.noiseRms = tokens[1].getDoubleValue();
            else if (line.startsWith ("tilt:"))                 sheet.noiseTilt = tokens[1].getDoubleValue();
            else if (table == nullptr || tokens.size() < 2 || ! tokens[tokens.size() - 1].containsOnly ("-0123456789."))
                continue;
            else if (table == &sheet.tolerances)                (*table)[tokens[1]] = numbersOf (tokens, 2);   // #, name, value, low, high, position
            else if (table == &sheet.curves && tokens.size() > 3 && tokens[2].endsWithChar ('%'))
                (*table)[tokens[0] + " " + tokens[1] + " " + tokens[2]] = numbersOf (tokens, 3);   // stage, mode, drive%
            else if (table != &sheet.curves)                    (*table)[tokens[0]] = numbersOf (tokens, 1);
        }

        return sheet;
    }

    // Gives each test a temporary folder of its own; the files the tests write go there and vanish
    // with it.
    class SheetTool : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            // createTempFile only picks an unused name, so the folder still has to be created. A
            // fatal failure here keeps the test body from running.
            folder = juce::File::createTempFile ("zmox-sheet-test");
            ASSERT_TRUE (folder.createDirectory());
        }

        void TearDown() override { folder.deleteRecursively(); }

        ToolRun run (const std::vector<juce::String>& args) { return runTool (ZMOX_SHEET_TOOL, args, folder, 300); }

        /** The sheet of one serial, its text through --text and its page through --png. */
        Sheet sheetOf (const juce::String& serial)
        {
            const auto text = folder.getChildFile (serial + ".txt");
            const auto result = run ({ "--serial", serial, "--text", text.getFullPathName(),
                                       "--png", folder.getChildFile (serial + ".png").getFullPathName() });
            // EXPECT, because ASSERT cannot be used in a function that returns a value. After a
            // failed run the parse still happens, and the caller's size checks stop the test.
            EXPECT_EQ (result.exitCode, 0) << result.err;
            EXPECT_TRUE (result.err.isEmpty()) << result.err;
            return parseSheet (text.loadFileAsString());
        }

        juce::File folder;
    };

    // The largest absolute gap between two rows. A length mismatch is recorded as a failure, and
    // the loop then stays within the shorter row.
    double largestDifference (const std::vector<double>& a, const std::vector<double>& b)
    {
        EXPECT_EQ (a.size(), b.size());
        double largest = 0.0;

        for (size_t i = 0; i < std::min (a.size(), b.size()); ++i)
            largest = std::max (largest, std::abs (a[i] - b[i]));

        return largest;
    }
}

//==============================================================================
TEST_F (SheetTool, TwoUnitsDifferWhereTheirTolerancesDoAndAgreeElsewhere)
{
    // The second serial does not fit in 32 bits, so a tool that cut it short would draw another
    // unit.
    const auto a = sheetOf ("1");
    const auto b = sheetOf ("987654321987");

    // Every draw is listed with its range; the ranges are the engine's, not the unit's.
    ASSERT_EQ (a.tolerances.size(), 57u);
    ASSERT_EQ (b.tolerances.size(), 57u);
    int differing = 0;

    // With 57 names on both sides and at() throwing on an absent one, the two sheets must list the
    // same names.
    for (const auto& [name, row] : a.tolerances)
    {
        SCOPED_TRACE (name);
        ASSERT_EQ (row.size(), 4u);
        const auto& other = b.tolerances.at (name);
        EXPECT_EQ (row[1], other[1]);
        EXPECT_EQ (row[2], other[2]);

        for (const auto* r : { &row, &other })
        {
            // The last column is the draw's place in its range: -1 at the low end, 0 in the
            // middle, +1 at the high end. With a range of -0.5 to 0.5, a value of 0.25 gives 0.25
            // / 0.5 = 0.5. The margin leaves room for rounded figures.
            EXPECT_GE ((*r)[0], (*r)[1]);
            EXPECT_LE ((*r)[0], (*r)[2]);
            EXPECT_NEAR ((*r)[3], ((*r)[0] - 0.5 * ((*r)[1] + (*r)[2])) / (0.5 * ((*r)[2] - (*r)[1])), 0.02);
        }

        differing += row[0] != other[0] ? 1 : 0;
    }

    // Leaves room for two of the 57 draws to read the same on both sheets.
    EXPECT_GE (differing, 55);

    // Every mode at 25, 50 and 100 % drive.
    EXPECT_EQ (a.curves.size(), (4u + 3u + 5u) * 3u);
    ASSERT_EQ (a.curves.size(), b.curves.size());

    // The Clean modes have one curve on every unit: only the unit's output level moves it, by
    // the same amount at every input level and drive.
    struct Shared { const char* curve; const char* level; };
    // Pairs a curve's key, spelled as parseSheet builds it, with the tolerance that shifts it.
    const Shared shared[] = {
        { "Preamp Clean 25%",   "preampLevelDb" },
        { "Preamp Clean 100%",  "preampLevelDb" },
        { "Console Clean 50%",  "consoleLevelDb" },
        { "Console Clean 100%", "consoleLevelDb" },
    };

    for (const auto& s : shared)
    {
        SCOPED_TRACE (s.curve);
        // If unit a draws 0.30 dB and unit b -0.10 dB, each point of a's curve must lie 0.40 dB
        // above b's.
        const double levelDifference = a.tolerances.at (s.level)[0] - b.tolerances.at (s.level)[0];
        const auto& curveA = a.curves.at (s.curve);
        const auto& curveB = b.curves.at (s.curve);
        ASSERT_EQ (curveA.size(), curveB.size());

        for (size_t i = 0; i < curveA.size(); ++i)
            EXPECT_NEAR (curveA[i] - curveB[i], levelDifference, 0.012) << "input level " << i;
    }

    // Where the curves bend, the units' other tolerances show.
    for (const auto* curve : { "Preamp Valve 100%", "Saturation Tape 50%", "Console Warm 100%" })
        EXPECT_GT (largestDifference (a.curves.at (curve), b.curves.at (curve)), 0.01) << curve;

    // The bus EQ at 0 dB keeps only the unit's gain offset, which every band shares.
    for (const auto* sheet : { &a, &b })
    {
        // Rows are keyed by their first token as printed, so "20" and "20000" must match exactly;
        // index 0 is the first figure after it.
        const double offset = sheet->tolerances.at ("eqGainOffsetDb")[0];
        EXPECT_NEAR (sheet->eq.at ("20")[0], offset, 0.1);
        EXPECT_NEAR (sheet->eq.at ("20000")[0], offset, 0.1);
    }

    // Each unit has a hiss of its own, with the level and colour its tolerances give it.
    EXPECT_NE (a.noiseRms, b.noiseRms);
    EXPECT_NE (a.noiseTilt, b.noiseTilt);

    for (const auto* sheet : { &a, &b })
    {
        // A sheet without a "level:" line keeps the default 0.0 and fails the upper bound.
        EXPECT_GT (sheet->noiseRms, -110.0);
        EXPECT_LT (sheet->noiseRms, -70.0);
        EXPECT_FALSE (sheet->noiseBands.empty());
    }
}

TEST_F (SheetTool, PageIsOneImageOfTheExpectedSizeWithThePlotsDrawn)
{
    // Called for the page it writes; the parsed sheet is not needed, but the checks on exit code
    // and error output still apply.
    sheetOf ("42");
    const auto image = juce::ImageFileFormat::loadFrom (folder.getChildFile ("42.png"));

    ASSERT_TRUE (image.isValid());
    EXPECT_EQ (image.getWidth(), 1800);
    EXPECT_EQ (image.getHeight(), 60 + 3 * 420);

    // Not a blank page: a fair share of ink, in the colours of several curves.
    int inked = 0;
    std::set<juce::uint32> colours;

    // Every second pixel both ways is enough, a quarter of the page.
    for (int y = 0; y < image.getHeight(); y += 2)
        for (int x = 0; x < image.getWidth(); x += 2)
        {
            const auto pixel = image.getPixelAt (x, y);

            if (pixel != juce::Colours::white)
            {
                ++inked;
                colours.insert (pixel.getARGB());
            }
        }

    // For 1800 x 1320 pixels that is 594000 samples, of which more than 11880, or 2 %, must not be
    // white.
    EXPECT_GT (inked, image.getWidth() * image.getHeight() / 4 / 50);
    // Each distinct ARGB value counts, so blended edge shades add to the number.
    EXPECT_GT (colours.size(), 20u);
}

TEST_F (SheetTool, UnitFileAndSerialGiveTheSameSheet)
{
    const auto unit = folder.getChildFile ("unit.json");
    ASSERT_TRUE (unit.replaceWithText (R"({ "zMoxFileType": "zMox Deza Unit", "serial": "77", "tolEngineVer": 1, "name": "Desk" })"));

    // Without --text the listing comes on standard output. 0x4D is 4 * 16 + 13 = 77, so all three
    // runs name one unit.
    const auto fromSerial = run ({ "--serial", "77" });
    const auto fromHex = run ({ "--serial", "0x4D" });
    const auto fromFile = run ({ "--unit", unit.getFullPathName() });

    ASSERT_EQ (fromSerial.exitCode, 0) << fromSerial.err;
    // The space after 77 keeps a longer serial such as 770 from matching. The comparisons below
    // cover the whole output, so the file's "Desk" must not show in it.
    EXPECT_TRUE (fromSerial.out.startsWith ("zMox Deza unit sheet: serial 77 ")) << fromSerial.out;
    EXPECT_EQ (fromHex.out, fromSerial.out);
    EXPECT_EQ (fromFile.out, fromSerial.out);
}

TEST_F (SheetTool, BadCommandLinesAndFilesFailWithOneErrorLine)
{
    // Valid JSON without the fields of a unit file, so it is the content that gets refused, not
    // the syntax.
    const auto notAUnit = folder.getChildFile ("other.json");
    ASSERT_TRUE (notAUnit.replaceWithText (R"({ "something": "else" })"));

    // Exit code 2 stands for a command line that is refused, 1 for a file that cannot be read or
    // written. Giving both a serial and a unit file yields 2 even though that file alone would
    // yield 1.
    struct Case { const char* what; std::vector<juce::String> args; int exitCode; };
    const std::vector<Case> cases = {
        { "no unit",                 {}, 2 },
        { "serial and unit file",    { "--serial", "5", "--unit", notAUnit.getFullPathName() }, 2 },
        { "serial 0",                { "--serial", "0" }, 2 },
        { "serial not a number",     { "--serial", "12ab" }, 2 },
        { "bad hexadecimal",         { "--serial", "0xZZ" }, 2 },
        { "unknown option",          { "--serial", "5", "--pdf", "x.pdf" }, 2 },
        { "missing unit file",       { "--unit", folder.getChildFile ("none.json").getFullPathName() }, 1 },
        { "not a unit file",         { "--unit", notAUnit.getFullPathName() }, 1 },
        { "unwritable page",         { "--serial", "5", "--png", folder.getChildFile ("no/such/folder/x.png").getFullPathName() }, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto result = run (c.args);
        EXPECT_EQ (result.exitCode, c.exitCode) << result.err;
        // Trimming keeps the closing newline from counting as a second line. With no error text at
        // all, lines[0] is an empty string, so the checks fail without a crash.
        const auto lines = juce::StringArray::fromLines (result.err.trimEnd());
        EXPECT_EQ (lines.size(), 1) << result.err;
        EXPECT_TRUE (lines[0].startsWith ("zmox-sheet: error: ")) << result.err;
        // A failed run prints no part of a sheet, not even when the listing could be made and only
        // the page cannot be written.
        EXPECT_TRUE (result.out.isEmpty()) << result.out;
    }
}

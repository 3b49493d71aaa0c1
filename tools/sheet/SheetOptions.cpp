/*
 * Turns the argument list into an Options value in one left-to-right pass, then checks that
 * exactly one source for the unit was named. The first problem found ends the parse, and its
 * message travels back in the result, so callers test ok() before using the options. The help text
 * is kept here too.
 */
#include "SheetOptions.h"
#include "../common/CommandLine.h"

namespace zmox::sheet
{
ParseResult parseArguments (const juce::StringArray& args)
{
    ParseResult result;
    auto& o = result.options;

    auto error = [&result] (const juce::String& message) -> ParseResult&
    {
        result.error = message;
        return result;
    };

    static const juce::StringArray takesValue { "--serial", "--unit", "--png", "--text" };

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // Help returns before the unit check below, so --help alone gives ok() with serial 0 and
        // no unit file; callers must look at showHelp first.
        if (arg == "--help" || arg == "-h")
        {
            o.showHelp = true;
            return result;
        }

        juce::String value;
        if (const auto problem = tools::takeOptionValue (args, i, takesValue, value); problem.isNotEmpty())
            return error (problem);

        if (arg == "--serial")
        {
            if (const auto problem = tools::parseSerialArgument (value, o.serial); problem.isNotEmpty())
                return error (problem);
        }
        else if (arg == "--unit")
            o.unitFile = tools::fileArgument (value);
        else if (arg == "--png")
            o.png = tools::fileArgument (value);
        else if (arg == "--text")
            o.text = tools::fileArgument (value);
    }

    // Equal truth values mean both or neither were given: serial 5 with a unit file compares true
    // with true and fails. A serial of 0 counts as not given.
    if ((o.serial != 0) == (o.unitFile != juce::File()))
        return error (o.serial != 0 ? "give either --serial or --unit, not both" : "which unit? give --serial N or --unit FILE");

    return result;
}

juce::String usageText()
{
    // The drives, sample rate and exit codes quoted here repeat sheetDrivesPercent, measureUnit's
    // default and ExitCode by hand, so change them together.
    return "Usage: zmox-sheet (--serial N | --unit FILE) [--png FILE.png] [--text FILE.txt]\n"
           "\n"
           "Writes the character sheet of one unit: its 57 component tolerances against their\n"
           "ranges, the transfer curves of every preamp, bus saturation and console mode at\n"
           "drives of 25, 50 and 100 %, the bus EQ's response at its default settings and the\n"
           "noise floor (level and spectral tilt). The figures come from running the rack's\n"
           "own stages with the unit's tolerances, at 48 kHz as at the Eco tier.\n"
           "\n"
           "  --serial N      the unit's serial, in decimal as projects and unit files keep it,\n"
           "                  or as 0x and the 16 hexadecimal digits the editor shows\n"
           "  --unit FILE     a unit file saved from the rack's unit menu\n"
           "  --png FILE.png  draw the sheet as one page\n"
           "  --text FILE.txt write the figures as text there instead of to stdout\n"
           "\n"
           "Exit status: 0 done, 1 a file could not be read or written, 2 bad command line.\n";
}
}

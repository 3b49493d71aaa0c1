/*
 * Produces the sheet of one unit from start to finish. The serial comes from the command line or
 * out of a unit file, the tolerances derived from it are measured once, and the same figures feed
 * both the picture and the text. Failures inside the lambda come back as an exit code with their
 * message in error, which is reported at the end.
 */
#include "SheetOptions.h"
#include "SheetPage.h"
#include "../common/CommandLine.h"
#include "../common/Plots.h"

#include "units/UnitFiles.h"

#include <iostream>

int main (int argc, char** argv)
{
    using namespace zmox::sheet;

    const auto parsed = parseArguments (zmox::tools::argumentsOf (argc, argv));

    // A negative result means carry on; 0 and above is the exit code to leave with.
    if (const int stop = zmox::tools::stopForHelpOrError ("zmox-sheet", parsed, usageText(), exitUsage); stop >= 0)
        return stop;

    // Drawing text needs JUCE's fonts, which it finds without a display.
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::String error;
    const auto& o = parsed.options;

    const int code = zmox::tools::runReportingFailures ([&]
    {
        auto serial = o.serial;

        if (o.unitFile != juce::File())
        {
            if (! o.unitFile.existsAsFile())
                zmox::tools::fail (exitRuntime, "unit file not found: " + zmox::tools::quoted (o.unitFile));

            serial = zmox::units::readUnitFileSerial (o.unitFile);

            // 0 is never a usable serial, so it can serve here as the sign of a file that could
            // not be understood.
            if (serial == 0)
                zmox::tools::fail (exitRuntime, "not a unit file: " + zmox::tools::quoted (o.unitFile));
        }

        const auto figures = measureUnit (zmox::deriveToleranceSet (serial));
        const auto text = formatSheet (figures);

        if (o.png != juce::File())
            zmox::tools::writePng (drawSheet (figures), o.png);

        if (o.text == juce::File())
            std::cout << text << std::flush;
        else if (! o.text.replaceWithText (text))
            zmox::tools::fail (exitRuntime, "could not write " + zmox::tools::quoted (o.text));
    }, error);

    if (code != exitOk)
        return zmox::tools::reportError ("zmox-sheet", code, error);

    return exitOk;
}

/*
 * Command-line entry point that measures the rack, prints the tables and optionally draws the
 * plots. Arguments are parsed before JUCE starts, so help and usage errors end early; failures
 * after that leave through reportError with an exit code.
 */
#include "MeasureJob.h"
#include "../common/CommandLine.h"

#include <iostream>
#include <unistd.h>

namespace
{
    int reportError (int code, const juce::String& message)
    {
        return zmox::tools::reportError ("zmox-measure", code, message);
    }
}

int main (int argc, char** argv)
{
    using namespace zmox::measure;

    const auto parsed = parseArguments (zmox::tools::argumentsOf (argc, argv), juce::File (ZMOX_DEFAULT_BUNDLE));

    if (const int stop = zmox::tools::stopForHelpOrError ("zmox-measure", parsed, usageText(), exitUsage); stop >= 0)
        return stop;

    // Hosting a VST3 on Linux needs a message manager on this thread; drawing the plots
    // needs fonts, which JUCE finds without a display.
    const juce::ScopedJuceInitialiser_GUI juce;
    // Progress goes to stderr and only to a terminal, so redirected output stays free of control
    // codes.
    const bool terminal = isatty (STDERR_FILENO) != 0;
    Results results;
    juce::String error;

    const int code = run (parsed.options, results, error, [terminal] (double fraction)
    {
        if (terminal)
            std::cerr << "\rmeasuring: " << juce::roundToInt (fraction * 100.0) << "%\033[K" << std::flush;
    });

    if (terminal)
        std::cerr << "\r\033[K" << std::flush;

    if (code != exitOk)
        return reportError (code, error);

    // Printed before plotting, so a failed plot doesn't cost the user the figures.
    std::cout << formatResults (results) << std::flush;

    if (parsed.options.pngFolder != juce::File())
    {
        const auto files = writePlots (results, parsed.options.pngFolder, error);

        // The error text decides, since the returned list may hold files even after a failure.
        if (error.isNotEmpty())
            return reportError (exitRuntime, error);

        for (const auto& f : files)
            std::cout << "wrote:    " << f.getFullPathName() << "\n";
    }

    return exitOk;
}

#include "RenderJob.h"
#include "RenderProgress.h"
#include "../common/CommandLine.h"

#include <atomic>
#include <csignal>
#include <iostream>
#include <unistd.h>

namespace
{
    // Set by Ctrl-C and read between blocks: the render stops at the next block boundary and
    // cleans up as after any failure. Nothing else may happen in a signal handler.
    std::atomic<bool> interrupted { false };
    static_assert (std::atomic<bool>::is_always_lock_free);

    void onInterrupt (int)
    {
        interrupted.store (true);
    }

    void stopOnCtrlC()
    {
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESETHAND;   // a second Ctrl-C ends the process at once
        sigaction (SIGINT, &action, nullptr);
    }

    int reportError (int code, const juce::String& message)
    {
        return zmox::tools::reportError ("zmox-render", code, message);
    }
}

int main (int argc, char** argv)
{
    using namespace zmox::render;

    const auto parsed = parseArguments (zmox::tools::argumentsOf (argc, argv), juce::File (ZMOX_DEFAULT_BUNDLE));

    if (const int stop = zmox::tools::stopForHelpOrError ("zmox-render", parsed, usageText(), exitUsage); stop >= 0)
        return stop;

    int code = exitOk;
    juce::String error;
    Report report;

    {
        // Hosting a VST3 on Linux needs a message manager on this thread.
        const juce::ScopedJuceInitialiser_GUI juce;
        stopOnCtrlC();
        ProgressLine line (std::cerr, isatty (STDERR_FILENO) != 0);

        code = run (parsed.options, report, error, [&line] (const Progress& progress)
        {
            line.update (progress);
            return ! interrupted.load();
        });
    }

    if (code == exitInterrupted)
    {
        std::cerr << "zmox-render: " << error << std::endl;
        return code;
    }

    if (code != exitOk)
        return reportError (code, error);

    std::cout << formatReport (report) << std::flush;
    return exitOk;
}

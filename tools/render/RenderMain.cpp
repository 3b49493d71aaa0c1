#include "RenderJob.h"
#include "../common/CommandLine.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace
{
    /** A one-line bar on stderr, drawn only on a terminal and only once the job has taken
        long enough to be worth watching, so short renders and pipes stay clean. */
    class ProgressBar
    {
    public:
        ProgressBar() : enabled (isatty (STDERR_FILENO) != 0), started (juce::Time::getMillisecondCounterHiRes()) {}

        ~ProgressBar()
        {
            if (drawn)
                std::cerr << "\r\033[K" << std::flush;
        }

        void update (double fraction)
        {
            if (! enabled)
                return;

            const double now = juce::Time::getMillisecondCounterHiRes();

            if (now - started < 500.0 || now - lastDraw < 100.0)
                return;

            lastDraw = now;
            drawn = true;

            constexpr int width = 40;
            const int filled = juce::jlimit (0, width, (int) (fraction * width));
            std::cerr << "\r[" << std::string ((size_t) filled, '#') << std::string ((size_t) (width - filled), '-')
                      << "] " << juce::jlimit (0, 100, (int) (fraction * 100.0)) << "%" << std::flush;
        }

    private:
        const bool enabled;
        const double started;
        double lastDraw = 0.0;
        bool drawn = false;
    };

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
        ProgressBar bar;
        code = run (parsed.options, report, error, [&bar] (double fraction) { bar.update (fraction); });
    }

    if (code != exitOk)
        return reportError (code, error);

    std::cout << formatReport (report) << std::flush;
    return exitOk;
}

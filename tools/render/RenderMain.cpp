#include "RenderJob.h"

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
        std::cerr << "zmox-render: error: " << message.replaceCharacters ("\r\n", "  ") << std::endl;
        return code;
    }
}

int main (int argc, char** argv)
{
    using namespace zmox::render;

    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const auto parsed = parseArguments (args, juce::File (ZMOX_DEFAULT_BUNDLE));

    if (parsed.options.showHelp)
    {
        std::cout << usageText();
        return exitOk;
    }

    if (! parsed.ok())
        return reportError (exitUsage, parsed.error + " (see --help)");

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

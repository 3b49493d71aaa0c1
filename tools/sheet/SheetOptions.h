#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** zmox-sheet's command line: which unit, and where its sheet goes. */
namespace zmox::sheet
{
    enum ExitCode
    {
        exitOk = 0,
        exitRuntime = 1,   // files: an unreadable unit file, an unwritable output
        exitUsage = 2      // the command line itself is wrong
    };

    struct Options
    {
        std::int64_t serial = 0;   // 0: take it from unitFile
        juce::File unitFile;
        juce::File png, text;      // text empty: the listing goes to stdout
        bool showHelp = false;
    };

    struct ParseResult
    {
        Options options;
        juce::String error;

        bool ok() const noexcept { return error.isEmpty(); }
    };

    ParseResult parseArguments (const juce::StringArray& args);

    juce::String usageText();
}

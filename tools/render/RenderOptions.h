#pragma once

#include <juce_core/juce_core.h>

#include "../common/HostedPlugin.h"

#include <cstdint>
#include <vector>

/**
    What a render is asked to do: the option set and its parsing from a command line, kept
    apart from the job so that what counts as a bad argument can be decided without a plug-in.
*/
namespace zmox::render
{
    enum ExitCode
    {
        exitOk = 0,
        exitRuntime = 1,   // something found while doing the work: files, plug-in, parameters
        exitUsage = 2,     // the command line itself is wrong
        exitInterrupted = 130   // stopped by Ctrl-C, as a shell reports a SIGINT
    };

    inline constexpr double maximumSeconds = 3600.0;       // of input, generated or read
    inline constexpr double maximumTailSeconds = 30.0;

    enum class Signal { none, sine, noise, sweep, silence };

    using tools::ParameterSetting;

    struct Options
    {
        juce::File plugin;                      // the VST3 bundle to host
        juce::File stateFile;                   // raw host-state bytes to restore, optional
        std::int64_t serial = 0;                // the rack's unit serial, after the state; 0: not given
        std::vector<ParameterSetting> settings; // applied in order, after the state
        juce::File input;                       // WAV file, or
        Signal signal = Signal::none;           // a generated test signal
        double sineHz = 1000.0;
        double seconds = 0.0;                   // 0: the whole input file, 5 s for a signal
        double sampleRate = 0.0;                // 0: the input file's rate, 48 kHz for a signal
        int blockSize = 512;
        double tailSeconds = -1.0;              // < 0: the plug-in's reported tail, at least 0.25 s
        bool floatOutput = false;               // 32-bit float instead of 24-bit integer
        juce::File output;
        bool showHelp = false;
    };

    struct ParseResult
    {
        Options options;
        juce::String error;   // empty when the command line is usable

        bool ok() const noexcept { return error.isEmpty(); }
    };

    /** Reads argv[1..]; the default bundle fills in a missing --plugin. */
    ParseResult parseArguments (const juce::StringArray& args, const juce::File& defaultBundle);

    juce::String usageText();
}

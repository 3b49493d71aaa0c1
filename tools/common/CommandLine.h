#pragma once

#include "HostedPlugin.h"

#include <cstdint>
#include <exception>
#include <iostream>

/** The command-line plumbing the tools share: arguments, options with values, errors. */
namespace zmox::tools
{
    /** The program's arguments after its name. */
    juce::StringArray argumentsOf (int argc, char** argv);

    /** Writes "<tool>: error: <message>" as one line on stderr; returns code, the exit status. */
    int reportError (const char* tool, int code, const juce::String& message);

    /** A path typed on the command line, relative to the working directory. */
    juce::File fileArgument (const juce::String& path);

    /**
        Takes the value of the option args[i], which must be one of optionsWithValues, and moves
        i onto it. Returns the error for an unknown option, a stray argument or a missing value,
        or an empty string.
    */
    juce::String takeOptionValue (const juce::StringArray& args, int& i, const juce::StringArray& optionsWithValues,
                                  juce::String& value);

    /** --plugin BUNDLE and --state FILE, which every tool that hosts a bundle takes: sets the file and returns true for either. */
    bool takeBundleOption (const juce::String& option, const juce::String& value, juce::File& plugin, juce::File& stateFile);

    /** Reads the text of "--set id=value"; returns the error when it is not of that form, or an empty string. */
    juce::String parseSetting (const juce::String& text, ParameterSetting& setting);

    /**
        Reads the value of "--serial": any unit serial, in decimal as projects and unit files keep
        it (a signed 64-bit number other than 0) or as 0x and up to 16 hexadecimal digits, the
        editor's form of the same 64 bits. Returns the error, or an empty string.
    */
    juce::String parseSerialArgument (const juce::String& text, std::int64_t& serial);

    /**
        What a tool does with its parsed command line before any work: prints the usage for
        --help (exit 0) or reports the command-line error (exit usageFailure). Returns the exit
        status to stop with, or -1 to go on.
    */
    template <typename Parsed>
    int stopForHelpOrError (const char* tool, const Parsed& parsed, const juce::String& usage, int usageFailure)
    {
        if (parsed.options.showHelp)
        {
            std::cout << usage;
            return 0;
        }

        if (! parsed.ok())
            return reportError (tool, usageFailure, parsed.error + " (see --help)");

        return -1;
    }

    /** Runs job(); a failure it throws becomes an exit status and its message in error. Returns 0 when it finished. */
    template <typename Job>
    int runReportingFailures (Job&& job, juce::String& error)
    {
        try
        {
            job();
            return 0;
        }
        catch (const HostingFailure& f)
        {
            error = f.message;
            return f.code;
        }
        catch (const std::exception& e)
        {
            error = juce::String ("unexpected failure: ") + e.what();
        }
        catch (...)
        {
            error = "unexpected failure";
        }

        return runtimeFailure;
    }
}

/*
 * Turns the command line into render options, or into one error message, and supplies the help
 * text. Arguments are read in a single pass that stops at the first problem, with number formats
 * and shared options left to the common command-line helpers. Rules that involve several options
 * are checked after the pass, so the order of the arguments does not matter for them. No files are
 * opened here; the paths are checked when the job runs.
 */
#include "RenderOptions.h"
#include "../common/CommandLine.h"

#include <cmath>

namespace zmox::render
{
namespace
{
    using tools::parseNumber;
}

// Returns with error set at the first problem, and the options read so far stay in the result. A
// repeated single-value option keeps its last value, while --set accumulates.
ParseResult parseArguments (const juce::StringArray& args, const juce::File& defaultBundle)
{
    ParseResult result;
    auto& o = result.options;
    // Set before the loop so that a --plugin argument replaces it.
    o.plugin = defaultBundle;

    // Lets a branch store its message and leave in one statement; the returned reference is copied
    // into the function's result.
    auto error = [&result] (const juce::String& message) -> ParseResult&
    {
        result.error = message;
        return result;
    };

    // These record that an option was given, which the checks at the end need and which the
    // default values in the options cannot tell.
    bool haveInput = false, haveSignal = false, haveOutput = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--help" || arg == "-h")
        {
            // Returns at once with no error, so later arguments are not looked at and the checks
            // for input and output are skipped. A mistake standing before --help is still reported
            // first.
            o.showHelp = true;
            return result;
        }

        // An option listed here also needs code that uses its value, in takeBundleOption or in the
        // chain below. With the name alone, the option would be accepted and its value dropped
        // without a message.
        static const juce::StringArray takesValue { "--plugin", "--state", "--serial", "--set", "--in", "--signal",
                                                   "--seconds", "--rate", "--block", "--tail", "--out" };

        if (arg == "--float")
        {
            o.floatOutput = true;
            continue;
        }

        juce::String value;
        // The index i is handed over too, so that the loop carries on after the value instead of
        // reading it as an option.
        if (const auto problem = tools::takeOptionValue (args, i, takesValue, value); problem.isNotEmpty())
            return error (problem);

        // Covers the options for the bundle and the saved state, which is why the chain below has
        // no branches for them.
        if (tools::takeBundleOption (arg, value, o.plugin, o.stateFile))
            continue;

        double number = 0.0;

        if (arg == "--serial")
        {
            if (const auto problem = tools::parseSerialArgument (value, o.serial); problem.isNotEmpty())
                return error (problem);
        }
        else if (arg == "--set")
        {
            tools::ParameterSetting setting;
            if (const auto problem = tools::parseSetting (value, setting); problem.isNotEmpty())
                return error (problem);

            // Kept in the order typed.
            o.settings.push_back (setting);
        }
        else if (arg == "--in")
        {
            o.input = tools::fileArgument (value);
            haveInput = true;
        }
        else if (arg == "--signal")
        {
            // The part before the colon picks the kind. "sine:440" gives kind "sine" and 440 Hz,
            // while plain "sine" leaves the frequency at its default. The other kinds take no
            // figure, so "noise:3" falls through to the unknown-signal error.
            const auto kind = value.upToFirstOccurrenceOf (":", false, false);
            haveSignal = true;

            if (kind == "sine")
            {
                o.signal = Signal::sine;

                if (value.containsChar (':'))
                    if (! parseNumber (value.fromFirstOccurrenceOf (":", false, false), o.sineHz) || o.sineHz <= 0.0)
                        return error ("--signal sine:HZ needs a positive frequency, got '" + value + "'");
            }
            else if (kind == "noise" && ! value.containsChar (':'))   o.signal = Signal::noise;
            else if (kind == "sweep" && ! value.containsChar (':'))   o.signal = Signal::sweep;
            else if (kind == "silence" && ! value.containsChar (':')) o.signal = Signal::silence;
            else return error ("unknown signal '" + value + "' (sine[:HZ], noise, sweep or silence)");
        }
        else if (arg == "--seconds")
        {
            // The 3600 in the message is written out by hand and has to follow maximumSeconds.
            if (! parseNumber (value, number) || number <= 0.0 || number > maximumSeconds)
                return error ("--seconds needs a length above 0 and at most 3600, got '" + value + "'");

            o.seconds = number;
        }
        else if (arg == "--rate")
        {
            if (! parseNumber (value, number) || number < 8000.0 || number > 768000.0)
                return error ("--rate needs a sample rate from 8000 to 768000 Hz, got '" + value + "'");

            o.sampleRate = number;
        }
        else if (arg == "--block")
        {
            // Comparing with the rounded-down value refuses fractions such as 512.5, and the range
            // is checked before the cast, so the conversion to int below is exact.
            if (! parseNumber (value, number) || number != std::floor (number) || number < 1.0 || number > 65536.0)
                return error ("--block needs a whole number of samples from 1 to 65536, got '" + value + "'");

            o.blockSize = (int) number;
        }
        else if (arg == "--tail")
        {
            // 0 is allowed and differs from leaving the option out: the job then renders no tail,
            // whereas without the option it uses the plug-in's reported one. The 30 in the message
            // has to follow maximumTailSeconds.
            if (! parseNumber (value, number) || number < 0.0 || number > maximumTailSeconds)
                return error ("--tail needs seconds from 0 to 30, got '" + value + "'");

            o.tailSeconds = number;
        }
        else if (arg == "--out")
        {
            o.output = tools::fileArgument (value);
            haveOutput = true;
        }
    }

    // Equal flags mean both or neither were given, and haveInput tells which of the two it was.
    // Past this point there is exactly one source.
    if (haveInput == haveSignal)
        return error (haveInput ? "give either --in or --signal, not both" : "nothing to render: give --in FILE.wav or --signal");

    if (! haveOutput)
        return error ("no output file: give --out FILE.wav");

    // Needs both paths, so it has to wait until the loop is done. A generated signal has no input
    // file to protect.
    if (haveInput && o.input == o.output)
        return error ("the output would overwrite the input file");

    return result;
}

juce::String usageText()
{
    // Several figures here are copies of values kept elsewhere, such as the 0.25 s least tail,
    // which is minimumTailSeconds in RenderJob.cpp, and the default length and block size in the
    // options. Update the text whenever one of them changes.
    return "Usage: zmox-render [--plugin BUNDLE] [--state FILE] [--serial N] [--set id=value ...]\n"
           "                   (--in FILE.wav | --signal sine[:HZ]|noise|sweep|silence)\n"
           "                   [--seconds S] [--rate HZ] [--block N] [--tail S] [--float]\n"
           "                   --out FILE.wav\n"
           "\n"
           "Renders audio offline through a VST3 plug-in and writes the result as a WAV file.\n"
           "\n"
           "  --plugin BUNDLE   VST3 bundle to host (default: the zMox Deza.vst3 built with this tool)\n"
           "  --state FILE      restore this saved host state (raw bytes) before rendering\n"
           "  --serial N        render as the rack's unit N, whose serial seeds its component\n"
           "                    tolerances: any serial other than 0, in decimal as projects keep it\n"
           "                    (-9223372036854775808 to 9223372036854775807) or as 0x and up to 16\n"
           "                    hexadecimal digits as the rack's panel shows it. Applied after --state,\n"
           "                    wherever it stands: the state's unit is replaced, the rest is kept.\n"
           "                    Without it the rack starts as a new rack does: a unit of its own, or\n"
           "                    the pinned unit if new racks adopt it; the report names the unit,\n"
           "                    so that a render can be repeated\n"
           "  --set id=value    set a parameter by id to a value in its own units, e.g. inputTrim=3.5;\n"
           "                    choices and switches take their text, e.g. preampMode=Warm; repeatable\n"
           "  --in FILE.wav     input audio, mono or stereo\n"
           "  --signal KIND     generated input at -6 dBFS: sine (1000 Hz or sine:HZ), noise, sweep\n"
           "                    (20 Hz to 20 kHz) or silence\n"
           "  --seconds S       length of a generated signal (default 5), or of the input to use\n"
           "  --rate HZ         processing sample rate (default: the input file's, or 48000);\n"
           "                    an input file at another rate is resampled\n"
           "  --block N         block size in samples (default 512)\n"
           "  --tail S          extra seconds rendered after the input (default: the plug-in's\n"
           "                    reported tail, at least 0.25)\n"
           "  --float           write 32-bit float instead of 24-bit\n"
           "  --out FILE.wav    the result, aligned with the input (the plug-in's latency removed)\n"
           "\n"
           "Prints the plug-in name, the rack's unit serial, the reported latency and the peak and\n"
           "RMS level of every input and output channel.\n"
           "\n"
           "On a terminal, a render that runs for more than a second shows a progress line on\n"
           "stderr (percentage, speed against real time, time left); piped or redirected, it\n"
           "prints none. The result goes to a temporary file beside --out that replaces it only\n"
           "when complete, so a failed or interrupted render leaves an existing file as it was.\n"
           "Ctrl-C stops the render at the next block; a second Ctrl-C ends it at once.\n"
           "\n"
           "Exit status: 0 done, 1 the job failed, 2 bad command line, 130 interrupted.\n";
}
}

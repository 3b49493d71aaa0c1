#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "../common/HostedPlugin.h"

#include <functional>
#include <vector>

/**
    Offline rendering through a hosted VST3 bundle: the option set, its parsing from a
    command line, and the job itself. Kept apart from main() so the decisions (what is a
    bad argument, how a real parameter value becomes a normalised one, what reaches the
    output file) can be exercised without a terminal.
*/
namespace zmox::render
{
    enum ExitCode
    {
        exitOk = 0,
        exitRuntime = 1,   // something found while doing the work: files, plug-in, parameters
        exitUsage = 2      // the command line itself is wrong
    };

    enum class Signal { none, sine, noise, sweep, silence };

    using tools::ParameterSetting;

    struct Options
    {
        juce::File plugin;                      // the VST3 bundle to host
        juce::File stateFile;                   // raw host-state bytes to restore, optional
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

    struct ChannelLevels
    {
        double peakDb = -100.0;
        double rmsDb = -100.0;
    };

    struct Report
    {
        juce::String pluginName;
        int latencySamples = 0;
        double sampleRate = 0.0;
        int blockSize = 0;
        juce::int64 inputFrames = 0;
        juce::int64 outputFrames = 0;
        juce::int64 nonFiniteSamples = 0;   // written as silence
        std::vector<ChannelLevels> input, output;
        juce::File outputFile;
        int outputBits = 24;
    };

    /** Peak and RMS of a stereo stream in dBFS (-100 for silence), fed block by block. */
    class LevelMeter
    {
    public:
        void add (const juce::AudioBuffer<float>& buffer, int numSamples);
        std::vector<ChannelLevels> levels() const;

    private:
        double peak[2] {}, sumOfSquares[2] {};
        juce::int64 frames = 0;
    };

    // How a typed value becomes a hosted parameter's value is shared with the other tools.
    using tools::toNormalisedValue;
    using tools::findParameter;

    using ProgressCallback = std::function<void (double fractionDone)>;

    /** Runs the job; must be called on the message thread. On failure returns exitUsage or
        exitRuntime with a one-line message in error, and leaves no output file behind. */
    int run (const Options& options, Report& report, juce::String& error, const ProgressCallback& progress = {});

    juce::String formatReport (const Report& report);
}

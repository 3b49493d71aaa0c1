#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "RenderOptions.h"

#include <functional>
#include <vector>

/**
    Offline rendering through a hosted VST3 bundle: load it, run the source through it
    block by block, write the result and report the levels. Kept apart from main() so what
    reaches the output file can be exercised without a terminal.
*/
namespace zmox::render
{
    struct ChannelLevels
    {
        double peakDb = -100.0;
        double rmsDb = -100.0;
    };

    struct Report
    {
        juce::String pluginName;
        std::int64_t serial = 0;            // the rack's unit; 0 for a plug-in without one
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

    /** How far a render has got, in frames at the processing rate (latency included). */
    struct Progress
    {
        juce::int64 framesDone = 0, framesTotal = 0;
        double sampleRate = 0.0;
    };

    /** Called before the first block and after every block; returning false stops the render. */
    using ProgressCallback = std::function<bool (const Progress&)>;

    /** Runs the job; must be called on the message thread. On failure returns exitUsage,
        exitRuntime or exitInterrupted (the callback said stop) with a one-line message in
        error, and leaves any existing output file as it was and no new one behind. */
    int run (const Options& options, Report& report, juce::String& error, const ProgressCallback& progress = {});

    juce::String formatReport (const Report& report);
}

#pragma once

#include "../common/HostedPlugin.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <vector>

/**
    How the rack's sound behaves per quality tier, measured through a hosted VST3 bundle:
    tone-by-tone frequency response, aliasing of a high tone, and the global mix's response.
    Kept apart from main() so the figures can be formatted and drawn from one result.
*/
namespace zmox::measure
{
    enum ExitCode
    {
        exitOk = 0,
        exitRuntime = tools::runtimeFailure,
        exitUsage = 2
    };

    enum class Tier { eco = 0, studio = 1, master = 2 };

    juce::String tierName (Tier tier);

    struct Options
    {
        juce::File plugin;
        juce::File stateFile;                           // optional saved host state
        std::int64_t serial = 1;                        // the unit every run measures
        bool serialGiven = false;
        std::vector<tools::ParameterSetting> settings;  // applied after the state, before the tier
        std::vector<Tier> tiers { Tier::eco, Tier::studio, Tier::master };
        std::vector<int> rates { 44100, 48000 };
        double levelDb = -6.0;
        double aliasHz = 7000.0;
        bool response = true, aliasing = true, mix = true;
        int blockSize = 512;
        juce::File pngFolder;                            // empty: no plots
        bool showHelp = false;
    };

    struct ParseResult
    {
        Options options;
        juce::String error;

        bool ok() const noexcept { return error.isEmpty(); }
    };

    ParseResult parseArguments (const juce::StringArray& args, const juce::File& defaultBundle);
    juce::String usageText();

    /** The tone frequencies measured at a rate: those below Nyquist. */
    std::vector<int> toneFrequencies (int sampleRate);

    inline const std::vector<int> mixPercents { 0, 25, 50, 75, 100 };

    struct TierRun
    {
        Tier tier;
        int latencySamples = 0;
        std::vector<double> toneDb;                  // absolute level of each tone, dBFS
        std::vector<std::vector<double>> mixToneDb;  // [mix index][tone], dBFS
        double aliasNonHarmonicDb = 0.0, aliasStrongestDbfs = 0.0, aliasStrongestHz = 0.0;
        std::vector<float> aliasSpectrumDbfs;
    };

    struct RateRun
    {
        int sampleRate = 0;
        std::vector<int> tones;
        std::vector<TierRun> tiers;
    };

    struct Results
    {
        juce::String pluginName;
        std::int64_t serial = 0;
        Options options;
        std::vector<RateRun> rates;
    };

    using ProgressCallback = std::function<void (double fractionDone)>;

    /** Runs every measurement; message thread only. Returns an ExitCode, with a one-line
        message in error on failure. */
    int run (const Options& options, Results& results, juce::String& error, const ProgressCallback& progress = {});

    juce::String formatResults (const Results& results);

    /** Writes response-RATE.png, alias-RATE.png and mix-RATE.png for what was measured;
        returns the files written, or fails with an error message. */
    juce::Array<juce::File> writePlots (const Results& results, const juce::File& folder, juce::String& error);
}

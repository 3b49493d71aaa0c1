#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <vector>

/**
    What the command-line tools share about hosting one VST3 bundle: loading it, giving it a
    stereo layout, restoring a saved host state and setting parameters by id from the text a
    user typed. Failures are thrown as HostingFailure and turned into one error line and an
    exit status by each tool's own edge.
*/
namespace zmox::tools
{
    struct HostingFailure
    {
        int code;   // the tool's exit status
        juce::String message;
    };

    /** Exit status for something found while doing the work (files, plug-in, parameters). */
    inline constexpr int runtimeFailure = 1;

    [[noreturn]] void fail (int code, const juce::String& message);

    /** The whole text must be a number: "3.5dB" or "abc" are not. */
    bool parseNumber (const juce::String& text, double& value);

    juce::String quoted (const juce::File& f);

    struct ParameterSetting
    {
        juce::String id;
        juce::String value;
    };

    /** The first plug-in type in a VST3 bundle, instantiated at this rate and block size. */
    std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize);

    /** A stereo main input and output; side chains and extra outputs off where the plug-in allows. */
    void useStereoLayout (juce::AudioPluginInstance& instance);

    /** Raw host-state bytes, as a host saved them. */
    void restoreState (juce::AudioPluginInstance& instance, const juce::File& stateFile);

    /** The unit serial of a hosted rack, read from its saved state; 0 for a plug-in that has none. */
    std::int64_t readRackSerial (juce::AudioPluginInstance& instance);

    /**
        Makes a hosted rack the unit of that serial the way a host would: through the state it
        accepts, with everything else in it kept. A plug-in without a serial, or one that does not
        take it, fails.
    */
    void adoptRackSerial (juce::AudioPluginInstance& instance, std::int64_t serial);

    /** Applies the settings in order; an unknown id or an unusable value fails. */
    void applySettings (juce::AudioPluginInstance& instance, const std::vector<ParameterSetting>& settings);

    /** Turns a real value typed by a user into the parameter's normalised value, using only
        what a hosted parameter offers (its text conversions and step count). Returns an
        error message, or an empty string on success. */
    juce::String toNormalisedValue (juce::AudioProcessorParameter& parameter, const juce::String& text, float& normalised);

    /** A parameter by its declared id. JUCE plug-ins publish a hash of it over VST3, so
        both spellings are accepted. */
    juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id);
}

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace zmox
{

/**
    Adds the plug-in formats the rack hosts. The rack's own format manager and the zmox-scan
    helper both take them from here, so a file is described by the same format code that
    will later load it.
*/
void addHostedFormats (juce::AudioPluginFormatManager& formats);

/**
    Finding and starting a hosted plug-in, written once for the rack, its tools, the benchmark
    and the tests: a plug-in's code runs in every step, so each one catches what it throws.
*/
namespace loading
{
    /** Every plug-in type a file or bundle holds, as the rack's formats describe it; empty when none does. */
    juce::OwnedArray<juce::PluginDescription> describe (juce::AudioPluginFormatManager& formats, const juce::String& fileOrIdentifier);

    /** The first plug-in type in a file or bundle, described by the rack's own formats. */
    std::optional<juce::PluginDescription> describeFirst (const juce::String& fileOrIdentifier);

    /** The first plug-in type in a file or bundle at this rate and block size, or null with the reason in `error`. */
    std::unique_ptr<juce::AudioPluginInstance> createFirst (const juce::String& fileOrIdentifier,
                                                            double sampleRate, int blockSize, juce::String& error);

    /** An instance at this rate and block size, or null with the reason in `error`. */
    std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormatManager& formats,
                                                               const juce::PluginDescription& description,
                                                               double sampleRate, int blockSize, juce::String& error);

    /**
        A stereo main input and output with side chains and extra outputs off; a plug-in that
        insists on its side chain or extra outputs keeps them, the extra inputs fed silence.
        Returns whether the main buses ended up stereo.
    */
    bool negotiateStereoLayout (juce::AudioPluginInstance& instance);
}

} // namespace zmox

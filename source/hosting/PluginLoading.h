#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <optional>

namespace zmox
{

/**
    Adds the plug-in formats the rack hosts: VST3 and LV2. The rack's own format manager and
    the zmox-scan helper both take them from here, so a plug-in is described by the same
    format code that will later load it.

    JUCE's LV2 format reads the metadata of every installed LV2 bundle when it is built (tens
    of milliseconds, more with many bundles installed), and every rack instance builds a
    format manager. The LV2 format added here is a stand-in that builds JUCE's on first use
    and shares it with every other format manager of the process that uses it meanwhile: a
    rack that never touches an LV2 plug-in pays nothing, and eight racks in a session read the
    bundles once.
*/
void addHostedFormats (juce::AudioPluginFormatManager& formats);

/** The name of the LV2 format, as in a PluginDescription's pluginFormatName. */
inline const char* const lv2FormatName = "LV2";

/**
    Where LV2 plug-ins are looked for: the user's ~/.lv2, /usr/lib/lv2 and /usr/local/lib/lv2
    (as JUCE's LV2 format loads them), then the folders of LV2_PATH when it is set
    (":"-separated).
*/
juce::FileSearchPath lv2SearchPath();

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
        A stereo main input and output with side chains and extra outputs off (an LV2 plug-in
        keeps its other buses as declared, since its host leaves the ports of disabled ones
        unconnected); a plug-in that insists on its own shape keeps it, the extra inputs fed
        silence. Returns whether the main buses ended up stereo.
    */
    bool negotiateStereoLayout (juce::AudioPluginInstance& instance);
}

} // namespace zmox

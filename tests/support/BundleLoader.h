#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace rack_test
{
    /** The first plug-in type a VST3 bundle declares, or nullopt when the bundle does not load. */
    std::optional<juce::PluginDescription> describeBundle (const juce::String& bundlePath);

    /** An instance of the bundle's first type, created through JUCE's VST3 host as a DAW would. */
    std::unique_ptr<juce::AudioPluginInstance> loadBundle (const juce::String& bundlePath,
                                                           double sampleRate = 44100.0,
                                                           int blockSize = 512);

    /**
        Gives a hosted rack the rack's own state bytes, as a DAW reopening a project does: the
        bytes go in as the VST3 component's state. Message thread.
    */
    bool setHostedRackState (juce::AudioPluginInstance& hosted, const juce::MemoryBlock& rackBytes);
}

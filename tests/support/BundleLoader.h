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

    /** The rack's own state bytes inside a hosted VST3 rack's state. Message thread. */
    juce::MemoryBlock hostedRackState (juce::AudioPluginInstance& hosted);

    /**
        An LV2 plug-in as JUCE's LV2 host describes it: the host's world holds the installed
        LV2 folders, and the folder holding `bundle` is added to it, as a build tree is nowhere
        a host looks.
    */
    std::optional<juce::PluginDescription> describeLv2 (const juce::File& bundle, const juce::String& uri);

    /** An instance of the LV2 plug-in `uri` from `bundle`, created through JUCE's LV2 host. */
    std::unique_ptr<juce::AudioPluginInstance> loadLv2 (const juce::File& bundle, const juce::String& uri,
                                                        double sampleRate = 44100.0, int blockSize = 512);

    /**
        The state bytes a JUCE LV2 plug-in keeps in its saved LV2 state (JUCE stores them as one
        base 64 string property), and an LV2 state with other bytes in their place.
    */
    juce::MemoryBlock pluginBytesInLv2State (const juce::MemoryBlock& lv2State);
    bool setHostedLv2PluginState (juce::AudioPluginInstance& hosted, const juce::MemoryBlock& pluginBytes);
}

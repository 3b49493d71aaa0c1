#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace zmox
{

/**
    One insert slot. The plug-in pointer and `faulted` are guarded by the chain's slotLock;
    identifier and name belong to the message thread; the counters to the audio thread.
*/
struct PluginSlot
{
    std::shared_ptr<juce::AudioPluginInstance> plugin;
    bool faulted = false;

    juce::String identifier, name;

    int badBlockCount = 0;
    bool nanReported = false;

    /** Set by the message thread while it swaps the plug-in; the audio thread fades the slot out. */
    std::atomic<bool> swapPending { false };
    /** The slot's fade gain at the end of the last block, for the message thread's wait. */
    std::atomic<float> slotGainPublished { 1.0f };
};

} // namespace zmox

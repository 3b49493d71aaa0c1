#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>

namespace zmox
{

/**
    One insert slot. The plug-in pointer is guarded by the chain's slotLock, and `faulted` is
    written under it so that the audio thread sees both together; `faulted` is atomic so that the
    editor can read it without that lock. Identifier, name and description are written under the
    processor's record lock; the counters belong to the audio thread.
*/
struct PluginSlot
{
    std::shared_ptr<juce::AudioPluginInstance> plugin;
    std::atomic<bool> faulted { false };

    juce::String identifier, name;
    /** The instance's own description, taken on the message thread when it was loaded: asking a
        VST3 instance for it touches its factory, which a load on the message thread may be using. */
    juce::PluginDescription description;

    int badBlockCount = 0;
    bool nanReported = false;

    /** Set by the message thread while it swaps the plug-in; the audio thread fades the slot out. */
    std::atomic<bool> swapPending { false };
    /** The slot's fade gain at the end of the last block, for the message thread's wait. */
    std::atomic<float> slotGainPublished { 1.0f };
};

} // namespace zmox

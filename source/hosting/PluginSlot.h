#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/Metering.h"

#include <array>
#include <atomic>
#include <memory>

namespace zmox
{

constexpr int numSlots = 8;

/** A slot's panel controls as the chain reads them, once per block. */
struct SlotSettings
{
    bool bypass = false, mute = false, solo = false;
    float levelDb = 0.0f;
    int routing = 0;   // 0 series, 1 parallel
};

using SlotSettingsArray = std::array<SlotSettings, numSlots>;
using SlotMeters = std::array<StereoMeter, numSlots>;

/**
    A hosted instance as the chain runs it. JUCE's hosts read a channel pointer for every
    channel of every bus a plug-in has (and an LV2 plug-in may read every port), so the
    instance travels with a buffer for all of them beyond the slot's own pair, sized for the
    block it was prepared for. Built and resized on the message thread only, while no block
    runs the instance.
*/
struct HostedPlugin
{
    explicit HostedPlugin (std::unique_ptr<juce::AudioPluginInstance> p) : instance (std::move (p)) {}

    /** Sizes the buffer for the instance's current layout and the block it is prepared for. Allocates. */
    void prepare (int blockSize)
    {
        maxBlock = juce::jmax (1, blockSize);
        numChannels = juce::jmax (2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
        channels.setSize (numChannels, maxBlock, false, true, false);
    }

    /**
        A buffer that refers to the slot's pair in place needs no allocation below this many
        channels (JUCE's AudioBuffer keeps that many channel pointers inside itself); a wider
        plug-in works in `channels` as a whole, the pair copied in and out.
    */
    static constexpr int inPlaceChannelLimit = 32;
    bool worksInPlace() const noexcept   { return numChannels < inPlaceChannelLimit; }

    const std::unique_ptr<juce::AudioPluginInstance> instance;
    juce::AudioBuffer<float> channels;   // every channel of every bus; in place, the pair itself stays unused
    int numChannels = 2;
    int maxBlock = 0;                    // the longest block the instance was prepared for
};

/**
    One insert slot as the audio thread sees it. The plug-in pointer is guarded by the chain's
    lock, and `faulted` is written under it so that the audio thread sees both together;
    `faulted` is atomic so that the editor can read it without that lock. The counters belong
    to the audio thread.
*/
struct PluginSlot
{
    std::shared_ptr<HostedPlugin> plugin;
    std::atomic<bool> faulted { false };

    int badBlockCount = 0;
    bool nanReported = false;

    /** Set by the message thread while it swaps the plug-in; the audio thread fades the slot out. */
    std::atomic<bool> swapPending { false };
    /** The slot's fade gain at the end of the last block, for the message thread's wait. */
    std::atomic<float> slotGainPublished { 1.0f };
};

} // namespace zmox

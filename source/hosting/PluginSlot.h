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
struct HostedPlugin : private juce::AudioProcessorListener
{
    explicit HostedPlugin (std::unique_ptr<juce::AudioPluginInstance> p) : instance (std::move (p)) {}
    ~HostedPlugin() override   { setTwin (nullptr); }

    /** Sizes the buffer for the instance's current layout and the block it is prepared for. Allocates. */
    void prepare (int blockSize)
    {
        maxBlock = juce::jmax (1, blockSize);
        numChannels = juce::jmax (2, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
        channels.setSize (numChannels, maxBlock, false, true, false);
    }

    /** Whether an instance's main buses are one channel in and one out: a stereo slot runs two. */
    static bool isMono (const juce::AudioPluginInstance& p)
    {
        return p.getMainBusNumInputChannels() == 1 && p.getMainBusNumOutputChannels() == 1;
    }

    /**
        A mono plug-in in a stereo slot runs as two instances, the second for the right channel,
        as a DAW runs one per channel. The second follows every parameter change of the first,
        from whichever thread it comes (JUCE's hosts store a hosted parameter's value atomically).
    */
    void setTwin (std::unique_ptr<juce::AudioPluginInstance> next)
    {
        if (twin != nullptr)
            instance->removeListener (this);
        twin = std::move (next);
        if (twin != nullptr)
            instance->addListener (this);
    }

    /** Calls fn for the instance and its twin, when there is one. */
    template <typename Fn>
    void forEachInstance (Fn&& fn) const
    {
        fn (*instance);
        if (twin != nullptr)
            fn (*twin);
    }

    /**
        A buffer that refers to the slot's pair in place needs no allocation below this many
        channels (JUCE's AudioBuffer keeps that many channel pointers inside itself); a wider
        plug-in works in `channels` as a whole, the pair copied in and out.
    */
    static constexpr int inPlaceChannelLimit = 32;
    bool worksInPlace() const noexcept   { return numChannels < inPlaceChannelLimit; }

    const std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<juce::AudioPluginInstance> twin;   // the right channel's instance of a mono plug-in
    juce::AudioBuffer<float> channels;   // every channel of every bus; in place, the pair itself stays unused
    int numChannels = 2;
    int maxBlock = 0;                    // the longest block the instance was prepared for

private:
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        if (twin != nullptr)
            if (auto* p = twin->getParameters()[index])
                p->setValue (value);
    }

    void audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails&) override {}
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
    const HostedPlugin* counted = nullptr;   // the instance badBlockCount counts for

    /** Set by the message thread while it swaps the plug-in; the audio thread fades the slot out. */
    std::atomic<bool> swapPending { false };
    /** The slot's fade gain at the end of the last block, for the message thread's wait. */
    std::atomic<float> slotGainPublished { 1.0f };
};

} // namespace zmox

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
    One insert slot as the audio thread sees it. The plug-in pointer is guarded by the chain's
    lock, and `faulted` is written under it so that the audio thread sees both together;
    `faulted` is atomic so that the editor can read it without that lock. The counters belong
    to the audio thread.
*/
struct PluginSlot
{
    std::shared_ptr<juce::AudioPluginInstance> plugin;
    std::atomic<bool> faulted { false };

    int badBlockCount = 0;
    bool nanReported = false;

    /** Set by the message thread while it swaps the plug-in; the audio thread fades the slot out. */
    std::atomic<bool> swapPending { false };
    /** The slot's fade gain at the end of the last block, for the message thread's wait. */
    std::atomic<float> slotGainPublished { 1.0f };
};

} // namespace zmox

#pragma once

#include "diagnostics/EventLog.h"
#include "dsp/ParamSmoother.h"
#include "hosting/PluginSlot.h"

#include <array>
#include <vector>

namespace zmox
{

/** How the slots' latencies are lined up: the slot section's latency (series sum or largest
    parallel latency, whichever is larger), the delay of the series path and of each parallel slot. */
struct LatencyPlan
{
    int total = 0;
    int seriesDelay = 0;
    std::array<int, numSlots> parallelDelay {};
    bool clipped = false;   // a delay had to be cut to the lines' capacity
};

/** Latencies of absent or faulted slots count as 0; routing 0 is series, 1 parallel. */
LatencyPlan planLatency (const std::array<int, numSlots>& latencies, const std::array<int, numSlots>& routings,
                         int capacity) noexcept;

/**
    The audio thread's side of the eight insert slots: series and parallel routing, the
    click-free slot switching, latency compensation between the paths, slot meters and the
    checks of every hosted plug-in's output.

    The message thread changes a slot's plug-in only through exchangePlugin, after fading the
    slot out with beginSwap; the audio thread never waits for more than the copy of eight
    pointers.
*/
class SlotChain
{
public:
    explicit SlotChain (EventLog& log) : eventLog (log) {}

    /**
        Ramps, applied routings, delay lines and buffers for a new rate and block size; each slot
        comes out of it at the gain its settings (and a swap in flight) ask for. Allocates.
    */
    void prepare (double sampleRate, int maxBlock, const SlotSettingsArray& settings);

    struct BlockResult
    {
        bool routingFlipped = false;    // a slot flipped its routing: latency must be recomputed
        bool invalidSignal = false;     // a plug-in emitted invalid or absurd samples, now silenced at its slot
    };

    /**
        Runs the block through the eight slots in place, in pieces no longer than prepared. Every
        slot's plug-in receives the host's events of `midi` from `midiOffset` on (the piece of the
        host's block this is); what the plug-ins send back is dropped. Audio thread.
    */
    BlockResult process (juce::AudioBuffer<float>& main, const juce::MidiBuffer& midi, const SlotSettingsArray& settings,
                         SlotMeters& meters, int numSamples, int midiOffset = 0) noexcept;

    /**
        Compensation delays for the current routing and plug-in latencies; returns the slot
        section's latency (series sum or largest parallel latency, whichever is larger) and
        logs OVERLOAD when the compensation had to be clipped to the delay capacity.
    */
    int computeLatency (const SlotSettingsArray& settings);

    /** Sum of the hosted plug-ins' tails, in seconds. Message thread. */
    double computeTail();

    /** Clears every slot's fault so each plug-in is detected from scratch (engine reset). */
    void clearFaults();

    /** The audio-thread half of the engine reset: the slots' bad-block counters and report latches start over. */
    void clearCounters() noexcept;

    /** A shared reference to a slot's plug-in, taken under the lock; it keeps the slot's buffers alive too. */
    std::shared_ptr<juce::AudioPluginInstance> getPlugin (int slot) const;
    /** Every occupied slot's plug-in, taken under the lock in one step. */
    std::array<std::shared_ptr<juce::AudioPluginInstance>, numSlots> getPlugins() const;
    /** Every occupied slot's plug-in with its twin and buffers, taken under the lock in one step. */
    std::array<std::shared_ptr<HostedPlugin>, numSlots> getHostedPlugins() const;

    int getCapacity() const noexcept             { return capacity; }
    int getSeriesDelay() const noexcept          { return seriesDelay.load(); }
    int getCompensationDelay (int slot) const noexcept { return state[(size_t) slot].compensationDelay.load(); }
    int getAppliedRouting (int slot) const noexcept    { return state[(size_t) slot].appliedRouting; }

    //== The message thread's side of a swap =====================================
    /** Asks the audio thread to fade the slot out; the slot stays silent until endSwap. */
    void beginSwap (int slot) noexcept;
    /** Lets the slot fade back in. */
    void endSwap (int slot) noexcept;
    /** The slot's fade gain at the end of the last block. */
    float getPublishedGain (int slot) const noexcept;
    /** Puts a prepared instance (or nothing) into the slot with its fault cleared; returns the one it held. */
    std::shared_ptr<juce::AudioPluginInstance> exchangePlugin (int slot, std::shared_ptr<HostedPlugin> next);
    /** Sizes every slot's buffers for the block its plug-in was prepared for. Only while no block runs. */
    void preparePluginBuffers (int maxBlock);
    /** Read without the chain's lock: the panel asks on every tick. */
    bool isFaulted (int slot) const noexcept;

private:
    /** A two-channel circular delay with one write position. */
    struct DelayLine
    {
        std::vector<float> left, right;
        int position = 0;

        void resize (int capacity);
        void clear() noexcept;
        void process (float* l, float* r, int numSamples, int delay) noexcept;
    };

    struct SlotState
    {
        int appliedRouting = 0;
        juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> gain;
        ParamSmoother levelDb;
        std::atomic<int> compensationDelay { 0 };
        DelayLine delay;
    };

    struct Snapshot
    {
        std::array<std::shared_ptr<HostedPlugin>, numSlots> plugins;
        std::array<bool, numSlots> faulted {};
    };

    BlockResult processPiece (juce::AudioBuffer<float>& main, const juce::MidiBuffer& midi, const SlotSettingsArray& settings,
                              SlotMeters& meters, int numSamples, int midiOffset) noexcept;

    /** Whether a slot plays: not muted, bypassed, soloed out, changing routing or being swapped. */
    bool isAudible (int slot, const SlotSettingsArray& settings, bool anySolo) const noexcept;

    /**
        Runs the plug-in on the slot's two channels, in pieces no longer than it was prepared
        for, with the host's events of the span; a plug-in that throws leaves silence and is faulted.
    */
    void runPlugin (int slot, HostedPlugin& plugin, float* const* io,
                    const juce::MidiBuffer& midi, int midiStart, int numSamples) noexcept;
    /** One instance on one span; second is null for a mono instance of a doubled pair. Throws what the plug-in throws. */
    void runInstance (juce::AudioPluginInstance& plugin, HostedPlugin& hosted, float* first, float* second, int length);
    /** The host's events in [start, start + numSamples), moved to start at 0, as far as the reserved room takes them. */
    void copyEvents (const juce::MidiBuffer& from, int start, int numSamples) noexcept;

    /**
        Applies the slot's level to the plug-in's output and checks, in the same pass, what the
        plug-in gave (NaN, infinity, absurd levels): a bad block is silenced, counted and
        reported. Returns the output's peaks, 0 for a silenced block.
    */
    std::array<float, 2> applyLevelAndCheck (int slot, ParamSmoother& level, float* const* io, int numSamples) noexcept;
    void markFaulted (int slot) noexcept;

    EventLog& eventLog;
    std::array<PluginSlot, numSlots> slots;
    mutable juce::SpinLock slotLock;
    std::array<SlotState, numSlots> state;
    Snapshot snapshot;

    juce::AudioBuffer<float> rackInput, parallelSum, slotWork;
    // What a plug-in is handed as the host's events; refilled before every plug-in, because
    // hosted plug-ins clear it and write their own output into it.
    juce::MidiBuffer pluginMidi;
    static constexpr int pluginMidiBytes = 32768;
    int preparedBlock = 0;
    DelayLine seriesLine;
    std::atomic<int> seriesDelay { 0 };
    int capacity = 0;
    double sampleRate = 44100.0;
    bool invalidThisBlock = false;
};

} // namespace zmox

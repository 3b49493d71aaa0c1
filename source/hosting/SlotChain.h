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

    /** Ramps, applied routings, delay lines and buffers for a new rate and block size. Allocates. */
    void prepare (double sampleRate, int maxBlock, const SlotSettingsArray& settings);

    /** Larger buffers for a block longer than prepared. Allocates. */
    void grow (int maxBlock);

    struct BlockResult
    {
        bool routingFlipped = false;    // a slot flipped its routing: latency must be recomputed
        bool invalidSignal = false;     // a plug-in emitted invalid or absurd samples, now silenced at its slot
    };

    /** Runs the block through the eight slots in place. Audio thread. */
    BlockResult process (juce::AudioBuffer<float>& main, juce::MidiBuffer& midi, const SlotSettingsArray& settings,
                         SlotMeters& meters, int numSamples) noexcept;

    /**
        Compensation delays for the current routing and plug-in latencies; returns the slot
        section's latency (series sum or largest parallel latency, whichever is larger) and
        logs OVERLOAD when the compensation had to be clipped to the delay capacity.
    */
    int computeLatency (const SlotSettingsArray& settings);

    /** Sum of the hosted plug-ins' tails, in seconds. */
    double computeTail();

    /** Passes the non-realtime flag to every hosted plug-in. */
    void setNonRealtime (bool isNonRealtime);

    /** Clears every slot's fault so each plug-in is detected from scratch (engine reset). */
    void clearFaults();

    /** The audio-thread half of the engine reset: the slots' bad-block counters and report latches start over. */
    void clearCounters() noexcept;

    /** A shared reference to a slot's plug-in, taken under the lock. */
    std::shared_ptr<juce::AudioPluginInstance> getPlugin (int slot) const;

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
    /** Puts an instance (or nothing) into the slot with its fault cleared; returns the one it held. */
    std::shared_ptr<juce::AudioPluginInstance> exchangePlugin (int slot, std::shared_ptr<juce::AudioPluginInstance> next);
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
        std::array<std::shared_ptr<juce::AudioPluginInstance>, numSlots> plugins;
        std::array<bool, numSlots> faulted {};
    };

    /** Channels a hosted plug-in is given at most: the slot's pair, a side chain, extra outputs. */
    static constexpr int maxPluginChannels = 8;

    /** Runs the plug-in in place on the slot's two channels; a plug-in that throws leaves silence and is faulted. */
    void runPlugin (int slot, juce::AudioPluginInstance& plugin, float* const* io,
                    juce::MidiBuffer& midi, int numSamples) noexcept;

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

    juce::AudioBuffer<float> rackInput, parallelSum, slotWork, widePluginBuffer;
    DelayLine seriesLine;
    std::atomic<int> seriesDelay { 0 };
    int capacity = 0;
    double sampleRate = 44100.0;
    bool invalidThisBlock = false;
};

} // namespace zmox

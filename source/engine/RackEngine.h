#pragma once

#include "diagnostics/EventLog.h"
#include "dsp/BusCompressor.h"
#include "dsp/BusEq.h"
#include "dsp/DryDelayLine.h"
#include "dsp/OutputStage.h"
#include "dsp/ParamSmoother.h"
#include "dsp/StageSetup.h"
#include "dsp/SummingMixer.h"
#include "dsp/ToleranceSet.h"
#include "engine/OutputSafety.h"
#include "engine/QualityTiers.h"
#include "engine/RackMeters.h"
#include "engine/RackSettings.h"
#include "hosting/AudioThreadEpoch.h"
#include "hosting/SlotChain.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace zmox
{

/**
    The rack's sound without a host: the analogue stages, the quality tiers, the slot chain's
    place among them, the dry path of the global mix, the output's safety, the meters and the
    latency they add up to. It plays by one RackSettings value a block and knows nothing of
    parameters, host state or editors, so tools and tests can drive it as the plug-in does.

    Threads: prepare() and the latency, tolerance and tier calls belong to the message thread
    while no block runs (prepare) or beside the blocks (the others: what they change reaches the
    audio thread at a block boundary); process(), processBypassed() and reset() to the audio thread.
*/
class RackEngine
{
public:
    RackEngine (EventLog& log, AudioThreadEpoch& epoch, SlotChain& slotChain);

    /**
        Message thread, no block running: sizes everything for the rate and the longest block,
        prepares the slot chain's delays, applies the latest unit and the settings' tier, and has
        the next block fade in from silence. The hosted plug-ins are their host's to prepare.
    */
    void prepare (const StageSetup& setup, const RackSettings& settings);

    /** Audio thread: clears every analogue stage, the output stage's limiter and dry path included; the rate stays. */
    void reset() noexcept;

    /**
        Audio thread: one host block through the whole rack, in place on the buffer's first two
        channels. A block longer than prepared runs in pieces of the prepared size (logged once
        per new longest block). Allocates nothing, locks nothing.
    */
    void process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, const RackSettings& settings) noexcept;

    /**
        Audio thread, for the host's bypass: the input leaves unchanged but delayed by the
        latency the rack reports, so bypassing never shifts the track in time. withTiers is
        false while the tiers are being prepared afresh elsewhere.
    */
    void processBypassed (juce::AudioBuffer<float>& buffer, bool withTiers) noexcept;

    //==============================================================================
    /** Message thread: a new unit's component tolerances, for the stages at the next block boundary. */
    void setTolerances (const ToleranceSet& set);

    /**
        Message thread: puts the tier in force if it is not already, crossfading on the audio
        thread's call. Returns true when it changed (a message-thread caller then updates the
        latency).
    */
    bool applyTier (int tier, bool onAudioThread);
    int getAppliedTier() const noexcept   { return appliedTier; }

    struct Latency
    {
        int total = 0;          // what the host should compensate, in samples
        bool changed = false;   // since the last update
    };

    /**
        Message thread: the latency of the tiers and the slots for these slot settings. A new
        latency brings a new dry line for the global mix.
    */
    Latency updateLatency (const SlotSettingsArray& slots);
    int getLatencySamples() const noexcept   { return latency; }

    /** The delay the global mix's dry path currently applies in all, in samples: the tiers' and its line's. */
    int getDryDelayLatency() const noexcept;

    /** Message thread: frees dry lines and tolerance sets the audio thread no longer holds. */
    void collectGarbage();

    /**
        Message thread: clears every fault and, at the start of the next block, the stages'
        states and the safety counters; the plug-ins stay loaded.
    */
    void requestReset();

    const RackMeters& getMeters() const noexcept   { return meters; }
    bool hasSignalFault() const noexcept           { return outputSafety.hasSignalFault(); }
    const QualityTiers& getTiers() const noexcept  { return tiers; }

    /** True once, after a block in which a slot's routing flipped (the latency may have changed). */
    bool takeRoutingChange() noexcept   { return routingChanged.exchange (false); }

private:
    void processPiece (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int midiOffset,
                       const RackSettings& settings) noexcept;
    void takePublishedTolerances() noexcept;
    void applyTolerancesToStages (const ToleranceSet& set) noexcept;
    void sanitiseInput (juce::AudioBuffer<float>& buffer) noexcept;
    void captureDry (const juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept;
    void measureInput (const juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept;
    void applyInputTrim (float* left, float* right, int numSamples, const RackSettings& settings) noexcept;
    void runPreamp (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept;
    void runMixBus (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept;
    void runCompressor (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept;
    void runSaturationAndConsole (juce::AudioBuffer<float>& buffer, int numSamples, const RackSettings& settings) noexcept;
    void applyOutputStage (float* left, float* right, int numSamples, const RackSettings& settings) noexcept;
    void applyFadeIn (float* left, float* right, int numSamples) noexcept;
    void measureOutput (const float* left, const float* right, int numSamples) noexcept;
    void applyReset() noexcept;

    EventLog& eventLog;
    AudioThreadEpoch& audioEpoch;
    SlotChain& chain;

    StageSetup setup { 44100.0, 512 };
    int longestBlockReported = 0;   // audio thread: the longest over-long block logged since preparing

    RackMeters meters;
    OutputSafety outputSafety { eventLog };

    // Analogue stages, in signal order; the preamp, the saturation and the console belong to the tiers.
    QualityTiers tiers;
    SummingMixer summing;
    BusEq busEq;
    BusCompressor busComp;
    OutputStage outputStage;
    ParamSmoother inputTrimDb;
    int appliedTier = -1;

    // The dry signal of the global mix, captured before the input trim, sized at prepare.
    juce::AudioBuffer<float> dryCapture;
    bool dryCapturedThisBlock = false, dryCapturedLastBlock = false;
    // Whether the host's bypass ran the block before: its delay starts from silence otherwise.
    bool bypassedLastBlock = false;

    // The dry path of the global mix after the tiers' share of it: one line per slot latency,
    // built on the message thread.
    PublishedObject<DryDelayLine> dryDelay { audioEpoch };
    int latency = 0;

    // The unit reaches the stages at a block boundary.
    struct PublishedTolerances
    {
        ToleranceSet set;
        std::uint64_t generation = 0;
    };
    PublishedObject<PublishedTolerances> publishedTolerances { audioEpoch };
    std::uint64_t tolerancesGeneration = 0, appliedTolerancesGeneration = 0;

    std::atomic<bool> fadeInPending { false };
    float fadeInGain = 1.0f;
    std::atomic<bool> resetRequested { false }, routingChanged { false };
};

} // namespace zmox

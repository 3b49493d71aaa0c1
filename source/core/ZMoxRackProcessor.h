#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/AudioThreadEpoch.h"
#include "core/RackMeters.h"
#include "core/RackParameters.h"
#include "core/StageOversampling.h"
#include "diagnostics/EventLog.h"
#include "dsp/BusCompressor.h"
#include "dsp/BusEq.h"
#include "dsp/BusSaturation.h"
#include "dsp/ConsoleStage.h"
#include "dsp/DryDelayLine.h"
#include "dsp/OutputStage.h"
#include "dsp/ParamSmoother.h"
#include "dsp/PreampStage.h"
#include "dsp/SummingMixer.h"
#include "dsp/UnitSerial.h"
#include "hosting/SlotChain.h"

#include <atomic>

/**
    The rack's audio processor: everything the host talks to enters here.

    It composes the parameter tree, the analogue stages, the slot chain, the safety
    state and the event log; the editor only reads what it publishes and calls its
    public operations.
*/
class ZMoxRackProcessor : public juce::AudioProcessor,
                          private juce::Timer,
                          public juce::ChangeListener,
                          private juce::AsyncUpdater,
                          public juce::AudioProcessorListener
{
public:
    ZMoxRackProcessor();
    ~ZMoxRackProcessor() override;

    //==============================================================================
    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using AudioProcessor::processBlock;
    using AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override    { return true; }
    bool producesMidi() const override   { return false; }
    void setNonRealtime (bool isNonRealtime) noexcept override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override      { return true; }

    // A single program with a name: validators reject an unnamed program.
    int getNumPrograms() override                                 { return 1; }
    int getCurrentProgram() override                              { return 0; }
    void setCurrentProgram (int) override                         {}
    const juce::String getProgramName (int) override              { return "Default"; }
    void changeProgramName (int, const juce::String&) override    {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    void changeListenerCallback (juce::ChangeBroadcaster*) override {}
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails& details) override;
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override {}
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int) override {}

    //==============================================================================
    juce::AudioProcessorValueTreeState& getParameterTree() noexcept   { return parameters; }
    zmox::EventLog& getEventLog() noexcept                            { return eventLog; }
    const zmox::RackMeters& getMeters() const noexcept                { return meters; }

    /** Rebuilds the state document the host saves (parameters and the unit's identity). */
    std::unique_ptr<juce::XmlElement> createStateDocument();

    /** The shared restore procedure of host projects and patch cards. */
    void restoreFromDocument (const juce::XmlElement& document, bool restoreSerial);

    /** Recomputes the latency reported to the host and the dry delay that matches it. Message thread. */
    void recomputeLatency();

    /** Sums the hosted plug-ins' tails. Message thread. */
    void recomputeTail();

    /** The unit's serial; the set derived from it reaches the audio thread at the next block. */
    std::int64_t getSerial() const noexcept       { return unit.getSerial(); }
    /** Adopts a serial; 0 is refused and changes nothing. Message thread. */
    bool setSerial (std::int64_t serial);
    /** Rolls and adopts a fresh serial. Message thread. */
    std::int64_t rollNewSerial();

    /** Applies the `quality` parameter's tier if it differs from the one in force. */
    void applyQualityTier (bool onAudioThread);
    int getAppliedTier() const noexcept           { return appliedTier; }
    int getReportedLatency() const noexcept       { return reportedLatency; }
    /** The delay the global mix's dry path currently applies, in samples (0 without a line). */
    int getDryDelayLatency() const noexcept;

    //== Slots ====================================================================
    /** Loads a plug-in into a slot while audio runs (fade, swap, prepare). Message thread. */
    bool loadPluginIntoSlot (int slotIndex, const juce::PluginDescription& description);
    /** Empties a slot while audio runs. Message thread. */
    void removePluginFromSlot (int slotIndex);
    /** Plug-ins of the maker's own product family are never hosted. */
    static bool isSiblingProduct (const juce::PluginDescription& description);

    juce::String getSlotName (int slotIndex) const;
    bool isSlotFaulted (int slotIndex) const;
    std::shared_ptr<juce::AudioPluginInstance> getSlotPlugin (int slotIndex) const { return slotChain.getPlugin (slotIndex); }
    zmox::SlotChain& getSlotChain() noexcept                   { return slotChain; }
    juce::KnownPluginList& getKnownPluginList() noexcept       { return knownPlugins; }
    juce::AudioPluginFormatManager& getFormatManager() noexcept { return formatManager; }

    //== Safety ===================================================================
    /** Clears every fault and the analogue stages' states; plug-ins stay loaded. Message thread. */
    void resetEngine();
    /** The FAULT indicator's text, empty when nothing is faulted. */
    juce::String getFaultIndicatorText() const;

    int getMaxBlockSize() const noexcept          { return maxBlockSize; }
    double getPreparedSampleRate() const noexcept { return preparedSampleRate; }
    bool hasSignalFault() const noexcept          { return signalFault.load (std::memory_order_relaxed); }

private:
    //==============================================================================
    void timerCallback() override;
    void handleAsyncUpdate() override;

    bool passRateGuard (juce::AudioBuffer<float>& buffer) noexcept;
    void growBlock (int numSamples);
    void sizeWorkBuffers (int numSamples);
    void sanitiseInput (juce::AudioBuffer<float>& buffer) noexcept;
    void captureDry (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void measureInput (const juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void applyInputTrim (float* left, float* right, int numSamples) noexcept;
    void runPreamp (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void runMixBus (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void runCompressorAndSaturation (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void runConsole (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void applyQualityCrossfade (float* left, float* right, int numSamples) noexcept;
    void takePublishedTolerances() noexcept;
    void publishTolerances();
    void applyTolerancesToStages (const zmox::ToleranceSet& set) noexcept;
    void prepareStages (double hostRate);
    void applyOutputStage (float* left, float* right, int numSamples) noexcept;
    void applyFadeIn (float* left, float* right, int numSamples) noexcept;
    void measureOutput (const float* left, const float* right, int numSamples) noexcept;
    void checkOutput (juce::AudioBuffer<float>& buffer, int numSamples, bool slotSignalInvalid) noexcept;
    void deepReset() noexcept;
    void applyEngineReset() noexcept;
    void negotiateLayout (juce::AudioPluginInstance& instance);
    void retirePlugin (std::shared_ptr<juce::AudioPluginInstance> plugin);
    void releaseRetiredPlugins (bool waitForAudio);

    //==============================================================================
    zmox::EventLog eventLog;
    zmox::RackMeters meters;
    zmox::AudioThreadEpoch audioEpoch;

    double preparedSampleRate = 44100.0;
    int maxBlockSize = 512;

    std::atomic<bool> fadeInPending { false };
    float fadeInGain = 1.0f;

    std::atomic<int> rateChangeState { 0 };
    double requestedSampleRate = 0.0;
    int requestedBlockSize = 0;

    std::atomic<bool> routingChanged { false }, pluginLatencyChanged { false }, tierLatencyChanged { false };
    double tailSeconds = 0.0;
    int reportedLatency = 0;

    // Safety state of the rack's own output; the counters belong to the audio thread.
    int outputBadBlockCount = 0;
    bool outputNanReported = false;
    std::atomic<bool> signalFault { false };

    bool timerTicked = false;

    // Work buffers, sized in prepareToPlay and grown with the block.
    juce::AudioBuffer<float> dryCapture;
    juce::AudioBuffer<float> previousOutput;
    bool dryCapturedThisBlock = false;

    zmox::ParamSmoother inputTrimDb;

    // The unit: the serial lives on the message thread; its set reaches the stages at a block boundary.
    struct PublishedTolerances
    {
        zmox::ToleranceSet set;
        std::uint64_t generation = 0;
    };
    zmox::UnitCharacter unit;
    zmox::PublishedObject<PublishedTolerances> publishedTolerances { audioEpoch };
    std::uint64_t tolerancesGeneration = 0, appliedTolerancesGeneration = 0;

    // Analogue stages, in signal order.
    zmox::PreampStage preamp;
    zmox::SummingMixer summing;
    zmox::BusEq busEq;
    zmox::BusCompressor busComp;
    zmox::BusSaturation busSat;
    zmox::ConsoleStage console;
    zmox::OutputStage outputStage;
    bool compOverloadReported = false;

    // The dry path of the global mix, one line per latency; built on the message thread.
    zmox::PublishedObject<zmox::DryDelayLine> dryDelay { audioEpoch };

    // Quality tiers.
    zmox::StageOversampling oversampling;
    int appliedTier = -1;
    bool qualityFadeActive = false;
    float qualityFadePosition = 1.0f;

    // Hosting: the format manager, the scanned plug-ins and the eight slots.
    juce::AudioPluginFormatManager formatManager;
    juce::KnownPluginList knownPlugins;
    zmox::SlotChain slotChain { eventLog };

    struct RetiredPlugin
    {
        std::uint64_t stamp;
        std::shared_ptr<juce::AudioPluginInstance> plugin;
    };
    std::vector<RetiredPlugin> retiredPlugins;
    std::atomic<bool> engineResetRequested { false };

    juce::AudioProcessorValueTreeState parameters;
    zmox::RackParams params;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZMoxRackProcessor)
};

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "core/AudioThreadEpoch.h"
#include "core/RackMeters.h"
#include "core/RackParameters.h"
#include "diagnostics/EventLog.h"
#include "dsp/ParamSmoother.h"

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
    void applyOutputStage (float* left, float* right, int numSamples) noexcept;
    void applyFadeIn (float* left, float* right, int numSamples) noexcept;
    void measureOutput (const float* left, const float* right, int numSamples) noexcept;
    void checkOutput (juce::AudioBuffer<float>& buffer, int numSamples) noexcept;
    void deepReset() noexcept;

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

    std::atomic<bool> routingChanged { false }, pluginLatencyChanged { false };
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

    zmox::ParamSmoother inputTrimDb, outputTrimDb, globalMix;

    // Safety limiter.
    double limiterEnvelope = 0.0, limiterAttack = 0.0, limiterRelease = 0.0;

    juce::AudioProcessorValueTreeState parameters;
    zmox::RackParams params;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZMoxRackProcessor)
};

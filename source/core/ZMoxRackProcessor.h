#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "hosting/AudioThreadEpoch.h"
#include "core/AudioThreads.h"
#include "core/RackControl.h"
#include "core/RackParameters.h"
#include "core/RackUnit.h"
#include "engine/RackEngine.h"
#include "diagnostics/CrashHook.h"
#include "diagnostics/DiagnosticsFiles.h"
#include "diagnostics/EventLog.h"
#include "hosting/ScanHelper.h"
#include "hosting/SlotHost.h"

#include <atomic>

/**
    The rack's audio processor: everything the host talks to enters here.

    It composes the parameter tree, the engine, the slots, the unit and the event log, and
    adapts them to the host: parameters, blocks, host state, programs and the latency it
    reports. The editor asks everything else of the rack through getControl().
*/
class ZMoxRackProcessor : public juce::AudioProcessor,
                          private juce::MultiTimer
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

    //== Programs (ProcessorPrograms.cpp) ==========================================
    // Program 0, "Default", puts every control where a new rack starts them: it is the program of
    // a new rack and of a project saved before the rack had programs (the one program earlier
    // builds offered had that name). The factory cards follow in their menu order. A host lists
    // them by name and applies one with setCurrentProgram, as the panel's Load Patch would.
    static constexpr int firstCardProgram = 1;
    /** The attribute of a saved project's document that names the program in force. */
    static constexpr const char* programAttribute = "zMoxProgram";

    int getNumPrograms() override                                 { return numPrograms; }
    int getCurrentProgram() override                              { return currentProgram.load(); }
    /** Does nothing for the program in force; from the audio thread, hands the change to the message thread. */
    void setCurrentProgram (int program) override;
    const juce::String getProgramName (int program) override;
    void changeProgramName (int, const juce::String&) override    {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    juce::AudioProcessorValueTreeState& getParameterTree() noexcept   { return parameters; }
    /** What the editor (and a tool) may ask of the rack. */
    zmox::RackControl& getControl() noexcept                          { return control; }

    //== Host project state (ProcessorState.cpp) =================================
    /** The document the host saves: parameters, the unit's identity and every occupied slot. Any thread. */
    std::unique_ptr<juce::XmlElement> createStateDocument();

    /** Where a document to restore comes from; a patch card may only name installed plug-in modules. */
    using DocumentOrigin = zmox::SlotHost::Origin;

    /** The shared restore procedure of host projects and patch cards. Message thread. */
    void restoreFromDocument (const juce::XmlElement& document, bool restoreSerial,
                              DocumentOrigin origin = DocumentOrigin::hostProject);

    //== The report to the host; message thread =======================================
    // The slot host and the timers call these when something changed; tests call them to see
    // the report at once.

    /** Recomputes the latency reported to the host and the dry delay that matches it. */
    void recomputeLatency();
    /** Sums the hosted plug-ins' tails. */
    void recomputeTail();

    //== For tests and tools that look inside the rack; the editor asks the control ======
    /** The rate and the longest block everything is prepared for, hosted plug-ins included. */
    double getPreparedSampleRate() const noexcept { return preparedSampleRate; }
    int getMaxBlockSize() const noexcept          { return maxBlockSize.load(); }

    zmox::RackEngine& getEngine() noexcept        { return engine; }
    zmox::SlotHost& getSlotHost() noexcept        { return slotHost; }

private:
    //==============================================================================
    // The slow timer keeps the diagnostics and frees retired plug-ins; the fast one answers the
    // audio thread's requests soon enough that a new latency reaches the host within a few blocks.
    enum TimerId { housekeepingTimer, requestsTimer };
    void timerCallback (int timerId) override;
    /** Message thread: acts on what the audio thread (or a hosted plug-in) flagged. */
    void takeAudioThreadRequests();
    void applyRequestedRate();
    void forwardNonRealtime();

    bool passRateGuard (juce::AudioBuffer<float>& buffer) noexcept;
    /** Message thread, no block running: everything that depends on the rate or the block size, and the fade-in. */
    void prepareEngine (double sampleRate, int blockSize);
    zmox::SlotHost::Stream currentStream() const;
    /** The engine's settings as the parameters stand now. Any thread. */
    zmox::RackSettings currentSettings() const noexcept;

    /**
        Applies a program whether or not it is in force and tells the host it is: the panel's
        Load Patch > Factory. The programs are the host's, so the control, which the panel
        asks, is let in for this.
    */
    void chooseProgram (int program);
    friend class zmox::RackControl;

    /** The patch apply of a program's card (program 0: every control at its default); makes it current. */
    void applyProgram (int program);
    /** The program a saved document names; 0 for none (a project saved before programs) or one unknown here. */
    static int programNamed (const juce::String& name);
    static int countPrograms();

    //==============================================================================
    zmox::EventLog eventLog;
    zmox::AudioThreadEpoch audioEpoch;
    zmox::AudioThreadSignalStacks signalStacks;

    // The eight slots, their plug-ins and the scanned list; the chain inside runs on the audio thread.
    zmox::SlotHost slotHost { eventLog, audioEpoch, [this] { return currentStream(); } };

    // The sound: stages, tiers, the slot chain's place among them, the dry path, safety, meters.
    zmox::RackEngine engine { eventLog, audioEpoch, slotHost.getChain() };

    double preparedSampleRate = 44100.0;
    // The block everything is prepared for, hosted plug-ins included; a longer block from the
    // host runs in pieces of it. Read by the message thread (plug-in loading, diagnostics).
    std::atomic<int> maxBlockSize { 512 };

    // False until the first preparation and after a release: such a block passes silence.
    std::atomic<bool> prepared { false };

    // The host's offline flag as last passed to the hosted plug-ins (message thread), and a change
    // seen on another thread for the message thread to pass on: JUCE's hosts want it there.
    bool forwardedNonRealtime = false;
    // The thread that created the rack when it was JUCE's message thread, else none.
    const juce::Thread::ThreadID messageThreadAtStart = juce::MessageManager::existsAndIsCurrentThread()
                                                          ? juce::Thread::getCurrentThreadId() : nullptr;
    std::atomic<bool> forwardedNonRealtimeSeen { false }, nonRealtimeChanged { false };

    // Requests for the message thread, raised by the audio thread (and by hosted plug-ins on any
    // thread) and taken up by a timer: posting a message would lock and allocate on the audio thread.
    std::atomic<int> rateChangeState { 0 };
    double requestedSampleRate = 0.0;
    int requestedBlockSize = 0;
    double tailSeconds = 0.0;

    bool timerTicked = false;

    // The unit: adopted on the message thread; its set reaches the stages at a block boundary.
    zmox::RackUnit unit { eventLog, engine };

    // The latency and tail reported to the host stay whole while a host restores a project (and
    // so loads and removes plug-ins) on a thread of its own while the message thread's timers run.
    juce::CriticalSection hostReportLock;

    // The program in force, saved and restored with the project; one the audio thread asked
    // for waits in requestedProgram (-1: none) for the requests timer.
    std::atomic<int> currentProgram { 0 }, requestedProgram { -1 };
    // Counted once, here: the card list is built on first use, which must not be on the audio thread.
    const int numPrograms = countPrograms();
    zmox::AudioThreads audioThreads;

    juce::AudioProcessorValueTreeState parameters;
    zmox::ParameterReader parameterReader;
    // The audio thread's reading of the parameters, once per block.
    zmox::RackSettings blockSettings;

    // Last but the control, so that it reads a fully built processor; the destructor shuts it down explicitly.
    zmox::DiagnosticsFiles diagnostics { eventLog, [this] { return zmox::StreamInfo { preparedSampleRate, maxBlockSize.load(), zmox::ScanHelperProcess::describeForReport() }; } };

    // Built on the parts above; it holds nothing of its own.
    zmox::RackControl control { *this, unit, slotHost, engine, eventLog, diagnostics };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZMoxRackProcessor)
};

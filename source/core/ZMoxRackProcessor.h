#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "hosting/AudioThreadEpoch.h"
#include "core/AudioThreads.h"
#include "core/RackParameters.h"
#include "engine/RackEngine.h"
#include "diagnostics/CrashHook.h"
#include "diagnostics/DiagnosticsFiles.h"
#include "diagnostics/EventLog.h"
#include "dsp/UnitSerial.h"
#include "hosting/ScanHelper.h"
#include "hosting/SlotHost.h"
#include "units/StoredVersions.h"

#include <atomic>

/**
    The rack's audio processor: everything the host talks to enters here.

    It composes the parameter tree, the analogue stages, the slot chain, the safety
    state and the event log; the editor only reads what it publishes and calls its
    public operations.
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

    /**
        Applies a program whether or not it is in force and tells the host it is: what the panel's
        Load Patch > Factory does. Message thread.
    */
    void chooseProgram (int program);

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    //==============================================================================
    juce::AudioProcessorValueTreeState& getParameterTree() noexcept   { return parameters; }
    zmox::EventLog& getEventLog() noexcept                            { return eventLog; }
    const zmox::RackMeters& getMeters() const noexcept                { return engine.getMeters(); }
    /** The engine the processor adapts to the host. */
    zmox::RackEngine& getEngine() noexcept                            { return engine; }

    //== Host project state (ProcessorState.cpp) =================================
    /** The document the host saves: parameters, the unit's identity and every occupied slot. Any thread. */
    std::unique_ptr<juce::XmlElement> createStateDocument();

    /** Where a document to restore comes from; a patch card may only name installed plug-in modules. */
    using DocumentOrigin = zmox::SlotHost::Origin;

    /** The shared restore procedure of host projects and patch cards. Message thread. */
    void restoreFromDocument (const juce::XmlElement& document, bool restoreSerial,
                              DocumentOrigin origin = DocumentOrigin::hostProject);

    /** True while an empty slot keeps the element of a plug-in that a project named but that could not be loaded. */
    bool hasKeptSlotElement (int slotIndex) const   { return slotHost.hasKeptSlotElement (slotIndex); }

    //== Units and the pinned default (ProcessorUnits.cpp); message thread =========
    /** Adopts the pinned unit's serial when new instances are to adopt it. */
    void adoptPinnedUnit();
    bool isAutoAdoptOn() const;
    bool hasPinnedUnit() const;

    // Every save returns why it wrote nothing, for the editor to tell the user, and logs
    // SAVE_FAILED; the file that was there before is left as it was.
    juce::Result pinCurrentUnit();
    /** Keeps the pinned serial but stops new instances adopting it; succeeds at once with nothing pinned. */
    juce::Result stopAutoAdopt();
    bool recallPinnedUnit();
    juce::Result saveUnitFile (const juce::File& file, const juce::String& name);
    bool loadUnitFile (const juce::File& file);

    //== Patch cards (ProcessorUnits.cpp); message thread ===========================
    /** Logs PATCH_SAVED when the card was written. */
    juce::Result savePatchFile (const juce::File& file);
    void applyPatchFile (const juce::File& file, bool keepSerial);
    /** What applyPatchFile does once the file is read; null stands for a file that was no card. */
    void applyPatchDocument (const juce::XmlElement* document, bool keepSerial);

    //== Diagnostics ===============================================================
    /** Writes the rolling report (when it changed since the last write) or a crash report now. */
    bool writeDiagnosticsFile (bool crash)                    { return diagnostics.writeDiagnosticsFile (crash); }
    zmox::DiagnosticsFiles& getDiagnosticsFiles() noexcept    { return diagnostics; }

    /** Recomputes the latency reported to the host and the dry delay that matches it. Message thread. */
    void recomputeLatency();

    /** Sums the hosted plug-ins' tails. Message thread. */
    void recomputeTail();

    /** The unit's serial; the set derived from it reaches the audio thread at the next block. */
    std::int64_t getSerial() const noexcept       { return unit.getSerial(); }
    /** Adopts a serial as a unit of this build's tolerance engine; 0 is refused and changes nothing. Message thread. */
    bool setSerial (std::int64_t serial);
    /** The tolerance engine saved with the serial: this build's, or the newer one it was stored with. */
    int getUnitEngine() const noexcept            { return unitEngine.load(); }
    /** Rolls and adopts a fresh serial. Message thread. */
    std::int64_t rollNewSerial();

    /** Applies the `quality` parameter's tier if it differs from the one in force. */
    void applyQualityTier (bool onAudioThread);
    int getAppliedTier() const noexcept           { return engine.getAppliedTier(); }
    int getReportedLatency() const noexcept       { return engine.getLatencySamples(); }
    /** The delay the global mix's dry path currently applies in all, in samples: the tiers' and its line's. */
    int getDryDelayLatency() const noexcept       { return engine.getDryDelayLatency(); }

    //== Slots: the slot host owns them; these forward =============================
    zmox::SlotHost& getSlotHost() noexcept                      { return slotHost; }
    bool loadPluginIntoSlot (int slotIndex, const juce::PluginDescription& description)   { return slotHost.load (slotIndex, description); }
    void removePluginFromSlot (int slotIndex)                   { slotHost.remove (slotIndex); }
    static bool isSiblingProduct (const juce::PluginDescription& d)   { return zmox::SlotHost::isSiblingProduct (d); }

    using SlotChangeListener = zmox::SlotHost::Listener;
    void addSlotChangeListener (SlotChangeListener* listener)      { slotHost.addListener (listener); }
    void removeSlotChangeListener (SlotChangeListener* listener)   { slotHost.removeListener (listener); }

    juce::String getSlotName (int slotIndex) const              { return slotHost.getName (slotIndex); }
    juce::String getSlotChannelNote (int slotIndex) const       { return slotHost.getChannelNote (slotIndex); }
    bool isSlotFaulted (int slotIndex) const                    { return slotHost.isFaulted (slotIndex); }
    std::optional<zmox::SlotHost::LoadFailure> getSlotLoadFailure (int slotIndex) const { return slotHost.getLoadFailure (slotIndex); }
    std::shared_ptr<juce::AudioPluginInstance> getSlotPlugin (int slotIndex) const { return slotHost.getPlugin (slotIndex); }
    zmox::SlotChain& getSlotChain() noexcept                    { return slotHost.getChain(); }
    juce::KnownPluginList& getKnownPluginList() noexcept        { return slotHost.getKnownPluginList(); }
    zmox::KnownPluginStore& getKnownPluginStore() noexcept      { return slotHost.getKnownPluginStore(); }
    juce::AudioPluginFormatManager& getFormatManager() noexcept { return slotHost.getFormatManager(); }

    //== Safety ===================================================================
    /** Clears every fault and the analogue stages' states; plug-ins stay loaded. Message thread. */
    void resetEngine();
    /** What the FAULT indicator shows: faulted slots, and an error in the rack's own signal. */
    struct FaultState
    {
        zmox::SlotHost::FaultSummary slots;
        bool signalFault = false;
    };
    FaultState getFaultState() const     { return { slotHost.getFaultSummary(), hasSignalFault() }; }

    int getMaxBlockSize() const noexcept          { return maxBlockSize.load(); }
    double getPreparedSampleRate() const noexcept { return preparedSampleRate; }
    bool hasSignalFault() const noexcept          { return engine.hasSignalFault(); }

    /** The engine's settings as the parameters stand now. Any thread. */
    zmox::RackSettings currentSettings() const noexcept;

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
    void publishTolerances();
    /** setSerial for a serial read from a file that names its engine; logs a newer engine. */
    bool adoptStoredSerial (std::int64_t serial, int toleranceEngine, zmox::versions::StoredIn storedIn);
    zmox::SlotHost::Stream currentStream() const;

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
    std::atomic<bool> forwardedNonRealtimeSeen { false }, nonRealtimeChanged { false };

    // Requests for the message thread, raised by the audio thread (and by hosted plug-ins on any
    // thread) and taken up by a timer: posting a message would lock and allocate on the audio thread.
    std::atomic<int> rateChangeState { 0 };
    double requestedSampleRate = 0.0;
    int requestedBlockSize = 0;
    double tailSeconds = 0.0;

    bool timerTicked = false;

    // The unit: the serial lives on the message thread; its set reaches the stages at a block boundary.
    zmox::UnitCharacter unit;
    // A serial stored by a newer tolerance engine keeps that engine's number in every save, so the
    // unit stays that engine's unit (message thread writes, saves on any thread read).
    std::atomic<int> unitEngine { zmox::versions::toleranceEngine };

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

    // Last, so that it reads a fully built processor; the destructor shuts it down explicitly.
    zmox::DiagnosticsFiles diagnostics { eventLog, [this] { return zmox::StreamInfo { preparedSampleRate, maxBlockSize.load(), zmox::ScanHelperProcess::describeForReport() }; } };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZMoxRackProcessor)
};

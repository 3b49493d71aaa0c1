#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "diagnostics/EventLog.h"
#include "hosting/AudioThreadEpoch.h"
#include "hosting/KnownPluginStore.h"
#include "hosting/SlotChain.h"

#include <functional>
#include <optional>

namespace zmox
{

/**
    The message thread's side of the eight insert slots: which plug-in each slot holds, and
    everything that changes it while audio runs (loading, removal, the slot elements of a
    project), the formats and the machine's scanned plug-ins it loads from, the instances it retired
    and the listeners told before a slot changes. The audio thread's side is the chain it owns.
*/
class SlotHost : private juce::AudioProcessorListener
{
public:
    /** What the rack's stream is, asked for whenever an instance is created or prepared. */
    struct Stream
    {
        double sampleRate = 44100.0;
        int blockSize = 512;
        juce::AudioPlayHead* playHead = nullptr;
        bool nonRealtime = false;
    };

    SlotHost (EventLog& log, AudioThreadEpoch& epoch, std::function<Stream()> currentStream);
    ~SlotHost() override;

    SlotChain& getChain() noexcept                                 { return chain; }
    const SlotChain& getChain() const noexcept                     { return chain; }
    juce::KnownPluginList& getKnownPluginList() noexcept           { return knownPlugins.getList(); }
    KnownPluginStore& getKnownPluginStore() noexcept               { return knownPlugins; }
    juce::AudioPluginFormatManager& getFormatManager() noexcept    { return formatManager; }

    /** Called on the message thread after a slot's plug-in changed: its latency and tail may have. */
    std::function<void()> onSlotsChanged;

    /** False once no block will come to run a slot's fade (released, or being destroyed):
        changes then need not wait for one. */
    void setBlocksMayCome (bool mayCome) noexcept   { blocksMayCome.store (mayCome); }

    //== Changing a slot; message thread =========================================
    /**
        Loads a plug-in into a slot while audio runs: the new instance is created, prepared and
        given `state` (when there is one) first, then swapped in with a fade. When it cannot be
        created the slot keeps what it held and records why.
    */
    bool load (int slotIndex, const juce::PluginDescription& description, const juce::MemoryBlock* state = nullptr);
    /** Empties a slot while audio runs. */
    void remove (int slotIndex);
    /** Empties every slot and releases every retired instance. */
    void removeAll();

    /** Plug-ins of the maker's own product family are never hosted. */
    static bool isSiblingProduct (const juce::PluginDescription& description);

    /** Told on the message thread just before a slot's plug-in is replaced or removed, on every
        path (chooser, remove button, host restore, patch card), so that an editor can delete the
        slot's plug-in window while its instance still exists. */
    struct Listener
    {
        virtual ~Listener() = default;
        virtual void slotAboutToChange (int slotIndex) = 0;
    };
    void addListener (Listener* listener)      { listeners.add (listener); }
    void removeListener (Listener* listener)   { listeners.remove (listener); }

    //== What the slots hold; any thread ===========================================
    juce::String getName (int slotIndex) const;
    /** How the slot's plug-in meets its two channels when that is not plain stereo; empty otherwise. */
    juce::String getChannelNote (int slotIndex) const;
    bool isFaulted (int slotIndex) const noexcept   { return chain.isFaulted (slotIndex); }
    std::shared_ptr<juce::AudioPluginInstance> getPlugin (int slotIndex) const   { return chain.getPlugin (slotIndex); }

    /** Why the last load into a slot failed, until the slot is loaded or emptied again; the
        panel shows it on the slot, which keeps the plug-in it held when there was one. */
    struct LoadFailure
    {
        juce::String pluginName;
        juce::String reason;      // the plug-in format's own words
        bool missingFeature = false;
    };
    std::optional<LoadFailure> getLoadFailure (int slotIndex) const;

    struct FaultSummary
    {
        int faultedSlots = 0;
        int onlySlot = -1;            // the faulted slot when there is exactly one
        juce::String onlySlotName;
    };
    FaultSummary getFaultSummary() const;

    //== The slots in a saved document ===============================================
    /** Where a document comes from; a patch card may only name installed plug-in modules. */
    enum class Origin { hostProject, patchCard };

    /** Adds an element per occupied slot (and per kept element of a plug-in that is missing here). Any thread. */
    void writeSlotElements (juce::XmlElement& document) const;
    /** Removes the slot elements a document carries, e.g. a parameter tree restored from one. */
    static void removeSlotElements (juce::XmlElement& document);
    /** Restores every slot the document names. Message thread. */
    void restoreSlotElements (const juce::XmlElement& document, Origin origin);
    /** True while an empty slot keeps the element of a plug-in that a project named but that could not be loaded. */
    bool hasKeptSlotElement (int slotIndex) const;

    //== The stream; message thread ================================================
    void prepareAll (double sampleRate, int blockSize);
    void releaseAll();
    /** Tells every hosted plug-in whether the stream renders offline; JUCE's hosts want this on the message thread. */
    void setNonRealtime (bool isNonRealtime);

    /** Audio channels a slot gives a plug-in at most, over all its buses; one with more is refused. */
    static constexpr int maxPluginChannels = 256;
    /** Frees retired instances no block can still be inside (the timer calls it). */
    void releaseRetired()   { releaseRetiredPlugins (false); }

    /** True once, after a hosted plug-in said that its latency changed (on any thread). */
    bool takeLatencyChange() noexcept   { return latencyChanged.exchange (false); }

private:
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails& details) override;

    struct Record
    {
        juce::String identifier, name;
        /** The instance's own description, taken on the message thread when it was loaded: asking a
            VST3 instance for it touches its factory, which a load on the message thread may be using. */
        juce::PluginDescription description;
        juce::String channelNote;
    };

    /** A created, shaped and prepared instance with the state applied, or null with the reason in `error`. */
    std::unique_ptr<juce::AudioPluginInstance> startInstance (const juce::PluginDescription& description, const Stream& stream,
                                                              const juce::MemoryBlock* state, juce::String& error);
    void retirePlugin (std::shared_ptr<juce::AudioPluginInstance> plugin);
    void releaseRetiredPlugins (bool waitForAudio);
    /** Asks the audio thread to fade the slot out and waits for it while blocks come. */
    void fadeOut (int slotIndex);
    /** Fades the slot out and takes its instance out of it (nullptr when it was empty). */
    std::shared_ptr<juce::AudioPluginInstance> detach (int slotIndex);
    void clearRecord (int slotIndex);
    void setLoadFailure (int slotIndex, std::optional<LoadFailure> failure);
    void slotsChanged();
    void restoreSlot (int slotIndex, const juce::XmlElement& element, Origin origin);
    std::optional<juce::PluginDescription> findKnownType (const juce::String& identifier) const;
    bool isTrustedModule (const juce::PluginDescription& description) const;
    void keepSlotElement (int slotIndex, const juce::XmlElement& element);
    void forgetKeptSlotElement (int slotIndex);

    EventLog& eventLog;
    AudioThreadEpoch& audioEpoch;
    std::function<Stream()> currentStream;
    std::atomic<bool> blocksMayCome { false };
    std::atomic<bool> latencyChanged { false };

    juce::AudioPluginFormatManager formatManager;
    KnownPluginStore knownPlugins { eventLog };
    SlotChain chain { eventLog };

    // Guards each slot's record together with its instance, and the kept slot elements, for a
    // host that saves from another thread. Never taken by the audio thread.
    juce::CriticalSection recordLock;
    std::array<Record, numSlots> records;
    std::array<std::unique_ptr<juce::XmlElement>, numSlots> keptSlotElements;
    std::array<std::optional<LoadFailure>, numSlots> loadFailures;

    struct RetiredPlugin
    {
        std::uint64_t stamp;
        std::shared_ptr<juce::AudioPluginInstance> plugin;
    };
    // A host may restore a project (and so load and remove plug-ins) on a thread of its own
    // while the message thread's timers run: this keeps the retired instances whole.
    juce::CriticalSection retiredLock;
    std::vector<RetiredPlugin> retiredPlugins;

    juce::ListenerList<Listener> listeners;

    JUCE_DECLARE_NON_COPYABLE (SlotHost)
};

} // namespace zmox

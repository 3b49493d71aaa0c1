#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "diagnostics/DiagnosticsFiles.h"
#include "diagnostics/EventLog.h"
#include "engine/RackMeters.h"
#include "hosting/SlotHost.h"

#include <cstdint>
#include <memory>
#include <optional>

class ZMoxRackProcessor;

namespace zmox
{

class RackEngine;
class RackUnit;

/**
    Everything the editor may ask of the rack: the unit and its files, patch cards and the
    factory programs, the slots and the scanned plug-ins they load from, the event log and the
    report files, the engine's reset and fault state, and what the engine publishes for the
    panel. The tools drive a rack through it too.

    The processor owns it and builds it on its parts. An operation lives with the part that owns
    its concept (the slot host loads and names slots, the unit adopts serials) and is reached
    from here; only what belongs to no part lives here: the files the user saves and loads. Host
    state stays the host adapter's: a card is saved as the document a host would save, without
    the host's program, and applied by the restore a host project goes through, and a factory
    card is one of the host's programs. Those calls go back to the processor.

    Message thread, except where a member says otherwise.
*/
class RackControl
{
public:
    RackControl (ZMoxRackProcessor& host, RackUnit& unit, SlotHost& slots, RackEngine& engine,
                 EventLog& log, DiagnosticsFiles& diagnostics);

    //== The unit ===================================================================
    /** Any thread. */
    std::int64_t getSerial() const noexcept;
    /** Adopts a serial as a unit of this build's tolerance engine; 0 is refused and changes nothing. */
    bool setSerial (std::int64_t serial);
    /** Rolls and adopts a fresh serial. */
    std::int64_t rollNewSerial();

    //== Unit files and the pinned default ============================================
    // Every save returns why it wrote nothing, for the editor to tell the user, and logs
    // SAVE_FAILED; the file that was there before is left as it was.

    /** Adopts the pinned unit's serial when new instances are to adopt it. */
    void adoptPinnedUnit();
    bool isAutoAdoptOn() const;
    bool hasPinnedUnit() const;
    juce::Result pinCurrentUnit();
    /** Keeps the pinned serial but stops new instances adopting it; succeeds at once with nothing pinned. */
    juce::Result stopAutoAdopt();
    bool recallPinnedUnit();
    juce::Result saveUnitFile (const juce::File& file, const juce::String& name);
    bool loadUnitFile (const juce::File& file);

    //== Patch cards ===================================================================
    /** Logs PATCH_SAVED when the card was written. */
    juce::Result savePatchFile (const juce::File& file);
    void applyPatchFile (const juce::File& file, bool keepSerial);
    /** What applyPatchFile does once the file is read; null stands for a file that was no card. */
    void applyPatchDocument (const juce::XmlElement* document, bool keepSerial);

    /**
        Applies a factory card (its index in patches::factoryCards()) as the host program it is,
        even when that program is in force, and tells the host: the panel's Load Patch > Factory.
    */
    void chooseFactoryCard (int cardIndex);

    //== Slots =======================================================================
    /** Loads a plug-in into a slot while audio runs; a slot that cannot take it keeps what it held and says why. */
    bool loadPluginIntoSlot (int slotIndex, const juce::PluginDescription& description)   { return slots.load (slotIndex, description); }
    void removePluginFromSlot (int slotIndex)                   { slots.remove (slotIndex); }
    /** Plug-ins of the maker's own product family, which the rack never hosts. */
    static bool isSiblingProduct (const juce::PluginDescription& d)   { return SlotHost::isSiblingProduct (d); }

    /** Told just before a slot's plug-in is replaced or removed, on every path. */
    using SlotChangeListener = SlotHost::Listener;
    void addSlotChangeListener (SlotChangeListener* listener)      { slots.addListener (listener); }
    void removeSlotChangeListener (SlotChangeListener* listener)   { slots.removeListener (listener); }

    // Any thread.
    juce::String getSlotName (int slotIndex) const              { return slots.getName (slotIndex); }
    juce::String getSlotChannelNote (int slotIndex) const       { return slots.getChannelNote (slotIndex); }
    bool isSlotFaulted (int slotIndex) const                    { return slots.isFaulted (slotIndex); }
    std::optional<SlotHost::LoadFailure> getSlotLoadFailure (int slotIndex) const   { return slots.getLoadFailure (slotIndex); }
    /** The slot's instance, for its editor's window; null for an empty slot. */
    std::shared_ptr<juce::AudioPluginInstance> getSlotPlugin (int slotIndex) const  { return slots.getPlugin (slotIndex); }
    /** True while an empty slot keeps the element of a plug-in that a project named but that could not be loaded. */
    bool hasKeptSlotElement (int slotIndex) const               { return slots.hasKeptSlotElement (slotIndex); }

    /** The machine's scanned plug-ins and the formats they load with, for the chooser and the scanner. */
    KnownPluginStore& getKnownPluginStore() noexcept            { return slots.getKnownPluginStore(); }
    juce::KnownPluginList& getKnownPluginList() noexcept        { return slots.getKnownPluginList(); }
    juce::AudioPluginFormatManager& getFormatManager() noexcept { return slots.getFormatManager(); }

    //== Diagnostics; any thread ======================================================
    EventLog& getEventLog() noexcept                            { return eventLog; }
    DiagnosticsFiles& getDiagnosticsFiles() noexcept            { return diagnostics; }

    //== Safety =======================================================================
    /** Clears every fault and the analogue stages' states; plug-ins stay loaded. */
    void resetEngine();

    /** What the FAULT indicator shows: faulted slots, and an error in the rack's own signal. */
    struct FaultState
    {
        SlotHost::FaultSummary slots;
        bool signalFault = false;
    };
    FaultState getFaultState() const;

    //== What the engine publishes; any thread ========================================
    const RackMeters& getMeters() const noexcept;
    /** The quality tier in force. */
    int getAppliedTier() const noexcept;

private:
    ZMoxRackProcessor& host;
    RackUnit& unit;
    SlotHost& slots;
    RackEngine& engine;
    EventLog& eventLog;
    DiagnosticsFiles& diagnostics;

    JUCE_DECLARE_NON_COPYABLE (RackControl)
};

} // namespace zmox

// The rack's operations on the user's files (unit files, the pinned default unit and patch
// cards) and the few the panel asks of the engine and the host's programs. All of them run on
// the message thread.

#include "core/RackControl.h"
#include "core/RackUnit.h"
#include "core/ZMoxRackProcessor.h"
#include "diagnostics/AtomicTextFile.h"
#include "engine/RackEngine.h"
#include "units/PatchCards.h"
#include "units/StoredVersions.h"
#include "units/UnitFiles.h"

namespace zmox
{

namespace
{
    // Each failed save in these operations ends here, so a failure is logged once. The event
    // carries only the kind of file and an error number; the readable reason goes to the caller
    // alone.
    juce::Result saveFailed (EventLog& log, units::SavedFile what, int error, const juce::String& reason)
    {
        log.logEvent (EventCode::saveFailed, (int) what, error);
        return juce::Result::fail (reason);
    }

    juce::Result outcomeOf (EventLog& log, units::SavedFile what, const juce::File& file, const WriteResult& written)
    {
        return written ? juce::Result::ok() : saveFailed (log, what, written.error, written.describe (file));
    }
}

// Only binds references and calls nothing on the parts, all of which must outlive this object.
RackControl::RackControl (ZMoxRackProcessor& hostAdapter, RackUnit& rackUnit, SlotHost& slotHost, RackEngine& rackEngine,
                          EventLog& log, DiagnosticsFiles& diagnosticsFiles)
    : host (hostAdapter), unit (rackUnit), slots (slotHost), engine (rackEngine),
      eventLog (log), diagnostics (diagnosticsFiles)
{
}

//== The unit =====================================================================
std::int64_t RackControl::getSerial() const noexcept        { return unit.getSerial(); }
bool RackControl::setSerial (std::int64_t serial)           { return unit.setSerial (serial); }
std::int64_t RackControl::rollNewSerial()                   { return unit.rollNewSerial(); }

//== Unit files and the pinned default ================================================
void RackControl::adoptPinnedUnit()
{
    if (! isAutoAdoptOn())
        return;

    // Read again on purpose: the file decides, as it is now, and only a real unit file is adopted.
    const auto pinned = units::readPinnedUnit();
    // The file may have changed since isAutoAdoptOn() read it, so the serial is checked again; 0
    // stands for no unit.
    if (pinned.isUnitFile && pinned.serial != 0)
        unit.adoptStored (pinned.serial, pinned.toleranceEngine, versions::StoredIn::pinnedUnit);
}

// Goes to the file on every call and caches nothing, so a pin changed elsewhere shows at the next
// call.
bool RackControl::isAutoAdoptOn() const
{
    const auto pinned = units::readPinnedUnit();
    return pinned.exists && pinned.serial != 0 && pinned.autoAdopt;
}

bool RackControl::hasPinnedUnit() const
{
    const auto pinned = units::readPinnedUnit();
    return pinned.exists && pinned.serial != 0;
}

// Writes the auto-adopt flag as true, so pinning also turns adoption back on after
// stopAutoAdopt(). The engine number written is the unit's own, which keeps a newer engine's
// number when the serial came with one.
juce::Result RackControl::pinCurrentUnit()
{
    const auto file = units::pinnedUnitFile();

    // When the folder cannot be made, the write below fails too and says why in the system's words.
    file.getParentDirectory().createDirectory();
    return outcomeOf (eventLog, units::SavedFile::pinnedUnit, file,
                      units::writeJsonFile (file, units::makePinnedObject (unit.getSerial(), true, unit.getToleranceEngine())));
}

juce::Result RackControl::stopAutoAdopt()
{
    const auto file = units::pinnedUnitFile();
    const auto pinned = units::readPinnedUnit (file);

    // Going on would create a pinned file where there was none.
    if (! pinned.exists)
        return juce::Result::ok();

    // Rewrites the stored serial, not the current unit's, with the flag off. As in
    // RackUnit::adoptStored, a newer engine number survives: with this build at 2, a stored 3
    // stays 3 and a stored 1 becomes 2.
    return outcomeOf (eventLog, units::SavedFile::pinnedUnit, file,
                      units::writeJsonFile (file, units::makePinnedObject (pinned.serial, false,
                                                                           versions::engineToKeep (pinned.toleranceEngine))));
}

// Ignores the auto-adopt flag, so a pinned unit can still be recalled after stopAutoAdopt(). False
// means the unit stayed as it was.
bool RackControl::recallPinnedUnit()
{
    const auto pinned = units::readPinnedUnit();
    return pinned.exists && pinned.serial != 0
        && unit.adoptStored (pinned.serial, pinned.toleranceEngine, versions::StoredIn::pinnedUnit);
}

juce::Result RackControl::saveUnitFile (const juce::File& file, const juce::String& name)
{
    return outcomeOf (eventLog, units::SavedFile::unitFile, file,
                      units::writeJsonFile (file, units::makeUnitObject (unit.getSerial(), name, unit.getToleranceEngine())));
}

// A serial of 0 means the file gave no unit; the current one is then kept and false returned.
bool RackControl::loadUnitFile (const juce::File& file)
{
    const auto stored = units::readUnitFile (file);
    return stored.serial != 0 && unit.adoptStored (stored.serial, stored.toleranceEngine, versions::StoredIn::unitFile);
}

//== Patch cards ======================================================================
juce::Result RackControl::savePatchFile (const juce::File& file)
{
    juce::MemoryBlock block;
    host.getStateInformation (block);

    // The host state arrives in JUCE's binary wrapping of XML, and null means it was not in that
    // form. No system call has failed at that point, so the error logged is 0.
    auto document = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    if (document == nullptr)
        return saveFailed (eventLog, units::SavedFile::patchCard, 0, "The rack's settings could not be collected.");

    // Which host program is in force belongs to a project; a card applies as itself.
    document->removeAttribute (ZMoxRackProcessor::programAttribute);

    const auto result = outcomeOf (eventLog, units::SavedFile::patchCard, file,
                                   AtomicTextFile::write (file, patches::cardText (*document)));
    // A failure was already logged by outcomeOf(), so a save adds either patchSaved or saveFailed,
    // never both.
    if (result.wasOk())
        eventLog.logEvent (EventCode::patchSaved);

    return result;
}

void RackControl::applyPatchFile (const juce::File& file, bool keepSerial)
{
    // The loaded document is a temporary that lives until this call returns, so
    // applyPatchDocument() must not keep the pointer.
    applyPatchDocument (patches::loadPatchDocument (file).get(), keepSerial);
}

void RackControl::applyPatchDocument (const juce::XmlElement* document, bool keepSerial)
{
    // First number of the patchLoaded event; the second says whether a card was applied. Keeping
    // the serial logs 1, 1 for an applied card and 1, 0 for a null document.
    const int recall = keepSerial ? 1 : 0;

    if (document == nullptr)
    {
        eventLog.logEvent (EventCode::patchLoaded, recall, 0);
        return;
    }

    // A document without the attribute is accepted; one that names another type leaves here before
    // the host's state is touched.
    const auto type = document->getStringAttribute ("zMoxPatchType");
    if (type.isNotEmpty() && type != patches::productPatchType)
        return;

    host.restoreFromDocument (*document, ! keepSerial, ZMoxRackProcessor::DocumentOrigin::patchCard);
    eventLog.logEvent (EventCode::patchLoaded, recall, 1);
}

void RackControl::chooseFactoryCard (int cardIndex)
{
    // Cards follow one another in the host's program list: index 0 is firstCardProgram itself,
    // index 2 the program two after it.
    host.chooseProgram (ZMoxRackProcessor::firstCardProgram + cardIndex);
}

//== Safety and what the engine publishes ===============================================
void RackControl::resetEngine()
{
    engine.requestReset();
}

RackControl::FaultState RackControl::getFaultState() const
{
    // The two parts are read one after the other, so they are not a single snapshot while audio
    // runs.
    return { slots.getFaultSummary(), engine.hasSignalFault() };
}

const RackMeters& RackControl::getMeters() const noexcept   { return engine.getMeters(); }
int RackControl::getAppliedTier() const noexcept            { return engine.getAppliedTier(); }

} // namespace zmox

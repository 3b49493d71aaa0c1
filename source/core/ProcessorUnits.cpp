// The processor's operations on the user's files: unit files, the pinned default unit and
// patch cards. All of them run on the message thread.

#include "units/StateDocument.h"
#include "core/ZMoxRackProcessor.h"
#include "diagnostics/AtomicTextFile.h"
#include "units/PatchCards.h"
#include "units/StoredVersions.h"
#include "units/UnitFiles.h"

using zmox::EventCode;
namespace units = zmox::units;
namespace patches = zmox::patches;
namespace versions = zmox::versions;

namespace
{
    juce::Result saveFailed (zmox::EventLog& log, units::SavedFile what, int error, const juce::String& reason)
    {
        log.logEvent (EventCode::saveFailed, (int) what, error);
        return juce::Result::fail (reason);
    }

    juce::Result outcomeOf (zmox::EventLog& log, units::SavedFile what, const juce::File& file, const zmox::WriteResult& written)
    {
        return written ? juce::Result::ok() : saveFailed (log, what, written.error, written.describe (file));
    }
}

//== Units =======================================================================
bool ZMoxRackProcessor::adoptStoredSerial (std::int64_t serial, int toleranceEngine, versions::StoredIn storedIn)
{
    // A missing, older or unreadable "tolEngineVer" is today's engine. A newer one does not stop
    // the serial being adopted: the serial is the unit, and refusing it would hand the project
    // or file another unit. This build derives the components with its own engine, so the unit
    // may sound a little different here; the log says so for the report, and every save keeps
    // the newer engine's number, so the unit is that engine's unit again where it is known.
    if (! setSerial (serial))
        return false;

    unitEngine = versions::engineToKeep (toleranceEngine);
    if (toleranceEngine > versions::toleranceEngine)
        eventLog.logEvent (EventCode::unitFromNewerEngine, versions::forEventLog (toleranceEngine), (int) storedIn);

    return true;
}

void ZMoxRackProcessor::adoptPinnedUnit()
{
    if (! isAutoAdoptOn())
        return;

    // Read again on purpose: the file decides, as it is now, and only a real unit file is adopted.
    const auto pinned = units::readPinnedUnit();
    if (pinned.isUnitFile && pinned.serial != 0)
        adoptStoredSerial (pinned.serial, pinned.toleranceEngine, versions::StoredIn::pinnedUnit);
}

bool ZMoxRackProcessor::isAutoAdoptOn() const
{
    const auto pinned = units::readPinnedUnit();
    return pinned.exists && pinned.serial != 0 && pinned.autoAdopt;
}

bool ZMoxRackProcessor::hasPinnedUnit() const
{
    const auto pinned = units::readPinnedUnit();
    return pinned.exists && pinned.serial != 0;
}

juce::Result ZMoxRackProcessor::pinCurrentUnit()
{
    const auto file = units::pinnedUnitFile();

    // When the folder cannot be made, the write below fails too and says why in the system's words.
    file.getParentDirectory().createDirectory();
    return outcomeOf (eventLog, units::SavedFile::pinnedUnit, file,
                      units::writeJsonFile (file, units::makePinnedObject (getSerial(), true, getUnitEngine())));
}

juce::Result ZMoxRackProcessor::stopAutoAdopt()
{
    const auto file = units::pinnedUnitFile();
    const auto pinned = units::readPinnedUnit (file);

    if (! pinned.exists)
        return juce::Result::ok();

    return outcomeOf (eventLog, units::SavedFile::pinnedUnit, file,
                      units::writeJsonFile (file, units::makePinnedObject (pinned.serial, false,
                                                                           versions::engineToKeep (pinned.toleranceEngine))));
}

bool ZMoxRackProcessor::recallPinnedUnit()
{
    const auto pinned = units::readPinnedUnit();
    return pinned.exists && pinned.serial != 0
        && adoptStoredSerial (pinned.serial, pinned.toleranceEngine, versions::StoredIn::pinnedUnit);
}

juce::Result ZMoxRackProcessor::saveUnitFile (const juce::File& file, const juce::String& name)
{
    return outcomeOf (eventLog, units::SavedFile::unitFile, file,
                      units::writeJsonFile (file, units::makeUnitObject (getSerial(), name, getUnitEngine())));
}

bool ZMoxRackProcessor::loadUnitFile (const juce::File& file)
{
    const auto stored = units::readUnitFile (file);
    return stored.serial != 0 && adoptStoredSerial (stored.serial, stored.toleranceEngine, versions::StoredIn::unitFile);
}

//== Patch cards ==================================================================
juce::Result ZMoxRackProcessor::savePatchFile (const juce::File& file)
{
    juce::MemoryBlock block;
    getStateInformation (block);

    auto document = getXmlFromBinary (block.getData(), (int) block.getSize());
    if (document == nullptr)
        return saveFailed (eventLog, units::SavedFile::patchCard, 0, "The rack's settings could not be collected.");

    // Which host program is in force belongs to a project; a card applies as itself.
    document->removeAttribute (programAttribute);

    const auto result = outcomeOf (eventLog, units::SavedFile::patchCard, file,
                                   zmox::AtomicTextFile::write (file, patches::cardText (*document)));
    if (result.wasOk())
        eventLog.logEvent (EventCode::patchSaved);

    return result;
}

void ZMoxRackProcessor::applyPatchFile (const juce::File& file, bool keepSerial)
{
    // The loaded document is a temporary that lives until this call returns, so
    // applyPatchDocument() must not keep the pointer.
    applyPatchDocument (patches::loadPatchDocument (file).get(), keepSerial);
}

void ZMoxRackProcessor::applyPatchDocument (const juce::XmlElement* document, bool keepSerial)
{
    const int recall = keepSerial ? 1 : 0;

    if (document == nullptr)
    {
        // The last argument tells the outcomes apart: 0 for a card that gave no document, 1 for
        // one that was restored.
        eventLog.logEvent (EventCode::patchLoaded, recall, 0);
        return;
    }

    const auto type = document->getStringAttribute ("zMoxPatchType");
    // A card without a type is accepted. One with another product's type ends here, before
    // parameters, serial or slots change and without a patchLoaded event.
    if (type.isNotEmpty() && type != patches::productPatchType)
        return;

    // The flag is inverted: keeping the serial means not restoring it. Even when restoring, a
    // document without a serial attribute leaves the current one.
    restoreFromDocument (*document, ! keepSerial, DocumentOrigin::patchCard);
    eventLog.logEvent (EventCode::patchLoaded, recall, 1);
}

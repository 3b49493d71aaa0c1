// The processor's operations on the user's files: unit files, the pinned default unit and
// patch cards. All of them run on the message thread.

#include "units/StateDocument.h"
#include "core/ZMoxRackProcessor.h"
#include "diagnostics/AtomicTextFile.h"
#include "units/PatchCards.h"
#include "units/UnitFiles.h"

using zmox::EventCode;
namespace units = zmox::units;
namespace patches = zmox::patches;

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
void ZMoxRackProcessor::adoptPinnedUnit()
{
    if (! isAutoAdoptOn())
        return;

    // Read again on purpose: the file decides, as it is now, and only a real unit file is adopted.
    const auto pinned = units::readPinnedUnit();
    if (pinned.isUnitFile && pinned.serial != 0)
        setSerial (pinned.serial);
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
                      units::writeJsonFile (file, units::makePinnedObject (getSerial(), true)));
}

juce::Result ZMoxRackProcessor::stopAutoAdopt()
{
    const auto file = units::pinnedUnitFile();
    const auto pinned = units::readPinnedUnit (file);

    if (! pinned.exists)
        return juce::Result::ok();

    return outcomeOf (eventLog, units::SavedFile::pinnedUnit, file,
                      units::writeJsonFile (file, units::makePinnedObject (pinned.serial, false)));
}

bool ZMoxRackProcessor::recallPinnedUnit()
{
    const auto pinned = units::readPinnedUnit();
    return pinned.exists && pinned.serial != 0 && setSerial (pinned.serial);
}

juce::Result ZMoxRackProcessor::saveUnitFile (const juce::File& file, const juce::String& name)
{
    return outcomeOf (eventLog, units::SavedFile::unitFile, file,
                      units::writeJsonFile (file, units::makeUnitObject (getSerial(), name)));
}

bool ZMoxRackProcessor::loadUnitFile (const juce::File& file)
{
    const auto serial = units::readUnitFileSerial (file);
    return serial != 0 && setSerial (serial);
}

//== Patch cards ==================================================================
juce::Result ZMoxRackProcessor::savePatchFile (const juce::File& file)
{
    juce::MemoryBlock block;
    getStateInformation (block);

    auto document = getXmlFromBinary (block.getData(), (int) block.getSize());
    if (document == nullptr)
        return saveFailed (eventLog, units::SavedFile::patchCard, 0, "The rack's settings could not be collected.");

    const auto result = outcomeOf (eventLog, units::SavedFile::patchCard, file,
                                   zmox::AtomicTextFile::write (file, patches::cardText (*document)));
    if (result.wasOk())
        eventLog.logEvent (EventCode::patchSaved);

    return result;
}

void ZMoxRackProcessor::applyPatchFile (const juce::File& file, bool keepSerial)
{
    applyPatchDocument (patches::loadPatchDocument (file).get(), keepSerial);
}

void ZMoxRackProcessor::applyPatchDocument (const juce::XmlElement* document, bool keepSerial)
{
    const int recall = keepSerial ? 1 : 0;

    if (document == nullptr)
    {
        eventLog.logEvent (EventCode::patchLoaded, recall, 0);
        return;
    }

    const auto type = document->getStringAttribute ("zMoxPatchType");
    if (type.isNotEmpty() && type != patches::productPatchType)
        return;

    restoreFromDocument (*document, ! keepSerial, DocumentOrigin::patchCard);
    eventLog.logEvent (EventCode::patchLoaded, recall, 1);
}

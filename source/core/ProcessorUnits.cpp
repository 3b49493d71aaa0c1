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

//== Units =======================================================================
void ZMoxRackProcessor::adoptPinnedUnit()
{
    // The gate needs an existing file, a non-zero serial and the auto-adopt flag. With any of them
    // missing, the current serial stays.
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

void ZMoxRackProcessor::pinCurrentUnit()
{
    const auto file = units::pinnedUnitFile();
    file.getParentDirectory().createDirectory();
    // The flag is written as true, so pinning also turns auto-adopt back on after stopAutoAdopt()
    // has cleared it.
    units::writeJsonFile (file, units::makePinnedObject (getSerial(), true));
}

void ZMoxRackProcessor::stopAutoAdopt()
{
    const auto file = units::pinnedUnitFile();
    const auto pinned = units::readPinnedUnit (file);

    // Rewrites the pinned serial with only the flag off, so recallPinnedUnit() can still fetch it.
    // With no pinned file, none is created.
    if (pinned.exists)
        units::writeJsonFile (file, units::makePinnedObject (pinned.serial, false));
}

bool ZMoxRackProcessor::recallPinnedUnit()
{
    const auto pinned = units::readPinnedUnit();
    // Ignores the auto-adopt flag. The checks short-circuit, so setSerial() is never called with
    // 0, and false means either that nothing usable is pinned or that setSerial() returned false.
    return pinned.exists && pinned.serial != 0 && setSerial (pinned.serial);
}

void ZMoxRackProcessor::saveUnitFile (const juce::File& file, const juce::String& name)
{
    units::writeJsonFile (file, units::makeUnitObject (getSerial(), name));
}

bool ZMoxRackProcessor::loadUnitFile (const juce::File& file)
{
    const auto serial = units::readUnitFileSerial (file);
    // A serial of 0 stands for no usable serial in the file, and the current unit is then left as
    // it is.
    return serial != 0 && setSerial (serial);
}

//== Patch cards ==================================================================
void ZMoxRackProcessor::savePatchFile (const juce::File& file)
{
    juce::MemoryBlock block;
    // A card starts from the same bytes the host would save, so saving one also logs stateSaved.
    // If no state document could be made, the block stays empty, no XML comes back from it and no
    // file is written.
    getStateInformation (block);

    auto document = getXmlFromBinary (block.getData(), (int) block.getSize());
    if (document == nullptr)
        return;

    zmox::AtomicTextFile::write (file, patches::cardText (*document));
    eventLog.logEvent (EventCode::patchSaved);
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

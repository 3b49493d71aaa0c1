// The rack's state in host projects: the document the host saves and the restore shared with
// patch cards.

#include "units/StateDocument.h"
#include "core/ZMoxRackProcessor.h"
#include "dsp/UnitSerial.h"
#include "units/StoredVersions.h"

using zmox::EventCode;
namespace versions = zmox::versions;

namespace
{
    inline int clampKiB (size_t bytes) noexcept
    {
        return (int) std::min<size_t> (bytes / 1024, 32767);
    }

    /**
        A stored "nan" or "inf" would reach the host as a normalised value and be written into
        the next save: such a value becomes the parameter's default before the tree is taken.
    */
    void replaceNonFiniteValues (juce::ValueTree& tree, juce::AudioProcessorValueTreeState& parameters)
    {
        for (auto child : tree)
        {
            if (! child.hasType ("PARAM") || ! child.hasProperty ("value"))
                continue;

            auto* parameter = parameters.getParameter (child.getProperty ("id").toString());
            if (parameter != nullptr && ! std::isfinite ((double) child.getProperty ("value")))
                child.setProperty ("value", parameter->convertFrom0to1 (parameter->getDefaultValue()), nullptr);
        }
    }

    /**
        A document that names no value for a parameter (a card written before the parameter
        existed, or one that leaves it at rest) sets it to its default: the tree alone would keep
        whatever the rack had, and a card or project is the whole rack.
    */
    void addDefaultsForMissingParameters (juce::ValueTree& tree)
    {
        for (const auto& entry : zmox::parameterTable())
        {
            bool named = false;
            for (auto child : tree)
                if (child.hasType ("PARAM") && child.getProperty ("id").toString() == entry.id)
                {
                    if (! child.hasProperty ("value"))
                        child.setProperty ("value", entry.defaultValue, nullptr);
                    named = true;
                    break;
                }

            if (named)
                continue;

            juce::ValueTree param ("PARAM");
            param.setProperty ("id", entry.id, nullptr);
            param.setProperty ("value", entry.defaultValue, nullptr);
            tree.appendChild (param, nullptr);
        }
    }
}

//==============================================================================
std::unique_ptr<juce::XmlElement> ZMoxRackProcessor::createStateDocument()
{
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return nullptr;

    // A restored document becomes the parameter tree, slot elements included; the slots
    // written below describe what the rack holds now.
    zmox::SlotHost::removeSlotElements (*xml);

    xml->setAttribute ("zMoxRackVersion", versions::documentFormat);
    xml->setAttribute ("serial", juce::String (zmox::serialText (unit.getSerial())));
    xml->setAttribute ("tolEngineVer", juce::String (unit.getToleranceEngine()));
    xml->setAttribute ("zMoxPatchType", "zMox Deza");
    xml->setAttribute (programAttribute, getProgramName (currentProgram.load()));

    slotHost.writeSlotElements (*xml);
    return xml;
}

void ZMoxRackProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    auto xml = createStateDocument();
    if (xml == nullptr)
        return;

    copyXmlToBinary (*xml, destData);
    eventLog.logEvent (EventCode::stateSaved, clampKiB (destData.getSize()));
}

void ZMoxRackProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 0)
        return;

    auto xml = zmox::state::parseStateBlock (data, (size_t) sizeInBytes);
    if (xml == nullptr)
        return;

    // The project is restored as it was saved, its program with it and no card applied: a
    // program the audio thread asked for before is dropped, and one sent again after is in force.
    // A project saved before the rack had programs names none, and so is at "Default".
    requestedProgram.store (-1);
    restoreFromDocument (*xml, true);
    currentProgram.store (programNamed (xml->getStringAttribute (programAttribute)));
    eventLog.logEvent (EventCode::stateLoaded, clampKiB ((size_t) sizeInBytes));
}

//==============================================================================
void ZMoxRackProcessor::restoreFromDocument (const juce::XmlElement& document, bool restoreSerial, DocumentOrigin origin)
{
    const auto storedIn = origin == DocumentOrigin::patchCard ? versions::StoredIn::patchCard : versions::StoredIn::hostProject;

    // A document without "zMoxRackVersion", or with an older or unreadable one, restores as one of
    // today's: every release so far has written format 1.0. One from a newer major version is
    // restored all the same, as far as this build understands it (the parameters it knows, the
    // unit, the slots), since refusing it would lose the user's project; what it does not know
    // stays in the parameter tree and is saved again. The event log says it happened, so that a
    // report explains a project that came back different.
    const auto version = document.getStringAttribute ("zMoxRackVersion");
    if (versions::isNewerFormat (version))
        eventLog.logEvent (EventCode::stateFromNewerVersion, versions::forEventLog (versions::majorOf (version)), (int) storedIn);

    auto tree = zmox::state::treeFromXml (document);
    if (tree.isValid())
    {
        replaceNonFiniteValues (tree, parameters);
        addDefaultsForMissingParameters (tree);
        parameters.replaceState (tree);
    }

    // The serial is adopted whatever engine it names (see RackUnit::adoptStored).
    if (restoreSerial && document.hasAttribute ("serial"))
        unit.adoptStored (zmox::parseSerial (document.getStringAttribute ("serial").toStdString()),
                           versions::engineOf (document.getStringAttribute ("tolEngineVer")), storedIn);

    slotHost.restoreSlotElements (document, origin);
}

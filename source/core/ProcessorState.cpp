// The rack's state in host projects: the document the host saves and the restore shared with
// patch cards.

#include "core/StateDocument.h"
#include "core/ZMoxRackProcessor.h"

using zmox::EventCode;

namespace
{
    inline int clampKiB (size_t bytes) noexcept
    {
        return (int) std::min<size_t> (bytes / 1024, 32767);
    }

    juce::String slotTag (int slot)
    {
        return "SLOT_" + juce::String (slot);
    }

    /** A description that names a module and a format; anything less cannot be loaded and counts as damaged. */
    bool isUsable (const juce::PluginDescription& description)
    {
        return description.fileOrIdentifier.isNotEmpty() && description.pluginFormatName.isNotEmpty();
    }

    void removeTextElements (juce::XmlElement& element)
    {
        element.deleteAllTextElements();

        for (auto* child : element.getChildIterator())
            removeTextElements (*child);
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

    bool hasRelativeComponents (const juce::String& path)
    {
        for (const auto& part : juce::StringArray::fromTokens (path.replaceCharacter ('\\', '/'), "/", ""))
            if (part == "." || part == "..")
                return true;

        return false;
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
    for (int i = 0; i < zmox::numSlots; ++i)
        while (auto* stale = xml->getChildByName (slotTag (i)))
            xml->removeChildElement (stale, true);

    xml->setAttribute ("zMoxRackVersion", "1.0");
    xml->setAttribute ("serial", juce::String (zmox::serialText (unit.getSerial())));
    xml->setAttribute ("tolEngineVer", "1");
    xml->setAttribute ("zMoxPatchType", "zMox Deza");

    // The host may save from a thread other than the one that swaps plug-ins: each instance
    // is taken with its record in one step, and the reference held here keeps the instance
    // from being released or destroyed until the save is done with it.
    struct SlotRecord
    {
        std::shared_ptr<juce::AudioPluginInstance> plugin;
        juce::String identifier, name;
        juce::PluginDescription description;
        std::unique_ptr<juce::XmlElement> kept;
    };

    std::array<SlotRecord, zmox::numSlots> records;
    {
        const juce::ScopedLock lock (slotRecordLock);

        for (int i = 0; i < zmox::numSlots; ++i)
        {
            auto& record = records[(size_t) i];
            record.plugin = slotChain.getPlugin (i);
            record.identifier = slotChain.slots[(size_t) i].identifier;
            record.name = slotChain.slots[(size_t) i].name;
            record.description = slotChain.slots[(size_t) i].description;

            if (record.plugin == nullptr && keptSlotElements[(size_t) i] != nullptr)
                record.kept = std::make_unique<juce::XmlElement> (*keptSlotElements[(size_t) i]);
        }
    }

    for (int i = 0; i < zmox::numSlots; ++i)
    {
        auto& record = records[(size_t) i];

        if (record.plugin == nullptr)
        {
            if (record.kept != nullptr)
                xml->addChildElement (record.kept.release());
            continue;
        }

        auto* slot = xml->createNewChildElement (slotTag (i));
        slot->setAttribute ("pluginId", record.identifier);
        slot->setAttribute ("pluginName", record.name);

        juce::MemoryBlock pluginState;

        try
        {
            record.plugin->getStateInformation (pluginState);
        }
        catch (...)
        {
            // A plug-in that throws while saving is saved without its own state.
            pluginState.reset();
        }

        slot->addChildElement (record.description.createXml().release());
        slot->setAttribute ("pluginState", pluginState.toBase64Encoding());
    }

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

    restoreFromDocument (*xml, true);
    eventLog.logEvent (EventCode::stateLoaded, clampKiB ((size_t) sizeInBytes));
}

//==============================================================================
void ZMoxRackProcessor::restoreFromDocument (const juce::XmlElement& document, bool restoreSerial, DocumentOrigin origin)
{
    auto tree = zmox::state::treeFromXml (document);
    if (tree.isValid())
    {
        replaceNonFiniteValues (tree, parameters);
        parameters.replaceState (tree);
    }

    if (restoreSerial && document.hasAttribute ("serial"))
        setSerial (zmox::parseSerial (document.getStringAttribute ("serial").toStdString()));

    for (int i = 0; i < zmox::numSlots; ++i)
        if (auto* element = document.getChildByName (slotTag (i)))
            restoreSlot (i, *element, origin);
}

void ZMoxRackProcessor::restoreSlot (int slot, const juce::XmlElement& element, DocumentOrigin origin)
{
    std::optional<juce::PluginDescription> chosen;
    bool refusedModule = false;

    if (auto* pluginXml = element.getChildByName ("PLUGIN"))
    {
        juce::PluginDescription description;

        if (description.loadFromXml (*pluginXml) && isUsable (description))
        {
            // A card is a file people exchange, and loading a plug-in runs its code: a card
            // may only name modules the user already has where plug-ins are installed.
            if (origin == DocumentOrigin::hostProject || isTrustedModule (description))
                chosen = description;
            else
                refusedModule = true;
        }
    }

    if (! chosen)
        chosen = findKnownType (element.getStringAttribute ("pluginId"));

    if (! chosen)
    {
        if (refusedModule)
        {
            removePluginFromSlot (slot);
            eventLog.logEvent (EventCode::pluginFaulted, slot);
        }
        else if (origin == DocumentOrigin::hostProject && slotChain.getPlugin (slot) == nullptr)
        {
            keepSlotElement (slot, element);
        }

        return;
    }

    if (! loadPluginIntoSlot (slot, *chosen))
    {
        // The project still names this plug-in: saving must not lose it because it is not
        // installed here, today. A card's element is never kept, so that a card cannot plant
        // an unchecked module path in the next host project.
        if (origin == DocumentOrigin::hostProject)
            keepSlotElement (slot, element);
        return;
    }

    const auto stateText = element.getStringAttribute ("pluginState");
    juce::MemoryBlock bytes;

    if (stateText.isEmpty() || ! zmox::state::decodeBase64Block (stateText, bytes)
         || bytes.isEmpty() || bytes.getSize() > (size_t) std::numeric_limits<int>::max())
        return;

    if (auto plugin = slotChain.getPlugin (slot))
    {
        try
        {
            plugin->setStateInformation (bytes.getData(), (int) bytes.getSize());
        }
        catch (...)
        {
            // The plug-in keeps whatever state it reached; the rest of the rack is restored.
        }
    }
}

std::optional<juce::PluginDescription> ZMoxRackProcessor::findKnownType (const juce::String& identifier) const
{
    if (identifier.isEmpty())
        return std::nullopt;

    for (const auto& type : knownPlugins.getTypes())
        if (type.createIdentifierString() == identifier)
            return type;

    return std::nullopt;
}

bool ZMoxRackProcessor::isTrustedModule (const juce::PluginDescription& description) const
{
    const auto& path = description.fileOrIdentifier;

    for (const auto& type : knownPlugins.getTypes())
        if (type.fileOrIdentifier == path)
            return true;

    if (! juce::File::isAbsolutePath (path) || hasRelativeComponents (path))
        return false;

    const juce::File module (path);
    const auto folders = juce::VST3PluginFormat().getDefaultLocationsToSearch();

    for (int i = 0; i < folders.getNumPaths(); ++i)
        if (module.isAChildOf (folders[i]))
            return true;

    return false;
}

//==============================================================================
void ZMoxRackProcessor::keepSlotElement (int slot, const juce::XmlElement& element)
{
    // Text inside a slot element is nothing the rack writes, and JUCE's single-line writer
    // crashes on an element that follows text: the kept copy goes without it.
    auto copy = std::make_unique<juce::XmlElement> (element);
    removeTextElements (*copy);
    const juce::ScopedLock lock (slotRecordLock);
    keptSlotElements[(size_t) slot] = std::move (copy);
}

void ZMoxRackProcessor::forgetKeptSlotElement (int slot)
{
    std::unique_ptr<juce::XmlElement> dropped;
    const juce::ScopedLock lock (slotRecordLock);
    dropped = std::move (keptSlotElements[(size_t) slot]);
}

bool ZMoxRackProcessor::hasKeptSlotElement (int slot) const
{
    if (! juce::isPositiveAndBelow (slot, zmox::numSlots))
        return false;

    const juce::ScopedLock lock (slotRecordLock);
    return keptSlotElements[(size_t) slot] != nullptr;
}

/*
 * Maps state documents to JSON card text and back, and decides from a card file what loading it
 * should lead to. An element becomes an object with its attributes as properties, its tag under
 * "_tag" and its child elements under "_children". Reading tries the file as JSON first and then
 * as a state block; planPatchLoad() builds on that to choose between refusing, asking and
 * applying. No state is kept between calls.
 */
#include "units/PatchCards.h"

#include "units/StateDocument.h"
#include "dsp/UnitSerial.h"

namespace zmox::patches
{

namespace
{
    const juce::Identifier tagKey ("_tag"), childrenKey ("_children");

    juce::var toJson (const juce::XmlElement& element, int depth)
    {
        auto* object = new juce::DynamicObject();
        // The var shares ownership of the reference-counted object from here on, so the raw
        // pointer stays valid as long as result does.
        juce::var result (object);
        object->setProperty (tagKey, element.getTagName());

        // Attributes named like the mapping's own keys cannot survive the way back; the rack
        // never writes such names.
        for (int i = 0; i < element.getNumAttributes(); ++i)
        {
            const auto name = element.getAttributeName (i);
            if (name != tagKey.toString() && name != childrenKey.toString())
                object->setProperty (name, element.getAttributeValue (i));
        }

        // The root counts as depth 1. An element at maxNestingDepth is still written, but without
        // its children, which toXml() would refuse as one level too deep.
        if (depth < state::maxNestingDepth && element.getFirstChildElement() != nullptr)
        {
            juce::Array<juce::var> children;

            for (auto* child : element.getChildIterator())
                if (! child->isTextElement())
                    children.add (toJson (*child, depth + 1));

            // An element holding nothing but text gets no "_children" at all, since text elements
            // are skipped.
            if (! children.isEmpty())
                object->setProperty (childrenKey, children);
        }

        return result;
    }

    std::unique_ptr<juce::XmlElement> toXml (const juce::var& value, int depth)
    {
        auto* object = value.getDynamicObject();
        if (object == nullptr || depth > state::maxNestingDepth)
            return nullptr;

        const auto& tag = object->getProperty (tagKey);
        // A missing tag reads as void and stops here, as do arrays and objects. Numbers and bools
        // go on as text for the name check to judge.
        if (! tag.isString() && ! tag.isInt() && ! tag.isInt64() && ! tag.isDouble() && ! tag.isBool())
            return nullptr;

        const auto tagText = tag.toString();
        if (! state::isReadableXmlName (tagText))
            return nullptr;

        auto element = std::make_unique<juce::XmlElement> (tagText);

        // A property whose name fails the check costs only that attribute, not the element. Values
        // pass through toString(), so a bare number in a card works like the strings toJson()
        // writes.
        for (const auto& property : object->getProperties())
            if (property.name != tagKey && property.name != childrenKey
                 && state::isReadableXmlName (property.name.toString()))
                element->setAttribute (property.name, property.value.toString());

        // A child that does not convert is left out with its whole subtree while its siblings
        // still load. release() passes ownership to the parent element.
        if (const auto* children = object->getProperty (childrenKey).getArray())
            for (const auto& child : *children)
                if (auto converted = toXml (child, depth + 1))
                    element->addChildElement (converted.release());

        return element;
    }
}

juce::var xmlToJson (const juce::XmlElement& element)
{
    return toJson (element, 1);
}

std::unique_ptr<juce::XmlElement> jsonToXml (const juce::var& value)
{
    return toXml (value, 1);
}

std::unique_ptr<juce::XmlElement> patchDocumentFromText (const juce::String& cardJson)
{
    const auto parsed = state::parseJson (cardJson);
    // An array or bare value can be valid JSON but is no card, so only an object is converted.
    return parsed.getDynamicObject() != nullptr ? jsonToXml (parsed) : nullptr;
}

std::unique_ptr<juce::XmlElement> loadPatchDocument (const juce::File& file)
{
    if (auto document = patchDocumentFromText (state::readTextFile (file)))
        return document;

    // Also reached when the file is JSON that did not convert; the raw bytes then get a second
    // chance as a state block.
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
        return nullptr;

    return state::parseStateBlock (bytes.getData(), bytes.getSize());
}

PatchHeader readPatchHeader (const juce::File& file)
{
    PatchHeader header;

    if (auto document = loadPatchDocument (file))
    {
        header.serial = parseSerial (document->getStringAttribute ("serial").toStdString());
        // Zero stands for "no serial", so planPatchLoad() offers no recall for such a card.
        header.hasSerial = header.serial != 0;
        header.patchType = document->getStringAttribute ("zMoxPatchType");
    }

    return header;
}

juce::String cardText (const juce::XmlElement& document)
{
    return juce::JSON::toString (xmlToJson (document), false);
}

juce::String proposedPatchFileName (juce::Time localTime)
{
    // The time is written without colons, which some file systems refuse: 14:07:09 becomes
    // "140709". Two names proposed within the same second are equal.
    return "zMox Deza patch " + localTime.formatted ("%Y-%m-%d %H%M%S") + ".json";
}

//==============================================================================
LoadPlan planPatchLoad (const juce::File& file)
{
    LoadPlan plan;

    const auto refuse = [&plan] (const juce::String& type)
    {
        // A card that names no product passes; only a different, non-empty type is refused.
        if (type.isEmpty() || type == productPatchType)
            return false;

        plan.action = LoadPlan::Action::refuseOtherProduct;
        plan.otherProduct = type;
        return true;
    };

    // The JSON text is looked at first, so a card of another product is refused even when its
    // document would not convert.
    const auto parsed = state::parseJson (state::readTextFile (file));
    if (parsed.getDynamicObject() != nullptr && refuse (parsed["zMoxPatchType"].toString()))
        return plan;

    // Checked a second time because a state block has no JSON for the look above to find its type
    // in.
    plan.header = readPatchHeader (file);
    if (refuse (plan.header.patchType))
        return plan;

    // Without a serial there is no unit to bring back, so there is nothing to ask.
    plan.action = plan.header.hasSerial ? LoadPlan::Action::askRecallOrApply : LoadPlan::Action::applyAtOnce;
    return plan;
}

juce::String wrongPatchTitle()
{
    return "Wrong Patch";
}

juce::String wrongPatchMessage (const juce::String& patchType)
{
    return "This patch was saved for " + patchType + ", not this unit.\nOpen it in " + patchType + " instead.";
}

juce::String choiceDialogTitle (const juce::File& card)
{
    return "Load Patch  -  " + card.getFileNameWithoutExtension();
}

juce::String choiceDialogMessage (std::int64_t cardSerial, std::int64_t currentSerial)
{
    // Both serials have the same type, so swapped arguments would compile and name the wrong unit:
    // the card's comes first.
    return "Saved unit  S/N " + juce::String (formatSerial (cardSerial))
         + "\n\nRecall Unit\nBring back this exact unit - its built-in character and all its settings. "
           "The box you saved, as it was.\n\nApply Settings Only\nKeep your current unit (S/N "
         + juce::String (formatSerial (currentSerial))
         + ") and drop the saved settings on top. Same knobs, your machine.";
}

juce::StringArray choiceDialogButtons()
{
    // The first two labels repeat the headings in choiceDialogMessage(), so change them together.
    return { "Recall Unit", "Apply Settings Only", "Cancel" };
}

} // namespace zmox::patches

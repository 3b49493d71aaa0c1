/*
 * Turns a rack's serial and tolerance engine number into JSON files and back, and builds the menu
 * and messages a user meets around them. Reading runs from file text through the bounded parser to
 * readJsonObject, and a failure on that path ends as a void var, which the readers above it turn
 * into serial 0 or a default struct. Writing builds an object first and then passes it to
 * writeJsonFile. The menu is plain data, and its result ids lead back to files through the list
 * stored beside the items.
 */
#include "units/UnitFiles.h"

#include "units/StateDocument.h"
#include "diagnostics/AtomicTextFile.h"
#include "dsp/UnitSerial.h"

namespace zmox::units
{

juce::File unitsFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
                      .getChildFile ("zMox Units")
                      .getChildFile ("zMoxRack");
    folder.createDirectory();
    return folder;
}

juce::File pinnedUnitFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile ("zMoxAudio")
               .getChildFile ("RackDefaultUnit.json");
}

std::int64_t serialOf (const juce::var& object)
{
    if (! object.isObject())
        return 0;

    // A missing key gives a void var, so absent and unusable serials both come out as 0.
    const auto& value = object["serial"];

    // Only scalars have a text to read; an object or array under "serial" is no serial.
    if (value.isVoid() || value.isObject() || value.isArray() || value.isBinaryData() || value.isMethod())
        return 0;

    // Going through text lets a number and a string share one parser.
    return parseSerial (value.toString().toStdString());
}

juce::var readJsonObject (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    // Undecodable text arrives here as an empty string and bad or too deeply nested JSON as void;
    // neither holds a dynamic object.
    auto parsed = state::parseJson (state::readTextFile (file));
    return parsed.getDynamicObject() != nullptr ? parsed : juce::var();
}

// Reports what the file holds without judging it: a wrong type or a serial of 0 still returns with
// exists set, so callers must check those fields themselves.
PinnedUnit readPinnedUnit (const juce::File& file)
{
    PinnedUnit pinned;
    const auto object = readJsonObject (file);

    if (! object.isObject())
        return pinned;

    pinned.exists = true;
    pinned.serial = serialOf (object);

    const auto* properties = object.getDynamicObject();
    // A missing key would convert to false, hence the hasProperty test. Without a readable file
    // autoAdopt stays false.
    pinned.autoAdopt = properties->hasProperty ("autoAdopt") ? (bool) object["autoAdopt"] : true;
    pinned.isUnitFile = object["zMoxFileType"].toString() == unitFileType;
    pinned.toleranceEngine = versions::engineOf (object["tolEngineVer"]);
    return pinned;
}

// The engine number is written as given. A serial stored under a newer engine needs that number
// passed in, as the default would label it with today's.
juce::var makeUnitObject (std::int64_t serial, const juce::String& name, int toleranceEngine)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("zMoxFileType", unitFileType);
    object->setProperty ("serial", juce::String (serialText (serial)));
    object->setProperty ("tolEngineVer", toleranceEngine);
    object->setProperty ("name", name);
    // The var takes a counted reference to the raw object and so owns it from here.
    return juce::var (object);
}

juce::var makePinnedObject (std::int64_t serial, bool autoAdopt, int toleranceEngine)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("zMoxFileType", unitFileType);
    object->setProperty ("serial", juce::String (serialText (serial)));
    object->setProperty ("tolEngineVer", toleranceEngine);
    object->setProperty ("autoAdopt", autoAdopt);
    return juce::var (object);
}

WriteResult writeJsonFile (const juce::File& file, const juce::var& value)
{
    return AtomicTextFile::write (file, juce::JSON::toString (value, false));
}

// Unlike readPinnedUnit, a wrong type discards everything, so a serial in some other JSON file is
// not picked up.
StoredUnit readUnitFile (const juce::File& file)
{
    const auto object = readJsonObject (file);

    if (! object.isObject() || object["zMoxFileType"].toString() != unitFileType)
        return {};

    // A missing "tolEngineVer" reads as 0, which the rack takes as today's engine.
    return { serialOf (object), versions::engineOf (object["tolEngineVer"]) };
}

std::int64_t readUnitFileSerial (const juce::File& file)
{
    return readUnitFile (file).serial;
}

juce::String proposedUnitFileName (std::int64_t serial)
{
    return "zMox Deza - " + juce::String (serialText (serial)) + ".json";
}

//==============================================================================
juce::File UnitMenu::savedRackFor (int resultId) const
{
    // With three saved racks, id 1002 gives index 2, the third file; 1003 is past the end, and
    // browseForUnitId gives -997, so both return an empty File.
    const auto index = resultId - savedRackBaseId;
    return juce::isPositiveAndBelow (index, savedRacks.size()) ? savedRacks.getReference (index) : juce::File();
}

// Matches by extension only, so the list may include JSON files that readUnitFile turns down.
juce::Array<juce::File> listSavedRacks (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "*.json");
}

UnitMenu buildUnitMenu (bool hasPinnedUnit, bool autoAdoptOn, const juce::Array<juce::File>& savedRacks)
{
    using Kind = UnitMenuItem::Kind;

    const auto item = [] (int id, const juce::String& text, bool enabled = true, bool ticked = false)
    {
        UnitMenuItem entry;
        entry.id = id;
        entry.text = text;
        entry.enabled = enabled;
        entry.ticked = ticked;
        return entry;
    };

    UnitMenuItem separator;
    separator.kind = Kind::separator;

    UnitMenuItem load;
    load.kind = Kind::subMenu;
    load.text = "Load saved rack";

    // The id carries the position in savedRacks, so the items must keep that array's order.
    for (int i = 0; i < savedRacks.size(); ++i)
        load.subItems.push_back (item (savedRackBaseId + i, savedRacks[i].getFileNameWithoutExtension()));

    if (savedRacks.isEmpty())
        load.subItems.push_back (item (noSavedRacksId, "(no saved racks yet)", false));

    load.subItems.push_back (separator);
    load.subItems.push_back (item (browseForUnitId, "Browse for a rack file..."));

    UnitMenu menu;
    // Keeping the very list the ids were numbered from means a later change in the folder can't
    // make an id point to another file.
    menu.savedRacks = savedRacks;
    menu.items.push_back (item (newUnitId, "New Deza"));
    menu.items.push_back (item (saveUnitId, "Save Deza..."));
    menu.items.push_back (std::move (load));
    menu.items.push_back (separator);
    menu.items.push_back (item (recallPinnedId, "Recall my pinned rack", hasPinnedUnit));
    // The two ticks are opposites of one flag, so exactly one of this item and the new-instances
    // item is ticked.
    menu.items.push_back (item (pinUnitId, "Pin this rack as my default", true, autoAdoptOn));
    menu.items.push_back (item (stopAutoAdoptId, "Use a new rack for new instances", true, ! autoAdoptOn));
    return menu;
}

juce::String notAUnitFileTitle()
{
    return "Not a Deza File";
}

juce::String notAUnitFileMessage()
{
    return "That file is not an zMox Deza file.";
}

juce::String notSavedTitle (SavedFile what)
{
    switch (what)
    {
        case SavedFile::patchCard:  return "Patch Card Not Saved";
        case SavedFile::unitFile:   return "Deza Not Saved";
        case SavedFile::pinnedUnit: return "Pinned Rack Not Saved";
    }

    // Reached only by a value outside the enumerators.
    return "Not Saved";
}

// The closing sentence is fixed text, so use this only for writes that leave the old file intact
// on failure.
juce::String notSavedMessage (const juce::File& file, const juce::String& reason)
{
    // The atomic write promises it, and a user who just saw a failure wants to know the old file is safe.
    return "Could not save\n" + file.getFullPathName() + "\n\n" + reason + "\nNothing that was there before has changed.";
}

} // namespace zmox::units

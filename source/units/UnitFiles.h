#pragma once

#include "diagnostics/AtomicTextFile.h"
#include "units/StoredVersions.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

/**
    Unit files (a serial kept under a name in the user's documents) and the pinned default
    unit that new instances adopt, plus the model of the unit menu that the editor shows.

    Nothing here touches a rack: the rack's control reads and writes these files, and the
    rack's unit adopts the serial.
*/
namespace zmox::units
{
    inline constexpr const char* unitFileType = "zMox Deza Unit";

    /** documents / "zMox Units" / "zMoxRack", created if missing. */
    juce::File unitsFolder();

    /** application data / "zMoxAudio" / "RackDefaultUnit.json"; its folder is not created here. */
    juce::File pinnedUnitFile();

    /** The serial a JSON value holds under "serial", read leniently (a number or its text); 0 when unusable. */
    std::int64_t serialOf (const juce::var& object);

    /** The file parsed as a JSON object, or a void var when it is missing, unreadable or not an object. */
    juce::var readJsonObject (const juce::File& file);

    /** What the pinned file says, read in one go. */
    struct PinnedUnit
    {
        bool exists = false;          // the file parses to a JSON object
        std::int64_t serial = 0;      // 0 when "serial" is missing or unusable
        bool autoAdopt = false;       // "autoAdopt", true when missing
        bool isUnitFile = false;      // "zMoxFileType" is the unit file type
        int toleranceEngine = 0;      // "tolEngineVer" (see versions::engineOf); 0 when missing or unusable
    };

    PinnedUnit readPinnedUnit (const juce::File& file = pinnedUnitFile());

    /** The unit object: "zMoxFileType", "serial", "tolEngineVer", "name". */
    juce::var makeUnitObject (std::int64_t serial, const juce::String& name, int toleranceEngine = versions::toleranceEngine);

    /** The pinned object: "zMoxFileType", "serial", "tolEngineVer", "autoAdopt". */
    juce::var makePinnedObject (std::int64_t serial, bool autoAdopt, int toleranceEngine = versions::toleranceEngine);

    /** Writes a JSON value in JUCE's multi-line layout as a text file of the rack. */
    WriteResult writeJsonFile (const juce::File& file, const juce::var& value);

    /** What a unit file holds: the serial (0 unless it is a JSON object of the unit type with a usable serial) and its engine. */
    struct StoredUnit
    {
        std::int64_t serial = 0;
        int toleranceEngine = 0;      // as PinnedUnit's
    };

    StoredUnit readUnitFile (const juce::File& file);

    /** The serial of a unit file: a JSON object of the unit type with a usable serial; 0 otherwise. */
    std::int64_t readUnitFileSerial (const juce::File& file);

    /** "zMox Deza - " + serial + ".json", the name the save dialog proposes. */
    juce::String proposedUnitFileName (std::int64_t serial);

    //==============================================================================
    /** Result ids of the unit menu. Saved racks take savedRackBaseId + their position. */
    enum UnitMenuId
    {
        newUnitId = 1,
        saveUnitId = 2,
        browseForUnitId = 3,
        pinUnitId = 4,
        stopAutoAdoptId = 5,
        recallPinnedId = 6,
        noSavedRacksId = 900,
        savedRackBaseId = 1000
    };

    struct UnitMenuItem
    {
        enum class Kind { item, separator, subMenu };

        Kind kind = Kind::item;
        int id = 0;
        juce::String text;
        bool enabled = true;
        bool ticked = false;
        std::vector<UnitMenuItem> subItems;
    };

    /** The unit menu as built at one click: its items and the saved-rack files its ids refer to. */
    struct UnitMenu
    {
        std::vector<UnitMenuItem> items;
        juce::Array<juce::File> savedRacks;

        /** The saved-rack file of a result id, or an empty File for any other id. */
        juce::File savedRackFor (int resultId) const;
    };

    /** The "*.json" files directly in folder, in the order the directory listing yields them. */
    juce::Array<juce::File> listSavedRacks (const juce::File& folder);

    UnitMenu buildUnitMenu (bool hasPinnedUnit, bool autoAdoptOn, const juce::Array<juce::File>& savedRacks);

    /** The message box for a file that is not a unit file. */
    juce::String notAUnitFileTitle();
    juce::String notAUnitFileMessage();

    /** The files a user saves from the rack; the number is the SAVE_FAILED event's a. */
    enum class SavedFile { patchCard = 0, unitFile = 1, pinnedUnit = 2 };

    /** The message box for a save that could not be written: where it was to go and why not. */
    juce::String notSavedTitle (SavedFile);
    juce::String notSavedMessage (const juce::File& file, const juce::String& reason);
}

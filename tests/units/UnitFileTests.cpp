// Unit files, the pinned default unit and the unit menu's model, on real files in the private home.

#include "core/ZMoxRackProcessor.h"
#include "support/UserFolders.h"
#include "units/UnitFiles.h"

#include <gtest/gtest.h>

using namespace rack_test;
namespace units = zmox::units;

namespace
{
    // The parent folder is created first because a clean home has none. ASSERT_TRUE in a void
    // helper returns from the helper alone, so a failed write marks the test as failed but the
    // calling test keeps running.
    void writePinned (const juce::String& text)
    {
        pinnedFile().getParentDirectory().createDirectory();
        ASSERT_TRUE (pinnedFile().replaceWithText (text));
    }

    // Names come back in the order the object stores them, so comparing the result with a list
    // checks the key order of the file as well as its keys. Anything that is not a JSON object
    // gives an empty array.
    juce::StringArray propertyNames (const juce::var& object)
    {
        juce::StringArray names;
        if (auto* o = object.getDynamicObject())
            for (auto& p : o->getProperties())
                names.add (p.name.toString());
        return names;
    }

    // Works on the raw bytes, because reading the file as text could hide a byte order mark or the
    // kind of line break. The file must have no UTF-8 mark, use CRLF alone and hold at least one
    // line break.
    void expectRackTextFile (const juce::File& file)
    {
        const auto bytes = fileBytes (file);
        ASSERT_FALSE (bytes.empty()) << file.getFullPathName();
        EXPECT_NE (bytes.substr (0, 3), "\xEF\xBB\xBF");
        EXPECT_TRUE (onlyCrLfLineBreaks (bytes));
        EXPECT_NE (bytes.find ("\r\n"), std::string::npos) << "multi-line layout expected";
    }
}

using UnitFiles = CleanUserFolders;

// Each text is on disk before its instance is built, since a new instance takes up the pinned
// serial during construction. Three answers are kept apart: whether new instances should adopt,
// whether a usable serial is pinned, and whether this instance really adopted it.
TEST_F (UnitFiles, PinnedFileDecidesWhatNewInstancesAdopt)
{
    struct Case
    {
        const char* text;
        bool autoAdoptOn, hasPinned, adopted;
        std::int64_t recalled;  // 0: recall refuses
    };

    // A missing autoAdopt counts as on, while the string "false" counts as off. Adoption also
    // needs the right zMoxFileType: the row with serial 4242 has none, so the new instance keeps
    // its own serial although recall still accepts 4242. A serial that is zero, fractional, nested
    // or followed by letters leaves nothing pinned and turns adoption off too.
    const Case cases[] = {
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "777", "tolEngineVer": 1})",      true,  true,  true,  777 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "-5", "autoAdopt": false})",      false, true,  false, -5 },
        { R"({"serial": "4242", "autoAdopt": true})",                                         true,  true,  false, 4242 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": 12345, "autoAdopt": true})",       true,  true,  true,  12345 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "31", "autoAdopt": "false"})",     false, true,  false, 31 },
        { R"({"zMoxFileType": 7, "serial": "31"})",                                          true,  true,  false, 31 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "0", "autoAdopt": true})",         false, false, false, 0 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "12x", "autoAdopt": true})",       false, false, false, 0 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": 1.5})",                            false, false, false, 0 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": {"v": "9"}})",                     false, false, false, 0 },
        { R"(["zMox Deza Unit", "31"])",                                                      false, false, false, 0 },
        { "not json at all",                                                                  false, false, false, 0 },
        { "",                                                                                 false, false, false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        writePinned (c.text);

        ZMoxRackProcessor rack;
        EXPECT_EQ (rack.getControl().isAutoAdoptOn(), c.autoAdoptOn);
        EXPECT_EQ (rack.getControl().hasPinnedUnit(), c.hasPinned);
        // For the rows with recalled 0 this also checks that the new instance did not end up with
        // serial 0.
        EXPECT_EQ (rack.getControl().getSerial() == c.recalled, c.adopted);

        // Taken before the recall, because a refused recall must leave this serial as it was.
        const auto before = rack.getControl().getSerial();
        EXPECT_EQ (rack.getControl().recallPinnedUnit(), c.recalled != 0);
        EXPECT_EQ (rack.getControl().getSerial(), c.recalled != 0 ? c.recalled : before);

        const auto menu = units::buildUnitMenu (rack.getControl().hasPinnedUnit(), rack.getControl().isAutoAdoptOn(), {});
        // These indexes are positions in the menu, not item ids: 4 is the recall item, 5 pins the
        // current rack and 6 asks for a new rack. The last two show opposite ticks, so one of them
        // is ticked at a time.
        EXPECT_EQ (menu.items[4].enabled, c.hasPinned);
        EXPECT_EQ (menu.items[5].ticked, c.autoAdoptOn);
        EXPECT_EQ (menu.items[6].ticked, ! c.autoAdoptOn);
    }
}

// The order of construction matters: second exists before the pin, the temporary is built while
// adoption is on, and third is built after it was stopped.
TEST_F (UnitFiles, PinningWritesTheCurrentSerialAndStoppingKeepsIt)
{
    ZMoxRackProcessor first;
    // A negative value too large for 32 bits, so a lost sign or a narrowed integer on the way
    // through the file would show.
    ASSERT_TRUE (first.getControl().setSerial (-9000000000001));
    ZMoxRackProcessor second;
    const auto secondSerial = second.getControl().getSerial();

    ASSERT_TRUE (first.getControl().pinCurrentUnit().wasOk());
    expectRackTextFile (pinnedFile());
    const auto pinned = units::readJsonObject (pinnedFile());
    EXPECT_EQ (propertyNames (pinned), juce::StringArray ({ "zMoxFileType", "serial", "tolEngineVer", "autoAdopt" }));
    EXPECT_EQ (pinned["serial"], juce::var ("-9000000000001"));
    EXPECT_TRUE (pinned["tolEngineVer"].isInt());
    EXPECT_EQ (pinned["autoAdopt"], juce::var (true));

    EXPECT_EQ (second.getControl().getSerial(), secondSerial) << "pinning never reaches other live instances";
    // The temporary is constructed after the pin, so it starts with the pinned serial without any
    // call to recall it.
    EXPECT_EQ (ZMoxRackProcessor().getControl().getSerial(), -9000000000001);

    EXPECT_TRUE (first.getControl().stopAutoAdopt().wasOk());
    // The file is read again because pinned holds the content from before the stop. Only the flag
    // may have changed; the serial has to survive for a later recall.
    const auto stopped = units::readJsonObject (pinnedFile());
    EXPECT_EQ (stopped["serial"], juce::var ("-9000000000001"));
    EXPECT_EQ (stopped["autoAdopt"], juce::var (false));
    EXPECT_FALSE (first.getControl().isAutoAdoptOn());

    // With adoption off a new instance starts with another serial, yet an explicit recall still
    // fetches the pinned one.
    ZMoxRackProcessor third;
    EXPECT_NE (third.getControl().getSerial(), -9000000000001);
    EXPECT_TRUE (third.getControl().recallPinnedUnit());
    EXPECT_EQ (third.getControl().getSerial(), -9000000000001);
}

TEST_F (UnitFiles, StoppingWithoutAPinnedFileCreatesNothing)
{
    ZMoxRackProcessor rack;
    EXPECT_TRUE (rack.getControl().stopAutoAdopt().wasOk()) << "nothing pinned is nothing to stop";
    EXPECT_FALSE (pinnedFile().exists());
    // Checks that neither building an instance nor stopping adoption creates the folder as a side
    // effect.
    EXPECT_FALSE (pinnedFile().getParentDirectory().exists());
    EXPECT_FALSE (rack.getControl().recallPinnedUnit());
}

TEST_F (UnitFiles, SavedUnitLoadsBackIntoAnotherInstance)
{
    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (-42));

    // The second dash is the minus sign of the serial, which follows the " - " separator
    // unchanged.
    EXPECT_EQ (units::proposedUnitFileName (rack.getControl().getSerial()), "zMox Deza - -42.json");

    const auto file = units::unitsFolder().getChildFile ("My Warm One.json");
    ASSERT_TRUE (rack.getControl().saveUnitFile (file, file.getFileNameWithoutExtension()).wasOk());
    expectRackTextFile (file);

    const auto object = units::readJsonObject (file);
    // Unlike the pinned file, a saved unit carries a name and has no autoAdopt key.
    EXPECT_EQ (propertyNames (object), juce::StringArray ({ "zMoxFileType", "serial", "tolEngineVer", "name" }));
    EXPECT_EQ (object["zMoxFileType"], juce::var ("zMox Deza Unit"));
    EXPECT_EQ (object["serial"], juce::var ("-42"));
    EXPECT_EQ (object["name"], juce::var ("My Warm One"));

    ZMoxRackProcessor other;
    EXPECT_TRUE (other.getControl().loadUnitFile (file));
    EXPECT_EQ (other.getControl().getSerial(), -42);
}

TEST_F (UnitFiles, OnlyUnitFilesWithAUsableSerialLoad)
{
    // A loaded value of 0 means the file must be refused. Spaces around the digits and a leading
    // UTF-8 mark are tolerated; a number beyond 64 bits, an unclosed object or a byte that is not
    // valid UTF-8 is not. Loading is stricter than recalling a pinned unit: without zMoxFileType
    // the file is refused even though its serial is usable.
    const struct { const char* text; std::int64_t loaded; } cases[] = {
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": 12345})",              12345 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": " -77 "})",            -77 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "0"})",                0 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": ["5"]})",              0 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "99999999999999999999"})", 0 },
        { R"({"zMoxFileType": "zMox Console Unit", "serial": "5"})",             0 },
        { R"({"serial": "5"})",                                                  0 },
        { R"({"zMoxFileType": "zMox Deza Unit", "serial": "5")",                 0 },
        { "\xEF\xBB\xBF{\"zMoxFileType\": \"zMox Deza Unit\", \"serial\": \"64\"}", 64 },
        { "{\"zMoxFileType\": \"zMox Deza Unit\", \"serial\": \"6\xFF\"}",        0 },
    };

    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (1));
    const auto file = scratch().getChildFile ("unit.json");

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        // Back to 1 before each case, a serial no case loads, so a value left by an earlier
        // accepted file cannot pass for the result of this one.
        ASSERT_TRUE (rack.getControl().setSerial (1));
        // Written as raw bytes so that the byte order mark and the 0xFF byte reach the file
        // unchanged.
        ASSERT_TRUE (file.replaceWithData (c.text, std::strlen (c.text)));

        EXPECT_EQ (rack.getControl().loadUnitFile (file), c.loaded != 0);
        EXPECT_EQ (rack.getControl().getSerial(), c.loaded != 0 ? c.loaded : 1);
    }

    EXPECT_FALSE (rack.getControl().loadUnitFile (scratch().getChildFile ("missing.json")));
    EXPECT_FALSE (rack.getControl().loadUnitFile (scratch()));
    // Still 1 because the last case in the table is a refused one. If an accepted case were moved
    // to the end, this line would need another reset before it.
    EXPECT_EQ (rack.getControl().getSerial(), 1);
}

TEST_F (UnitFiles, MenuListsTheSavedRacksDirectlyInTheUnitsFolder)
{
    const auto folder = units::unitsFolder();
    EXPECT_TRUE (folder.isDirectory()) << "computing the folder creates it";

    auto menu = units::buildUnitMenu (false, false, units::listSavedRacks (folder));
    // Refers into menu, so it must not be read once menu is assigned again further down.
    const auto& load = menu.items[2];
    ASSERT_EQ (load.kind, units::UnitMenuItem::Kind::subMenu);
    EXPECT_EQ (load.text, "Load saved rack");
    ASSERT_EQ (load.subItems.size(), 3u);
    EXPECT_EQ (load.subItems[0].id, 900);
    EXPECT_EQ (load.subItems[0].text, "(no saved racks yet)");
    EXPECT_FALSE (load.subItems[0].enabled);
    EXPECT_EQ (load.subItems[1].kind, units::UnitMenuItem::Kind::separator);
    EXPECT_EQ (load.subItems[2].id, 3);
    EXPECT_EQ (load.subItems[2].text, "Browse for a rack file...");

    // Two names should be listed. notes.txt has the wrong extension, and Hidden.json lies one
    // folder deeper, which the listing does not search.
    for (auto* name : { "Bright.json", "Dark.json", "notes.txt", "sub/Hidden.json" })
    {
        folder.getChildFile (name).getParentDirectory().createDirectory();
        // An empty object is no valid unit, yet it is listed: the listing goes by name and place,
        // and the content matters only on loading.
        folder.getChildFile (name).replaceWithText ("{}");
    }

    const auto listed = units::listSavedRacks (folder);
    menu = units::buildUnitMenu (true, true, listed);
    const auto& racks = menu.items[2].subItems;
    ASSERT_EQ (listed.size(), 2);
    // Two racks, the separator and the browse item; the placeholder is gone once there is
    // something to list.
    ASSERT_EQ (racks.size(), 4u);

    for (int k = 0; k < 2; ++k)
    {
        // Ids count up from 1000 in the order of the listing. Comparing with listed rather than
        // fixed names keeps the test independent of the order in which the files are found.
        EXPECT_EQ (racks[(size_t) k].id, 1000 + k);
        EXPECT_EQ (racks[(size_t) k].text, listed[k].getFileNameWithoutExtension());
        EXPECT_EQ (menu.savedRackFor (1000 + k), listed[k]);
    }

    // With two racks the valid ids are 1000 and 1001, so these are the neighbours just outside;
    // both give an empty File.
    EXPECT_EQ (menu.savedRackFor (1002), juce::File());
    EXPECT_EQ (menu.savedRackFor (999), juce::File());
}

TEST_F (UnitFiles, MenuItemsComeInTheirOrderWithTheirIds)
{
    const auto menu = units::buildUnitMenu (true, false, {});
    using Kind = units::UnitMenuItem::Kind;

    // Each row holds kind, id, text, enabled and ticked. The ids do not follow the positions: the
    // last three items have 6, 4 and 5. With a pinned unit and adoption off, recall is enabled and
    // the tick sits on the last item.
    const std::vector<std::tuple<Kind, int, juce::String, bool, bool>> expected {
        { Kind::item, 1, "New Deza", true, false },
        { Kind::item, 2, "Save Deza...", true, false },
        { Kind::subMenu, 0, "Load saved rack", true, false },
        { Kind::separator, 0, "", true, false },
        { Kind::item, 6, "Recall my pinned rack", true, false },
        { Kind::item, 4, "Pin this rack as my default", true, false },
        { Kind::item, 5, "Use a new rack for new instances", true, true },
    };

    // Has to stop the test on a mismatch, because the loop indexes menu.items by the length of
    // expected.
    ASSERT_EQ (menu.items.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        const auto& item = menu.items[i];
        EXPECT_EQ (std::make_tuple (item.kind, item.id, item.text, item.enabled, item.ticked), expected[i]) << i;
    }

    EXPECT_EQ (units::notAUnitFileTitle(), "Not a Deza File");
    EXPECT_EQ (units::notAUnitFileMessage(), "That file is not an zMox Deza file.");
}

/*
 * Checks that a menu choice loads the plug-in the user saw, even when the list of known plug-ins
 * has changed since. buildMenu returns the entries as shown, and a plug-in's menu ID is 100 plus
 * its position in them. resolveChoice and handleChoice get those entries back together with the ID
 * and match the choice against the current list. The tests therefore keep the entries, change the
 * list, and only then choose. A load is posted as a message, so the loop must be pumped before a
 * slot is looked at.
 */
#include "editor/PluginChooser.h"
#include "editor/PluginScanner.h"
#include "editor/PluginScanFolders.h"

#include <gtest/gtest.h>

using scan_test::TempFolder;
using zmox::EventCode;

namespace
{
    // The path follows from the name, so two plug-ins of one name differ only in their id. The
    // list would take them for one entry if the ids were equal too.
    juce::PluginDescription named (const juce::String& name, int id)
    {
        juce::PluginDescription d;
        d.name = name;
        d.pluginFormatName = "VST3";
        d.fileOrIdentifier = "/plugins/" + name + ".vst3";
        d.uniqueId = id;
        return d;
    }

    juce::StringArray namesOf (const std::vector<juce::PluginDescription>& list)
    {
        juce::StringArray names;
        for (const auto& d : list)
            names.add (d.name);
        return names;
    }

    // An ASSERT that fails in here ends this helper only; the calling test goes on.
    void scanInto (ZMoxRackProcessor& rack, const juce::String& path)
    {
        PluginScanner::Settings settings;
        settings.lv2Path = juce::FileSearchPath();   // the fixture folder alone
        PluginScanner scanner (rack.getControl(), settings);
        ASSERT_TRUE (scanner.startPluginScan (path));
        ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! scanner.isScanInProgress(); }));
    }
}

TEST (PluginChooser, AChoiceResolvesToThePluginThatWasShown)
{
    juce::KnownPluginList list;
    for (auto* name : { "beta", "Alpha", "Gamma" })
        list.addType (named (name, list.getNumTypes() + 1));

    const auto shown = PluginChooser::buildMenu (list).entries;
    // Capitals sort before small letters, which puts "beta" last.
    ASSERT_EQ (namesOf (shown), juce::StringArray ({ "Alpha", "Gamma", "beta" }));

    // A scan while the menu is open puts a new plug-in first and takes Gamma away.
    list.addType (named ("Aardvark", 10));
    // shown[1] is Gamma. The list now sorts as Aardvark, Alpha, beta, so by position 101 would
    // wrongly give Alpha.
    list.removeType (shown[1]);

    // A null name means that the ID must resolve to nothing: 103 is one past the three entries,
    // and 0 is what a menu returns when it is dismissed.
    struct Case { int menuId; const char* expected; };
    const Case cases[] = {
        { 100, "Alpha" },  // by position in the new list this would be Aardvark
        { 101, nullptr },  // gone: nothing is loaded rather than the plug-in now in its place
        { 102, "beta" },
        { 103, nullptr },
        { PluginChooser::noticeItemId, nullptr },
        { 0, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.menuId);
        const auto chosen = PluginChooser::resolveChoice (c.menuId, shown, list);
        ASSERT_EQ (chosen.has_value(), c.expected != nullptr);
        if (chosen)
        {
            EXPECT_EQ (chosen->name, c.expected);
        }
    }
}

TEST (PluginChooser, TiesAndSiblingsInTheSortedList)
{
    juce::KnownPluginList list;
    list.addType (named ("Echo", 1));
    list.addType (named ("ZTape Classic", 2));
    list.addType (named ("echo", 3));
    list.addType (named ("Echo", 4));
    list.addType (named ("_Under", 5));
    list.addType (named ("3 Band", 6));

    // Names sort by character code: "3", "E", "_", "e". Both plug-ins called "Echo" stay, and
    // "ZTape Classic" is left out as a sibling product.
    EXPECT_EQ (namesOf (PluginChooser::compatibleTypes (list)),
               juce::StringArray ({ "3 Band", "Echo", "Echo", "_Under", "echo" }));
}

TEST (PluginChooser, AChoiceAfterARescanLoadsThePluginTheUserClicked)
{
    TempFolder folder;
    for (auto* name : { "beta", "Alpha", "Gamma" })
        folder.addPlugin (name);

    ZMoxRackProcessor rack;
    scanInto (rack, folder.path());

    const auto shown = PluginChooser::buildMenu (rack.getControl().getKnownPluginList()).entries;
    ASSERT_EQ (namesOf (shown), juce::StringArray ({ "Alpha", "Gamma", "beta" }));

    folder.addPlugin ("Aardvark");
    scanInto (rack, folder.path());

    std::vector<int> closedBeforeLoad;
    PluginChooser chooser (rack.getControl(), [&] (int slot) { closedBeforeLoad.push_back (slot); });
    juce::StringArray loaded;
    chooser.onPluginLoaded = [&] (int slot, const juce::PluginDescription& d) { loaded.add (juce::String (slot) + " " + d.name); };

    chooser.handleChoice (2, 100, shown);
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! loaded.isEmpty(); }, 10000));
    EXPECT_EQ (rack.getControl().getSlotName (2), "Alpha");
    EXPECT_EQ (loaded, juce::StringArray ({ "2 Alpha" }));
    EXPECT_EQ (closedBeforeLoad, std::vector<int> ({ 2 }));

    // The user's choice has left the list since the menu was built: the slot keeps its plug-in.
    for (const auto& type : rack.getControl().getKnownPluginList().getTypes())
        if (type.name == "Gamma")
            rack.getControl().getKnownPluginList().removeType (type);

    chooser.handleChoice (2, 101, shown);
    // Nothing is expected to happen, so there is no condition to wait for. Delivering all posted
    // messages first gives a wrong load the chance to show.
    ASSERT_TRUE (rack_test::pumpUntilPostedMessagesDelivered());
    EXPECT_EQ (rack.getControl().getSlotName (2), "Alpha");
    EXPECT_EQ (loaded.size(), 1);
    EXPECT_EQ (scan_test::events (rack.getControl().getEventLog(), EventCode::pluginFaulted).size(), 0u);
}

TEST (PluginChooser, AChooserDestroyedBeforeItsPostedLoadLoadsNothing)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");

    ZMoxRackProcessor rack;
    scanInto (rack, folder.path());
    const auto shown = PluginChooser::buildMenu (rack.getControl().getKnownPluginList()).entries;

    {
        // The inner scope destroys the chooser before the message loop has run, while its load is
        // still waiting.
        PluginChooser chooser (rack.getControl(), [] (int) {});
        chooser.handleChoice (0, 100, shown);
    }

    ASSERT_TRUE (rack_test::pumpUntilPostedMessagesDelivered());
    EXPECT_EQ (rack.getControl().getSlotPlugin (0), nullptr);
}

// Scanning finds Debian's installed LV2 plug-ins beside the VST3 folder, and the chooser lists
// and loads them.

#include "editor/PluginChooser.h"
#include "editor/PluginScanner.h"
#include "editor/PluginScanFolders.h"
#include "support/Lv2Plugins.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

using scan_test::TempFolder;
using zmox::EventCode;

namespace
{
    // Fixture for scans with the real helper program: scan fills the rack's plug-in list, known
    // looks an entry up in it, and menuTexts gives what the chooser makes of it. Each test gets a
    // new fixture and so a new rack.
    class Lv2Scan : public rack_test::CleanUserFolders
    {
    protected:
        /** Scans a VST3 folder and the real LV2 search path with the built helper; returns SCAN_FINISHED's count. */
        int scan (const juce::String& vst3Folder)
        {
            // The LV2 path is left at its default, which brings in the plug-ins installed on the
            // machine.
            PluginScanner::Settings settings;
            settings.helper = juce::File (ZMOX_SCAN_HELPER);
            PluginScanner scanner (rack.getControl(), settings);

            EXPECT_TRUE (scanner.startPluginScan (vst3Folder));
            // The scan goes on after startPluginScan has returned. The scanner is a local object,
            // so the function has to wait here until it is done.
            EXPECT_TRUE (scan_test::pumpUntil ([&] { return ! scanner.isScanInProgress(); }));

            const auto finished = scan_test::events (rack.getControl().getEventLog(), EventCode::scanFinished);
            // -1 means that no end of a scan was logged, which keeps it apart from a scan that
            // found 0 plug-ins. The last event is the one of this scan.
            return finished.empty() ? -1 : finished.back().a;
        }

        // Both parts must match. The identifier is a file path for a VST3 plug-in and a URI for an
        // LV2 one. The result is a copy, so it stays valid when the list changes.
        std::optional<juce::PluginDescription> known (const juce::String& identifier, const juce::String& format)
        {
            for (const auto& type : rack.getControl().getKnownPluginList().getTypes())
                if (type.fileOrIdentifier == identifier && type.pluginFormatName == format)
                    return type;
            return std::nullopt;
        }

        juce::StringArray menuTexts()
        {
            juce::StringArray texts;
            // Kept in a variable because the iterator walks through this menu and must not outlive
            // it.
            auto built = PluginChooser::buildMenu (rack.getControl().getKnownPluginList());
            for (juce::PopupMenu::MenuItemIterator it (built.menu); it.next();)
                texts.add (it.getItem().text);
            return texts;
        }

        ZMoxRackProcessor rack;
    };
}

TEST_F (Lv2Scan, FindsTheInstalledLv2EffectsAndMarksANameThatExistsInBothFormats)
{
    TempFolder folder;
    folder.addPlugin ("MDA Delay");     // a VST3 plug-in of the same name as an installed LV2 one
    folder.addPlugin ("Other Fx");

    const auto count = scan (folder.path());
    EXPECT_EQ (count, rack.getControl().getKnownPluginList().getNumTypes());

    for (const auto& uri : { lv2_test::mdaDelay, lv2_test::mdaLeslie, lv2_test::egAmp })
        EXPECT_TRUE (known (uri, "LV2").has_value()) << uri;
    EXPECT_TRUE (known (folder.folder.getChildFile ("MDA Delay.vst3").getFullPathName(), "VST3").has_value());
    // A lower bound and not an exact number, because the total depends on what the machine has
    // installed.
    EXPECT_GT (count, 10) << "every plug-in of the LV2 search path is in the list";

    const auto texts = menuTexts();
    // The format is added only to a name that occurs in both formats. "MDA Leslie" and "Other Fx"
    // stay plain, and a bare "MDA Delay" must not appear, since it would not say which one is
    // meant.
    EXPECT_TRUE (texts.contains ("MDA Delay (LV2)")) << texts.joinIntoString (", ");
    EXPECT_TRUE (texts.contains ("MDA Delay (VST3)"));
    EXPECT_TRUE (texts.contains ("MDA Leslie"));
    EXPECT_TRUE (texts.contains ("Other Fx"));
    EXPECT_FALSE (texts.contains ("MDA Delay"));
    EXPECT_EQ (texts.indexOf ("MDA Delay (LV2)") + 1, texts.indexOf ("MDA Delay (VST3)"));

    // The maker's own products are refused in either format.
    ASSERT_TRUE (known (lv2_test::mdaLeslie, "LV2").has_value());
    // Copies an entry that the menu has just offered and changes nothing but its name, so the
    // refusal can only come from the name.
    auto sibling = *known (lv2_test::mdaLeslie, "LV2");
    sibling.name = "zMox Console";
    rack.getControl().getKnownPluginList().addType (sibling);
    EXPECT_TRUE (zmox::RackControl::isSiblingProduct (sibling));
    EXPECT_FALSE (menuTexts().contains ("zMox Console"));
    // Leaving the product out of the menu is not enough: a direct request to load it is refused
    // too.
    EXPECT_FALSE (rack.getControl().loadPluginIntoSlot (0, sibling));

    // Picking the LV2 entry loads the LV2 plug-in.
    PluginChooser chooser (rack.getControl(), {});
    auto menu = PluginChooser::buildMenu (rack.getControl().getKnownPluginList());
    // The position must come from the same entries that are passed to handleChoice, because a menu
    // ID is firstPluginId plus the position in them. With no match the index equals the size, and
    // the next check stops the test.
    const auto index = std::find_if (menu.entries.begin(), menu.entries.end(), [] (const auto& d)
                                     { return d.name == "MDA Delay" && d.pluginFormatName == "LV2"; })
                       - menu.entries.begin();
    ASSERT_LT ((size_t) index, menu.entries.size());
    chooser.handleChoice (3, PluginChooser::firstPluginId + (int) index, menu.entries);
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return rack.getControl().getSlotPlugin (3) != nullptr; }, 5000));

    // Asks the loaded instance and not the list, so this shows which of the two formats is really
    // running in the slot.
    juce::PluginDescription loaded;
    rack.getControl().getSlotPlugin (3)->fillInPluginDescription (loaded);
    EXPECT_EQ (loaded.pluginFormatName, "LV2");
    EXPECT_EQ (loaded.fileOrIdentifier, lv2_test::mdaDelay);
}

TEST_F (Lv2Scan, AnLv2PluginNamedInThePedalFileIsBlacklistedOnTheNextScan)
{
    TempFolder folder;
    // The pedal file names the plug-in that was being examined when a scan died. Writing it by
    // hand plays the part of such a crash.
    PluginScanner::deadMansPedalFile().replaceWithText (lv2_test::mdaLeslie);

    scan (folder.path());

    EXPECT_FALSE (known (lv2_test::mdaLeslie, "LV2").has_value());
    // The suspect is blacklisted under its URI, while the scan carries on and still finds the
    // others. The pedal file is empty afterwards, so the entry is used up.
    EXPECT_TRUE (rack.getControl().getKnownPluginList().getBlacklistedFiles().contains (lv2_test::mdaLeslie));
    EXPECT_TRUE (known (lv2_test::mdaDelay, "LV2").has_value());
    EXPECT_TRUE (PluginScanner::deadMansPedalFile().loadFileAsString().trim().isEmpty());
}

TEST_F (Lv2Scan, AnEmptyLv2PathLeavesLv2OutOfTheScan)
{
    TempFolder folder;
    folder.addPlugin ("Other Fx");

    PluginScanner::Settings settings;
    settings.helper = juce::File (ZMOX_SCAN_HELPER);
    // Set to an empty path on purpose: a setting left alone, as in the fixture's scan, searches
    // the installed plug-ins.
    settings.lv2Path = juce::FileSearchPath();
    PluginScanner scanner (rack.getControl(), settings);
    ASSERT_TRUE (scanner.startPluginScan (folder.path()));
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! scanner.isScanInProgress(); }));

    EXPECT_EQ (scan_test::knownNames (rack.getControl().getKnownPluginList()), juce::StringArray ("Other Fx"));
}

TEST_F (Lv2Scan, AnLv2EntryIsCheckedByAScanOnlyWhichDropsAnUninstalledOne)
{
    const auto delay = lv2_test::describe (lv2_test::mdaDelay);
    ASSERT_EQ (delay.fileOrIdentifier, lv2_test::mdaDelay);
    // Name and URI are both changed, so nothing installed answers to this entry.
    auto uninstalled = delay;
    uninstalled.name = "Uninstalled Echo";
    uninstalled.fileOrIdentifier = "urn:zmox:test:uninstalled-echo";

    const auto list = zmox::KnownPluginStore::defaultFile();
    ASSERT_TRUE (list.getParentDirectory().createDirectory());
    ASSERT_TRUE (list.replaceWithText (zmox::KnownPluginStore::toText ({ delay, uninstalled })));

    // Built after the list file was written, so it starts out with the two entries. The fixture's
    // own rack was built before that.
    ZMoxRackProcessor remembering;
    PluginScanner::Settings settings;
    settings.helper = juce::File (ZMOX_SCAN_HELPER);
    PluginScanner scanner (remembering.getControl(), settings);

    // A refresh has no file of an LV2 entry to look at: both stay until a scan.
    EXPECT_FALSE (scanner.refreshKnownPlugins());
    EXPECT_EQ (scan_test::knownNames (remembering.getControl().getKnownPluginList()), juce::StringArray ({ "MDA Delay", "Uninstalled Echo" }));

    TempFolder folder;
    // The VST3 folder is empty. What counts here is the LV2 search that the same scan makes.
    ASSERT_TRUE (scanner.startPluginScan (folder.path()));
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! scanner.isScanInProgress(); }));

    EXPECT_EQ (remembering.getControl().getKnownPluginList().getTypeForFile (uninstalled.fileOrIdentifier), nullptr);
    EXPECT_NE (remembering.getControl().getKnownPluginList().getTypeForFile (lv2_test::mdaDelay), nullptr);
    // The entry must leave the file as well as the list in memory, or the next processor would
    // start out with it again.
    EXPECT_FALSE (list.loadFileAsString().contains ("uninstalled-echo"));
    list.deleteFile();
}

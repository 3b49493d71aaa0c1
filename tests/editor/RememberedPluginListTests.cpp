// One scanned plug-in list for every rack on the machine: what one rack scanned, the next rack,
// the next process and a rack already open list without a scan; changed and removed plug-ins
// are noticed; a damaged list file is never trusted.

#include "editor/PluginChooser.h"
#include "editor/PluginScanner.h"
#include "editor/PluginScanFolders.h"
#include "editor/EditorTestSupport.h"
#include "support/BundleLoader.h"
#include "support/ToolRun.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

using scan_test::TempFolder;
using zmox::EventCode;
using zmox::KnownPluginStore;

namespace
{
    /** The machine's list file; its folder is made, so that a test can put a file of its own there. */
    juce::File listFile()
    {
        const auto file = KnownPluginStore::defaultFile();
        file.getParentDirectory().createDirectory();
        return file;
    }

    // Racks in these tests share this set-up. With no LV2 path to search, the exact counts they
    // assert depend on the fixture folders and the remembered list, not on what is installed on
    // the machine.
    PluginScanner::Settings builtHelper()
    {
        PluginScanner::Settings settings;
        settings.helper = juce::File (ZMOX_SCAN_HELPER);
        settings.lv2Path = juce::FileSearchPath();   // the fixture folders alone
        return settings;
    }

    /** A rack and a scanner with the built helper, as the editor would hold one. */
    struct ScanningRack
    {
        ScanningRack() : scanner (std::make_unique<PluginScanner> (rack.getControl(), builtHelper())) {}

        /** Scans to the end and returns SCAN_FINISHED's count, -1 when none was logged. */
        int scan (const juce::String& path)
        {
            // The event log keeps earlier scans, so the count before this one is what tells them
            // apart. On a rack's second scan it is 1, and the result is valid when the log then
            // holds 2. The number returned is the size of the whole list afterwards, not what this
            // folder gave: a folder of one plug-in scanned after a folder of two returns 3.
            const auto before = scan_test::events (control().getEventLog(), EventCode::scanFinished).size();
            EXPECT_TRUE (scanner->startPluginScan (path));
            EXPECT_TRUE (scan_test::pumpUntil ([this] { return ! scanner->isScanInProgress(); }));
            const auto finished = scan_test::events (control().getEventLog(), EventCode::scanFinished);
            return finished.size() == before + 1 ? finished.back().a : -1;
        }

        /** Refreshes the list and waits for every changed file to be described. */
        void refresh()
        {
            // A false return means no description was started, so there is nothing to wait for.
            // Entries whose files are gone can have been dropped even then, before the call
            // returns.
            if (scanner->refreshKnownPlugins())
            {
                EXPECT_TRUE (scan_test::pumpUntil ([this] { return ! scanner->isRefreshInProgress(); }));
            }
        }

        juce::StringArray names()   { return scan_test::knownNames (control().getKnownPluginList()); }

        zmox::RackControl& control()   { return rack.getControl(); }

        // Members are built in this order and destroyed in reverse. The scanner is constructed
        // from the rack's control, so the rack has to come first and outlive it.
        ZMoxRackProcessor rack;
        std::unique_ptr<PluginScanner> scanner;
    };

    // Looks the entry up by the bundle's full path, not by its name, so a plug-in that calls
    // itself something else after an update is still found. The description is copied out because
    // the pointer from the list ends with the if. Empty when the path is not listed.
    std::optional<juce::PluginDescription> typeFor (ZMoxRackProcessor& rack, const juce::File& bundle)
    {
        if (auto type = rack.getControl().getKnownPluginList().getTypeForFile (bundle.getFullPathName()))
            return *type;
        return std::nullopt;
    }

    // The shared library inside a VST3 bundle on Linux: for Kept.vst3 it is Contents, then the
    // machine's folder, then Kept.so. Tests change this file alone to imitate an update that
    // leaves the bundle's own folder untouched.
    juce::File moduleOf (const juce::File& bundle)
    {
        return bundle.getChildFile ("Contents").getChildFile (scan_test::machineFolder())
                     .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
    }

    // Keeps the order of the entries and does not sort, so comparing the result with a StringArray
    // also checks the order in which a menu offers them.
    juce::StringArray namesOf (const std::vector<juce::PluginDescription>& types)
    {
        juce::StringArray names;
        for (const auto& type : types)
            names.add (type.name);
        return names;
    }

    // Builds a list entry without scanning anything. The version decides how a refresh sees it:
    // the module's present time makes the entry look unchanged, an older time makes it look out of
    // date and due to be described again.
    juce::PluginDescription vst3Entry (const juce::String& name, const juce::File& bundle, juce::Time version)
    {
        juce::PluginDescription type;
        type.name = name;
        type.descriptiveName = name;
        type.pluginFormatName = "VST3";
        type.category = "Fx";
        type.fileOrIdentifier = bundle.getFullPathName();
        type.uniqueId = 0x1234;
        type.lastFileModTime = version;
        return type;
    }

    /** Every test starts and ends without a remembered list or a pedal file. */
    class RememberedPluginList : public rack_test::CleanUserFolders
    {
    protected:
        // The clean-up runs inside the base fixture's set-up and tear-down: after the base has
        // started and before it ends.
        void SetUp() override      { CleanUserFolders::SetUp(); forget(); }
        void TearDown() override   { forget(); CleanUserFolders::TearDown(); }

        // Both files must go. A leftover list would fill the next test's racks before they scan,
        // and a path left in the pedal file would get that plug-in blacklisted at the next scan.
        static void forget()
        {
            listFile().deleteFile();
            PluginScanner::deadMansPedalFile().deleteFile();
        }
    };
}

TEST_F (RememberedPluginList, ASecondRackAndARackInAProcessOfItsOwnListWhatTheFirstScanned)
{
    TempFolder folder;
    const auto alpha = folder.addPlugin ("Alpha");
    const auto gamma = folder.addPlugin ("Gamma");

    // This rack stays open to the end of the test, so what the others read must have been written
    // when the scan finished, not when the rack closed.
    ScanningRack first;
    ASSERT_EQ (first.scan (folder.path()), 2);

    ZMoxRackProcessor second;
    EXPECT_EQ (scan_test::knownNames (second.getControl().getKnownPluginList()), juce::StringArray ({ "Alpha", "Gamma" }));
    EXPECT_EQ (namesOf (PluginChooser::buildMenu (second.getControl().getKnownPluginList()).entries), juce::StringArray ({ "Alpha", "Gamma" }));
    // The names could also have come from a scan of its own. An empty log for scanStarted shows
    // they came from the file.
    EXPECT_TRUE (scan_test::events (second.getControl().getEventLog(), EventCode::scanStarted).empty());

    // A host in a process of its own reads the same file.
    const auto logs = rack_test::privateHome().getChildFile ("known-child");
    logs.createDirectory();
    // The child prints one line for each remembered plug-in, holding name, format and path with
    // tabs between them. Its exit code is asserted first, so that a failed start shows its error
    // output instead of a confusing difference in the lines.
    const auto child = rack_test::runTool (ZMOX_CRASH_CHILD, { "known" }, logs);
    ASSERT_EQ (child.exitCode, 0) << child.err;

    auto lines = juce::StringArray::fromLines (child.out.trim());
    // Sorted here so that the comparison does not depend on the order in which the child prints
    // its entries.
    lines.sort (false);
    juce::StringArray expected;
    expected.add ("Alpha\tVST3\t" + alpha.getFullPathName());
    expected.add ("Gamma\tVST3\t" + gamma.getFullPathName());
    EXPECT_EQ (lines, expected);
}

TEST_F (RememberedPluginList, AnOpenRackOffersWhatAnotherRackScannedTheNextTimeItsChooserOpens)
{
    ZMoxRackProcessor open;
    // The chooser is made while nothing is remembered and is kept throughout. Its later menus can
    // show new names only if buildCurrentMenu looks at the shared file again, as this rack has no
    // scanner.
    PluginChooser chooser (open.getControl(), {});
    EXPECT_TRUE (chooser.buildCurrentMenu().entries.empty());

    TempFolder folder;
    folder.addPlugin ("Alpha");
    {
        // The block closes this rack before the menu is built, while the later one is still open
        // at that point. The two together cover a list left by a closed rack and one shared with a
        // live rack.
        ScanningRack other;
        ASSERT_EQ (other.scan (folder.path()), 1);
    }
    EXPECT_EQ (namesOf (chooser.buildCurrentMenu().entries), juce::StringArray ({ "Alpha" }));

    // Scanned again, by a rack that is still open.
    folder.addPlugin ("Beta");
    ScanningRack other;
    ASSERT_EQ (other.scan (folder.path()), 2);
    EXPECT_EQ (namesOf (chooser.buildCurrentMenu().entries), juce::StringArray ({ "Alpha", "Beta" }));
}

TEST_F (RememberedPluginList, AScanCancelledOrCutShortByClosingTheEditorKeepsWhatItFound)
{
    for (const bool closeEditor : { false, true })
    {
        SCOPED_TRACE (closeEditor ? "editor closed" : "scan cancelled");
        // The second round needs an empty start. Entries remembered from the first would already
        // satisfy the wait for five types, and the scan could then be cut short before it had
        // found anything.
        listFile().deleteFile();

        TempFolder folder;
        // Eighty plug-ins leave the scan plenty to do after the fifth is listed. The padding gives
        // names from Fx 000 to Fx 079, so alphabetical and numerical order agree.
        for (int i = 0; i < 80; ++i)
            folder.addPlugin ("Fx " + juce::String (i).paddedLeft ('0', 3));

        juce::StringArray found;
        {
            ScanningRack scanning;
            ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
            ASSERT_TRUE (scan_test::pumpUntil ([&] { return scanning.control().getKnownPluginList().getNumTypes() >= 5; }));

            if (closeEditor)
                scanning.scanner.reset();
            else
                scanning.scanner->cancelScan();

            // The null check has to come first: when the editor was closed the scanner is already
            // gone and the wait ends at once. After cancelScan the scan may still need the message
            // loop to wind down.
            ASSERT_TRUE (scan_test::pumpUntil ([&] { return scanning.scanner == nullptr || ! scanning.scanner->isScanInProgress(); }));
            // Read from the rack's list, not from the scanner, so it works in both rounds. It is
            // taken after the scan has stopped, when it should match what was saved.
            found = scanning.names();
        }

        // The lower bound follows from the wait above. The upper one shows that the scan really
        // was interrupted; with all 80 found, the test would say nothing about a partial list.
        EXPECT_GE (found.size(), 5);
        EXPECT_LT (found.size(), 80);

        ZMoxRackProcessor next;
        EXPECT_EQ (scan_test::knownNames (next.getControl().getKnownPluginList()), found);
    }
}

TEST_F (RememberedPluginList, ChangedPlugInsAreDescribedAgainAndRemovedOnesLeaveByRefreshOrRescan)
{
    // What happens to a bundle between the first rack's scan and the second rack's check. One
    // fixture folder holds a bundle for each value, so a single refresh or rescan has to tell them
    // apart.
    enum class Change { none, moduleTouched, moduleReplaced, bundleRemoved };

    struct Case
    {
        const char* bundle;
        Change change;
        const char* nameAfter;   // nullptr: no longer listed
        bool describedAgain;
    };

    const Case cases[] = {
        { "Kept",     Change::none,           "Kept",    false },
        // The module's time alone moves: the bundle folder's stays as it was.
        { "Touched",  Change::moduleTouched,  "Touched", true },
        // An update installs another module: ProbeFx's, which describes itself as ProbeFx.
        { "Replaced", Change::moduleReplaced, "ProbeFx", true },
        { "Removed",  Change::bundleRemoved,  nullptr,   false },
    };

    // Checked before use, because a missing probe module would otherwise show up later as a failed
    // copy in the middle of the cases.
    const auto probeModule = moduleOf (juce::File (ZMOX_PROBE_BUNDLE));
    ASSERT_TRUE (probeModule.existsAsFile());

    for (const bool byRescan : { false, true })
    {
        SCOPED_TRACE (byRescan ? "rescan" : "refresh");
        listFile().deleteFile();

        TempFolder folder;
        std::map<juce::String, juce::File> bundles;
        std::map<juce::String, juce::Time> firstDescribed;

        {
            ScanningRack first;
            for (const auto& c : cases)
                bundles[c.bundle] = folder.addPlugin (c.bundle);
            ASSERT_EQ (first.scan (folder.path()), 4);

            // lastInfoUpdateTime records when a plug-in was described. Kept here, it later shows
            // whether the entry was reused or made anew, even where the name stays the same.
            for (const auto& c : cases)
                firstDescribed[c.bundle] = typeFor (first.rack, bundles[c.bundle])->lastInfoUpdateTime;
        }

        for (const auto& c : cases)
        {
            const auto module = moduleOf (bundles[c.bundle]);

            switch (c.change)
            {
                case Change::none:           break;
                case Change::moduleTouched:  ASSERT_TRUE (module.setLastModificationTime (module.getLastModificationTime() + juce::RelativeTime::seconds (10))); break;
                // The new module takes the old one's file name, so path and bundle stay the same
                // while the plug-in inside now reports itself as ProbeFx. The entry must be found
                // under the old path with the new name.
                case Change::moduleReplaced: ASSERT_TRUE (probeModule.copyFileTo (module)); break;
                case Change::bundleRemoved:  ASSERT_TRUE (bundles[c.bundle].deleteRecursively()); break;
            }
        }

        {
            ScanningRack second;
            EXPECT_EQ (second.names().size(), 4) << "a rack lists what was remembered until something checks it";

            if (byRescan)
                second.scan (folder.path());
            else
                second.refresh();

            // Descriptions made again must come from the helper, not from this process, and no
            // helper may be left running once the check has ended.
            EXPECT_TRUE (scan_test::events (second.control().getEventLog(), EventCode::scanInProcess).empty());
            EXPECT_EQ (scan_test::helpersAlive(), 0);

            for (const auto& c : cases)
            {
                SCOPED_TRACE (c.bundle);
                const auto type = typeFor (second.rack, bundles[c.bundle]);
                ASSERT_EQ (type.has_value(), c.nameAfter != nullptr);

                if (type)
                {
                    EXPECT_EQ (type->name, juce::String (c.nameAfter));
                    // Strictly later means described again. For Kept the remembered time comes
                    // back unchanged, so the comparison is false, as its case expects.
                    EXPECT_EQ (type->lastInfoUpdateTime > firstDescribed[c.bundle], c.describedAgain);
                }
            }
        }

        // What the check found is what the next rack reads.
        ZMoxRackProcessor third;
        // Replaced appears under its new name and Removed is gone, so four scanned entries become
        // three. Had the check changed only the second rack's memory, this rack would still read
        // the old four.
        EXPECT_EQ (scan_test::knownNames (third.getControl().getKnownPluginList()), juce::StringArray ({ "Kept", "ProbeFx", "Touched" }));
    }
}

TEST_F (RememberedPluginList, ARefreshDescribesOnlyInTheHelperWhereAPlugInThatCrashesIsBlacklistedAndDropped)
{
    // A remembered plug-in whose module changed since, and now crashes whatever describes it:
    // described in this process, it would take the test down with it.
    TempFolder folder;
    const auto crasher = folder.addPlugin ("CrashOnScan Fx");
    // Sixty seconds before the module's real time, so the remembered entry looks outdated and the
    // refresh has a reason to describe it.
    const auto older = KnownPluginStore::moduleTime (crasher.getFullPathName()) - juce::RelativeTime::seconds (60);

    struct Case
    {
        const char* what;
        juce::File helper;
        bool listedAfter;
    };

    const Case cases[] = {
        { "the built helper", juce::File (ZMOX_SCAN_HELPER),                      false },
        // Only a scan the user asks for describes plug-ins in the host.
        { "no helper",        folder.folder.getChildFile ("missing/zmox-scan"),  true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // Written by hand because a scan could not produce it: a plug-in that crashes while being
        // described is blacklisted instead of listed.
        ASSERT_TRUE (listFile().replaceWithText (KnownPluginStore::toText ({ vst3Entry ("CrashOnScan Fx", crasher, older) })));

        ZMoxRackProcessor rack;
        auto settings = builtHelper();
        settings.helper = c.helper;
        PluginScanner scanner (rack.getControl(), settings);

        // Both results are accepted here, since one case has no helper to start. What counts is
        // the state checked below.
        if (scanner.refreshKnownPlugins())
        {
            EXPECT_TRUE (scan_test::pumpUntil ([&] { return ! scanner.isRefreshInProgress(); }));
        }

        const auto crashes = scan_test::events (rack.getControl().getEventLog(), EventCode::scanCrashed);
        // With the helper there is one crash and the entry is dropped. Without it nothing is
        // described, so there is no crash and the old entry stays, although its module has
        // changed.
        ASSERT_EQ (crashes.size(), c.listedAfter ? 0u : 1u);
        if (! crashes.empty())
        {
            // The event carries the signal that ended the helper, here the one raised by abort().
            EXPECT_EQ (crashes.front().a, SIGABRT);
        }

        EXPECT_EQ (scan_test::knownNames (rack.getControl().getKnownPluginList()),
                   c.listedAfter ? juce::StringArray ({ "CrashOnScan Fx" }) : juce::StringArray());
        EXPECT_EQ (rack.getControl().getKnownPluginList().getBlacklistedFiles().contains (crasher.getFullPathName()), ! c.listedAfter);
        EXPECT_TRUE (scan_test::events (rack.getControl().getEventLog(), EventCode::scanInProcess).empty());
        EXPECT_EQ (scan_test::helpersAlive(), 0);

        ZMoxRackProcessor next;
        EXPECT_EQ (next.getControl().getKnownPluginList().getNumTypes(), c.listedAfter ? 1 : 0);
    }
}

TEST_F (RememberedPluginList, ABlacklistedPlugInIsNotRememberedAndANewRackTriesItAgain)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    const auto crasher = folder.addPlugin ("CrashOnScan Fx");

    {
        ScanningRack first;
        // The crasher is in the folder but not in the count: SCAN_FINISHED reports listed
        // plug-ins, so two bundles give 1.
        ASSERT_EQ (first.scan (folder.path()), 1);
        EXPECT_TRUE (first.control().getKnownPluginList().getBlacklistedFiles().contains (crasher.getFullPathName()));

        // The rack that blacklisted it does not try it again.
        ASSERT_EQ (first.scan (folder.path()), 1);
        EXPECT_EQ (scan_test::events (first.control().getEventLog(), EventCode::scanCrashed).size(), 1u);
    }

    EXPECT_FALSE (listFile().loadFileAsString().contains ("CrashOnScan"));

    ScanningRack second;
    EXPECT_EQ (second.names(), juce::StringArray ({ "Alpha" }));
    // The blacklist belongs to the rack that made it and is not written to the file. That is why a
    // plug-in repaired since then gets another chance in a new rack.
    EXPECT_TRUE (second.control().getKnownPluginList().getBlacklistedFiles().isEmpty());

    ASSERT_EQ (second.scan (folder.path()), 1);
    EXPECT_EQ (scan_test::events (second.control().getEventLog(), EventCode::scanCrashed).size(), 1u) << "the new rack tried it again";
}

TEST_F (RememberedPluginList, ARememberedPlugInThePedalNamesIsBlacklistedAndLeavesTheListAtTheNextScan)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    const auto beta = folder.addPlugin ("Beta");
    {
        ScanningRack first;
        ASSERT_EQ (first.scan (folder.path()), 2);
    }

    // What a host that died while Beta was described leaves behind.
    ASSERT_TRUE (PluginScanner::deadMansPedalFile().replaceWithText (beta.getFullPathName()));

    // Opening a rack does not act on the pedal file, so Beta is still listed here. The scan reads
    // it, blacklists Beta, takes it off the list so that 2 becomes 1, and leaves the pedal file
    // empty.
    ScanningRack second;
    EXPECT_EQ (second.names(), juce::StringArray ({ "Alpha", "Beta" }));
    EXPECT_EQ (second.scan (folder.path()), 1);
    EXPECT_EQ (second.names(), juce::StringArray ({ "Alpha" }));
    EXPECT_TRUE (second.control().getKnownPluginList().getBlacklistedFiles().contains (beta.getFullPathName()));
    EXPECT_TRUE (PluginScanner::deadMansPedalFile().loadFileAsString().trim().isEmpty());
}

TEST_F (RememberedPluginList, ARescanReplacesWhatTheListHadFromThatFolderAndKeepsTheOtherFolders)
{
    TempFolder first, second;
    const auto alpha = first.addPlugin ("Alpha");
    const auto beta = first.addPlugin ("Beta");
    second.addPlugin ("Gamma");

    ScanningRack rack;
    ASSERT_EQ (rack.scan (first.path()), 2);
    // The total covers both folders: two from the first and one from the second. Scanning the
    // second folder must not remove entries that lie outside it.
    ASSERT_EQ (rack.scan (second.path()), 3);
    const auto alphaDescribed = typeFor (rack.rack, alpha)->lastInfoUpdateTime;

    ASSERT_TRUE (beta.deleteRecursively());
    first.addPlugin ("Delta", "added");

    // Three again by another route: Beta leaves, Delta arrives, and Gamma stays because its folder
    // was not scanned.
    EXPECT_EQ (rack.scan (first.path()), 3);
    EXPECT_EQ (rack.names(), juce::StringArray ({ "Alpha", "Delta", "Gamma" }));
    EXPECT_EQ (typeFor (rack.rack, alpha)->lastInfoUpdateTime, alphaDescribed) << "an unchanged plug-in is not described again";

    ZMoxRackProcessor next;
    EXPECT_EQ (scan_test::knownNames (next.getControl().getKnownPluginList()), juce::StringArray ({ "Alpha", "Delta", "Gamma" }));
}

TEST_F (RememberedPluginList, TheEditorDropsPlugInsThatAreGoneWhenItOpensAndBeforeItsMenuIsShown)
{
    REQUIRE_DISPLAY();

    TempFolder folder;
    folder.addPlugin ("Alpha");
    const auto beta = folder.addPlugin ("Beta");
    const auto gamma = folder.addPlugin ("Gamma");
    {
        ScanningRack first;
        ASSERT_EQ (first.scan (folder.path()), 3);
    }

    ASSERT_TRUE (beta.deleteRecursively());
    ZMoxRackProcessor rack;
    // Reading the list does not check that the files exist, so the deleted Beta still counts until
    // the editor opens.
    EXPECT_EQ (rack.getControl().getKnownPluginList().getNumTypes(), 3);

    {
        editor_test::EditorOnDesktop shown (rack);
        EXPECT_EQ (scan_test::knownNames (rack.getControl().getKnownPluginList()), juce::StringArray ({ "Alpha", "Gamma" }));

        ASSERT_TRUE (gamma.deleteRecursively());
        // triggerClick posts the click instead of running it, so the messages must be delivered
        // before the list can be checked. Gamma went while the editor was open, so this tests the
        // check made by the button, not the one made on opening.
        editor_test::get<juce::TextButton> (*shown.editor, "slot0_load").triggerClick();
        ASSERT_TRUE (editor_test::pumpUntilPostedMessagesDelivered());
        EXPECT_EQ (scan_test::knownNames (rack.getControl().getKnownPluginList()), juce::StringArray ({ "Alpha" }));

        // Menus close asynchronously. Waiting until nothing is modal keeps the editor from being
        // destroyed under an open menu.
        juce::PopupMenu::dismissAllActiveMenus();
        EXPECT_TRUE (editor_test::pumpUntil ([] { return juce::Component::getCurrentlyModalComponent() == nullptr; }));
    }

    ZMoxRackProcessor next;
    EXPECT_EQ (scan_test::knownNames (next.getControl().getKnownPluginList()), juce::StringArray ({ "Alpha" }));
}

//==============================================================================
namespace
{
    std::string bytesOf (const juce::String& text)   { return text.toStdString(); }

    /** Unlike File::replaceWithData, which removes the file rather than leave it empty. */
    bool writeBytes (const juce::File& file, const std::string& bytes)
    {
        // A FileOutputStream opened on an existing file appends to it, so without this delete each
        // damaged case would be written behind the previous contents.
        file.deleteFile();
        juce::FileOutputStream out (file);
        return out.openedOk() && out.write (bytes.data(), bytes.size());
    }
}

TEST_F (RememberedPluginList, ADamagedListIsIgnoredWithAnEventLeftAloneAndReplacedByTheNextScan)
{
    // It carries the module's present time, so the undamaged list gives a refresh nothing to do.
    const auto probe = vst3Entry ("ProbeFx", juce::File (ZMOX_PROBE_BUNDLE), KnownPluginStore::moduleTime (ZMOX_PROBE_BUNDLE));
    const auto good = KnownPluginStore::toText ({ probe });
    // Without the XML header, so that the entry can be placed inside another root element and
    // still form one document.
    const auto entry = probe.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
    const juce::String root (KnownPluginStore::rootTag);
    const auto list = [&] (const juce::String& inside) { return "<" + root + ">" + inside + "</" + root + ">"; };

    struct Case
    {
        const char* what;
        std::string bytes;
        // Its integer value is what the event carries in a, so the numbers behind the enumerators
        // matter to anyone reading a log.
        KnownPluginStore::Damage damage;
    };

    using Damage = KnownPluginStore::Damage;
    // The first case is the control: it shows that the base text is accepted, so the others fail
    // for their own damage. The binary case passes its length because it contains zero bytes; 12
    // is the 11 written ones plus the literal's terminator. In the last case spaces after the root
    // are legal XML, so size alone makes it unacceptable.
    const Case cases[] = {
        { "the rack's own list",            bytesOf (good),                                           Damage::none },
        { "empty",                          "",                                                       Damage::notWholeXml },
        { "cut short",                      bytesOf (good.substring (0, good.length() / 2)),          Damage::notWholeXml },
        { "cut before the end tag",         bytesOf (good.upToLastOccurrenceOf ("</", false, false)), Damage::notWholeXml },
        { "not text",                       std::string ("\x7f" "ELF\x02\x01\x01\0\0\0\0", 12),       Damage::notWholeXml },
        { "JSON",                           R"({"plugins": []})",                                     Damage::notWholeXml },
        { "JUCE's own list",                bytesOf ("<KNOWNPLUGINS>" + entry + "</KNOWNPLUGINS>"),   Damage::wrongRoot },
        { "another document",               "<html><body>plug-ins</body></html>",                     Damage::wrongRoot },
        { "a blacklist entry among them",   bytesOf (list (entry + "<BLACKLISTED id=\"/x.vst3\"/>")), Damage::badEntry },
        { "an entry without its file",      bytesOf (list (entry.replace (ZMOX_PROBE_BUNDLE, ""))),   Damage::badEntry },
        { "an entry without a format",      bytesOf (list (entry.replace ("format=\"VST3\"", ""))),   Damage::badEntry },
        { "text among the entries",         bytesOf (list ("junk" + entry)),                          Damage::badEntry },
        { "larger than any list",           bytesOf (good) + std::string (33 * 1024 * 1024, ' '),     Damage::tooLarge },
    };

    // A scan that finds nothing still replaces a damaged file.
    TempFolder emptyFolder;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (writeBytes (listFile(), c.bytes));
        const bool damaged = c.damage != Damage::none;

        {
            ZMoxRackProcessor rack;
            EXPECT_EQ (scan_test::knownNames (rack.getControl().getKnownPluginList()),
                       damaged ? juce::StringArray() : juce::StringArray ({ "ProbeFx" }));

            const auto events = scan_test::events (rack.getControl().getEventLog(), EventCode::knownListDamaged);
            ASSERT_EQ (events.size(), damaged ? 1u : 0u);
            if (damaged)
            {
                EXPECT_EQ (events.front().a, (int) c.damage);
            }

            // What opening the editor does.
            PluginScanner scanner (rack.getControl(), builtHelper());
            // False for both kinds of list: a damaged one leaves nothing to check, and the good
            // one holds a single entry whose module has not changed.
            EXPECT_FALSE (scanner.refreshKnownPlugins());
        }

        // Neither a rack that read it, checked its list or closed rewrites it.
        EXPECT_TRUE (rack_test::fileBytes (listFile()) == c.bytes) << "the file was rewritten";

        {
            ScanningRack scanning;
            // The good list still counts 1, because ProbeFx lies outside the empty folder and is
            // kept. A damaged list gave no entries, so the count is 0 and the file is replaced by
            // a valid empty list.
            EXPECT_EQ (scanning.scan (emptyFolder.path()), damaged ? 0 : 1);
        }

        EXPECT_EQ (KnownPluginStore::parse (listFile().loadFileAsString()).damage, Damage::none);
        ZMoxRackProcessor afterScan;
        EXPECT_TRUE (scan_test::events (afterScan.getControl().getEventLog(), EventCode::knownListDamaged).empty());
    }
}

TEST_F (RememberedPluginList, AListThatCannotBeWrittenIsLoggedAndTheRackGoesOn)
{
    // A folder where the file should be: nothing can be read from it, or take its name.
    ASSERT_TRUE (listFile().createDirectory());
    TempFolder folder;
    folder.addPlugin ("Alpha");

    ScanningRack scanning;
    // The scan's result does not depend on saving: the plug-in is counted and listed in this rack
    // although the file could not be written.
    EXPECT_EQ (scanning.scan (folder.path()), 1);
    EXPECT_EQ (scanning.names(), juce::StringArray ({ "Alpha" }));

    const auto failures = scan_test::events (scanning.control().getEventLog(), EventCode::saveFailed);
    ASSERT_EQ (failures.size(), 1u);
    EXPECT_EQ (failures.front().a, 3);
    EXPECT_NE (failures.front().b, 0);
    // Removed here with its contents, because the fixture's clean-up uses deleteFile, which cannot
    // remove a folder that has something in it.
    ASSERT_TRUE (listFile().deleteRecursively());
}

TEST_F (RememberedPluginList, TheBuiltBundleIgnoresADamagedListAndLogsIt)
{
    // Well-formed XML with another root, the kind of damage the table above calls wrongRoot. The
    // a=2 awaited in the report is that value.
    ASSERT_TRUE (listFile().replaceWithText ("<KNOWNPLUGINS/>"));
    const auto report = rack_test::diagnosticsFolder().getChildFile ("zMoxRack_0_diag.txt");

    auto plugin = rack_test::loadBundle (ZMOX_RACK_BUNDLE);
    ASSERT_NE (plugin, nullptr);
    EXPECT_TRUE (rack_test::pumpUntil ([&] { return report.loadFileAsString().contains ("KNOWN_LIST_DAMAGED a=2"); }))
        << report.loadFileAsString();
    // Unloaded before the last check, so that the comparison also covers anything the bundle might
    // write while closing.
    plugin.reset();

    EXPECT_EQ (listFile().loadFileAsString(), "<KNOWNPLUGINS/>");
}

/*
 * Scans real folders of copied probe bundles and checks the outcome in the known-plugin list, the
 * rack's event log and the dead man's pedal file. startPluginScan returns while the scan is still
 * going, so a test has to pump the message loop until isScanInProgress turns false;
 * ScanningRack::scan does this and hands back the count that was logged. The later tests add a
 * helper process that crashes, hangs, is slow or cannot be used, and look for leftovers in /proc
 * as well. The pedal file and the remembered plug-in list are files on disk that outlive a rack,
 * so ScanningRack deletes them to keep one test from influencing the next.
 */
#include "editor/PluginChooser.h"
#include "editor/PluginScanner.h"
#include "editor/PluginScanFolders.h"
#include "editor/EditorTestSupport.h"
#include "support/CrashChild.h"

#include <gtest/gtest.h>

#include <set>

#include <csignal>
#include <map>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using scan_test::TempFolder;
using zmox::EventCode;

namespace
{
    /** Files described by the helper built into the rack's bundle; the fixture folder alone,
        without the installed LV2 plug-ins (Lv2ScanTests.cpp scans those). */
    PluginScanner::Settings builtHelper (int timeLimitMs = 20000)
    {
        // The default limit of 20 s leaves ample room for a "SlowOnScan" bundle, which takes 1.5
        // s. A test that wants a hanging bundle given up quickly passes a shorter limit, which
        // then also applies to the healthy files in the same folder.
        PluginScanner::Settings settings;
        settings.helper = juce::File (ZMOX_SCAN_HELPER);
        settings.timeLimitMs = timeLimitMs;
        settings.lv2Path = juce::FileSearchPath();
        return settings;
    }

    /** A rack and its scanner; scans run to completion on the message loop. */
    struct ScanningRack
    {
        // The scanner is built from the rack's control, which works because rack is declared
        // before scanner and members are initialised in that order. Pass freshPedalFile as false
        // when an earlier process has left a pedal file that the next scan is meant to read.
        explicit ScanningRack (bool freshPedalFile = true, PluginScanner::Settings settings = builtHelper())
            : scanner (std::make_unique<PluginScanner> (rack.getControl(), std::move (settings)))
        {
            // Deleting here, before any scan has started, also means that a test which plants its
            // own pedal file must do so after constructing this object.
            if (freshPedalFile)
                PluginScanner::deadMansPedalFile().deleteFile();
            scanner->onScanStarted = [this] { ++overlayShown; };
            scanner->onScanFinished = [this] { ++overlayHidden; };
        }

        // The scanner goes first so that a scan still running is cancelled before the pedal file
        // is deleted; in the other order the scanner could still touch the file afterwards. The
        // rack outlives both, as the scanner works on its control.
        ~ScanningRack()
        {
            scanner.reset();
            PluginScanner::deadMansPedalFile().deleteFile();
        }

        /** Scans and returns the a of the SCAN_FINISHED it logged. */
        int scan (const juce::String& path)
        {
            // The log keeps the events of earlier scans, so the new one is recognised by growth:
            // with two SCAN_FINISHED events before, there must be exactly three afterwards. Any
            // other number gives -1, which no expected count matches.
            const auto finishedBefore = scan_test::events (control().getEventLog(), EventCode::scanFinished).size();
            EXPECT_TRUE (scanner->startPluginScan (path));
            EXPECT_TRUE (scan_test::pumpUntil ([this] { return ! scanner->isScanInProgress(); }));

            const auto finished = scan_test::events (control().getEventLog(), EventCode::scanFinished);
            if (finished.size() != finishedBefore + 1)
                return -1;
            // b is 0 for a scan that ran to its end and 1 for one that was cancelled, as the
            // cancelling tests below expect.
            EXPECT_EQ (finished.back().b, 0);
            return finished.back().a;
        }

        juce::StringArray menuTexts()
        {
            juce::StringArray texts;
            // The iterator walks the menu held in built, so built has to stay alive for the whole
            // loop. Each text joins the item's ID, its state and its label, as in "100 Alpha" or
            // "1 (disabled) No compatible plugins found", so one comparison covers all three.
            auto built = PluginChooser::buildMenu (control().getKnownPluginList());
            for (juce::PopupMenu::MenuItemIterator it (built.menu); it.next();)
                texts.add (juce::String (it.getItem().itemID) + (it.getItem().isEnabled ? " " : " (disabled) ")
                           + it.getItem().text);
            return texts;
        }

        juce::StringArray pedalEntries() const
        {
            // Blank lines are dropped so that an emptied file and a missing one both give an empty
            // array.
            juce::StringArray lines;
            PluginScanner::deadMansPedalFile().readLines (lines);
            lines.removeEmptyStrings();
            return lines;
        }

        zmox::RackControl& control()   { return rack.getControl(); }

        // Before the rack reads it: each rack here starts from no remembered list, so that what
        // it lists is what its own scans found.
        const bool noRememberedList = zmox::KnownPluginStore::defaultFile().deleteFile();
        ZMoxRackProcessor rack;
        // Held by pointer so that a test can reset it in the middle of a scan, which is how
        // closing the editor is played, and still inspect the rack afterwards.
        std::unique_ptr<PluginScanner> scanner;
        int overlayShown = 0, overlayHidden = 0;
    };
}

// Checks filtering, order and item IDs of the chooser's menu together. Names are ordered by
// character code, so "Gamma" comes before "beta". IDs run from 100 over the entries that are
// offered, not over everything known: in the last case five plug-ins are scanned, two are left
// out, and the rest become 100, 101 and 102.
TEST (PluginScan, ChooserListsScannedPluginsByCaseSensitiveName)
{
    struct Case
    {
        const char* what;
        std::vector<const char*> bundles;
        juce::StringArray expectedMenu;
    };

    const Case cases[] = {
        { "nothing scanned yet", {}, { "1 (disabled) No plugins found - click 'Scan Plugins' first" } },
        { "only the maker's own console and tape", { "zMox Console", "ZTAPE Deck" },
          { "1 (disabled) No compatible plugins found" } },
        { "capitals before small letters", { "beta", "Alpha", "Gamma" }, { "100 Alpha", "101 Gamma", "102 beta" } },
        { "siblings left out, the rest in order", { "zmoxrack", "Delay", "Z Mox Rack 2", "chorus", "Reverb" },
          { "100 Delay", "101 Reverb", "102 chorus" } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempFolder folder;
        for (auto* name : c.bundles)
            folder.addPlugin (name);

        // A new rack for each case, built after the remembered list is deleted, so plug-ins of the
        // previous case cannot show up in this menu.
        ScanningRack scanning;
        if (! c.bundles.empty())
        {
            // The scan counts the bundles that the chooser leaves out too, which shows that the
            // filtering happens when the menu is built and not while scanning.
            EXPECT_EQ (scanning.scan (folder.path()), (int) c.bundles.size());
        }

        EXPECT_EQ (scanning.menuTexts(), c.expectedMenu);
    }
}

// The logged count is what the folder holds, not what is new: the second and third scans add
// nothing to the list and still report 2. Gamma lies two folders down, so the scan must search
// subfolders, and notes.txt must not be counted.
TEST (PluginScan, RescanningTheSameFolderDoesNotGrowTheList)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    folder.addPlugin ("Gamma", "nested/deeper");
    folder.addTextFile ("notes.txt");

    ScanningRack scanning;
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    EXPECT_EQ (scanning.scan (folder.path()), 2);

    EXPECT_EQ (scan_test::knownNames (scanning.control().getKnownPluginList()), juce::StringArray ({ "Alpha", "Gamma" }));
    EXPECT_EQ (scanning.overlayShown, 3);
    EXPECT_EQ (scanning.overlayHidden, 3);
    EXPECT_EQ (scan_test::events (scanning.control().getEventLog(), EventCode::scanStarted).size(), 3u);
}

// Puts four kinds of unusable entry beside two good bundles: a plain file with a .vst3 name, a
// bundle without a module, a module that throws while described, and a file without the extension.
// The result must be the two good ones and one normal finish, since scan also expects b to be 0.
TEST (PluginScan, FilesThatFailOrThrowDoNotStopTheScan)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    folder.addTextFile ("Broken.vst3");
    folder.addEmptyBundle ("Hollow");
    folder.addPlugin ("ThrowOnScan Fx");
    folder.addPlugin ("Zeta");
    folder.addTextFile ("README");

    ScanningRack scanning;
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    EXPECT_EQ (scan_test::knownNames (scanning.control().getKnownPluginList()), juce::StringArray ({ "Alpha", "Zeta" }));
    EXPECT_EQ (scanning.overlayHidden, 1);
}

// A path found in the pedal file when a scan starts is taken as the file that brought the previous
// scan down. It is blacklisted and left out, even though Beta is a healthy bundle that would
// otherwise be listed.
TEST (PluginScan, AFileNamedInThePedalFileIsBlacklistedOnTheNextScan)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    const auto culprit = folder.addPlugin ("Beta");

    ScanningRack scanning;

    // What a scan that crashed inside Beta leaves behind.
    ASSERT_TRUE (PluginScanner::deadMansPedalFile().replaceWithText (culprit.getFullPathName()));

    EXPECT_EQ (scanning.scan (folder.path()), 1);
    EXPECT_EQ (scan_test::knownNames (scanning.control().getKnownPluginList()), juce::StringArray ({ "Alpha" }));
    EXPECT_TRUE (scanning.control().getKnownPluginList().getBlacklistedFiles().contains (culprit.getFullPathName()));
}

// Plays the whole sequence over two processes: the child dies while describing the crasher and
// leaves its path in the pedal file, then a scan in this process reads that file, blacklists the
// path and still lists Alpha.
TEST (PluginScan, APluginThatCrashesTheScanIsBlacklistedAfterwards)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    const auto crasher = folder.addPlugin ("CrashOnScan Fx");

    const auto pedalFile = PluginScanner::deadMansPedalFile();
    // Removes what an earlier test may have left, so that an entry found after the crash can only
    // come from the child.
    pedalFile.deleteFile();

    // The crash happens in a scanning process of its own; only the pedal file survives it.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto child = rack_test::runCrashChild (home, { "scan", folder.path().toStdString(),
                                                          pedalFile.getFullPathName().toStdString() });
    EXPECT_TRUE (child.signalled) << "exit code " << child.exitCode;
    EXPECT_EQ (child.signal, SIGABRT);

    EXPECT_TRUE (PluginScanner::deadMansPedalFile().loadFileAsString().contains (crasher.getFullPathName()));

    // False keeps the pedal file the child left; with the default the constructor would delete it
    // and the crasher would be tried again.
    ScanningRack scanning (false);
    EXPECT_EQ (scanning.scan (folder.path()), 1);
    EXPECT_EQ (scan_test::knownNames (scanning.control().getKnownPluginList()), juce::StringArray ({ "Alpha" }));
    EXPECT_TRUE (scanning.control().getKnownPluginList().getBlacklistedFiles().contains (crasher.getFullPathName()));
}

// Destroying the scanner stands for closing the editor. The cancelled scan is still logged, with b
// as 1 and a as the number of plug-ins listed by then, but onScanFinished is not called, since the
// overlay it would hide goes away with the editor.
TEST (PluginScan, ClosingTheEditorDuringAScanCancelsIt)
{
    TempFolder folder;
    for (int i = 0; i < 80; ++i)
        folder.addPlugin ("Fx " + juce::String (i).paddedLeft ('0', 3));

    ScanningRack scanning;
    ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
    // Waiting for five entries proves the scan is under way, while 80 bundles leave plenty to do,
    // so the reset below lands in the middle of it.
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return scanning.control().getKnownPluginList().getNumTypes() >= 5; }));

    scanning.scanner.reset();
    const auto scannedWhenClosed = scanning.control().getKnownPluginList().getNumTypes();

    const auto finished = scan_test::events (scanning.control().getEventLog(), EventCode::scanFinished);
    ASSERT_EQ (finished.size(), 1u);
    EXPECT_EQ (finished.back().b, 1);
    EXPECT_EQ (finished.back().a, scannedWhenClosed);
    EXPECT_LT (scannedWhenClosed, 80);

    // Nothing left behind keeps scanning or calls into the editor that went away.
    ASSERT_TRUE (rack_test::pumpUntilPostedMessagesDelivered());
    ASSERT_TRUE (rack_test::pumpUntilTimersFired());
    EXPECT_EQ (scanning.control().getKnownPluginList().getNumTypes(), scannedWhenClosed);
    EXPECT_EQ (scanning.overlayHidden, 0);
}

// Repeats the cancel through a real editor, from the button on screen to the log entry. No
// ScanningRack is involved here, so the test deletes the pedal file itself before and after.
TEST (PluginScan, TheOverlaysCancelButtonStopsTheScan)
{
    TempFolder folder;
    for (int i = 0; i < 80; ++i)
        folder.addPlugin ("Fx " + juce::String (i).paddedLeft ('0', 3));
    PluginScanner::deadMansPedalFile().deleteFile();

    ZMoxRackProcessor rack;
    auto editor = editor_test::openEditor (rack);
    editor->setSize (1200, 660);
    editor->setVisible (true);
    ASSERT_TRUE (editor->getPluginScanner().startPluginScan (folder.path()));
    ASSERT_TRUE (editor->isScanInProgress());
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return rack.getControl().getKnownPluginList().getNumTypes() >= 5; }));

    // The one control the overlay lets a click through to, inside the message box.
    auto& cancel = editor_test::get<juce::Button> (*editor, "scanCancel");
    // The button's centre is converted to the editor's coordinates and looked up again from the
    // top, which fails if the overlay or another component covers the button. triggerClick alone
    // would not notice, as it bypasses hit testing.
    const auto centre = editor->getLocalPoint (&cancel, cancel.getLocalBounds().getCentre());
    EXPECT_EQ (editor->getComponentAt (centre), &cancel);
    cancel.triggerClick();

    // triggerClick delivers the click through the message queue, so nothing has been cancelled
    // when it returns. The short bound of 2 s requires the cancel to take effect promptly.
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! editor->isScanInProgress(); }, 2000));
    const auto finished = scan_test::events (rack.getControl().getEventLog(), EventCode::scanFinished);
    ASSERT_EQ (finished.size(), 1u);
    EXPECT_EQ (finished.back().b, 1);
    EXPECT_LT (rack.getControl().getKnownPluginList().getNumTypes(), 80);
    EXPECT_EQ (editor_test::find (*editor, "scanOverlay"), nullptr);
    PluginScanner::deadMansPedalFile().deleteFile();
}

// An empty path, a missing folder and a relative path are refused before anything begins:
// startPluginScan returns false, no SCAN_STARTED is logged and the overlay is never shown.
TEST (PluginScan, PathsThatNameNothingStartNoScan)
{
    ScanningRack scanning;

    for (const auto& path : { juce::String(), juce::String ("/no/such/folder/zmox"), juce::String ("relative/folder") })
    {
        SCOPED_TRACE (path);
        EXPECT_FALSE (scanning.scanner->startPluginScan (path));
    }

    EXPECT_TRUE (scan_test::events (scanning.control().getEventLog(), EventCode::scanStarted).empty());
    EXPECT_EQ (scanning.overlayShown, 0);
}

namespace
{
    /**
        A message that posts itself again each time it runs, for as long as a scan is in
        progress, and notes how many plug-ins the list held at each turn: the turns the message
        loop gave while the scan went on, counted without a clock. JUCE's message queue is first
        in, first out, so a scan that let the loop run between files shows one count per file,
        and one that kept the loop to itself shows none between the first and the last.
    */
    struct LoopTurns
    {
        explicit LoopTurns (ScanningRack& s) : scanning (s)   { post(); }

        void post()
        {
            // The message can still be queued when this object is gone, so it carries a weak
            // reference to token. That must be tested first: the other conditions and the counters
            // are reached through this, which is valid only while the token lives.
            juce::MessageManager::callAsync ([this, alive = std::weak_ptr<bool> (token)]
            {
                if (alive.expired() || scanning.scanner == nullptr || ! scanning.scanner->isScanInProgress())
                    return;
                ++turns;
                // A set keeps distinct counts, so many turns during one file add a single entry;
                // the size tells at how many different stages of the scan the loop was served.
                counts.insert (scanning.control().getKnownPluginList().getNumTypes());
                post();
            });
        }

        ScanningRack& scanning;
        std::shared_ptr<bool> token = std::make_shared<bool> (true);
        int turns = 0;
        std::set<int> counts;
    };
}

TEST (PluginScan, ALargeFolderScansWhileTheMessageLoopKeepsRunning)
{
    constexpr int bundleCount = 20;
    TempFolder folder;
    for (int i = 0; i < bundleCount; ++i)
        folder.addPlugin ("Copy " + juce::String (i).paddedLeft ('0', 3));

    ScanningRack scanning;
    ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
    EXPECT_EQ (scanning.overlayShown, 1);

    LoopTurns loop (scanning);
    // loop is declared after scanning and is destroyed before it, so the reference it holds stays
    // valid for as long as its messages may use it.
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! scanning.scanner->isScanInProgress(); }, 300000));

    EXPECT_EQ (scanning.control().getKnownPluginList().getNumTypes(), bundleCount);
    EXPECT_EQ (scanning.overlayHidden, 1);

    // The loop ran between the files, not only before and after the folder.
    EXPECT_GE ((int) loop.counts.size(), bundleCount / 2) << loop.turns << " turns of the loop during the scan";
}

// One scan meets a crash, an exception and a hang among healthy files. Files that end the helper
// are blacklisted, the hanging one is only skipped, and Alpha and Zeta are listed, which takes a
// helper that is replaced after each loss.
TEST (PluginScan, FilesThatCrashOrHangTheHelperAreLeftOutAndTheScanGoesOn)
{
    struct Case
    {
        const char* bundle;
        bool listed, blacklisted;
    };

    const Case cases[] = {
        { "Alpha", true, false },
        { "CrashOnScan Fx", false, true },
        { "ThrowOnScan Fx", false, true },   // an exception out of a plug-in ends the helper like a crash
        { "HangOnScan Fx", false, false },   // skipped, so the next scan tries it again
        { "Zeta", true, false },
    };

    TempFolder folder;
    std::map<juce::String, juce::String> paths;
    for (const auto& c : cases)
        paths[c.bundle] = folder.addPlugin (c.bundle).getFullPathName();

    constexpr int limitMs = 1500;
    ScanningRack scanning (true, builtHelper (limitMs));
    EXPECT_EQ (scanning.scan (folder.path()), 2);

    const auto& list = scanning.control().getKnownPluginList();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        EXPECT_EQ (list.getTypeForFile (paths[c.bundle]) != nullptr, c.listed);
        EXPECT_EQ (list.getBlacklistedFiles().contains (paths[c.bundle]), c.blacklisted);
    }

    const auto crashes = scan_test::events (scanning.control().getEventLog(), EventCode::scanCrashed);
    // Two crashes from two causes with the same signal: CrashOnScan aborts by itself, and the
    // uncaught exception of ThrowOnScan ends in std::terminate, which aborts too.
    ASSERT_EQ (crashes.size(), 2u);
    for (const auto& crash : crashes)
        EXPECT_EQ (crash.a, SIGABRT);

    // The hanging file was given up, and the files after it were still described.
    const auto timeouts = scan_test::events (scanning.control().getEventLog(), EventCode::scanTimedOut);
    ASSERT_EQ (timeouts.size(), 1u);
    std::printf ("[ hang ] skipped after %.2f s (limit %.1f s)\n", timeouts.front().f, limitMs / 1000.0);

    // Losing a helper must not make the scan fall back to describing files in the host, where the
    // next crash would take the whole process down. Afterwards no helper may remain, not even as a
    // zombie, and an entry left in the pedal file would blacklist a file on the next scan.
    EXPECT_TRUE (scan_test::events (scanning.control().getEventLog(), EventCode::scanInProcess).empty());
    EXPECT_EQ (scan_test::helpersAlive(), 0);
    EXPECT_TRUE (scanning.pedalEntries().isEmpty());
}

TEST (PluginScan, TheMessageThreadKeepsServingWhileASlowFileIsDescribed)
{
    // The slow file takes its helper a second and a half; a message posted once the helper is
    // at it runs while the scan still waits for it, unless the scan holds the message thread.
    TempFolder folder;
    const auto slow = folder.addPlugin ("SlowOnScan Fx");
    folder.addPlugin ("Alpha");

    ScanningRack scanning;
    ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
    // The helper count is the signal that work has begun outside this process; a message posted
    // earlier could run before there was anything to wait for.
    ASSERT_TRUE (scan_test::pumpUntil ([] { return scan_test::helpersAlive() == 1; }, 30000));

    bool ran = false, scanStillWaiting = false;
    juce::MessageManager::callAsync ([&]
    {
        ran = true;
        // Both conditions are needed: the scan must still be going and the slow file must not be
        // listed yet. A message held back until that file was done would find it in the list.
        scanStillWaiting = scanning.scanner->isScanInProgress()
                           && scanning.control().getKnownPluginList().getTypeForFile (slow.getFullPathName()) == nullptr;
    });

    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! scanning.scanner->isScanInProgress(); }, 300000));
    EXPECT_TRUE (ran);
    EXPECT_TRUE (scanStillWaiting) << "the message ran only once the slow file was described";
    EXPECT_TRUE (scanning.control().getKnownPluginList().getTypeForFile (slow.getFullPathName()) != nullptr);
}

// Runs the same hang twice, once ended by cancelScan and once by destroying the scanner. Both must
// kill the helper, log one cancelled finish and clear the pedal file; they differ in
// onScanFinished, which is called for the cancel but not for the close.
TEST (PluginScan, CancellingOrClosingWhileAHelperDescribesKillsIt)
{
    for (const bool closeEditor : { false, true })
    {
        SCOPED_TRACE (closeEditor ? "editor closed" : "scan cancelled");
        TempFolder folder;
        const auto hang = folder.addPlugin ("HangOnScan Fx");

        ScanningRack scanning;
        ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
        ASSERT_TRUE (scan_test::pumpUntil ([] { return scan_test::helpersAlive() == 1; }, 10000));
        // The path is in the pedal file while the helper works on it. It must be gone again after
        // the cancel, or the next scan would blacklist a file that was merely interrupted.
        EXPECT_TRUE (scanning.pedalEntries().contains (hang.getFullPathName()));

        if (closeEditor)
            scanning.scanner.reset();
        else
            scanning.scanner->cancelScan();

        // A scan that waited for the hanging helper would end only at its limit, with a
        // timeout logged; the bound only turns a hang into a failure.
        EXPECT_TRUE (scan_test::pumpUntil ([&] { return scanning.scanner == nullptr || ! scanning.scanner->isScanInProgress(); }, 60000));
        EXPECT_TRUE (scan_test::events (scanning.control().getEventLog(), EventCode::scanTimedOut).empty()) << "the cancel waited for the helper";

        const auto finished = scan_test::events (scanning.control().getEventLog(), EventCode::scanFinished);
        ASSERT_EQ (finished.size(), 1u);
        EXPECT_EQ (finished.back().b, 1);
        EXPECT_EQ (scanning.overlayHidden, closeEditor ? 0 : 1);
        EXPECT_EQ (scan_test::helpersAlive(), 0);
        EXPECT_TRUE (scanning.pedalEntries().isEmpty());
        EXPECT_TRUE (scanning.control().getKnownPluginList().getBlacklistedFiles().isEmpty());
    }
}

// With no usable helper the scan describes the files itself and still finds all three.
// SCAN_IN_PROCESS is logged once per scan, not once per file, and a tells the reason: 0 when the
// helper file does not exist, 1 when it exists but cannot do the work.
TEST (PluginScan, WithoutAWorkingHelperFilesAreDescribedInTheHostAndTheLogSaysSoOnce)
{
    TempFolder elsewhere;
    const auto notAProgram = elsewhere.addTextFile ("zmox-scan");

    struct Case
    {
        const char* what;
        juce::File helper;
        int reason;   // SCAN_IN_PROCESS a
    };

    const Case cases[] = {
        { "no helper beside the plug-in", elsewhere.folder.getChildFile ("missing/zmox-scan"), 0 },
        { "a helper that cannot be started", notAProgram, 1 },
        { "a helper that runs but never answers", juce::File ("/bin/false"), 1 },
    };

    // Kept apart from elsewhere, so that the text file posing as a helper is not part of the
    // scanned folder. Both folders start from the same process-based name; elsewhere already
    // exists at this point, so this one gets a different name.
    TempFolder folder;
    for (auto* name : { "Alpha", "Gamma", "Zeta" })
        folder.addPlugin (name);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        PluginScanner::Settings settings;
        settings.helper = c.helper;
        settings.lv2Path = juce::FileSearchPath();

        ScanningRack scanning (true, settings);
        EXPECT_EQ (scanning.scan (folder.path()), 3);

        const auto notes = scan_test::events (scanning.control().getEventLog(), EventCode::scanInProcess);
        ASSERT_EQ (notes.size(), 1u);
        EXPECT_EQ (notes.front().a, c.reason);
        EXPECT_TRUE (scanning.pedalEntries().isEmpty());
    }
}

/*
 * Runs real scans over temporary folders of bundles and checks the known list, the blacklist, the
 * event log and the pedal file. Most tests use ScanningRack, which joins a rack to a scanner,
 * counts its started and finished callbacks and pumps the message loop until a scan ends; the
 * cancel button is tested through a real editor. Files are normally described in a helper process,
 * so a plug-in that aborts or hangs leaves the test alive. The pedal file has one static location,
 * so it must be cleared between tests or an old entry would blacklist a file.
 */
#include "editor/PluginChooser.h"
#include "editor/PluginScanner.h"
#include "editor/PluginScanFolders.h"
#include "editor/EditorTestSupport.h"
#include "support/CrashChild.h"

#include <gtest/gtest.h>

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
        PluginScanner::Settings settings;
        settings.helper = juce::File (ZMOX_SCAN_HELPER);
        // The default of 20 s leaves ample room for a slow plug-in that needs 1.5 s; the test with
        // a hanging file passes a shorter limit.
        settings.timeLimitMs = timeLimitMs;
        settings.lv2Path = juce::FileSearchPath();
        return settings;
    }

    /** A rack and its scanner; scans run to completion on the message loop. */
    struct ScanningRack
    {
        // Pass false for freshPedalFile to keep what an earlier crash left in the pedal file. The
        // callbacks capture this, so the object has to stay where it was built.
        explicit ScanningRack (bool freshPedalFile = true, PluginScanner::Settings settings = builtHelper())
            : scanner (std::make_unique<PluginScanner> (rack, std::move (settings)))
        {
            if (freshPedalFile)
                PluginScanner::deadMansPedalFile().deleteFile();
            scanner->onScanStarted = [this] { ++overlayShown; };
            scanner->onScanFinished = [this] { ++overlayHidden; };
        }

        ~ScanningRack()
        {
            // The scanner goes first: a scan still running is cancelled while the rack and its log
            // exist, and before the pedal file is deleted.
            scanner.reset();
            PluginScanner::deadMansPedalFile().deleteFile();
        }

        /** Scans and returns the a of the SCAN_FINISHED it logged. */
        int scan (const juce::String& path)
        {
            // The log keeps the events of earlier scans, so a scan is recognised by one more
            // SCAN_FINISHED than before. On a second scan the count must go from 1 to 2; anything
            // else returns -1, which matches no expected result.
            const auto finishedBefore = scan_test::events (rack.getEventLog(), EventCode::scanFinished).size();
            EXPECT_TRUE (scanner->startPluginScan (path));
            EXPECT_TRUE (scan_test::pumpUntil ([this] { return ! scanner->isScanInProgress(); }));

            const auto finished = scan_test::events (rack.getEventLog(), EventCode::scanFinished);
            if (finished.size() != finishedBefore + 1)
                return -1;
            // b is 0 for a scan that ran to its end and 1 for one that was cancelled.
            EXPECT_EQ (finished.back().b, 0);
            return finished.back().a;
        }

        juce::StringArray menuTexts()
        {
            juce::StringArray texts;
            // The iterator refers to the menu, so the result needs a name that outlives the loop.
            auto built = PluginChooser::buildMenu (rack.getKnownPluginList());
            // Gives lines such as "100 Alpha" for an entry and "1 (disabled) No compatible plugins
            // found" for a notice, so one comparison covers id, state, text and order.
            for (juce::PopupMenu::MenuItemIterator it (built.menu); it.next();)
                texts.add (juce::String (it.getItem().itemID) + (it.getItem().isEnabled ? " " : " (disabled) ")
                           + it.getItem().text);
            return texts;
        }

        juce::StringArray pedalEntries() const
        {
            juce::StringArray lines;
            PluginScanner::deadMansPedalFile().readLines (lines);
            // A pedal file that is missing or holds blank lines counts as having no entries.
            lines.removeEmptyStrings();
            return lines;
        }

        // Declared before the scanner, so it is built first and destroyed last.
        ZMoxRackProcessor rack;
        std::unique_ptr<PluginScanner> scanner;
        int overlayShown = 0, overlayHidden = 0;
    };
}

TEST (PluginScan, ChooserListsScannedPluginsByCaseSensitiveName)
{
    struct Case
    {
        const char* what;
        std::vector<const char*> bundles;
        juce::StringArray expectedMenu;
    };

    // The makers' own names are filtered by the chooser and not by the scan: the last case scans
    // five bundles and shows three. "zmoxrack" and "Z Mox Rack 2" both go, so the filter cannot
    // hang on exact case or spacing.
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

        ScanningRack scanning;
        // Without bundles no scan is run, so the first case sees a list that was never filled.
        if (! c.bundles.empty())
        {
            EXPECT_EQ (scanning.scan (folder.path()), (int) c.bundles.size());
        }

        EXPECT_EQ (scanning.menuTexts(), c.expectedMenu);
    }
}

TEST (PluginScan, RescanningTheSameFolderDoesNotGrowTheList)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    // Two levels down, to show that subfolders are searched as well.
    folder.addPlugin ("Gamma", "nested/deeper");
    folder.addTextFile ("notes.txt");

    ScanningRack scanning;
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    // Each scan reports both plug-ins although they are known already, so the count is of plug-ins
    // found and not of plug-ins added.
    EXPECT_EQ (scanning.scan (folder.path()), 2);

    EXPECT_EQ (scan_test::knownNames (scanning.rack.getKnownPluginList()), juce::StringArray ({ "Alpha", "Gamma" }));
    EXPECT_EQ (scanning.overlayShown, 3);
    EXPECT_EQ (scanning.overlayHidden, 3);
    EXPECT_EQ (scan_test::events (scanning.rack.getEventLog(), EventCode::scanStarted).size(), 3u);
}

TEST (PluginScan, FilesThatFailOrThrowDoNotStopTheScan)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    // Three ways to fail sit between two good bundles: a plain file with a bundle's name, a bundle
    // without a module and a plug-in that throws. Zeta sorts last, so finding it shows that the
    // scan went past them.
    folder.addTextFile ("Broken.vst3");
    folder.addEmptyBundle ("Hollow");
    folder.addPlugin ("ThrowOnScan Fx");
    folder.addPlugin ("Zeta");
    folder.addTextFile ("README");

    ScanningRack scanning;
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    EXPECT_EQ (scan_test::knownNames (scanning.rack.getKnownPluginList()), juce::StringArray ({ "Alpha", "Zeta" }));
    EXPECT_EQ (scanning.overlayHidden, 1);
}

TEST (PluginScan, AFileNamedInThePedalFileIsBlacklistedOnTheNextScan)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    // Beta is a healthy bundle, so nothing but its entry in the pedal file can keep it out of the
    // list.
    const auto culprit = folder.addPlugin ("Beta");

    // Has to come before the pedal file is written, because the constructor deletes that file.
    ScanningRack scanning;

    // What a scan that crashed inside Beta leaves behind.
    ASSERT_TRUE (PluginScanner::deadMansPedalFile().replaceWithText (culprit.getFullPathName()));

    EXPECT_EQ (scanning.scan (folder.path()), 1);
    EXPECT_EQ (scan_test::knownNames (scanning.rack.getKnownPluginList()), juce::StringArray ({ "Alpha" }));
    EXPECT_TRUE (scanning.rack.getKnownPluginList().getBlacklistedFiles().contains (culprit.getFullPathName()));
}

TEST (PluginScan, APluginThatCrashesTheScanIsBlacklistedAfterwards)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    const auto crasher = folder.addPlugin ("CrashOnScan Fx");

    const auto pedalFile = PluginScanner::deadMansPedalFile();
    // Removes any older entry, so that the one found below was written by the child process.
    pedalFile.deleteFile();

    // The crash happens in a scanning process of its own; only the pedal file survives it.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto child = rack_test::runCrashChild (home, { "scan", folder.path().toStdString(),
                                                          pedalFile.getFullPathName().toStdString() });
    EXPECT_TRUE (child.signalled) << "exit code " << child.exitCode;
    EXPECT_EQ (child.signal, SIGABRT);

    EXPECT_TRUE (PluginScanner::deadMansPedalFile().loadFileAsString().contains (crasher.getFullPathName()));

    // With the default argument the constructor would delete the entry this scan is meant to read.
    ScanningRack scanning (false);
    EXPECT_EQ (scanning.scan (folder.path()), 1);
    EXPECT_EQ (scan_test::knownNames (scanning.rack.getKnownPluginList()), juce::StringArray ({ "Alpha" }));
    EXPECT_TRUE (scanning.rack.getKnownPluginList().getBlacklistedFiles().contains (crasher.getFullPathName()));
}

TEST (PluginScan, ClosingTheEditorDuringAScanCancelsIt)
{
    TempFolder folder;
    // Enough bundles that many are still waiting once the first five have been listed.
    for (int i = 0; i < 80; ++i)
        folder.addPlugin ("Fx " + juce::String (i).paddedLeft ('0', 3));

    ScanningRack scanning;
    ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return scanning.rack.getKnownPluginList().getNumTypes() >= 5; }));

    // Destroying the scanner is what closing the editor amounts to here. It must log SCAN_FINISHED
    // itself, with b set to 1 and a holding the number of plug-ins listed so far.
    scanning.scanner.reset();
    const auto scannedWhenClosed = scanning.rack.getKnownPluginList().getNumTypes();

    const auto finished = scan_test::events (scanning.rack.getEventLog(), EventCode::scanFinished);
    ASSERT_EQ (finished.size(), 1u);
    EXPECT_EQ (finished.back().b, 1);
    EXPECT_EQ (finished.back().a, scannedWhenClosed);
    EXPECT_LT (scannedWhenClosed, 80);

    // Nothing left behind keeps scanning or calls into the editor that went away.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    EXPECT_EQ (scanning.rack.getKnownPluginList().getNumTypes(), scannedWhenClosed);
    // The finished callback stays silent on this path, since the editor it would call is going
    // away; cancelScan, by contrast, does call it.
    EXPECT_EQ (scanning.overlayHidden, 0);
}

TEST (PluginScan, TheOverlaysCancelButtonStopsTheScan)
{
    TempFolder folder;
    for (int i = 0; i < 80; ++i)
        folder.addPlugin ("Fx " + juce::String (i).paddedLeft ('0', 3));
    // There is no ScanningRack in this test, so the pedal file is cleared by hand here and again
    // at the end.
    PluginScanner::deadMansPedalFile().deleteFile();

    ZMoxRackProcessor rack;
    auto editor = editor_test::openEditor (rack);
    editor->setSize (1200, 660);
    // getComponentAt skips components that are not visible, so the editor needs a size and
    // visibility before the hit test.
    editor->setVisible (true);
    ASSERT_TRUE (editor->getPluginScanner().startPluginScan (folder.path()));
    ASSERT_TRUE (editor->isScanInProgress());
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return rack.getKnownPluginList().getNumTypes() >= 5; }));

    // The one control the overlay lets a click through to, inside the message box.
    auto& cancel = editor_test::get<juce::Button> (*editor, "scanCancel");
    // The button's centre is converted to the editor's coordinates, which getComponentAt expects.
    const auto centre = editor->getLocalPoint (&cancel, cancel.getLocalBounds().getCentre());
    EXPECT_EQ (editor->getComponentAt (centre), &cancel);
    // triggerClick posts the click, so it takes effect once the loop below runs.
    cancel.triggerClick();

    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! editor->isScanInProgress(); }, 2000));
    const auto finished = scan_test::events (rack.getEventLog(), EventCode::scanFinished);
    ASSERT_EQ (finished.size(), 1u);
    EXPECT_EQ (finished.back().b, 1);
    EXPECT_LT (rack.getKnownPluginList().getNumTypes(), 80);
    EXPECT_EQ (editor_test::find (*editor, "scanOverlay"), nullptr);
    PluginScanner::deadMansPedalFile().deleteFile();
}

TEST (PluginScan, PathsThatNameNothingStartNoScan)
{
    ScanningRack scanning;

    // An empty path, a missing folder and a relative path are each refused at the start, with no
    // event logged and no overlay callback.
    for (const auto& path : { juce::String(), juce::String ("/no/such/folder/zmox"), juce::String ("relative/folder") })
    {
        SCOPED_TRACE (path);
        EXPECT_FALSE (scanning.scanner->startPluginScan (path));
    }

    EXPECT_TRUE (scan_test::events (scanning.rack.getEventLog(), EventCode::scanStarted).empty());
    EXPECT_EQ (scanning.overlayShown, 0);
}

TEST (PluginScan, ALargeFolderScansWhileTheMessageLoopKeepsRunning)
{
    constexpr int bundleCount = 300;
    TempFolder folder;
    for (int i = 0; i < bundleCount; ++i)
        folder.addPlugin ("Copy " + juce::String (i).paddedLeft ('0', 3));

    // Window-system events reach JUCE through file descriptors served by the same event
    // loop as posted messages. A pipe written every 5 ms from another thread stands in for
    // them: if the loop is served between two files, the longest wait for it is about one
    // file's describe time (around 10 ms here), while a scan that kept the loop to itself
    // would keep it waiting for the whole folder (seconds).
    struct Heartbeat
    {
        Heartbeat()
        {
            EXPECT_EQ (pipe (fds), 0);
            // The callback reads until the pipe is empty. On a blocking descriptor that last read
            // would hold up the message loop.
            fcntl (fds[0], F_SETFL, O_NONBLOCK);
            juce::LinuxEventLoop::registerFdCallback (fds[0], [this] (int fd)
            {
                char bytes[64];
                // One call may drain several bytes, so beats counts how often the loop served the
                // pipe and not how many bytes were written.
                while (read (fd, bytes, sizeof (bytes)) > 0) {}

                const auto now = juce::Time::getMillisecondCounterHiRes();
                // Zero marks the first beat, which has no earlier one to measure from.
                if (last > 0.0)
                    longestGapMs = std::max (longestGapMs, now - last);
                last = now;
                ++beats;
            });

            writer = std::thread ([this]
            {
                while (! stop.load())
                {
                    [[maybe_unused]] auto written = write (fds[1], "x", 1);
                    std::this_thread::sleep_for (std::chrono::milliseconds (5));
                }
            });
        }

        ~Heartbeat()
        {
            stop.store (true);
            // The thread must have ended before the pipe is closed, and the callback must be
            // unregistered before its descriptor goes, or the loop would go on polling a closed
            // descriptor.
            writer.join();
            juce::LinuxEventLoop::unregisterFdCallback (fds[0]);
            close (fds[0]);
            close (fds[1]);
        }

        int fds[2] {};
        std::atomic<bool> stop { false };
        std::thread writer;
        double last = 0.0, longestGapMs = 0.0;
        int beats = 0;
    };

    ScanningRack scanning;
    Heartbeat heartbeat;

    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
    EXPECT_EQ (scanning.overlayShown, 1);
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return ! scanning.scanner->isScanInProgress(); }, 300000));
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    const auto rate = bundleCount / seconds;
    std::printf ("[ scan rate ] %d bundles in %.2f s: %.0f bundles/s; event loop served %d times, longest gap %.1f ms\n",
                 bundleCount, seconds, rate, heartbeat.beats, heartbeat.longestGapMs);
    ::testing::Test::RecordProperty ("bundlesPerSecond", (int) rate);
    ::testing::Test::RecordProperty ("longestGapMs", (int) heartbeat.longestGapMs);

    EXPECT_EQ (scanning.rack.getKnownPluginList().getNumTypes(), bundleCount);
    EXPECT_EQ (scanning.overlayHidden, 1);
    // A gap needs two beats. With fewer, longestGapMs would still be 0 and the comparison below
    // would pass without having measured anything.
    ASSERT_GT (heartbeat.beats, 1);
    // A scan that held the message thread would leave one gap as long as the whole scan; one
    // file at a time leaves gaps of a file each. Against the scan's own length, so a busy
    // machine that slows every file alike does not count.
    EXPECT_LT (heartbeat.longestGapMs, 0.5 * seconds * 1000.0);
}

TEST (PluginScan, FilesThatCrashOrHangTheHelperAreLeftOutAndTheScanGoesOn)
{
    struct Case
    {
        const char* bundle;
        bool listed, blacklisted;
    };

    // A crash blacklists the file, while a timeout merely leaves it out. Zeta sorts last and shows
    // that a new helper takes over after each loss.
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
    // The short limit keeps the wait for the hanging bundle near 1.5 s instead of the default 20
    // s.
    ScanningRack scanning (true, builtHelper (limitMs));

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    const auto seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;

    const auto& list = scanning.rack.getKnownPluginList();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle);
        EXPECT_EQ (list.getTypeForFile (paths[c.bundle]) != nullptr, c.listed);
        EXPECT_EQ (list.getBlacklistedFiles().contains (paths[c.bundle]), c.blacklisted);
    }

    const auto crashes = scan_test::events (scanning.rack.getEventLog(), EventCode::scanCrashed);
    // One for the bundle that aborts and one for the bundle that throws: an uncaught exception
    // ends in std::terminate, which aborts, so both report SIGABRT.
    ASSERT_EQ (crashes.size(), 2u);
    for (const auto& crash : crashes)
        EXPECT_EQ (crash.a, SIGABRT);

    const auto timeouts = scan_test::events (scanning.rack.getEventLog(), EventCode::scanTimedOut);
    ASSERT_EQ (timeouts.size(), 1u);
    std::printf ("[ hang ] skipped after %.2f s (limit %.1f s); whole scan %.2f s\n",
                 timeouts.front().f, limitMs / 1000.0, seconds);
    // f is the time in seconds after which the file was given up. With a limit of 1.5 s it has to
    // lie from 1.5 up to 3.5, the extra 2 s allowing for a busy machine.
    EXPECT_GE (timeouts.front().f, limitMs / 1000.0f);
    EXPECT_LT (timeouts.front().f, limitMs / 1000.0f + 2.0f);

    // Losing a helper must not switch the scan to describing files in the host, where the next
    // crash would end this process.
    EXPECT_TRUE (scan_test::events (scanning.rack.getEventLog(), EventCode::scanInProcess).empty());
    // Zombies are counted too, so the helpers must have been reaped and not just killed.
    EXPECT_EQ (scan_test::helpersAlive(), 0);
    // An entry left here would blacklist its file on the next scan, even the hanging one that is
    // to be tried again.
    EXPECT_TRUE (scanning.pedalEntries().isEmpty());
}

TEST (PluginScan, TheMessageThreadKeepsServingWhileASlowFileIsDescribed)
{
    TempFolder folder;
    const auto slow = folder.addPlugin ("SlowOnScan Fx");
    folder.addPlugin ("Alpha");

    // JUCE delivers timer callbacks on the message thread, so a long gap between ticks means that
    // something held that thread.
    struct Ticker : juce::Timer
    {
        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (last > 0.0)
                longestGapMs = std::max (longestGapMs, now - last);
            last = now;
            ++ticks;
        }

        double last = 0.0, longestGapMs = 0.0;
        int ticks = 0;
    };

    ScanningRack scanning;
    Ticker ticker;
    ticker.startTimer (10);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (scanning.scan (folder.path()), 2);
    const auto ms = juce::Time::getMillisecondCounterHiRes() - start;
    ticker.stopTimer();

    std::printf ("[ slow file ] scan took %.0f ms; a 10 ms timer ticked %d times, longest gap %.1f ms\n",
                 ms, ticker.ticks, ticker.longestGapMs);
    EXPECT_TRUE (scanning.rack.getKnownPluginList().getTypeForFile (slow.getFullPathName()) != nullptr);
    // Proves that the slow plug-in really took its 1.5 s; a faster scan would make the timer
    // checks meaningless. The tick check grows with the time taken: at 2000 ms a 10 ms timer could
    // tick 200 times, and more than 50 are required.
    ASSERT_GE (ms, 1500.0);
    // Described in the host, the slow file alone would hold the thread for 1.5 s.
    EXPECT_GT (ticker.ticks, (int) (ms / 10.0 / 4.0));
    // A third of the slow file's own time, so describing it on this thread would fail here.
    EXPECT_LT (ticker.longestGapMs, 500.0);
}

TEST (PluginScan, CancellingOrClosingWhileAHelperDescribesKillsIt)
{
    for (const bool closeEditor : { false, true })
    {
        SCOPED_TRACE (closeEditor ? "editor closed" : "scan cancelled");
        TempFolder folder;
        const auto hang = folder.addPlugin ("HangOnScan Fx");

        ScanningRack scanning;
        ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
        // Waits until the helper process exists, so that the request arrives while a file is being
        // described.
        ASSERT_TRUE (scan_test::pumpUntil ([] { return scan_test::helpersAlive() == 1; }, 10000));
        // The file is named in the pedal file while it is being described, so a crash at this
        // moment would leave its name behind.
        EXPECT_TRUE (scanning.pedalEntries().contains (hang.getFullPathName()));

        const auto start = juce::Time::getMillisecondCounterHiRes();
        if (closeEditor)
            scanning.scanner.reset();
        else
            scanning.scanner->cancelScan();

        // After a close the scanner pointer is null and must be tested first. After cancelScan the
        // scan may need the message loop to wind down.
        EXPECT_TRUE (scan_test::pumpUntil ([&] { return scanning.scanner == nullptr || ! scanning.scanner->isScanInProgress(); }, 2000));
        std::printf ("[ cancel ] helper gone %.0f ms after the request\n", juce::Time::getMillisecondCounterHiRes() - start);

        const auto finished = scan_test::events (scanning.rack.getEventLog(), EventCode::scanFinished);
        ASSERT_EQ (finished.size(), 1u);
        EXPECT_EQ (finished.back().b, 1);
        EXPECT_EQ (scanning.overlayHidden, closeEditor ? 0 : 1);
        EXPECT_EQ (scan_test::helpersAlive(), 0);
        // The file was interrupted and not at fault, so it is neither left in the pedal file nor
        // blacklisted.
        EXPECT_TRUE (scanning.pedalEntries().isEmpty());
        EXPECT_TRUE (scanning.rack.getKnownPluginList().getBlacklistedFiles().isEmpty());
    }
}

TEST (PluginScan, WithoutAWorkingHelperFilesAreDescribedInTheHostAndTheLogSaysSoOnce)
{
    // A folder of its own, so the file posing as a helper is not among those scanned.
    TempFolder elsewhere;
    const auto notAProgram = elsewhere.addTextFile ("zmox-scan");

    struct Case
    {
        const char* what;
        juce::File helper;
        // 0 when the helper file does not exist, 1 when it exists but cannot be started or gives
        // no answer.
        int reason;   // SCAN_IN_PROCESS a
    };

    const Case cases[] = {
        { "no helper beside the plug-in", elsewhere.folder.getChildFile ("missing/zmox-scan"), 0 },
        { "a helper that cannot be started", notAProgram, 1 },
        { "a helper that runs but never answers", juce::File ("/bin/false"), 1 },
    };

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
        // All three plug-ins are found even so, because the scan falls back to describing them in
        // this process.
        EXPECT_EQ (scanning.scan (folder.path()), 3);

        const auto notes = scan_test::events (scanning.rack.getEventLog(), EventCode::scanInProcess);
        // One note for the whole scan, although three files were described in the host.
        ASSERT_EQ (notes.size(), 1u);
        EXPECT_EQ (notes.front().a, c.reason);
        EXPECT_TRUE (scanning.pedalEntries().isEmpty());
    }
}

#include "editor/PluginChooser.h"
#include "editor/PluginScanner.h"
#include "editor/PluginScanFolders.h"
#include "support/CrashChild.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using scan_test::TempFolder;
using zmox::EventCode;

namespace
{
    /** A rack and its scanner; scans run to completion on the message loop. */
    struct ScanningRack
    {
        explicit ScanningRack (bool freshPedalFile = true)
        {
            if (freshPedalFile)
                PluginScanner::deadMansPedalFile().deleteFile();
            scanner->onScanStarted = [this] { ++overlayShown; };
            scanner->onScanFinished = [this] { ++overlayHidden; };
        }

        ~ScanningRack()
        {
            scanner.reset();
            PluginScanner::deadMansPedalFile().deleteFile();
        }

        /** Scans and returns the a of the SCAN_FINISHED it logged. */
        int scan (const juce::String& path)
        {
            const auto finishedBefore = scan_test::events (rack.getEventLog(), EventCode::scanFinished).size();
            EXPECT_TRUE (scanner->startPluginScan (path));
            EXPECT_TRUE (scan_test::pumpUntil ([this] { return ! scanner->isScanInProgress(); }));

            const auto finished = scan_test::events (rack.getEventLog(), EventCode::scanFinished);
            if (finished.size() != finishedBefore + 1)
                return -1;
            EXPECT_EQ (finished.back().b, 0);
            return finished.back().a;
        }

        juce::StringArray menuTexts()
        {
            juce::StringArray texts;
            auto built = PluginChooser::buildMenu (rack.getKnownPluginList());
            for (juce::PopupMenu::MenuItemIterator it (built.menu); it.next();)
                texts.add (juce::String (it.getItem().itemID) + (it.getItem().isEnabled ? " " : " (disabled) ")
                           + it.getItem().text);
            return texts;
        }

        ZMoxRackProcessor rack;
        std::unique_ptr<PluginScanner> scanner = std::make_unique<PluginScanner> (rack);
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
        if (! c.bundles.empty())
            EXPECT_EQ (scanning.scan (folder.path()), (int) c.bundles.size());

        EXPECT_EQ (scanning.menuTexts(), c.expectedMenu);
    }
}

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

    EXPECT_EQ (scan_test::knownNames (scanning.rack.getKnownPluginList()), juce::StringArray ({ "Alpha", "Gamma" }));
    EXPECT_EQ (scanning.overlayShown, 3);
    EXPECT_EQ (scanning.overlayHidden, 3);
    EXPECT_EQ (scan_test::events (scanning.rack.getEventLog(), EventCode::scanStarted).size(), 3u);
}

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
    EXPECT_EQ (scan_test::knownNames (scanning.rack.getKnownPluginList()), juce::StringArray ({ "Alpha", "Zeta" }));
    EXPECT_EQ (scanning.overlayHidden, 1);
}

TEST (PluginScan, AFileNamedInThePedalFileIsBlacklistedOnTheNextScan)
{
    TempFolder folder;
    folder.addPlugin ("Alpha");
    const auto culprit = folder.addPlugin ("Beta");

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
    pedalFile.deleteFile();

    // The crash happens in a scanning process of its own; only the pedal file survives it.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto child = rack_test::runCrashChild (home, { "scan", folder.path().toStdString(),
                                                          pedalFile.getFullPathName().toStdString() });
    EXPECT_TRUE (child.signalled) << "exit code " << child.exitCode;
    EXPECT_EQ (child.signal, SIGABRT);

    EXPECT_TRUE (PluginScanner::deadMansPedalFile().loadFileAsString().contains (crasher.getFullPathName()));

    ScanningRack scanning (false);
    EXPECT_EQ (scanning.scan (folder.path()), 1);
    EXPECT_EQ (scan_test::knownNames (scanning.rack.getKnownPluginList()), juce::StringArray ({ "Alpha" }));
    EXPECT_TRUE (scanning.rack.getKnownPluginList().getBlacklistedFiles().contains (crasher.getFullPathName()));
}

TEST (PluginScan, ClosingTheEditorDuringAScanCancelsIt)
{
    TempFolder folder;
    for (int i = 0; i < 80; ++i)
        folder.addPlugin ("Fx " + juce::String (i).paddedLeft ('0', 3));

    ScanningRack scanning;
    ASSERT_TRUE (scanning.scanner->startPluginScan (folder.path()));
    ASSERT_TRUE (scan_test::pumpUntil ([&] { return scanning.rack.getKnownPluginList().getNumTypes() >= 5; }));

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
    EXPECT_EQ (scanning.overlayHidden, 0);
}

TEST (PluginScan, PathsThatNameNothingStartNoScan)
{
    ScanningRack scanning;

    for (const juce::String path : { juce::String(), juce::String ("/no/such/folder/zmox"), juce::String ("relative/folder") })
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
            fcntl (fds[0], F_SETFL, O_NONBLOCK);
            juce::LinuxEventLoop::registerFdCallback (fds[0], [this] (int fd)
            {
                char bytes[64];
                while (read (fd, bytes, sizeof (bytes)) > 0) {}

                const auto now = juce::Time::getMillisecondCounterHiRes();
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
    ASSERT_GT (heartbeat.beats, 1);
    // A scan that held the message thread would leave one gap as long as the whole scan; one
    // file at a time leaves gaps of a file each. Against the scan's own length, so a busy
    // machine that slows every file alike does not count.
    EXPECT_LT (heartbeat.longestGapMs, 0.5 * seconds * 1000.0);
}

// The crash hook: real crashes of a child process, and the handlers it borrows from the process.

#include "core/ZMoxRackProcessor.h"
#include "diagnostics/CrashHook.h"
#include "support/CrashChild.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <thread>

using namespace rack_test;

namespace
{
    juce::File childReports (const juce::File& home)
    {
        return home.getChildFile ("Documents/zMox/Diagnostics/Deza");
    }

    // Gives each test an emptied home folder for the child process, inside the scratch folder, so
    // that reports are looked for there and not among this process's own.
    struct CrashChildHome : CleanUserFolders
    {
        void SetUp() override
        {
            CleanUserFolders::SetUp();
            home = scratch().getChildFile ("child-home");
            home.deleteRecursively();
            // Documents exists by default; the test of a fresh account deletes it again.
            home.getChildFile ("Documents").createDirectory();
        }

        juce::File home;
    };

    struct sigaction currentAction (int signalNumber)
    {
        // With a null new action sigaction only reads the handler in place and changes nothing.
        struct sigaction action {};
        sigaction (signalNumber, nullptr, &action);
        return action;
    }

    // Does nothing, as only its address matters: the tests compare it with the handler currently
    // installed.
    void hostHandler (int) {}

    // An alternate signal stack belongs to one thread, so this must be called on the thread in
    // question. A null first argument only queries, and SS_DISABLE is set when the thread has
    // none.
    bool callingThreadHasASignalStack()
    {
        stack_t current {};
        return sigaltstack (nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
    }
}

using CrashReports = CrashChildHome;

TEST_F (CrashReports, CrashWritesAReportForEveryLiveInstance)
{
    const auto reports = childReports (home);
    reports.createDirectory();
    // Only instance 0 finds an earlier report under its name, so the run covers both a report that
    // has to be rotated and one that does not.
    reports.getChildFile ("zMoxRack_0_CRASH.txt").replaceWithText ("the crash before");

    const auto result = runCrashChild (home, { "2", "segv" });
    EXPECT_TRUE (result.signalled);
    EXPECT_EQ (result.signal, SIGSEGV) << "the process still ends the way the crash would end it";

    for (int n : { 0, 1 })
    {
        const auto file = reports.getChildFile ("zMoxRack_" + juce::String (n) + "_CRASH.txt");
        ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName();

        const auto bytes = fileBytes (file);
        EXPECT_TRUE (onlyCrLfLineBreaks (bytes));
        const auto text = file.loadFileAsString();
        EXPECT_TRUE (text.startsWith ("Run started: "));
        EXPECT_TRUE (text.contains ("\r\nReason:      CRASH\r\n\r\n=== zMox Deza Diagnostics ===\r\n"));
        EXPECT_TRUE (text.contains ("APP_STARTED a=0 b=0"));
        // The value of a differs between the instances, so a report written from the other one's
        // log would fail here.
        EXPECT_TRUE (text.contains ("PLUGIN_LOADED a=" + juce::String (n) + " b=0")) << "each instance reports its own log";
        EXPECT_TRUE (text.endsWith ("--- End ---\r\n"));
    }

    EXPECT_EQ (reports.getChildFile ("zMoxRack_0_CRASH_prev.txt").loadFileAsString(), "the crash before");
    EXPECT_FALSE (reports.getChildFile ("zMoxRack_1_CRASH_prev.txt").exists());
    EXPECT_FALSE (reports.getChildFile ("zMoxRack_2_CRASH.txt").exists());

    // No temporary file is left behind by the crash path.
    EXPECT_EQ (reports.findChildFiles (juce::File::findFiles, false, "*").size(), 3);
}

TEST_F (CrashReports, StackOverflowWritesAReportForEveryLiveInstance)
{
    // The signal comes with no stack left to run a handler on: on the thread that started the
    // racks, and on a thread of the host's that has run their blocks.
    for (const char* how : { "overflow", "overflow-audio" })
    {
        SCOPED_TRACE (how);
        // Without this the first round's reports would still be there and satisfy the second
        // round's checks.
        childReports (home).deleteRecursively();

        const auto result = runCrashChild (home, { "2", how });
        EXPECT_TRUE (result.signalled);
        EXPECT_EQ (result.signal, SIGSEGV);

        for (int n : { 0, 1 })
        {
            const auto file = childReports (home).getChildFile ("zMoxRack_" + juce::String (n) + "_CRASH.txt");
            ASSERT_TRUE (file.existsAsFile()) << file.getFullPathName();
            // The closing line is the last thing in a report, so finding it shows that the writing
            // was not cut short.
            EXPECT_TRUE (file.loadFileAsString().endsWith ("--- End ---\r\n"));
        }
    }
}

TEST_F (CrashReports, HostsOwnCrashHandlerStillRunsAfterTheReports)
{
    // After an overflow the host's handler runs on the signal stack the reports were written on.
    for (const char* how : { "segv", "abort", "overflow" })
    {
        SCOPED_TRACE (how);
        childReports (home).deleteRecursively();
        // A file left by the previous round would pass for this round's handler having run.
        home.getChildFile ("host-crash-reporter.txt").deleteFile();

        const auto result = runCrashChild (home, { "1", how, "chain" });
        // An ordinary exit with code 42, instead of a death by signal, shows that the process
        // ended through the chained handler and not through the signal's default action.
        EXPECT_FALSE (result.signalled);
        EXPECT_EQ (result.exitCode, 42);
        EXPECT_EQ (home.getChildFile ("host-crash-reporter.txt").loadFileAsString(), "reports were written first");
        EXPECT_TRUE (childReports (home).getChildFile ("zMoxRack_0_CRASH.txt").existsAsFile());
    }
}

TEST_F (CrashReports, ReportIsWrittenInAHomeWithNoDocumentsFolderYet)
{
    // A fresh account: the rack's first crash is also the first thing to need the folder.
    home.getChildFile ("Documents").deleteRecursively();

    const auto result = runCrashChild (home, { "1", "segv" });
    EXPECT_TRUE (result.signalled);
    EXPECT_EQ (result.signal, SIGSEGV);

    const auto report = childReports (home).getChildFile ("zMoxRack_0_CRASH.txt");
    ASSERT_TRUE (report.existsAsFile());
    EXPECT_TRUE (report.loadFileAsString().endsWith ("--- End ---\r\n"));
}

TEST_F (CrashReports, AbortEndsTheProcessWithItsOwnSignal)
{
    const auto result = runCrashChild (home, { "1", "abort" });
    EXPECT_TRUE (result.signalled);
    // The signal has to be the one raised: ending every crash with SIGSEGV would pass the other
    // tests but fail here.
    EXPECT_EQ (result.signal, SIGABRT);
    EXPECT_TRUE (childReports (home).getChildFile ("zMoxRack_0_CRASH.txt").existsAsFile());
}

// Runs in the test process itself and raises no signal; it only reads which handler is installed
// for SIGSYS as instances come and go. The host's handler goes in before the first instance,
// because what the hook finds at that point is what it has to put back.
TEST (CrashHook, InstalledOnceWhileInstancesLiveAndPreviousHandlersComeBack)
{
    struct sigaction host {};
    host.sa_handler = hostHandler;
    sigemptyset (&host.sa_mask);
    struct sigaction original {};
    ASSERT_EQ (sigaction (SIGSYS, &host, &original), 0);

    {
        auto first = std::make_unique<ZMoxRackProcessor>();
        EXPECT_TRUE (zmox::ScopedCrashHook::isInstalled());
        const auto ours = currentAction (SIGSYS);
        EXPECT_NE (ours.sa_handler, &hostHandler);

        {
            ZMoxRackProcessor second;
            // An unchanged handler after the second instance matters for the hook: taking its own
            // handler for the previous one would lose the host's.
            EXPECT_EQ (currentAction (SIGSYS).sa_handler, ours.sa_handler) << "installed once for the process";
        }

        // The second instance has just been destroyed, and its end must not remove the hook while
        // the first is alive.
        EXPECT_EQ (currentAction (SIGSYS).sa_handler, ours.sa_handler) << "still one instance alive";
        first.reset();
    }

    EXPECT_FALSE (zmox::ScopedCrashHook::isInstalled());
    EXPECT_EQ (currentAction (SIGSYS).sa_handler, &hostHandler);

    // Installed again by a later instance, it still hands on to the host's handler.
    {
        ZMoxRackProcessor again;
        // A second round of install and remove, which would fail if the hook kept stale state from
        // the first.
        EXPECT_NE (currentAction (SIGSYS).sa_handler, &hostHandler);
    }
    EXPECT_EQ (currentAction (SIGSYS).sa_handler, &hostHandler);

    // Gives the test process back the action it started with, so that later tests do not inherit
    // hostHandler.
    sigaction (SIGSYS, &original, nullptr);
}

using SignalStacks = CleanUserFolders;

TEST_F (SignalStacks, TheMessageThreadGetsOneAtTheFirstTickWhereverTheRackWasCreated)
{
    // A host that creates the rack on a thread of its own and runs its timer on the message thread.
    zmox::EventLog log;
    // Declared outside both threads because one creates the object and the other ticks it. It
    // comes after the log, so it is destroyed before the log it was given.
    std::unique_ptr<zmox::DiagnosticsFiles> files;
    bool creatorHasOne = false;
    std::thread creator ([&]
    {
        files = std::make_unique<zmox::DiagnosticsFiles> (log, [] { return zmox::StreamInfo {}; });
        creatorHasOne = callingThreadHasASignalStack();
    });
    // The join has to come before the flag is read: it is a plain bool written by the other
    // thread.
    creator.join();
    EXPECT_TRUE (creatorHasOne);

    // Both start at the opposite of what is expected, so the checks cannot pass on values the
    // thread did not write.
    bool before = true, after = false;
    std::thread messageThread ([&]
    {
        // Measured on the same thread just before the tick, so that the stack found afterwards can
        // only have come from timerTick.
        before = callingThreadHasASignalStack();
        files->timerTick();
        after = callingThreadHasASignalStack();
    });
    messageThread.join();

    EXPECT_FALSE (before);
    EXPECT_TRUE (after);
}

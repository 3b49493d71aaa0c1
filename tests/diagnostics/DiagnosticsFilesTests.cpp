// The report files: when they are written, their content and their rotation, on real files
// in the private home.

#include "core/ZMoxRackProcessor.h"
#include "diagnostics/DiagnosticsFiles.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    // A missing or empty file gives an empty array, because loadFileAsString then returns an empty
    // string. The trailing line break is trimmed first, so the last entry is the last line of text
    // and a test can count back from the end.
    juce::StringArray fileLines (const juce::File& file)
    {
        juce::StringArray lines;
        lines.addLines (file.loadFileAsString().trimEnd());
        return lines;
    }

    // A log and its report writer with no processor around them, so the test alone decides which
    // events exist and "Total events: 1" means exactly the one it logged. The log must stay
    // declared above files: members are destroyed in reverse order, so the log outlives the writer
    // that refers to it.
    struct Instance
    {
        zmox::EventLog log;
        // These stream figures reach the report text; the crash test passes the same 48000 Hz and
        // 256 samples when it builds its comparison.
        zmox::DiagnosticsFiles files { log, [] { return zmox::StreamInfo { 48000.0, 256, {} }; } };

        juce::File rolling() const   { return files.getFile ("_diag.txt"); }
        juce::File crash() const     { return files.getFile ("_CRASH.txt"); }
    };

    // A fresh Instance has written nothing yet, so the folder may have to be created first. A
    // failing ASSERT_TRUE leaves just this helper; the calling test carries on.
    void put (const juce::File& file, const juce::String& text)
    {
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.replaceWithText (text));
    }
}

using DiagnosticsFiles = CleanUserFolders;

TEST_F (DiagnosticsFiles, NothingIsWrittenBeforeTheFirstTick)
{
    ZMoxRackProcessor rack;
    const auto file = rack.getControl().getDiagnosticsFiles().getFile ("_diag.txt");
    EXPECT_EQ (file.getParentDirectory(), diagnosticsFolder());
    EXPECT_EQ (file.getFileName(), "zMoxRack_" + juce::String (rack.getControl().getDiagnosticsFiles().getInstanceNumber()) + "_diag.txt");

    // An explicit ordinary write is refused as well until a tick has come, and the return value
    // says so.
    EXPECT_FALSE (rack.getControl().getDiagnosticsFiles().writeDiagnosticsFile (false));
    EXPECT_FALSE (file.exists());

    rack.getControl().getDiagnosticsFiles().timerTick();
    ASSERT_TRUE (file.existsAsFile());

    // Checked on the raw bytes, since reading the file as text could hide a byte order mark or the
    // kind of line break.
    const auto bytes = fileBytes (file);
    EXPECT_NE (bytes.substr (0, 3), "\xEF\xBB\xBF");
    EXPECT_TRUE (onlyCrLfLineBreaks (bytes));

    const auto lines = fileLines (file);
    const std::regex clock (R"([1-9][0-9]? [A-Z][a-z]{2} [0-9]{4} (1[0-2]|[1-9]):[0-5][0-9]:[0-5][0-9][ap]m)");
    ASSERT_GE (lines.size(), 6);
    EXPECT_TRUE (lines[0].startsWith ("Run started: "));
    // Both labels are 13 characters wide, "Written:" being padded to match "Run started: ", so the
    // same cut leaves the bare clock text in either line.
    EXPECT_TRUE (std::regex_match (lines[0].substring (13).toStdString(), clock)) << lines[0];
    EXPECT_TRUE (lines[1].startsWith ("Written:     "));
    EXPECT_TRUE (std::regex_match (lines[1].substring (13).toStdString(), clock)) << lines[1];
    EXPECT_EQ (lines[2], "Reason:      rolling");
    EXPECT_EQ (lines[3], "");
    EXPECT_EQ (lines[4], "=== zMox Deza Diagnostics ===");
    // The first event comes within a few milliseconds of the log's start; how many depends on the machine.
    const std::regex started (R"(\[0\.0[0-9]s\] APP_STARTED a=0 b=0)");
    EXPECT_TRUE (std::any_of (lines.begin(), lines.end(), [&] (const juce::String& line)
                              { return std::regex_match (line.toStdString(), started); }))
        << lines.joinIntoString ("\n");
    // The rack was not prepared in this test, so these are the stream figures it reports before a
    // host has set any.
    EXPECT_TRUE (lines.contains ("Sample Rate: 44100 Hz"));
    EXPECT_TRUE (lines.contains ("Block Size: 512"));
}

TEST_F (DiagnosticsFiles, IdenticalTicksWriteOnceAndANewEventWritesAgain)
{
    Instance instance;
    instance.files.timerTick();
    ASSERT_TRUE (instance.rolling().existsAsFile());

    // With the file gone, its absence after the next tick proves that nothing was written;
    // comparing contents could not tell a skipped write from an identical one.
    ASSERT_TRUE (instance.rolling().deleteFile());
    instance.files.timerTick();
    EXPECT_FALSE (instance.rolling().exists()) << "an unchanged report is not written again";

    instance.log.logEvent (EventCode::engineReset);
    instance.files.timerTick();
    ASSERT_TRUE (instance.rolling().existsAsFile());
    EXPECT_TRUE (fileLines (instance.rolling()).contains ("Total events: 1"));
}

TEST_F (DiagnosticsFiles, FirstRollingWriteOfALifeMovesThePreviousRunsReportAside)
{
    Instance instance;
    put (instance.rolling(), "report of the previous run");
    put (instance.files.getFile ("_diag_prev.txt"), "report of the run before");

    instance.files.timerTick();
    EXPECT_EQ (instance.files.getFile ("_diag_prev.txt").loadFileAsString(), "report of the previous run");
    EXPECT_TRUE (instance.rolling().loadFileAsString().startsWith ("Run started: "));

    // The event is needed because an unchanged report would be skipped, and the check that a
    // second write does not rotate would prove nothing.
    instance.log.logEvent (EventCode::engineReset);
    instance.files.timerTick();
    EXPECT_EQ (instance.files.getFile ("_diag_prev.txt").loadFileAsString(), "report of the previous run")
        << "later writes in the same life do not rotate";
    EXPECT_TRUE (fileLines (instance.rolling()).contains ("Total events: 1"));
}

TEST_F (DiagnosticsFiles, CrashReportIsAlwaysWrittenAndKeepsTheOneBefore)
{
    Instance instance;
    instance.log.logEvent (EventCode::pluginFaulted, 3, 0);
    put (instance.crash(), "older crash");
    put (instance.files.getFile ("_CRASH_prev.txt"), "much older crash");

    // No tick has come before this call: unlike an ordinary write, the crash write does not wait
    // for one.
    ASSERT_TRUE (instance.files.writeDiagnosticsFile (true));
    EXPECT_EQ (instance.files.getFile ("_CRASH_prev.txt").loadFileAsString(), "older crash");

    const auto bytes = fileBytes (instance.crash());
    EXPECT_TRUE (onlyCrLfLineBreaks (bytes));
    auto lines = fileLines (instance.crash());
    ASSERT_GE (lines.size(), 5);
    EXPECT_TRUE (lines[0].startsWith ("Run started: "));
    EXPECT_TRUE (lines[1].startsWith ("Written:     "));
    EXPECT_EQ (lines[2], "Reason:      CRASH");
    EXPECT_EQ (lines[3], "");

    // The body is the report an ordinary write would make, line for line.
    const auto report = zmox::buildDiagnosticsReport (instance.log, "zMox Deza", "1.0", 48000.0, 256);
    juce::StringArray body;
    body.addLines (report.trimEnd());
    // Drops the three heading lines and the blank one, leaving the body. Joining both sides with
    // the same break then takes the file's CR LF out of the comparison.
    lines.removeRange (0, 4);
    EXPECT_EQ (lines.joinIntoString ("\n"), body.joinIntoString ("\n"));

    EXPECT_FALSE (instance.rolling().exists()) << "a crash report does not stand in for the rolling one";
}

TEST_F (DiagnosticsFiles, DestructionWritesTheLastReportOnlyAfterATick)
{
    // Declared outside the blocks because the path has to be looked at after the rack that
    // supplied it is gone.
    juce::File rolling;
    {
        ZMoxRackProcessor rack;
        rolling = rack.getControl().getDiagnosticsFiles().getFile ("_diag.txt");
    }
    EXPECT_FALSE (rolling.exists());

    {
        ZMoxRackProcessor rack;
        rolling = rack.getControl().getDiagnosticsFiles().getFile ("_diag.txt");
        rack.getControl().getDiagnosticsFiles().timerTick();
        rack.getControl().getEventLog().logEvent (EventCode::engineReset);
    }

    const auto lines = fileLines (rolling);
    ASSERT_FALSE (lines.isEmpty());
    // The closing marker is the last line, so the event logged last stands one above it.
    EXPECT_TRUE (lines[lines.size() - 2].contains ("CLEAN_EXIT")) << lines.joinIntoString ("\n");
}

TEST_F (DiagnosticsFiles, SixtyFourLiveInstancesAtMostAndNumbersAreReused)
{
    const int alreadyLive = zmox::DiagnosticsFiles::countLiveInstances();
    std::vector<std::unique_ptr<Instance>> instances;
    // With none alive beforehand this makes 65 objects: 64 take a number and the last finds none
    // free.
    for (int i = alreadyLive; i < 65; ++i)
        instances.push_back (std::make_unique<Instance>());

    EXPECT_EQ (zmox::DiagnosticsFiles::countLiveInstances(), 64);
    auto& extra = *instances.back();
    // An instance without a number is not counted as live and reports -1, yet it still gets a
    // usable file name, with 0 in place of the number.
    EXPECT_EQ (extra.files.getInstanceNumber(), -1);
    EXPECT_EQ (extra.files.getFile ("_diag.txt").getFileName(), "zMoxRack_0_diag.txt");

    std::set<int> numbers;
    for (size_t i = 0; i + 1 < instances.size(); ++i)
        numbers.insert (instances[i]->files.getInstanceNumber());
    EXPECT_EQ (numbers.size(), instances.size() - 1);

    const int freed = instances[3]->files.getInstanceNumber();
    instances.erase (instances.begin() + 3);
    EXPECT_EQ (zmox::DiagnosticsFiles::countLiveInstances(), 63);
    Instance again;
    EXPECT_EQ (again.files.getInstanceNumber(), freed);
}

TEST_F (DiagnosticsFiles, UnwritableFolderFailsQuietlyAndLaterWritesCatchUp)
{
    // A file where the folder should be: nothing under it can be created, from the start on.
    put (documentsFolder().getChildFile ("zMox/Diagnostics"), "in the way");
    // Built after the obstacle is in place, so construction has to cope with it too.
    Instance instance;

    instance.files.timerTick();
    EXPECT_FALSE (instance.rolling().exists());

    documentsFolder().getChildFile ("zMox/Diagnostics").deleteFile();
    // The failed attempt still counts as this report's turn, so a free path alone does not bring
    // the file back; the text has to change first.
    instance.files.timerTick();
    EXPECT_FALSE (instance.rolling().exists()) << "the same report is not tried again";

    instance.log.logEvent (EventCode::engineReset);
    instance.files.timerTick();
    EXPECT_TRUE (instance.rolling().existsAsFile());
}

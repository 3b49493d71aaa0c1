// The Standalone application as a user starts it: a program of its own, not a plug-in.

#include "support/RackTestUtils.h"
#include "support/ToolRun.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace rack_test;

TEST (Standalone, FindsTheScanHelperBesideItself)
{
    // Without the helper beside it, the application describes plug-ins in its own process, and
    // a plug-in that crashes while being described takes the application down.
    const juce::File app { ZMOX_STANDALONE_APP };
    ASSERT_TRUE (app.existsAsFile());
    const auto helper = app.getSiblingFile ("zmox-scan");
    EXPECT_TRUE (helper.existsAsFile()) << "no helper beside " << app.getFullPathName();

    const auto report = diagnosticsFolder().getChildFile ("zMoxRack_0_diag.txt");
    diagnosticsFolder().getChildFile ("zMox").deleteRecursively();
    report.deleteFile();

    const auto logs = privateHome().getChildFile ("standalone-logs");
    ASSERT_TRUE (logs.createDirectory());
    const auto process = startTool (app.getFullPathName().toRawUTF8(), {}, logs);
    ASSERT_NE (process.pid, 0);

    // The application writes its first report once its rack has started.
    const bool written = pumpUntil ([&] { return report.loadFileAsString().contains ("\nScanner: "); });
    kill (process.pid, SIGTERM);
    finishTool (process, 30);
    ASSERT_TRUE (written) << "no report from the application";

    juce::StringArray lines;
    report.readLines (lines);
    EXPECT_TRUE (lines.contains ("Scanner: " + helper.getFullPathName())) << lines.joinIntoString ("\n");
}

// Every file the rack writes: UTF-8 without a mark, CR LF, and never half written.

#include "diagnostics/AtomicTextFile.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace rack_test;
using zmox::AtomicTextFile;

using AtomicTextFiles = CleanUserFolders;

TEST (AtomicTextFile, EveryLineBreakBecomesCrLf)
{
    // The fifth case mixes all three kinds: "\r\r\n\n" is a lone CR, a CR LF pair and a lone LF,
    // so three breaks come out. A pair must count as one break, or the second case would double
    // its lines.
    const struct { const char* in; const char* out; } cases[] = {
        { "a\nb", "a\r\nb" },
        { "a\r\nb\r\n", "a\r\nb\r\n" },
        { "a\rb", "a\r\nb" },
        { "\n\n", "\r\n\r\n" },
        { "\r\r\n\n", "\r\n\r\n\r\n" },
        { "none", "none" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (AtomicTextFile::withCrLfLineBreaks (c.in), c.out) << c.in;
}

TEST_F (AtomicTextFiles, WritesUtf8WithoutAMarkAndReplacesTheTarget)
{
    const auto target = scratch().getChildFile ("text.txt");
    // The old text is longer so that a write over it in place would leave its tail behind and fail
    // the byte comparison below.
    ASSERT_TRUE (target.replaceWithText ("old content that is longer than the new one"));

    // The literal is split before the "e" because a hex escape takes every hex digit that follows
    // it, so "\x9fe" would be read as one number.
    ASSERT_TRUE (AtomicTextFile::write (target, juce::String::fromUTF8 ("gr\xc3\xbc\xc3\x9f" "e\nzwei")));
    EXPECT_EQ (fileBytes (target), "gr\xc3\xbc\xc3\x9f" "e\r\nzwei");
    EXPECT_EQ (scratch().findChildFiles (juce::File::findFiles, false).size(), 1) << "no temporary file is left";
}

TEST_F (AtomicTextFiles, FailedWriteLeavesEveryFileAsItWas)
{
    // The target's name is taken by a folder: the final rename fails after the text was written.
    const auto blocked = scratch().getChildFile ("blocked.txt");
    ASSERT_TRUE (blocked.createDirectory());
    const auto rotated = scratch().getChildFile ("blocked_prev.txt");
    // Holds text of its own, so that a rotation made before the failing rename would show as a
    // changed file.
    ASSERT_TRUE (rotated.replaceWithText ("previous"));
    const auto missing = scratch().getChildFile ("missing/folder/x.txt");

    // The step and the system's answer are what a user is told.
    const struct { const char* name; juce::File target; zmox::WriteResult result; zmox::WriteStep step; int error; juce::String reason; } cases[] = {
        { "folder of the name", blocked, AtomicTextFile::write (blocked, "new", rotated), zmox::WriteStep::replaceTarget, EISDIR,
          "The new file could not take the name blocked.txt (Is a directory)." },
        { "missing folder", missing, AtomicTextFile::write (missing, "new"), zmox::WriteStep::createTemporary, ENOENT,
          "The folder " + missing.getParentDirectory().getFullPathName() + " takes no new file (No such file or directory)." },
        { "no file", juce::File(), AtomicTextFile::write (juce::File(), "new"), zmox::WriteStep::noTarget, 0,
          "No file was named." },
    };

    // The three writes ran while the table above was being built, so these checks see the folder
    // after all of them.
    EXPECT_TRUE (blocked.isDirectory());
    EXPECT_EQ (rotated.loadFileAsString(), "previous");
    // Only files are counted: blocked.txt is a folder, which leaves blocked_prev.txt as the one.
    EXPECT_EQ (scratch().findChildFiles (juce::File::findFiles, false).size(), 1) << "only the rotation target remains";

    for (const auto& c : cases)
    {
        EXPECT_FALSE (c.result) << c.name;
        EXPECT_EQ (c.result.failedStep, c.step) << c.name;
        // The error is the errno of the step that failed; with no file named the expected value is
        // 0.
        EXPECT_EQ (c.result.error, c.error) << c.name;
        EXPECT_EQ (c.result.describe (c.target), c.reason) << c.name;
    }
}

TEST_F (AtomicTextFiles, RotationMovesTheOldTargetOnlyWhenTheNewTextIsComplete)
{
    const auto target = scratch().getChildFile ("report.txt");
    const auto previous = scratch().getChildFile ("report_prev.txt");
    ASSERT_TRUE (previous.replaceWithText ("oldest"));

    ASSERT_TRUE (AtomicTextFile::write (target, "first", previous));
    EXPECT_EQ (previous.loadFileAsString(), "oldest") << "nothing to rotate while the target does not exist";

    // Now the target exists: "first" moves to the previous name, and "oldest" is replaced there.
    ASSERT_TRUE (AtomicTextFile::write (target, "second", previous));
    EXPECT_EQ (previous.loadFileAsString(), "first");
    EXPECT_EQ (target.loadFileAsString(), "second");
}

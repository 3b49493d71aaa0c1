// Every file the rack writes: UTF-8 without a mark, CR LF, and never half written.

#include "diagnostics/AtomicTextFile.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

using namespace rack_test;
using zmox::AtomicTextFile;

using AtomicTextFiles = CleanUserFolders;

TEST (AtomicTextFile, EveryLineBreakBecomesCrLf)
{
    // A CR LF pair counts as one break and any CR or LF outside such a pair is a break of its own.
    // "\r\r\n\n" reads as CR, CR LF, LF, which gives three breaks.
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
    // The old text is longer than the new, so a write that left its tail behind would fail the
    // byte comparison below.
    ASSERT_TRUE (target.replaceWithText ("old content that is longer than the new one"));

    // The literal is split before "e" because a hex escape takes every hex digit that follows, and
    // "e" is one.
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
    ASSERT_TRUE (rotated.replaceWithText ("previous"));

    // The rotation target must still hold "previous" afterwards: a failed write may not cost the
    // older copy either.
    EXPECT_FALSE (AtomicTextFile::write (blocked, "new", rotated));
    EXPECT_TRUE (blocked.isDirectory());
    EXPECT_EQ (rotated.loadFileAsString(), "previous");

    // Two targets that cannot be opened at all: one in a folder that does not exist, one with no
    // path.
    EXPECT_FALSE (AtomicTextFile::write (scratch().getChildFile ("missing/folder/x.txt"), "new"));
    EXPECT_FALSE (AtomicTextFile::write (juce::File(), "new"));
    // The search counts files only, so the folder blocked.txt is not part of the 1.
    EXPECT_EQ (scratch().findChildFiles (juce::File::findFiles, false).size(), 1) << "only the rotation target remains";
}

TEST_F (AtomicTextFiles, RotationMovesTheOldTargetOnlyWhenTheNewTextIsComplete)
{
    const auto target = scratch().getChildFile ("report.txt");
    const auto previous = scratch().getChildFile ("report_prev.txt");
    ASSERT_TRUE (previous.replaceWithText ("oldest"));

    ASSERT_TRUE (AtomicTextFile::write (target, "first", previous));
    EXPECT_EQ (previous.loadFileAsString(), "oldest") << "nothing to rotate while the target does not exist";

    // Now the target exists, so "first" moves to the previous name and replaces "oldest" there.
    ASSERT_TRUE (AtomicTextFile::write (target, "second", previous));
    EXPECT_EQ (previous.loadFileAsString(), "first");
    EXPECT_EQ (target.loadFileAsString(), "second");
}

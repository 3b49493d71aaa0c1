// The help window and the help text shipped with the rack.

#include "EditorTestSupport.h"

#include <regex>

using namespace editor_test;

// Checks the shipped help text as a plain string first, then the component and window that show
// it. HelpContainer::tabs() links the two: a tab's key is the heading to find in the text, its
// label the caption on its button. Only the last test opens an editor, going from the help button
// through a tab click to closing. Clicks there are posted messages, so each is followed by pumping
// the message loop.
TEST (EditorHelp, TextHasTheTitleBlockAndThirteenSectionsInTabOrder)
{
    const auto text = HelpContainer::bundledText();
    const auto lines = juce::StringArray::fromLines (text);

    ASSERT_GT (lines.size(), 100);
    EXPECT_EQ (lines[0], "zMox Deza - Build 1.0");
    EXPECT_TRUE (lines[1].containsOnly ("=") && lines[1].length() >= 10);
    EXPECT_EQ (lines[2], "Virtual Analogue Plugin Deza");
    EXPECT_TRUE (lines[3].isNotEmpty());   // the credit line

    int previous = -1;
    for (const auto& tab : HelpContainer::tabs())
    {
        // A missing key gives -1, which fails even for the first tab because previous starts at -1
        // and the comparison is strict.
        const auto at = text.indexOf (tab.key);
        ASSERT_GT (at, previous) << tab.label;
        previous = at;

        // A blank line before the heading, a rule of dashes under it.
        const auto heading = juce::String (tab.key).trim();
        const auto index = lines.indexOf (heading);
        ASSERT_GT (index, 0) << heading;
        EXPECT_TRUE (lines[index - 1].isEmpty()) << heading;
        // containsOnly is true for an empty string, so the length check is what rejects a missing
        // rule.
        EXPECT_TRUE (lines[index + 1].containsOnly ("-") && lines[index + 1].length() >= heading.length()) << heading;
    }

    // A final newline leaves one empty last line, so the last two are tried; two blank lines at
    // the end fail.
    EXPECT_TRUE (lines[lines.size() - 1].trim().isNotEmpty() || lines[lines.size() - 2].trim().isNotEmpty());

    // Written for this rack alone: no web or mail addresses.
    const std::string plain = text.toStdString();
    EXPECT_FALSE (std::regex_search (plain, std::regex (R"((https?://|www\.|\S+@\S+\.\w+))"))) << "address in help text";
}

TEST (EditorHelp, TabsAreThreeRowsOverTheText)
{
    HelpContainer help (HelpContainer::bundledText());
    ASSERT_EQ (help.getWidth(), 640);
    ASSERT_EQ (help.getHeight(), 740);

    // Five tabs of 128 fill the 640 width, three of 213 leave one pixel over. Tab 11 is row 2,
    // column 1: x = 213 + 1, y = 44 + 1, width 211.
    const int widths[] = { 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 213, 213, 213 };
    for (int i = 0; i < 13; ++i)
    {
        const int row = i / 5, column = i % 5;
        EXPECT_EQ (help.getTabButton (i).getBounds(),
                   juce::Rectangle<int> (column * widths[i] + 1, row * 22 + 1, widths[i] - 2, 20)) << i;
        EXPECT_EQ (help.getTabButton (i).getButtonText(), HelpContainer::tabs()[(size_t) i].label);
    }
    EXPECT_EQ (help.getTextEditor().getBounds(), juce::Rectangle<int> (0, 70, 640, 670));
    EXPECT_TRUE (help.getTextEditor().isReadOnly());
}

TEST (EditorHelp, MissingHeadingScrollsToTheStart)
{
    HelpContainer help ("no headings here\nat all\n");
    for (int i = 0; i < 13; ++i)
        EXPECT_EQ (help.getTabPosition (i), 0) << i;
}

TEST (EditorHelp, OpensOnceAndTheTipsTabHighlightsItsHeading)
{
    REQUIRE_DISPLAY();

    ZMoxRackProcessor rack;
    EditorOnDesktop shown (rack);
    auto& editor = *shown.editor;

    get<juce::TextButton> (editor, "help").triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return editor.getHelpWindow() != nullptr; }));
    auto* window = editor.getHelpWindow();
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "zMox Deza - Help");

    // A second click brings the same window forward, once it has arrived.
    get<juce::TextButton> (editor, "help").triggerClick();
    // Waiting for a non-null window would end at once, since the first one still exists.
    ASSERT_TRUE (pumpUntilPostedMessagesDelivered());
    EXPECT_EQ (editor.getHelpWindow(), window);

    auto& help = window->getHelp();
    int tips = -1;
    for (int i = 0; i < 13; ++i)
        if (help.getTabButton (i).getButtonText() == "Tips")
            tips = i;
    ASSERT_GE (tips, 0);

    help.getTabButton (tips).triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return help.getTextEditor().getHighlightedText().trim() == "TIPS"; }));

    auto& text = help.getTextEditor();
    EXPECT_EQ (text.getHighlightedText().trim(), "TIPS");
    // The heading was scrolled into view.
    const auto headingAt = text.getText().indexOf ("\nTIPS\n");
    // headingAt is the newline before the word, so + 1 is the T and + 5 the newline after the S.
    // The top of the view must lie at or before the one, the bottom at or past the other.
    EXPECT_LE (text.getTextIndexAt (4, 4), headingAt + 1);
    EXPECT_GE (text.getTextIndexAt (4, text.getHeight() - 20), headingAt + 5);

    // Closing hides it; the editor lets go of it afterwards.
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    EXPECT_TRUE (pumpUntil ([&] { return editor.getHelpWindow() == nullptr; }));
}

// Where everything sits on the canvas, and how the editor sizes itself.

#include "EditorTestSupport.h"

using namespace editor_test;
using juce::Rectangle;

namespace
{
    struct Placement
    {
        const char* id;
        Rectangle<int> bounds;
    };

    // Canvas units. Controls go by their parameter ID, captions by "caption." + that ID.
    const Placement panelPlacements[] = {
        { "scanPlugins",            { 10, 7, 86, 22 } },
        { "savePatch",              { 100, 7, 78, 22 } },
        { "loadPatch",              { 182, 7, 78, 22 } },
        { "deza",                   { 264, 7, 60, 22 } },
        { "faultLabel",             { 264, 7, 418, 22 } },
        { "quality",                { 690, 7, 68, 22 } },
        { "resetEngine",            { 1040, 7, 86, 22 } },
        { "help",                   { 1130, 7, 60, 22 } },
        { "meterIL",                { 2, 52, 20, 344 } },
        { "meterIR",                { 23, 52, 20, 344 } },
        { "meterOL",                { 1157, 52, 20, 344 } },
        { "meterOR",                { 1178, 52, 20, 344 } },
        { "inputTrim",              { 119, 89, 60, 74 } },
        { "caption.inputTrim",      { 119, 163, 60, 12 } },
        { "preampMode",             { 66, 250, 90, 24 } },
        { "preampBypass",           { 162, 250, 70, 24 } },
        { "preampDrive",            { 107, 282, 60, 74 } },
        { "caption.preampDrive",    { 107, 356, 60, 12 } },
        { "preampMeter",            { 181, 290, 18, 66 } },
        { "slotViewport",           { 258, 52, 678, 318 } },
        { "showAllSlots",           { 517, 372, 160, 22 } },
        { "consoleMode",            { 963, 85, 90, 24 } },
        { "consoleBypass",          { 1059, 85, 74, 24 } },
        { "consoleDrive",           { 1018, 117, 60, 74 } },
        { "caption.consoleDrive",   { 1018, 191, 60, 12 } },
        { "outputTrim",             { 981, 278, 60, 74 } },
        { "caption.outputTrim",     { 981, 352, 60, 12 } },
        { "globalMix",              { 1055, 278, 60, 74 } },
        { "caption.globalMix",      { 1055, 352, 60, 12 } },
        { "summing0",               { 30, 499, 120, 24 } },
        { "summing1",               { 30, 529, 120, 24 } },
        { "summing2",               { 30, 559, 120, 24 } },
        { "busEqBypass",            { 317, 488, 56, 20 } },
        { "busEqLowGain",           { 221, 514, 56, 68 } },
        { "busEqLmGain",            { 285, 514, 56, 68 } },
        { "busEqHmGain",            { 349, 514, 56, 68 } },
        { "busEqHighGain",          { 413, 514, 56, 68 } },
        { "caption.busEqHighGain",  { 413, 582, 56, 12 } },
        { "busCompBypass",          { 683, 470, 64, 20 } },
        { "busCompThresh",          { 573, 494, 56, 68 } },
        { "caption.busCompThresh",  { 573, 562, 56, 12 } },
        { "caption.busCompRatio",   { 635, 494, 52, 12 } },
        { "busCompRatio",           { 635, 508, 52, 24 } },
        { "caption.busCompAttack",  { 691, 494, 48, 12 } },
        { "busCompAttack",          { 691, 508, 48, 24 } },
        { "caption.busCompRelease", { 743, 494, 52, 12 } },
        { "busCompRelease",         { 743, 508, 52, 24 } },
        { "busCompMakeup",          { 801, 494, 56, 68 } },
        { "caption.busCompMakeup",  { 801, 562, 56, 12 } },
        { "grMeter",                { 553, 580, 324, 24 } },
        { "busSatBypass",           { 1028, 474, 56, 20 } },
        { "busSatMode",             { 1014, 498, 84, 24 } },
        { "busSatDrive",            { 995, 528, 56, 68 } },
        { "caption.busSatDrive",    { 995, 596, 56, 12 } },
        { "busSatMix",              { 1061, 528, 56, 68 } },
        { "caption.busSatMix",      { 1061, 596, 56, 12 } },
        { "serialLabel",            { 910, 628, 250, 30 } },
    };
}

TEST (EditorLayout, EveryElementSitsAtItsCanvasBoundsAtScaleOne)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->setSize (1200, 660);

    for (const auto& p : panelPlacements)
    {
        auto* c = find (*editor, p.id);
        ASSERT_NE (c, nullptr) << p.id;
        EXPECT_EQ (c->getBounds(), p.bounds) << p.id;
        // At scale 1 the canvas transform is the identity, so real pixels equal canvas units.
        EXPECT_EQ (editor->getLocalArea (c, c->getLocalBounds()), p.bounds) << p.id;
    }

    auto& grip = get<ResizeButton> (*editor, "resizeButton");
    EXPECT_EQ (grip.getBounds(), Rectangle<int> (1180, 640, 18, 18));
}

TEST (EditorLayout, ScaledEditorKeepsCanvasBoundsAndScalesEverythingButTheGrip)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->setSize (1800, 990);

    auto& trim = *find (*editor, "inputTrim");
    EXPECT_EQ (trim.getBounds(), Rectangle<int> (119, 89, 60, 74));
    EXPECT_EQ (editor->getLocalArea (&trim, trim.getLocalBounds().toFloat()), Rectangle<float> (178.5f, 133.5f, 90.0f, 111.0f));

    EXPECT_EQ (find (*editor, "resizeButton")->getBounds(), Rectangle<int> (1780, 970, 18, 18));
}

TEST (EditorLayout, SectionPanelsInPaintOrder)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);

    const std::pair<const char*, Rectangle<int>> expected[] = {
        { "INPUT", { 54, 48, 190, 156 } },      { "PREAMP", { 54, 214, 190, 178 } },
        { "CONSOLE", { 950, 48, 196, 181 } },   { "OUTPUT", { 950, 239, 196, 153 } },
        { "SUMMING", { 8, 431, 164, 213 } },    { "BUS EQ", { 188, 431, 314, 213 } },
        { "BUS COMP", { 518, 431, 394, 213 } }, { "BUS SAT", { 928, 431, 256, 213 } },
    };

    // A second layout pass rebuilds the list rather than adding to it.
    editor->resized();
    const auto& panels = editor->getSectionPanels();
    ASSERT_EQ (panels.size(), std::size (expected));
    for (size_t i = 0; i < panels.size(); ++i)
    {
        EXPECT_EQ (panels[i].caption, expected[i].first);
        EXPECT_EQ (panels[i].bounds, expected[i].second);
    }
}

TEST (EditorLayout, FourRowsFitAndEightRowsScroll)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->setSize (1200, 660);

    auto& container = *find (*editor, "slotContainer");
    auto& toggle = get<juce::TextButton> (*editor, "showAllSlots");
    auto& viewport = get<juce::Viewport> (*editor, "slotViewport");

    struct RowCase { int rows; int rowHeight; const char* buttonText; };
    for (auto rc : { RowCase { 4, 79, "Show All 8 Slots" }, RowCase { 8, 70, "Show Less" }, RowCase { 4, 79, "Show All 8 Slots" } })
    {
        if (editor->getVisibleSlotCount() != rc.rows)
            toggle.triggerClick(), pump (30);

        ASSERT_EQ (editor->getVisibleSlotCount(), rc.rows);
        EXPECT_EQ (toggle.getButtonText(), rc.buttonText);
        EXPECT_EQ (container.getBounds(), Rectangle<int> (0, 0, 664, rc.rows * rc.rowHeight));
        EXPECT_EQ (viewport.canScrollVertically(), rc.rows * rc.rowHeight > 318);

        for (int n = 0; n < 8; ++n)
        {
            auto& name = *find (*editor, zmox::ParamIds::slot (n, "name"));
            auto& level = *find (*editor, zmox::ParamIds::slot (n, "level"));
            EXPECT_EQ (name.isVisible(), n < rc.rows) << n;

            if (n < rc.rows)
            {
                // Row content is centred in the container: ox = (664 - 513) / 2 = 75.
                const int gy = n * rc.rowHeight + (rc.rowHeight - 24) / 2;
                EXPECT_EQ (name.getBounds(), Rectangle<int> (93, gy, 150, 24)) << n;
                EXPECT_EQ (level.getBounds(), Rectangle<int> (502, n * rc.rowHeight + (rc.rowHeight - 54) / 2, 42, 54)) << n;
                EXPECT_EQ (find (*editor, zmox::ParamIds::slot (n, "meter"))->getBounds(), Rectangle<int> (548, gy + 4, 40, 16)) << n;
                EXPECT_EQ (find (*editor, zmox::ParamIds::slot (n, "routing"))->getBounds(), Rectangle<int> (434, gy, 60, 24)) << n;
            }
        }
    }
}

TEST (EditorLayout, SizeIsHeldInsideNinetyPercentOfTheUserArea)
{
    struct Case { float scale; Rectangle<int> userArea; float ratio; juce::Point<int> size; };

    const Case cases[] = {
        { 1.0f,  { 0, 0, 1334, 734 },  1.0f, { 1200, 660 } },   // just large enough
        { 1.0f,  { 0, 0, 1920, 1050 }, 1.0f, { 1200, 660 } },
        { 1.0f,  { 0, 0, 1280, 720 },  1.0f, { 1152, 634 } },   // 0.9 * 1280 wide limits
        { 1.0f,  { 0, 0, 1366, 600 },  1.0f, { 982, 540 } },    // 0.9 * 600 high limits
        { 1.5f,  { 0, 0, 1920, 1050 }, 1.0f, { 1718, 945 } },   // Large on a display too small for it
        { 0.75f, { 0, 0, 1920, 1050 }, 1.0f, { 900, 495 } },
        { 1.0f,  { 0, 0, 2668, 1468 }, 2.0f, { 1200, 660 } },   // host scales the window by 2
        { 1.0f,  { 0, 0, 200, 100 },   1.0f, { 300, 165 } },    // never below a quarter
    };

    for (const auto& c : cases)
        EXPECT_EQ (ZMoxRackEditor::limitedSize (c.scale, c.userArea, c.ratio, c.ratio), c.size)
            << c.scale << " on " << c.userArea.toString();
}

TEST (EditorLayout, SizeMenuTicksTheRequestedScale)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    EXPECT_FLOAT_EQ (editor->getUiScale(), 1.0f);

    struct Case { int choose; float scale; int ticked; };
    for (auto c : { Case { 3, 1.5f, 3 }, Case { 1, 0.75f, 1 }, Case { 2, 1.0f, 2 } })
    {
        editor->handleSizeMenuResult (c.choose);
        // The requested value is kept even when the display forced a smaller size.
        EXPECT_FLOAT_EQ (editor->getUiScale(), c.scale);

        auto menu = editor->createSizeMenu();
        juce::PopupMenu::MenuItemIterator it (menu);
        juce::StringArray texts;
        while (it.next())
        {
            texts.add (it.getItem().text);
            EXPECT_EQ (it.getItem().isTicked, it.getItem().itemID == c.ticked) << it.getItem().text;
        }
        EXPECT_EQ (texts, juce::StringArray ({ "Small (75%)", "Medium (100%)", "Large (150%)" }));
    }
}

TEST (EditorLayout, ChosenSizeFollowsTheDisplayAndIsNotKeptForTheNextEditor)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->handleSizeMenuResult (3);

    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (displays.displays.isEmpty())
    {
        EXPECT_EQ (editor->getBounds().getWidth(), 1800);   // headless: unclamped
    }
    else
    {
        const auto* d = displays.getPrimaryDisplay();
        const auto expected = ZMoxRackEditor::limitedSize (1.5f, d->userArea, 1.0f, 1.0f);
        EXPECT_EQ (juce::Point<int> (editor->getWidth(), editor->getHeight()), expected);
    }

    editor.reset();
    auto next = openEditor (rack);
    EXPECT_FLOAT_EQ (next->getUiScale(), 1.0f);
}

// Where everything sits on the canvas, and how the editor sizes itself.

#include "EditorTestSupport.h"

using namespace editor_test;
using juce::Rectangle;

namespace
{
    /** The panel's own elements: the editor's and its sections' children that carry an ID, at scale 1 in canvas units. */
    std::vector<std::pair<juce::String, Rectangle<int>>> panelElements (ZMoxRackEditor& editor)
    {
        // Goes one level into each PanelSection and lists its children in place of the section
        // itself. getLocalArea brings both levels into the editor's coordinates, so their bounds
        // can be compared directly. The slot rows lie deeper, inside the viewport, and are not
        // listed.
        std::vector<std::pair<juce::String, Rectangle<int>>> elements;
        const auto add = [&] (juce::Component* c)
        {
            // The grip is left out because it keeps its pixel size at any scale; the tests check
            // its bounds separately.
            if (c->getComponentID().isNotEmpty() && c->getComponentID() != "resizeButton" && c->isVisible())
                elements.emplace_back (c->getComponentID(), editor.getLocalArea (c, c->getLocalBounds()));
        };

        for (auto* c : editor.getChildren())
        {
            if (dynamic_cast<PanelSection*> (c) == nullptr)
                add (c);
            else
                for (auto* inner : c->getChildren())
                    add (inner);
        }
        return elements;
    }

    bool isInteractive (juce::Component& c)
    {
        // The overlap test compares only these kinds, so labels and meters may share space with a
        // control without failing it.
        return dynamic_cast<juce::Button*> (&c) != nullptr || dynamic_cast<juce::Slider*> (&c) != nullptr
            || dynamic_cast<juce::ComboBox*> (&c) != nullptr;
    }
}

TEST (EditorLayout, EveryElementSitsInsideTheCanvasAndItsSection)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    // At the design size the scale is 1, so editor pixels and canvas units are the same numbers.
    editor->setSize (1200, 660);

    const Rectangle<int> canvas (0, 0, 1200, 660);
    const auto& sections = editor->getSectionPanels();
    const auto elements = panelElements (*editor);
    // Without this, an empty or nearly empty list would let the loop below pass having checked
    // next to nothing.
    ASSERT_GT (elements.size(), 40u);

    for (const auto& [id, bounds] : elements)
    {
        EXPECT_TRUE (canvas.contains (bounds)) << id << " " << bounds.toString();

        // The header strip, the meter columns, the slot list and the serial plate stand outside
        // the painted sections; everything else sits wholly inside exactly one of them.
        const bool free = bounds.getBottom() <= 40 || id.startsWith ("meter") || id == "slotViewport"
                       || id == "showAllSlots" || id == "serialLabel";
        if (free)
            continue;

        // Counting catches both mistakes: 0 means the element is astray or crosses a section's
        // border, 2 means that sections overlap around it.
        int containing = 0;
        for (const auto& section : sections)
            containing += section->getBounds().contains (bounds) ? 1 : 0;
        EXPECT_EQ (containing, 1) << id << " " << bounds.toString();
    }

    auto& grip = get<ResizeButton> (*editor, "resizeButton");
    // The 18 pixel grip ends at 1198 and 658, two pixels short of the corner.
    EXPECT_EQ (grip.getBounds(), Rectangle<int> (1180, 640, 18, 18));
}

TEST (EditorLayout, NoTwoControlsOverlapAndEveryCaptionSitsAgainstItsControl)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    editor->setSize (1200, 660);
    const auto elements = panelElements (*editor);

    for (size_t i = 0; i < elements.size(); ++i)
        for (size_t j = i + 1; j < elements.size(); ++j)
        {
            // The list holds only IDs and bounds, so the component is looked up again to learn its
            // type. Starting j at i + 1 takes each pair once and never compares an element with
            // itself.
            auto& a = *find (*editor, elements[i].first);
            auto& b = *find (*editor, elements[j].first);
            if (isInteractive (a) && isInteractive (b))
            {
                // Rectangles that merely share an edge do not intersect, so controls may touch.
                EXPECT_FALSE (elements[i].second.intersects (elements[j].second))
                    << elements[i].first << " and " << elements[j].first;
            }
        }

    int captions = 0;
    for (const auto& [id, bounds] : elements)
    {
        if (! id.startsWith ("caption."))
            continue;

        ++captions;
        // A caption's ID is "caption." followed by the ID of its control, so a caption without a
        // matching control stops the test here.
        auto* control = find (*editor, id.fromFirstOccurrenceOf ("caption.", false, false));
        ASSERT_NE (control, nullptr) << id;
        const auto controlBounds = editor->getLocalArea (control, control->getLocalBounds());

        // Centred on its control, touching it from below (knobs) or above (choice boxes), never over it.
        EXPECT_NEAR (bounds.getCentreX(), controlBounds.getCentreX(), 2) << id;
        EXPECT_FALSE (bounds.intersects (controlBounds)) << id;
        // The caption's side decides which edges are measured: a control ending at y = 163 with
        // its caption starting at 165 gives a gap of 2. If the two share any rows the result is
        // negative and fails the first check below.
        const int gap = bounds.getY() >= controlBounds.getBottom() ? bounds.getY() - controlBounds.getBottom()
                                                                   : controlBounds.getY() - bounds.getBottom();
        EXPECT_GE (gap, 0) << id;
        EXPECT_LE (gap, 4) << id;
    }
    EXPECT_GE (captions, 10);
}

TEST (EditorLayout, ScaledEditorKeepsCanvasBoundsAndScalesEverythingButTheGrip)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    // 1800 / 1200 and 990 / 660 are both 1.5, so the canvas fills the editor exactly.
    editor->setSize (1800, 990);

    auto& trim = *find (*editor, "inputTrim");
    // The knob's own bounds stay in canvas units; adding its parent's position makes them relative
    // to the canvas.
    EXPECT_EQ (trim.getBounds() + trim.getParentComponent()->getPosition(), Rectangle<int> (119, 89, 60, 74));
    // getLocalArea includes the scaling: 119 * 1.5 = 178.5 and 89 * 1.5 = 133.5. Floats are used
    // because whole pixels could not hold these halves.
    EXPECT_EQ (editor->getLocalArea (&trim, trim.getLocalBounds().toFloat()), Rectangle<float> (178.5f, 133.5f, 90.0f, 111.0f));

    EXPECT_EQ (find (*editor, "resizeButton")->getBounds(), Rectangle<int> (1780, 970, 18, 18));
}

TEST (EditorLayout, SectionPanelsInPaintOrderApartInsideTheCanvas)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);

    const char* expected[] = { "INPUT", "PREAMP", "CONSOLE", "OUTPUT", "SUMMING", "BUS EQ", "BUS COMP", "BUS SAT" };

    // A second layout pass rebuilds the list rather than adding to it.
    editor->resized();
    const auto& panels = editor->getSectionPanels();
    // This has to stop the test on a mismatch, because the loop uses the panel's index to read the
    // expected array.
    ASSERT_EQ (panels.size(), std::size (expected));
    for (size_t i = 0; i < panels.size(); ++i)
    {
        EXPECT_EQ (panels[i]->getCaption(), expected[i]);
        EXPECT_TRUE (Rectangle<int> (0, 0, 1200, 660).contains (panels[i]->getBounds())) << expected[i];
        for (size_t j = i + 1; j < panels.size(); ++j)
            EXPECT_FALSE (panels[i]->getBounds().intersects (panels[j]->getBounds())) << expected[i] << " and " << expected[j];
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
    // Four rows take 4 * 79 = 316 pixels and fit in 318; eight take 8 * 70 = 560 and scroll. Going
    // back to four shows that collapsing restores the first layout.
    for (auto rc : { RowCase { 4, 79, "Show All 8 Slots" }, RowCase { 8, 70, "Show Less" }, RowCase { 4, 79, "Show All 8 Slots" } })
    {
        // The first case is already in place on a new editor, so it needs no click. Later clicks
        // arrive as messages, hence the wait.
        if (editor->getVisibleSlotCount() != rc.rows)
        {
            toggle.triggerClick();
            pumpUntil ([&] { return editor->getVisibleSlotCount() == rc.rows; });
        }

        ASSERT_EQ (editor->getVisibleSlotCount(), rc.rows);
        EXPECT_EQ (toggle.getButtonText(), rc.buttonText);
        EXPECT_EQ (container.getBounds(), Rectangle<int> (0, 0, 664, rc.rows * rc.rowHeight));
        EXPECT_EQ (viewport.canScrollVertically(), rc.rows * rc.rowHeight > 318);

        // Runs over all eight slots, because hidden rows must still exist and be findable, only
        // not visible.
        for (int n = 0; n < 8; ++n)
        {
            auto& name = *find (*editor, zmox::ParamIds::slot (n, "name"));
            auto& level = *find (*editor, zmox::ParamIds::slot (n, "level"));
            EXPECT_EQ (name.isVisible(), n < rc.rows) << n;

            if (n < rc.rows)
            {
                // Row content is centred in the container: ox = (664 - 513) / 2 = 75.
                const int gy = n * rc.rowHeight + (rc.rowHeight - 24) / 2;
                // Integer division rounds down: at height 79 the text box starts (79 - 24) / 2 =
                // 27 into its row, so row 2 has gy = 185. The meter, 16 high, adds 4 to sit in the
                // middle of those 24.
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

    // The tighter side sets the scale for both. For 1280 x 720 the width allows 1152 / 1200 =
    // 0.96, and 660 * 0.96 = 633.6 rounds to 634. For scale 1.5 on 1920 x 1050 the height allows
    // 945, and 945 / 660 * 1200 rounds to 1718. With ratio 2 the area counts as half as large,
    // 1334 x 734.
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
    // Starts with 3 because a new editor is already at 1.0, so every choice here changes the
    // scale.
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
            // Comparing each item with the expected ID also proves that the other items are not
            // ticked.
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
        // A display may be too small for 1800 x 990, so the expected size comes from limitedSize,
        // whose numbers are checked above.
        const auto expected = ZMoxRackEditor::limitedSize (1.5f, d->userArea, 1.0f, 1.0f);
        EXPECT_EQ (juce::Point<int> (editor->getWidth(), editor->getHeight()), expected);
    }

    editor.reset();
    // The rack outlives the first editor, so a scale stored in it would show up here as 1.5.
    auto next = openEditor (rack);
    EXPECT_FLOAT_EQ (next->getUiScale(), 1.0f);
}

// Knob gestures, meter ballistics, alert boxes and menus of the look and feel.

#include "EditorTestSupport.h"

#include <cmath>

using namespace editor_test;

namespace
{
    /** Counts the host gestures of one parameter. */
    struct GestureCounter : juce::AudioProcessorParameter::Listener
    {
        // Registers itself with the parameter and unregisters in the destructor, so the parameter
        // must outlive the counter. In the test below the rack is declared first and therefore
        // destroyed last.
        explicit GestureCounter (juce::AudioProcessorParameter& p) : parameter (p)   { parameter.addListener (this); }
        ~GestureCounter() override                                                   { parameter.removeListener (this); }

        void parameterValueChanged (int, float) override {}
        // Starts and ends are counted apart, so a gesture left open shows as unequal counts.
        void parameterGestureChanged (int, bool starting) override   { (starting ? begins : ends)++; }

        juce::AudioProcessorParameter& parameter;
        int begins = 0, ends = 0;
    };
}

TEST (EditorControls, KnobIgnoresAClickAndResetsOnADoubleClickAsOneGesture)
{
    REQUIRE_DISPLAY();

    // The global mix defaults to 100, not to the knob's own 0: the attachment's default counts.
    ZMoxRackProcessor rack;
    // 40 differs from both possible defaults, 0 and 100, so an ignored click, a reset to the wrong
    // default and a correct reset each leave a different value.
    setParameter (rack, "globalMix", 40.0f);
    EditorOnDesktop shown (rack);
    auto& knob = get<VintageRotarySlider> (*shown.editor, "globalMix");
    auto& parameter = *rack.getParameterTree().getParameter ("globalMix");
    GestureCounter gestures (parameter);
    PeerMouse mouse (knob);

    // The knob's own area, above its text box; knob units are canvas units whatever the scale.
    const auto centre = mouse.at (knob, { knob.getWidth() / 2.0f, 20.0f });
    const auto twoAbove = mouse.at (knob, { knob.getWidth() / 2.0f, 18.0f });

    // A press, a wobble inside the threshold and a release: nothing moves.
    mouse.move (centre);
    mouse.down (centre);
    mouse.drag (twoAbove);
    mouse.up (twoAbove);
    EXPECT_FLOAT_EQ (parameterValue (rack, "globalMix"), 40.0f);
    // The value alone is not enough: a gesture without a change would still tell the host that the
    // control was touched.
    EXPECT_EQ (gestures.begins, 0);

    // A double-click goes back to the default, as one gesture.
    mouse.pause();
    mouse.click (centre);
    mouse.click (centre);
    EXPECT_FLOAT_EQ (parameterValue (rack, "globalMix"), 100.0f);
    // The counter has run since the start of the test, so 1 also proves that the first click of
    // the pair opened no gesture of its own.
    EXPECT_EQ (gestures.begins, 1);
    EXPECT_EQ (gestures.ends, 1);

    // A real drag downwards turns it down, in one gesture of its own.
    mouse.pause();
    const auto farBelow = mouse.at (knob, { knob.getWidth() / 2.0f, 70.0f });
    mouse.down (centre);
    // The first step stays within the threshold, as before; the second ends 50 units below the
    // centre and does the turning.
    mouse.drag (twoAbove);
    mouse.drag (farBelow);
    mouse.up (farBelow);
    // The reset left 100, so the drag must take off more than 10. The exact travel per unit is
    // deliberately left open.
    EXPECT_LT (parameterValue (rack, "globalMix"), 90.0f);
    EXPECT_EQ (gestures.begins, 2);
    EXPECT_EQ (gestures.ends, 2);
}

TEST (EditorControls, DisabledKnobIgnoresTheMouse)
{
    REQUIRE_DISPLAY();

    ZMoxRackProcessor rack;
    setParameter (rack, "outputTrim", -3.0f);
    EditorOnDesktop shown (rack);
    auto& knob = get<VintageRotarySlider> (*shown.editor, "outputTrim");
    // Disables the control only; the parameter itself could still be set, so an unchanged value
    // shows that the mouse input was dropped.
    knob.setEnabled (false);
    PeerMouse mouse (knob);

    const auto centre = mouse.at (knob, { knob.getWidth() / 2.0f, 20.0f });
    mouse.click (centre);
    mouse.click (centre);
    mouse.down (centre);
    // Ends 60 units above the centre, further than the drag that turns an enabled knob in the test
    // above. Together with the double-click this tries both ways of changing the value.
    mouse.drag (mouse.at (knob, { knob.getWidth() / 2.0f, -40.0f }));
    mouse.up (centre);
    EXPECT_FLOAT_EQ (parameterValue (rack, "outputTrim"), -3.0f);
}

TEST (EditorControls, VuMeterBallistics)
{
    VintageVUMeter meter;
    EXPECT_EQ (VintageVUMeter::readoutText (meter.getDisplayedLevel()), "-inf");

    // Peak mode rises by 40 % of the distance per tick and falls by 8 %.
    meter.peakTarget = 0.0f;
    meter.advance();
    // A new meter rests at -60, so one tick gives -60 + 0.4 * 60 = -36.
    EXPECT_FLOAT_EQ (meter.getDisplayedLevel(), -36.0f);
    // The distance left shrinks to 0.6 of itself per tick; after 30 more ticks the 36 dB are down
    // to about 0.00001 dB.
    for (int i = 0; i < 30; ++i)
        meter.advance();
    EXPECT_EQ (VintageVUMeter::readoutText (meter.getDisplayedLevel()), "0.0");
    EXPECT_EQ (VintageVUMeter::zoneColour (meter.getDisplayedLevel()), juce::Colour (0xFFA89838));

    meter.peakTarget = -60.0f;
    // The level has only approached 0, so the fall is worked out from the real starting point. One
    // tick takes it to about -4.8.
    const auto before = meter.getDisplayedLevel();
    meter.advance();
    EXPECT_NEAR (meter.getDisplayedLevel(), before - 0.08f * (before + 60.0f), 1e-4f);
    // After 120 ticks the level is still a few thousandths of a dB above -60. It reads "-inf"
    // because the readout cuts off at -59, not because the floor is reached.
    for (int i = 0; i < 120; ++i)
        meter.advance();
    EXPECT_EQ (VintageVUMeter::readoutText (meter.getDisplayedLevel()), "-inf");

    // Zones by travel: green to -6 dB, yellow to 0 dB, red above.
    struct Zone { float db; juce::uint32 colour; };
    for (auto z : { Zone { -30.0f, 0xFF3D7A45 }, Zone { -6.5f, 0xFF3D7A45 }, Zone { -5.5f, 0xFFA89838 },
                    Zone { 0.0f, 0xFFA89838 }, Zone { 0.5f, 0xFFC73232 } })
        EXPECT_EQ (VintageVUMeter::zoneColour (z.db), juce::Colour (z.colour)) << z.db;

    struct Readout { float db; const char* text; };
    // -59.0 itself still reads "-inf", and -58.9 is the first tenth shown as a number. Positive
    // levels get no plus sign.
    for (auto r : { Readout { -59.0f, "-inf" }, Readout { -58.9f, "-58.9" }, Readout { -12.34f, "-12.3" }, Readout { 3.0f, "3.0" } })
        EXPECT_EQ (VintageVUMeter::readoutText (r.db), r.text) << r.db;
}

TEST (EditorControls, VuMeterClickSwitchesToRms)
{
    VintageVUMeter meter;
    meter.setSize (20, 344);
    meter.rmsInput = 0.5f;      // -6 dB
    // The peak target stays at the floor, so any rise after the switch can only come from
    // rmsInput.
    meter.peakTarget = -60.0f;

    // Calls the handler directly with a hand-made event, so the meter needs no window on the
    // desktop.
    meter.mouseDown (juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), {}, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                       &meter, &meter, juce::Time(), {}, juce::Time(), 1, false));
    EXPECT_TRUE (meter.isRmsMode());

    // RMS mode rises by 30 % per tick towards 20 log10 of the RMS value.
    meter.advance();
    // 20 log10 (0.5) is -6.0206, so the first tick covers 0.3 of 53.98 dB and lands near -43.81.
    EXPECT_NEAR (meter.getDisplayedLevel(), -60.0f + 0.3f * (-6.0206f + 60.0f), 1e-3f);
    for (int i = 0; i < 60; ++i)
        meter.advance();
    EXPECT_NEAR (meter.getDisplayedLevel(), -6.0206f, 0.01f);
}

TEST (EditorControls, InterStageAndGainReductionBallistics)
{
    InterStageMeter stage;
    stage.targetLeft = 0.0f;
    stage.advance();
    EXPECT_FLOAT_EQ (stage.getDisplayed (0), -24.0f);    // 60 % of the way up
    // The right target was never set, so its channel must stay at the floor while the left one
    // moves.
    EXPECT_FLOAT_EQ (stage.getDisplayed (1), -60.0f);
    stage.targetLeft = -60.0f;
    stage.advance();
    // Falls by 12 % of the 36 dB between -24 and -60, to -28.32.
    EXPECT_FLOAT_EQ (stage.getDisplayed (0), -24.0f - 0.12f * 36.0f);

    struct Segment { float position; juce::uint32 colour; };
    // A colour starts at its own limit: 0.59 is still green, 0.6 already yellow.
    for (auto s : { Segment { 0.0f, 0xFF2A9A32 }, Segment { 0.59f, 0xFF2A9A32 }, Segment { 0.6f, 0xFFA8A830 },
                    Segment { 0.75f, 0xFFC88030 }, Segment { 0.9f, 0xFFCC2828 } })
        EXPECT_EQ (InterStageMeter::segmentColour (s.position), juce::Colour (s.colour)) << s.position;

    GrMeter gr;
    // Reduction is held as a positive number and printed with a minus. Zero gets a space instead,
    // so it takes as many characters as "-7.5".
    EXPECT_EQ (GrMeter::readoutText (gr.getDisplayed()), " 0.0");
    gr.target = 7.5f;
    gr.advance();
    // One tick up covers 40 % of the distance: 0.4 * 7.5 = 3.
    EXPECT_FLOAT_EQ (gr.getDisplayed(), 3.0f);
    for (int i = 0; i < 40; ++i)
        gr.advance();
    EXPECT_EQ (GrMeter::readoutText (gr.getDisplayed()), "-7.5");
    EXPECT_EQ (GrMeter::readoutColour (gr.getDisplayed()), juce::Colour (0xFFC88830));
    gr.target = 0.0f;
    gr.advance();
    // The fall is slower than the rise, 10 % per tick, so 7.5 drops to 6.75.
    EXPECT_NEAR (gr.getDisplayed(), 7.5f * 0.9f, 1e-3f);

    // 6 and 12 dB belong to the higher colour; 5.9 is still below the first limit.
    for (auto [db, colour] : { std::pair { 5.9f, 0xFFC8C0A8u }, std::pair { 6.0f, 0xFFC88830u }, std::pair { 12.0f, 0xFFCC3828u } })
        EXPECT_EQ (GrMeter::readoutColour (db), juce::Colour (colour)) << db;
}

TEST (EditorControls, GainReductionBarFillsAtTwentyDecibels)
{
    GrMeter gr;
    gr.setSize (324, 24);

    // The meter keeps its level between calls, so each call runs 80 ticks to settle at the new
    // target before it paints.
    const auto barPixels = [&] (float target)
    {
        gr.target = target;
        for (int i = 0; i < 80; ++i)
            gr.advance();
        const auto image = gr.createComponentSnapshot (gr.getLocalBounds());
        // Along the middle of the well, count the bar's red-orange pixels.
        int n = 0;
        for (int x = 21; x < 280; ++x)
        {
            const auto c = image.getPixelAt (x, 17);
            // Only red and blue are tested, so a shift in green along the bar does not alter the
            // count.
            n += c.getRed() > 150 && c.getBlue() < 80 ? 1 : 0;
        }
        return n;
    };

    EXPECT_EQ (barPixels (0.0f), 0);
    const auto half = barPixels (10.0f);
    const auto full = barPixels (20.0f);
    // The grid lines need not fall evenly on the two halves, so a few pixels of difference are
    // allowed.
    EXPECT_NEAR (half, full / 2, 4);
    // Beyond 20 dB the bar must stop at its full length instead of running on.
    EXPECT_EQ (barPixels (30.0f), full);
    EXPECT_GE (full, 245);   // all 256 units but the six grid lines drawn over it
}

TEST (EditorControls, AlertBoxesAreLargerWithTheirButtonsMoved)
{
    // Alert windows go on the desktop; a virtual display without a window manager answers
    // some of their window properties with errors that must not end the test program.
    editor_test::quietXErrors();
    // Both looks are declared before the windows that use them and so outlive them.
    VintageLookAndFeel vintage;
    juce::LookAndFeel_V2 plain;

    for (int buttons : { 1, 3 })
    {
        // createAlertWindow hands over ownership, so each window goes straight into a unique_ptr
        // and is deleted at the end of its round.
        std::unique_ptr<juce::AlertWindow> ours (vintage.createAlertWindow ("Load Patch  -  card", "Saved unit\n\nmore text",
                                                                            "Recall Unit", "Apply Settings Only", "Cancel",
                                                                            juce::MessageBoxIconType::NoIcon, buttons, nullptr));
        std::unique_ptr<juce::AlertWindow> theirs (plain.createAlertWindow ("Load Patch  -  card", "Saved unit\n\nmore text",
                                                                           "Recall Unit", "Apply Settings Only", "Cancel",
                                                                           juce::MessageBoxIconType::NoIcon, buttons, nullptr));
        // Ours carries its own look, whose fonts size the text; the plain one is laid out with the same.
        theirs->setLookAndFeel (&vintage);
        EXPECT_EQ (&ours->getLookAndFeel(), &vintage) << buttons;

        // Expanding by 25 moves the top left corner out by 25 and adds 50 to both width and
        // height.
        EXPECT_EQ (ours->getBounds(), theirs->getBounds().expanded (25)) << buttons;
        EXPECT_EQ (ours->getProperties()[VintageLookAndFeel::alertBodyProperty].toString(), "Saved unit\n\nmore text");
        const auto moved = alertButtonList (*ours), placed = alertButtonList (*theirs);
        // Both sizes are asserted, not just expected, because the loop below indexes the two lists
        // side by side.
        ASSERT_EQ (moved.size(), (size_t) buttons);
        ASSERT_EQ (placed.size(), (size_t) buttons);
        // Button positions are relative to their window, whose corner moved by -25 in both
        // directions. An offset of (25, 40) therefore keeps a button's place across the screen and
        // puts it 15 pixels lower.
        for (size_t i = 0; i < moved.size(); ++i)
            EXPECT_EQ (moved[i]->getBounds(), placed[i]->getBounds() + juce::Point<int> (25, 40)) << i;
    }
}

TEST (EditorControls, PopupMenuItemsDrawTicksAndColoursByState)
{
    VintageLookAndFeel lnf;

    const auto render = [&] (bool active, bool highlighted, bool ticked)
    {
        // Starts fully transparent, so whatever has alpha afterwards was drawn by the item.
        juce::Image image (juce::Image::ARGB, 200, 24, true);
        juce::Graphics g (image);
        lnf.drawPopupMenuItem (g, { 0, 0, 200, 24 }, false, active, highlighted, ticked, false,
                               "Pin this rack as my default", {}, nullptr, nullptr);
        return image;
    };

    // One matching pixel is enough. Smoothed glyph edges blend into what lies behind them, so each
    // channel may be off by 12 and faint pixels are skipped.
    const auto inkIn = [] (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour)
    {
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
            {
                const auto c = image.getPixelAt (x, y);
                if (c.getAlpha() >= 128 && std::abs (c.getRed() - colour.getRed()) <= 12
                    && std::abs (c.getGreen() - colour.getGreen()) <= 12 && std::abs (c.getBlue() - colour.getBlue()) <= 12)
                    return true;
            }
        return false;
    };

    // The two areas do not overlap, so the gold of the text cannot pass for a tick, nor the tick
    // for text.
    const juce::Rectangle<int> tickColumn (2, 0, 16, 24), textArea (22, 0, 170, 24);
    const auto gold = juce::Colour (0xFFD4A862);

    EXPECT_TRUE (inkIn (render (true, false, true), tickColumn, gold));
    // The counterpart of the line above: without the tick the column holds no gold, so it was the
    // tick that was found there.
    EXPECT_FALSE (inkIn (render (true, false, false), tickColumn, gold));
    EXPECT_TRUE (inkIn (render (true, false, false), textArea, gold));
    EXPECT_TRUE (inkIn (render (true, true, false), textArea, juce::Colour (0xFFE4E8F0)));
    EXPECT_TRUE (inkIn (render (false, false, false), textArea, juce::Colour (0xFF7A8898)));
    // Being highlighted must not make a disabled item look active.
    EXPECT_FALSE (inkIn (render (false, true, false), textArea, gold));
}

TEST (EditorControls, TooltipsHaveAWindowInsideTheEditorToShowThem)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);

    juce::TooltipWindow* tips = nullptr;
    // Looks at direct children only; a tooltip window placed on the desktop or nested deeper would
    // not be found.
    for (auto* child : editor->getChildren())
        if (auto* t = dynamic_cast<juce::TooltipWindow*> (child))
            tips = t;

    // Without a tooltip window JUCE never shows a tooltip, whatever the controls carry.
    ASSERT_NE (tips, nullptr);
    EXPECT_EQ (get<juce::ComboBox> (*editor, "quality").getTooltip(), "Audio quality tier. Higher = better sound, more CPU.");
    EXPECT_EQ (get<juce::ComboBox> (*editor, zmox::ParamIds::slot (0, "routing")).getTooltip(),
               "Series = one after another. Parallel = independent from rack input.");
}

TEST (EditorControls, EveryParameterHasOneControlThatMovesItAndFollowsTheHost)
{
    // Over the whole parameter table: a control bound to another parameter than the one its id
    // names, or two controls swapped, moves the wrong parameter or misses the host's change.
    REQUIRE_DISPLAY();

    ZMoxRackProcessor rack;
    const auto editor = openEditor (rack);
    auto& tree = rack.getParameterTree();

    const auto snapshot = [&]
    {
        std::map<juce::String, float> values;
        for (const auto& spec : zmox::parameterTable())
            values[spec.id] = tree.getParameter (spec.id)->getValue();
        return values;
    };

    juce::StringArray withoutControl;

    for (const auto& spec : zmox::parameterTable())
    {
        SCOPED_TRACE (spec.id.toStdString());
        auto* parameter = tree.getParameter (spec.id);
        ASSERT_NE (parameter, nullptr);
        auto* control = find (*editor, spec.id);
        if (control == nullptr)
        {
            withoutControl.add (spec.id);
            continue;
        }

        // A captioned control has its caption right under (a list: right above) it, so the
        // words name what it moves.
        if (auto* caption = find (*editor, "caption." + spec.id))
        {
            const auto c = editor->getLocalArea (caption->getParentComponent(), caption->getBounds());
            const auto k = editor->getLocalArea (control->getParentComponent(), control->getBounds());
            EXPECT_TRUE (k.getX() <= c.getCentreX() && c.getCentreX() <= k.getRight()) << "the caption stands beside another control";
            EXPECT_LE (juce::jmin (std::abs (c.getY() - k.getBottom()), std::abs (c.getBottom() - k.getY())), 4)
                << "the caption stands away from its control";
        }

        // A value away from the default that the parameter can hold exactly.
        using Kind = zmox::ParameterSpec::Kind;
        const float target = spec.kind == Kind::toggle ? (spec.defaultValue > 0.5f ? 0.0f : 1.0f)
                           : spec.kind == Kind::choice ? (float) ((int) spec.defaultValue == spec.lastChoice() ? 0 : spec.lastChoice())
                           : parameter->convertFrom0to1 (parameter->convertTo0to1 (spec.low + 0.3f * (spec.high - spec.low)));
        ASSERT_NE (target, spec.defaultValue);

        const auto shows = [&]
        {
            if (auto* slider = dynamic_cast<juce::Slider*> (control))
                return (float) slider->getValue();
            if (auto* button = dynamic_cast<juce::Button*> (control))
                return button->getToggleState() ? 1.0f : 0.0f;
            if (auto* box = dynamic_cast<juce::ComboBox*> (control))
                return (float) box->getSelectedItemIndex();
            ADD_FAILURE() << "the control is neither a slider, a button nor a list";
            return std::numeric_limits<float>::quiet_NaN();
        };
        const float tolerance = 1.0e-4f * juce::jmax (1.0f, spec.high - spec.low);
        // An attachment may hand a change over in a message. A control of no known kind shows
        // nothing to wait for.
        const auto showsNow = [&] (float value)
        {
            const float shown = shows();
            return std::isnan (shown) || std::abs (shown - value) <= tolerance;
        };
        const float defaultValue = parameter->convertFrom0to1 (parameter->getDefaultValue());

        // The host moves the parameter: its control follows.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (target));
        pumpUntil ([&] { return showsNow (target); });
        EXPECT_NEAR (shows(), target, tolerance) << "the control misses the host's change";

        // Back to the default, then the control moves it, and it alone.
        parameter->setValueNotifyingHost (parameter->getDefaultValue());
        pumpUntil ([&] { return showsNow (defaultValue); });
        const auto before = snapshot();

        if (auto* slider = dynamic_cast<juce::Slider*> (control))
            slider->setValue (target, juce::sendNotificationSync);
        else if (auto* button = dynamic_cast<juce::Button*> (control))
            button->setToggleState (target > 0.5f, juce::sendNotificationSync);
        else if (auto* box = dynamic_cast<juce::ComboBox*> (control))
            box->setSelectedItemIndex ((int) target, juce::sendNotificationSync);
        pumpUntil ([&] { return std::abs (parameter->convertFrom0to1 (parameter->getValue()) - target) <= tolerance; });
        EXPECT_NEAR (parameter->convertFrom0to1 (parameter->getValue()), target, tolerance) << "the control does not move its parameter";
        // Anything the move posted has arrived before the others are compared.
        ASSERT_TRUE (pumpUntilPostedMessagesDelivered());

        const auto after = snapshot();
        for (const auto& [id, value] : after)
        {
            if (id != spec.id)
            {
                EXPECT_EQ (value, before.at (id)) << "moving it moved " << id;
            }
        }

        parameter->setValueNotifyingHost (parameter->getDefaultValue());
        pumpUntil ([&] { return showsNow (defaultValue); });
    }

    // The panel leaves out only the settings a patch card carries and the host does not automate.
    EXPECT_EQ (withoutControl.joinIntoString (" "), "preampTrim busCompMix busCompScHpf");
}

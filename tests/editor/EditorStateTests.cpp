// What the editor's tick shows from the processor, and what its controls do to it.

#include "EditorTestSupport.h"
#include "support/RackWithProbes.h"

#include <algorithm>

using namespace editor_test;
using zmox::EventCode;

namespace
{
    /** A probe that throws from its next block: its slot faults at once. */
    void faultSlot (RackWithProbes& r, int slot)
    {
        // The fault is raised while audio is processed, so blocks must run before the slot or the
        // editor is looked at.
        r.setProbe (slot, "throwFromBlock", 0.0f);
        r.runBlocks (2);
    }

    // Counts the resets in the event log, so that a test can tell a click that reset the engine
    // from one that only hid a label.
    size_t resetsLogged (ZMoxRackProcessor& rack)
    {
        return rack_test::eventsWithCode (rack.getControl().getEventLog(), EventCode::engineReset).size();
    }

    // The label holds two lines and the serial number is the second. A StringArray gives an empty
    // string for a missing index, so a label of one line fails the comparison instead of crashing.
    juce::String serialLine (ZMoxRackEditor& editor)
    {
        return juce::StringArray::fromLines (get<juce::Label> (editor, "serialLabel").getText())[1];
    }
}

TEST (EditorState, SerialLabelShowsTheUnitInSixteenHexDigits)
{
    ZMoxRackProcessor rack;
    rack.getControl().setSerial (0x1F);
    auto editor = openEditor (rack);

    const auto lines = juce::StringArray::fromLines (get<juce::Label> (*editor, "serialLabel").getText());
    ASSERT_EQ (lines.size(), 2);
    EXPECT_TRUE (lines[0].endsWith (" // build 1.0")) << lines[0];
    EXPECT_EQ (lines[1], "S/N: 000000000000001F");

    // A new unit shows up on the next tick.
    struct Case { std::int64_t serial; const char* text; };
    // -1 has all 64 bits set and must read as sixteen Fs, not as a negative number. The second
    // value checks that its leading zero is kept.
    for (auto c : { Case { -1, "S/N: FFFFFFFFFFFFFFFF" }, Case { 0x0123456789ABCDEF, "S/N: 0123456789ABCDEF" } })
    {
        rack.getControl().setSerial (c.serial);
        // The tick is called directly, so the test needs neither a running message loop nor the
        // editor's timer.
        editor->timerCallback();
        EXPECT_EQ (serialLine (*editor), c.text);
    }
}

TEST (EditorState, FaultLabelDescribesWhatFaulted)
{
    // An empty text stands for a hidden label: the one field decides both whether the label shows
    // and what it reads.
    struct Case
    {
        const char* what;
        std::function<void (RackWithProbes&)> arrange;
        const char* text;
    };

    // Slots count from 0 in the code and from 1 on screen, so index 2 reads "Slot 3". A single
    // fault names its slot, while two give only their number.
    const Case cases[] = {
        { "nothing", [] (RackWithProbes& r) { r.load (2); r.runBlocks (2); }, "" },
        { "one named slot", [] (RackWithProbes& r) { r.load (2); faultSlot (r, 2); },
          "FAULT: Slot 3 (ProbeFx)  [click to reset]" },
        { "two slots", [] (RackWithProbes& r) { r.load (2); r.load (4); faultSlot (r, 2); faultSlot (r, 4); },
          "FAULT: 2 plugins faulted  [click to reset]" },
        { "replaced faulted plug-in", [] (RackWithProbes& r)
          {
              // A plug-in's bad blocks are its slot's business: once it is replaced, nothing is left to show.
              r.load (0);
              r.runBlocks (2);
              // The bad blocks have to run before the second load, or the replacement would have
              // nothing to clear.
              r.setProbe (0, "badFromBlock", 0.0f);
              r.runBlocks (4);
              r.load (0);
          },
          "" },
    };

    for (const auto& c : cases)
    {
        // Each case gets a rack and an editor of its own, so no fault carries over. The rack is
        // declared first because the editor refers to it and must be destroyed before it.
        RackWithProbes r;
        auto editor = openEditor (r.rack);
        auto& label = get<juce::Label> (*editor, "faultLabel");
        EXPECT_FALSE (label.isVisible()) << c.what;

        c.arrange (r);
        editor->timerCallback();

        EXPECT_EQ (label.isVisible(), juce::String (c.text).isNotEmpty()) << c.what;
        if (label.isVisible())
        {
            EXPECT_EQ (label.getText(), c.text) << c.what;
        }
    }
}

TEST (EditorState, ClickOnTheFaultLabelResetsTheEngineAndHidesIt)
{
    REQUIRE_DISPLAY();

    RackWithProbes r;
    ASSERT_TRUE (r.load (1));
    faultSlot (r, 1);

    EditorOnDesktop shown (r.rack);
    auto& editor = *shown.editor;
    auto& label = get<juce::Label> (editor, "faultLabel");
    editor.timerCallback();
    // Checked with ASSERT because a click on a hidden label would land on whatever lies beneath
    // it, and the checks below would fail for the wrong reason.
    ASSERT_TRUE (label.isVisible());

    PeerMouse mouse (editor);

    // A click on the panel elsewhere does nothing.
    mouse.click (mouse.at (editor, { 5.0f, (float) editor.getHeight() / 2.0f }));
    EXPECT_EQ (resetsLogged (r.rack), 0u);
    EXPECT_TRUE (label.isVisible());

    // The press on the label is to count as a click of its own, not as a continuation of the one
    // on the panel.
    mouse.pause();
    mouse.click (mouse.centreOf (label));
    // No tick is called between the click and these checks, so the click itself must reset the
    // engine and hide the label. The tick that follows shows that no fault is left to bring it
    // back.
    EXPECT_EQ (resetsLogged (r.rack), 1u);
    EXPECT_FALSE (label.isVisible());
    EXPECT_FALSE (r.control().isSlotFaulted (1));

    editor.timerCallback();
    EXPECT_FALSE (label.isVisible());
}

TEST (EditorState, SlotNamesFollowThePlugInAndItsFault)
{
    RackWithProbes r;
    auto editor = openEditor (r.rack);
    auto& name = get<juce::TextButton> (*editor, "slot2_name");
    // Reads the colour afresh at each call. The three states have a colour each: 7A8898 for an
    // empty slot, D4A862 for a loaded one and C73232 for a faulted one.
    const auto textColour = [&] { return name.findColour (juce::TextButton::textColourOffId); };

    EXPECT_EQ (name.getButtonText(), "SLOT 3");
    EXPECT_EQ (textColour(), juce::Colour (0xFF7A8898));

    ASSERT_TRUE (r.load (2));
    editor->timerCallback();
    EXPECT_EQ (name.getButtonText(), "ProbeFx");
    EXPECT_EQ (textColour(), juce::Colour (0xFFD4A862));

    faultSlot (r, 2);
    editor->timerCallback();
    EXPECT_EQ (name.getButtonText(), "ProbeFx [FAULT]");
    EXPECT_EQ (textColour(), juce::Colour (0xFFC73232));

    // The reset clears the fault but keeps the plug-in, so the plain name returns. No block runs
    // before the tick, so what shows is the effect of the reset alone.
    r.control().resetEngine();
    editor->timerCallback();
    EXPECT_EQ (name.getButtonText(), "ProbeFx");
    EXPECT_EQ (textColour(), juce::Colour (0xFFD4A862));

    // "X" removes the plug-in and shows the empty slot at once.
    get<juce::TextButton> (*editor, "slot2_remove").triggerClick();
    // triggerClick posts its click as a message, so the removal has to be waited for.
    ASSERT_TRUE (pumpUntil ([&] { return r.control().getSlotPlugin (2) == nullptr; }));
    EXPECT_EQ (name.getButtonText(), "SLOT 3");
    EXPECT_EQ (textColour(), juce::Colour (0xFF7A8898));
}

TEST (EditorState, SlotButtonsReachTheirHooksOnlyWhenTheyShould)
{
    RackWithProbes r;
    auto editor = openEditor (r.rack);
    // Hook calls in the order they came, with the slot index each received.
    std::vector<std::pair<juce::String, int>> calls;
    editor->onChoosePlugin = [&] (int n) { calls.emplace_back ("choose", n); };
    editor->onOpenPluginWindow = [&] (int n) { calls.emplace_back ("open", n); };
    editor->onClosePluginWindow = [&] (int n) { calls.emplace_back ("close", n); };

    // The name of an empty slot opens nothing. Clicks arrive in messages, in the order they were
    // made: once the later one has arrived, so has the earlier.
    get<juce::TextButton> (*editor, "slot1_name").triggerClick();
    get<juce::TextButton> (*editor, "slot1_load").triggerClick();
    // Waits for the "choose" entry and not for just any call. An "open" wrongly sent by the
    // earlier click on the name would already be in the list by then and would spoil the
    // comparison at the end.
    ASSERT_TRUE (pumpUntil ([&] { return std::any_of (calls.begin(), calls.end(), [] (const auto& c) { return c.first == "choose"; }); }));
    ASSERT_TRUE (r.load (1));
    get<juce::TextButton> (*editor, "slot1_name").triggerClick();
    get<juce::TextButton> (*editor, "slot1_remove").triggerClick();
    // The click on the name was posted before the one on "X", so once the plug-in is gone both
    // have been handled.
    ASSERT_TRUE (pumpUntil ([&] { return r.control().getSlotPlugin (1) == nullptr; }));

    // The whole sequence is compared, so a call too many, a wrong slot or a close before the open
    // fails as well.
    const std::vector<std::pair<juce::String, int>> expected { { "choose", 1 }, { "open", 1 }, { "close", 1 } };
    EXPECT_EQ (calls, expected);
}

TEST (EditorState, SummingButtonsActAsRadioButtonsOfTheHiddenCombo)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    auto& combo = get<juce::ComboBox> (*editor, "summingMode");
    EXPECT_FALSE (combo.isVisible());

    // Looks at all three buttons, not just button k: the one selected before must also have lost
    // its highlight.
    const auto expectSelected = [&] (int k)
    {
        for (int i = 0; i < 3; ++i)
        {
            auto& b = get<juce::TextButton> (*editor, "summing" + juce::String (i));
            EXPECT_EQ (b.findColour (juce::TextButton::buttonColourId), juce::Colour (i == k ? 0xFF9A7842 : 0xFF2C3440)) << i;
            EXPECT_EQ (b.findColour (juce::TextButton::textColourOffId), juce::Colour (i == k ? 0xFFE4E8F0 : 0xFF7A8898)) << i;
        }
    };

    expectSelected (0);

    // The host moves the parameter: combo and buttons follow.
    setParameter (rack, "summingMode", 2.0f);
    ASSERT_TRUE (pumpUntil ([&] { return combo.getSelectedItemIndex() == 2; }));
    // The buttons are checked after a tick, once the combo is known to have taken the new value.
    editor->timerCallback();
    EXPECT_EQ (combo.getSelectedItemIndex(), 2);
    expectSelected (2);

    // A click on a button drives the parameter through the combo.
    get<juce::TextButton> (*editor, "summing1").triggerClick();
    // The value is an item index, a whole number that a float holds exactly, so it can be compared
    // with ==.
    ASSERT_TRUE (pumpUntil ([&] { return parameterValue (rack, "summingMode") == 1.0f; }));
    editor->timerCallback();
    EXPECT_EQ (parameterValue (rack, "summingMode"), 1.0f);
    expectSelected (1);
}

TEST (EditorState, BypassSwitchReadsOffWhileItsSectionIsBypassed)
{
    ZMoxRackProcessor rack;
    auto editor = openEditor (rack);
    // Each switch is painted over its own bounds below, so the editor is first laid out at a known
    // size.
    editor->setSize (1200, 660);

    const auto shownText = [&] (const char* id)
    {
        auto& b = get<BypassButton> (*editor, id);
        // Makes the button paint itself and throws the picture away. The editor is not on a
        // display, so nothing else would paint it before its text is read.
        b.createComponentSnapshot (b.getLocalBounds());
        return b.getButtonText();
    };

    // The bus stages start bypassed, the preamp and console active.
    struct Case { const char* id; const char* initially; const char* toggled; };
    // The text speaks for the section and not for the parameter: with the bypass engaged it reads
    // OFF.
    for (auto c : { Case { "preampBypass", "ON", "OFF" }, Case { "busEqBypass", "OFF", "ON" },
                    Case { "busCompBypass", "OFF", "ON" }, Case { "busSatBypass", "OFF", "ON" },
                    Case { "consoleBypass", "ON", "OFF" } })
    {
        EXPECT_EQ (shownText (c.id), c.initially) << c.id;
        auto& b = get<BypassButton> (*editor, c.id);
        // The wait below is for a change from this value, so it works for switches that start on
        // and for those that start off.
        const bool before = parameterValue (rack, c.id) > 0.5f;
        b.triggerClick();
        ASSERT_TRUE (pumpUntil ([&] { return (parameterValue (rack, c.id) > 0.5f) != before; })) << c.id;
        EXPECT_EQ (shownText (c.id), c.toggled) << c.id;
        EXPECT_EQ (b.findColour (b.getToggleState() ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId),
                   juce::Colour (b.getToggleState() ? 0xFFC73232 : 0xFF2C3440)) << c.id;
    }
}

TEST (EditorState, MetersFollowThePublishedLevels)
{
    RackWithProbes r;
    auto editor = openEditor (r.rack);
    r.sine.amplitude = 1.0;   // full-scale input: 0 dBFS peaks

    auto& inL = get<VintageVUMeter> (*editor, "meterIL");
    auto& outL = get<VintageVUMeter> (*editor, "meterOL");
    auto& pre = get<InterStageMeter> (*editor, "preampMeter");
    auto& slot0 = get<InterStageMeter> (*editor, "slot0_meter");

    // The order within a round matters: the block publishes levels, the tick hands them to the
    // meters, and advance moves each display on by a step. Forty rounds give the displays time to
    // settle.
    for (int tick = 0; tick < 40; ++tick)
    {
        r.runBlocks (1);
        editor->timerCallback();
        for (auto* m : { &inL, &outL })
            m->advance();
        pre.advance();
        slot0.advance();
    }

    EXPECT_NEAR (inL.getDisplayedLevel(), 0.0f, 0.2f);
    EXPECT_TRUE (inL.isClipLit());
    EXPECT_EQ (VintageVUMeter::zoneColour (inL.getDisplayedLevel()), juce::Colour (0xFFA89838));
    EXPECT_GT (pre.getDisplayed (0), -6.0f);
    // The limiter keeps the output below full scale, so its meter never lights the lamp.
    EXPECT_LT (outL.getDisplayedLevel(), 0.0f);

    // Held for 24 ticks from the last full-scale value: lit on that tick and the 22 after it.
    r.sine.amplitude = 0.0;
    // The last full-scale tick belongs to the loop above. Of the 23 lit ticks, that one is not
    // counted here, which leaves 22.
    int litTicks = 0;
    for (int tick = 0; tick < 60; ++tick)
    {
        r.runBlocks (1);
        editor->timerCallback();
        inL.advance();
        litTicks += inL.isClipLit() ? 1 : 0;
    }
    EXPECT_EQ (litTicks, 22);
    // Sixty silent rounds outlast the lamp's hold and give the level time to fall so far that the
    // readout shows "-inf" instead of a number.
    EXPECT_EQ (VintageVUMeter::readoutText (inL.getDisplayedLevel()), "-inf");
}

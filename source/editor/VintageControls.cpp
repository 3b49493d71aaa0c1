/*
 * Implements the knob, the bypass switch and the corner grip. The knob holds back each press until
 * the pointer has moved far enough, then replays it to Slider as a drag; releases without a drag
 * are where a double-click resets the value. The switch derives its label from its toggle state,
 * and the grip turns a mouse release into a callback.
 */
#include "editor/VintageControls.h"
#include "editor/Palette.h"

using namespace juce;

VintageRotarySlider::VintageRotarySlider()
{
    setSliderStyle (RotaryHorizontalVerticalDrag);
    setTextBoxStyle (TextBoxBelow, false, 72, 16);
    setColour (textBoxOutlineColourId, Colour (0xFF555555));
    setColour (textBoxTextColourId, Colour (0xFFC8C0A8));
    setColour (textBoxBackgroundColourId, Colour (0xFF2D2D2D));
    setMouseDragSensitivity (250);
    // The sweep runs clockwise from 210 to 510 degrees, 300 in all, so the middle position is 360
    // degrees and points straight up.
    setRotaryParameters (7.0f * MathConstants<float>::pi / 6.0f, 17.0f * MathConstants<float>::pi / 6.0f, true);
    setDoubleClickReturnValue (true, 0.0);
}

// Slider::mouseDown is held back here, so a plain click starts no drag and opens no gesture.
void VintageRotarySlider::mouseDown (const MouseEvent& e)
{
    if (! isEnabled())
        return;

    pressPosition = e.position;
    pressPending = true;
    dragging = false;
}

void VintageRotarySlider::mouseDrag (const MouseEvent& e)
{
    if (! isEnabled())
        return;

    if (pressPending)
    {
        // A move of exactly 3 px still counts as a click; 3.1 px starts the drag.
        if (e.position.getDistanceFrom (pressPosition) <= dragThreshold)
            return;

        pressPending = false;
        dragging = true;
        // The slider measures the drag from where the press happened, so the knob follows the hand.
        Slider::mouseDown (e.withNewPosition (pressPosition));
    }

    if (dragging)
        Slider::mouseDrag (e);
}

void VintageRotarySlider::mouseUp (const MouseEvent& e)
{
    if (! isEnabled())
        return;

    const bool modified = e.mods.isShiftDown() || e.mods.isCtrlDown() || e.mods.isAltDown();

    // A modified click without a drag ends here, so it cannot reset the knob.
    if (dragging || modified)
    {
        if (dragging)
            Slider::mouseUp (e);
    }
    else if (e.getNumberOfClicks() >= 2 && isDoubleClickReturnEnabled() && isEnabled())
    {
        // One gesture around the jump, so the host records a single undo step.
        const ScopedDragNotification gesture (*this);
        // Synchronous notification delivers the new value before the gesture closes at the end of
        // this scope.
        setValue (getDoubleClickReturnValue(), sendNotificationSync);
    }

    pressPending = false;
    dragging = false;
}

void VintageRotarySlider::mouseDoubleClick (const MouseEvent&)
{
    // Handled in mouseUp, where a double-click that turned into a drag can be told apart.
}

//==============================================================================
BypassButton::BypassButton()
    : TextButton ("ON")
{
    setClickingTogglesState (true);
    setColour (buttonColourId, zmox::palette::raised);
    setColour (buttonOnColourId, zmox::palette::red);
    setColour (textColourOffId, zmox::palette::gold);
    setColour (textColourOnId, zmox::palette::brightText);
}

void BypassButton::paintButton (Graphics& g, bool highlighted, bool down)
{
    // The label is settled before the base class draws, so a toggle state set by a click or by the
    // parameter shows correctly in the same paint.
    const String shown = getToggleState() ? "OFF" : "ON";
    if (getButtonText() != shown)
        setButtonText (shown);

    TextButton::paintButton (g, highlighted, down);
}

//==============================================================================
ResizeButton::ResizeButton()
{
    setRepaintsOnMouseActivity (false);
}

void ResizeButton::paint (Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();
    Path triangle;
    // The right angle sits at the bottom right: a 16 px square gives (14, 2), (14, 14) and (2,
    // 14).
    triangle.addTriangle (w - 2.0f, 2.0f, w - 2.0f, h - 2.0f, 2.0f, h - 2.0f);
    g.setColour (Colour (0xFF807888));
    g.fillPath (triangle);
}

void ResizeButton::mouseEnter (const MouseEvent&)   { setMouseCursor (MouseCursor::PointingHandCursor); }
void ResizeButton::mouseExit (const MouseEvent&)    { setMouseCursor (MouseCursor::NormalCursor); }

void ResizeButton::mouseUp (const MouseEvent&)
{
    if (onClick)
        onClick();
}

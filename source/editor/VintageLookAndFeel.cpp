/*
 * Draws buttons, toggles, alerts, popup menus, combo boxes, faders and knobs in one palette. The
 * constructor sets default colours, which JUCE hands to the drawing methods for controls that set
 * none of their own. Each method paints back to front, so shadows and bodies must come before
 * highlights, outlines and text. Alerts take two steps: createAlertWindow enlarges the window and
 * stores its message as a property, and drawAlertBox later reads that property to draw the body
 * text.
 */
#include "editor/VintageLookAndFeel.h"
#include "editor/Palette.h"

#include <cmath>

using namespace juce;
namespace pal = zmox::palette;

namespace
{
    const Colour black { 0xFF000000 };
    const Colour white { 0xFFFFFFFF };

    void fillCircle (Graphics& g, float cx, float cy, float radius)
    {
        g.fillEllipse (cx - radius, cy - radius, radius * 2.0f, radius * 2.0f);
    }

    // This only sets the fill; the caller's next fill call uses it. Both ends share one x, so the
    // blend is purely vertical whatever x is passed.
    void verticalGradient (Graphics& g, Colour top, float topY, Colour bottom, float bottomY, float x = 0.0f)
    {
        g.setGradientFill (ColourGradient (top, x, topY, bottom, x, bottomY, false));
    }
}

VintageLookAndFeel::VintageLookAndFeel()
{
    setColour (ResizableWindow::backgroundColourId, pal::panel);
    setColour (Label::textColourId, pal::lightText);
    setColour (ComboBox::backgroundColourId, pal::comboBack);
    setColour (ComboBox::textColourId, pal::lightText);
    setColour (ComboBox::outlineColourId, pal::rule);
    setColour (TextButton::buttonColourId, pal::darkGreen);
    setColour (TextButton::textColourOffId, pal::brightText);
    setColour (ToggleButton::textColourId, pal::lightText);
    setColour (ToggleButton::tickColourId, pal::lampGreen);
    setColour (PopupMenu::backgroundColourId, pal::raised);
    setColour (PopupMenu::textColourId, pal::lightText);
    setColour (PopupMenu::highlightedBackgroundColourId, pal::darkGreen);
    setColour (PopupMenu::highlightedTextColourId, pal::brightText);
    setColour (ScrollBar::thumbColourId, pal::rule);
}

// Angles run clockwise from twelve o'clock with y growing downwards: 0 gives (cx, cy - radius) and
// a quarter turn gives (cx + radius, cy). Slider rotary angles use the same convention, so they
// can be passed straight in.
Point<float> VintageLookAndFeel::pointOnDial (float cx, float cy, float radius, float angle) noexcept
{
    return { cx + radius * std::sin (angle), cy - radius * std::cos (angle) };
}

//==============================================================================
void VintageLookAndFeel::drawButtonBackground (Graphics& g, Button& button, const Colour& backgroundColour,
                                               bool highlighted, bool down)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();

    // Pressed takes precedence over hovered, since both can be true at once.
    const auto base = down ? backgroundColour.brighter (0.15f)
                           : highlighted ? backgroundColour.brighter (0.06f) : backgroundColour;

    // The shadow sits 1.5 px lower than the face drawn over it, so only its bottom edge remains
    // visible.
    g.setColour (black.withAlpha (0.25f));
    g.fillRoundedRectangle (1.0f, 2.5f, w - 2.0f, h - 2.0f, 3.0f);

    // A pressed button reverses the blend, dark at the top and light at the bottom, which makes it
    // look sunken.
    if (down)
        verticalGradient (g, base.darker (0.05f), 1.0f, base.brighter (0.02f), h - 1.0f, 1.0f);
    else
        verticalGradient (g, base.brighter (0.12f), 1.0f, base.darker (0.12f), h - 1.0f, 1.0f);
    g.fillRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 3.0f);

    // The line is inset 4 px at both ends, so a button of 8 px or less has no room for it.
    if (w > 8.0f)
    {
        g.setColour (white.withAlpha (down ? 0.02f : 0.07f));
        g.fillRect (4.0f, 2.0f, w - 8.0f, 1.0f);
    }

    g.setColour (pal::rule.darker (0.2f));
    g.drawRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 3.0f, 1.0f);
}

void VintageLookAndFeel::drawButtonText (Graphics& g, TextButton& button, bool, bool)
{
    auto font = getTextButtonFont (button, button.getHeight());
    // The text colour follows the toggle state, so a latched button can use its own "on" colour; a
    // disabled button keeps its hue at half strength.
    g.setColour (button.findColour (button.getToggleState() ? TextButton::textColourOnId : TextButton::textColourOffId)
                       .withMultipliedAlpha (button.isEnabled() ? 1.0f : 0.5f));

    const int w = button.getWidth(), h = button.getHeight();
    // Buttons up to 35 px wide keep only a 2 px margin. Wider ones take a quarter of their shorter
    // side plus 2, capped by the font height: 80 x 22 gives 22 / 4 + 2 = 7 before the cap.
    const int sideIndent = w <= 35 ? 2 : jmin (jmin (w, h) / 4 + 2, (int) (0.6f * font.getHeight()));
    const int yIndent = jmin (4, roundToInt (0.3f * (float) h));

    // The default face is wide: a label that would lose letters to an ellipsis ("B...")
    // gets a smaller font instead, so short switch labels stay readable.
    const auto available = (float) (w - 2 * sideIndent);
    const auto needed = font.getStringWidthFloat (button.getButtonText());
    // The height shrinks in proportion to the overflow: 30 px of text in 20 px turns a height of
    // 12 into 8. The floor of 7 wins for very long labels, and the check on available avoids a
    // zero or negative scale.
    if (needed > available && available > 0.0f)
        font.setHeight (jmax (7.0f, font.getHeight() * available / needed));
    g.setFont (font);

    // A minimum horizontal scale of 1 forbids squeezing the glyphs, because the font has already
    // been reduced to fit.
    g.drawFittedText (button.getButtonText(), sideIndent, yIndent, w - 2 * sideIndent, h - 2 * yIndent,
                      Justification::centred, 1, 1.0f);
}

void VintageLookAndFeel::drawToggleButton (Graphics& g, ToggleButton& button, bool, bool)
{
    const auto w = (float) button.getWidth();
    const auto h = (float) button.getHeight();
    // This is the top of the 10 px lamp, which centres it vertically: a height of 24 gives 7, so
    // the lamp spans 7 to 17.
    const auto d = h / 2.0f - 5.0f;

    g.setColour (pal::well);
    g.fillEllipse (4.0f, d - 1.0f, 12.0f, 12.0f);

    if (button.getToggleState())
    {
        // The halo is a radial blend around the lamp's centre that would reach zero at 10 px. It
        // is drawn before the lamp so that only its outer ring shows.
        g.setGradientFill (ColourGradient (pal::lampGreen.withAlpha (0.3f), 10.0f, d + 5.0f,
                                           Colours::transparentBlack, 20.0f, d + 5.0f, true));
        g.fillEllipse (2.0f, d - 3.0f, 16.0f, 16.0f);

        g.setGradientFill (ColourGradient (pal::lampGreen.brighter (0.3f), 5.0f, d,
                                           pal::lampGreen.darker (0.1f), 15.0f, d + 10.0f, false));
        g.fillEllipse (5.0f, d, 10.0f, 10.0f);

        g.setColour (white.withAlpha (0.5f));
        g.fillEllipse (7.5f, d + 2.0f, 3.0f, 2.5f);
    }
    else
    {
        g.setGradientFill (ColourGradient (Colour (0xFF2A3A2C), 5.0f, d, Colour (0xFF1E2A1F), 15.0f, d + 10.0f, false));
        g.fillEllipse (5.0f, d, 10.0f, 10.0f);
    }

    g.setColour (Colour (0xFF404C5A));
    g.drawEllipse (5.0f, d, 10.0f, 10.0f, 0.6f);

    g.setColour (pal::lightText);
    g.setFont (pal::plain (11.0f));
    // The label starts at 21, clear of the halo's right edge at 18, and its width is held at zero
    // or more on very narrow buttons.
    g.drawText (button.getButtonText(), Rectangle<float> (21.0f, 0.0f, jmax (0.0f, w - 21.0f), h),
                Justification::centredLeft, false);
}

//==============================================================================
AlertWindow* VintageLookAndFeel::createAlertWindow (const String& title, const String& message,
                                                    const String& button1, const String& button2,
                                                    const String& button3, MessageBoxIconType iconType,
                                                    int numButtons, Component* associatedComponent)
{
    // Built the plain way first, then given a wider margin so the brass border and the
    // title rule have room; the buttons move with the margin.
    auto* window = LookAndFeel_V2::createAlertWindow (title, message, button1, button2, button3,
                                                      iconType, numButtons, associatedComponent);

    // An alert is a desktop window and would otherwise draw with the process-wide default;
    // set before the margin is added, because a change of look lays the window out afresh.
    window->setLookAndFeel (this);

    // Moving the origin by 25 and growing by 50 keeps the window's centre in place: 300 x 150 at
    // (100, 100) becomes 350 x 200 at (75, 75).
    const auto b = window->getBounds();
    window->setBounds (b.getX() - 25, b.getY() - 25, b.getWidth() + 50, b.getHeight() + 50);

    // Moving 25 px right keeps the buttons centred in the wider window. Moving 40 px down uses
    // most of the 50 px of added height and leaves 10 px more below them.
    for (auto* child : window->getChildren())
        if (auto* button = dynamic_cast<TextButton*> (child))
            button->setBounds (button->getBounds() + Point<int> (25, 40));

    // drawAlertBox receives the window but not its message string, so the text travels with the
    // window as a property.
    window->getProperties().set (alertBodyProperty, message);
    return window;
}

void VintageLookAndFeel::drawAlertBox (Graphics& g, AlertWindow& alert, const Rectangle<int>& textArea,
                                       TextLayout& textLayout)
{
    const auto w = (float) alert.getWidth();
    const auto h = (float) alert.getHeight();

    verticalGradient (g, pal::raised.brighter (0.08f), 0.0f, pal::panel, h);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 6.0f);

    g.setColour (pal::brass.withAlpha (0.5f));
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 6.0f, 1.5f);

    if (w > 12.0f)
    {
        g.setColour (white.withAlpha (0.04f));
        g.fillRect (6.0f, 2.0f, w - 12.0f, 1.0f);
    }

    const auto ty = (float) textArea.getY();
    const auto th = (float) textArea.getHeight();

    // The title rule keeps 16 px clear on both sides, so it needs a window wider than 32 px.
    if (w > 32.0f)
    {
        g.setColour (pal::brass.withAlpha (0.25f));
        g.fillRect (16.0f, ty + 8.0f, w - 32.0f, 1.0f);
    }

    const auto titleFont = getAlertWindowTitleFont();
    // The title takes its font height plus 4 px, but no more than the text area has left below the
    // 10 px offset.
    const Rectangle<float> titleArea (16.0f, ty + 10.0f, w - 32.0f, jmin (th - 10.0f, titleFont.getHeight() + 4.0f));
    g.setColour (pal::gold);
    g.setFont (titleFont);
    g.drawText (alert.getName(), titleArea, Justification::centred, true);

    const auto body = alert.getProperties()[alertBodyProperty].toString();
    if (body.isNotEmpty())
    {
        // The gap above the body gives way before the layout overflows. With a title font 15 px
        // high, a text area of 100 px leaves 71 below the title and a full gap of 6; one of 30 px
        // leaves 1, so the gap is 1 and the body gets no height.
        const auto spaceBelowTitle = jmax (0.0f, ty + th - titleArea.getBottom());
        const auto gap = jmin (6.0f, spaceBelowTitle);
        const auto top = titleArea.getBottom() + gap;

        g.setColour (pal::lightText);
        g.setFont (getAlertWindowMessageFont());
        // The body may wrap to 14 lines, and drawFittedText squeezes or shortens what still does
        // not fit.
        g.drawFittedText (body, Rectangle<float> (16.0f, top, w - 32.0f, jmax (0.0f, ty + th - top)).toNearestInt(),
                          Justification::centred, 14);
    }

    // The standard layout would repeat title and message in the default style.
    AttributedString blank;
    blank.append (" ");
    // This overwrites the caller's layout, not a copy, so a later paint may find only the blank in
    // it. That is another reason to take the body from the property.
    textLayout.createLayout (blank, 1.0f);
}

Font VintageLookAndFeel::getAlertWindowTitleFont()    { return pal::bold (15.0f); }
Font VintageLookAndFeel::getAlertWindowMessageFont()  { return pal::plain (12.5f); }
Font VintageLookAndFeel::getAlertWindowFont()         { return pal::plain (12.5f); }

//==============================================================================
void VintageLookAndFeel::drawPopupMenuBackground (Graphics& g, int width, int height)
{
    const auto w = (float) width;
    const auto h = (float) height;

    verticalGradient (g, pal::raised.brighter (0.05f), 0.0f, pal::panel, h);
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 4.0f);

    g.setColour (pal::brass.withAlpha (0.5f));
    // A half-pixel inset puts the 1 px stroke exactly on the outermost pixels instead of spreading
    // it over two.
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 4.0f, 1.0f);

    if (w > 8.0f)
    {
        g.setColour (white.withAlpha (0.04f));
        g.fillRect (4.0f, 1.0f, w - 8.0f, 1.0f);
    }
}

// Menus drawn with options look the same as plain ones, so the options are dropped and one method
// holds the drawing.
void VintageLookAndFeel::drawPopupMenuBackgroundWithOptions (Graphics& g, int width, int height,
                                                             const PopupMenu::Options&)
{
    drawPopupMenuBackground (g, width, height);
}

void VintageLookAndFeel::drawPopupMenuItem (Graphics& g, const Rectangle<int>& area,
                                            bool isSeparator, bool isActive, bool isHighlighted, bool isTicked,
                                            bool, const String& text, const String&, const Drawable*, const Colour*)
{
    const auto x = (float) area.getX(), y = (float) area.getY();
    const auto w = (float) area.getWidth(), h = (float) area.getHeight();

    if (isSeparator)
    {
        if (w > 16.0f)
        {
            g.setColour (pal::rule.withAlpha (0.3f));
            // Rounding down keeps the line on one pixel row: an item at y 30 with height 9 has its
            // middle at 34.5 and draws at 34.
            g.fillRect (x + 8.0f, std::floor (y + h / 2.0f), w - 16.0f, 1.0f);
        }
        // A separator has neither text nor tick, so nothing below applies to it.
        return;
    }

    // The highlight strip is inset 2 px on each side and vanishes below a width of 5, so its width
    // is not negative.
    const auto stripWidth = w < 5.0f ? 0.0f : w - 4.0f;

    if (isHighlighted && isActive)
    {
        g.setColour (pal::brass.withAlpha (0.25f));
        g.fillRoundedRectangle (x + 2.0f, y, stripWidth, h, 3.0f);
    }

    // Inactive is tested first, so a disabled item stays muted even under the pointer, matching
    // the missing highlight strip.
    const auto textColour = ! isActive ? pal::mutedText : isHighlighted ? pal::brightText : pal::gold;
    // The tick column is reserved whether or not the item is ticked, which keeps the texts of
    // ticked and unticked items aligned.
    const auto t = jmin (stripWidth, 16.0f);

    if (isTicked)
    {
        // The tick keeps 6 px clear above and below. With a height of 24 and the full 16 px
        // column, b is 12 and e is 6, so the stroke runs from (7, 12) down to (9.1, 18) and up to
        // (13, 6), relative to the item's corner.
        const auto b = jmax (0.0f, h - 12.0f);
        const auto c = y + 6.0f + b / 2.0f;
        const auto e = jmax (0.0f, t - 10.0f);

        Path tick;
        tick.startNewSubPath (x + 7.0f, c);
        tick.lineTo (x + 7.0f + 0.35f * e, y + 6.0f + b);
        tick.lineTo (x + 7.0f + e, y + 6.0f);

        g.setColour (pal::gold);
        g.strokePath (tick, PathStrokeType (1.8f));
    }

    g.setColour (textColour);
    g.setFont (getPopupMenuFont());
    // For an item 120 px wide the strip is 116, so the text starts at 22 and is 92 wide, ending 4
    // px before the strip does.
    g.drawFittedText (text, Rectangle<float> (x + 2.0f + t + 4.0f, y, jmax (0.0f, stripWidth - t - 8.0f), h).toNearestInt(),
                      Justification::centredLeft, 1);
}

void VintageLookAndFeel::drawPopupMenuItemWithOptions (Graphics& g, const Rectangle<int>& area, bool isHighlighted,
                                                       const PopupMenu::Item& item, const PopupMenu::Options&)
{
    // The shortcut text, icon and custom colour are passed as empty because the plain version
    // ignores them, as it does the submenu flag.
    drawPopupMenuItem (g, area, item.isSeparator, item.isEnabled, isHighlighted, item.isTicked,
                       item.subMenu != nullptr, item.text, {}, nullptr, nullptr);
}

Font VintageLookAndFeel::getPopupMenuFont()   { return pal::bold (13.0f); }

//==============================================================================
void VintageLookAndFeel::drawComboBox (Graphics& g, int width, int height, bool, int, int, int, int, ComboBox&)
{
    const auto w = (float) width;
    const auto h = (float) height;

    g.setColour (Colour (0xFF2A2A2A));
    g.fillRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 3.0f);

    if (w - 6.0f > 0.0f)
    {
        g.setColour (black.withAlpha (0.2f));
        g.fillRect (3.0f, 2.0f, w - 6.0f, 1.0f);
    }

    g.setColour (pal::rule.withAlpha (0.7f));
    g.drawRoundedRectangle (1.0f, 1.0f, w - 2.0f, h - 2.0f, 3.0f, 1.0f);

    Path arrow;
    // The arrow points down, 7 px wide and 4 px high, at a fixed distance from the right edge: a
    // 120 x 24 box puts it at x 108 to 115 and y 10 to 14.
    arrow.addTriangle (w - 12.0f, h / 2.0f - 2.0f, w - 5.0f, h / 2.0f - 2.0f, w - 8.5f, h / 2.0f + 2.0f);
    g.setColour (pal::gold.withAlpha (0.6f));
    g.fillPath (arrow);
}

void VintageLookAndFeel::positionComboBoxText (ComboBox& box, Label& label)
{
    // The label ends 14 px from the right edge, 2 px short of the arrow drawn by drawComboBox.
    // Changing one offset means changing the other.
    label.setBounds (6, 1, box.getWidth() - 20, box.getHeight() - 2);
    label.setFont (pal::plain (9.5f));
    label.setColour (Label::textColourId, pal::lightText);
}

//==============================================================================
void VintageLookAndFeel::drawLinearSlider (Graphics& g, int x, int y, int width, int height,
                                           float sliderPos, float minSliderPos, float maxSliderPos,
                                           Slider::SliderStyle style, Slider& slider)
{
    // Only the vertical fader has a custom look; the other linear styles keep the stock drawing.
    if (style != Slider::LinearVertical)
    {
        LookAndFeel_V4::drawLinearSlider (g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style, slider);
        return;
    }

    const auto fx = (float) x, fy = (float) y, w = (float) width, h = (float) height;
    // This centres the 4 px groove: it works out to the middle of the area minus 2.
    const auto trackX = fx + 2.0f + (w - 4.0f) / 2.0f - 2.0f;

    g.setColour (pal::darkSlate.darker (0.15f));
    g.fillRoundedRectangle (trackX, fy + 2.0f, 4.0f, h - 4.0f, 2.0f);
    g.setColour (black.withAlpha (0.25f));
    g.drawRoundedRectangle (trackX, fy + 2.0f, 4.0f, h - 4.0f, 2.0f, 1.0f);

    const auto f = jmin (24.0f, w - 4.0f);
    const auto capX = trackX + 2.0f - f / 2.0f;
    // sliderPos is already a pixel position, not a value, and marks the middle of the 16 px cap.
    const auto capY = sliderPos - 8.0f;

    g.setColour (black.withAlpha (0.25f));
    g.fillRoundedRectangle (capX, capY + 1.2f, f, 16.0f, 3.0f);

    auto capColour = Colour (0xFF3E4854);
    if (slider.isMouseOverOrDragging())
        capColour = capColour.brighter (0.08f);

    verticalGradient (g, capColour.brighter (0.12f), capY, capColour.darker (0.12f), capY + 16.0f, capX);
    g.fillRoundedRectangle (capX, capY, f, 16.0f, 3.0f);

    g.setColour (pal::rule.withAlpha (0.8f));
    g.drawRoundedRectangle (capX, capY, f, 16.0f, 3.0f, 1.0f);

    g.setColour (pal::gold.withAlpha (0.6f));
    // The line marks the exact setting, rounded down to a whole pixel so it stays sharp while the
    // cap moves.
    g.fillRect (capX + 3.0f, std::floor (sliderPos), f - 6.0f, 1.0f);
}

void VintageLookAndFeel::drawRotarySlider (Graphics& g, int x, int y, int width, int height,
                                           float position, float startAngle, float endAngle, Slider&)
{
    const auto innerW = (float) jmax (0, width - 12);
    const auto innerH = (float) jmax (0, height - 12);
    const auto cx = (float) x + 6.0f + innerW / 2.0f;
    const auto cy = (float) y + 6.0f + innerH / 2.0f;
    // The radius leaves room for the scale outside the knob. In a 72 x 72 area the inner size is
    // 60 and r is 25; the skirt reaches 26.5 and the longest tick 32, inside the 36 px available.
    const auto r = jmin (innerW, innerH) / 2.0f - 5.0f;
    // Position is clamped so the pointer cannot leave the scale. With the 210 to 510 degree sweep
    // of VintageRotarySlider, 0.5 gives 360 degrees, straight up.
    const auto angle = startAngle + jlimit (0.0f, 1.0f, position) * (endAngle - startAngle);
    const auto twoPi = MathConstants<float>::twoPi;

    const auto radialLine = [&] (float a, float from, float to, float thickness)
    {
        const auto p0 = pointOnDial (cx, cy, from, a);
        const auto p1 = pointOnDial (cx, cy, to, a);
        g.drawLine (p0.x, p0.y, p1.x, p1.y, thickness);
    };

    // Drop shadow, widest and faintest first.
    for (int n = 4; n >= 0; --n)
    {
        // The spread falls from 6.3 px at n = 4 to 1.5 at n = 0 while the opacity rises from 0.04
        // to 0.2. The ellipse's centre also shifts by 0.6 s right and 1.6 s down, so the shadow
        // falls to the lower right.
        const auto s = 1.2f * (float) n + 1.5f;
        g.setColour (black.withAlpha ((float) (5 - n) * 0.04f));
        g.fillEllipse (cx - r - 0.4f * s, cy - r + 0.6f * s, 2.0f * (r + s), 2.0f * (r + s));
    }

    // Knurled skirt.
    const auto R = r + 1.5f;
    verticalGradient (g, Colour (0xFF585858), cy - R, Colour (0xFF222222), cy + R, cx);
    fillCircle (g, cx, cy, R);

    // Light and dark ridges alternate; an even count keeps the pattern unbroken where the last
    // ridge meets the first.
    for (int i = 0; i < 64; ++i)
    {
        g.setColour (Colour ((i % 2) == 0 ? 0xCC5A5A5Au : 0xCC2E2E2Eu));
        radialLine (twoPi * (float) i / 64.0f, r - 0.5f, R, 0.8f);
    }

    // Body with its brushing.
    const auto r2 = r - 2.0f;
    // The blend ends a little beyond the lower rim, so the darkest tone is not quite reached on
    // the body itself.
    verticalGradient (g, Colour (0xFF5C5C5C), cy - r2, Colour (0xFF2A2A2A), cy + 1.1f * r2, cx);
    fillCircle (g, cx, cy, r2);

    g.setColour (white.withAlpha (5.0f / 255.0f));
    for (int i = 0; i < 36; ++i)
        radialLine (twoPi * (float) i / 36.0f, 0.15f * r2, 0.92f * r2, 0.5f);

    // Face.
    const auto r3 = r2 - 3.0f;
    g.setGradientFill (ColourGradient (Colour (0xFF4E4E4E), cx - 0.2f * r3, cy - 0.8f * r3,
                                       Colour (0xFF303030), cx + 0.2f * r3, cy + r3, false));
    fillCircle (g, cx, cy, r3);
    g.setColour (Colour (0x991C1C1C));
    g.drawEllipse (cx - r3, cy - r3, 2.0f * r3, 2.0f * r3, 0.8f);

    // A sheen that drifts with the pointer, as light on a turned metal face does.
    const auto b = 0.15f * angle + 3.0f * MathConstants<float>::pi / 4.0f;
    const auto gx = cx + 0.18f * r3 * std::sin (b);
    // The constant lift of 0.32 r3 outweighs the 0.08 swing, which keeps the highlight in the
    // upper half of the face.
    const auto gy = cy + 0.08f * r3 * std::cos (b) - 0.32f * r3;
    const auto k = 0.55f * r3;
    g.setGradientFill (ColourGradient (white.withAlpha (36.0f / 255.0f), gx, gy,
                                       white.withAlpha (0.0f), gx + k, gy, true));
    fillCircle (g, gx, gy, k);

    g.setGradientFill (ColourGradient (black.withAlpha (15.0f / 255.0f), cx + 0.25f * r3, cy + 0.35f * r3,
                                       black.withAlpha (0.0f), cx - 0.25f * r3, cy - 0.15f * r3, true));
    g.fillEllipse (cx - 0.25f * r3, cy - 0.15f * r3, r3, r3);

    // Scale.
    for (int i = 0; i < 12; ++i)
    {
        // Twelve marks span eleven gaps, so dividing by 11 puts the first and last exactly on the
        // end stops, about 27.3 degrees apart over a 300 degree sweep.
        const auto a = startAngle + ((float) i / 11.0f) * (endAngle - startAngle);
        const bool major = isMajorTick (i);
        g.setColour (Colour (0xFF9A9888).withAlpha (major ? 0.85f : 0.35f));
        radialLine (a, R + 2.0f, major ? R + 5.5f : R + 3.5f, major ? 1.5f : 0.8f);
    }

    // Pointer.
    const auto L = r3 - 3.0f;
    const auto tip = pointOnDial (cx, cy, L, angle);
    const auto half = pointOnDial (cx, cy, L / 2.0f, angle);
    g.setColour (Colour (0x26F0EAD6));
    g.drawLine (cx, cy, tip.x, tip.y, 5.0f);
    g.setColour (pal::cream);
    // Two strokes, 3 px to the halfway point and 1.8 px beyond, make the pointer taper.
    g.drawLine (cx, cy, half.x, half.y, 3.0f);
    g.drawLine (half.x, half.y, tip.x, tip.y, 1.8f);
    fillCircle (g, tip.x, tip.y, 2.5f);

    // Centre cap and its slot.
    const auto rc = 0.24f * r3;
    g.setGradientFill (ColourGradient (Colour (0xFF606060), cx - rc, cy - rc, Colour (0xFF343434), cx + rc, cy + rc, false));
    fillCircle (g, cx, cy, rc);
    g.setColour (Colour (0xFF222222));
    g.drawEllipse (cx - rc, cy - rc, 2.0f * rc, 2.0f * rc, 0.8f);
    g.setGradientFill (ColourGradient (white.withAlpha (31.0f / 255.0f), cx, cy - 0.6f * rc,
                                       white.withAlpha (0.0f), cx, cy + 0.3f * rc, true));
    g.fillEllipse (cx - 0.7f * rc, cy - 0.8f * rc, 1.4f * rc, 1.4f * rc);

    const auto slot = [&] (float dx)
    {
        g.drawLine (cx - 0.6f * rc + dx, cy + dx, cx + 0.6f * rc + dx, cy + dx, 1.2f);
        g.drawLine (cx + dx, cy - 0.6f * rc + dx, cx + dx, cy + 0.6f * rc + dx, 1.2f);
    };
    // The cross is drawn twice: a faint copy half a pixel right and down first, then the dark slot
    // over it, which gives the cut some depth.
    g.setColour (black.withAlpha (0.35f));
    slot (0.5f);
    g.setColour (Colour (0xFF1A1A1A));
    slot (0.0f);
}

/*
 * Eases each meter's displayed value towards its target on a timer and paints from that eased
 * value. An advance() step closes a fixed share of the gap, larger when rising than when falling,
 * so the meters jump up and sink slowly. It then asks for a repaint if the value has moved far
 * enough from the one last painted. paint() only reads this state, so extra repaints do not
 * disturb the motion. Timer callbacks run on the message thread and the targets are plain fields,
 * so they must be written on that thread too.
 */
#include "editor/Meters.h"
#include "editor/Palette.h"

#include <cmath>

using namespace juce;
namespace pal = zmox::palette;

namespace
{
    // About 30 steps a second. The easing coefficients and the clip hold count in steps, so a new
    // interval would also change how fast the meters move.
    constexpr int meterIntervalMs = 33;

    const Colour black { 0xFF000000 };
    const Colour white { 0xFFFFFFFF };

    /** -60..+6 dB as 0..1 of a meter's travel. */
    float travelOf (float db) noexcept
    {
        // The range spans 66 dB: -12 dB gives 48 / 66 = 0.727. Levels outside it stop at either
        // end.
        return jlimit (0.0f, 1.0f, (db + 60.0f) / 66.0f);
    }

    /** One decimal, without the "-0.0" a level creeping up on zero would otherwise show. */
    String oneDecimal (float value)
    {
        // Anything below 0.05 in size would round to zero, and -0.04 would keep its minus sign.
        if (std::abs (value) < 0.05f)
            return "0.0";
        return String (value, 1);
    }
}

//==============================================================================
VintageVUMeter::VintageVUMeter()
{
    startTimer (meterIntervalMs);
}

VintageVUMeter::~VintageVUMeter()
{
    stopTimer();
}

void VintageVUMeter::setLabel (const String& newLabel)
{
    if (label != newLabel)
    {
        label = newLabel;
        repaint();
    }
}

Colour VintageVUMeter::zoneColour (float displayedDb) noexcept
{
    const auto f = travelOf (displayedDb);
    // The limits are -6 dB (54 / 66) and 0 dB (60 / 66) on the travel scale, each belonging to the
    // lower zone.
    if (f <= 0.8181818f)
        return Colour (0xFF3D7A45);
    if (f <= 0.90909094f)
        return Colour (0xFFA89838);
    return Colour (0xFFC73232);
}

String VintageVUMeter::readoutText (float displayedDb)
{
    // Easing closes only part of the gap at each step, so the level lingers just above -60. The
    // limit of -59 lets silence read "-inf" without waiting for it to arrive.
    return displayedDb <= -59.0f ? String ("-inf") : oneDecimal (displayedDb);
}

void VintageVUMeter::advance()
{
    float target, coefficient;

    if (rmsMode)
    {
        // Zero, negative and NaN inputs fail the comparison and give the -60 floor, so log10 sees
        // only positive values. An input of 0.1 gives -20 dB.
        target = rmsInput > 0.0f ? jlimit (-60.0f, 6.0f, 20.0f * std::log10 (rmsInput)) : -60.0f;
        coefficient = target > displayed ? 0.3f : 0.06f;
    }
    else
    {
        target = peakTarget;
        coefficient = target > displayed ? 0.4f : 0.08f;
    }

    // In peak mode a jump from -60 to 0 dB shows -36 after one step and -21.6 after two, while a
    // fall of the same size covers only 4.8 dB in its first step.
    displayed += (target - displayed) * coefficient;

    // Counts down once per step, so a hold of 24 keeps the lamp lit for about 0.8 seconds unless
    // it is set again.
    if (clipHold > 0)
        --clipHold;

    const bool clip = clipHold > 0;
    // The comparison is with the last painted level, not the previous step, so slow drift adds up:
    // 0.15 dB a step repaints on the third. While the meter is hidden nothing is recorded, and the
    // difference is still there when it shows again. A lamp change repaints even with a steady
    // level.
    if (isShowing() && (std::abs (displayed - lastPaintedLevel) > 0.4f || clip != lastPaintedClip))
    {
        lastPaintedLevel = displayed;
        lastPaintedClip = clip;
        repaint();
    }
}

void VintageVUMeter::mouseDown (const MouseEvent&)
{
    // The displayed level is kept, so the bar glides from one reading to the other. The repaint
    // updates the mode text even if the level hardly moves.
    rmsMode = ! rmsMode;
    repaint();
}

void VintageVUMeter::paint (Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();

    // Case.
    g.setColour (black.withAlpha (0.3f));
    g.fillRoundedRectangle (0.5f, 1.0f, w, h, 3.0f);
    g.setGradientFill (ColourGradient (Colour (0xFF1C1C1C), 0.0f, 0.0f, Colour (0xFF161616), 0.0f, h, false));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 3.0f);
    g.setColour (Colour (0xFF4A4A4A));
    g.drawRoundedRectangle (0.5f, 0.5f, w - 1.0f, h - 1.0f, 3.0f, 0.8f);
    if (w > 4.0f)
    {
        g.setColour (black.withAlpha (0.2f));
        g.fillRect (2.0f, 2.0f, w - 4.0f, 1.0f);
    }

    // Text column, top to bottom: label, mode, then the readout at the bottom.
    const auto fw = jmax (0.0f, w - 6.0f);
    // The height not yet handed out. Each part takes at most what is left, so on a short meter the
    // later parts shrink to nothing instead of overlapping. At height 100 with a label: 94, then
    // 80 after the label, 79 after the gap, 69 after the mode and 57 after the readout.
    auto free = jmax (0.0f, h - 6.0f);
    auto y = 3.0f;

    if (label.isNotEmpty())
    {
        const auto lh = jmin (free, 14.0f);
        g.setColour (Colour (0xD9D4A862));
        g.setFont (pal::bold (9.0f));
        g.drawText (label, Rectangle<float> (3.0f, 3.0f, fw, lh), Justification::centred, false);
        free -= lh;
        y = 3.0f + lh;

        const auto gap = jmin (free, 1.0f);
        free -= gap;
        y += gap;
    }

    const auto mh = jmin (free, 10.0f);
    g.setColour (Colour (0xCC8A8878));
    g.setFont (pal::bold (7.5f));
    g.drawText (rmsMode ? "RMS" : "PK", Rectangle<float> (3.0f, y, fw, mh), Justification::centred, false);
    free -= mh;
    y += mh;

    const auto rh = jmin (free, 12.0f);
    g.setColour (Colour (0x99C8C0A8));
    g.setFont (pal::plain (8.0f));
    // Squeezed rather than cut when a reading like "-17.2" is wider than the narrow meter.
    g.drawFittedText (readoutText (displayed), Rectangle<float> (3.0f, y + free - rh, fw, rh).toNearestInt(),
                      Justification::centred, 1, 0.6f);
    free -= rh;

    // Well.
    const auto top = y + 1.0f;
    const auto bw = jmax (0.0f, fw - 4.0f);
    const auto bh = jmax (0.0f, free - jmin (free, 1.0f) - 2.0f);
    const auto bottom = top + bh;

    g.setColour (Colour (0xFF0E0E0E));
    g.fillRoundedRectangle (5.0f, top, bw, bh, 2.0f);
    g.setColour (black.withAlpha (0.25f));
    g.fillRect (6.0f, top + 1.0f, bw - 2.0f, 1.0f);

    // Bar.
    const auto m = bh * travelOf (displayed);
    if (m > 0.5f)
    {
        const auto zone = zoneColour (displayed);
        const auto barTop = bottom - m;

        // The gradient runs from the middle to the left edge, so the right half keeps the lighter
        // colour.
        g.setGradientFill (ColourGradient (zone.brighter (0.15f), 5.0f + bw / 2.0f, 0.0f, zone.darker (0.1f), 5.0f, 0.0f, false));
        g.fillRoundedRectangle (5.0f, barTop, bw, m, 1.5f);

        g.setColour (Colour (0x590E0E0E));
        // Dark notches cut the bar into segments, at least 2 units apart. They start at the bar's
        // top and so move with the level.
        const auto step = jmax (2.0f, bh / 32.0f);
        for (auto sy = barTop; sy < bottom; sy += step)
            g.fillRect (5.5f, sy, bw - 1.0f, 1.0f);

        g.setColour (white.withAlpha (15.0f / 255.0f));
        g.fillRect (6.0f, barTop, 1.0f, m);
    }

    // 0, -6, -12, -24 and -48 dB.
    g.setColour (Colour (0xFF5A5A5A));
    // These fractions use the same scale as travelOf(), so a mark lines up with the top of the bar
    // at its level: -24 dB is 36 / 66 = 0.545. Rounding down keeps the marks on whole units.
    for (auto k : { 0.90909094f, 0.8181818f, 0.72727275f, 0.54545456f, 0.18181819f })
        g.fillRect (4.0f, std::floor (bottom - bh * k), 3.0f, 1.0f);

    // Clip lamp.
    const auto lw = jmin (12.0f, w - 6.0f);
    const auto lx = w / 2.0f - lw / 2.0f;
    g.setColour (Colour (0xFF1A1A1A));
    g.fillRoundedRectangle (lx - 0.5f, 2.0f, lw + 1.0f, 4.0f, 1.0f);

    if (clipHold < 1)
    {
        g.setColour (Colour (0xFF3A1818));
        g.fillRoundedRectangle (lx, 2.5f, lw, 3.0f, 1.0f);
    }
    else
    {
        g.setColour (Colour (0x40C73232));
        g.fillRoundedRectangle (lx - 2.0f, 0.5f, lw + 4.0f, 7.0f, 2.0f);
        g.setColour (Colour (0xFFDD3333));
        g.fillRoundedRectangle (lx, 2.5f, lw, 3.0f, 1.0f);
        g.setColour (white.withAlpha (0.3f));
        g.fillRoundedRectangle (lx + 1.0f, 2.5f, 0.4f * lw, 1.5f, 0.5f);
    }
}

//==============================================================================
InterStageMeter::InterStageMeter()
{
    startTimer (meterIntervalMs);
}

InterStageMeter::~InterStageMeter()
{
    stopTimer();
}

Colour InterStageMeter::segmentColour (float position) noexcept
{
    // On the -60..+6 dB scale the steps fall at about -20.4, -10.5 and -0.6 dB.
    if (position < 0.6f)  return Colour (0xFF2A9A32);
    if (position < 0.75f) return Colour (0xFFA8A830);
    if (position < 0.9f)  return Colour (0xFFC88030);
    return Colour (0xFFCC2828);
}

void InterStageMeter::advance()
{
    const auto follow = [] (float& displayed, float target)
    {
        // Each channel closes 60 percent of the gap when rising and 12 percent when falling.
        displayed += (target - displayed) * (target > displayed ? 0.6f : 0.12f);
    };

    follow (displayedLeft, targetLeft);
    follow (displayedRight, targetRight);

    if (isShowing() && (std::abs (displayedLeft - lastPaintedLeft) > 0.4f || std::abs (displayedRight - lastPaintedRight) > 0.4f))
    {
        lastPaintedLeft = displayedLeft;
        lastPaintedRight = displayedRight;
        repaint();
    }
}

void InterStageMeter::paint (Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();

    g.setColour (Colour (0xFF0E0E0E));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 1.5f);

    const auto area = [] (float x, float y, float aw, float ah)
    {
        return Rectangle<float> (x, y, jmax (0.0f, aw), jmax (0.0f, ah));
    };

    // Whole-number halves keep the split on a unit boundary. An odd size gives the spare unit to
    // the right channel: width 9 makes channels 3 and 4 wide.
    const auto halfW = (float) (getWidth() / 2), halfH = (float) (getHeight() / 2);

    if (w > h)
    {
        paintChannel (g, area (1.0f, 0.5f, w - 2.0f, halfH - 1.0f), displayedLeft);
        paintChannel (g, area (1.0f, halfH + 0.5f, w - 2.0f, h - halfH - 1.0f), displayedRight);
    }
    else
    {
        paintChannel (g, area (0.5f, 1.0f, halfW - 1.0f, h - 2.0f), displayedLeft);
        paintChannel (g, area (halfW + 0.5f, 1.0f, w - halfW - 1.0f, h - 2.0f), displayedRight);
    }
}

void InterStageMeter::paintChannel (Graphics& g, Rectangle<float> a, float displayedDb) const
{
    // The direction comes from the channel's own area, so paint() need not pass it.
    const bool horizontal = a.getHeight() < a.getWidth();
    const auto length = travelOf (displayedDb) * (horizontal ? a.getWidth() : a.getHeight());

    // A segment is 2 units long, so a level that does not exceed one segment draws nothing.
    if (length < 0.5f || length <= 2.0f)
        return;

    const auto x = a.getX(), y = a.getY(), aw = a.getWidth(), ah = a.getHeight();

    if (horizontal)
    {
        for (auto sx = x;;)
        {
            g.setColour (segmentColour ((sx - x) / aw));
            g.fillRect (sx, y, 2.0f, ah);

            // Segments repeat every 3 units, 2 lit and 1 dark. The next is drawn only if the level
            // passes its far end and it fits in the channel. A length of 10 lights those at 0, 3
            // and 6, since the one at 9 would end at 11.
            if (! (x + length > sx + 5.0f) || sx + 3.0f + 2.0f > x + aw)
                break;
            sx += 3.0f;
        }
    }
    else
    {
        const auto levelTop = y + ah - length;

        for (auto sb = y + ah;;)
        {
            const auto segmentTop = sb - 2.0f;
            // Here y grows downwards, so the position is inverted to put 0 at the bottom. It is
            // taken at the segment's loud edge, whereas the horizontal case uses the quiet edge.
            g.setColour (segmentColour (1.0f - (segmentTop - y) / ah));
            g.fillRect (x, segmentTop, aw, 2.0f);

            if (! (levelTop < sb - 5.0f) || sb - 3.0f - 2.0f < y)
                break;
            sb -= 3.0f;
        }
    }
}

//==============================================================================
GrMeter::GrMeter()
{
    startTimer (meterIntervalMs);
}

GrMeter::~GrMeter()
{
    stopTimer();
}

String GrMeter::readoutText (float displayedDb)
{
    // The leading space stands in for the minus sign. Reduction is held as a positive number, so
    // 4.2 reads "-4.2".
    return displayedDb < 0.05f ? String (" 0.0") : "-" + String (displayedDb, 1);
}

Colour GrMeter::readoutColour (float displayedDb) noexcept
{
    if (displayedDb < 6.0f)  return Colour (0xFFC8C0A8);
    if (displayedDb < 12.0f) return Colour (0xFFC88830);
    return Colour (0xFFCC3828);
}

void GrMeter::advance()
{
    // Growing reduction moves faster than recovery: from 0 towards 10 dB the steps show 4 and then
    // 6.4.
    displayed += (target - displayed) * (target > displayed ? 0.4f : 0.1f);

    if (isShowing() && std::abs (displayed - lastPainted) > 0.3f)
    {
        lastPainted = displayed;
        repaint();
    }
}

void GrMeter::paint (Graphics& g)
{
    const auto w = (float) getWidth(), h = (float) getHeight();

    g.setColour (Colour (0xFF1A1A1A));
    g.fillRoundedRectangle (0.0f, 0.0f, w, h, 3.0f);
    g.setColour (Colour (0xFF2A2A2A));
    g.drawRoundedRectangle (0.0f, 0.0f, w, h, 3.0f, 1.0f);

    const auto ih = jmax (0.0f, h - 4.0f);
    // The left column holds "GR", the right one the readout, and the scale takes the rest less 3
    // units on each side. At width 300 the scale runs from 21 to 253 and the readout box starts at
    // 258.
    const auto lc = jmin (w, 18.0f);
    const auto rc = jmin (w - lc, 44.0f);
    const auto boxX = w - rc + 2.0f;
    const auto boxW = jmax (0.0f, rc - 4.0f);
    const auto x0 = lc + 3.0f;
    const auto bw = jmax (0.0f, w - lc - rc - 6.0f);

    g.setColour (Colour (0xB2C8C0A8));
    g.setFont (pal::bold (8.0f));
    g.drawText ("GR", Rectangle<float> (0.0f, 2.0f, lc, ih), Justification::centred, false);

    static constexpr float scale[] = { 0.0f, 3.0f, 6.0f, 10.0f, 15.0f, 20.0f };
    // Zero lies at the right end and 20 dB at the left. On that 232 unit scale 10 dB falls at 137.
    const auto scaleX = [&] (float v) { return x0 + bw - (v / 20.0f) * bw; };

    const auto tb = jmin (ih, 10.0f) + 2.0f;
    g.setFont (pal::plain (7.0f));
    for (auto v : scale)
    {
        const auto x = scaleX (v);
        g.setColour (Colour (0xFF666666));
        g.fillRect (std::floor (x), tb - 3.0f, 1.0f, 3.0f);
        g.setColour (Colour (0xFF888878));
        g.drawText (String ((int) v), Rectangle<float> (x - 10.0f, 2.0f, 20.0f, 8.0f), Justification::centredBottom, false);
    }

    const auto wt = tb + 1.0f;
    const auto wh = jmax (0.0f, ih - jmin (ih, 10.0f) - 2.0f);
    g.setColour (Colour (0xFF0A0A0A));
    g.fillRoundedRectangle (x0, wt, bw, wh, 2.0f);
    g.setColour (Colour (0xFF333333));
    g.drawRoundedRectangle (x0, wt, bw, wh, 2.0f, 0.5f);

    // The bar is full at 20 dB while the readout goes on: 25 dB shows a full bar and "-25.0".
    const auto k = bw * jlimit (0.0f, 1.0f, displayed / 20.0f);
    if (k > 0.5f)
    {
        const auto left = x0 + bw - k;
        g.setGradientFill (ColourGradient (Colour (0xFFCC3828), left, 0.0f, Colour (0xFFC88830), x0 + bw, 0.0f, false));
        g.fillRoundedRectangle (left, wt + 1.0f, k, wh - 2.0f, 1.5f);
        g.setColour (white.withAlpha (20.0f / 255.0f));
        g.fillRect (left, wt + 1.0f, k, 1.0f);
    }

    // Drawn after the bar, so that the scale lines stay visible across it.
    g.setColour (Colour (0x99333333));
    for (auto v : scale)
        g.fillRect (std::floor (scaleX (v)), wt + 1.0f, 1.0f, wh - 2.0f);

    g.setColour (Colour (0xFF111111));
    g.fillRoundedRectangle (boxX, 2.0f, boxW, ih, 2.0f);
    g.setColour (Colour (0xFF3A3A3A));
    g.drawRoundedRectangle (boxX, 2.0f, boxW, ih, 2.0f, 0.8f);

    g.setColour (readoutColour (displayed));
    g.setFont (pal::bold (11.0f));
    g.drawText (readoutText (displayed), Rectangle<float> (boxX, 2.0f, boxW, jmax (0.0f, ih - 8.0f)), Justification::centred, false);
    g.setColour (Colour (0xFF888878));
    g.setFont (pal::plain (7.0f));
    g.drawText ("dB", Rectangle<float> (boxX, ih - 8.0f, boxW, 10.0f), Justification::centred, false);
}

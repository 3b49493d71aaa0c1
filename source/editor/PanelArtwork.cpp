/*
 * Paints the rack's fixed artwork in design units; fitting it to a real window is left to the
 * transform on the Graphics passed in. The layers build up in order: backdrop, section plates,
 * then the vignette and screws on top. paintSectionPanel() runs all three inside a small clip, so
 * one plate can be redrawn alone. That works only because each layer paints the same result on
 * every call. The scan message is separate and covers everything.
 */
#include "editor/PanelArtwork.h"
#include "editor/Palette.h"

using namespace juce;
namespace pal = zmox::palette;

namespace zmox::panel
{

namespace
{
    const Colour black { 0xFF000000 };
    const Colour white { 0xFFFFFFFF };

    void verticalGradient (Graphics& g, Colour top, float topY, Colour bottom, float bottomY)
    {
        g.setGradientFill (ColourGradient (top, 0.0f, topY, bottom, 0.0f, bottomY, false));
    }

    void paintSection (Graphics& g, const SectionPanel& section)
    {
        const auto x = (float) section.bounds.getX(), y = (float) section.bounds.getY();
        const auto w = (float) section.bounds.getWidth(), h = (float) section.bounds.getHeight();

        // The cast picks the overload that takes alpha as 0 to 255, not as a fraction: 51 is 20
        // percent.
        g.setColour (black.withAlpha ((uint8) 51));
        g.fillRoundedRectangle (x + 1.0f, y + 1.5f, w, h, 4.0f);

        verticalGradient (g, pal::panelTop, y, pal::panel, y + h);
        g.fillRoundedRectangle (x, y, w, h, 4.0f);

        if (w > 8.0f)
        {
            g.setColour (white.withAlpha ((uint8) 10));
            g.fillRect (section.bounds.getX() + 4, section.bounds.getY() + 1, section.bounds.getWidth() - 8, 1);
            g.setColour (black.withAlpha ((uint8) 38));
            g.fillRect (section.bounds.getX() + 4, section.bounds.getBottom() - 1, section.bounds.getWidth() - 8, 1);
        }

        g.setColour (Colour (0x80404C5A));
        g.drawRoundedRectangle (x + 0.5f, y + 0.5f, w - 1.0f, h - 1.0f, 4.0f, 0.8f);

        if (section.caption.isEmpty())
            return;

        // The caption sits in a gap cut into the top edge of the outline.
        const int tw = 14 + 7 * section.caption.length();
        const int cx = section.bounds.getX() + section.bounds.getWidth() / 2 - tw / 2;
        const int cy = section.bounds.getY() - 6;

        g.setColour (pal::panel);
        g.fillRoundedRectangle ((float) (cx - 1), (float) cy, (float) (tw + 2), 12.0f, 2.0f);
        g.setColour (pal::gold);
        g.setFont (pal::bold (11.0f));
        g.drawText (section.caption, cx, cy, tw, 12, Justification::centred, false);
    }

    /** Where a plate's paint reaches: its caption stands 6 units above it, its shadow 1.5 below and right. */
    Rectangle<int> footprint (const SectionPanel& section)
    {
        // A plate at y 60 with height 40 expands to 58..102, then its top moves to 52, leaving
        // room for the caption that starts at 54.
        return section.bounds.expanded (2).withTop (section.bounds.getY() - 8);
    }

    void paintScrew (Graphics& g, float a, float b)
    {
        // The shadow goes down first, then two shaded discs, the cross slot and the rim, each
        // covering part of the one before.
        g.setColour (black.withAlpha ((uint8) 102));
        g.fillEllipse (a - 5.5f, b - 5.0f, 12.0f, 12.0f);

        g.setGradientFill (ColourGradient (Colour (0xFF465260), a, b - 6.0f, pal::panel, a, b + 6.0f, false));
        g.fillEllipse (a - 6.0f, b - 6.0f, 12.0f, 12.0f);

        g.setGradientFill (ColourGradient (Colour (0xFF404A56), a - 4.5f, b - 4.5f, Colour (0xFF2A3240), a + 4.5f, b + 4.5f, false));
        g.fillEllipse (a - 4.5f, b - 4.5f, 9.0f, 9.0f);

        g.setColour (pal::well);
        g.drawLine (a - 3.15f, b, a + 3.15f, b, 1.3f);
        g.drawLine (a, b - 3.15f, a, b + 3.15f, 1.3f);

        g.setColour (Colour (0xFF1A1E26));
        g.drawEllipse (a - 6.0f, b - 6.0f, 12.0f, 12.0f, 0.7f);
    }
}

std::array<Brush, designHeight> brushedRows()
{
    constexpr std::uint64_t multiplier = 0x5DEECE66DULL, increment = 11, mask = (1ULL << 48) - 1;

    std::array<Brush, designHeight> rows {};
    // The fixed seed gives the same rows on every call. paintSectionPanel() depends on this, as a
    // different pattern would leave a visible patch around the plate.
    std::uint64_t state = 42;

    for (auto& row : rows)
    {
        state = (state * multiplier + increment) & mask;
        // The top 32 of the 48 state bits become a fraction from 0 to just under 1. Above 0.7 is
        // light and below 0.3 dark, leaving about 40 percent of rows plain. The first row gives
        // about 0.004 and is dark.
        const auto h = juce::jmin (0.9999999, (double) (std::uint32_t) (state >> 16) / 4294967296.0);
        row = h > 0.7 ? Brush::light : h < 0.3 ? Brush::dark : Brush::none;
    }

    return rows;
}

void paintBackdrop (Graphics& g)
{
    // Many coordinates below are literals for a panel 1200 wide, such as 1156 + 44, so changing
    // designWidth alone would not move them.
    constexpr float W = (float) designWidth, H = (float) designHeight;

    g.fillAll (pal::panel);

    // Brushed metal: faint light and dark rows.
    const auto rows = brushedRows();
    for (int y = 0; y < designHeight; ++y)
    {
        if (rows[(size_t) y] == Brush::none)
            continue;
        g.setColour (rows[(size_t) y] == Brush::light ? white.withAlpha (0.012f) : black.withAlpha (0.015f));
        g.fillRect (0, y, designWidth, 1);
    }

    g.setGradientFill (ColourGradient (white.withAlpha (0.025f), 600.0f, 0.0f, black.withAlpha (0.03f), 600.0f, H, false));
    g.fillRect (0.0f, 0.0f, W, H);

    // Header bar.
    verticalGradient (g, pal::raised.brighter (0.08f), 0.0f, pal::raised.darker (0.05f), 36.0f);
    g.fillRect (0, 0, designWidth, 36);
    g.setColour (pal::rule.withAlpha (0.6f));
    g.fillRect (0, 35, designWidth, 1);

    // Logo: the first letter in gold, the rest in white.
    const String logo ("zMox Deza");
    g.setFont (pal::bold (22.0f));
    g.setColour (pal::gold);
    // The first letter is aligned right in a box that ends at 554, where the rest starts aligned
    // left, so the two colours join as one word.
    g.drawText (logo.substring (0, 1), 542, 0, 12, 36, Justification::centredRight, false);
    g.setColour (pal::brightText);
    g.drawText (logo.substring (1), 554, 0, 120, 36, Justification::centredLeft, false);

    // Meter wells.
    g.setColour (pal::well);
    g.fillRect (0, 36, 44, 364);
    g.fillRect (1156, 36, 44, 364);
    g.setColour (pal::mutedText.withAlpha (0.75f));
    g.setFont (pal::bold (9.0f));
    g.drawText ("IN", 0, 38, 44, 10, Justification::centred, false);
    g.drawText ("OUT", 1156, 38, 44, 10, Justification::centred, false);

    // Slot well.
    g.setColour (pal::well);
    g.fillRect (254, 36, 686, 364);
    g.setColour (pal::gold);
    g.setFont (pal::bold (11.0f));
    g.drawText ("INSERT SLOTS", 254, 38, 686, 12, Justification::centred, false);

    // The dividers come after the wells, which would otherwise cover them. They stand where the
    // columns meet, and 36 + 364 = 400 takes them down to the mix-bus strip.
    g.setColour (pal::rule.withAlpha ((uint8) 76));
    for (int x : { 44, 254, 940, 1156 })
        g.fillRect (x, 36, 1, 364);

    // Mix-bus strip.
    g.setColour (pal::gold.withAlpha (0.15f));
    g.fillRect (0, 400, designWidth, 1);
    g.setColour (pal::rule.withAlpha (0.5f));
    g.fillRect (0, 401, designWidth, 1);
    verticalGradient (g, pal::raised.brighter (0.04f), 402.0f, pal::raised.darker (0.04f), 424.0f);
    g.fillRect (0, 402, designWidth, 22);
    g.setColour (pal::gold);
    g.setFont (pal::bold (11.0f));
    g.drawText ("MIX BUS", 0, 402, designWidth, 22, Justification::centred, false);
    g.setColour (pal::rule.withAlpha (0.25f));
    // The two lines run along the strip's middle, 413, and leave 540 to 660 free for the centred
    // caption.
    g.drawLine (30.0f, 413.0f, 540.0f, 413.0f, 0.5f);
    g.drawLine (660.0f, 413.0f, 1170.0f, 413.0f, 0.5f);
    g.setColour (pal::rule.withAlpha (0.3f));
    g.fillRect (0, 424, designWidth, 1);
}

void paintFinish (Graphics& g)
{
    constexpr float W = (float) designWidth, H = (float) designHeight;

    // Vignette.
    const auto fade = [&g] (float alpha, float x1, float y1, float x2, float y2, Rectangle<float> area)
    {
        // Each band is 231 deep and fades to clear at its inner edge, so no border shows. The
        // bands overlap in the corners, which therefore turn darker.
        g.setGradientFill (ColourGradient (black.withAlpha (alpha), x1, y1, black.withAlpha (0.0f), x2, y2, false));
        g.fillRect (area);
    };
    fade (0.1f, 600.0f, 0.0f, 600.0f, 231.0f, { 0.0f, 0.0f, W, 231.0f });
    fade (0.1f, 600.0f, H, 600.0f, 429.0f, { 0.0f, 429.0f, W, 231.0f });
    fade (18.0f / 255.0f, 0.0f, 330.0f, 231.0f, 330.0f, { 0.0f, 0.0f, 231.0f, H });
    fade (18.0f / 255.0f, W, 330.0f, 969.0f, 330.0f, { 969.0f, 0.0f, 231.0f, H });

    const std::pair<float, float> screws[] = { { 16.0f, 16.0f }, { 1184.0f, 16.0f }, { 16.0f, 644.0f }, { 1184.0f, 644.0f } };
    for (auto [a, b] : screws)
        paintScrew (g, a, b);
}

void paintSectionPanel (Graphics& g, const SectionPanel& section)
{
    // The vignette and the screws lie over the plates, so a plate drawn on its own repaints
    // every layer of the panel where it falls: around it the result is what was there already.
    Graphics::ScopedSaveState saved (g);
    // The backdrop wipes out whatever the clip contains, so the footprints of neighbouring plates
    // must not overlap. The saved state lifts the clip again on return.
    g.reduceClipRegion (footprint (section));
    paintBackdrop (g);
    paintSection (g, section);
    paintFinish (g);
}

void paintScanMessage (Graphics& g)
{
    // A black veil of about 63 percent dims the whole panel, so this must be painted after the
    // rest.
    g.setColour (Colour (0xA0000000));
    g.fillRect (0, 0, designWidth, designHeight);

    g.setColour (pal::raised);
    g.fillRoundedRectangle (440.0f, 290.0f, 320.0f, 114.0f, 8.0f);
    g.setColour (pal::rule);
    g.drawRoundedRectangle (440.0f, 290.0f, 320.0f, 114.0f, 8.0f, 1.0f);

    g.setColour (pal::gold);
    g.setFont (pal::bold (15.0f));
    g.drawText ("Scanning plugins...", 440, 290, 320, 56, Justification::centred, false);
    g.setColour (pal::lightText);
    g.setFont (pal::plain (11.0f));
    // The two text boxes overlap, but centring puts their lines at 318 and 342, 24 units apart.
    g.drawText ("This may take a moment.", 440, 314, 320, 56, Justification::centred, false);
}

} // namespace zmox::panel

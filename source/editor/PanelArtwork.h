#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstdint>

/**
    The front panel's artwork, drawn in design-canvas units (1200 by 660): the brushed
    metal, section plates, header, logo, wells, mix-bus strip, vignette and screws.
    Everything here is a pure function of its inputs, so two renders are identical.
*/
namespace zmox::panel
{
    constexpr int designWidth = 1200;
    constexpr int designHeight = 660;

    /** A captioned plate behind a group of controls, in canvas units. */
    struct SectionPanel
    {
        juce::Rectangle<int> bounds;
        juce::String caption;
    };

    /** The brushing of one texture row. */
    enum class Brush : std::int8_t { none, light, dark };

    /** The per-row brushing: a 48-bit LCG seeded with 42, one step per row. */
    std::array<Brush, designHeight> brushedRows();

    /** Everything under the plates: metal, header, logo, wells and mix-bus strip; no plate overlaps any of it. */
    void paintBackdrop (juce::Graphics&);

    /** The vignette and the corner screws, which lie over the plates (but under the controls). */
    void paintFinish (juce::Graphics&);

    /**
        One plate as it shows on the whole panel: where the plate and its caption reach, every
        layer is repainted (backdrop, plate, finish), so the result does not depend on what is
        beneath and the finish lies over the plate as it does over the rest of the panel.
    */
    void paintSectionPanel (juce::Graphics&, const SectionPanel&);

    /** The dimmed panel and the message box shown while plug-ins are scanned. */
    void paintScanMessage (juce::Graphics&);
}

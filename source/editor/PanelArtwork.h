#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstdint>
#include <vector>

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

    /** The whole panel, behind the controls. */
    void paintPanel (juce::Graphics&, const std::vector<SectionPanel>& sections);

    /** The dimmed panel and the message box shown while plug-ins are scanned. */
    void paintScanMessage (juce::Graphics&);
}

/*
 * Builds eight slot rows inside a scrolling container, wires their buttons to the section's
 * callbacks and switches the view between four and eight rows. Sizing and toggling both end in
 * layOutSlots, which derives the row height and container size from visibleSlotCount. The rack's
 * state flows into the rows through refresh, while clicks leave through callbacks that the owner
 * sets.
 */
#include "editor/SlotsSection.h"
#include "core/RackControl.h"
#include "editor/Palette.h"

using namespace juce;
namespace pal = zmox::palette;

namespace
{
    // The pack expansion constructs each row directly in its array element, because SlotControls
    // holds components and attachments that cannot be copied or moved.
    template <size_t... I>
    std::array<SlotControls, sizeof... (I)> slotsFor (AudioProcessorValueTreeState& parameters, std::index_sequence<I...>)
    {
        return { { SlotControls ((int) I, parameters)... } };
    }
}

std::array<SlotControls, 8> SlotsSection::makeSlots (AudioProcessorValueTreeState& parameters)
{
    return slotsFor (parameters, std::make_index_sequence<8>());
}

SlotsSection::SlotsSection (AudioProcessorValueTreeState& parameters)
    : PanelSection ({}),
      slots (makeSlots (parameters))
{
    for (auto& row : slots)
    {
        row.addTo (slotContainer);
        const int n = row.index;
        row.nameButton.onClick = [this, n] { if (onNameClicked) onNameClicked (n); };
        row.load.onClick = [this, n] { if (onLoadClicked) onLoadClicked (n); };
        row.remove.onClick = [this, n] { if (onRemoveClicked) onRemoveClicked (n); };
    }

    slotViewport.setComponentID ("slotViewport");
    // Passing false keeps ownership here: the container is a member, so the viewport must not
    // delete it.
    slotViewport.setViewedComponent (&slotContainer, false);
    slotViewport.setScrollBarsShown (true, false);
    addAndMakeVisible (slotViewport);

    showAllSlotsButton.setComponentID ("showAllSlots");
    showAllSlotsButton.setColour (TextButton::buttonColourId, pal::darkSlate);
    showAllSlotsButton.onClick = [this] { toggleSlotCount(); };
    addAndMakeVisible (showAllSlotsButton);
}

void SlotsSection::resized()
{
    slotViewport.setBounds (4, 16, 678, 318);
    showAllSlotsButton.setBounds (263, 336, 160, 22);
    layOutSlots();
}

void SlotsSection::layOutSlots()
{
    const int containerWidth = jmax (500, slotViewport.getWidth() - 14);
    // Four rows get 318 / 4 = 79 px each and fit the viewport. Eight would get 39, so the floor of
    // 70 applies and the 560 px container scrolls.
    const int rowHeight = jmax (70, 318 / visibleSlotCount);

    slotContainer.rowsPainted = visibleSlotCount;
    slotContainer.setBounds (0, 0, containerWidth, visibleSlotCount * rowHeight);

    for (auto& row : slots)
    {
        const bool shown = row.index < visibleSlotCount;
        row.setVisible (shown);
        if (shown)
            row.layout (rowHeight, containerWidth);
    }
}

void SlotsSection::toggleSlotCount()
{
    visibleSlotCount = visibleSlotCount == 4 ? 8 : 4;
    showAllSlotsButton.setButtonText (visibleSlotCount == 4 ? "Show All 8 Slots" : "Show Less");
    layOutSlots();
    repaint();
}

void SlotsSection::showEmpty (int slotIndex)
{
    slots[(size_t) slotIndex].showEmpty();
}

void SlotsSection::refresh (const zmox::RackControl& rack)
{
    const auto& m = rack.getMeters();

    // Hidden rows are refreshed too, so they are current when shown.
    for (auto& row : slots)
    {
        const auto n = row.index;
        const auto& peaks = m.slotPeakDb[(size_t) n];
        row.refresh (rack.getSlotPlugin (n) != nullptr, rack.getSlotName (n), rack.isSlotFaulted (n), rack.getSlotLoadFailure (n),
                     meterTargetDb (peaks.left.get()), meterTargetDb (peaks.right.get()), rack.getSlotChannelNote (n));
    }
}

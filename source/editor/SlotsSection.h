#pragma once

#include "editor/PanelSection.h"
#include "editor/SlotRows.h"

#include <array>
#include <functional>

namespace zmox { class RackControl; }

/**
    The insert slots: a scrolling list of slot rows in the slot well and the button that
    shows four or all eight of them. The well itself is part of the panel's backdrop.
*/
class SlotsSection : public PanelSection
{
public:
    explicit SlotsSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

    int getVisibleSlotCount() const noexcept    { return visibleSlotCount; }

    /** What the slots hold, their faults and peaks, as the rack publishes them. */
    void refresh (const zmox::RackControl&);

    /** Back to the empty look at once, as a slot's "X" does. */
    void showEmpty (int slotIndex);

    /** The load button ("+") of a slot: where the plug-in chooser opens. */
    juce::Component& getLoadButton (int slotIndex)    { return slots[(size_t) slotIndex].load; }

    /** A slot's name button, its "+" and its "X". */
    std::function<void (int slotIndex)> onNameClicked, onLoadClicked, onRemoveClicked;

private:
    static std::array<SlotControls, 8> makeSlots (juce::AudioProcessorValueTreeState&);
    void layOutSlots();
    void toggleSlotCount();

    int visibleSlotCount = 4;
    juce::TextButton showAllSlotsButton { "Show All 8 Slots" };
    std::array<SlotControls, 8> slots;
    SlotContainerComponent slotContainer;
    juce::Viewport slotViewport;
};

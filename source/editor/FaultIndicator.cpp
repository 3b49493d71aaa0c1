/*
 * Turns a fault state into one line of text, in which faulted slots take precedence: a signal
 * fault shows only when no slot is faulted.
 */
#include "editor/FaultIndicator.h"

juce::String faultIndicatorText (const zmox::RackControl::FaultState& state)
{
    const auto& slots = state.slots;

    if (slots.faultedSlots == 1)
    {
        // onlySlot counts from 0, so slot 0 reads "Slot 1".
        juce::String text = "FAULT: Slot " + juce::String (slots.onlySlot + 1);
        if (slots.onlySlotName.isNotEmpty())
            text << " (" << slots.onlySlotName << ")";
        return text + "  [click to reset]";
    }

    if (slots.faultedSlots >= 2)
        return "FAULT: " + juce::String (slots.faultedSlots) + " plugins faulted  [click to reset]";

    if (state.signalFault)
        return "FAULT: signal error detected  [click to reset]";

    return {};
}

#pragma once

#include "editor/PanelSection.h"

#include <array>

/**
    SUMMING: three latching buttons for the summing mode. A hidden box holds the parameter's
    attachment; the buttons choose through it and show its choice.
*/
class SummingSection : public PanelSection
{
public:
    explicit SummingSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

    /** Lights the button of the current choice. */
    void refresh();

private:
    juce::ComboBox modeBox;
    std::array<juce::TextButton, 3> buttons;

    PanelControls controls;
};

/*
 * Holds the console plate's widgets as members beside their parameter bindings.
 */
#pragma once

#include "editor/PanelSection.h"

/** CONSOLE: mode, bypass and colour. */
class ConsoleSection : public PanelSection
{
public:
    explicit ConsoleSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

private:
    juce::ComboBox mode;
    VintageRotarySlider colour;
    juce::Label colourCaption;
    BypassButton bypass;

    /* Declared last, so it is destroyed before the widgets it was given. */
    PanelControls controls;
};

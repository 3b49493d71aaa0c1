/*
 * Declares the bus saturation panel, whose widgets are members.
 */
#pragma once

#include "editor/PanelSection.h"

/** BUS SAT: bypass, mode, drive and mix. */
class BusSatSection : public PanelSection
{
public:
    explicit BusSatSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

private:
    BypassButton bypass;
    juce::ComboBox mode;
    VintageRotarySlider drive, mix;
    juce::Label driveCaption, mixCaption;

    /* Declared last, so it is constructed after the widgets and destroyed before them. */
    PanelControls controls;
};

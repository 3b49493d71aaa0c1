#pragma once

#include "editor/PanelSection.h"

/** INPUT: the input trim. The input meters stand at the panel's edge, outside the plate. */
class InputSection : public PanelSection
{
public:
    explicit InputSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

private:
    VintageRotarySlider trim;
    juce::Label trimCaption;

    PanelControls controls;
};

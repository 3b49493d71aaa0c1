#pragma once

#include "editor/PanelSection.h"

/** OUTPUT: output trim and the global dry/wet mix. The output meters stand at the panel's edge. */
class OutputSection : public PanelSection
{
public:
    explicit OutputSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

private:
    VintageRotarySlider trim, mix;
    juce::Label trimCaption, mixCaption;

    PanelControls controls;
};

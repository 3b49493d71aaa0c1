#pragma once

#include "editor/PanelSection.h"

#include <array>

/** BUS EQ: bypass and the four band gains. */
class BusEqSection : public PanelSection
{
public:
    explicit BusEqSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

private:
    BypassButton bypass;
    std::array<VintageRotarySlider, 4> knobs;
    std::array<juce::Label, 4> captions;

    PanelControls controls;
};

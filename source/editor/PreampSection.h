#pragma once

#include "editor/Meters.h"
#include "editor/PanelSection.h"

namespace zmox { struct RackMeters; }

/** PREAMP: mode, bypass, drive and the meter after the stage. */
class PreampSection : public PanelSection
{
public:
    explicit PreampSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

    /** Takes the stage's published peaks. */
    void refresh (const zmox::RackMeters&);

private:
    juce::ComboBox mode;
    VintageRotarySlider drive;
    juce::Label driveCaption;
    BypassButton bypass;
    InterStageMeter meter;

    PanelControls controls;
};

#pragma once

#include "editor/Meters.h"
#include "editor/PanelSection.h"

namespace zmox { struct RackMeters; }

/** BUS COMP: bypass, threshold, ratio, attack, release, makeup and the gain-reduction meter. */
class BusCompSection : public PanelSection
{
public:
    explicit BusCompSection (juce::AudioProcessorValueTreeState&);

    void resized() override;

    /** Takes the compressor's published gain reduction. */
    void refresh (const zmox::RackMeters&);

private:
    BypassButton bypass;
    VintageRotarySlider threshold, makeup;
    juce::ComboBox ratio, attack, release;
    juce::Label thresholdCaption, ratioCaption, attackCaption, releaseCaption, makeupCaption;
    GrMeter grMeter;

    PanelControls controls;
};

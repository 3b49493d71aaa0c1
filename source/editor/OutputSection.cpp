/*
 * Binds the output trim and mix knobs to their parameters and sets them side by side. Each caption
 * shares its knob's parameter and starts at the knob's bottom edge, 113, so the pairs must move
 * together.
 */
#include "editor/OutputSection.h"
#include "core/RackParameters.h"

namespace ids = zmox::ParamIds;

OutputSection::OutputSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("OUTPUT"),
      controls (*this, parameters)
{
    controls.knob (trim, ids::outputTrim, 64, 16);
    controls.knob (mix, ids::globalMix, 64, 16);
    controls.caption (trimCaption, "OUTPUT", 10.0f, ids::outputTrim);
    controls.caption (mixCaption, "MIX", 10.0f, ids::globalMix);
}

void OutputSection::resized()
{
    trim.setBounds (31, 39, 60, 74);
    trimCaption.setBounds (31, 113, 60, 12);
    mix.setBounds (105, 39, 60, 74);
    mixCaption.setBounds (105, 113, 60, 12);
}

/*
 * Binds the output trim and the global mix to their parameters and places them side by side.
 */
#include "editor/OutputSection.h"
#include "core/RackParameters.h"

OutputSection::OutputSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("OUTPUT"),
      controls (*this, parameters)
{
    controls.knob (trim, "outputTrim", 64, 16);
    controls.knob (mix, "globalMix", 64, 16);
    controls.caption (trimCaption, "OUTPUT", 10.0f, "outputTrim");
    controls.caption (mixCaption, "MIX", 10.0f, "globalMix");
}

void OutputSection::resized()
{
    // The knobs span 31 to 91 and 105 to 165, a pair centred on x = 98.
    trim.setBounds (31, 39, 60, 74);
    trimCaption.setBounds (31, 113, 60, 12);
    mix.setBounds (105, 39, 60, 74);
    mixCaption.setBounds (105, 113, 60, 12);
}

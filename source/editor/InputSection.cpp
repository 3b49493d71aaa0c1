/*
 * Binds the input trim knob to its parameter and places it with its caption directly below, at 41
 * + 74 = 115.
 */
#include "editor/InputSection.h"
#include "core/RackParameters.h"

InputSection::InputSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("INPUT"),
      controls (*this, parameters)
{
    controls.knob (trim, "inputTrim", 64, 16);
    controls.caption (trimCaption, "INPUT TRIM", 10.0f, "inputTrim");
}

void InputSection::resized()
{
    trim.setBounds (65, 41, 60, 74);
    trimCaption.setBounds (65, 115, 60, 12);
}

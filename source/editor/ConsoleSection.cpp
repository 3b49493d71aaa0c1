/*
 * Binds the console's mode, colour and bypass widgets to their parameters, then places them at
 * fixed positions on the plate. The colour knob and its caption share one parameter id, so both
 * must change together.
 */
#include "editor/ConsoleSection.h"
#include "core/RackParameters.h"

namespace ids = zmox::ParamIds;

ConsoleSection::ConsoleSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("CONSOLE"),
      controls (*this, parameters)
{
    controls.combo (mode, ids::consoleMode);
    controls.knob (colour, ids::consoleDrive, 64, 16);
    controls.caption (colourCaption, "COLOUR", 10.0f, ids::consoleDrive);
    controls.bypass (bypass, ids::consoleBypass);
}

void ConsoleSection::resized()
{
    mode.setBounds (13, 37, 90, 24);
    bypass.setBounds (109, 37, 74, 24);
    colour.setBounds (68, 69, 60, 74);
    colourCaption.setBounds (68, 143, 60, 12);
}

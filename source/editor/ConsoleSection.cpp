/*
 * Binds the console stage's mode, bypass and colour knob to their parameters; the knob captioned
 * COLOUR drives consoleDrive.
 */
#include "editor/ConsoleSection.h"
#include "core/RackParameters.h"

ConsoleSection::ConsoleSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("CONSOLE"),
      controls (*this, parameters)
{
    controls.combo (mode, "consoleMode");
    controls.knob (colour, "consoleDrive", 64, 16);
    controls.caption (colourCaption, "COLOUR", 10.0f, "consoleDrive");
    controls.bypass (bypass, "consoleBypass");
}

void ConsoleSection::resized()
{
    mode.setBounds (13, 37, 90, 24);
    bypass.setBounds (109, 37, 74, 24);
    // Centred at x = 98, the middle of the row above, which spans 13 to 183.
    colour.setBounds (68, 69, 60, 74);
    colourCaption.setBounds (68, 143, 60, 12);
}

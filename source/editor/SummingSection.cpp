/*
 * Shows the summing mode as three buttons backed by a hidden combo box. A click selects an item in
 * modeBox, which carries the choice to the parameter. The colours are not touched by the click:
 * refresh reads the box back and repaints the choice, wherever it came from.
 */
#include "editor/SummingSection.h"
#include "core/RackParameters.h"
#include "editor/Palette.h"

using namespace juce;
namespace pal = zmox::palette;

SummingSection::SummingSection (AudioProcessorValueTreeState& parameters)
    : PanelSection ("SUMMING"),
      controls (*this, parameters)
{
    const auto& summingNames = zmox::findParameterSpec ("summingMode")->choices;
    // Item ids start at 1 because a ComboBox reserves 0 for no selection.
    modeBox.addItemList (summingNames, 1);
    modeBox.setComponentID ("summingMode");
    addChildComponent (modeBox);
    controls.attach (modeBox, "summingMode");

    for (int k = 0; k < 3; ++k)
    {
        auto& button = buttons[(size_t) k];
        button.setButtonText (summingNames[k]);
        button.setComponentID ("summing" + String (k));
        button.onClick = [this, k] { modeBox.setSelectedItemIndex (k, sendNotificationSync); };
        addAndMakeVisible (button);
    }
    refresh();
}

void SummingSection::resized()
{
    modeBox.setBounds (22, 68, 120, 24);
    for (int k = 0; k < 3; ++k)
        buttons[(size_t) k].setBounds (22, 68 + 30 * k, 120, 24);
}

void SummingSection::refresh()
{
    // This is -1 when nothing is selected, and then no button lights.
    const int selected = modeBox.getSelectedItemIndex();

    for (int k = 0; k < 3; ++k)
    {
        auto& button = buttons[(size_t) k];
        button.setColour (TextButton::buttonColourId, k == selected ? pal::brass : pal::raised);
        button.setColour (TextButton::textColourOffId, k == selected ? pal::brightText : pal::mutedText);
    }
}

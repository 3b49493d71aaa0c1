/*
 * Draws a section's plate through the shared panel artwork and sets up the controls that sit on
 * it. A section only supplies its bounds and caption; the artwork does the painting in canvas
 * coordinates. The setup helpers style a control, add it to the owner and, for controls with a
 * parameter, create an attachment that keeps the two in step until the helper object is destroyed.
 */
#include "editor/PanelSection.h"
#include "core/RackParameters.h"
#include "editor/Palette.h"

using namespace juce;
namespace pal = zmox::palette;

PanelSection::PanelSection (const String& captionText)
    : caption (captionText)
{
    setPaintingIsUnclipped (true);
    // The section itself lets clicks through, while its child controls still receive theirs.
    setInterceptsMouseClicks (false, true);
}

void PanelSection::paint (Graphics& g)
{
    if (caption.isEmpty())
        return;

    // The artwork draws in canvas units.
    g.addTransform (AffineTransform::translation ((float) -getX(), (float) -getY()));
    // For a section at (300, 40) the origin has moved by (-300, -40), so canvas point (300, 40)
    // lands on the section's own top-left corner.
    zmox::panel::paintSectionPanel (g, getPanel());
}

//==============================================================================
PanelControls::PanelControls (Component& ownerToUse, AudioProcessorValueTreeState& parametersToUse)
    : owner (ownerToUse), parameters (parametersToUse)
{
}

void PanelControls::knob (VintageRotarySlider& knob, const String& parameterId, int textBoxWidth, int textBoxHeight)
{
    knob.setTextBoxStyle (Slider::TextBoxBelow, false, textBoxWidth, textBoxHeight);
    knob.setComponentID (parameterId);
    owner.addAndMakeVisible (knob);
    sliderAttachments.push_back (std::make_unique<AudioProcessorValueTreeState::SliderAttachment> (parameters, parameterId, knob));
}

void PanelControls::caption (Label& label, const String& text, float fontHeight, const String& id)
{
    label.setText (text, dontSendNotification);
    label.setFont (pal::plain (fontHeight));
    label.setColour (Label::textColourId, pal::mutedText);
    label.setJustificationType (Justification::centred);
    label.setInterceptsMouseClicks (false, false);
    // The prefix keeps the label's ID apart from that of the control, which is the bare parameter
    // ID.
    label.setComponentID ("caption." + id);
    owner.addAndMakeVisible (label);
}

void PanelControls::combo (ComboBox& box, const String& parameterId)
{
    // Item IDs start at 1 because a ComboBox uses 0 for "nothing selected". The items go in before
    // attaching, since the attachment selects the parameter's current choice as soon as it is
    // made.
    box.addItemList (zmox::findParameterSpec (parameterId)->choices, 1);
    box.setComponentID (parameterId);
    owner.addAndMakeVisible (box);
    attach (box, parameterId);
}

void PanelControls::attach (ComboBox& box, const String& parameterId)
{
    comboAttachments.push_back (std::make_unique<AudioProcessorValueTreeState::ComboBoxAttachment> (parameters, parameterId, box));
}

void PanelControls::bypass (BypassButton& button, const String& parameterId)
{
    button.setComponentID (parameterId);
    owner.addAndMakeVisible (button);
    buttonAttachments.push_back (std::make_unique<AudioProcessorValueTreeState::ButtonAttachment> (parameters, parameterId, button));
}

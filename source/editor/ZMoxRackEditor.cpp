#include "editor/ZMoxRackEditor.h"
#include "core/ZMoxRackProcessor.h"

ZMoxRackEditor::ZMoxRackEditor (ZMoxRackProcessor& p)
    : AudioProcessorEditor (p), rack (p)
{
    setSize (1200, 660);
}

ZMoxRackEditor::~ZMoxRackEditor() = default;

void ZMoxRackEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xFF1E2227));
    g.setColour (juce::Colour (0xFFA89838));
    g.setFont (22.0f);
    g.drawText (rack.getName(), getLocalBounds().removeFromTop (60), juce::Justification::centred);
}

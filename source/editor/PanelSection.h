#pragma once

#include "editor/PanelArtwork.h"
#include "editor/VintageControls.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <vector>

/**
    One section of the front panel: its controls, laid out in its own canvas units, on its
    captioned plate. The editor places the section on the canvas and scales it with the rest;
    the plate's caption and shadow reach a few units past the section's bounds, so painting
    is not clipped to them.

    Clicks between the controls go on to the panel, as they did before there were sections.
*/
class PanelSection : public juce::Component
{
public:
    /** A section without a caption paints nothing of its own. */
    explicit PanelSection (const juce::String& caption);

    const juce::String& getCaption() const noexcept    { return caption; }

    /** The plate as the panel artwork knows it: this section's bounds on the canvas and its caption. */
    zmox::panel::SectionPanel getPanel() const         { return { getBounds(), caption }; }

    void paint (juce::Graphics&) override;

private:
    const juce::String caption;

    JUCE_DECLARE_NON_COPYABLE (PanelSection)
};

/**
    Sets up a section's controls the panel's way (component IDs are parameter IDs, captions
    are muted and centred) and binds them to their parameters. Declare it after the controls
    it binds, so its attachments let go of them first.
*/
class PanelControls
{
public:
    PanelControls (juce::Component& owner, juce::AudioProcessorValueTreeState&);

    void knob (VintageRotarySlider&, const juce::String& parameterId, int textBoxWidth, int textBoxHeight);
    void caption (juce::Label&, const juce::String& text, float fontHeight, const juce::String& id);
    void combo (juce::ComboBox&, const juce::String& parameterId);
    void bypass (BypassButton&, const juce::String& parameterId);

    /** Binds a box the caller has filled and added itself. */
    void attach (juce::ComboBox&, const juce::String& parameterId);

private:
    juce::Component& owner;
    juce::AudioProcessorValueTreeState& parameters;

    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::SliderAttachment>> sliderAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ComboBoxAttachment>> comboAttachments;
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment>> buttonAttachments;

    JUCE_DECLARE_NON_COPYABLE (PanelControls)
};

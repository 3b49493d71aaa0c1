#pragma once

#include "editor/Meters.h"
#include "editor/VintageControls.h"
#include "hosting/SlotHost.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

/**
    One insert slot's row on the front panel: the plug-in's name (opens its window), load
    and remove buttons, the BYP/MUT/SOL latches, the routing selector, the level knob and
    a small stereo meter. Switches, routing and level act only through their parameters.
*/
struct SlotControls
{
    SlotControls (int slotIndex, juce::AudioProcessorValueTreeState& parameters);

    static constexpr int rowContentWidth = 513;

    /** "SLOT 3" for slot index 2: what an empty slot's name button reads. */
    static juce::String emptyName (int slotIndex);

    /** Places the row's controls for row slotIndex at rowHeight in a container cw wide. */
    void layout (int rowHeight, int containerWidth);
    void setVisible (bool shouldBeVisible);
    void addTo (juce::Component& container);

    /** What the editor's tick shows: the plug-in (if any), its fault flag, why the last load
        into the slot failed (if it did), the slot's peaks and how the plug-in meets the slot's
        two channels when it is not plain stereo. */
    void refresh (bool holdsPlugin, const juce::String& pluginName, bool faulted,
                  const std::optional<zmox::SlotHost::LoadFailure>& failure, float peakLeftDb, float peakRightDb,
                  const juce::String& channelNote = {});

    /** The name button's text and tooltip for a slot whose last load failed. */
    static juce::String notLoadedText (const zmox::SlotHost::LoadFailure& failure);
    static juce::String notLoadedTooltip (const zmox::SlotHost::LoadFailure& failure);

    /** Back to the empty look at once, as the "X" button does. */
    void showEmpty();

    const int index;

    juce::TextButton nameButton, bypass { "BYP" }, mute { "MUT" }, solo { "SOL" }, load { "+" }, remove { "X" };
    juce::ComboBox routing;
    VintageRotarySlider level;
    InterStageMeter meter;

    using ButtonAttachment = juce::AudioProcessorValueTreeState::ButtonAttachment;
    ButtonAttachment bypassAttachment, muteAttachment, soloAttachment;
    juce::AudioProcessorValueTreeState::ComboBoxAttachment routingAttachment;
    juce::AudioProcessorValueTreeState::SliderAttachment levelAttachment;

private:
    static juce::ComboBox& withRoutingItems (juce::ComboBox&);
};

/** The scrolling surface of the slot list: paints a recessed plate behind each shown row. */
class SlotContainerComponent : public juce::Component
{
public:
    SlotContainerComponent();

    int rowsPainted = 4;

    void paint (juce::Graphics&) override;
};

/*
 * Builds, places and updates the row of controls for a rack slot, and paints the numbered plates
 * behind the rows. SlotControls links its buttons, routing box and level slider to the slot's
 * parameters through attachments, while refresh derives the name button's text, colour and tooltip
 * from the plug-in and its last load failure. SlotContainerComponent divides its height by
 * rowsPainted, so the rowHeight given to layout must match that division for controls to sit on
 * their plates.
 */
#include "editor/SlotRows.h"
#include "core/RackParameters.h"
#include "editor/Palette.h"

using namespace juce;
namespace pal = zmox::palette;
using zmox::ParamIds::slot;

namespace
{
    const char* const routingTooltip = "Series = one after another. Parallel = independent from rack input.";

    void latch (TextButton& button, Colour onColour, const String& id)
    {
        // The button attachment reads the toggle state on a click; without this a click would
        // leave the parameter unchanged.
        button.setClickingTogglesState (true);
        button.setColour (TextButton::buttonColourId, pal::raised);
        button.setColour (TextButton::buttonOnColourId, onColour);
        button.setColour (TextButton::textColourOffId, pal::brightText);
        button.setColour (TextButton::textColourOnId, pal::brightText);
        button.setComponentID (id);
    }
}

// Called inside the initialiser list so that the box is filled before its attachment is built,
// since the attachment selects the current choice at once and needs items to select from. Ids
// start at 1 because 0 means no selection in a ComboBox. Slot 0's choices serve every slot.
ComboBox& SlotControls::withRoutingItems (ComboBox& box)
{
    box.addItemList (zmox::findParameterSpec (zmox::ParamIds::slot (0, "routing"))->choices, 1);
    return box;
}

SlotControls::SlotControls (int slotIndex, AudioProcessorValueTreeState& parameters)
    : index (slotIndex),
      bypassAttachment (parameters, slot (slotIndex, "bypass"), bypass),
      muteAttachment (parameters, slot (slotIndex, "mute"), mute),
      soloAttachment (parameters, slot (slotIndex, "solo"), solo),
      routingAttachment (parameters, slot (slotIndex, "routing"), withRoutingItems (routing)),
      levelAttachment (parameters, slot (slotIndex, "level"), level)
{
    nameButton.setButtonText (emptyName (index));
    nameButton.setColour (TextButton::buttonColourId, Colour (0x00000000));
    nameButton.setColour (TextButton::textColourOffId, pal::mutedText);
    nameButton.setComponentID (slot (index, "name"));

    latch (bypass, pal::amber, slot (index, "bypass"));
    latch (mute, pal::red, slot (index, "mute"));
    latch (solo, pal::green, slot (index, "solo"));

    load.setColour (TextButton::buttonColourId, pal::darkGreen);
    load.setComponentID (slot (index, "load"));
    remove.setColour (TextButton::buttonColourId, pal::red.darker (0.3f));
    remove.setComponentID (slot (index, "remove"));

    routing.setTooltip (routingTooltip);
    routing.setComponentID (slot (index, "routing"));

    level.setTextBoxStyle (Slider::TextBoxBelow, false, 56, 14);
    level.setComponentID (slot (index, "level"));

    meter.setComponentID (slot (index, "meter"));
}

String SlotControls::emptyName (int slotIndex)
{
    // Indices count from 0, labels from 1: index 0 reads "SLOT 1".
    return "SLOT " + String (slotIndex + 1);
}

// Children are added hidden, so the row appears only after setVisible (true). The container does
// not own them.
void SlotControls::addTo (Component& container)
{
    for (auto* c : std::initializer_list<Component*> { &nameButton, &load, &remove, &bypass, &mute, &solo, &routing, &level, &meter })
        container.addChildComponent (c);
}

void SlotControls::setVisible (bool shouldBeVisible)
{
    // The same list as in addTo; a control added to the row has to go into both.
    for (auto* c : std::initializer_list<Component*> { &nameButton, &load, &remove, &bypass, &mute, &solo, &routing, &level, &meter })
        c->setVisible (shouldBeVisible);
}

void SlotControls::layout (int rowHeight, int containerWidth)
{
    // Centres the row's content across the container; the x offsets below count from here.
    const int ox = (containerWidth - rowContentWidth) / 2;
    const int top = index * rowHeight;
    // Centres the 24-pixel controls in the row. With rowHeight 60 and index 1, top is 60 and gy is
    // 60 + 18 = 78.
    const int gy = top + (rowHeight - 24) / 2;

    nameButton.setBounds (ox + 18, gy, 150, 24);
    load.setBounds (ox + 172, gy, 24, 24);
    remove.setBounds (ox + 199, gy, 24, 24);
    bypass.setBounds (ox + 231, gy, 38, 24);
    mute.setBounds (ox + 272, gy, 38, 24);
    solo.setBounds (ox + 313, gy, 38, 24);
    routing.setBounds (ox + 359, gy, 60, 24);
    // Taller than the rest, so it is centred by its own height: in that row at 60 + 3 = 63. A row
    // below 54 pixels lets it spill over both edges.
    level.setBounds (ox + 427, top + (rowHeight - 54) / 2, 42, 54);
    meter.setBounds (ox + 473, gy + 4, 40, 16);
}

String SlotControls::notLoadedText (const zmox::SlotHost::LoadFailure& failure)
{
    return failure.pluginName + (failure.missingFeature ? " [UNSUPPORTED]" : " [NOT LOADED]");
}

String SlotControls::notLoadedTooltip (const zmox::SlotHost::LoadFailure& failure)
{
    // Only the text after the reason's first colon is quoted: "needs: a: b" gives "a: b". A reason
    // without a colon contributes nothing.
    if (failure.missingFeature)
        return failure.pluginName + " was not loaded: it requires a host feature this rack does not offer ("
               + failure.reason.fromFirstOccurrenceOf (":", false, false).trim() + ").";

    return failure.pluginName + " was not loaded: " + failure.reason;
}

void SlotControls::refresh (bool holdsPlugin, const String& pluginName, bool faulted,
                            const std::optional<zmox::SlotHost::LoadFailure>& failure, float peakLeftDb, float peakRightDb,
                            const String& channelNote)
{
    // Peaks outside the range are pinned to its ends: -100 becomes -60 and 9 becomes 6.
    meter.targetLeft = jlimit (-60.0f, 6.0f, peakLeftDb);
    meter.targetRight = jlimit (-60.0f, 6.0f, peakRightDb);

    // A failure counts as refused only in an empty slot. With a plug-in still loaded, the name
    // keeps its normal text and the failure goes to the tooltip.
    const bool refused = ! holdsPlugin && failure.has_value();
    const auto colour = refused ? pal::red : ! holdsPlugin ? pal::mutedText : faulted ? pal::red : pal::gold;

    // Only a slot with a failed load carries a tooltip: once its failure is gone, so is the text.
    if (! holdsPlugin && ! refused && nameButton.getTooltip().isNotEmpty())
        showEmpty();

    // An empty slot without a failure gets no text here; its label comes from the constructor or
    // showEmpty.
    if (holdsPlugin || refused)
    {
        const auto text = refused ? notLoadedText (*failure) : faulted ? pluginName + " [FAULT]" : pluginName;
        if (nameButton.getButtonText() != text)
            nameButton.setButtonText (text);
    }

    // A replacement that failed leaves the slot's plug-in playing; the row says what was refused.
    const auto tooltip = refused ? notLoadedTooltip (*failure)
                       : holdsPlugin && failure.has_value() ? notLoadedTooltip (*failure) + " The slot keeps " + pluginName + "."
                       : holdsPlugin ? channelNote
                       : String();
    // A load failure takes precedence over channelNote, which shows only when there is none.
    if (nameButton.getTooltip() != tooltip)
        nameButton.setTooltip (tooltip);

    // Setting a colour triggers a repaint, so an unchanged one is left alone.
    if (nameButton.findColour (TextButton::textColourOffId) != colour)
        nameButton.setColour (TextButton::textColourOffId, colour);
}

// Leaves the state refresh expects of an empty slot without a failure, so the next refresh has no
// text, tooltip or colour to change.
void SlotControls::showEmpty()
{
    nameButton.setButtonText (emptyName (index));
    nameButton.setTooltip ({});
    nameButton.setColour (TextButton::textColourOffId, pal::mutedText);
}

//==============================================================================
SlotContainerComponent::SlotContainerComponent()
{
    setComponentID ("slotContainer");
}

void SlotContainerComponent::paint (Graphics& g)
{
    // At least one plate is painted, which also keeps the division below from dividing by zero.
    const int k = jmax (1, rowsPainted);
    const int w = getWidth();
    // Whole pixels only: a height of 400 with 3 rows gives 133 each, leaving one pixel at the
    // bottom.
    const int rh = getHeight() / k;

    for (int i = 0; i < k; ++i)
    {
        // Two pixels are left free above and below each plate, making a gap of four between
        // neighbours.
        const int ry = i * rh + 2;
        const Rectangle<float> plate (3.0f, (float) ry, (float) (w - 6), (float) (rh - 4));

        g.setColour (pal::panel.brighter (0.06f));
        g.fillRoundedRectangle (plate, 4.0f);

        // At a width of 14 or less the highlight line would have no length, so it is skipped.
        if (w - 14 > 0)
        {
            g.setColour (Colours::black.withAlpha (0.2f));
            g.fillRect (7, ry + 1, w - 14, 1);
        }

        g.setColour (pal::rule.withAlpha (0.25f));
        g.drawRoundedRectangle (plate, 4.0f, 0.8f);

        g.setColour (pal::mutedText.withAlpha (0.4f));
        g.setFont (pal::plain (9.0f));
        g.drawText (String (i + 1), 7, ry, 14, rh - 4, Justification::centredLeft, true);
    }
}

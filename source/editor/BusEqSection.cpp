/*
 * Binds a bypass and four band gains to their parameters and lays the bands out in equal columns,
 * one index picking a band's knob and caption.
 */
#include "editor/BusEqSection.h"
#include "core/RackParameters.h"

BusEqSection::BusEqSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("BUS EQ"),
      controls (*this, parameters)
{
    controls.bypass (bypass, "busEqBypass");

    // Both arrays run in step, lowest band first; reordering just one would put captions under the
    // wrong knobs.
    const char* const eqIds[] = { "busEqLowGain", "busEqLmGain", "busEqHmGain", "busEqHighGain" };
    const char* const eqCaptions[] = { "LOW", "LO-MID", "HI-MID", "HIGH" };
    for (size_t k = 0; k < 4; ++k)
    {
        controls.knob (knobs[k], eqIds[k], 48, 14);
        controls.caption (captions[k], eqCaptions[k], 8.0f, eqIds[k]);
    }
}

void BusEqSection::resized()
{
    bypass.setBounds (129, 57, 56, 20);
    for (int k = 0; k < 4; ++k)
    {
        // Columns start at 33, 97, 161 and 225, which leaves 8 units between knobs.
        knobs[(size_t) k].setBounds (33 + 64 * k, 83, 56, 68);
        captions[(size_t) k].setBounds (33 + 64 * k, 151, 56, 12);
    }
}

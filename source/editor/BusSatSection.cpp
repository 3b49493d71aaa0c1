/*
 * Binds the bus saturation's bypass, mode, drive and mix to their parameters and places them in
 * canvas units.
 */
#include "editor/BusSatSection.h"
#include "core/RackParameters.h"

BusSatSection::BusSatSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("BUS SAT"),
      controls (*this, parameters)
{
    controls.bypass (bypass, "busSatBypass");
    controls.combo (mode, "busSatMode");
    controls.knob (drive, "busSatDrive", 48, 14);
    controls.knob (mix, "busSatMix", 48, 14);
    controls.caption (driveCaption, "DRIVE", 8.0f, "busSatDrive");
    controls.caption (mixCaption, "MIX", 8.0f, "busSatMix");
}

void BusSatSection::resized()
{
    // Everything is centred on x = 128: bypass 100 to 156, mode 86 to 170, the two knobs together
    // 67 to 189.
    bypass.setBounds (100, 43, 56, 20);
    mode.setBounds (86, 67, 84, 24);
    drive.setBounds (67, 97, 56, 68);
    driveCaption.setBounds (67, 165, 56, 12);
    mix.setBounds (133, 97, 56, 68);
    mixCaption.setBounds (133, 165, 56, 12);
}

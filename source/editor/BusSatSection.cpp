/*
 * Builds the bus saturation panel, ties its widgets to their parameters and stacks bypass, mode
 * and the two knobs at fixed positions.
 */
#include "editor/BusSatSection.h"
#include "core/RackParameters.h"

namespace ids = zmox::ParamIds;

BusSatSection::BusSatSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("BUS SAT"),
      controls (*this, parameters)
{
    controls.bypass (bypass, ids::busSatBypass);
    controls.combo (mode, ids::busSatMode);
    controls.knob (drive, ids::busSatDrive, 48, 14);
    controls.knob (mix, ids::busSatMix, 48, 14);
    controls.caption (driveCaption, "DRIVE", 8.0f, ids::busSatDrive);
    controls.caption (mixCaption, "MIX", 8.0f, ids::busSatMix);
}

void BusSatSection::resized()
{
    // Everything is centred on x = 128: 100 + 56 / 2, 86 + 84 / 2, and the knob pair from 67 to
    // 189.
    bypass.setBounds (100, 43, 56, 20);
    mode.setBounds (86, 67, 84, 24);
    drive.setBounds (67, 97, 56, 68);
    driveCaption.setBounds (67, 165, 56, 12);
    mix.setBounds (133, 97, 56, 68);
    mixCaption.setBounds (133, 165, 56, 12);
}

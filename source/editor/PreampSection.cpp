/*
 * Binds the preamp's mode, drive and bypass controls to their parameters and lays them out, while
 * refresh turns the engine's published left and right peaks into the meter's targets.
 */
#include "editor/PreampSection.h"
#include "engine/RackMeters.h"
#include "core/RackParameters.h"

PreampSection::PreampSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("PREAMP"),
      controls (*this, parameters)
{
    controls.combo (mode, "preampMode");
    controls.knob (drive, "preampDrive", 64, 16);
    controls.caption (driveCaption, "DRIVE", 10.0f, "preampDrive");
    controls.bypass (bypass, "preampBypass");

    meter.setComponentID ("preampMeter");
    addAndMakeVisible (meter);
}

void PreampSection::resized()
{
    mode.setBounds (12, 36, 90, 24);
    bypass.setBounds (108, 36, 70, 24);
    drive.setBounds (53, 68, 60, 74);
    // Starts where the knob ends: 68 + 74 = 142.
    driveCaption.setBounds (53, 142, 60, 12);
    meter.setBounds (127, 76, 18, 66);
}

void PreampSection::refresh (const zmox::RackMeters& m)
{
    // Only the targets are set here, each channel from its own peak.
    meter.targetLeft = meterTargetDb (m.preampPeakDb.left.get());
    meter.targetRight = meterTargetDb (m.preampPeakDb.right.get());
}

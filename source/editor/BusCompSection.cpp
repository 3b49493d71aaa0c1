/*
 * Sets up the bus compressor's controls, places them and feeds its meter. The constructor binds
 * each knob, box and button to a parameter through PanelControls, so from then on they follow the
 * parameters by their attachments. The gain-reduction meter has no parameter and depends on
 * refresh() for its target.
 */
#include "editor/BusCompSection.h"
#include "engine/RackMeters.h"
#include "core/RackParameters.h"

#include <cmath>

BusCompSection::BusCompSection (juce::AudioProcessorValueTreeState& parameters)
    : PanelSection ("BUS COMP"),
      controls (*this, parameters)
{
    controls.bypass (bypass, "busCompBypass");
    controls.knob (threshold, "busCompThresh", 48, 14);
    controls.knob (makeup, "busCompMakeup", 48, 14);
    controls.combo (ratio, "busCompRatio");
    controls.combo (attack, "busCompAttack");
    controls.combo (release, "busCompRelease");
    controls.caption (thresholdCaption, "THRESH", 8.0f, "busCompThresh");
    controls.caption (ratioCaption, "RATIO", 8.0f, "busCompRatio");
    controls.caption (attackCaption, "ATT ms", 8.0f, "busCompAttack");
    controls.caption (releaseCaption, "REL ms", 8.0f, "busCompRelease");
    controls.caption (makeupCaption, "MAKEUP", 8.0f, "busCompMakeup");

    grMeter.setComponentID ("grMeter");
    addAndMakeVisible (grMeter);
}

void BusCompSection::resized()
{
    bypass.setBounds (165, 39, 64, 20);
    // The layout is symmetrical about x = 197: the bypass spans 165 to 229, the control row 55 to
    // 339 and the meter 35 to 359.
    threshold.setBounds (55, 63, 56, 68);
    thresholdCaption.setBounds (55, 131, 56, 12);
    ratioCaption.setBounds (117, 63, 52, 12);
    ratio.setBounds (117, 77, 52, 24);
    attackCaption.setBounds (173, 63, 48, 12);
    attack.setBounds (173, 77, 48, 24);
    releaseCaption.setBounds (225, 63, 52, 12);
    release.setBounds (225, 77, 52, 24);
    makeup.setBounds (283, 63, 56, 68);
    makeupCaption.setBounds (283, 131, 56, 12);
    grMeter.setBounds (35, 149, 324, 24);
}

void BusCompSection::refresh (const zmox::RackMeters& m)
{
    const auto gr = m.compGainReduction.get();
    // Finiteness is tested first because a NaN fails both of jlimit's comparisons and would pass
    // through; such a reading shows as 0 dB, while 35 dB stops at 30.
    grMeter.target = std::isfinite (gr) ? juce::jlimit (0.0f, 30.0f, gr) : 0.0f;
}

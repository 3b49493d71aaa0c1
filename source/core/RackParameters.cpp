#include "core/RackParameters.h"

namespace zmox
{

juce::String ParamIds::slot (int slotIndex, const char* suffix)
{
    return "slot" + juce::String (slotIndex) + "_" + suffix;
}

namespace
{
    using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

    juce::ParameterID pid (const juce::String& id)    { return { id, 1 }; }

    void addFloat (Layout& layout, const juce::String& id, const juce::String& name,
                   float lo, float hi, float step, float def, bool automatable = true)
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (
            pid (id), name, juce::NormalisableRange<float> (lo, hi, step), def,
            juce::AudioParameterFloatAttributes().withAutomatable (automatable)));
    }

    void addChoice (Layout& layout, const juce::String& id, const juce::String& name,
                    const juce::StringArray& choices, int def, bool automatable = true)
    {
        layout.add (std::make_unique<juce::AudioParameterChoice> (
            pid (id), name, choices, def,
            juce::AudioParameterChoiceAttributes().withAutomatable (automatable)));
    }

    void addBool (Layout& layout, const juce::String& id, const juce::String& name, bool def)
    {
        layout.add (std::make_unique<juce::AudioParameterBool> (pid (id), name, def));
    }
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    namespace id = ParamIds;
    Layout layout;

    addFloat  (layout, id::inputTrim,   "Input Trim",  -18.0f, 18.0f, 0.1f, 0.0f);
    addFloat  (layout, id::outputTrim,  "Output Trim", -18.0f, 18.0f, 0.1f, 0.0f);
    addFloat  (layout, id::globalMix,   "Global Mix",    0.0f, 100.0f, 1.0f, 100.0f);
    addChoice (layout, id::quality,     "Quality", { "Eco", "Studio", "Master" }, 1, false);
    addChoice (layout, id::preampMode,  "Preamp Mode", { "Clean", "Warm", "Hot", "Valve" }, 0);
    addFloat  (layout, id::preampDrive, "Preamp Drive",  0.0f, 100.0f, 1.0f, 0.0f);
    addFloat  (layout, id::preampTrim,  "Preamp Trim", -18.0f, 18.0f, 0.1f, 0.0f, false);
    addBool   (layout, id::preampBypass, "Preamp Bypass", false);

    for (int i = 0; i < numSlots; ++i)
    {
        const auto n = juce::String (i + 1);
        addBool   (layout, id::slot (i, "bypass"),  "Slot " + n + " Bypass", false);
        addBool   (layout, id::slot (i, "mute"),    "Slot " + n + " Mute", false);
        addBool   (layout, id::slot (i, "solo"),    "Slot " + n + " Solo", false);
        addFloat  (layout, id::slot (i, "level"),   "Slot " + n + " Level", -18.0f, 18.0f, 0.1f, 0.0f);
        addChoice (layout, id::slot (i, "routing"), "Slot " + n + " Routing", { "Series", "Parallel" }, 0);
    }

    addChoice (layout, id::summingMode,   "Summing Mode", { "Digital", "Analogue", "Transformer" }, 0);
    addBool   (layout, id::busEqBypass,   "Bus EQ Bypass", true);
    addFloat  (layout, id::busEqLowGain,  "Bus EQ Low Gain",    -12.0f, 12.0f, 0.1f, 0.0f);
    addFloat  (layout, id::busEqLmGain,   "Bus EQ Lo-Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f);
    addFloat  (layout, id::busEqHmGain,   "Bus EQ Hi-Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f);
    addFloat  (layout, id::busEqHighGain, "Bus EQ High Gain",   -12.0f, 12.0f, 0.1f, 0.0f);
    addBool   (layout, id::busCompBypass, "Bus Comp Bypass", true);
    addFloat  (layout, id::busCompThresh, "Bus Comp Threshold", -40.0f, 0.0f, 0.5f, -20.0f);
    addChoice (layout, id::busCompRatio,  "Bus Comp Ratio", { "2:1", "4:1", "10:1", "20:1" }, 1);
    addChoice (layout, id::busCompAttack, "Bus Comp Attack", { "0.1", "0.3", "1", "3", "10", "30" }, 2);
    addChoice (layout, id::busCompRelease, "Bus Comp Release", { "100", "300", "600", "1200", "Auto" }, 2);
    addFloat  (layout, id::busCompMakeup, "Bus Comp Makeup", -12.0f, 24.0f, 0.5f, 0.0f);
    addFloat  (layout, id::busCompMix,    "Bus Comp Mix", 0.0f, 100.0f, 1.0f, 100.0f, false);
    addChoice (layout, id::busCompScHpf,  "Bus Comp SC HPF", { "Off", "60 Hz", "120 Hz", "240 Hz" }, 0, false);
    addBool   (layout, id::busSatBypass,  "Bus Sat Bypass", true);
    addChoice (layout, id::busSatMode,    "Bus Sat Mode", { "Silk", "Drive", "Tape" }, 0);
    addFloat  (layout, id::busSatDrive,   "Bus Sat Drive", 0.0f, 100.0f, 1.0f, 0.0f);
    addFloat  (layout, id::busSatMix,     "Bus Sat Mix",   0.0f, 100.0f, 1.0f, 100.0f);
    addChoice (layout, id::consoleMode,   "Console Colour", { "Clean", "Warm", "Punch", "Forward", "Tape" }, 0);
    addFloat  (layout, id::consoleDrive,  "Console Drive", 0.0f, 100.0f, 1.0f, 0.0f);
    addBool   (layout, id::consoleBypass, "Console Bypass", false);

    return layout;
}

void RawParam::bind (juce::AudioProcessorValueTreeState& state, const juce::String& id)
{
    raw = state.getRawParameterValue (id);
    defaultValue = 0.0f;

    if (auto* p = state.getParameter (id))
        defaultValue = p->convertFrom0to1 (p->getDefaultValue());
}

void RackParams::bind (juce::AudioProcessorValueTreeState& state)
{
    namespace id = ParamIds;
    inputTrim.bind (state, id::inputTrim);
    outputTrim.bind (state, id::outputTrim);
    globalMix.bind (state, id::globalMix);
    quality.bind (state, id::quality);
    preampMode.bind (state, id::preampMode);
    preampDrive.bind (state, id::preampDrive);
    preampTrim.bind (state, id::preampTrim);
    preampBypass.bind (state, id::preampBypass);
    summingMode.bind (state, id::summingMode);
    busEqBypass.bind (state, id::busEqBypass);
    busEqLowGain.bind (state, id::busEqLowGain);
    busEqLmGain.bind (state, id::busEqLmGain);
    busEqHmGain.bind (state, id::busEqHmGain);
    busEqHighGain.bind (state, id::busEqHighGain);
    busCompBypass.bind (state, id::busCompBypass);
    busCompThresh.bind (state, id::busCompThresh);
    busCompRatio.bind (state, id::busCompRatio);
    busCompAttack.bind (state, id::busCompAttack);
    busCompRelease.bind (state, id::busCompRelease);
    busCompMakeup.bind (state, id::busCompMakeup);
    busCompMix.bind (state, id::busCompMix);
    busCompScHpf.bind (state, id::busCompScHpf);
    busSatBypass.bind (state, id::busSatBypass);
    busSatMode.bind (state, id::busSatMode);
    busSatDrive.bind (state, id::busSatDrive);
    busSatMix.bind (state, id::busSatMix);
    consoleMode.bind (state, id::consoleMode);
    consoleDrive.bind (state, id::consoleDrive);
    consoleBypass.bind (state, id::consoleBypass);

    for (int i = 0; i < numSlots; ++i)
    {
        auto& s = slots[(size_t) i];
        s.bypass.bind (state, id::slot (i, "bypass"));
        s.mute.bind (state, id::slot (i, "mute"));
        s.solo.bind (state, id::slot (i, "solo"));
        s.level.bind (state, id::slot (i, "level"));
        s.routing.bind (state, id::slot (i, "routing"));
    }
}

} // namespace zmox

#pragma once

#include "engine/RackSettings.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <vector>

namespace zmox
{

namespace ParamIds
{
    /** "slot" + i + "_" + suffix, i from 0 to 7; suffix one of bypass, mute, solo, level, routing. */
    juce::String slot (int slotIndex, const char* suffix);
}

/** The type of the parameter tree, stored in host projects and patch cards. */
inline constexpr const char* parameterTreeType = "ZMOXRACK_PARAMS";

/**
    One parameter, declared once: the layout, the audio thread's binding, the choice count and
    the clamps, the editor's choice lists and the tools' id lookup are all read from here.
*/
struct ParameterSpec
{
    enum class Kind { number, choice, toggle };

    juce::String id, name;
    Kind kind = Kind::number;
    float low = 0.0f, high = 1.0f, step = 0.0f, defaultValue = 0.0f;
    juce::StringArray choices;
    bool automatable = true;
    SettingWriter write = nullptr;   // where the engine's settings keep its value

    int lastChoice() const noexcept   { return juce::jmax (0, choices.size() - 1); }

    /**
        A value as the engine may take it: one that is not finite, which a host or a hand-edited
        file can deliver, becomes the default so that it never reaches a smoother or a curve; any
        other is held within the range.
    */
    float hold (float value) const noexcept   { return std::isfinite (value) ? juce::jlimit (low, high, value) : defaultValue; }
};

/** Every parameter in host index order (the order is part of the saved-project contract). */
const std::vector<ParameterSpec>& parameterTable();

/** The table's entry for an id, or null. */
const ParameterSpec* findParameterSpec (const juce::String& id);

/**
    Sets one parameter's field of the settings by its id to what the plug-in's parameter would
    hold for that value: held as ParameterSpec::hold says, then on the parameter's step, as a
    host's parameter snaps it. False for an unknown id. For tools and tests that drive
    the engine without the plug-in.
*/
bool writeSetting (RackSettings& settings, const juce::String& id, float realValue);

/** Every parameter at its default. */
RackSettings defaultSettings();

} // namespace zmox

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/RackSettings.h"

#include <atomic>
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
};

/** Every parameter in host index order (the order is part of the saved-project contract). */
const std::vector<ParameterSpec>& parameterTable();

/** The table's entry for an id, or null. */
const ParameterSpec* findParameterSpec (const juce::String& id);

/** The full parameter set as the processor's layout, built from parameterTable(). */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/**
    The audio thread's view of every parameter: once per block, read() writes each parameter's
    value into its field of the engine's settings, in one loop over the table.

    A missing parameter reads as 0 (first choice, off). A value that is not finite, which a host
    or a hand-edited file can deliver, reads as the parameter's default so that it never reaches
    a smoother or a curve; any other value is held within the parameter's range.
*/
class ParameterReader
{
public:
    /** Message thread, before any read: looks every parameter of the table up in the tree. */
    void bind (juce::AudioProcessorValueTreeState& state);

    /** Any thread: the settings as the parameters stand. Allocates nothing, locks nothing. */
    void read (RackSettings& settings) const noexcept
    {
        for (const auto& p : bound)
            p.write (settings, p.value());
    }

private:
    struct Bound
    {
        std::atomic<float>* raw = nullptr;
        float defaultValue = 0.0f, low = 0.0f, high = 0.0f;
        SettingWriter write = nullptr;

        float value() const noexcept
        {
            if (raw == nullptr)
                return 0.0f;

            const auto v = raw->load (std::memory_order_relaxed);
            return std::isfinite (v) ? juce::jlimit (low, high, v) : defaultValue;
        }
    };

    std::vector<Bound> bound;
};

} // namespace zmox

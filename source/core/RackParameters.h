#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/ParameterTable.h"

#include <atomic>
#include <cmath>
#include <vector>

namespace zmox
{

/** The full parameter set as the processor's layout, built from parameterTable(). */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/**
    The audio thread's view of every parameter: once per block, read() writes each parameter's
    value into its field of the engine's settings, in one loop over the table.

    A missing parameter reads as 0 (first choice, off); a value is held as ParameterSpec::hold says.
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
            p.row->write (settings, p.value());
    }

private:
    struct Bound
    {
        std::atomic<float>* raw = nullptr;
        const ParameterSpec* row = nullptr;

        float value() const noexcept   { return raw != nullptr ? row->hold (raw->load (std::memory_order_relaxed)) : 0.0f; }
    };

    std::vector<Bound> bound;
};

} // namespace zmox

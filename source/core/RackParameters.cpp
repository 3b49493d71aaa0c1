/*
 * Walks one parameter table twice, first to build the layout that the processor's parameter tree
 * is made from, then to pair each row with that tree's live value for the audio thread to read.
 */
#include "core/RackParameters.h"

namespace zmox
{

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    using Kind = ParameterSpec::Kind;

    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& entry : parameterTable())
    {
        const juce::ParameterID pid { entry.id, 1 };

        switch (entry.kind)
        {
            case Kind::number:
                layout.add (std::make_unique<juce::AudioParameterFloat> (
                    pid, entry.name, juce::NormalisableRange<float> (entry.low, entry.high, entry.step), entry.defaultValue,
                    juce::AudioParameterFloatAttributes().withAutomatable (entry.automatable)));
                break;

            case Kind::choice:
                layout.add (std::make_unique<juce::AudioParameterChoice> (
                    pid, entry.name, entry.choices, (int) entry.defaultValue,
                    juce::AudioParameterChoiceAttributes().withAutomatable (entry.automatable)));
                break;

            case Kind::toggle:
                // The table holds defaults as floats, so a toggle's is split at 0.5: 1.0 starts
                // on, 0.0 off.
                layout.add (std::make_unique<juce::AudioParameterBool> (pid, entry.name, entry.defaultValue > 0.5f));
                break;
        }
    }

    return layout;
}

void ParameterReader::bind (juce::AudioProcessorValueTreeState& state)
{
    // Binding again replaces the old pairs instead of doubling them. Rows are kept by address, so
    // the table must outlive the reader.
    bound.clear();
    for (const auto& entry : parameterTable())
        bound.push_back ({ state.getRawParameterValue (entry.id), &entry });
}

} // namespace zmox

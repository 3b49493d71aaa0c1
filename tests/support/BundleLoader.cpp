#include "support/BundleLoader.h"

namespace rack_test
{
    std::optional<juce::PluginDescription> describeBundle (const juce::String& bundlePath)
    {
        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> types;
        format.findAllTypesForFile (types, bundlePath);

        if (types.isEmpty())
            return std::nullopt;
        return *types[0];
    }

    std::unique_ptr<juce::AudioPluginInstance> loadBundle (const juce::String& bundlePath,
                                                           double sampleRate, int blockSize)
    {
        const auto description = describeBundle (bundlePath);
        if (! description)
            return nullptr;

        juce::VST3PluginFormat format;
        juce::String error;
        return format.createInstanceFromDescription (*description, sampleRate, blockSize, error);
    }

    bool setHostedRackState (juce::AudioPluginInstance& hosted, const juce::MemoryBlock& rackBytes)
    {
        juce::MemoryBlock hostState;
        hosted.getStateInformation (hostState);

        auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr;
        if (component == nullptr)
            return false;

        component->deleteAllTextElements();
        component->addTextElement (rackBytes.toBase64Encoding());

        juce::MemoryBlock edited;
        juce::AudioProcessor::copyXmlToBinary (*head, edited);
        hosted.setStateInformation (edited.getData(), (int) edited.getSize());
        return true;
    }
}

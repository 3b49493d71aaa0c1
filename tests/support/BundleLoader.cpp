#include "support/BundleLoader.h"
#include "hosting/PluginLoading.h"

namespace rack_test
{
    std::optional<juce::PluginDescription> describeBundle (const juce::String& bundlePath)
    {
        return zmox::loading::describeFirst (bundlePath);
    }

    std::unique_ptr<juce::AudioPluginInstance> loadBundle (const juce::String& bundlePath,
                                                           double sampleRate, int blockSize)
    {
        juce::String error;
        return zmox::loading::createFirst (bundlePath, sampleRate, blockSize, error);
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

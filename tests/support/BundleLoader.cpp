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
}

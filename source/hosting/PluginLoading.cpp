#include "hosting/PluginLoading.h"

#include <exception>

namespace zmox
{

void addHostedFormats (juce::AudioPluginFormatManager& formats)
{
    formats.addFormat (new juce::VST3PluginFormat());
}

namespace loading
{

juce::OwnedArray<juce::PluginDescription> describe (juce::AudioPluginFormatManager& formats, const juce::String& fileOrIdentifier)
{
    juce::OwnedArray<juce::PluginDescription> types;

    for (auto* format : formats.getFormats())
    {
        if (! format->fileMightContainThisPluginType (fileOrIdentifier))
            continue;

        try
        {
            format->findAllTypesForFile (types, fileOrIdentifier);
        }
        catch (...)
        {
            types.clear();
        }

        if (! types.isEmpty())
            break;
    }

    return types;
}

std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormatManager& formats,
                                                           const juce::PluginDescription& description,
                                                           double sampleRate, int blockSize, juce::String& error)
{
    try
    {
        return formats.createPluginInstance (description, sampleRate, blockSize, error);
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    catch (...)
    {
        error = "unknown exception";
    }

    return nullptr;
}

std::optional<juce::PluginDescription> describeFirst (const juce::String& fileOrIdentifier)
{
    juce::AudioPluginFormatManager formats;
    addHostedFormats (formats);
    const auto types = describe (formats, fileOrIdentifier);

    if (types.isEmpty())
        return std::nullopt;

    return *types.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> createFirst (const juce::String& fileOrIdentifier,
                                                        double sampleRate, int blockSize, juce::String& error)
{
    juce::AudioPluginFormatManager formats;
    addHostedFormats (formats);
    const auto types = describe (formats, fileOrIdentifier);

    if (types.isEmpty())
    {
        error = "no plug-in found in " + fileOrIdentifier;
        return nullptr;
    }

    return createInstance (formats, *types.getFirst(), sampleRate, blockSize, error);
}

bool negotiateStereoLayout (juce::AudioPluginInstance& instance)
{
    const auto stereo = juce::AudioChannelSet::stereo();

    for (bool isInput : { true, false })
        for (int bus = 1; bus < instance.getBusCount (isInput); ++bus)
            if (auto* b = instance.getBus (isInput, bus))
                b->enable (false);

    for (bool isInput : { true, false })
        if (auto* b = instance.getBus (isInput, 0))
            b->enable (true);

    auto layout = instance.getBusesLayout();
    for (int bus = 0; bus < layout.inputBuses.size(); ++bus)
        layout.inputBuses.getReference (bus) = bus == 0 ? stereo : juce::AudioChannelSet::disabled();
    for (int bus = 0; bus < layout.outputBuses.size(); ++bus)
        layout.outputBuses.getReference (bus) = bus == 0 ? stereo : juce::AudioChannelSet::disabled();

    if (! instance.setBusesLayout (layout))
    {
        // A plug-in that insists on its side chain or extra outputs keeps them; the chain
        // feeds the extra inputs silence and uses the first two outputs.
        instance.enableAllBuses();
        for (int bus = 1; bus < instance.getBusCount (true); ++bus)
            if (auto* b = instance.getBus (true, bus))
                b->enable (false);
    }

    return instance.getMainBusNumInputChannels() == 2 && instance.getMainBusNumOutputChannels() == 2;
}

} // namespace loading
} // namespace zmox

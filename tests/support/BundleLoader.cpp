/*
 * Creates plug-ins through JUCE's VST3 and LV2 hosts, and reads or swaps the plug-in's own bytes
 * inside the state those hosts save. Both setters work as a round trip: take the instance's
 * current state, replace just the base 64 text, and hand the whole document back, so everything
 * around it stays as the host wrote it. VST3 state is XML with the bytes in an IComponent element,
 * while LV2 state is Turtle with them in a quoted string, hence the two sets of functions.
 */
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
        // The error text is dropped here, so a caller learns of a failure only from a null
        // pointer.
        return zmox::loading::createFirst (bundlePath, sampleRate, blockSize, error);
    }

    bool setHostedRackState (juce::AudioPluginInstance& hosted, const juce::MemoryBlock& rackBytes)
    {
        juce::MemoryBlock hostState;
        hosted.getStateInformation (hostState);

        auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr;
        // Covers both a blob that is not JUCE's XML and one without the element; the instance
        // keeps its state.
        if (component == nullptr)
            return false;

        // addTextElement appends, so without this the old base 64 text would stay in front of the
        // new.
        component->deleteAllTextElements();
        component->addTextElement (rackBytes.toBase64Encoding());

        juce::MemoryBlock edited;
        juce::AudioProcessor::copyXmlToBinary (*head, edited);
        hosted.setStateInformation (edited.getData(), (int) edited.getSize());
        return true;
    }

    juce::MemoryBlock hostedRackState (juce::AudioPluginInstance& hosted)
    {
        juce::MemoryBlock hostState, rackBytes;
        hosted.getStateInformation (hostState);

        auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        // The block stays empty when the element is missing. White space around the text is not
        // part of the encoding, so it is trimmed before decoding.
        if (auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr)
            rackBytes.fromBase64Encoding (component->getAllSubText().trim());

        return rackBytes;
    }

    namespace
    {
        std::unique_ptr<juce::LV2PluginFormat> lv2HostWith (const juce::File& bundle)
        {
            auto format = std::make_unique<juce::LV2PluginFormat>();
            // An LV2 search path names folders that contain bundles, so for /build/X.lv2 the
            // folder to search is /build.
            format->searchPathsForPlugins (juce::FileSearchPath (bundle.getParentDirectory().getFullPathName()), true);
            return format;
        }

        /** Where the base 64 text of JUCE's state property sits inside an LV2 state's Turtle. */
        juce::Range<int> pluginBytesRange (const juce::String& turtle)
        {
            const auto property = turtle.indexOf (":StateString>");
            if (property < 0)
                return {};

            auto start = turtle.indexOfChar (property, '"');
            // Turtle strings may open with one quote or three, and this skips either. In
            // :StateString> """12.abc""" the quotes begin at 14, so start ends at 17 and the
            // closing quote is found at 23, giving the range 17 to 23.
            while (start >= 0 && turtle[start] == '"')
                ++start;

            const auto end = start >= 0 ? turtle.indexOfChar (start, '"') : -1;
            // An empty range is how both callers learn that there is no property to read or
            // replace.
            return end > start ? juce::Range<int> (start, end) : juce::Range<int>();
        }
    }

    std::optional<juce::PluginDescription> describeLv2 (const juce::File& bundle, const juce::String& uri)
    {
        auto format = lv2HostWith (bundle);
        juce::OwnedArray<juce::PluginDescription> types;
        // LV2 plug-ins are identified by URI, so that is passed where other formats take a file
        // path.
        format->findAllTypesForFile (types, uri);

        if (types.isEmpty())
            return std::nullopt;

        // Returned as a copy, because the array deletes its descriptions when the function ends.
        return *types.getFirst();
    }

    std::unique_ptr<juce::AudioPluginInstance> loadLv2 (const juce::File& bundle, const juce::String& uri,
                                                        double sampleRate, int blockSize)
    {
        auto format = lv2HostWith (bundle);
        juce::OwnedArray<juce::PluginDescription> types;
        format->findAllTypesForFile (types, uri);

        if (types.isEmpty())
            return nullptr;

        juce::String error;
        return format->createInstanceFromDescription (*types.getFirst(), sampleRate, blockSize, error);
    }

    juce::MemoryBlock pluginBytesInLv2State (const juce::MemoryBlock& lv2State)
    {
        const auto turtle = lv2State.toString();
        juce::MemoryBlock pluginBytes;

        if (const auto range = pluginBytesRange (turtle); ! range.isEmpty())
            pluginBytes.fromBase64Encoding (turtle.substring (range.getStart(), range.getEnd()));

        return pluginBytes;
    }

    bool setHostedLv2PluginState (juce::AudioPluginInstance& hosted, const juce::MemoryBlock& pluginBytes)
    {
        juce::MemoryBlock lv2State;
        hosted.getStateInformation (lv2State);

        const auto turtle = lv2State.toString();
        const auto range = pluginBytesRange (turtle);
        if (range.isEmpty())
            return false;

        // The range excludes the quotes, so they stay in place around the new text, whatever its
        // length.
        const auto edited = turtle.replaceSection (range.getStart(), range.getLength(), pluginBytes.toBase64Encoding());
        // The size is in UTF-8 bytes, which can exceed the character count.
        hosted.setStateInformation (edited.toRawUTF8(), (int) edited.getNumBytesAsUTF8());
        return true;
    }
}

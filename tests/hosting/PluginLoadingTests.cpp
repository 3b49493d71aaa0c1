// The loading module through the slot host's library alone: a real bundle described, started
// and given a stereo layout with no rack around it.

#include "hosting/PluginLoading.h"

#include <gtest/gtest.h>

namespace
{
    struct LoadingFixture : ::testing::Test
    {
        // JUCE's VST3 host wants a message thread; the test's thread is it.
        juce::ScopedJuceInitialiser_GUI juce;
    };
}

TEST_F (LoadingFixture, ABundleIsDescribedStartedAndPlaysInStereo)
{
    const auto description = zmox::loading::describeFirst (ZMOX_PROBE_BUNDLE);
    ASSERT_TRUE (description.has_value());
    EXPECT_EQ (description->name, "ProbeFx");
    EXPECT_EQ (description->pluginFormatName, "VST3");

    juce::String error;
    auto instance = zmox::loading::createFirst (ZMOX_PROBE_BUNDLE, 48000.0, 256, error);
    ASSERT_NE (instance, nullptr) << error;
    EXPECT_TRUE (error.isEmpty());
    EXPECT_TRUE (zmox::loading::negotiateStereoLayout (*instance));
    EXPECT_EQ (instance->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (instance->getMainBusNumOutputChannels(), 2);

    // At its defaults the probe passes the signal through.
    instance->prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (instance->getTotalNumInputChannels() > 2 ? instance->getTotalNumInputChannels() : 2, 256);
    buffer.clear();
    for (int i = 0; i < 256; ++i)
    {
        buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.1f));
        buffer.setSample (1, i, -0.25f);
    }
    const juce::AudioBuffer<float> input (buffer);
    juce::MidiBuffer midi;
    instance->processBlock (buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 256; ++i)
            ASSERT_NEAR (buffer.getSample (ch, i), input.getSample (ch, i), 1.0e-6f) << "channel " << ch << ", sample " << i;
    instance->releaseResources();
}

TEST_F (LoadingFixture, AFileThatHoldsNoPluginSaysSo)
{
    const auto notAPlugin = juce::File::createTempFile (".vst3");
    ASSERT_TRUE (notAPlugin.replaceWithText ("not a plug-in"));

    EXPECT_FALSE (zmox::loading::describeFirst (notAPlugin.getFullPathName()).has_value());
    juce::String error;
    EXPECT_EQ (zmox::loading::createFirst (notAPlugin.getFullPathName(), 48000.0, 256, error), nullptr);
    EXPECT_FALSE (error.isEmpty());
    notAPlugin.deleteFile();
}

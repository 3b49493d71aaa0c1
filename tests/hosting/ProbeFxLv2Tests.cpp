// The ProbeFx fixture's LV2 build through JUCE's LV2 host: the misbehaviours the rack's safety
// and latency tests rely on cross the LV2 boundary as they cross the VST3 one. An LV2 plug-in
// takes parameter changes with the next block and reports latency through a port after it.

#include <gtest/gtest.h>

#include "support/ProbeFx.h"
#include "support/RackTestUtils.h"

#include <cmath>
#include <stdexcept>

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;

    std::unique_ptr<juce::AudioPluginInstance> preparedProbe()
    {
        auto probe = probefx::createLv2 (rate, block);
        EXPECT_NE (probe, nullptr) << probefx::lv2Bundle().getFullPathName();
        if (probe != nullptr)
            probe->prepareToPlay (rate, block);
        return probe;
    }

    juce::AudioBuffer<float> run (juce::AudioPluginInstance& probe, float value = 0.25f)
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, block);
        probe.processBlock (buffer, midi);
        return buffer;
    }
}

TEST (ProbeFxLv2, IsTheFixtureWithItsParameters)
{
    auto probe = preparedProbe();
    ASSERT_NE (probe, nullptr);
    EXPECT_EQ (probe->getName(), "ProbeFx");
    EXPECT_EQ (probe->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (probe->getMainBusNumOutputChannels(), 2);

    for (auto* id : { "gain", "latency", "badFromBlock", "badBlocks", "badKind", "throwFromBlock" })
        EXPECT_NE (probefx::findParameter (*probe, id), nullptr) << id;

    ASSERT_TRUE (probefx::setParameter (*probe, "gain", -6.0f));
    run (*probe);
    EXPECT_NEAR (run (*probe).getSample (1, 100), 0.25f * std::pow (10.0f, -6.0f / 20.0f), 1.0e-5f);
}

TEST (ProbeFxLv2, ReportsTheLatencyItIsSetToAndDelaysByIt)
{
    auto probe = preparedProbe();
    ASSERT_NE (probe, nullptr);
    EXPECT_EQ (probe->getLatencySamples(), 0);

    for (int latency : { 300, 1, 0 })
    {
        SCOPED_TRACE (latency);
        ASSERT_TRUE (probefx::setParameter (*probe, "latency", (float) latency));

        // The plug-in updates its latency from its own message thread; the port carries it
        // out after a later block.
        ASSERT_TRUE (rack_test::pumpUntil ([&] { run (*probe, 0.0f); return probe->getLatencySamples() == latency; }))
            << "reports " << probe->getLatencySamples();

        // A fresh prepare empties the delay line, so the impulse is the only thing in it.
        probe->releaseResources();
        probe->prepareToPlay (rate, block);

        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        buffer.clear();
        buffer.setSample (0, 0, 1.0f);
        probe->processBlock (buffer, midi);

        int firstNonZero = -1;
        for (int i = 0; i < block && firstNonZero < 0; ++i)
            if (buffer.getSample (0, i) != 0.0f)
                firstNonZero = i;
        EXPECT_EQ (firstNonZero, latency);

        // The host re-created the plug-in for the prepare and restored its state into it; the
        // restored latency reaches the port once the plug-in's own message thread has applied it.
        EXPECT_TRUE (rack_test::pumpUntil ([&] { run (*probe, 0.0f); return probe->getLatencySamples() == latency; }))
            << "reports " << probe->getLatencySamples();
    }
}

TEST (ProbeFxLv2, ProducesNaNFromTheChosenBlock)
{
    auto probe = preparedProbe();
    ASSERT_NE (probe, nullptr);
    ASSERT_TRUE (probefx::setParameter (*probe, "badKind", 0.0f));
    ASSERT_TRUE (probefx::setParameter (*probe, "badFromBlock", 2.0f));
    ASSERT_TRUE (probefx::setParameter (*probe, "badBlocks", 2.0f));

    // Blocks count from the prepare; the settings arrive with block 0.
    for (int b = 0; b < 6; ++b)
    {
        const auto out = run (*probe);
        const bool bad = b == 2 || b == 3;
        EXPECT_EQ (std::isnan (out.getSample (0, 0)), bad) << "block " << b;
        EXPECT_EQ (std::isnan (out.getSample (1, block - 1)), bad) << "block " << b;
        if (! bad)
        {
            EXPECT_EQ (out.getSample (0, 7), 0.25f) << "block " << b;
        }
    }
}

TEST (ProbeFxLv2, ThrowsFromProcessBlockThroughTheLv2Boundary)
{
    auto probe = preparedProbe();
    ASSERT_NE (probe, nullptr);
    ASSERT_TRUE (probefx::setParameter (*probe, "throwFromBlock", 3.0f));

    for (int b = 0; b < 3; ++b)
        EXPECT_NO_THROW (run (*probe)) << "block " << b;

    for (int b = 3; b < 5; ++b)
        EXPECT_THROW (run (*probe), std::runtime_error) << "block " << b;

    // Turning it off makes the instance usable again: the exception left nothing locked.
    ASSERT_TRUE (probefx::setParameter (*probe, "throwFromBlock", -1.0f));
    EXPECT_NO_THROW (run (*probe));
    EXPECT_NO_THROW (run (*probe));
}

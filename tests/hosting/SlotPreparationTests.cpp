// What a host's preparation and release do to the slots: a slot silent by its settings stays
// silent, a swap in flight goes on, and a released rack runs no plug-in until it is prepared.

#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

using namespace rack_test;

namespace
{
    float peakOf (const juce::AudioBuffer<float>& b)
    {
        return juce::jmax (b.getMagnitude (0, 0, b.getNumSamples()), b.getMagnitude (1, 0, b.getNumSamples()));
    }
}

TEST (SlotPreparation, ASlotSilentByItsSettingsIsNeverHeardAfterAPreparation)
{
    // The probe in slot 1 makes the sine 24 dB louder: if the slot were heard for a moment the
    // output would rise far above the dry sine that passes it.
    struct Case { const char* name; const char* parameter; int slot; };
    const Case cases[] = {
        { "muted", "slot0_mute", 0 },
        { "bypassed", "slot0_bypass", 0 },
        { "soloed out", "slot1_solo", 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RackWithProbes r;
        ASSERT_TRUE (r.load (0));
        ASSERT_TRUE (r.load (1));
        r.setProbe (0, "gain", 24.0f);
        setParameter (r.rack, c.parameter, 1.0f);
        r.runBlocks (20);
        const float dryPeak = peakOf (r.run());
        ASSERT_LT (dryPeak, 0.3f);

        for (int preparation = 0; preparation < 3; ++preparation)
        {
            r.rack.prepareToPlay (r.sampleRate, r.blockSize);
            EXPECT_LT (r.rack.getSlotHost().getChain().getPublishedGain (0), 0.0001f);

            for (int block = 0; block < 4; ++block)
                EXPECT_LT (peakOf (r.run()), dryPeak * 1.05f) << "preparation " << preparation << " block " << block;
        }
    }
}

TEST (SlotPreparation, ASwapInFlightStaysSilentThroughAPreparationAndFadesInAfterIt)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    auto& chain = r.rack.getSlotHost().getChain();
    r.runBlocks (4);
    ASSERT_GT (chain.getPublishedGain (0), 0.9999f);

    chain.beginSwap (0);
    r.runBlocks (2);
    ASSERT_LT (chain.getPublishedGain (0), 0.0001f);

    r.rack.prepareToPlay (r.sampleRate, r.blockSize);
    EXPECT_LT (chain.getPublishedGain (0), 0.0001f);
    r.runBlocks (2);
    EXPECT_LT (chain.getPublishedGain (0), 0.0001f) << "the preparation cancelled the swap";

    chain.endSwap (0);
    r.runBlocks (2);
    EXPECT_GT (chain.getPublishedGain (0), 0.9999f);
}

TEST (SlotPreparation, AfterAReleaseBlocksPassSilenceWithoutRunningThePlugInsUntilPrepared)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    r.runBlocks (4);
    ASSERT_GT (r.outputRms(), 0.05f);

    r.rack.releaseResources();
    const int blocksBefore = probefx::readRecord (r.probe (0)).blocksProcessed;

    for (int block = 0; block < 4; ++block)
        EXPECT_EQ (peakOf (r.run()), 0.0f) << "block " << block;
    EXPECT_EQ (probefx::readRecord (r.probe (0)).blocksProcessed, blocksBefore) << "a released plug-in was run";

    r.rack.prepareToPlay (r.sampleRate, r.blockSize);
    r.runBlocks (4);
    EXPECT_GT (r.outputRms(), 0.05f);
    EXPECT_EQ (probefx::readRecord (r.probe (0)).blocksProcessed, 4);
}

// Plug-ins loaded, replaced and removed in every slot while a real audio thread processes.
// Run under ThreadSanitizer and AddressSanitizer by scripts/sanitizers.sh.

#include "support/AllocationCounter.h"
#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace rack_test;

namespace
{
    int swapCount()
    {
        if (const char* text = std::getenv ("ZMOX_STRESS_SWAPS"))
            return juce::jmax (1, std::atoi (text));
        return 2000;
    }
}

TEST (SlotStress, SwapsInEverySlotWhileAudioRuns)
{
    RackWithProbes r (48000.0, 256, 1);
    juce::Random random (4242);
    const auto description = RackWithProbes::probeDescription();
    ASSERT_TRUE (description.fileOrIdentifier.isNotEmpty());

    BackgroundAudio audio (r);
    const int swaps = swapCount();
    int loads = 0, removals = 0;

    for (int i = 0; i < swaps; ++i)
    {
        const int slot = random.nextInt (zmox::numSlots);
        if (random.nextInt (3) == 0)
        {
            r.rack.removePluginFromSlot (slot);
            ++removals;
        }
        else
        {
            ASSERT_TRUE (r.rack.loadPluginIntoSlot (slot, description)) << "swap " << i;
            ++loads;
        }

        if (i % 50 == 0)
            setParameter (r.rack, "slot" + juce::String (slot) + "_routing", (float) random.nextInt (2));

        // Routing flips and latency changes arrive through the asynchronous update.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    const int blocksDuringSwaps = audio.blocks.load();
    for (int slot = 0; slot < zmox::numSlots; ++slot)
        r.rack.removePluginFromSlot (slot);
    audio.stop();

    EXPECT_GT (blocksDuringSwaps, swaps);
    EXPECT_FALSE (audio.sawInvalid.load());
    EXPECT_GT (loads, 0);
    EXPECT_GT (removals, 0);
}

TEST (SlotStress, EngineResetAndSerialChangesWhileAudioRuns)
{
    RackWithProbes r (48000.0, 128, 2);
    ASSERT_TRUE (r.load (0));
    ASSERT_TRUE (r.load (3));
    BackgroundAudio audio (r);

    for (int i = 0; i < 300; ++i)
    {
        r.rack.resetEngine();
        r.rack.rollNewSerial();
        setParameter (r.rack, "quality", (float) (i % 3));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    audio.stop();
    EXPECT_FALSE (audio.sawInvalid.load());
    EXPECT_GT (audio.blocks.load(), 300);
}

// Plug-ins loaded, replaced and removed in every slot while a real audio thread processes.
// Run under ThreadSanitizer and AddressSanitizer by scripts/sanitizers.sh.

#include "support/AllocationCounter.h"
#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
            r.control().removePluginFromSlot (slot);
            ++removals;
        }
        else
        {
            ASSERT_TRUE (r.control().loadPluginIntoSlot (slot, description)) << "swap " << i;
            ++loads;
        }

        if (i % 50 == 0)
            setParameter (r.rack, "slot" + juce::String (slot) + "_routing", (float) random.nextInt (2));

        // The next swap comes only after the audio thread has run a block beside this one,
        // however the threads are scheduled; the loop meanwhile delivers the routing flips and
        // latency changes that arrive through the asynchronous update.
        const int seen = audio.blocks.load();
        ASSERT_TRUE (pumpUntil ([&] { return audio.blocks.load() != seen; })) << "the audio thread stalled at swap " << i;
    }

    for (int slot = 0; slot < zmox::numSlots; ++slot)
        r.control().removePluginFromSlot (slot);
    audio.stop();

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
        r.control().resetEngine();
        r.control().rollNewSerial();
        setParameter (r.rack, "quality", (float) (i % 3));
        const int seen = audio.blocks.load();
        ASSERT_TRUE (pumpUntil ([&] { return audio.blocks.load() != seen; })) << "the audio thread stalled at change " << i;
    }

    audio.stop();
    EXPECT_FALSE (audio.sawInvalid.load());
}

TEST (SlotStress, ASwapUnderASteadySineMakesNoClick)
{
    // The audio thread keeps the whole output; the swap happens in the middle of it. The old
    // plug-in plays 12 dB down and the new one at unity, so a swap without its fades would
    // jump. A click is a sample step larger than the sine ever makes at either level; the
    // fades may only add their own slope.
    RackWithProbes r (48000.0, 256, 0);
    const auto description = RackWithProbes::probeDescription();
    ASSERT_TRUE (r.control().loadPluginIntoSlot (0, description));
    r.setProbe (0, "gain", -12.0f);

    constexpr int totalBlocks = 400;
    std::vector<float> out ((size_t) totalBlocks * 256);
    std::atomic<int> blocksDone { 0 };

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        SineSource sine { 375.0, 0.25, 48000.0 };
        for (int b = 0; b < totalBlocks; ++b)
        {
            sine.fill (buffer);
            r.rack.processBlock (buffer, midi);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + 256, out.begin() + (long) b * 256);
            blocksDone = b + 1;
            // Paced roughly like a host, so the swap's waits see blocks arrive.
            std::this_thread::sleep_for (std::chrono::microseconds (500));
        }
    });

    while (blocksDone.load() < 150)
        std::this_thread::yield();
    const int swapBlock = blocksDone.load();
    const bool swapped = r.control().loadPluginIntoSlot (0, description);
    audio.join();
    ASSERT_TRUE (swapped);

    const size_t settled = 40 * 256;   // past the rack's own fade-in
    const auto largestStep = [&] (size_t from, size_t to) {
        double step = 0.0;
        for (size_t i = from + 1; i < to; ++i)
            step = std::max (step, (double) std::fabs (out[i] - out[i - 1]));
        return step;
    };

    const double quietSteady = largestStep (settled, (size_t) swapBlock * 256);
    const double loudSteady = largestStep (out.size() - 40 * 256, out.size());
    ASSERT_GT (loudSteady, 3.0 * quietSteady) << "the new plug-in must play louder than the old one";
    EXPECT_LE (largestStep (settled, out.size()), 1.1 * loudSteady) << "steady steps " << quietSteady << " and " << loudSteady;
}

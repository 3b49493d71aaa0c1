// Invalid signal from hosted plug-ins and at the rack's output.

#include "editor/FaultIndicator.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"
#include "support/Lv2Plugins.h"
#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    // Exact zero is asked for, so a block that is merely very quiet does not count as silenced.
    // Both channels must exist.
    bool isSilent (const juce::AudioBuffer<float>& b)
    {
        return b.getMagnitude (0, 0, b.getNumSamples()) == 0.0f && b.getMagnitude (1, 0, b.getNumSamples()) == 0.0f;
    }

    size_t countOf (ZMoxRackProcessor& rack, EventCode code, int a)
    {
        size_t n = 0;
        for (auto& e : eventsWithCode (rack.getControl().getEventLog(), code))
            n += e.a == a ? 1 : 0;
        return n;
    }

    /** As a host does when it stops and starts again; the probe counts its blocks from 0. */
    void restart (RackWithProbes& r)
    {
        r.rack.releaseResources();
        r.rack.prepareToPlay (r.sampleRate, r.blockSize);
    }
}

TEST (EngineSafety, SeriesSlotEmittingNaNIsSilencedThenTakenOut)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (2));
    r.runBlocks (4);
    r.setProbe (2, "badFromBlock", 0.0f);

    for (int block = 0; block < 3; ++block)
        EXPECT_TRUE (isSilent (r.run())) << "block " << block;

    EXPECT_EQ (countOf (r.rack, EventCode::nanDetected, 2), 1u);
    EXPECT_EQ (countOf (r.rack, EventCode::nanDetected, -2), 1u);
    EXPECT_EQ (countOf (r.rack, EventCode::pluginFaulted, 2), 1u);
    EXPECT_TRUE (r.control().isSlotFaulted (2));

    // Without the plug-in the rack plays again; the fault is the slot's, not the rack's signal.
    r.runBlocks (3);
    EXPECT_GT (r.outputRms(), 0.1f);
    EXPECT_EQ (faultIndicatorText (r.control().getFaultState()), "FAULT: Slot 3 (ProbeFx)  [click to reset]");
}

TEST (EngineSafety, ThrowingPluginFaultsAfterOneBlock)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    r.runBlocks (2);
    r.setProbe (0, "throwFromBlock", 0.0f);

    r.runBlocks (6);
    EXPECT_EQ (countOf (r.rack, EventCode::pluginFaulted, 0), 1u);
    EXPECT_TRUE (r.control().isSlotFaulted (0));
    EXPECT_GT (r.outputRms(), 0.1f);
}

TEST (EngineSafety, IndicatorTexts)
{
    RackWithProbes r;
    EXPECT_EQ (faultIndicatorText (r.control().getFaultState()), "");

    ASSERT_TRUE (r.load (0));
    ASSERT_TRUE (r.load (5));
    for (int slot : { 0, 5 })
        r.setProbe (slot, "throwFromBlock", 0.0f);
    r.runBlocks (2);

    EXPECT_EQ (faultIndicatorText (r.control().getFaultState()), "FAULT: 2 plugins faulted  [click to reset]");
}

TEST (EngineSafety, ResetEngineClearsFaultsAndDetectsAgainFromScratch)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (1));
    r.runBlocks (2);
    r.setProbe (1, "badFromBlock", 0.0f);
    r.runBlocks (4);
    ASSERT_TRUE (r.control().isSlotFaulted (1));

    r.control().resetEngine();
    EXPECT_FALSE (r.control().isSlotFaulted (1));
    EXPECT_FALSE (r.control().getFaultState().signalFault);
    EXPECT_EQ (faultIndicatorText (r.control().getFaultState()), "");
    EXPECT_EQ (eventsWithCode (r.control().getEventLog(), EventCode::engineReset).size(), 1u);

    r.runBlocks (4);
    EXPECT_EQ (countOf (r.rack, EventCode::nanDetected, 1), 2u);
    EXPECT_EQ (countOf (r.rack, EventCode::pluginFaulted, 1), 2u);
}

TEST (EngineSafety, ShortBadBurstsNeverFaultTheSlotAndThreeInARowDo)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    r.runBlocks (2);
    // Two bad blocks, then sane again: the slot's count starts again and it plays on.
    r.setProbe (0, "badBlocks", 2.0f);
    r.setProbe (0, "badFromBlock", 0.0f);
    restart (r);
    for (int block = 0; block < 2; ++block)
        EXPECT_TRUE (isSilent (r.run()));
    r.runBlocks (2);
    EXPECT_FALSE (r.control().isSlotFaulted (0));
    EXPECT_GT (r.outputRms(), 0.1f);

    r.setProbe (0, "badBlocks", 3.0f);
    restart (r);
    r.runBlocks (3);
    EXPECT_TRUE (r.control().isSlotFaulted (0));
    EXPECT_FALSE (r.control().getFaultState().signalFault);
    EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::nanNuclearReset).empty());
    EXPECT_EQ (faultIndicatorText (r.control().getFaultState()), "FAULT: Slot 1 (ProbeFx)  [click to reset]");
}

TEST (EngineSafety, RackRecoversFromABadBlockWithEveryBusStageCombination)
{
    for (int kind : { 0, 2 })               // NaN, then 1e30
        for (int mask = 0; mask < 8; ++mask) // EQ, compressor, saturation active or bypassed
        {
            SCOPED_TRACE ("kind " + std::to_string (kind) + " stages " + std::to_string (mask));
            RackWithProbes r;
            setParameter (r.rack, "busEqBypass", (mask & 1) ? 0.0f : 1.0f);
            setParameter (r.rack, "busCompBypass", (mask & 2) ? 0.0f : 1.0f);
            setParameter (r.rack, "busSatBypass", (mask & 4) ? 0.0f : 1.0f);
            ASSERT_TRUE (r.load (0));
            r.runBlocks (30);
            const float healthy = r.outputRms();

            r.setProbe (0, "badKind", (float) kind);
            r.setProbe (0, "badBlocks", 1.0f);
            r.setProbe (0, "badFromBlock", 2.0f);
            restart (r);
            r.runBlocks (2);
            ASSERT_GT (r.outputRms(), healthy * 0.5f);
            EXPECT_TRUE (isSilent (r.run()));
            r.runBlocks (2);
            EXPECT_NEAR (r.outputRms(), healthy, healthy * 0.05f);
            EXPECT_FALSE (r.control().isSlotFaulted (0));
        }
}

TEST (EngineSafety, InvalidSlotOutputNeverReachesTheMixBus)
{
    RackWithProbes r;
    setParameter (r.rack, "busEqBypass", 0.0f);
    ASSERT_TRUE (r.load (0));
    r.runBlocks (4);
    r.setProbe (0, "badFromBlock", 0.0f);
    r.runBlocks (2);
    EXPECT_GT (r.control().getMeters().summingPeakDb.left.get(), -200.0f);
    EXPECT_EQ (r.control().getMeters().summingPeakDb.left.get(), -100.0f);
}

TEST (EngineSafety, BlocksLongerThanPromisedRunInPreparedPiecesWhileTheMessageThreadReadsTheSize)
{
    // A host that breaks its block-size promise gets its blocks processed in pieces of the size
    // everything was prepared for; the message thread reads that size meanwhile (plug-in
    // loading, diagnostics). Under ThreadSanitizer this is the check that the two never race.
    ZMoxRackProcessor rack;
    rack.prepareToPlay (48000.0, 64);

    constexpr int longest = 65 + 9 * 97;
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        juce::MidiBuffer midi;
        for (int n = 65; n <= longest; n += 97)
        {
            juce::AudioBuffer<float> buffer (2, n);
            buffer.clear();
            rack.processBlock (buffer, midi);
        }
        done = true;
    });

    // Read at least once, however soon the audio thread is done.
    int largestSeen = 0;
    do
        largestSeen = std::max (largestSeen, rack.getMaxBlockSize());
    while (! done);

    audio.join();
    EXPECT_EQ (largestSeen, 64);
    EXPECT_EQ (rack.getMaxBlockSize(), 64);
    const auto grown = eventsWithCode (rack.getControl().getEventLog(), EventCode::blockSizeGrown);
    ASSERT_FALSE (grown.empty());
    EXPECT_EQ (grown.back().a, longest);
}

TEST (EngineSafety, RateChangesAndTheOfflineFlagFromTheAudioThreadReachEveryPlugIn)
{
    // A host that changes the rate without preparing and passes its offline flag before every
    // block, both on its audio thread, with a VST3 and an LV2 plug-in in the slots: the message
    // thread prepares everything again (JUCE's LV2 host replaces its instance then) while the
    // audio thread neither reaches into the plug-ins outside its blocks nor allocates or locks
    // there (JUCE's VST3 wrapper passes the offline flag at the start of every block).
    // Under ThreadSanitizer this is the check that the two threads never race.
    const auto delay = lv2_test::describe (lv2_test::mdaDelay);
    ASSERT_FALSE (delay.fileOrIdentifier.isEmpty()) << "mda-lv2 is not installed";

    RackWithProbes r (44100.0, 256);
    ASSERT_TRUE (r.load (0));
    ASSERT_TRUE (r.control().loadPluginIntoSlot (1, delay));
    setParameter (r.rack, "globalMix", 50.0f);

    std::atomic<int> rateRequests { 0 }, ratesApplied { 0 };
    std::atomic<bool> stop { false }, invalid { false };
    std::atomic<size_t> allocations { 0 }, locks { 0 };
    const double rates[] = { 48000.0, 44100.0, 96000.0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        SineSource sine { 440.0, 0.25, 44100.0 };
        int requested = 0;
        size_t made = 0, locked = 0;

        for (int block = 0; ! stop; ++block)
        {
            // What the host calls outside the block: JUCE's VST3 host allocates inside its
            // hosted plug-ins' blocks, so only the rack's own calls are counted here; whole
            // blocks through rate changes are counted without plug-ins elsewhere.
            {
                const ScopedAllocationCounter counter;
                const ScopedLockCounter lockCounter;

                // The next rate once the last one has been taken up.
                if (requested == ratesApplied.load() && requested < (int) std::size (rates))
                {
                    r.rack.setRateAndBufferSizeDetails (rates[requested], 256);
                    rateRequests = ++requested;
                }

                r.rack.setNonRealtime ((block / 7) % 2 == 1);
                made += counter.count();
                locked += lockCounter.count();
            }

            sine.fill (buffer);
            r.rack.processBlock (buffer, midi);
            invalid = invalid || ! allFiniteAndNormal (buffer);
        }
        allocations = made;
        locks = locked;
    });

    EXPECT_TRUE (pumpUntil ([&]
    {
        const int asked = rateRequests.load();
        if (asked > ratesApplied.load() && r.rack.getPreparedSampleRate() == rates[asked - 1])
            ratesApplied = asked;
        return ratesApplied.load() == (int) std::size (rates);
    }));

    stop = true;
    audio.join();

    EXPECT_EQ (ratesApplied.load(), (int) std::size (rates));
    EXPECT_EQ (allocations.load(), 0u);
    EXPECT_EQ (locks.load(), 0u);
    EXPECT_FALSE (invalid.load());
    EXPECT_EQ (probefx::readRecord (r.probe (0)).preparedRate, 96000.0) << "the hosted plug-ins were not prepared at the new rate";
}

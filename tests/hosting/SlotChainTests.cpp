// The slot chain with real hosted plug-ins (the ProbeFx fixture), processed in-process.

#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    float rmsAfter (RackWithProbes& r, int blocks)
    {
        r.runBlocks (blocks);
        return r.outputRms();
    }

    /** Probes in slots 1 and 2 in series and in slot 3 in parallel, with these latencies;
        returns the rack's own latency, before the probes'. */
    int loadDelayedProbes (RackWithProbes& r, int series1, int series2, int parallel)
    {
        setParameter (r.rack, "slot2_routing", 1.0f);
        r.rack.prepareToPlay (48000.0, 512);
        const int ownLatency = r.rack.getLatencySamples();

        for (int slot : { 0, 1, 2 })
            EXPECT_TRUE (r.load (slot));

        r.setProbe (0, "latency", (float) series1);
        r.setProbe (1, "latency", (float) series2);
        r.setProbe (2, "latency", (float) parallel);
        return ownLatency;
    }

    /** Each latency report crosses the VST3 boundary in a message of its own. */
    bool probesReport (RackWithProbes& r, std::initializer_list<int> latencies)
    {
        int slot = 0;
        for (int latency : latencies)
            if (r.probe (slot++).getLatencySamples() != latency)
                return false;
        return true;
    }
}

TEST (SlotChain, CompensatesSeriesAndParallelLatencies)
{
    struct Case { int series1, series2, parallel, expectedM, expectedParallelDelay, expectedSeriesDelay; };
    const Case cases[] = {
        { 100, 200, 50, 300, 250, 0 },
        { 100, 200, 1000, 1000, 0, 700 },
    };

    for (const auto& c : cases)
    {
        RackWithProbes r;
        const int ownLatency = loadDelayedProbes (r, c.series1, c.series2, c.parallel);
        ASSERT_TRUE (pumpUntil ([&] { return probesReport (r, { c.series1, c.series2, c.parallel }); }));
        r.rack.recomputeLatency();

        EXPECT_EQ (r.rack.getEngine().getLatencySamples(), ownLatency + c.expectedM);
        EXPECT_EQ (r.rack.getSlotHost().getChain().getCompensationDelay (2), c.expectedParallelDelay);
        EXPECT_EQ (r.rack.getSlotHost().getChain().getSeriesDelay(), c.expectedSeriesDelay);
        EXPECT_EQ (r.rack.getLatencySamples(), ownLatency + c.expectedM);
    }
}

TEST (SlotChain, AnImpulseThroughDelayedSlotsArrivesAsOnePeakAtTheReportedLatency)
{
    // By ear rather than by arithmetic: the rack is left to notice the plug-ins' latencies
    // itself, as it would in a host, and then an impulse must come out once, where it says.
    struct Case { int series1, series2, parallel; };
    for (const auto& c : { Case { 100, 200, 50 }, Case { 100, 200, 1000 } })
    {
        SCOPED_TRACE (juce::String (c.series1) + " + " + juce::String (c.series2) + " in series, " + juce::String (c.parallel) + " in parallel");
        RackWithProbes r;
        const int ownLatency = loadDelayedProbes (r, c.series1, c.series2, c.parallel);

        // Silence and message-thread time until every plug-in's report has arrived and the rack's
        // timer has answered the last of them: a latency that merely held still for a while could
        // be one that still lacks a report.
        ASSERT_TRUE (pumpUntil ([&]
        {
            r.run (true);
            return probesReport (r, { c.series1, c.series2, c.parallel }) && r.rack.getSlotHost().getChain().getAppliedRouting (2) == 1;
        }));
        ASSERT_TRUE (pumpUntilTimersFired());
        const int latency = r.rack.getLatencySamples();
        ASSERT_GT (latency, ownLatency);

        std::vector<float> out;
        for (int b = 0; b < (latency + 2048) / r.blockSize + 1; ++b)
        {
            r.buffer.clear();
            for (int ch = 0; ch < 2 && b == 0; ++ch)
                r.buffer.setSample (ch, 0, 1.0f);
            r.rack.processBlock (r.buffer, r.midi);
            out.insert (out.end(), r.buffer.getReadPointer (0), r.buffer.getReadPointer (0) + r.blockSize);
        }

        const auto peak = std::max_element (out.begin(), out.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
        EXPECT_EQ (peak - out.begin(), latency);

        // One arrival: nothing else near the peak's size anywhere, as a second, misaligned path would be.
        for (size_t i = 0; i < out.size(); ++i)
            if (std::abs ((long) i - (long) (peak - out.begin())) > 2)
            {
                ASSERT_LT (std::fabs (out[i]), 0.25f * std::fabs (*peak)) << "at sample " << i;
            }
    }
}

TEST (SlotChain, ClipsCompensationBeyondCapacityAndReportsOverload)
{
    RackWithProbes r;
    setParameter (r.rack, "slot0_routing", 1.0f);
    r.rack.prepareToPlay (48000.0, 512);
    const int ownLatency = r.rack.getLatencySamples();
    ASSERT_TRUE (r.load (0));
    r.setProbe (0, "latency", 5000.0f);
    ASSERT_TRUE (pumpUntil ([&] { return r.probe (0).getLatencySamples() == 5000; }));
    r.rack.recomputeLatency();

    EXPECT_EQ (r.rack.getSlotHost().getChain().getSeriesDelay(), 4095);
    EXPECT_EQ (r.rack.getEngine().getLatencySamples(), ownLatency + 5000);

    auto overloads = eventsWithCode (r.control().getEventLog(), EventCode::overload);
    ASSERT_FALSE (overloads.empty());
    EXPECT_EQ (overloads.back().a, 5000);
    EXPECT_EQ (overloads.back().b, 4096);
}

TEST (SlotChain, BypassAndMuteSoundTheSameInBothRoutings)
{
    for (float routing : { 0.0f, 1.0f })
    {
        std::vector<float> levels;
        for (const char* action : { "bypass", "mute" })
        {
            RackWithProbes r;
            setParameter (r.rack, "slot0_routing", routing);
            r.rack.prepareToPlay (48000.0, 512);
            ASSERT_TRUE (r.load (0));
            r.setProbe (0, "gain", 6.0f);
            setParameter (r.rack, juce::String ("slot0_") + action, 1.0f);
            levels.push_back (rmsAfter (r, 20));
        }

        EXPECT_NEAR (levels[0], levels[1], 1e-6f) << "routing " << routing;

        // Series passes the input on; parallel adds nothing to the chain signal.
        RackWithProbes empty;
        const float dryLevel = rmsAfter (empty, 20);
        EXPECT_NEAR (levels[0], dryLevel, dryLevel * 0.001f) << "routing " << routing;
    }
}

TEST (SlotChain, SoloOnAnEmptySlotSilencesTheOthers)
{
    RackWithProbes series, parallel;
    setParameter (parallel.rack, "slot0_routing", 1.0f);
    parallel.rack.prepareToPlay (48000.0, 512);

    for (auto* r : { &series, &parallel })
    {
        ASSERT_TRUE (r->load (0));
        r->setProbe (0, "gain", 6.0f);
        setParameter (r->rack, "slot5_solo", 1.0f);
    }

    RackWithProbes empty;
    const float dryLevel = rmsAfter (empty, 20);
    EXPECT_NEAR (rmsAfter (series, 20), dryLevel, dryLevel * 0.001f);
    EXPECT_NEAR (rmsAfter (parallel, 20), dryLevel, dryLevel * 0.001f);
}

TEST (SlotChain, SlotLevelActsOnThePluginOutputOnly)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    const float unity = rmsAfter (r, 20);

    setParameter (r.rack, "slot0_level", -6.0f);
    EXPECT_NEAR (rmsAfter (r, 20) / unity, std::pow (10.0f, -6.0f / 20.0f), 0.005f);

    setParameter (r.rack, "slot0_bypass", 1.0f);
    EXPECT_NEAR (rmsAfter (r, 20) / unity, 1.0f, 0.005f);
}

TEST (SlotChain, SideChainPluginGetsTwoSilentExtraChannels)
{
    setenv ("PROBEFX_SIDECHAIN", "1", 1);
    RackWithProbes r;
    const bool loaded = r.load (0);
    unsetenv ("PROBEFX_SIDECHAIN");
    ASSERT_TRUE (loaded);

    r.runBlocks (4);
    const auto record = probefx::readRecord (r.probe (0));
    ASSERT_TRUE (record.valid);
    EXPECT_TRUE (record.hasSideChain);
    EXPECT_EQ (record.lastNumChannels, 4);
    EXPECT_TRUE (record.extraChannelsSilent);
    EXPECT_GT (r.outputRms(), 0.1f);
}

TEST (SlotChain, RoutingFlipFadesOutFlipsAndFadesIn)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    r.runBlocks (10);

    setParameter (r.rack, "slot0_routing", 1.0f);
    float largestStep = 0.0f, previous = r.buffer.getSample (0, r.blockSize - 1);
    bool flipped = false;

    for (int block = 0; block < 20; ++block)
    {
        const auto& out = r.run();
        for (int i = 0; i < r.blockSize; ++i)
        {
            largestStep = juce::jmax (largestStep, std::abs (out.getSample (0, i) - previous));
            previous = out.getSample (0, i);
        }
        // The rack answers the flip on the message thread while the fade goes on.
        if (r.rack.getSlotHost().getChain().getAppliedRouting (0) == 1 && ! flipped)
        {
            flipped = true;
            ASSERT_TRUE (pumpUntilTimersFired());
        }
    }

    EXPECT_TRUE (flipped);
    // The sine doubles (chain signal plus the parallel copy): at 0.5 and 375 Hz it moves at
    // most 0.025 per sample at 48 kHz. A click would jump by far more.
    EXPECT_LT (largestStep, 0.03f);
    EXPECT_NEAR (r.outputRms(), 2.0f * 0.25f / std::sqrt (2.0f), 0.01f);
}

TEST (SlotChain, ParallelMeterFollowsTheFadeGain)
{
    RackWithProbes r;
    setParameter (r.rack, "slot0_routing", 1.0f);
    r.rack.prepareToPlay (48000.0, 512);
    ASSERT_TRUE (r.load (0));
    r.runBlocks (10);

    setParameter (r.rack, "slot0_mute", 1.0f);
    r.runBlocks (2);
    // The 480-sample ramp ended inside the first block: the second adds nothing and reads the floor.
    EXPECT_EQ (r.control().getMeters().slotPeakDb[0].left.get(), -100.0f);

    RackWithProbes slow (48000.0, 128);
    setParameter (slow.rack, "slot0_routing", 1.0f);
    slow.rack.prepareToPlay (48000.0, 128);
    ASSERT_TRUE (slow.load (0));
    slow.runBlocks (40);
    const float full = slow.control().getMeters().slotPeakDb[0].left.get();
    setParameter (slow.rack, "slot0_mute", 1.0f);
    slow.run();
    // The first fading block starts at gain 1: the meter shows the output at full level.
    EXPECT_NEAR (slow.control().getMeters().slotPeakDb[0].left.get(), full, 0.5f);
    slow.run();
    // The second starts at 1 - 128/480: the meter drops by that gain in dB.
    EXPECT_NEAR (slow.control().getMeters().slotPeakDb[0].left.get(), full + 20.0f * std::log10 (1.0f - 128.0f / 480.0f), 0.5f);
}

TEST (SlotChain, SlotMeterReadsTheOutputAfterTheSlotLevel)
{
    // The meter is taken in the same pass as the level and the output check; a peak read
    // before the level, or a level applied twice, moves it by the level.
    for (float routing : { 0.0f, 1.0f })
        for (float levelDb : { -6.0f, 4.5f })
        {
            SCOPED_TRACE ("routing " + std::to_string (routing) + ", level " + std::to_string (levelDb));
            std::vector<float> readings;
            for (float level : { 0.0f, levelDb })
            {
                RackWithProbes r;
                setParameter (r.rack, "slot0_routing", routing);
                r.rack.prepareToPlay (48000.0, 512);
                ASSERT_TRUE (r.load (0));
                setParameter (r.rack, "slot0_level", level);
                r.runBlocks (40);
                readings.push_back (r.control().getMeters().slotPeakDb[0].left.get());
            }

            EXPECT_GT (readings[0], -30.0f);
            EXPECT_NEAR (readings[1] - readings[0], levelDb, 0.01f);
        }
}

TEST (SlotChain, RateChangeWithoutPreparationReachesTheHostedPlugins)
{
    RackWithProbes r (44100.0, 512);
    ASSERT_TRUE (r.load (0));
    r.runBlocks (2);

    r.rack.setRateAndBufferSizeDetails (48000.0, 512);
    r.runBlocks (1);
    ASSERT_TRUE (pumpUntil ([&] { return ! eventsWithCode (r.control().getEventLog(), EventCode::rateChanged).empty(); }));

    const auto record = probefx::readRecord (r.probe (0));
    ASSERT_TRUE (record.valid);
    EXPECT_EQ (record.preparedRate, 48000.0);
    EXPECT_EQ (record.preparedBlock, 512);

    r.runBlocks (3);
    EXPECT_GT (r.outputRms(), 0.05f);
}

TEST (SlotChain, HostPreparingAtANewRateReachesTheHostedPlugins)
{
    RackWithProbes r (44100.0, 512);
    ASSERT_TRUE (r.load (0));
    r.runBlocks (2);

    r.rack.setRateAndBufferSizeDetails (96000.0, 256);
    r.rack.prepareToPlay (96000.0, 256);

    const auto record = probefx::readRecord (r.probe (0));
    ASSERT_TRUE (record.valid);
    EXPECT_EQ (record.preparedRate, 96000.0);
    EXPECT_EQ (record.preparedBlock, 256);
}

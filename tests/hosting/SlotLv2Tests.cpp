// An LV2 plug-in in the rack's slots: ProbeFx's LV2 build, installed in the user's LV2 folder
// as a user would have it, gets the latency compensation and the quarantine a VST3 one gets.

#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    /** Installs the probe before the rack exists: the rack's LV2 host reads the folders when it starts. */
    class SlotLv2 : public ::testing::Test
    {
    protected:
        SlotLv2() : description (probefx::installLv2()) {}

        void loadInto (RackWithProbes& r, int slot)
        {
            ASSERT_TRUE (description.has_value());
            ASSERT_EQ (description->pluginFormatName, "LV2");
            ASSERT_TRUE (r.control().loadPluginIntoSlot (slot, *description));
            ASSERT_EQ (r.probe (slot).getPluginDescription().pluginFormatName, "LV2");
        }

        const std::optional<juce::PluginDescription> description;
    };

    size_t countOf (ZMoxRackProcessor& rack, EventCode code, int a)
    {
        size_t n = 0;
        for (auto& e : eventsWithCode (rack.getControl().getEventLog(), code))
            n += e.a == a ? 1 : 0;
        return n;
    }
}

TEST_F (SlotLv2, AnImpulseThroughADelayingLv2PluginArrivesAtTheReportedLatency)
{
    RackWithProbes r;
    const int ownLatency = r.rack.getLatencySamples();
    loadInto (r, 0);
    r.setProbe (0, "latency", 300.0f);

    // An LV2 plug-in reports its latency after a block: silence until it has, then message-thread
    // time until the rack's timer has answered the report.
    ASSERT_TRUE (pumpUntil ([&] { r.run (true); return r.probe (0).getLatencySamples() == 300; }));
    ASSERT_TRUE (pumpUntilTimersFired());
    const int latency = r.rack.getLatencySamples();
    EXPECT_EQ (latency, ownLatency + 300);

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
}

TEST_F (SlotLv2, AnLv2PluginEmittingNaNIsSilencedThenTakenOut)
{
    RackWithProbes r;
    loadInto (r, 2);
    r.runBlocks (4);
    r.setProbe (2, "badFromBlock", 0.0f);

    // The setting reaches an LV2 plug-in with the next block, which is already bad.
    for (int block = 0; block < 3; ++block)
    {
        const auto& out = r.run();
        EXPECT_EQ (out.getMagnitude (0, 0, out.getNumSamples()), 0.0f) << "block " << block;
    }

    EXPECT_EQ (countOf (r.rack, EventCode::nanDetected, 2), 1u);
    EXPECT_EQ (countOf (r.rack, EventCode::pluginFaulted, 2), 1u);
    EXPECT_TRUE (r.control().isSlotFaulted (2));

    r.runBlocks (3);
    EXPECT_GT (r.outputRms(), 0.1f);
}

TEST_F (SlotLv2, AThrowingLv2PluginFaultsItsSlotAndTheRackPlaysOn)
{
    RackWithProbes r;
    loadInto (r, 0);
    r.runBlocks (2);
    r.setProbe (0, "throwFromBlock", 0.0f);

    r.runBlocks (6);
    EXPECT_EQ (countOf (r.rack, EventCode::pluginFaulted, 0), 1u);
    EXPECT_TRUE (r.control().isSlotFaulted (0));
    EXPECT_GT (r.outputRms(), 0.1f);
}

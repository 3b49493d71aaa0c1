// Loading and removing hosted plug-ins on the message thread.

#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

using namespace rack_test;
using zmox::EventCode;

// Drives loading and removal of hosted plug-ins on a fresh rack per test and checks them from
// outside: the return value, what the slot reports afterwards, and the events in the diagnostic
// log. Each test owns its RackWithProbes, so exact event counts cover just the loads and removals
// that test made. An event's a field carries the slot index, which is how a fault or removal is
// tied to its slot.
TEST (SlotManagement, RefusesTheMakersOwnProductsInAnyLetterCase)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (3));

    for (const char* name : { "ZTAPE Deluxe", "My zMox Rack 2", "Z Mox Console", "zmoxconsole", "the Z tape" })
    {
        auto description = RackWithProbes::probeDescription();
        description.name = name;
        EXPECT_FALSE (r.rack.loadPluginIntoSlot (3, description)) << name;
        EXPECT_EQ (r.rack.getSlotName (3), "ProbeFx") << name;
    }

    // Five refused names give five faults, and no removal is logged because a refusal comes before
    // the loaded plug-in is touched.
    const auto faults = eventsWithCode (r.rack.getEventLog(), EventCode::pluginFaulted);
    ASSERT_EQ (faults.size(), 5u);
    EXPECT_EQ (faults[0].a, 3);
    EXPECT_TRUE (eventsWithCode (r.rack.getEventLog(), EventCode::pluginRemoved).empty());

    // The word "Tape" alone must not count as a match, or ordinary tape effects would be refused.
    auto ordinary = RackWithProbes::probeDescription();
    ordinary.name = "Tape Echo";
    EXPECT_FALSE (ZMoxRackProcessor::isSiblingProduct (ordinary));
}

TEST (SlotManagement, ReplacingLogsRemovalThenLoad)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (2));
    ASSERT_TRUE (r.load (2));

    std::vector<std::pair<int, int>> sequence;
    r.rack.getEventLog().forEachEvent ([&] (const zmox::DiagnosticEvent& e) {
        if (e.code == (int) EventCode::pluginLoaded || e.code == (int) EventCode::pluginRemoved)
            sequence.push_back ({ e.code, e.a });
    });

    // The first load logs 100 for slot 2; the second logs 101 for the outgoing plug-in, then 100
    // for its successor.
    const std::vector<std::pair<int, int>> expected { { 100, 2 }, { 101, 2 }, { 100, 2 } };
    EXPECT_EQ (sequence, expected);
}

TEST (SlotManagement, HostContextIsSetOnlyAroundCreation)
{
    // Cleared first, so an inherited value cannot fail the null check after loading.
    unsetenv ("ZMOX_HOST_CONTEXT");
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    EXPECT_EQ (std::getenv ("ZMOX_HOST_CONTEXT"), nullptr);

    const auto record = probefx::readRecord (r.probe (0));
    ASSERT_TRUE (record.valid);
    EXPECT_EQ (record.hostContext, "Deza");
}

TEST (SlotManagement, LoadWithoutAudioWaitsForTheFadeAtMostAboutTwoHundredMilliseconds)
{
    RackWithProbes r;
    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE (r.load (0));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - start;

    // The lower bound leaves 10 ms of slack under the nominal 200; the upper one is loose because
    // creating the plug-in is timed too.
    EXPECT_GE (elapsed, 190.0);
    EXPECT_LT (elapsed, 2000.0);
}

TEST (SlotManagement, UncreatableBundleLeavesTheSlotEmptyAndFaulted)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (1));

    auto missing = RackWithProbes::probeDescription();
    // Only the path changes, so the name is still accepted and the failure comes at creation,
    // after the old plug-in has gone: one removal and one fault.
    missing.fileOrIdentifier = "/nonexistent/Gone.vst3";
    EXPECT_FALSE (r.rack.loadPluginIntoSlot (1, missing));
    EXPECT_EQ (r.rack.getSlotPlugin (1), nullptr);
    EXPECT_TRUE (r.rack.getSlotName (1).isEmpty()) << "the removed plug-in's name must not outlive it";

    const auto faults = eventsWithCode (r.rack.getEventLog(), EventCode::pluginFaulted);
    ASSERT_EQ (faults.size(), 1u);
    EXPECT_EQ (faults[0].a, 1);
    EXPECT_EQ (eventsWithCode (r.rack.getEventLog(), EventCode::pluginRemoved).size(), 1u);
}

TEST (SlotManagement, RemovingEmptiesTheSlotAndOutOfRangeSlotsAreIgnored)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (4));
    r.rack.removePluginFromSlot (4);
    EXPECT_EQ (r.rack.getSlotPlugin (4), nullptr);
    EXPECT_TRUE (r.rack.getSlotName (4).isEmpty());

    EXPECT_FALSE (r.rack.loadPluginIntoSlot (8, RackWithProbes::probeDescription()));
    EXPECT_FALSE (r.rack.loadPluginIntoSlot (-1, RackWithProbes::probeDescription()));
    r.rack.removePluginFromSlot (9);
    // The one removal is slot 4's; the call for slot 9 logs none.
    EXPECT_EQ (eventsWithCode (r.rack.getEventLog(), EventCode::pluginRemoved).size(), 1u);
}

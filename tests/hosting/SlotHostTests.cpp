// Loading and removing hosted plug-ins on the message thread.

#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace rack_test;
using zmox::EventCode;

TEST (SlotHost, RefusesTheMakersOwnProductsInAnyLetterCase)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (3));

    for (const char* name : { "ZTAPE Deluxe", "My zMox Rack 2", "Z Mox Console", "zmoxconsole", "the Z tape" })
    {
        auto description = RackWithProbes::probeDescription();
        description.name = name;
        EXPECT_FALSE (r.control().loadPluginIntoSlot (3, description)) << name;
        EXPECT_EQ (r.control().getSlotName (3), "ProbeFx") << name;
    }

    const auto faults = eventsWithCode (r.control().getEventLog(), EventCode::pluginFaulted);
    ASSERT_EQ (faults.size(), 5u);
    EXPECT_EQ (faults[0].a, 3);
    EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::pluginRemoved).empty());

    auto ordinary = RackWithProbes::probeDescription();
    ordinary.name = "Tape Echo";
    EXPECT_FALSE (zmox::RackControl::isSiblingProduct (ordinary));
}

TEST (SlotHost, ReplacingLogsRemovalThenLoad)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (2));
    ASSERT_TRUE (r.load (2));

    std::vector<std::pair<int, int>> sequence;
    r.control().getEventLog().forEachEvent ([&] (const zmox::DiagnosticEvent& e) {
        if (e.code == (int) EventCode::pluginLoaded || e.code == (int) EventCode::pluginRemoved)
            sequence.push_back ({ e.code, e.a });
    });

    const std::vector<std::pair<int, int>> expected { { 100, 2 }, { 101, 2 }, { 100, 2 } };
    EXPECT_EQ (sequence, expected);
}

TEST (SlotHost, HostContextIsSetOnlyAroundCreation)
{
    unsetenv ("ZMOX_HOST_CONTEXT");
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    EXPECT_EQ (std::getenv ("ZMOX_HOST_CONTEXT"), nullptr);

    const auto record = probefx::readRecord (r.probe (0));
    ASSERT_TRUE (record.valid);
    EXPECT_EQ (record.hostContext, "Deza");
}

TEST (SlotHost, AnInstanceEntersOrLeavesItsSlotOnlyWhileTheSlotIsSilent)
{
    // Blocks of 32 samples: a slot's fade (10 ms) takes fifteen of them, so a change made
    // without waiting for it could not pass for one made in silence.
    RackWithProbes r (48000.0, 32);
    ASSERT_TRUE (r.load (0));
    auto& chain = r.rack.getSlotHost().getChain();

    // Watched from the audio side: before each block, which instance the slot holds, and
    // after it, the fade gain the block leaves for the message thread to read. An instance
    // that changed between two blocks changed while the gain last published was one of the
    // two published since the earlier block, and the message thread may change it only
    // once that gain is silent.
    struct Change
    {
        const void* from;
        const void* to;
        float olderGain, newerGain;
    };

    std::vector<Change> changes;
    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };

    auto instanceInSlot = [&] { return static_cast<const void*> (chain.getPlugin (0).get()); };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, r.blockSize);
        juce::MidiBuffer midi;
        SineSource sine { 375.0, 0.25, r.sampleRate };
        auto previous = instanceInSlot();
        float olderGain = chain.getPublishedGain (0), newerGain = olderGain;

        while (! stop.load())
        {
            const auto current = instanceInSlot();
            if (current != previous)
                changes.push_back ({ previous, current, olderGain, newerGain });
            previous = current;

            sine.fill (buffer);
            r.rack.processBlock (buffer, midi);
            olderGain = newerGain;
            newerGain = chain.getPublishedGain (0);
            ++blocks;
        }
    });

    // Each change starts from a slot that has faded back in, audible.
    auto untilAudible = [&] { while (chain.getPublishedGain (0) < 0.9999f) std::this_thread::yield(); };

    for (int round = 0; round < 4; ++round)
    {
        untilAudible();
        EXPECT_TRUE (r.load (0)) << "replacing, round " << round;
        untilAudible();
        r.control().removePluginFromSlot (0);
        untilAudible();
        EXPECT_TRUE (r.load (0)) << "into the emptied slot, round " << round;
    }

    // The audio side sees the last instance before it stops.
    for (const int seen = blocks.load(); blocks.load() < seen + 2;)
        std::this_thread::yield();
    stop = true;
    audio.join();

    ASSERT_FALSE (changes.empty());
    for (size_t i = 0; i < changes.size(); ++i)
    {
        const auto& c = changes[i];
        EXPECT_LT (std::min (c.olderGain, c.newerGain), 0.0001f)
            << "change " << i << " from " << c.from << " to " << c.to << " while the slot was audible";
    }
    EXPECT_NE (r.control().getSlotPlugin (0), nullptr);
}

TEST (SlotHost, AReplacementThatCannotBeCreatedLeavesTheSlotAsItWas)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (1));
    r.setProbe (1, "gain", -6.0f);
    ASSERT_TRUE (probefx::writeNote (r.probe (1), "kept"));
    const auto held = r.control().getSlotPlugin (1);

    auto missing = RackWithProbes::probeDescription();
    missing.name = "Gone";
    missing.fileOrIdentifier = "/nonexistent/Gone.vst3";
    EXPECT_FALSE (r.control().loadPluginIntoSlot (1, missing));

    EXPECT_EQ (r.control().getSlotPlugin (1), held) << "the slot lost its plug-in to one that never started";
    EXPECT_EQ (r.control().getSlotName (1), "ProbeFx");
    EXPECT_EQ (probefx::readRecord (*held).note, "kept");
    const auto failure = r.control().getSlotLoadFailure (1);
    ASSERT_TRUE (failure.has_value());
    EXPECT_EQ (failure->pluginName, "Gone");

    const auto faults = eventsWithCode (r.control().getEventLog(), EventCode::pluginFaulted);
    ASSERT_EQ (faults.size(), 1u);
    EXPECT_EQ (faults[0].a, 1);
    EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::pluginRemoved).empty());

    // Still playing: the probe's -6 dB, not silence and not the dry signal.
    const float dry = (r.runBlocks (20), r.outputRms());
    r.setProbe (1, "gain", 0.0f);
    r.runBlocks (20);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (dry / r.outputRms()), -6.0f, 0.5f);

    // In a project, though, a plug-in that cannot be loaded leaves its slot empty and the
    // saved element kept: the document describes the rack to restore.
    auto document = r.rack.createStateDocument();
    auto* slot = document->getChildByName ("SLOT_1");
    ASSERT_NE (slot, nullptr);
    slot->getChildByName ("PLUGIN")->setAttribute ("file", missing.fileOrIdentifier);
    slot->setAttribute ("pluginId", missing.createIdentifierString());
    r.rack.restoreFromDocument (*document, true);
    EXPECT_EQ (r.control().getSlotPlugin (1), nullptr);
    EXPECT_TRUE (r.control().hasKeptSlotElement (1));
    EXPECT_TRUE (r.control().getSlotLoadFailure (1).has_value());
}

TEST (SlotHost, RemovingEmptiesTheSlotAndOutOfRangeSlotsAreIgnored)
{
    RackWithProbes r;
    ASSERT_TRUE (r.load (4));
    r.control().removePluginFromSlot (4);
    EXPECT_EQ (r.control().getSlotPlugin (4), nullptr);
    EXPECT_TRUE (r.control().getSlotName (4).isEmpty());

    EXPECT_FALSE (r.control().loadPluginIntoSlot (8, RackWithProbes::probeDescription()));
    EXPECT_FALSE (r.control().loadPluginIntoSlot (-1, RackWithProbes::probeDescription()));
    r.control().removePluginFromSlot (9);
    EXPECT_EQ (eventsWithCode (r.control().getEventLog(), EventCode::pluginRemoved).size(), 1u);
}

namespace
{
    /** An in-process stand-in for a hosted plug-in that records on which threads the rack calls it outside its blocks. */
    class ThreadRecordingInstance final : public juce::AudioPluginInstance
    {
    public:
        ThreadRecordingInstance()
            : AudioPluginInstance (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo())
                                                    .withOutput ("Out", juce::AudioChannelSet::stereo())) {}

        void setNonRealtime (bool value) noexcept override
        {
            AudioPluginInstance::setNonRealtime (value);
            note (nonRealtimeCalls);
        }

        double getTailLengthSeconds() const override
        {
            note (tailCalls);
            return 0.0;
        }

        mutable std::atomic<int> nonRealtimeCalls { 0 }, tailCalls { 0 };
        mutable std::atomic<bool> calledOffMessageThread { false };

        void fillInPluginDescription (juce::PluginDescription& d) const override   { d.name = "Recorder"; }
        const juce::String getName() const override                               { return "Recorder"; }
        void prepareToPlay (double, int) override {}
        void releaseResources() override {}
        void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
        bool acceptsMidi() const override                                          { return false; }
        bool producesMidi() const override                                         { return false; }
        juce::AudioProcessorEditor* createEditor() override                        { return nullptr; }
        bool hasEditor() const override                                            { return false; }
        int getNumPrograms() override                                              { return 1; }
        int getCurrentProgram() override                                           { return 0; }
        void setCurrentProgram (int) override {}
        const juce::String getProgramName (int) override                           { return {}; }
        void changeProgramName (int, const juce::String&) override {}
        void getStateInformation (juce::MemoryBlock&) override {}
        void setStateInformation (const void*, int) override {}

    private:
        void note (std::atomic<int>& calls) const
        {
            ++calls;
            if (! juce::MessageManager::existsAndIsCurrentThread())
                calledOffMessageThread = true;
        }
    };
}

TEST (SlotHost, TheOfflineFlagReachesHostedPlugInsOnceAChangeOnTheMessageThread)
{
    // JUCE's wrappers pass the host's offline flag from the audio thread before every block;
    // JUCE's LV2 host wants it on the message thread, and only a change is news.
    RackWithProbes r;
    auto hosted = std::make_shared<zmox::HostedPlugin> (std::make_unique<ThreadRecordingInstance>());
    auto& recorder = static_cast<ThreadRecordingInstance&> (*hosted->instance);
    hosted->prepare (r.blockSize);
    r.rack.getSlotHost().getChain().exchangePlugin (0, hosted);

    std::atomic<int> blocks { 0 };
    std::atomic<bool> stop { false };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, r.blockSize);
        juce::MidiBuffer midi;
        while (! stop)
        {
            r.rack.setNonRealtime (blocks.load() >= 50);
            buffer.clear();
            r.rack.processBlock (buffer, midi);
            ++blocks;
        }
    });

    // The offline flag is news once the audio thread has passed it on for a while, and the rack's
    // timer has answered the blocks since: a flag raised again by each block would reach it then.
    EXPECT_TRUE (pumpUntil ([&] { return blocks.load() > 200 && recorder.isNonRealtime(); }));
    EXPECT_TRUE (pumpUntilTimersFired());
    stop = true;
    audio.join();

    EXPECT_TRUE (recorder.isNonRealtime());
    EXPECT_EQ (recorder.nonRealtimeCalls.load(), 1) << "passed on with every block, not once for the change";
    EXPECT_FALSE (recorder.calledOffMessageThread.load());

    // The rack's tail is asked of the plug-ins on the message thread too.
    r.rack.recomputeTail();
    EXPECT_GT (recorder.tailCalls.load(), 0);
    EXPECT_FALSE (recorder.calledOffMessageThread.load());
    r.rack.getSlotHost().getChain().exchangePlugin (0, nullptr);
}

TEST (SlotHost, ARestoredPlugInPlaysItsRestoredSettingsFromItsFirstBlock)
{
    // The project's plug-in is turned down; restored while audio runs, its new instance must
    // never be heard at its default settings before its state arrives.
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));
    r.setProbe (0, "gain", -20.0f);
    const auto document = r.rack.createStateDocument();

    BackgroundAudio audio (r);
    for (int restore = 0; restore < 10; ++restore)
    {
        r.rack.restoreFromDocument (*document, true);

        // The instance in the slot has run a block once the audio thread has gone round twice.
        for (const int seen = audio.blocks.load(); audio.blocks.load() < seen + 3;)
            std::this_thread::yield();

        const auto record = probefx::readRecord (r.probe (0));
        ASSERT_GT (record.blocksProcessed, 0);
        EXPECT_EQ (record.firstBlockGainDb, -20.0f) << "restore " << restore << ": its first block ran before its state was applied";
    }
}

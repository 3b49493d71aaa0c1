// Misbehaving hosted plug-ins and hosts that bend the rules: the rack plays on, keeps its memory
// intact and neither allocates nor posts messages on the audio thread.

#include "support/AllocationCounter.h"
#include "support/SleepCounter.h"
#include "support/LockCounter.h"
#include "editor/FaultIndicator.h"
#include "support/RackWithProbes.h"
#include "units/StateDocument.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    const juce::String rackBundle = ZMOX_RACK_BUNDLE;

    float maxAbs (const juce::AudioBuffer<float>& b)
    {
        return juce::jmax (b.getMagnitude (0, 0, b.getNumSamples()), b.getMagnitude (1, 0, b.getNumSamples()));
    }

    size_t countOf (ZMoxRackProcessor& rack, EventCode code, int a)
    {
        size_t n = 0;
        for (auto& e : eventsWithCode (rack.getControl().getEventLog(), code))
            n += e.a == a ? 1 : 0;
        return n;
    }

    void process (ZMoxRackProcessor& rack, juce::AudioBuffer<float>& buffer, SineSource& sine, int blocks = 1)
    {
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            sine.fill (buffer);
            rack.processBlock (buffer, midi);
        }
    }

    /** As process(), but each block handed to the rack in pieces no longer than `piece`. */
    void processInPieces (ZMoxRackProcessor& rack, juce::AudioBuffer<float>& buffer, SineSource& sine, int blocks, int piece)
    {
        juce::MidiBuffer midi;
        for (int b = 0; b < blocks; ++b)
        {
            sine.fill (buffer);
            for (int start = 0; start < buffer.getNumSamples(); start += piece)
            {
                float* pointers[2] = { buffer.getWritePointer (0) + start, buffer.getWritePointer (1) + start };
                juce::AudioBuffer<float> view (pointers, 2, juce::jmin (piece, buffer.getNumSamples() - start));
                rack.processBlock (view, midi);
            }
        }
    }
}

//==============================================================================
TEST (EngineRobustness, AMisbehavingSlotIsFaultedOnItsOwnAndTheRackPlaysOn)
{
    struct Case { const char* name; int badKind; };
    for (auto c : { Case { "NaN", 0 }, Case { "infinity", 1 }, Case { "stuck at an absurd level", 2 } })
    {
        SCOPED_TRACE (c.name);
        RackWithProbes r;
        ASSERT_TRUE (r.load (2));
        r.runBlocks (4);
        r.setProbe (2, "badKind", (float) c.badKind);
        r.setProbe (2, "badFromBlock", 0.0f);

        for (int block = 0; block < 3; ++block)
            EXPECT_EQ (maxAbs (r.run()), 0.0f) << "block " << block;

        EXPECT_TRUE (r.control().isSlotFaulted (2));
        EXPECT_EQ (faultIndicatorText (r.control().getFaultState()), "FAULT: Slot 3 (ProbeFx)  [click to reset]");

        // Two seconds on: the rack plays without the plug-in and the log stays quiet.
        r.runBlocks (190);
        EXPECT_GT (r.outputRms(), 0.1f);
        EXPECT_EQ (countOf (r.rack, EventCode::pluginFaulted, 2), 1u);
        EXPECT_EQ (countOf (r.rack, EventCode::nanDetected, 2), 1u);
        EXPECT_EQ (countOf (r.rack, EventCode::nanDetected, -2), 1u) << "the output's report, once";
        EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::nanNuclearReset).empty());
        EXPECT_FALSE (r.control().getFaultState().signalFault);

        // Replacing the plug-in leaves nothing on the indicator.
        ASSERT_TRUE (r.load (2));
        r.runBlocks (4);
        EXPECT_EQ (faultIndicatorText (r.control().getFaultState()), "");
    }
}

TEST (EngineRobustness, AHostedRackPlaysOnPastAPlugInStuckAtAnAbsurdLevel)
{
    RackWithProbes source;
    ASSERT_TRUE (source.load (0));
    source.setProbe (0, "badKind", 2.0f);
    source.setProbe (0, "badFromBlock", 0.0f);
    juce::MemoryBlock project;
    source.rack.getStateInformation (project);

    auto hosted = loadBundle (rackBundle, 48000.0, 512);
    ASSERT_NE (hosted, nullptr);
    hosted->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (setHostedRackState (*hosted, project));

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    SineSource sine { 375.0, 0.25, 48000.0 };
    std::vector<float> blockPeaks;
    for (int block = 0; block < 50; ++block)
    {
        sine.fill (buffer);
        hosted->processBlock (buffer, midi);
        blockPeaks.push_back (maxAbs (buffer));
    }

    // The restored plug-in ran and its slot was muted from the first block on, where an empty
    // rack plays the sine at once. The slot still holds the plug-in, with the blocks it played.
    for (size_t block = 0; block < 3; ++block)
        EXPECT_EQ (blockPeaks[block], 0.0f) << "block " << block;

    auto saved = probefx::stateFromHostBytes ([&] { juce::MemoryBlock b; hosted->getStateInformation (b); return b; }());
    ASSERT_NE (saved, nullptr);
    const auto* slot = saved->getChildByName ("SLOT_0");
    ASSERT_NE (slot, nullptr);
    juce::MemoryBlock probeBytes;
    ASSERT_TRUE (zmox::state::decodeBase64Block (slot->getStringAttribute ("pluginState"), probeBytes));
    auto probeState = probefx::stateFromHostBytes (probeBytes);
    ASSERT_NE (probeState, nullptr);
    EXPECT_GT (probeState->getIntAttribute ("blocksProcessed"), 0);

    // And the rack plays on without it, at the sine's level.
    EXPECT_GT (buffer.getRMSLevel (0, 0, 512), 0.1f);
    EXPECT_NEAR (blockPeaks.back(), 0.25f, 0.05f);
    hosted->releaseResources();
}

//==============================================================================
TEST (EngineRobustness, ChangesWhilePlayingNeitherLockNorAllocateOnTheAudioThread)
{
    // Tier switches, routing flips and a rate change without preparation all need the message
    // thread; posting to it would take the queue's lock (and may allocate) on the audio thread.
    // The message thread runs between the blocks, as in a host.
    // No hosted plug-in: JUCE's VST3 plug-in wrapper allocates in every block of its own.
    RackWithProbes r (48000.0, 512, 1);
    r.runBlocks (8);
    ASSERT_TRUE (pumpUntilTimersFired());

    struct Change { const char* name; const char* id; float value; };
    const Change changes[] = {
        { "Studio to Master", "quality", 2.0f },  { "Master to Eco", "quality", 0.0f },
        { "Eco to Studio", "quality", 1.0f },     { "slot to parallel", "slot0_routing", 1.0f },
        { "slot to series", "slot0_routing", 0.0f }, { "rate without preparation", nullptr, 44100.0f },
        { "Studio to Master again", "quality", 2.0f },
    };

    for (const auto& c : changes)
    {
        SCOPED_TRACE (c.name);
        if (c.id != nullptr)
            setParameter (r.rack, c.id, c.value);
        else
            r.rack.setRateAndBufferSizeDetails (c.value, r.blockSize);

        size_t allocations = 0, locks = 0;
        for (int block = 0; block < 4; ++block)
        {
            const ScopedAllocationCounter allocationCounter;
            const ScopedLockCounter lockCounter;
            r.run();
            allocations += allocationCounter.count();
            locks += lockCounter.count();
        }
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (locks, 0u);
        // The requests timer has acted on what the blocks raised before the next change.
        ASSERT_TRUE (pumpUntilTimersFired());
    }

    // The message thread still heard of every change: the new rate is in force and the latency
    // follows the last tier.
    EXPECT_EQ (r.rack.getPreparedSampleRate(), 44100.0);
    EXPECT_EQ (r.control().getAppliedTier(), 2);
    EXPECT_EQ (r.rack.getEngine().getDryDelayLatency(), r.rack.getLatencySamples());
    EXPECT_GT (r.rack.getLatencySamples(), 0);
    r.runBlocks (2);
    EXPECT_GT (r.outputRms(), 0.05f);
}

TEST (EngineRobustness, RateChangesLongerBlocksAndResetsKeepMemoryIntactAndAllocateNothing)
{
    // A host may change the rate with or without preparing, then send longer blocks than it
    // promised; an engine reset may follow. Every buffer must fit what arrives (a longer block
    // runs in pieces of the prepared size), and neither processing nor the reset may allocate.
    // A second rack is given the same audio in blocks of the prepared size: a longer block
    // must sound exactly as they do, at the new rate.
    enum class Rate { same, prepared, unprepared };

    for (auto rate : { Rate::same, Rate::prepared, Rate::unprepared })
        for (int longBlock : { 256, 5000 })
            for (bool reset : { false, true })
            {
                SCOPED_TRACE (testing::Message() << "rate " << (int) rate << " block " << longBlock << " reset " << reset);

                ZMoxRackProcessor rack, reference;
                for (auto* r : { &rack, &reference })
                {
                    r->getControl().setSerial (1);
                    setParameter (*r, "quality", 1.0f);
                    setParameter (*r, "globalMix", 60.0f);
                    setParameter (*r, "busEqBypass", 0.0f);
                    setParameter (*r, "busCompBypass", 0.0f);
                    r->prepareToPlay (44100.0, 256);
                }

                juce::AudioBuffer<float> shortBuffer (2, 256), longBuffer (2, longBlock), referenceBuffer (2, longBlock);
                SineSource sine { 997.0, 0.25, 44100.0 }, referenceSine = sine;
                process (rack, shortBuffer, sine, 4);
                process (reference, shortBuffer, referenceSine, 4);

                const double newRate = rate == Rate::same ? 44100.0 : 48000.0;
                for (auto* r : { &rack, &reference })
                {
                    if (rate == Rate::prepared)
                        r->prepareToPlay (newRate, 256);
                    else if (rate == Rate::unprepared)
                        r->setRateAndBufferSizeDetails (newRate, 256);
                }

                sine.sampleRate = referenceSine.sampleRate = newRate;
                process (rack, longBuffer, sine, 3);
                processInPieces (reference, referenceBuffer, referenceSine, 3, 256);
                ASSERT_TRUE (pumpUntilTimersFired());
                process (rack, longBuffer, sine, 3);
                processInPieces (reference, referenceBuffer, referenceSine, 3, 256);

                if (reset)
                {
                    rack.getControl().resetEngine();
                    reference.getControl().resetEngine();
                }

                size_t allocations = 0;
                {
                    const ScopedAllocationCounter counter;
                    process (rack, longBuffer, sine, 4);
                    allocations = counter.count();
                }
                EXPECT_EQ (allocations, 0u);
                processInPieces (reference, referenceBuffer, referenceSine, 4, 256);

                EXPECT_TRUE (allFiniteAndNormal (longBuffer));
                EXPECT_GT (longBuffer.getRMSLevel (0, 0, longBlock), 0.05f);
                EXPECT_EQ (rack.getPreparedSampleRate(), newRate);

                float largestDifference = 0.0f;
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < longBlock; ++i)
                        largestDifference = juce::jmax (largestDifference, std::abs (longBuffer.getSample (ch, i) - referenceBuffer.getSample (ch, i)));
                EXPECT_LT (largestDifference, 1.0e-5f);
            }
}

TEST (EngineRobustness, BlocksBeforePreparationPassSilence)
{
    for (float quality : { 0.0f, 1.0f, 2.0f })
    {
        SCOPED_TRACE (quality);
        ZMoxRackProcessor rack;
        setParameter (rack, "quality", quality);

        juce::AudioBuffer<float> buffer (2, 512);
        SineSource sine;
        process (rack, buffer, sine, 2);
        EXPECT_EQ (maxAbs (buffer), 0.0f);

        rack.prepareToPlay (44100.0, 512);
        process (rack, buffer, sine, 4);
        EXPECT_GT (maxAbs (buffer), 0.05f);
    }
}

TEST (EngineRobustness, BlocksLongerThanTheCompressorsDryBufferAreProcessed)
{
    // An offline bounce may hand over far more than the compressor keeps a dry copy of: it
    // must sound as the same audio does in the blocks the rack was prepared for.
    for (bool compressorOn : { false, true })
    {
        SCOPED_TRACE (compressorOn ? "compressor on" : "compressor bypassed");
        ZMoxRackProcessor whole, pieces;
        for (auto* rack : { &whole, &pieces })
        {
            rack->getControl().setSerial (1);
            setParameter (*rack, "busCompBypass", compressorOn ? 0.0f : 1.0f);
            rack->prepareToPlay (44100.0, 512);
        }

        juce::AudioBuffer<float> longBuffer (2, 20000), shortBuffer (2, 500);
        SineSource longSine { 997.0, 0.25, 44100.0 }, shortSine = longSine;
        process (whole, longBuffer, longSine, 2);
        process (pieces, shortBuffer, shortSine, 2 * 20000 / 500);

        const float expected = shortBuffer.getRMSLevel (0, 0, 500);
        ASSERT_GT (expected, 0.05f);
        EXPECT_NEAR (longBuffer.getRMSLevel (0, 20000 - 500, 500), expected, 0.02f * expected);
        EXPECT_NEAR (longBuffer.getRMSLevel (1, 20000 - 500, 500), shortBuffer.getRMSLevel (1, 0, 500), 0.02f * expected);
        EXPECT_GT (longBuffer.getRMSLevel (0, 8000, 4000), 0.05f);
    }
}

//==============================================================================
TEST (EngineRobustness, NonFiniteStoredParameterValuesAreRestoredAsDefaults)
{
    for (auto text : { "nan", "inf", "-inf", "NaN" })
        for (auto origin : { ZMoxRackProcessor::DocumentOrigin::hostProject, ZMoxRackProcessor::DocumentOrigin::patchCard })
        {
            SCOPED_TRACE (testing::Message() << text << (origin == ZMoxRackProcessor::DocumentOrigin::patchCard ? " card" : " project"));
            ZMoxRackProcessor rack;
            auto document = rack.createStateDocument();
            for (auto* id : { "inputTrim", "globalMix", "preampDrive" })
                document->getChildByAttribute ("id", id)->setAttribute ("value", text);
            document->getChildByAttribute ("id", "outputTrim")->setAttribute ("value", "-3.5");

            rack.restoreFromDocument (*document, false, origin);

            for (auto* id : { "inputTrim", "globalMix", "preampDrive" })
            {
                auto* parameter = rack.getParameterTree().getParameter (id);
                EXPECT_NEAR (parameter->getValue(), parameter->getDefaultValue(), 1.0e-6f) << id;

                auto saved = rack.createStateDocument();
                const auto value = saved->getChildByAttribute ("id", id)->getStringAttribute ("value");
                EXPECT_TRUE (std::isfinite (value.getDoubleValue())) << id << " saved as " << value;
                EXPECT_FALSE (value.containsIgnoreCase ("nan") || value.containsIgnoreCase ("inf")) << id;
            }

            EXPECT_FLOAT_EQ (rack.getParameterTree().getParameter ("outputTrim")->convertFrom0to1 (
                                 rack.getParameterTree().getParameter ("outputTrim")->getValue()), -3.5f);
        }
}

//==============================================================================
TEST (EngineRobustness, ClosingAStoppedRackDoesNotWaitForFadesNoBlockWillRun)
{
    // Eight plug-ins, each of which would otherwise wait out a 200 ms fade that never comes:
    // such a wait polls, so it shows as sleeps of the closing thread, whatever the machine's speed.
    if (! ScopedSleepCounter::isAvailable())
        GTEST_SKIP() << "the sleep counter is not available under a sanitizer";

    enum class Close { afterRelease, destroyedWhileIdle, removedWhilePrepared };

    // The test plug-in's own code stops its timer thread, with a wait, when its last instance
    // goes: one held here keeps that out of the count.
    const auto keeper = probefx::create();
    ASSERT_NE (keeper, nullptr);

    for (auto close : { Close::afterRelease, Close::destroyedWhileIdle, Close::removedWhilePrepared })
    {
        SCOPED_TRACE ((int) close);
        auto r = std::make_unique<RackWithProbes>();
        for (int slot = 0; slot < zmox::numSlots; ++slot)
            ASSERT_TRUE (r->load (slot));
        r->runBlocks (2);

        if (close == Close::afterRelease)
            r->rack.releaseResources();

        size_t sleeps = 0;
        {
            const ScopedSleepCounter counter;
            if (close == Close::destroyedWhileIdle)
                r.reset();
            else
                for (int slot = 0; slot < (close == Close::removedWhilePrepared ? 1 : zmox::numSlots); ++slot)
                    r->control().removePluginFromSlot (slot);
            sleeps = counter.count();
        }

        // A prepared rack may be given a block at any moment, so there it waits for the fade:
        // the counter sees that wait.
        if (close == Close::removedWhilePrepared)
            EXPECT_GT (sleeps, 0u);
        else
            EXPECT_EQ (sleeps, 0u);
    }
}

//==============================================================================
TEST (EngineConcurrency, RestoreOnAnotherThreadWhileTheEditorReadsTheSlots)
{
    // A host restoring a project from its own thread while the panel's timer reads what each
    // slot holds: names are never read while being written, and the reader takes no lock that
    // the audio thread takes.
    RackWithProbes source;
    ASSERT_TRUE (source.load (1));
    ASSERT_TRUE (source.load (4));
    juce::MemoryBlock project;
    source.rack.getStateInformation (project);

    RackWithProbes r;
    std::atomic<bool> done { false };
    std::thread restorer ([&] {
        for (int i = 0; i < 4; ++i)
            r.rack.setStateInformation (project.getData(), (int) project.getSize());
        done = true;
    });

    int reads = 0;
    while (! done || reads == 0)
    {
        for (int slot = 0; slot < zmox::numSlots; ++slot)
        {
            const auto name = r.control().getSlotName (slot);
            EXPECT_TRUE (name.isEmpty() || name == "ProbeFx") << name;
            juce::ignoreUnused (r.control().isSlotFaulted (slot));
        }
        juce::ignoreUnused (faultIndicatorText (r.control().getFaultState()));
        ++reads;
        pumpMessages (1);
    }
    restorer.join();

    EXPECT_EQ (r.control().getSlotName (1), "ProbeFx");
    EXPECT_EQ (r.control().getSlotName (4), "ProbeFx");
}

// What the host hands the rack in a block, as the hosted plug-ins see it: a block longer than
// the rack was prepared for, and the host's MIDI.

#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace rack_test;

namespace
{
    class SlotLongBlocks : public ::testing::TestWithParam<int> {};

    std::string tierName (const ::testing::TestParamInfo<int>& info)
    {
        const char* const names[] = { "Eco", "Studio", "Master" };
        return names[info.param];
    }

    float largestStep (const std::vector<float>& signal, size_t from)
    {
        float largest = 0.0f;
        for (size_t i = juce::jmax ((size_t) 1, from); i < signal.size(); ++i)
            largest = juce::jmax (largest, std::abs (signal[i] - signal[i - 1]));
        return largest;
    }

    float rms (const std::vector<float>& signal, size_t from, size_t to)
    {
        double sum = 0.0;
        for (size_t i = from; i < to; ++i)
            sum += (double) signal[i] * signal[i];
        return (float) std::sqrt (sum / (double) (to - from));
    }
}

TEST_P (SlotLongBlocks, HostBlocksLongerThanPreparedReachThePluginInPreparedPiecesAndPlayOnWithoutAStep)
{
    const int quality = GetParam();
    RackWithProbes r (48000.0, 512, quality);
    ASSERT_TRUE (r.load (0));

    // The rack's input is a steady sine from the start; its fade-in and its stages settle on
    // prepared-size blocks before the host's blocks grow.
    const int settleBlocks = 40;
    const int longBlocks[] = { 2048, 1500, 2048, 1500, 512, 1500, 2048 };

    std::vector<float> input, output;
    juce::AudioBuffer<float> block;

    const auto runBlock = [&] (int n)
    {
        block.setSize (2, n, false, false, true);
        r.sine.fill (block);
        input.insert (input.end(), block.getReadPointer (0), block.getReadPointer (0) + n);
        r.rack.processBlock (block, r.midi);
        ASSERT_TRUE (allFiniteAndNormal (block));
        output.insert (output.end(), block.getReadPointer (0), block.getReadPointer (0) + n);
    };

    for (int b = 0; b < settleBlocks; ++b)
        runBlock (r.blockSize);

    const size_t settled = output.size();
    const float settledLevel = rms (output, settled - (size_t) (8 * r.blockSize), settled);

    for (int n : longBlocks)
        runBlock (n);

    const auto record = probefx::readRecord (r.probe (0));
    ASSERT_TRUE (record.valid);
    EXPECT_GT (record.largestBlock, 0);
    EXPECT_LE (record.largestBlock, record.preparedBlock)
        << "the plug-in, prepared for " << record.preparedBlock << " samples, was handed " << record.largestBlock;

    // The sine, through a rack whose stages barely colour it, moves no faster than the input
    // does; a re-preparation of anything with state in the middle of the audio is a click, and
    // a block the rack gave up on is a drop to silence.
    const float inputStep = largestStep (input, 0);
    EXPECT_LT (largestStep (output, settled - 1), 1.5f * inputStep)
        << "the input sine never moves more than " << inputStep << " from one sample to the next";
    EXPECT_NEAR (rms (output, settled, output.size()), settledLevel, 0.02f * settledLevel);
}

INSTANTIATE_TEST_SUITE_P (AtEveryTier, SlotLongBlocks, ::testing::Values (0, 1, 2), tierName);

TEST (SlotMidi, EverySlotReceivesTheHostsIncomingEvents)
{
    RackWithProbes r;
    const int slots[] = { 0, 1, 7 };
    for (int slot : slots)
        ASSERT_TRUE (r.load (slot));

    const int eventsPerBlock = 3;
    const int blocks = 10;

    for (int b = 0; b < blocks; ++b)
    {
        r.midi.clear();
        for (int e = 0; e < eventsPerBlock; ++e)
            r.midi.addEvent (juce::MidiMessage::noteOn (1, 60 + e, (juce::uint8) 100), e * 100);
        r.run();
    }

    for (int slot : slots)
    {
        const auto record = probefx::readRecord (r.probe (slot));
        ASSERT_TRUE (record.valid);
        EXPECT_EQ (record.midiEvents, eventsPerBlock * blocks) << "slot " << slot + 1;
    }
}

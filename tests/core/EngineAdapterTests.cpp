// The plug-in adds nothing to the engine's sound: every golden case played through the processor,
// its parameters set as a host sets them, is the engine's render bit for bit. The engine's own
// test holds those renders against their recording.

#include "engine/EngineHarness.h"
#include "support/GoldenCases.h"
#include "support/RackTestUtils.h"

#include <gtest/gtest.h>

namespace
{
    /** The processor as a host plays it, for golden::renderCase. */
    struct ProcessorRack
    {
        ProcessorRack()                            { rack.getControl().setSerial (golden::goldenSerial); }
        void set (const char* id, float value)     { rack_test::setParameter (rack, id, value); }
        void prepare (double rate, int block)      { rack.prepareToPlay (rate, block); }
        void process (juce::AudioBuffer<float>& b) { rack.processBlock (b, midi); }

        ZMoxRackProcessor rack;
        juce::MidiBuffer midi;
    };
}

TEST (EngineAdapter, ThePlugInPlaysEveryGoldenCaseAsTheEngineDoes)
{
    for (const auto& c : golden::goldenCases())
    {
        SCOPED_TRACE (c.name);
        ProcessorRack plugIn;
        engine_test::EngineHarness engine (golden::goldenSerial);

        const auto played = golden::renderCase (c, plugIn);
        const auto rendered = golden::renderCase (c, engine);
        ASSERT_EQ (played.size(), rendered.size());

        size_t firstDifference = played.size();
        for (size_t i = 0; i < played.size() && firstDifference == played.size(); ++i)
            if (played[i] != rendered[i])
                firstDifference = i;

        EXPECT_EQ (firstDifference, played.size()) << "frame " << firstDifference / 2 << ": " << played[firstDifference]
                                                   << " against the engine's " << rendered[firstDifference];
    }
}

// A hosted plug-in of any bus shape in a rack slot, through JUCE's VST3 host (ProbeFx built with
// PROBEFX_SHAPE) and its LV2 host (the plain-C shapes bundle, whose plug-ins read every port):
// each loads, runs, and gives the slot its processed signal on both channels, while its extra
// inputs hear silence and its extra outputs stay out of the rack's signal.

#include "support/Lv2Plugins.h"
#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using namespace rack_test;

namespace
{
    enum class Format { vst3, lv2 };

    struct ShapeCase
    {
        Format format;
        const char* shape;
    };

    // Named in CTest's listing by what it is rather than by its bytes.
    void PrintTo (const ShapeCase& c, std::ostream* os)
    {
        *os << (c.format == Format::vst3 ? "VST3 " : "LV2 ") << c.shape;
    }

    const char* const shapeNames[] = { "mono", "stereo", "sidechain", "second-input", "6", "10", "16", "1x9", "instrument" };

    std::vector<ShapeCase> everyShapeInEveryFormat()
    {
        std::vector<ShapeCase> cases;
        for (auto format : { Format::vst3, Format::lv2 })
            for (auto* shape : shapeNames)
                cases.push_back ({ format, shape });

        // A VST3 bus has at most 64 speakers; LV2 ports come in any number.
        cases.push_back ({ Format::lv2, "40" });
        return cases;
    }

    std::string caseName (const ::testing::TestParamInfo<ShapeCase>& info)
    {
        std::string name = info.param.format == Format::vst3 ? "Vst3_" : "Lv2_";
        for (const char* c = info.param.shape; *c != 0; ++c)
            name += std::isalnum ((unsigned char) *c) ? *c : '_';
        return name;
    }

    constexpr float probeGainDb = -6.0f;
    constexpr int settleBlocks = 20;
    constexpr int measuredBlocks = 10;

    // With its stages out of the way the rack at Eco only delays: about 1e-4 from the plug-in's
    // own signal. Half the signal missing, or a marker let in, is more than a hundred times that.
    constexpr float tolerance = 2.0e-3f;

    void bypassTheRacksStages (ZMoxRackProcessor& rack)
    {
        for (auto* id : { "preampBypass", "busEqBypass", "busCompBypass", "busSatBypass", "consoleBypass" })
            setParameter (rack, id, 1.0f);
    }

    class SlotShape : public ::testing::TestWithParam<ShapeCase> {};
}

TEST_P (SlotShape, LoadsRunsAndGivesTheSlotItsProcessedSignalOnBothChannels)
{
    const auto& c = GetParam();
    const bool lv2 = c.format == Format::lv2;
    const bool instrument = juce::String (c.shape) == "instrument";

    // The LV2 search path is read when the rack's LV2 world is built.
    std::optional<lv2_test::shapes::OnLv2Path> lv2Path;
    if (lv2)
        lv2Path.emplace();

    RackWithProbes r;
    bypassTheRacksStages (r.rack);

    bool loaded = false;
    if (lv2)
    {
        const auto description = lv2_test::describe (lv2_test::shapes::uri (c.shape));
        ASSERT_EQ (description.pluginFormatName, "LV2") << "the shapes bundle is not on LV2_PATH";
        loaded = r.control().loadPluginIntoSlot (0, description);
    }
    else
    {
        const probefx::ScopedShape shape (c.shape);
        loaded = r.load (0);
    }

    ASSERT_TRUE (loaded);
    ASSERT_NE (r.control().getSlotPlugin (0), nullptr);

    if (! lv2)
    {
        ASSERT_EQ (probefx::readRecord (r.probe (0)).shape, c.shape);
        ASSERT_TRUE (probefx::setParameter (r.probe (0), "gain", probeGainDb));
    }

    const float gain = lv2 ? lv2_test::shapes::pairGain : std::pow (10.0f, probeGainDb / 20.0f);
    const float instrumentLevel = lv2 ? lv2_test::shapes::instrumentLevel : probefx::instrumentLevel * gain;

    std::vector<float> input;
    std::array<std::vector<float>, 2> output;
    juce::AudioBuffer<float> block (2, r.blockSize);

    for (int b = 0; b < settleBlocks + measuredBlocks; ++b)
    {
        r.sine.fill (block);
        input.insert (input.end(), block.getReadPointer (0), block.getReadPointer (0) + r.blockSize);
        r.rack.processBlock (block, r.midi);

        for (int ch = 0; ch < 2; ++ch)
            output[(size_t) ch].insert (output[(size_t) ch].end(), block.getReadPointer (ch), block.getReadPointer (ch) + r.blockSize);
    }

    EXPECT_FALSE (r.control().isSlotFaulted (0));

    const int latency = r.rack.getLatencySamples();
    ASSERT_LT (latency, settleBlocks * r.blockSize);

    for (int ch = 0; ch < 2; ++ch)
    {
        float largestError = 0.0f, outputThere = 0.0f, expectedThere = 0.0f;
        size_t where = 0;

        for (size_t i = (size_t) (settleBlocks * r.blockSize); i < input.size(); ++i)
        {
            const float expected = instrument ? instrumentLevel : gain * input[i - (size_t) latency];
            const float error = std::abs (output[(size_t) ch][i] - expected);

            // NaN compares false everywhere: it must count as the worst error there is.
            if (! (error <= largestError))
            {
                largestError = std::isfinite (error) ? error : std::numeric_limits<float>::infinity();
                outputThere = output[(size_t) ch][i];
                expectedThere = expected;
                where = i;
            }
        }

        EXPECT_LE (largestError, tolerance)
            << "channel " << ch << ": " << outputThere << " where the plug-in's signal is " << expectedThere
            << " (sample " << where << "; the input there " << input[where - (size_t) latency] << ", an extra output's marker "
            << (lv2 ? lv2_test::shapes::markerLevel : probefx::markerLevel) << ")";
    }

    if (! lv2)
    {
        EXPECT_TRUE (probefx::readRecord (r.probe (0)).extraChannelsSilent);
    }
}

INSTANTIATE_TEST_SUITE_P (EveryShape, SlotShape, ::testing::ValuesIn (everyShapeInEveryFormat()), caseName);

TEST (SlotShapes, APlugInWithMoreChannelsThanASlotGivesIsRefusedWithItsReason)
{
    const lv2_test::shapes::OnLv2Path lv2Path;
    RackWithProbes r;
    ASSERT_TRUE (r.load (0));

    const auto description = lv2_test::describe (lv2_test::shapes::uri ("300"));
    ASSERT_EQ (description.pluginFormatName, "LV2") << "the shapes bundle is not on LV2_PATH";
    EXPECT_FALSE (r.control().loadPluginIntoSlot (0, description));

    EXPECT_EQ (r.control().getSlotName (0), "ProbeFx") << "the slot keeps what it held";
    const auto failure = r.control().getSlotLoadFailure (0);
    ASSERT_TRUE (failure.has_value());
    EXPECT_TRUE (failure->reason.contains ("300 audio channels")) << failure->reason;
    EXPECT_EQ (eventsWithCode (r.control().getEventLog(), zmox::EventCode::pluginFaulted).size(), 1u);
}

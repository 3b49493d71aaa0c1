/*
 * Builds a rack and reads back what a host would see of its parameters: order, IDs, names, ranges,
 * defaults, automation flags and value texts. Hand-written rows are matched by position, while the
 * regular slot parameters are checked by a loop that rebuilds their IDs and names. Each test makes
 * its own rack and changes nothing in it, so the tests do not depend on their order.
 */
#include "core/ZMoxRackProcessor.h"

#include <gtest/gtest.h>

namespace
{
    // Range and default are in the parameter's own units, not the 0 to 1 that a host passes.
    // Choices appear as indices: busCompRelease runs from 0 to 4 for its five texts and starts at
    // 2.
    struct Expected
    {
        int index;
        const char* id;
        const char* name;
        float minValue, maxValue, defaultValue;
        bool automatable;
    };

    // Spot checks over the whole table: the layout order is the host's index order.
    const Expected table[] = {
        { 0, "inputTrim", "Input Trim", -18.0f, 18.0f, 0.0f, true },
        { 2, "globalMix", "Global Mix", 0.0f, 100.0f, 100.0f, true },
        { 3, "quality", "Quality", 0.0f, 2.0f, 1.0f, false },
        { 6, "preampTrim", "Preamp Trim", -18.0f, 18.0f, 0.0f, false },
        { 8, "slot0_bypass", "Slot 1 Bypass", 0.0f, 1.0f, 0.0f, true },
        { 11, "slot0_level", "Slot 1 Level", -18.0f, 18.0f, 0.0f, true },
        { 47, "slot7_routing", "Slot 8 Routing", 0.0f, 1.0f, 0.0f, true },
        { 48, "summingMode", "Summing Mode", 0.0f, 2.0f, 0.0f, true },
        { 49, "busEqBypass", "Bus EQ Bypass", 0.0f, 1.0f, 1.0f, true },
        { 51, "busEqLmGain", "Bus EQ Lo-Mid Gain", -12.0f, 12.0f, 0.0f, true },
        { 54, "busCompBypass", "Bus Comp Bypass", 0.0f, 1.0f, 1.0f, true },
        { 55, "busCompThresh", "Bus Comp Threshold", -40.0f, 0.0f, -20.0f, true },
        { 56, "busCompRatio", "Bus Comp Ratio", 0.0f, 3.0f, 1.0f, true },
        { 57, "busCompAttack", "Bus Comp Attack", 0.0f, 5.0f, 2.0f, true },
        { 58, "busCompRelease", "Bus Comp Release", 0.0f, 4.0f, 2.0f, true },
        { 59, "busCompMakeup", "Bus Comp Makeup", -12.0f, 24.0f, 0.0f, true },
        { 60, "busCompMix", "Bus Comp Mix", 0.0f, 100.0f, 100.0f, false },
        { 61, "busCompScHpf", "Bus Comp SC HPF", 0.0f, 3.0f, 0.0f, false },
        { 62, "busSatBypass", "Bus Sat Bypass", 0.0f, 1.0f, 1.0f, true },
        { 66, "consoleMode", "Console Colour", 0.0f, 4.0f, 0.0f, true },
        { 67, "consoleDrive", "Console Drive", 0.0f, 100.0f, 0.0f, true },
        { 68, "consoleBypass", "Console Bypass", 0.0f, 1.0f, 0.0f, true },
    };
}

TEST (ParameterSet, HoldsTheTableInHostOrder)
{
    // The table grows only at its end (tests/fixtures/projects/parameters.txt pins every line):
    // these positions hold however many parameters come after them.
    ZMoxRackProcessor rack;
    const auto& ps = rack.getParameters();
    ASSERT_EQ (ps.size(), (int) zmox::parameterTable().size());

    for (const auto& e : table)
    {
        SCOPED_TRACE (e.id);
        // juce::Array returns a null pointer for a position beyond its end, so a table that is too
        // short fails at the next assertion, under the row's ID.
        auto* p = dynamic_cast<juce::RangedAudioParameter*> (ps[e.index]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), e.id);
        EXPECT_EQ (p->getName (100), e.name);
        EXPECT_FLOAT_EQ (p->getNormalisableRange().start, e.minValue);
        EXPECT_FLOAT_EQ (p->getNormalisableRange().end, e.maxValue);
        // getDefaultValue is normalised and has to be converted first: globalMix, 0 to 100 with
        // default 100, is held as 1.0 and compared as 100.
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (p->getDefaultValue()), e.defaultValue);
        EXPECT_EQ (p->isAutomatable(), e.automatable);
        EXPECT_EQ (p->getVersionHint(), 1);
    }

    // Of the first release's 69, all but the quality, the preamp trim and the compressor's mix
    // and side-chain filter.
    int automatable = 0;
    // The row for index 68 was asserted non-null above, so these 69 positions exist.
    for (int i = 0; i < 69; ++i)
        automatable += ps[i]->isAutomatable() ? 1 : 0;
    EXPECT_EQ (automatable, 65);
}

TEST (ParameterSet, ChoiceTextsAndSlotNamesFollowTheScheme)
{
    ZMoxRackProcessor rack;
    auto& tree = rack.getParameterTree();

    auto* release = dynamic_cast<juce::AudioParameterChoice*> (tree.getParameter ("busCompRelease"));
    ASSERT_NE (release, nullptr);
    EXPECT_EQ (release->choices, juce::StringArray ({ "100", "300", "600", "1200", "Auto" }));
    // A fresh rack stands at the default index 2, which is the third text.
    EXPECT_EQ (release->getCurrentChoiceName(), "600");

    // IDs count slots from 0 and names from 1. With five parameters per slot from index 8 on,
    // slot7_routing lies at 8 + 7 * 5 + 4 = 47, as the table has it.
    for (int i = 0; i < 8; ++i)
        for (auto [suffix, word] : { std::pair { "bypass", "Bypass" }, { "mute", "Mute" }, { "solo", "Solo" },
                                     { "level", "Level" }, { "routing", "Routing" } })
        {
            auto* p = tree.getParameter ("slot" + juce::String (i) + "_" + suffix);
            ASSERT_NE (p, nullptr);
            EXPECT_EQ (p->getName (100), "Slot " + juce::String (i + 1) + " " + word);
        }
}

TEST (ParameterSet, HostTextShowsTheStepsDecimals)
{
    ZMoxRackProcessor rack;
    auto& tree = rack.getParameterTree();
    const std::tuple<const char*, float, const char*> cases[] = {
        { "inputTrim", 3.5f, "3.5" },
        { "globalMix", 42.0f, "42" },
        { "busCompThresh", -20.0f, "-20.0" },
        { "preampBypass", 1.0f, "On" },
    };

    for (auto [id, value, text] : cases)
    {
        // getText takes a normalised value, so the plain one is converted; the parameter itself
        // keeps its setting.
        auto* p = tree.getParameter (id);
        EXPECT_EQ (p->getText (p->convertTo0to1 (value), 100), text) << id;
    }
}

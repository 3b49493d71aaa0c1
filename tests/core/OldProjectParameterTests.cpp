// The parameters as hosts and stored projects know them, held against the one table that pins
// them (tests/fixtures/projects/parameters.txt): the processor's own declaration, what JUCE's
// VST3 host shows of the VST3 bundle, and what JUCE's LV2 host and Debian's lilv read of the
// LV2 bundle. A project keeps values by these ids, ranges and choice positions, so none of them
// may move without a test failing here.

#include "core/ZMoxRackProcessor.h"
#include "support/BundleLoader.h"
#include "support/ProjectFixtures.h"
#include "support/ToolRun.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <map>

using namespace rack_test;
using namespace rack_test::projects;

namespace
{
    const juce::String vst3Bundle = ZMOX_RACK_BUNDLE;
    const juce::File lv2Bundle { ZMOX_RACK_LV2_BUNDLE };
    const juce::String lv2Uri = ZMOX_RACK_LV2_URI;

    /** The line without the ids the bundles give, which the processor alone does not decide. */
    juce::String declaredPart (PinnedParameter p)
    {
        p.vst3Id = "-";
        p.lv2Uri = "-";
        return p.line();
    }

    juce::HostedAudioProcessorParameter* hosted (juce::AudioProcessorParameter* parameter)
    {
        return dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter);
    }

    /** The label a hosted parameter gives each of its steps, lowest first. */
    juce::StringArray labelsOf (const juce::AudioProcessorParameter& parameter)
    {
        juce::StringArray labels;
        const int steps = parameter.getNumSteps();
        for (int i = 0; i < steps; ++i)
            labels.add (parameter.getText ((float) i / (float) juce::jmax (1, steps - 1), 100));
        return labels;
    }

    struct LilvParameter
    {
        float minimum = 0.0f, maximum = 0.0f, defaultValue = 0.0f;
        bool described = false;
        std::map<float, juce::String> labelAt;
    };

    /** The LV2 bundle's parameters by URI as lilv reads the bundle alone on LV2_PATH. */
    std::map<juce::String, LilvParameter> readByLilv()
    {
        const auto folder = privateHome().getChildFile ("lv2-path-for-the-pinned-table");
        const auto logs = privateHome().getChildFile ("lilv-logs-for-the-pinned-table");
        folder.deleteRecursively();
        logs.deleteRecursively();
        EXPECT_TRUE (folder.createDirectory());
        EXPECT_TRUE (logs.createDirectory());
        EXPECT_TRUE (lv2Bundle.createSymbolicLink (folder.getChildFile (lv2Bundle.getFileName()), true));

        const auto run = runTool ("/usr/bin/env", { "LV2_PATH=" + folder.getFullPathName(), ZMOX_LILV_DESCRIBE, lv2Uri }, logs);
        EXPECT_EQ (run.exitCode, 0) << run.err;

        std::map<juce::String, LilvParameter> parameters;
        for (const auto& line : juce::StringArray::fromLines (run.out))
        {
            const auto fields = juce::StringArray::fromTokens (line, "\t", "");
            if (fields.size() < 4)
                continue;

            auto& parameter = parameters[fields[1]];
            if (fields[0] == "parameter" && fields.size() == 5)
            {
                parameter.described = true;
                parameter.minimum = fields[2].getFloatValue();
                parameter.maximum = fields[3].getFloatValue();
                parameter.defaultValue = fields[4].getFloatValue();
            }
            else if (fields[0] == "point")
            {
                parameter.labelAt[fields[2].getFloatValue()] = fields[3];
            }
        }

        folder.deleteRecursively();
        logs.deleteRecursively();
        return parameters;
    }
}

TEST (OldProjectParameters, TheProcessorDeclaresExactlyThePinnedTable)
{
    const auto pinned = readPinnedParameters();
    ZMoxRackProcessor reference;
    const auto& built = reference.getParameters();
    EXPECT_FALSE (pinned.empty()) << pinnedParametersFile().getFullPathName();

    for (int i = 0; i < juce::jmax ((int) pinned.size(), built.size()); ++i)
    {
        if (i >= built.size())
        {
            ADD_FAILURE() << "pinned but gone from the build (projects would lose it): " << pinned[(size_t) i].line();
            continue;
        }

        auto* parameter = dynamic_cast<juce::RangedAudioParameter*> (built[i]);
        ASSERT_NE (parameter, nullptr) << i;
        const auto ours = describeBuiltParameter (*parameter, i);

        if (i >= (int) pinned.size())
        {
            ADD_FAILURE() << "not pinned; once it is meant to be released, append to " << pinnedParametersFile().getFileName()
                          << ":\n" << ours.line();
            continue;
        }

        EXPECT_EQ (pinned[(size_t) i].index, i) << "the lines must stay in host index order";
        EXPECT_EQ (declaredPart (ours), declaredPart (pinned[(size_t) i]))
            << "parameter " << i << " changed; released projects rely on the pinned line";
    }
}

TEST (OldProjectParameters, TheVst3BundleShowsHostsThePinnedIdsDefaultsAndChoicesInOrder)
{
    const auto pinned = readPinnedParameters();
    auto plugin = loadBundle (vst3Bundle);
    ASSERT_NE (plugin, nullptr);
    const auto& parameters = plugin->getParameters();
    ASSERT_GE (parameters.size(), (int) pinned.size());

    for (const auto& p : pinned)
    {
        SCOPED_TRACE (p.line());
        auto* shown = hosted (parameters[p.index]);
        ASSERT_NE (shown, nullptr);

        // The VST3 id is what a VST3 host files automation and parameter values under.
        EXPECT_EQ (shown->getParameterID(), p.vst3Id);
        EXPECT_NEAR (shown->getDefaultValue(), p.normalisedDefault(), 1.0e-6f);
        EXPECT_EQ (shown->isDiscrete(), p.kind != "number");

        if (p.kind == "choice")
        {
            EXPECT_EQ (labelsOf (*shown).joinIntoString (" | "), p.choices.joinIntoString (" | "));
        }
        else if (p.kind == "toggle")
        {
            EXPECT_EQ (shown->getNumSteps(), 2);
        }
        else
        {
            EXPECT_EQ (shown->getText (0.0f, 100).getFloatValue(), p.low);
            EXPECT_EQ (shown->getText (1.0f, 100).getFloatValue(), p.high);
            EXPECT_EQ (shown->getText (p.normalisedDefault(), 100).getFloatValue(), p.defaultValue);
        }
    }

    // Whatever follows the rack's own is the wrapper's, never a parameter of the rack.
    for (int i = (int) pinned.size(); i < parameters.size(); ++i)
    {
        auto* extra = hosted (parameters[i]);
        ASSERT_NE (extra, nullptr);
        for (const auto& p : pinned)
            EXPECT_NE (extra->getParameterID(), p.vst3Id) << i;
    }
}

TEST (OldProjectParameters, TheLv2BundleDescribesThePinnedUrisRangesDefaultsAndChoices)
{
    const auto pinned = readPinnedParameters();
    const auto read = readByLilv();

    int described = 0;
    for (const auto& [uri, parameter] : read)
        described += parameter.described ? 1 : 0;
    EXPECT_EQ (described, (int) pinned.size()) << "every parameter an LV2 host reads is pinned";

    auto plugin = loadLv2 (lv2Bundle, lv2Uri);
    ASSERT_NE (plugin, nullptr);

    for (const auto& p : pinned)
    {
        SCOPED_TRACE (p.line());

        // Debian's lilv, as LV2 hosts other than JUCE's read the description.
        const auto found = read.find (p.lv2Uri);
        ASSERT_NE (found, read.end());
        const auto& seen = found->second;
        EXPECT_TRUE (seen.described);
        EXPECT_EQ (seen.minimum, p.low);
        EXPECT_EQ (seen.maximum, p.high);
        EXPECT_EQ (seen.defaultValue, p.defaultValue);

        if (p.kind == "choice")
        {
            juce::StringArray labels;
            for (const auto& [value, label] : seen.labelAt)
                labels.add (juce::String (value) + " " + label);
            juce::StringArray expected;
            for (int k = 0; k < p.choices.size(); ++k)
                expected.add (juce::String ((float) k) + " " + p.choices[k]);
            EXPECT_EQ (labels.joinIntoString (" | "), expected.joinIntoString (" | "));
        }

        // JUCE's LV2 host, whose parameter ids a JUCE-based LV2 host stores.
        juce::HostedAudioProcessorParameter* shown = nullptr;
        for (auto* parameter : plugin->getParameters())
            if (auto* h = hosted (parameter); h != nullptr && h->getParameterID() == "des:" + p.lv2Uri)
                shown = h;
        ASSERT_NE (shown, nullptr);
        EXPECT_NEAR (shown->getDefaultValue(), p.normalisedDefault(), 1.0e-6f);
        if (p.kind == "choice")
        {
            EXPECT_EQ (labelsOf (*shown).joinIntoString (" | "), p.choices.joinIntoString (" | "));
        }
    }
}

// The rack's programs as hosts see them, through JUCE's VST3 and LV2 hosts and Debian's lv2info:
// "Default" and the factory cards by name, each applied as the panel's Load Patch applies it, and
// saved with the project so that a host sending the restored program again changes nothing.

#include "support/BundleLoader.h"
#include "support/RackTestUtils.h"
#include "support/ToolRun.h"
#include "support/UserFolders.h"
#include "units/FactoryCards.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace rack_test;

namespace
{
    constexpr double rate = 44100.0;
    constexpr int block = 512;
    const juce::File lv2Bundle { ZMOX_RACK_LV2_BUNDLE };
    const juce::String lv2Uri = ZMOX_RACK_LV2_URI;

    /** A build as a DAW holds it: its rack's own state bytes, and a parameter by the rack's id. */
    struct Build
    {
        const char* name;
        std::function<std::unique_ptr<juce::AudioPluginInstance>()> load;
        std::function<juce::MemoryBlock (juce::AudioPluginInstance&)> rackBytes;
        juce::String parameterIdPrefix;   // LV2 makes a URI of the id; VST3 hashes it
    };

    const Build builds[] = {
        { "VST3",
          [] { return loadBundle (ZMOX_RACK_BUNDLE, rate, block); },
          [] (juce::AudioPluginInstance& p) { return hostedRackState (p); },
          {} },
        { "LV2",
          [] { return loadLv2 (lv2Bundle, lv2Uri, rate, block); },
          [] (juce::AudioPluginInstance& p) { juce::MemoryBlock s; p.getStateInformation (s); return pluginBytesInLv2State (s); },
          "des:" + lv2Uri + ":" },
    };

    std::unique_ptr<juce::XmlElement> rackDocument (const Build& build, juce::AudioPluginInstance& plugin)
    {
        const auto bytes = build.rackBytes (plugin);
        return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
    }

    juce::AudioProcessorParameter* hostedParameter (const Build& build, juce::AudioPluginInstance& plugin, const juce::String& id)
    {
        const auto wanted = build.parameterIdPrefix.isEmpty() ? juce::String ((juce::uint32) id.hashCode() & 0x7fffffffu)
                                                              : build.parameterIdPrefix + id;
        for (auto* p : plugin.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p); hosted != nullptr && hosted->getParameterID() == wanted)
                return p;
        return nullptr;
    }

    /** The host's index of the program of that name: JUCE's LV2 host lists presets in lilv's order, not the plug-in's. */
    int hostProgramNamed (juce::AudioPluginInstance& plugin, const juce::String& name)
    {
        for (int i = 0; i < plugin.getNumPrograms(); ++i)
            if (plugin.getProgramName (i) == name)
                return i;
        return -1;
    }

    /** The programs as the rack itself names them, in its order. */
    juce::StringArray rackProgramNames()
    {
        ZMoxRackProcessor rack;
        juce::StringArray names;
        for (int i = 0; i < rack.getNumPrograms(); ++i)
            names.add (rack.getProgramName (i));
        return names;
    }

    using Values = std::map<juce::String, double>;

    Values parameterValues (const juce::XmlElement& document)
    {
        Values values;
        for (auto* param : document.getChildWithTagNameIterator ("PARAM"))
            values[param->getStringAttribute ("id")] = param->getDoubleAttribute ("value");
        return values;
    }

    void expectSameValues (const Values& seen, const Values& expected)
    {
        ASSERT_EQ (seen.size(), expected.size());
        for (const auto& [id, value] : expected)
        {
            const auto it = seen.find (id);
            ASSERT_NE (it, seen.end()) << id;
            EXPECT_NEAR (it->second, value, 1.0e-4) << id;
        }
    }

    void runABlock (juce::AudioPluginInstance& plugin)
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        buffer.clear();
        plugin.processBlock (buffer, midi);
        EXPECT_TRUE (pumpUntilPostedMessagesDelivered());
    }
}

TEST (RackPrograms, BothBuildsListDefaultThenEveryFactoryCardByName)
{
    const auto& cards = zmox::patches::factoryCards();
    const auto names = rackProgramNames();
    ASSERT_EQ (names.size(), (int) cards.size() + 1);
    EXPECT_EQ (names[0], "Default");
    for (size_t i = 0; i < cards.size(); ++i)
        EXPECT_EQ (names[(int) i + ZMoxRackProcessor::firstCardProgram], cards[i].name);

    for (const auto& build : builds)
    {
        SCOPED_TRACE (build.name);
        auto plugin = build.load();
        ASSERT_NE (plugin, nullptr);

        juce::StringArray seen;
        for (int i = 0; i < plugin->getNumPrograms(); ++i)
            seen.add (plugin->getProgramName (i));

        // A VST3 host chooses by index, so the order is the rack's, and asks the rack which is in
        // force; an LV2 host chooses by preset URI and remembers its own last choice.
        if (juce::String (build.name) == "LV2")
        {
            seen.sort (false);
            auto sorted = names;
            sorted.sort (false);
            EXPECT_EQ (seen, sorted);
        }
        else
        {
            EXPECT_EQ (seen, names);
            EXPECT_EQ (plugin->getCurrentProgram(), 0) << "a new rack is at its defaults";
        }
    }
}

TEST (RackPrograms, AProgramChosenInEitherBuildSetsWhatLoadPatchSets)
{
    const auto names = rackProgramNames();

    // Every card in turn, each over the one before, then back to the defaults. The rack in this
    // process loads the same cards, in the same order, the way the panel's Load Patch does.
    std::vector<int> sequence;
    for (int program = ZMoxRackProcessor::firstCardProgram; program < names.size(); ++program)
        sequence.push_back (program);
    sequence.push_back (0);

    const auto defaults = parameterValues (*ZMoxRackProcessor().createStateDocument());

    for (const auto& build : builds)
    {
        SCOPED_TRACE (build.name);
        auto plugin = build.load();
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (rate, block);
        const auto serial = rackDocument (build, *plugin)->getStringAttribute ("serial");

        ZMoxRackProcessor panel;
        for (const int program : sequence)
        {
            const auto& name = names[program];
            SCOPED_TRACE (name);
            const int hostIndex = hostProgramNamed (*plugin, name);
            ASSERT_GE (hostIndex, 0);
            plugin->setCurrentProgram (hostIndex);

            std::unique_ptr<juce::XmlElement> document;
            EXPECT_TRUE (pumpUntil ([&]
            {
                document = rackDocument (build, *plugin);
                return document != nullptr && document->getStringAttribute (ZMoxRackProcessor::programAttribute) == name;
            }));
            ASSERT_NE (document, nullptr);

            if (program == 0)
            {
                expectSameValues (parameterValues (*document), defaults);
            }
            else
            {
                const auto& card = zmox::patches::factoryCards()[(size_t) (program - ZMoxRackProcessor::firstCardProgram)];
                panel.getControl().applyPatchDocument (card.document().get(), true);
                expectSameValues (parameterValues (*document), parameterValues (*panel.createStateDocument()));
            }

            // The unit stays, as with a card without a serial.
            EXPECT_EQ (document->getStringAttribute ("serial"), serial);
            if (juce::String (build.name) == "VST3")
            {
                EXPECT_EQ (plugin->getCurrentProgram(), program);
            }
        }

        plugin->releaseResources();
    }
}

TEST (RackPrograms, AProjectSavedAfterAProgramReopensAsSavedAndTheProgramSentAgainChangesNothing)
{
    const auto name = rackProgramNames()[ZMoxRackProcessor::firstCardProgram + 1];

    for (const auto& build : builds)
    {
        SCOPED_TRACE (build.name);
        auto first = build.load();
        ASSERT_NE (first, nullptr);
        first->prepareToPlay (rate, block);
        first->setCurrentProgram (hostProgramNamed (*first, name));

        // The user turns a control the card set: the project is the card and the tweak.
        auto* trim = hostedParameter (build, *first, "outputTrim");
        ASSERT_NE (trim, nullptr);
        trim->setValueNotifyingHost (0.25f);
        runABlock (*first);   // an LV2 plug-in hears of a parameter with the audio
        std::unique_ptr<juce::XmlElement> saved;
        EXPECT_TRUE (pumpUntil ([&]
        {
            saved = rackDocument (build, *first);
            return saved != nullptr && std::abs (saved->getChildByAttribute ("id", "outputTrim")->getDoubleAttribute ("value") + 9.0) < 1.0e-3;
        }));
        ASSERT_NE (saved, nullptr);
        EXPECT_EQ (saved->getStringAttribute (ZMoxRackProcessor::programAttribute), name);

        juce::MemoryBlock project;
        first->getStateInformation (project);
        first->releaseResources();

        auto second = build.load();
        ASSERT_NE (second, nullptr);
        second->prepareToPlay (rate, block);
        second->setStateInformation (project.getData(), (int) project.getSize());

        const auto reopened = rackDocument (build, *second);
        ASSERT_NE (reopened, nullptr);
        EXPECT_TRUE (reopened->isEquivalentTo (saved.get(), false)) << reopened->toString() << "\n" << saved->toString();
        if (juce::String (build.name) == "VST3")
        {
            EXPECT_EQ (second->getProgramName (second->getCurrentProgram()), name) << "the host's preset menu shows it";
        }

        // The host sends the project's program again: as a call (a VST3 controller's program
        // change, an LV2 preset restore), and with the next block of audio.
        second->setCurrentProgram (hostProgramNamed (*second, name));
        runABlock (*second);
        EXPECT_TRUE (pumpUntilTimersFired());

        const auto afterwards = rackDocument (build, *second);
        ASSERT_NE (afterwards, nullptr);
        EXPECT_TRUE (afterwards->isEquivalentTo (saved.get(), false)) << afterwards->toString() << "\n" << saved->toString();
        second->releaseResources();
    }
}

TEST (RackPrograms, Lv2InfoListsEveryProgramAsAPresetByName)
{
    // Debian's lv2info reads the bundle alone, as any LV2 host's lilv does: a name that broke the
    // manifest's Turtle would lose every preset, or the plug-in.
    const auto folder = privateHome().getChildFile ("lv2-path-with-the-rack-for-lv2info");
    const auto logs = privateHome().getChildFile ("lv2info-logs");
    folder.deleteRecursively();
    logs.deleteRecursively();
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (logs.createDirectory());
    ASSERT_TRUE (lv2Bundle.createSymbolicLink (folder.getChildFile (lv2Bundle.getFileName()), true));

    const auto run = runTool ("/usr/bin/env", { "LV2_PATH=" + folder.getFullPathName(), "/usr/bin/lv2info", lv2Uri }, logs);
    folder.deleteRecursively();
    logs.deleteRecursively();
    ASSERT_EQ (run.exitCode, 0) << run.err;

    // "Presets:" then one indented name a line, up to the blank line.
    juce::StringArray presets;
    bool inPresets = false;
    for (const auto& line : juce::StringArray::fromLines (run.out))
    {
        if (line.trim().startsWith ("Presets:"))
        {
            inPresets = true;
            if (const auto first = line.fromFirstOccurrenceOf ("Presets:", false, false).trim(); first.isNotEmpty())
                presets.add (first);
        }
        else if (inPresets)
        {
            if (line.trim().isEmpty())
                break;
            presets.add (line.trim());
        }
    }

    auto expected = rackProgramNames();
    expected.sort (false);
    presets.sort (false);
    EXPECT_EQ (presets, expected) << run.out;
}

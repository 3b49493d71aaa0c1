// A host saving the project on a thread of its own (an autosave) while the message thread
// changes slots and audio runs on a third thread. Run under ThreadSanitizer by
// scripts/sanitizers.sh; what is checked holds whatever the interleaving.

#include "units/StateDocument.h"
#include "editor/PluginScanFolders.h"
#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

using namespace rack_test;

namespace
{
    constexpr int slotsInPlay = 4;

    /**
        What is wrong with a saved document, or nothing. Every slot it names must hold one of
        the plug-ins that were loaded, as one piece: its name, its identifier, the instance's
        own description and the instance's state all belong to the same plug-in.
    */
    juce::String problemWith (const juce::XmlElement* document, const std::map<juce::String, juce::String>& idsByName)
    {
        if (document == nullptr)
            return "the document does not parse";

        for (int i = 0; i < zmox::numSlots; ++i)
        {
            const auto* slot = document->getChildByName ("SLOT_" + juce::String (i));
            if (slot == nullptr)
                continue;

            const auto where = "slot " + juce::String (i) + ": ";
            if (i >= slotsInPlay)
                return where + "nothing was ever loaded here";

            const auto name = slot->getStringAttribute ("pluginName");
            const auto known = idsByName.find (name);
            if (known == idsByName.end())
                return where + "names \"" + name + "\"";
            if (slot->getStringAttribute ("pluginId") != known->second)
                return where + name + " with another plug-in's identifier";

            juce::PluginDescription description;
            const auto* plugin = slot->getChildByName ("PLUGIN");
            if (plugin == nullptr || ! description.loadFromXml (*plugin) || description.name != name)
                return where + name + " with the instance of another plug-in";

            juce::MemoryBlock state;
            if (! state.fromBase64Encoding (slot->getStringAttribute ("pluginState"))
                || probefx::stateFromHostBytes (state) == nullptr)
                return where + name + " without its instance's state";
        }

        return {};
    }
}

TEST (HostStateWhileAudioRuns, EverySaveParsesAndNamesOnlyLoadedPluginsWhileSlotsChange)
{
    scan_test::TempFolder folder;
    const auto probe = RackWithProbes::probeDescription();
    const auto other = describeBundle (folder.addPlugin ("Other Fx").getFullPathName());
    ASSERT_TRUE (probe.fileOrIdentifier.isNotEmpty());
    ASSERT_TRUE (other.has_value());
    ASSERT_NE (probe.name, other->name);

    const std::map<juce::String, juce::String> idsByName { { probe.name, probe.createIdentifierString() },
                                                           { other->name, other->createIdentifierString() } };

    RackWithProbes r (48000.0, 256, 1);
    ASSERT_TRUE (r.control().loadPluginIntoSlot (0, probe));
    ASSERT_TRUE (r.control().loadPluginIntoSlot (1, *other));

    BackgroundAudio audio (r);
    std::atomic<bool> done { false }, finished { false };
    std::atomic<int> saves { 0 };
    juce::StringArray problems;   // the saving thread's until it has finished

    // Both ways a host saves: the block it stores, and the document a wrapper may ask for.
    std::thread host ([&]
    {
        for (int i = 0; ! done.load(); ++i)
        {
            juce::String problem;
            if (i % 2 == 0)
            {
                juce::MemoryBlock block;
                r.rack.getStateInformation (block);
                problem = problemWith (zmox::state::parseStateBlock (block.getData(), block.getSize()).get(), idsByName);
            }
            else
            {
                problem = problemWith (r.rack.createStateDocument().get(), idsByName);
            }

            if (problem.isNotEmpty())
                problems.add ("save " + juce::String (i) + ", " + problem);
            ++saves;
        }

        finished = true;
    });

    juce::Random random (7031);
    for (int change = 0; change < 24; ++change)
    {
        const int slot = random.nextInt (slotsInPlay);
        switch (random.nextInt (3))
        {
            case 0:  EXPECT_TRUE (r.control().loadPluginIntoSlot (slot, probe)) << "change " << change; break;
            case 1:  EXPECT_TRUE (r.control().loadPluginIntoSlot (slot, *other)) << "change " << change; break;
            default: r.control().removePluginFromSlot (slot); break;
        }

        // A hosted instance saves under the message manager's lock: the message thread keeps
        // dispatching until a save has been made of what this change left.
        const int before = saves.load();
        EXPECT_TRUE (pumpUntil ([&] { return saves.load() >= before + 2; })) << "change " << change;
    }

    done = true;
    EXPECT_TRUE (pumpUntil ([&] { return finished.load(); }));
    host.join();
    audio.stop();

    EXPECT_TRUE (problems.isEmpty()) << problems.size() << " bad saves, the first: " << problems[0];
    EXPECT_FALSE (audio.sawInvalid.load());
}

// The files earlier releases wrote (tests/fixtures/projects/v*), restored by this build: a host
// project through both built bundles, as a DAW reopens it, and the patch card, unit file and
// pinned unit through the operations the panel runs. Every state test elsewhere saves and
// restores with the same build, which a renamed id or a reordered choice passes unnoticed.

#include "core/ZMoxRackProcessor.h"
#include "support/BundleLoader.h"
#include "support/ProbeFx.h"
#include "support/ProjectFixtures.h"
#include "support/RackTestUtils.h"
#include "support/UserFolders.h"
#include "units/PatchCards.h"
#include "units/StateDocument.h"
#include "units/UnitFiles.h"

#include <gtest/gtest.h>

#include <functional>

using namespace rack_test;
using namespace rack_test::projects;

namespace
{
    constexpr double rate = 48000.0;
    constexpr int block = 512;

    /** A bundle as a DAW holds it: loaded by JUCE's host, given and asked for the rack's own state bytes. */
    struct Build
    {
        const char* name;
        std::function<std::unique_ptr<juce::AudioPluginInstance>()> load;
        std::function<bool (juce::AudioPluginInstance&, const juce::MemoryBlock&)> restore;
        std::function<juce::MemoryBlock (juce::AudioPluginInstance&)> rackBytes;
    };

    const Build builds[] = {
        { "VST3",
          [] { return loadBundle (ZMOX_RACK_BUNDLE, rate, block); },
          [] (juce::AudioPluginInstance& p, const juce::MemoryBlock& b) { return setHostedRackState (p, b); },
          [] (juce::AudioPluginInstance& p) { return hostedRackState (p); } },
        { "LV2",
          [] { return loadLv2 (juce::File (ZMOX_RACK_LV2_BUNDLE), ZMOX_RACK_LV2_URI, rate, block); },
          [] (juce::AudioPluginInstance& p, const juce::MemoryBlock& b) { return setHostedLv2PluginState (p, b); },
          [] (juce::AudioPluginInstance& p) { juce::MemoryBlock s; p.getStateInformation (s); return pluginBytesInLv2State (s); } },
    };

    /** Every parameter a version set is still pinned: one that is gone or renamed would be lost. */
    void expectEveryStoredIdPinned (const Expected& e, const std::vector<PinnedParameter>& pinned)
    {
        for (const auto& [id, value] : e.parameters)
        {
            EXPECT_TRUE (std::any_of (pinned.begin(), pinned.end(), [&] (const auto& p) { return p.id == id; }))
                << id << " is in an old project but no longer a parameter";
        }
    }

    juce::AudioProcessorParameter* hostedParameter (juce::AudioPluginInstance& plugin, const PinnedParameter& p)
    {
        for (auto* parameter : plugin.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
                if (hosted->getParameterID() == p.vst3Id || hosted->getParameterID() == "des:" + p.lv2Uri)
                    return parameter;
        return nullptr;
    }

    void runBlocks (juce::AudioPluginInstance& plugin, int count)
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        for (int i = 0; i < count; ++i)
        {
            buffer.clear();
            plugin.processBlock (buffer, midi);
        }
    }

    /** A bundle with a version's host project restored, prepared, and past a block (LV2 reports its parameters with one). */
    std::unique_ptr<juce::AudioPluginInstance> reopen (const Build& build, const juce::File& version)
    {
        const auto bytes = fromBase64Lines (version.getChildFile (hostStateFile).loadFileAsString());
        EXPECT_GT (bytes.getSize(), 8u);

        auto plugin = build.load();
        if (plugin == nullptr)
            return nullptr;

        plugin->prepareToPlay (rate, block);
        EXPECT_TRUE (build.restore (*plugin, bytes));
        runBlocks (*plugin, 2);
        // What the restore and the first blocks handed to the message thread has been applied.
        EXPECT_TRUE (pumpUntilPostedMessagesDelivered());
        EXPECT_TRUE (pumpUntilTimersFired());
        return plugin;
    }

    /** The state document of the LV2 ProbeFx inside what JUCE's LV2 host saves for it. */
    std::unique_ptr<juce::XmlElement> probeStateFromLv2State (const juce::MemoryBlock& lv2State)
    {
        const auto bytes = pluginBytesInLv2State (lv2State);
        return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
    }

    /** The ProbeFx state a rack document keeps in a slot element. */
    std::unique_ptr<juce::XmlElement> probeStateInDocument (const juce::XmlElement& rackDocument, int slot)
    {
        const auto* element = rackDocument.getChildByName ("SLOT_" + juce::String (slot));
        if (element == nullptr)
            return nullptr;

        juce::MemoryBlock lv2State;
        zmox::state::decodeBase64Block (element->getStringAttribute ("pluginState"), lv2State);
        return probeStateFromLv2State (lv2State);
    }

    float probeGain (const juce::XmlElement& probeState)
    {
        const auto* gain = probeState.getChildByAttribute ("id", "gain");
        return gain != nullptr ? (float) gain->getDoubleAttribute ("value") : -1000.0f;
    }

    /** The slot holds a live ProbeFx with the version's gain and note. */
    void expectLiveProbe (ZMoxRackProcessor& rack, const Expected& e)
    {
        auto probe = rack.getControl().getSlotPlugin (e.probeSlot);
        ASSERT_NE (probe, nullptr) << "slot " << e.probeSlot << " is empty";
        EXPECT_EQ (probe->getName(), "ProbeFx");

        juce::MemoryBlock saved;
        probe->getStateInformation (saved);
        const auto state = probeStateFromLv2State (saved);
        ASSERT_NE (state, nullptr);
        EXPECT_EQ (state->getStringAttribute ("note"), e.probeNote);
        EXPECT_EQ (probeGain (*state), e.probeGainDb);
    }

    /** A sine at -20 dBFS through the plug-in; the last quarter second after it settled, left channel. */
    std::vector<float> renderSettled (juce::AudioProcessor& plugin)
    {
        SineSource sine { 220.0, 0.1, rate };
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        std::vector<float> kept;

        const int settle = (int) rate / block, keep = (int) rate / block / 4;
        for (int b = 0; b < settle + keep; ++b)
        {
            sine.fill (buffer);
            plugin.processBlock (buffer, midi);
            if (b >= settle)
                kept.insert (kept.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        }
        return kept;
    }

    double rmsOf (const std::vector<float>& a, const std::vector<float>* minus = nullptr)
    {
        double sum = 0.0;
        for (size_t i = 0; i < a.size(); ++i)
        {
            const double v = a[i] - (minus != nullptr ? (*minus)[i] : 0.0f);
            sum += v * v;
        }
        return std::sqrt (sum / (double) juce::jmax<size_t> (1, a.size()));
    }

    void setReal (ZMoxRackProcessor& rack, const juce::String& id, float value)
    {
        if (auto* parameter = rack.getParameterTree().getParameter (id))
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));
        else
            ADD_FAILURE() << id << ": the rack has no such parameter";
    }

    /**
        The rack as this build makes it from a version's expected values, set one by one rather
        than restored, with the probe's slot switched on and the probe at gainDb.
    */
    std::vector<float> renderReference (const Expected& e, const std::vector<PinnedParameter>& pinned,
                                        const juce::PluginDescription& probeDescription, float gainDb)
    {
        ZMoxRackProcessor rack;
        rack.getControl().setSerial (e.serial);
        for (const auto& [id, value] : everyValue (e, pinned))
            setReal (rack, id, value.real);
        setReal (rack, "slot" + juce::String (e.probeSlot) + "_bypass", 0.0f);
        setReal (rack, "slot" + juce::String (e.probeSlot) + "_mute", 0.0f);

        EXPECT_TRUE (rack.getControl().loadPluginIntoSlot (e.probeSlot, probeDescription));
        if (auto probe = rack.getControl().getSlotPlugin (e.probeSlot))
        {
            EXPECT_TRUE (probefx::setParameter (*probe, "gain", gainDb));
        }

        rack.prepareToPlay (rate, block);
        return renderSettled (rack);
    }
}

using OldProjectRestore = CleanUserFolders;

TEST_F (OldProjectRestore, EveryReleaseHasItsFiles)
{
    const auto versions = versionFolders();
    ASSERT_FALSE (versions.isEmpty()) << fixturesFolder().getFullPathName();
    EXPECT_EQ (versions.getFirst().getFileName(), "v1");

    for (const auto& version : versions)
        for (auto* name : { hostStateFile, patchCardFile, unitFile, pinnedUnitFile, expectedFile })
            EXPECT_TRUE (version.getChildFile (name).existsAsFile()) << version.getFileName() << "/" << name;
}

TEST_F (OldProjectRestore, AHostProjectReopensWithEveryValueInBothBundles)
{
    ASSERT_TRUE (probefx::installLv2().has_value());
    const auto pinned = readPinnedParameters();

    for (const auto& version : versionFolders())
    {
        const auto e = readExpected (version);
        expectEveryStoredIdPinned (e, pinned);

        // The project names the slot's plug-in by its LV2 URI, which is the same on every
        // machine: it restores here exactly as stored, with nothing rewritten.
        const auto bytes = fromBase64Lines (version.getChildFile (hostStateFile).loadFileAsString());
        const auto stored = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
        ASSERT_NE (stored, nullptr) << version.getFileName();
        const auto* storedSlot = stored->getChildByName ("SLOT_" + juce::String (e.probeSlot));
        ASSERT_NE (storedSlot, nullptr);
        ASSERT_NE (storedSlot->getChildByName ("PLUGIN"), nullptr);
        EXPECT_EQ (storedSlot->getChildByName ("PLUGIN")->getStringAttribute ("file"), ZMOX_PROBE_LV2_URI);

        for (const auto& build : builds)
        {
            SCOPED_TRACE (version.getFileName() + " through the " + build.name + " bundle");
            auto plugin = reopen (build, version);
            ASSERT_NE (plugin, nullptr);

            // What the host shows: each parameter by its real value on the pinned range, a
            // choice by its label too.
            for (const auto& p : pinned)
            {
                auto* shown = hostedParameter (*plugin, p);
                if (shown == nullptr)
                {
                    ADD_FAILURE() << p.id << ": the host finds no such parameter";
                    continue;
                }
                const auto expected = valueFor (e, p);
                EXPECT_FLOAT_EQ (p.low + shown->getValue() * (p.high - p.low), expected.real) << p.id;
                if (expected.label.isNotEmpty())
                {
                    EXPECT_EQ (shown->getText (shown->getValue(), 100), expected.label) << p.id;
                }
            }

            // What the rack keeps: the document it saves next holds the same real values, the
            // unit, and the slot's plug-in with its own state, from the running instance.
            const auto bytes = build.rackBytes (*plugin);
            const auto document = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
            ASSERT_NE (document, nullptr);
            EXPECT_EQ (document->getStringAttribute ("serial"), juce::String (e.serial));

            // Saved before the rack had programs, the project reopens at "Default" with no card
            // applied to it (the values checked here are the project's), and a VST3 host says so.
            EXPECT_EQ (document->getStringAttribute (ZMoxRackProcessor::programAttribute), "Default");
            if (juce::String (build.name) == "VST3")
            {
                EXPECT_EQ (plugin->getProgramName (plugin->getCurrentProgram()), "Default");
            }

            for (const auto& p : pinned)
            {
                const auto* stored = document->getChildByAttribute ("id", p.id);
                if (stored == nullptr)
                {
                    ADD_FAILURE() << p.id << ": the rack keeps no such parameter";
                    continue;
                }
                EXPECT_EQ ((float) stored->getDoubleAttribute ("value"), valueFor (e, p).real) << p.id;
            }

            const auto* slot = document->getChildByName ("SLOT_" + juce::String (e.probeSlot));
            ASSERT_NE (slot, nullptr);
            EXPECT_EQ (slot->getStringAttribute ("pluginName"), "ProbeFx");
            const auto probe = probeStateInDocument (*document, e.probeSlot);
            ASSERT_NE (probe, nullptr);
            EXPECT_EQ (probe->getStringAttribute ("note"), e.probeNote);
            EXPECT_EQ (probeGain (*probe), e.probeGainDb);
            // Counted by the instance since it was prepared: a slot element kept for a plug-in
            // that could not be loaded would carry the counts the release saved.
            EXPECT_GT (probe->getIntAttribute ("blocksProcessed"), 0);
            EXPECT_EQ (probe->getDoubleAttribute ("preparedRate"), rate);

            plugin->releaseResources();
        }
    }
}

TEST_F (OldProjectRestore, AHostProjectsPlugInPlaysAtItsGainInBothBundles)
{
    // The project keeps the probe's slot bypassed and muted, as every switch is away from its
    // default; the user switches it on, and the rack then sounds as this build's rack set to
    // the same values does, probe gain included, and not as it would with the probe at 0 dB.
    const auto probeDescription = probefx::installLv2();
    ASSERT_TRUE (probeDescription.has_value());
    const auto pinned = readPinnedParameters();

    for (const auto& version : versionFolders())
    {
        const auto e = readExpected (version);
        const auto reference = renderReference (e, pinned, *probeDescription, e.probeGainDb);
        const auto atUnity = renderReference (e, pinned, *probeDescription, 0.0f);
        const auto level = rmsOf (reference);
        ASSERT_GT (level, 0.01) << version.getFileName();
        ASSERT_GT (rmsOf (atUnity, &reference), 0.2 * level) << "the probe's gain must be plain to hear in this project";

        for (const auto& build : builds)
        {
            SCOPED_TRACE (version.getFileName() + " through the " + build.name + " bundle");
            auto plugin = reopen (build, version);
            ASSERT_NE (plugin, nullptr);

            for (auto* suffix : { "_bypass", "_mute" })
            {
                const auto id = "slot" + juce::String (e.probeSlot) + suffix;
                const auto p = std::find_if (pinned.begin(), pinned.end(), [&] (const auto& q) { return q.id == id; });
                ASSERT_NE (p, pinned.end()) << id;
                auto* parameter = hostedParameter (*plugin, *p);
                ASSERT_NE (parameter, nullptr) << id;
                parameter->setValueNotifyingHost (0.0f);
            }

            const auto heard = renderSettled (*plugin);
            EXPECT_LT (rmsOf (heard, &reference), 0.01 * level);
            plugin->releaseResources();
        }
    }
}

TEST_F (OldProjectRestore, APatchCardRecallsOrAppliesEveryValueAndLoadsItsPlugIn)
{
    ASSERT_TRUE (probefx::installLv2().has_value());
    const auto pinned = readPinnedParameters();
    constexpr std::int64_t ownSerial = 77;

    struct Case { bool keepSerial; const char* what; };
    for (const auto& version : versionFolders())
    {
        const auto e = readExpected (version);
        const auto card = version.getChildFile (patchCardFile);

        // What the Load Patch button decides before anything is applied.
        const auto plan = zmox::patches::planPatchLoad (card);
        EXPECT_EQ (plan.action, zmox::patches::LoadPlan::Action::askRecallOrApply) << version.getFileName();
        EXPECT_EQ (plan.header.serial, e.serial);

        for (const auto& c : { Case { false, "Recall Unit" }, Case { true, "Apply Settings Only" } })
        {
            SCOPED_TRACE (version.getFileName() + ", " + c.what);
            ZMoxRackProcessor rack;
            ASSERT_TRUE (rack.getControl().setSerial (ownSerial));
            rack.prepareToPlay (rate, block);

            rack.getControl().applyPatchFile (card, c.keepSerial);

            EXPECT_EQ (rack.getControl().getSerial(), c.keepSerial ? ownSerial : e.serial);
            expectTreeValues (rack.getParameterTree(), e, pinned);
            expectLiveProbe (rack, e);
            rack.releaseResources();
        }
    }
}

TEST_F (OldProjectRestore, AUnitFileAndAPinnedUnitBringBackTheirSerials)
{
    for (const auto& version : versionFolders())
    {
        SCOPED_TRACE (version.getFileName());
        const auto e = readExpected (version);

        // Unit > Load saved rack.
        ZMoxRackProcessor rack;
        EXPECT_TRUE (rack.getControl().loadUnitFile (version.getChildFile (unitFile)));
        EXPECT_EQ (rack.getControl().getSerial(), e.unitSerial);
        EXPECT_EQ (zmox::units::readJsonObject (version.getChildFile (unitFile))["name"].toString(), e.unitName);

        // A pinned unit is adopted by every new instance, so it restores through the bundles too.
        ASSERT_TRUE (pinnedFile().getParentDirectory().createDirectory());
        ASSERT_TRUE (version.getChildFile (pinnedUnitFile).copyFileTo (pinnedFile()));

        ZMoxRackProcessor adopting;
        EXPECT_EQ (adopting.getControl().getSerial(), e.pinnedSerial);
        EXPECT_TRUE (adopting.getControl().isAutoAdoptOn());

        for (const auto& build : builds)
        {
            SCOPED_TRACE (build.name);
            auto plugin = build.load();
            ASSERT_NE (plugin, nullptr);
            const auto bytes = build.rackBytes (*plugin);
            const auto document = juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
            ASSERT_NE (document, nullptr);
            EXPECT_EQ (document->getStringAttribute ("serial"), juce::String (e.pinnedSerial));
        }

        pinnedFile().deleteFile();
    }
}

// Debian's LV2 plug-ins in the slots: in process, through the built bundle as a DAW runs it,
// in a patch card, swapped while audio runs, and refused when they need what the host lacks.

#include "editor/SlotRows.h"
#include "support/Lv2Plugins.h"
#include "support/RackWithProbes.h"
#include "support/UserFolders.h"
#include "units/PatchCards.h"
#include "units/StateDocument.h"

#include <gtest/gtest.h>

#include <array>

using namespace rack_test;
using zmox::EventCode;

namespace
{
    const juce::String rackBundle = ZMOX_RACK_BUNDLE;

    /** RMS of both channels over a run of the rack's output. */
    struct Rms
    {
        double sum = 0.0;
        int count = 0;

        void add (const juce::AudioBuffer<float>& buffer)
        {
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    sum += (double) buffer.getSample (ch, i) * buffer.getSample (ch, i);
            count += buffer.getNumChannels() * buffer.getNumSamples();
        }

        double value() const   { return count > 0 ? std::sqrt (sum / count) : 0.0; }
    };

    /**
        Plays 0.25 s of a sine into a processor, then silence, and returns the RMS of the 0.3 s
        that follow the first 20 ms of silence: an echo's tail, or nearly nothing without one.
    */
    double tailAfterTheSineStops (juce::AudioProcessor& processor, double rate, int block)
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        SineSource sine { 375.0, 0.25, rate };
        Rms tail;

        const int sineBlocks = (int) (0.25 * rate) / block;
        const int skipBlocks = (int) (0.02 * rate) / block + 1;
        const int tailBlocks = (int) (0.3 * rate) / block;

        for (int b = 0; b < sineBlocks + skipBlocks + tailBlocks; ++b)
        {
            if (b < sineBlocks)
                sine.fill (buffer);
            else
                buffer.clear();

            processor.processBlock (buffer, midi);
            EXPECT_TRUE (allFiniteAndNormal (buffer));

            if (b >= sineBlocks + skipBlocks)
                tail.add (buffer);
        }

        return tail.value();
    }

    juce::MemoryBlock stateOf (juce::AudioProcessor& processor)
    {
        juce::MemoryBlock bytes;
        processor.getStateInformation (bytes);
        return bytes;
    }
}

TEST (Lv2Slots, AnInstalledEffectIsDescribedByItsUriAndPlaysInASlot)
{
    const auto delay = lv2_test::describe (lv2_test::mdaDelay);
    ASSERT_EQ (delay.fileOrIdentifier, lv2_test::mdaDelay) << "mda-lv2 is not installed";
    EXPECT_EQ (delay.pluginFormatName, "LV2");
    EXPECT_EQ (delay.name, "MDA Delay");
    EXPECT_EQ (delay.numInputChannels, 2);
    EXPECT_EQ (delay.numOutputChannels, 2);

    RackWithProbes r;
    const auto latencyEmpty = r.rack.getLatencySamples();
    ASSERT_TRUE (r.control().loadPluginIntoSlot (0, delay));
    EXPECT_EQ (r.control().getSlotName (0), "MDA Delay");
    EXPECT_EQ (r.rack.getLatencySamples(), latencyEmpty) << "mda Delay reports no latency";

    // The echo rings on after the input stops (the empty rack's tail is below 1e-4), so the
    // audio went through the plug-in.
    EXPECT_GT (tailAfterTheSineStops (r.rack, r.sampleRate, r.blockSize), 0.01);
}

TEST (Lv2Slots, ChangedStateTravelsThroughTheBuiltBundleAndAReopenedProject)
{
    const auto delay = lv2_test::describe (lv2_test::mdaDelay);
    ASSERT_FALSE (delay.fileOrIdentifier.isEmpty());

    RackWithProbes source;
    ASSERT_TRUE (source.control().loadPluginIntoSlot (2, delay));
    auto* leftDelay = lv2_test::parameterNamed (source.probe (2), "L Delay");
    ASSERT_NE (leftDelay, nullptr);
    leftDelay->setValueNotifyingHost (0.123f);
    // JUCE's LV2 host hands a parameter to its port, where the plug-in's state is read from, in
    // the next block.
    source.runBlocks (1);

    // A DAW holds the rack's bundle, is given the project, saves it and opens it again.
    juce::MemoryBlock project;
    {
        auto hosted = loadBundle (rackBundle, 48000.0, 512);
        ASSERT_NE (hosted, nullptr);
        ASSERT_TRUE (setHostedRackState (*hosted, stateOf (source.rack)));
        hosted->getStateInformation (project);
    }

    auto reopened = loadBundle (rackBundle, 48000.0, 512);
    ASSERT_NE (reopened, nullptr);
    reopened->setStateInformation (project.getData(), (int) project.getSize());
    reopened->prepareToPlay (48000.0, 512);

    // The reopened rack plays the echo of the plug-in it restored (the empty rack's tail is below 1e-4).
    EXPECT_GT (tailAfterTheSineStops (*reopened, 48000.0, 512), 0.001);

    // Its document, opened in a rack here, holds the plug-in with the changed value.
    const auto reopenedState = stateOf (*reopened);
    auto head = juce::AudioProcessor::getXmlFromBinary (reopenedState.getData(), (int) reopenedState.getSize());
    auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr;
    ASSERT_NE (component, nullptr);
    juce::MemoryBlock rackBytes;
    ASSERT_TRUE (rackBytes.fromBase64Encoding (component->getAllSubText().trim()));

    RackWithProbes target;
    target.rack.setStateInformation (rackBytes.getData(), (int) rackBytes.getSize());
    ASSERT_NE (target.control().getSlotPlugin (2), nullptr);
    EXPECT_EQ (target.control().getSlotName (2), "MDA Delay");

    auto document = target.rack.createStateDocument();
    auto* plugin = document->getChildByName ("SLOT_2") != nullptr ? document->getChildByName ("SLOT_2")->getChildByName ("PLUGIN") : nullptr;
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getStringAttribute ("file"), lv2_test::mdaDelay);
    EXPECT_EQ (plugin->getStringAttribute ("format"), "LV2");

    auto* restored = lv2_test::parameterNamed (target.probe (2), "L Delay");
    ASSERT_NE (restored, nullptr);
    EXPECT_NEAR (restored->getValue(), 0.123f, 1.0e-4f);
}

TEST (Lv2Slots, SwapsBetweenLv2AndVst3PluginsWhileAudioRuns)
{
    const juce::PluginDescription plugins[] = { lv2_test::describe (lv2_test::mdaLeslie), RackWithProbes::probeDescription() };
    for (const auto& d : plugins)
        ASSERT_FALSE (d.fileOrIdentifier.isEmpty());

    RackWithProbes r (48000.0, 256, 1);
    BackgroundAudio audio (r);
    juce::Random random (16);
    std::array<juce::String, 3> lastLoaded;

    for (int i = 0; i < 120; ++i)
    {
        const int slot = random.nextInt (3);
        const auto& plugin = plugins[i % 2];
        ASSERT_TRUE (r.control().loadPluginIntoSlot (slot, plugin)) << "swap " << i;
        lastLoaded[(size_t) slot] = plugin.name;
        // The next swap comes only after the audio thread has run a block beside this one.
        const int seen = audio.blocks.load();
        ASSERT_TRUE (rack_test::pumpUntil ([&] { return audio.blocks.load() != seen; })) << "the audio thread stalled at swap " << i;
    }

    // Each slot holds what was loaded into it last, whichever format came before.
    for (int slot = 0; slot < 3; ++slot)
    {
        EXPECT_EQ (r.control().getSlotName (slot), lastLoaded[(size_t) slot]) << "slot " << slot;
        EXPECT_NE (r.control().getSlotPlugin (slot), nullptr) << "slot " << slot;
    }

    for (int slot = 0; slot < zmox::numSlots; ++slot)
        r.control().removePluginFromSlot (slot);
    audio.stop();

    EXPECT_FALSE (audio.sawInvalid.load());
    EXPECT_TRUE (eventsWithCode (r.control().getEventLog(), EventCode::pluginFaulted).empty());
}

class Lv2Cards : public CleanUserFolders {};

TEST_F (Lv2Cards, ACardMayNameOnlyLv2PluginsInstalledInTheSearchPath)
{
    struct Case
    {
        const char* what;
        juce::String uri;
        bool listedAsKnown;
        bool cardLoads;
    };

    const Case cases[] = {
        { "installed in /usr/lib/lv2",        lv2_test::mdaDelay, false, true },
        { "not installed anywhere",           "http://drobilla.net/plugins/mda/NotInstalled", false, false },
        { "not installed, but in the list",   "http://drobilla.net/plugins/mda/NotInstalled", true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        RackWithProbes r;

        auto description = lv2_test::describe (lv2_test::mdaDelay);
        ASSERT_FALSE (description.fileOrIdentifier.isEmpty());
        description.fileOrIdentifier = c.uri;
        if (c.listedAsKnown)
            r.control().getKnownPluginList().addType (description);

        auto document = r.rack.createStateDocument();
        auto* element = document->createNewChildElement ("SLOT_1");
        element->setAttribute ("pluginId", "not a scanned type");
        element->setAttribute ("pluginName", description.name);
        element->addChildElement (description.createXml().release());

        const auto card = scratch().getChildFile ("lv2.json");
        ASSERT_TRUE (card.replaceWithText (zmox::patches::cardText (*document)));
        r.control().applyPatchFile (card, true);

        EXPECT_EQ (r.control().getSlotPlugin (1) != nullptr, c.cardLoads);
        // Known but not installed: trusted, then JUCE's LV2 host cannot find it.
        EXPECT_EQ (eventsWithCode (r.control().getEventLog(), EventCode::pluginFaulted).size(), c.cardLoads ? 0u : 1u);
    }
}

TEST (Lv2Slots, APluginNeedingAFeatureTheHostLacksIsRefusedAndThePanelAndLogSayWhy)
{
    const lv2_test::BundleNeedingAMissingFeature bundle;
    RackWithProbes r;

    const auto found = zmox::loading::describe (r.control().getFormatManager(), bundle.uri);
    ASSERT_EQ (found.size(), 1) << "LV2_PATH was not searched";
    EXPECT_EQ (found.getFirst()->name, bundle.name);

    // Refused as a replacement, it leaves the slot's plug-in where it was.
    ASSERT_TRUE (r.load (4));
    const auto held = r.control().getSlotPlugin (4);
    EXPECT_FALSE (r.control().loadPluginIntoSlot (4, *found.getFirst()));
    EXPECT_EQ (r.control().getSlotPlugin (4), held);
    EXPECT_EQ (r.control().getSlotName (4), "ProbeFx");

    const auto failure = r.control().getSlotLoadFailure (4);
    ASSERT_TRUE (failure.has_value());
    EXPECT_TRUE (failure->missingFeature);
    EXPECT_EQ (failure->pluginName, bundle.name);
    EXPECT_TRUE (failure->reason.contains (bundle.missingFeature)) << failure->reason;

    const auto refusals = eventsWithCode (r.control().getEventLog(), EventCode::pluginNeedsFeature);
    ASSERT_EQ (refusals.size(), 1u);
    EXPECT_EQ (refusals[0].a, 4);
    EXPECT_STREQ (zmox::eventName ((std::uint16_t) EventCode::pluginNeedsFeature), "PLUGIN_NEEDS_FEATURE");

    // The slot's row says so on the panel until the slot is emptied or loaded.
    SlotControls row (4, r.rack.getParameterTree());
    const auto show = [&]
    {
        row.refresh (r.control().getSlotPlugin (4) != nullptr, r.control().getSlotName (4), false, r.control().getSlotLoadFailure (4), -60.0f, -60.0f);
    };

    show();
    EXPECT_EQ (row.nameButton.getButtonText(), "ProbeFx");
    EXPECT_TRUE (row.nameButton.getTooltip().contains ("requires a host feature this rack does not offer"));
    EXPECT_TRUE (row.nameButton.getTooltip().contains ("The slot keeps ProbeFx"));

    r.control().removePluginFromSlot (4);
    EXPECT_FALSE (r.control().getSlotLoadFailure (4).has_value());
    show();
    EXPECT_EQ (row.nameButton.getButtonText(), "SLOT 5");
    EXPECT_TRUE (row.nameButton.getTooltip().isEmpty());

    // Into an empty slot: the row names the refused plug-in.
    EXPECT_FALSE (r.control().loadPluginIntoSlot (4, *found.getFirst()));
    show();
    EXPECT_EQ (row.nameButton.getButtonText(), "Needs Feature [UNSUPPORTED]");
    EXPECT_TRUE (row.nameButton.getTooltip().contains ("requires a host feature this rack does not offer"));
    EXPECT_TRUE (row.nameButton.getTooltip().contains (bundle.missingFeature));

    ASSERT_TRUE (r.load (4));
    EXPECT_FALSE (r.control().getSlotLoadFailure (4).has_value());
}

TEST (Lv2Slots, AMonoEffectActsOnBothChannelsOfItsSlotAndIsRestoredAsOne)
{
    const auto amp = lv2_test::describe (lv2_test::egAmp);
    ASSERT_EQ (amp.fileOrIdentifier, lv2_test::egAmp) << "lv2-examples is not installed";

    RackWithProbes r;
    ASSERT_TRUE (r.control().loadPluginIntoSlot (0, amp));

    // Turned down as in its own window: the change reaches the instance of either channel.
    auto* gain = lv2_test::parameterNamed (r.probe (0), "Gain");
    ASSERT_NE (gain, nullptr);
    gain->setValueNotifyingHost (gain->getValueForText ("-12"));

    const auto levelsDb = [&]
    {
        r.runBlocks (30);
        const auto& out = r.run();
        return std::array<float, 2> { juce::Decibels::gainToDecibels (out.getRMSLevel (0, 0, out.getNumSamples())),
                                      juce::Decibels::gainToDecibels (out.getRMSLevel (1, 0, out.getNumSamples())) };
    };

    const auto wet = levelsDb();
    setParameter (r.rack, "slot0_bypass", 1.0f);
    const auto dry = levelsDb();
    setParameter (r.rack, "slot0_bypass", 0.0f);

    for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR (wet[(size_t) ch] - dry[(size_t) ch], -12.0f, 0.3f) << "channel " << ch;

    SlotControls row (0, r.rack.getParameterTree());
    row.refresh (true, r.control().getSlotName (0), false, r.control().getSlotLoadFailure (0), -60.0f, -60.0f, r.control().getSlotChannelNote (0));
    EXPECT_EQ (row.nameButton.getTooltip(), "Mono: runs as two instances, one for each channel.");

    // One slot state: the project restores both channels' instance at the saved gain.
    auto document = r.rack.createStateDocument();
    r.control().removePluginFromSlot (0);
    r.rack.restoreFromDocument (*document, true);
    ASSERT_NE (r.control().getSlotPlugin (0), nullptr);

    const auto restored = levelsDb();
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_NEAR (restored[(size_t) ch] - dry[(size_t) ch], -12.0f, 0.3f) << "channel " << ch << " after the restore";
}

// The rack as a DAW sees it: the built bundle loaded through JUCE's VST3 host.

#include "core/RackParameters.h"
#include "support/BundleLoader.h"
#include "support/RackWithProbes.h"
#include "support/ScanHelperChecks.h"
#include "support/UserFolders.h"
#include "hosting/ScanHelper.h"
#include "units/StateDocument.h"

#include <gtest/gtest.h>

#include <functional>

using namespace rack_test;

namespace
{
    /** The rack's own parameters, which come first in a host's list, before the wrapper's. */
    int rackParameterCount()   { return (int) zmox::parameterTable().size(); }
}

namespace
{
    const juce::String rackBundle = ZMOX_RACK_BUNDLE;

    /** The VST3 id of the program change that JUCE's wrapper adds for a plug-in with programs ('prst'). */
    const juce::String programChangeId { (juce::uint32) 0x70727374 };

    /** The host-side id that JUCE's VST3 wrapper derives from a parameter id. */
    juce::String hostIdFor (const juce::String& id)
    {
        // The hash is a signed int, so the cast and mask turn it into a non-negative 31-bit
        // number: -1 becomes 2147483647. VST3 reserves ids with the top bit set for the host.
        return juce::String ((juce::uint32) id.hashCode() & 0x7fffffffu);
    }

    void processBlocks (juce::AudioPluginInstance& plugin, double rate, int maxBlock,
                        const std::vector<int>& sizes, juce::Random& random, bool automate)
    {
        juce::AudioBuffer<float> buffer (2, 4096);
        juce::MidiBuffer midi;
        SineSource sine { 997.0, 0.5, rate };
        auto& params = plugin.getParameters();

        for (auto n : sizes)
        {
            if (automate)
                for (int k = 0; k < 3; ++k)
                    params[random.nextInt (rackParameterCount())]->setValue (random.nextFloat());

            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
            sine.fill (view);
            plugin.processBlock (view, midi);
            ASSERT_TRUE (allFiniteAndNormal (view)) << "rate " << rate << " block " << n << " prepared " << maxBlock;
        }
    }

    /** Eco, preamp and console bypassed, as normalised values; every other setting at its default. */
    const std::pair<const char*, float> neutralSettings[] {
        { "quality", 0.0f }, { "preampBypass", 1.0f }, { "consoleBypass", 1.0f }
    };

    /** The latency of the rack at neutral settings, from an instance in this process, which reports it as it prepares. */
    int neutralLatency (double rate, int maxBlock)
    {
        ZMoxRackProcessor reference;
        for (const auto& [id, value] : neutralSettings)
            setParameter (reference, id, value);
        reference.prepareToPlay (rate, maxBlock);
        return reference.getLatencySamples();
    }

    /**
        Every rack parameter at its default, then Eco with the colouring stages bypassed, and the
        rack prepared again: it is then its input, delayed by the latency it reports. The report
        reaches the host from the message thread.
    */
    void makeNeutral (juce::AudioPluginInstance& plugin, double rate, int maxBlock)
    {
        auto& params = plugin.getParameters();
        for (int i = 0; i < rackParameterCount(); ++i)
            params[i]->setValue (params[i]->getDefaultValue());

        for (const auto& [id, normalised] : neutralSettings)
            for (auto* p : params)
                if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p); hosted != nullptr && hosted->getParameterID() == hostIdFor (id))
                    p->setValue (normalised);

        // The wrapper hands parameters over in a block; a fresh preparation applies the tier.
        juce::AudioBuffer<float> buffer (2, juce::jmin (64, maxBlock));
        juce::MidiBuffer midi;
        buffer.clear();
        plugin.processBlock (buffer, midi);
        plugin.releaseResources();
        plugin.prepareToPlay (rate, maxBlock);

        const auto expected = neutralLatency (rate, maxBlock);
        EXPECT_TRUE (pumpUntil ([&] { return plugin.getLatencySamples() == expected; }))
            << "reports " << plugin.getLatencySamples() << ", not " << expected;
    }

    /**
        Plays 0.4 s of noise through the plug-in in blocks of the given sizes, in turn, and
        returns the largest difference between what came out and the input, times `gain`,
        delayed by the latency the plug-in reports; the first 0.1 s, in which the rack fades in
        and settles, are left out.
    */
    float worstDifferenceFromTheDelayedInput (juce::AudioPluginInstance& plugin, double rate,
                                              const std::vector<int>& sizes, float gain = 1.0f)
    {
        const int length = (int) (0.4 * rate), skip = (int) (0.1 * rate);
        std::vector<float> in ((size_t) length), out;
        juce::Random random (5);
        for (auto& x : in)
            x = 0.2f * (random.nextFloat() - 0.5f);

        juce::AudioBuffer<float> buffer (2, 8192);
        juce::MidiBuffer midi;
        for (size_t k = 0, start = 0; start < in.size(); ++k)
        {
            const int n = juce::jmin (sizes[k % sizes.size()], length - (int) start);
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
            for (int ch = 0; ch < 2; ++ch)
                view.copyFrom (ch, 0, in.data() + start, n);
            plugin.processBlock (view, midi);
            out.insert (out.end(), view.getReadPointer (1), view.getReadPointer (1) + n);
            start += (size_t) n;
        }

        const auto latency = (size_t) plugin.getLatencySamples();
        float worst = 0.0f;
        for (size_t i = (size_t) skip; i < out.size(); ++i)
            worst = std::max (worst, std::abs (out[i] - gain * (i >= latency ? in[i - latency] : 0.0f)));
        return worst;
    }

    /**
        The rack's document inside a hosted rack's saved state, without the time each slot's
        plug-in description was made: JUCE's host stamps a description afresh whenever it
        creates the plug-in.
    */
    juce::String rackDocumentWithoutDescriptionTimes (const juce::MemoryBlock& hostState)
    {
        auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
        auto* component = head != nullptr ? head->getChildByName ("IComponent") : nullptr;
        juce::MemoryBlock rackBytes;
        if (component == nullptr || ! rackBytes.fromBase64Encoding (component->getAllSubText().trim()))
            return "<no rack state>";

        auto document = zmox::state::parseStateBlock (rackBytes.getData(), rackBytes.getSize());
        if (document == nullptr)
            return "<unreadable rack state>";

        for (auto* slot : document->getChildIterator())
            if (auto* plugin = slot->getChildByName ("PLUGIN"))
                plugin->removeAttribute ("infoUpdateTime");

        return document->toString();
    }
}

TEST (RackBundle, DescribesItselfAsTheRackEffect)
{
    const auto description = describeBundle (rackBundle);
    ASSERT_TRUE (description.has_value()) << rackBundle;

    EXPECT_EQ (description->name, "zMox Deza");
    EXPECT_EQ (description->manufacturerName, "zMox");
    EXPECT_EQ (description->version, "1.0.0");
    EXPECT_EQ (description->category, "Fx");
    EXPECT_FALSE (description->isInstrument);
    EXPECT_EQ (description->pluginFormatName, "VST3");
}

TEST (RackBundle, OffersItsParametersFirstAndTheWrappersAfter)
{
    auto plugin = loadBundle (rackBundle);
    ASSERT_NE (plugin, nullptr);

    ZMoxRackProcessor reference;
    const auto& ours = reference.getParameters();
    const auto& hosted = plugin->getParameters();
    ASSERT_GE (hosted.size(), rackParameterCount());

    for (int i = 0; i < rackParameterCount(); ++i)
    {
        auto* expected = dynamic_cast<juce::RangedAudioParameter*> (ours[i]);
        auto* seen = dynamic_cast<juce::HostedAudioProcessorParameter*> (hosted[i]);
        ASSERT_NE (seen, nullptr);
        SCOPED_TRACE (expected->getParameterID());

        EXPECT_EQ (seen->getParameterID(), hostIdFor (expected->getParameterID()));
        EXPECT_EQ (seen->getName (100), expected->getName (100));
        EXPECT_NEAR (seen->getDefaultValue(), expected->getDefaultValue(), 1e-6f);
        EXPECT_EQ (seen->isAutomatable(), expected->isAutomatable());
        EXPECT_EQ (seen->getNumSteps(), expected->getNumSteps());
        EXPECT_EQ (seen->getText (0.0f, 100), expected->getText (0.0f, 100));
        EXPECT_EQ (seen->getText (1.0f, 100), expected->getText (1.0f, 100));
    }

    for (auto* id : { "quality", "preampTrim", "busCompMix", "busCompScHpf" })
        EXPECT_FALSE (hosted[reference.getParameterTree().getParameter (id)->getParameterIndex()]->isAutomatable()) << id;

    // Validators reject a program list with an unnamed program.
    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        EXPECT_FALSE (plugin->getProgramName (i).isEmpty()) << i;

    // Whatever the wrapper adds comes after the rack's own set; only its bypass and its program
    // change (which VST3 hosts automate like any parameter) are automatable.
    for (int i = rackParameterCount(); i < hosted.size(); ++i)
        if (hosted[i]->isAutomatable() && hosted[i] != plugin->getBypassParameter())
        {
            EXPECT_EQ (dynamic_cast<juce::HostedAudioProcessorParameter*> (hosted[i])->getParameterID(), programChangeId)
                << hosted[i]->getName (100);
        }
}

TEST (RackBundle, ProcessesEveryRateAndBlockSizeWithFiniteNormalOutput)
{
    juce::Random random (20261212);
    std::vector<int> fixedSizes { 1, 2, 3, 7, 16, 31, 64, 100, 128, 255, 256, 511, 512, 1000, 1024 };

    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (int maxBlock : { 64, 512, 1024 })
        {
            auto plugin = loadBundle (rackBundle, rate, maxBlock);
            ASSERT_NE (plugin, nullptr);
            plugin->setRateAndBufferSizeDetails (rate, maxBlock);
            plugin->prepareToPlay (rate, maxBlock);

            std::vector<int> sizes;
            for (int k = 0; k < 40; ++k)
                sizes.push_back (k < (int) fixedSizes.size() ? juce::jmin (fixedSizes[(size_t) k], maxBlock)
                                                             : 1 + random.nextInt (maxBlock));
            processBlocks (*plugin, rate, maxBlock, sizes, random, true);
            plugin->releaseResources();

            // A VST3 host may not exceed the prepared maximum (the wrapper's own scratch
            // buffers are sized to it); a host that wants longer blocks prepares again.
            plugin->setRateAndBufferSizeDetails (rate, maxBlock * 4);
            plugin->prepareToPlay (rate, maxBlock * 4);
            processBlocks (*plugin, rate, maxBlock * 4, { maxBlock * 2, maxBlock * 4, 3 }, random, true);
            plugin->releaseResources();

            // Finite is not enough: at neutral settings, in the same ragged blocks, every rate
            // and preparation passes the input through, in time with the latency reported.
            makeNeutral (*plugin, rate, maxBlock);
            EXPECT_LT (worstDifferenceFromTheDelayedInput (*plugin, rate, sizes), 3.0e-4f)
                << "rate " << rate << " prepared " << maxBlock << ", latency " << plugin->getLatencySamples();
            plugin->releaseResources();
        }
    }
}

TEST (RackBundle, StateSurvivesARoundTripByteForByte)
{
    // The second project holds a plug-in in a slot. A rack that never created it would save its
    // element back unchanged all the same: what the reopened rack plays must carry its gain.
    constexpr float probeGainDb = -9.0f;
    juce::MemoryBlock withAPlugIn;
    {
        RackWithProbes source;
        ASSERT_TRUE (source.load (3));
        ASSERT_TRUE (probefx::setParameter (source.probe (3), "gain", probeGainDb));
        source.rack.getStateInformation (withAPlugIn);
    }

    for (const bool plugIn : { false, true })
    {
        SCOPED_TRACE (plugIn ? "a plug-in in a slot" : "no plug-in");
        auto first = loadBundle (rackBundle);
        ASSERT_NE (first, nullptr);
        if (plugIn)
        {
            ASSERT_TRUE (setHostedRackState (*first, withAPlugIn));
        }

        juce::Random random (99);
        for (auto* p : first->getParameters())
            if (p->getParameterIndex() < rackParameterCount())
                p->setValue (random.nextFloat());

        juce::MemoryBlock saved;
        first->getStateInformation (saved);
        ASSERT_GT (saved.getSize(), 0u);

        auto second = loadBundle (rackBundle);
        ASSERT_NE (second, nullptr);
        second->setStateInformation (saved.getData(), (int) saved.getSize());

        juce::MemoryBlock savedAgain;
        second->getStateInformation (savedAgain);
        if (plugIn)
        {
            EXPECT_TRUE (rackDocumentWithoutDescriptionTimes (saved).contains ("SLOT_3"));
            EXPECT_EQ (rackDocumentWithoutDescriptionTimes (saved), rackDocumentWithoutDescriptionTimes (savedAgain));
        }
        else
        {
            EXPECT_EQ (saved, savedAgain);
        }

        for (int i = 0; i < rackParameterCount(); ++i)
            EXPECT_EQ (second->getParameters()[i]->getCurrentValueAsText(),
                       first->getParameters()[i]->getCurrentValueAsText()) << i;

        if (plugIn)
        {
            makeNeutral (*second, 44100.0, 512);
            EXPECT_LT (worstDifferenceFromTheDelayedInput (*second, 44100.0, { 512 }, juce::Decibels::decibelsToGain (probeGainDb)), 3.0e-4f);
            second->releaseResources();
        }
    }
}

TEST (RackBundle, BusesCanBeDisabledAndRestored)
{
    auto plugin = loadBundle (rackBundle);
    ASSERT_NE (plugin, nullptr);
    // Kept unchanged, both as the base for each variation and for restoring the buses at the end.
    const auto original = plugin->getBusesLayout();

    auto noInput = original;
    noInput.inputBuses.getReference (0) = juce::AudioChannelSet::disabled();
    EXPECT_TRUE (plugin->setBusesLayout (noInput));
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 0);

    plugin->prepareToPlay (48000.0, 256);
    // Still two channels, because the output bus stays stereo when the input is off.
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    buffer.clear();
    plugin->processBlock (buffer, midi);
    EXPECT_TRUE (allFiniteAndNormal (buffer));
    // Released before the bus layout changes again, as JUCE expects a layout change while the
    // plug-in is not prepared.
    plugin->releaseResources();

    auto mono = original;
    mono.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
    mono.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    EXPECT_FALSE (plugin->setBusesLayout (mono));

    // The input is still disabled here, as the mono request was refused, so this has to bring both
    // channels back.
    EXPECT_TRUE (plugin->setBusesLayout (original));
    EXPECT_EQ (plugin->getTotalNumInputChannels(), 2);
    EXPECT_EQ (plugin->getTotalNumOutputChannels(), 2);
}

TEST (RackBundle, FindsItsScanHelperInTheBuildTreeAndOnceInstalled)
{
    // Installed the way scripts/build.sh installs it: the bundle folder copied whole.
    const auto vst3Folder = privateHome().getChildFile (".vst3");
    // The folder must exist before the copy: cp puts the bundle inside an existing folder, but
    // would otherwise turn the target name itself into the bundle.
    ASSERT_TRUE (vst3Folder.createDirectory());
    juce::ChildProcess copy;
    ASSERT_TRUE (copy.start (juce::StringArray { "cp", "-r", rackBundle, vst3Folder.getFullPathName() }));
    // The exit code means something only once the process has ended, so the wait comes first.
    ASSERT_TRUE (copy.waitForProcessToFinish (30000));
    ASSERT_EQ (copy.getExitCode(), 0u);
    const auto installed = vst3Folder.getChildFile ("zMox Deza.vst3");

    for (const auto& bundle : { juce::File (rackBundle), installed })
    {
        SCOPED_TRACE (bundle.getFullPathName());
        // Each bundle is paired with the helper inside its own folder, so the installed copy is
        // checked against its own helper and not the one in the build tree.
        expectTheRackFindsAndRunsItsScanHelper ([&] { return loadBundle (bundle.getFullPathName()); },
                                                bundle.getChildFile ("Contents/x86_64-linux").getChildFile (zmox::ScanHelperProcess::programName));
    }
}

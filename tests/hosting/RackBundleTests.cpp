// The rack as a DAW sees it: the built bundle loaded through JUCE's VST3 host.

#include "core/RackParameters.h"
#include "support/BundleLoader.h"
#include "support/RackTestUtils.h"
#include "support/ScanHelperChecks.h"
#include "support/UserFolders.h"
#include "hosting/ScanHelper.h"

#include <gtest/gtest.h>

using namespace rack_test;

namespace
{
    const juce::String rackBundle = ZMOX_RACK_BUNDLE;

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
        // Sized for the largest request in this file, a maximum of 1024 prepared at four times its
        // length. Longer sizes would run past the end of the view made below.
        juce::AudioBuffer<float> buffer (2, 4096);
        juce::MidiBuffer midi;
        SineSource sine { 997.0, 0.5, rate };
        auto& params = plugin.getParameters();

        for (auto n : sizes)
        {
            // Three random parameters move before each block. The index stops at 68, so the
            // parameters added by the wrapper, such as its bypass, are left alone.
            if (automate)
                for (int k = 0; k < 3; ++k)
                    params[random.nextInt (69)]->setValue (random.nextFloat());

            // A view of the first n samples of the big buffer, so changing the block size
            // allocates no new audio memory.
            juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, n);
            sine.fill (view);
            plugin.processBlock (view, midi);
            // A failure leaves only this helper; the calling test carries on with its next step.
            // The prepared maximum is passed in just for this message.
            ASSERT_TRUE (allFiniteAndNormal (view)) << "rate " << rate << " block " << n << " prepared " << maxBlock;
        }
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

    // The expected values come from a processor built directly in the test, so they follow the
    // rack's own definitions without a second table to maintain.
    ZMoxRackProcessor reference;
    const auto& ours = reference.getParameters();
    const auto& hosted = plugin->getParameters();
    // Fatal on purpose, since the loop below indexes the first 69 entries.
    ASSERT_GE (hosted.size(), 69);

    for (int i = 0; i < 69; ++i)
    {
        auto* expected = dynamic_cast<juce::RangedAudioParameter*> (ours[i]);
        auto* seen = dynamic_cast<juce::HostedAudioProcessorParameter*> (hosted[i]);
        ASSERT_NE (seen, nullptr);
        SCOPED_TRACE (expected->getParameterID());

        // Comparing by position as well as by id pins the order, so a reordered parameter fails
        // even if its id is still offered.
        EXPECT_EQ (seen->getParameterID(), hostIdFor (expected->getParameterID()));
        EXPECT_EQ (seen->getName (100), expected->getName (100));
        EXPECT_NEAR (seen->getDefaultValue(), expected->getDefaultValue(), 1e-6f);
        EXPECT_EQ (seen->isAutomatable(), expected->isAutomatable());
        EXPECT_EQ (seen->getNumSteps(), expected->getNumSteps());
        EXPECT_EQ (seen->getText (0.0f, 100), expected->getText (0.0f, 100));
        EXPECT_EQ (seen->getText (1.0f, 100), expected->getText (1.0f, 100));
    }

    // The index is taken from the reference processor and used on the hosted list, which works
    // because the loop above has matched the two position by position.
    for (auto* id : { "quality", "preampTrim", "busCompMix", "busCompScHpf" })
        EXPECT_FALSE (hosted[reference.getParameterTree().getParameter (id)->getParameterIndex()]->isAutomatable()) << id;

    // Validators reject a program list with an unnamed program.
    for (int i = 0; i < plugin->getNumPrograms(); ++i)
        EXPECT_FALSE (plugin->getProgramName (i).isEmpty()) << i;

    // Whatever the wrapper adds comes after the rack's own set; only its bypass is automatable.
    for (int i = 69; i < hosted.size(); ++i)
        if (hosted[i]->isAutomatable())
        {
            EXPECT_EQ (hosted[i], plugin->getBypassParameter()) << hosted[i]->getName (100);
        }
}

TEST (RackBundle, ProcessesEveryRateAndBlockSizeWithFiniteNormalOutput)
{
    // A fixed seed repeats the same sizes and parameter moves on each run, so a failure can be
    // reproduced.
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
            // The first 15 sizes are the fixed ones, cut to the maximum: with 64, the entry 100
            // becomes 64. The other 25 are random, from 1 up to the maximum.
            for (int k = 0; k < 40; ++k)
                sizes.push_back (k < (int) fixedSizes.size() ? juce::jmin (fixedSizes[(size_t) k], maxBlock)
                                                             : 1 + random.nextInt (maxBlock));
            processBlocks (*plugin, rate, maxBlock, sizes, random, true);
            plugin->releaseResources();

            // A VST3 host may not exceed the prepared maximum (the wrapper's own scratch
            // buffers are sized to it); a host that wants longer blocks prepares again.
            plugin->setRateAndBufferSizeDetails (rate, maxBlock * 4);
            plugin->prepareToPlay (rate, maxBlock * 4);
            // With a maximum of 64 this prepares for 256 and runs 128, 256 and 3 samples, so a
            // full block is followed at once by a very short one.
            processBlocks (*plugin, rate, maxBlock * 4, { maxBlock * 2, maxBlock * 4, 3 }, random, true);
            plugin->releaseResources();
        }
    }
}

TEST (RackBundle, StateSurvivesARoundTripByteForByte)
{
    auto first = loadBundle (rackBundle);
    ASSERT_NE (first, nullptr);

    juce::Random random (99);
    // The index test keeps the wrapper's own parameters out, so only the rack's are randomised.
    for (auto* p : first->getParameters())
        if (p->getParameterIndex() < 69)
            p->setValue (random.nextFloat());

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    // Without this, two empty states would compare equal below and prove nothing.
    ASSERT_GT (saved.getSize(), 0u);

    auto second = loadBundle (rackBundle);
    ASSERT_NE (second, nullptr);
    second->setStateInformation (saved.getData(), (int) saved.getSize());

    juce::MemoryBlock savedAgain;
    second->getStateInformation (savedAgain);
    EXPECT_EQ (saved, savedAgain);

    // Equal bytes show what the plug-in stores; the texts show that the values the host reads have
    // followed it.
    for (int i = 0; i < 69; ++i)
        EXPECT_EQ (second->getParameters()[i]->getCurrentValueAsText(),
                   first->getParameters()[i]->getCurrentValueAsText()) << i;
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

// The rack's LV2 build as an LV2 host sees it: loaded through JUCE's LV2 host, side by side
// with the VST3 build, since both wrap the same processor and must behave as one plug-in.

#include "core/RackParameters.h"
#include "editor/EditorTestSupport.h"
#include "hosting/ScanHelper.h"
#include "support/BundleLoader.h"
#include "support/RackTestUtils.h"
#include "support/ScanHelperChecks.h"
#include "support/ToolRun.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <functional>
#include <map>

using namespace rack_test;

namespace
{
    const juce::File lv2Bundle { ZMOX_RACK_LV2_BUNDLE };
    const juce::String lv2Uri = ZMOX_RACK_LV2_URI;
    const juce::String vst3Bundle = ZMOX_RACK_BUNDLE;
    // JUCE's LV2 host names a patch parameter "des:" and its property URI, which JUCE's LV2
    // plug-ins make of the plug-in's URI and the parameter's id.
    const juce::String lv2ParameterPrefix = "des:" + lv2Uri + ":";
    const int rackParameterCount = (int) zmox::parameterTable().size();

    struct Build
    {
        const char* name;
        std::function<std::unique_ptr<juce::AudioPluginInstance> (double, int)> load;
    };

    const Build builds[] = {
        { "VST3", [] (double rate, int block) { return loadBundle (vst3Bundle, rate, block); } },
        { "LV2",  [] (double rate, int block) { return loadLv2 (lv2Bundle, lv2Uri, rate, block); } },
    };

    /** A hosted parameter by the rack's id: VST3 hashes it, LV2 makes a URI of it. */
    juce::AudioProcessorParameter* hostedParameter (juce::AudioPluginInstance& plugin, const juce::String& id)
    {
        const auto vst3Id = juce::String ((juce::uint32) id.hashCode() & 0x7fffffffu);

        for (auto* p : plugin.getParameters())
            if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
                if (hosted->getParameterID() == vst3Id || hosted->getParameterID() == lv2ParameterPrefix + id)
                    return p;

        return nullptr;
    }

    /** The parameters hosts show by label: the choices and the on/off switches. */
    std::vector<const zmox::ParameterSpec*> labelledParameters()
    {
        std::vector<const zmox::ParameterSpec*> result;
        for (const auto& spec : zmox::parameterTable())
            if (spec.kind != zmox::ParameterSpec::Kind::number)
                result.push_back (&spec);
        return result;
    }

    /**
        The label a hosted parameter gives each of its steps, lowest first (JUCE's VST3 host
        answers getAllValueStrings with nothing, so the steps are asked one by one).
    */
    juce::StringArray labelsOf (const juce::AudioProcessorParameter& hosted)
    {
        juce::StringArray labels;
        const int steps = hosted.getNumSteps();
        for (int i = 0; i < steps; ++i)
            labels.add (hosted.getText ((float) i / (float) juce::jmax (1, steps - 1), 100));
        return labels;
    }

    /** One parameter of the LV2 build as Debian's lilv reads the bundle. */
    struct ReadParameter
    {
        float minimum = -1.0f, maximum = -1.0f, defaultValue = -1.0f;
        std::map<float, juce::String> labelAt;

        /** "value label; " for each scale point, lowest value first. */
        juce::String points() const
        {
            juce::String text;
            for (const auto& [value, label] : labelAt)
                text << juce::String (value) << " " << label << "; ";
            return text;
        }
    };

    /**
        The LV2 build's parameters by the rack's id, read by lilv with the bundle alone on
        LV2_PATH, so that nothing installed on the machine can answer in its place.
    */
    juce::StringArray describeWithLilv()
    {
        const auto folder = privateHome().getChildFile ("lv2-path-with-the-rack-alone");
        const auto logs = privateHome().getChildFile ("lilv-logs");
        folder.deleteRecursively();
        EXPECT_TRUE (folder.createDirectory());
        EXPECT_TRUE (logs.createDirectory());
        EXPECT_TRUE (lv2Bundle.createSymbolicLink (folder.getChildFile (lv2Bundle.getFileName()), true));

        const auto run = runTool ("/usr/bin/env", { "LV2_PATH=" + folder.getFullPathName(), ZMOX_LILV_DESCRIBE, lv2Uri }, logs);
        EXPECT_EQ (run.exitCode, 0) << run.err;

        folder.deleteRecursively();
        logs.deleteRecursively();
        return juce::StringArray::fromLines (run.out);
    }

    std::map<juce::String, ReadParameter> readByLilv()
    {
        std::map<juce::String, ReadParameter> parameters;
        const auto number = [] (const juce::String& text) { return text == "none" ? -1.0f : text.getFloatValue(); };

        for (const auto& line : describeWithLilv())
        {
            const auto fields = juce::StringArray::fromTokens (line, "\t", "");
            if (fields.size() < 4 || (fields[0] != "parameter" && fields[0] != "point"))
                continue;

            auto& parameter = parameters[fields[1].fromFirstOccurrenceOf (lv2Uri + ":", false, false)];

            if (fields[0] == "parameter" && fields.size() == 5)
            {
                parameter.minimum = number (fields[2]);
                parameter.maximum = number (fields[3]);
                parameter.defaultValue = number (fields[4]);
            }
            else if (fields[0] == "point")
            {
                parameter.labelAt[number (fields[2])] = fields[3];
            }
        }

        return parameters;
    }

    /**
        Sets parameters at the ends of their ranges, which every host normalises alike, and runs a
        block: an LV2 plug-in receives parameter changes with the audio. Call it prepared.
    */
    void setEnds (juce::AudioPluginInstance& plugin, std::initializer_list<std::pair<const char*, float>> settings)
    {
        for (const auto& [id, normalised] : settings)
        {
            auto* p = hostedParameter (plugin, id);
            ASSERT_NE (p, nullptr) << id;
            p->setValueNotifyingHost (normalised);
        }

        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        buffer.clear();
        plugin.processBlock (buffer, midi);
    }

    /**
        Runs a block of silence, and delivers what it posted. An LV2 plug-in hears of settings and
        tells its latency and parameters with the audio; JUCE's VST3 host learns of changes in
        messages of its own, so what a test reads after this is waited for.
    */
    void runABlock (juce::AudioPluginInstance& plugin, int block)
    {
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        buffer.clear();
        plugin.processBlock (buffer, midi);
        EXPECT_TRUE (pumpUntilPostedMessagesDelivered());
    }
}

TEST (RackLv2, DescribesItselfAsTheStereoRackEffectUnderItsAbsoluteUri)
{
    // The manifest names the absolute URI, so the plug-in stays the same one wherever the
    // bundle is installed.
    const auto manifest = lv2Bundle.getChildFile ("manifest.ttl").loadFileAsString();
    EXPECT_TRUE (manifest.contains ("<" + lv2Uri + ">")) << manifest;

    const auto description = describeLv2 (lv2Bundle, lv2Uri);
    ASSERT_TRUE (description.has_value()) << lv2Bundle.getFullPathName();
    EXPECT_EQ (description->name, "zMox Deza");
    EXPECT_EQ (description->pluginFormatName, "LV2");
    EXPECT_EQ (description->fileOrIdentifier, lv2Uri);
    EXPECT_FALSE (description->isInstrument);
    EXPECT_EQ (description->numInputChannels, 2);
    EXPECT_EQ (description->numOutputChannels, 2);

    auto plugin = loadLv2 (lv2Bundle, lv2Uri);
    ASSERT_NE (plugin, nullptr);
    EXPECT_EQ (plugin->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (plugin->getMainBusNumOutputChannels(), 2);
    EXPECT_TRUE (plugin->hasEditor());
}

TEST (RackLv2, DescribesExactlyTheParametersTheRackDoesNotAutomateAsNotAutomatic)
{
    // JUCE's LV2 host treats every parameter as automatable, so the description an LV2 host
    // such as Ardour reads is where the flag must be.
    const auto description = lv2Bundle.getChildFile ("dsp.ttl").loadFileAsString();
    ASSERT_TRUE (description.isNotEmpty());

    ZMoxRackProcessor reference;
    int marked = 0;
    for (auto* parameter : reference.getParameters())
    {
        auto* ours = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        ASSERT_NE (ours, nullptr);
        SCOPED_TRACE (ours->getParameterID());

        const auto opening = "plug:" + ours->getParameterID() + "\n\ta lv2:Parameter ;\n";
        const int at = description.indexOf (opening);
        ASSERT_GE (at, 0);
        const auto block = description.substring (at, description.indexOf (at, "\n\n"));

        EXPECT_EQ (block.contains ("pprop:notAutomatic"), ! ours->isAutomatable());
        marked += ours->isAutomatable() ? 0 : 1;
    }

    EXPECT_EQ (marked, 4);
}

TEST (RackLv2, AnLv2ReaderOutsideJuceSeesTheRackByItsUriWithItsPortsAndEveryParameterInItsRange)
{
    // What a host that is not built on JUCE reads of the bundle, through Debian's lilv.
    const auto lines = describeWithLilv();
    juce::StringArray ports;
    for (const auto& line : lines)
    {
        const auto fields = juce::StringArray::fromTokens (line, "\t", "");
        if (fields[0] == "port" && fields.size() == 5)
            ports.add (fields[3] + " " + fields[4]);
    }
    EXPECT_TRUE (lines.contains (juce::String ("plugin\t") + lv2Uri + "\tzMox Deza"));

    // A stereo effect: two audio ports each way, the parameters and MIDI on atom ports.
    const auto count = [&ports] (const char* what) { int n = 0; for (auto& p : ports) n += p == what ? 1 : 0; return n; };
    EXPECT_EQ (count ("audio input"), 2) << ports.joinIntoString (", ");
    EXPECT_EQ (count ("audio output"), 2) << ports.joinIntoString (", ");
    EXPECT_GE (count ("atom input"), 1) << ports.joinIntoString (", ");
    EXPECT_EQ (count ("cv input") + count ("cv output") + count ("other input") + count ("other output"), 0) << ports.joinIntoString (", ");

    // Every parameter of the rack, in the range and at the default the rack gives it.
    const auto read = readByLilv();
    EXPECT_EQ (read.size(), zmox::parameterTable().size());
    for (const auto& spec : zmox::parameterTable())
    {
        SCOPED_TRACE (spec.id);
        const auto found = read.find (spec.id);
        ASSERT_NE (found, read.end()) << "lilv does not see the parameter";
        const auto tolerance = 1.0e-5f * juce::jmax (1.0f, spec.high - spec.low);
        const bool choice = spec.kind == zmox::ParameterSpec::Kind::choice;
        const bool toggle = spec.kind == zmox::ParameterSpec::Kind::toggle;
        EXPECT_NEAR (found->second.minimum, choice || toggle ? 0.0f : spec.low, tolerance);
        EXPECT_NEAR (found->second.maximum, choice ? (float) spec.lastChoice() : toggle ? 1.0f : spec.high, tolerance);
        EXPECT_NEAR (found->second.defaultValue, spec.defaultValue, tolerance);
    }
}

TEST (RackLv2, AnLv2ReaderFindsEveryChoiceLabelAtItsIndexAndTheDefaultLabelledAsInTheVst3Build)
{
    // A host that labels values from the description, as lilv reads it, finds a choice's label
    // at the value the range gives that choice: index i of a choice is the value i. Scale
    // points at normalised values (0, 0.5, 1 within a range of 0 to 2) label the default
    // Studio tier "Master" and leave the real Master without a label.
    const auto read = readByLilv();
    auto vst3 = loadBundle (vst3Bundle);
    ASSERT_NE (vst3, nullptr);

    for (const auto* spec : labelledParameters())
    {
        SCOPED_TRACE (spec->id);
        auto* shown = hostedParameter (*vst3, spec->id);
        ASSERT_NE (shown, nullptr);
        const auto labels = labelsOf (*shown);
        ASSERT_GE (labels.size(), 2);

        const auto found = read.find (spec->id);
        ASSERT_NE (found, read.end());
        const auto& seen = found->second;
        EXPECT_EQ (seen.minimum, 0.0f);
        EXPECT_EQ (seen.maximum, (float) (labels.size() - 1));

        juce::String expected;
        for (int i = 0; i < labels.size(); ++i)
            expected << juce::String ((float) i) << " " << labels[i] << "; ";
        EXPECT_EQ (seen.points(), expected);

        const auto atDefault = seen.labelAt.find (seen.defaultValue);
        EXPECT_EQ (atDefault != seen.labelAt.end() ? atDefault->second : "no label at " + juce::String (seen.defaultValue),
                   shown->getText (shown->getDefaultValue(), 100));
    }
}

TEST (RackLv2, JucesLv2HostLabelsEveryChoiceAsTheVst3BuildDoes)
{
    // JUCE's LV2 host names a value by its nearest scale point, within the described range.
    auto lv2 = loadLv2 (lv2Bundle, lv2Uri);
    auto vst3 = loadBundle (vst3Bundle);
    ASSERT_NE (lv2, nullptr);
    ASSERT_NE (vst3, nullptr);

    for (const auto* spec : labelledParameters())
    {
        SCOPED_TRACE (spec->id);
        auto* seen = hostedParameter (*lv2, spec->id);
        auto* shown = hostedParameter (*vst3, spec->id);
        ASSERT_NE (seen, nullptr);
        ASSERT_NE (shown, nullptr);

        EXPECT_EQ (labelsOf (*seen).joinIntoString ("; "), labelsOf (*shown).joinIntoString ("; "));
        EXPECT_EQ (seen->getText (seen->getDefaultValue(), 100), shown->getText (shown->getDefaultValue(), 100));
    }

    // The defaults as the panel shows them, so that both builds cannot agree on a wrong label.
    const std::pair<const char*, const char*> panelDefaults[] = {
        { "quality", "Studio" }, { "busCompRatio", "4:1" }, { "busCompAttack", "1" }, { "busCompRelease", "600" },
    };
    for (const auto& [id, label] : panelDefaults)
    {
        auto* seen = hostedParameter (*lv2, id);
        ASSERT_NE (seen, nullptr) << id;
        EXPECT_EQ (seen->getText (seen->getDefaultValue(), 100), label) << id;
    }
}

TEST (RackLv2, AChoiceMadeByItsLabelInJucesLv2HostIsTheChoiceTheRackTakes)
{
    // The host sends a label's scale point value, in the described range; JUCE's wrapper maps
    // that range onto the parameter's own, so the label picked and the choice the rack plays
    // are one.
    auto plugin = loadLv2 (lv2Bundle, lv2Uri);
    ASSERT_NE (plugin, nullptr);
    plugin->prepareToPlay (44100.0, 512);

    ZMoxRackProcessor reference;
    const auto parameters = labelledParameters();
    int mostChoices = 0;
    for (const auto* spec : parameters)
        mostChoices = juce::jmax (mostChoices, reference.getParameterTree().getParameter (spec->id)->getNumSteps());

    // Round k picks choice k (wrapping) of every parameter at once, so every choice is picked.
    for (int round = 0; round < mostChoices; ++round)
    {
        SCOPED_TRACE (testing::Message() << "round " << round);

        for (const auto* spec : parameters)
        {
            auto* seen = hostedParameter (*plugin, spec->id);
            ASSERT_NE (seen, nullptr) << spec->id;
            const auto labels = reference.getParameterTree().getParameter (spec->id)->getAllValueStrings();
            seen->setValueNotifyingHost (seen->getValueForText (labels[round % labels.size()]));
        }

        runABlock (*plugin, 512);
        juce::MemoryBlock saved;
        plugin->getStateInformation (saved);
        const auto rackBytes = pluginBytesInLv2State (saved);
        ASSERT_GT (rackBytes.getSize(), 0u);
        reference.setStateInformation (rackBytes.getData(), (int) rackBytes.getSize());

        for (const auto* spec : parameters)
        {
            auto* taken = dynamic_cast<juce::RangedAudioParameter*> (reference.getParameterTree().getParameter (spec->id));
            ASSERT_NE (taken, nullptr) << spec->id;
            const int choices = taken->getNumSteps();
            EXPECT_EQ ((int) std::lround (taken->convertFrom0to1 (taken->getValue())), round % choices) << spec->id;
        }
    }

    plugin->releaseResources();
}

TEST (RackLv2, ItsLibraryCannotBeUnloadedUnderARunningThread)
{
    // An LV2 host unloads a library with its last instance; JUCE's timer thread inside the
    // rack's could outlive that and run unmapped code (seen as a crash in a later test, several
    // LV2 loads later). The library asks the loader never to unmap it.
    const auto library = lv2Bundle.getChildFile ("libzMox Deza.so").getFullPathName();
    auto plugin = loadLv2 (lv2Bundle, lv2Uri);
    ASSERT_NE (plugin, nullptr);

    void* handle = dlopen (library.toRawUTF8(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE (handle, nullptr);
    link_map* map = nullptr;
    ASSERT_EQ (dlinfo (handle, RTLD_DI_LINKMAP, &map), 0);

    bool nodelete = false;
    for (auto* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry)
        if (entry->d_tag == DT_FLAGS_1)
            nodelete = (entry->d_un.d_val & DF_1_NODELETE) != 0;

    dlclose (handle);
    EXPECT_TRUE (nodelete);
}

TEST (RackLv2, OffersTheRacksParametersWithTheirNamesRangesAndDefaults)
{
    auto plugin = loadLv2 (lv2Bundle, lv2Uri);
    ASSERT_NE (plugin, nullptr);

    ZMoxRackProcessor reference;
    const auto& ours = reference.getParameters();
    ASSERT_EQ (ours.size(), rackParameterCount);

    // Every one of the rack's parameters, and nothing of the rack's besides them.
    int hostedRackParameters = 0;
    for (auto* p : plugin->getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            hostedRackParameters += hosted->getParameterID().startsWith (lv2ParameterPrefix) ? 1 : 0;
    EXPECT_EQ (hostedRackParameters, rackParameterCount);

    for (auto* parameter : ours)
    {
        auto* expected = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        ASSERT_NE (expected, nullptr);
        SCOPED_TRACE (expected->getParameterID());

        auto* seen = hostedParameter (*plugin, expected->getParameterID());
        ASSERT_NE (seen, nullptr);
        EXPECT_EQ (seen->getName (100), expected->getName (100));
        EXPECT_EQ (seen->isDiscrete(), expected->isDiscrete());

        // An LV2 host normalises linearly over the declared range, so the range and the
        // default compare as real values.
        const auto& range = expected->getNormalisableRange();
        const auto realDefault = range.start + seen->getDefaultValue() * (range.end - range.start);
        EXPECT_NEAR (realDefault, expected->convertFrom0to1 (expected->getDefaultValue()),
                     1.0e-4f * juce::jmax (1.0f, range.end - range.start));

        if (expected->isDiscrete())
        {
            EXPECT_EQ (seen->getNumSteps(), expected->getNumSteps());
        }
        else
        {
            EXPECT_NEAR (seen->getValueForText (juce::String (range.start)), 0.0f, 1.0e-5f);
            EXPECT_NEAR (seen->getValueForText (juce::String (range.end)), 1.0f, 1.0e-5f);
        }
    }
}

TEST (RackLv2, BothBuildsPlayAtUnityWithTheStagesNeutral)
{
    // At Eco with the colouring stages bypassed, the rack is the input, delayed by what it
    // reports, in either build.
    constexpr double rate = 48000.0;
    constexpr int block = 512;

    for (const auto& build : builds)
    {
        SCOPED_TRACE (build.name);
        auto plugin = build.load (rate, block);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (rate, block);
        setEnds (*plugin, { { "quality", 0.0f }, { "preampBypass", 1.0f }, { "consoleBypass", 1.0f } });

        // A host prepares again before playing; the LV2 host re-creates the plug-in from its state.
        plugin->releaseResources();
        plugin->prepareToPlay (rate, block);

        std::vector<float> in, out;
        juce::Random random (7);
        for (int i = 0; i < 12 * block; ++i)
            in.push_back (0.2f * (random.nextFloat() - 0.5f));

        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        for (size_t start = 0; start < in.size(); start += block)
        {
            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, in.data() + start, block);
            plugin->processBlock (buffer, midi);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        }

        const auto latency = (size_t) plugin->getLatencySamples();
        float worst = 0.0f;
        for (size_t i = 4 * block; i < out.size(); ++i)
            worst = std::max (worst, std::abs (out[i] - in[i - latency]));
        EXPECT_LT (worst, 3.0e-4f) << "latency " << latency;
        plugin->releaseResources();
    }
}

TEST (RackLv2, BothBuildsSoundAlikeWithEveryStageColouringAndTheDrivesMovingWhileTheyPlay)
{
    // The same unit and settings in either build, every colouring stage on at Studio, the
    // drives swept block by block as a host's automation would: the two renders agree. The unit
    // travels from one build to the other in the project, so the noise floor is the same too.
    constexpr double rate = 48000.0;
    constexpr int block = 512, blocks = 64, settledBlocks = 36;

    // The project: choices at their ends or halves and toggles, which every host normalises alike.
    auto author = builds[0].load (rate, block);
    ASSERT_NE (author, nullptr);
    author->prepareToPlay (rate, block);
    setEnds (*author, { { "quality", 0.5f }, { "preampMode", 1.0f }, { "summingMode", 1.0f },
                        { "busEqBypass", 0.0f }, { "busEqLowGain", 0.75f }, { "busCompBypass", 0.0f },
                        { "busSatBypass", 0.0f }, { "busSatMode", 1.0f }, { "consoleMode", 1.0f }, { "globalMix", 0.5f } });
    const auto project = hostedRackState (*author);

    // Opened in either build alike: restored, then prepared to play.
    auto vst3 = builds[0].load (rate, block);
    auto lv2 = builds[1].load (rate, block);
    ASSERT_NE (vst3, nullptr);
    ASSERT_NE (lv2, nullptr);
    ASSERT_TRUE (setHostedRackState (*vst3, project));
    ASSERT_TRUE (setHostedLv2PluginState (*lv2, project));
    for (auto* plugin : { vst3.get(), lv2.get() })
        plugin->prepareToPlay (rate, block);

    std::array<std::vector<float>, 2> outputs;
    juce::Random random (11);
    std::vector<float> input ((size_t) (blocks * block));
    for (auto& x : input)
        x = 0.3f * (random.nextFloat() - 0.5f);

    for (size_t b = 0; b < 2; ++b)
    {
        auto& plugin = b == 0 ? *vst3 : *lv2;
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;

        for (int k = 0; k < blocks; ++k)
        {
            const float sweep = (float) k / (float) (blocks - 1);
            for (auto* id : { "preampDrive", "busSatDrive", "consoleDrive" })
                hostedParameter (plugin, id)->setValue (0.2f + 0.6f * sweep);

            for (int ch = 0; ch < 2; ++ch)
                buffer.copyFrom (ch, 0, input.data() + k * block, block);
            plugin.processBlock (buffer, midi);
            outputs[b].insert (outputs[b].end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + block);
        }
    }

    // The drives and colour change the signal far beyond the tolerance: a build that ignored
    // the moves, or ran a stage the other does not, shows. The LV2 build's first blocks after a
    // project opens differ from the VST3 build's by up to about 0.016 (JUCE's LV2 wrapper, unlike
    // its VST3 one, prepares the rack before the host restores the project into it), and the
    // compressor's envelope carries that for a few hundred milliseconds: the renders are held
    // together from then on.
    float difference = 0.0f, change = 0.0f;
    for (size_t i = (size_t) (settledBlocks * block); i < input.size(); ++i)
    {
        difference = std::max (difference, std::abs (outputs[0][i] - outputs[1][i]));
        change = std::max (change, std::abs (outputs[0][i] - input[i]));
    }
    EXPECT_GT (change, 0.05f) << "the stages did not colour the signal";
    EXPECT_LT (difference, 1.0e-5f);

    vst3->releaseResources();
    lv2->releaseResources();
    author->releaseResources();
}

TEST (RackLv2, StateSurvivesARoundTripThroughAFreshInstance)
{
    auto first = loadLv2 (lv2Bundle, lv2Uri);
    ASSERT_NE (first, nullptr);
    first->prepareToPlay (44100.0, 512);

    juce::Random random (99);
    for (auto* p : first->getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            if (hosted->getParameterID().startsWith (lv2ParameterPrefix))
                p->setValueNotifyingHost (random.nextFloat());
    runABlock (*first, 512);

    juce::MemoryBlock saved;
    first->getStateInformation (saved);
    const auto rackBytes = pluginBytesInLv2State (saved);
    ASSERT_GT (rackBytes.getSize(), 0u) << saved.toString();

    auto second = loadLv2 (lv2Bundle, lv2Uri);
    ASSERT_NE (second, nullptr);
    second->prepareToPlay (44100.0, 512);
    second->setStateInformation (saved.getData(), (int) saved.getSize());

    // The rack inside holds exactly what was saved.
    juce::MemoryBlock savedAgain;
    second->getStateInformation (savedAgain);
    EXPECT_EQ (pluginBytesInLv2State (savedAgain), rackBytes);

    // The host's parameters follow the restored rack: they read what the same bytes give the
    // processor in-process.
    ZMoxRackProcessor reference;
    reference.setStateInformation (rackBytes.getData(), (int) rackBytes.getSize());
    const auto seenMatches = [&] (juce::RangedAudioParameter& expected, const juce::AudioProcessorParameter& seen)
    {
        const auto& range = expected.getNormalisableRange();
        const auto real = expected.convertFrom0to1 (expected.getValue());
        return std::abs (range.start + seen.getValue() * (range.end - range.start) - real)
                   <= 1.0e-4f * juce::jmax (1.0f, range.end - range.start);
    };
    runABlock (*second, 512);
    EXPECT_TRUE (pumpUntil ([&]
    {
        for (auto* parameter : reference.getParameters())
        {
            auto* expected = dynamic_cast<juce::RangedAudioParameter*> (parameter);
            auto* seen = hostedParameter (*second, expected->getParameterID());
            if (seen != nullptr && ! seenMatches (*expected, *seen))
                return false;
        }
        return true;
    }));

    int changed = 0;
    for (auto* parameter : reference.getParameters())
    {
        auto* expected = dynamic_cast<juce::RangedAudioParameter*> (parameter);
        auto* seen = hostedParameter (*second, expected->getParameterID());
        ASSERT_NE (seen, nullptr) << expected->getParameterID();

        const auto& range = expected->getNormalisableRange();
        const auto real = expected->convertFrom0to1 (expected->getValue());
        EXPECT_NEAR (range.start + seen->getValue() * (range.end - range.start), real,
                     1.0e-4f * juce::jmax (1.0f, range.end - range.start)) << expected->getParameterID();
        changed += std::abs (expected->getValue() - expected->getDefaultValue()) > 1.0e-3f ? 1 : 0;
    }
    EXPECT_GT (changed, 30);
}

TEST (RackLv2, AProjectSavedByOneBuildRestoresTheSameRackInTheOther)
{
    struct Case { const Build& from; const Build& to; };
    for (const auto& c : { Case { builds[0], builds[1] }, Case { builds[1], builds[0] } })
    {
        SCOPED_TRACE (juce::String (c.from.name) + " to " + c.to.name);
        const bool fromLv2 = juce::String (c.from.name) == "LV2";

        auto source = c.from.load (44100.0, 512);
        ASSERT_NE (source, nullptr);
        source->prepareToPlay (44100.0, 512);
        setEnds (*source, { { "quality", 1.0f }, { "preampBypass", 1.0f }, { "busCompBypass", 0.0f }, { "outputTrim", 0.0f } });

        juce::MemoryBlock sourceState;
        source->getStateInformation (sourceState);
        const auto rackBytes = fromLv2 ? pluginBytesInLv2State (sourceState) : hostedRackState (*source);
        ASSERT_GT (rackBytes.getSize(), 0u);

        auto target = c.to.load (44100.0, 512);
        ASSERT_NE (target, nullptr);
        target->prepareToPlay (44100.0, 512);
        ASSERT_TRUE (fromLv2 ? setHostedRackState (*target, rackBytes) : setHostedLv2PluginState (*target, rackBytes));

        juce::MemoryBlock targetState;
        target->getStateInformation (targetState);
        // The rack's own document, compared as a document: JUCE's VST3 wrapper keeps data of its
        // own after the rack's bytes.
        const auto restored = fromLv2 ? hostedRackState (*target) : pluginBytesInLv2State (targetState);
        const auto saved = juce::AudioProcessor::getXmlFromBinary (rackBytes.getData(), (int) rackBytes.getSize());
        const auto reopened = juce::AudioProcessor::getXmlFromBinary (restored.getData(), (int) restored.getSize());
        ASSERT_NE (saved, nullptr);
        ASSERT_NE (reopened, nullptr);
        EXPECT_TRUE (reopened->isEquivalentTo (saved.get(), false)) << reopened->toString() << "\n" << saved->toString();

        // The settings are live in the other build, not only carried along.
        const std::initializer_list<const char*> ids { "quality", "preampBypass", "busCompBypass", "outputTrim" };
        runABlock (*target, 512);
        EXPECT_TRUE (pumpUntil ([&]
        {
            for (auto* id : ids)
            {
                auto* p = hostedParameter (*target, id);
                if (p != nullptr && std::abs (p->getValue() - hostedParameter (*source, id)->getValue()) > 1.0e-5f)
                    return false;
            }
            return true;
        }));
        for (auto* id : ids)
        {
            auto* p = hostedParameter (*target, id);
            ASSERT_NE (p, nullptr) << id;
            EXPECT_NEAR (p->getValue(), hostedParameter (*source, id)->getValue(), 1.0e-5f) << id;
        }
    }
}

TEST (RackLv2, ReportsTheSameLatencyAsTheVst3BuildAtEveryTier)
{
    constexpr double rate = 48000.0;
    constexpr int block = 256;

    for (float quality : { 0.0f, 0.5f, 1.0f })
    {
        SCOPED_TRACE (testing::Message() << "quality " << quality);

        ZMoxRackProcessor reference;
        auto* q = reference.getParameterTree().getParameter ("quality");
        q->setValueNotifyingHost (quality);
        reference.prepareToPlay (rate, block);
        const int expected = reference.getLatencySamples();

        for (const auto& build : builds)
        {
            SCOPED_TRACE (build.name);
            auto plugin = build.load (rate, block);
            ASSERT_NE (plugin, nullptr);
            plugin->prepareToPlay (rate, block);
            setEnds (*plugin, { { "quality", quality } });
            plugin->releaseResources();
            plugin->prepareToPlay (rate, block);
            runABlock (*plugin, block);
            EXPECT_TRUE (pumpUntil ([&] { return plugin->getLatencySamples() == expected; }));
            EXPECT_EQ (plugin->getLatencySamples(), expected);
        }

        if (quality > 0.0f)
        {
            EXPECT_GT (expected, 0);
        }
    }
}

TEST (RackLv2, FindsTheScanHelperBesideItsOwnSharedObject)
{
    const auto lv2Folder = privateHome().getChildFile (".lv2");

    for (const auto& bundle : { lv2Bundle, lv2Folder.getChildFile (lv2Bundle.getFileName()) })
    {
        SCOPED_TRACE (bundle.getFullPathName());

        // Installed the way scripts/build.sh installs it, the bundle folder copied whole, after
        // the build tree's turn: an LV2 host takes the user's folder first.
        if (bundle != lv2Bundle)
        {
            ASSERT_TRUE (lv2Folder.createDirectory());
            juce::ChildProcess copy;
            ASSERT_TRUE (copy.start (juce::StringArray { "cp", "-r", lv2Bundle.getFullPathName(), lv2Folder.getFullPathName() }));
            ASSERT_TRUE (copy.waitForProcessToFinish (30000));
            ASSERT_EQ (copy.getExitCode(), 0u);
        }

        expectTheRackFindsAndRunsItsScanHelper ([&] { return loadLv2 (bundle, lv2Uri); },
                                                bundle.getChildFile (zmox::ScanHelperProcess::programName));
    }
}

TEST (RackLv2, OpensTheRacksEditorInTheHostsWindow)
{
    // The LV2 build's X11 UI is the rack's own editor, embedded by the host at the editor's size.
    ASSERT_TRUE (editor_test::haveDisplay());

    juce::Rectangle<int> sizes[2];
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE (builds[i].name);
        auto plugin = builds[i].load (44100.0, 512);
        ASSERT_NE (plugin, nullptr);
        plugin->prepareToPlay (44100.0, 512);

        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        editor->addToDesktop (0);
        editor->setVisible (true);
        EXPECT_TRUE (pumpUntil ([&] { return editor->getWidth() >= 100; }));
        sizes[i] = editor->getLocalBounds();
        editor.reset();
        plugin->releaseResources();
    }

    EXPECT_GT (sizes[0].getWidth(), 100);
    EXPECT_EQ (sizes[1], sizes[0]);
}

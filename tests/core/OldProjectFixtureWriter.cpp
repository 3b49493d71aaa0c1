// Writes the files a release leaves in its users' hands, for the old-project tests to restore in
// every later build. Run once per release, on that release's code:
//   ZMOX_WRITE_PROJECT_FIXTURES=v2 xvfb-run -a build/tests/zmox_tests --gtest_filter='OldProjectFixtures.*'
// A folder that exists already is never written again: it is what that release wrote.

#include "core/RackParameters.h"
#include "support/BundleLoader.h"
#include "support/ProbeFx.h"
#include "support/ProjectFixtures.h"
#include "support/RackTestUtils.h"
#include "support/UserFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace rack_test;
using namespace rack_test::projects;

namespace
{
    using Kind = zmox::ParameterSpec::Kind;

    /**
        A value away from the default that every host carries exactly: an eighth of the range
        (a binary fraction, so the normalised value and the way back lose nothing) on the
        parameter's step. Neighbours in the table get different eighths, so two ids that swapped
        places would swap values.
    */
    float valueAwayFromDefault (const zmox::ParameterSpec& spec, int index)
    {
        if (spec.kind == Kind::toggle)
            return spec.defaultValue > 0.5f ? 0.0f : 1.0f;

        if (spec.kind == Kind::choice)
        {
            const int n = spec.choices.size();
            return (float) (((int) spec.defaultValue + 1 + index % (n - 1)) % n);
        }

        for (int k = 0; k < 9; ++k)
        {
            const int eighth = (index * 3 + k) % 9;
            const float value = spec.low + (spec.high - spec.low) * (float) eighth / 8.0f;
            const float steps = (value - spec.low) / spec.step;
            if (value != spec.defaultValue && std::abs (steps - std::round (steps)) < 1.0e-4f)
                return value;
        }

        ADD_FAILURE() << spec.id << " has no eighth of its range on its step";
        return spec.defaultValue;
    }

    /** The LV2 ProbeFx's own state document, inside what JUCE's LV2 host saves for it. */
    std::unique_ptr<juce::XmlElement> lv2ProbeState (juce::AudioPluginInstance& probe)
    {
        juce::MemoryBlock saved;
        probe.getStateInformation (saved);
        const auto bytes = pluginBytesInLv2State (saved);
        return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
    }

    bool writeLv2ProbeState (juce::AudioPluginInstance& probe, const juce::XmlElement& state)
    {
        juce::MemoryBlock bytes;
        juce::AudioProcessor::copyXmlToBinary (state, bytes);
        return setHostedLv2PluginState (probe, bytes);
    }

    void writeText (const juce::File& file, const juce::String& text)
    {
        // Plain LF line breaks whatever the platform, so the stored files compare byte for byte.
        ASSERT_TRUE (file.replaceWithText (text, false, false, "\n")) << file.getFullPathName();
    }
}

using OldProjectFixtures = CleanUserFolders;

TEST_F (OldProjectFixtures, WritesThisReleasesFilesWhenAsked)
{
    const char* version = std::getenv ("ZMOX_WRITE_PROJECT_FIXTURES");
    if (version == nullptr)
        GTEST_SKIP() << "ZMOX_WRITE_PROJECT_FIXTURES=vN writes this build's files into " << fixturesFolder().getFullPathName() << "/vN";

    const juce::String name (version);
    ASSERT_TRUE (name.startsWith ("v") && name.length() > 1 && name.substring (1).containsOnly ("0123456789")) << name;
    const auto folder = fixturesFolder().getChildFile (name);
    ASSERT_FALSE (folder.exists()) << folder.getFullPathName() << " is what an earlier release wrote; it is never rewritten";

    // The slot's plug-in is ProbeFx's LV2 build, named in the project by its URI, so the files
    // restore on any machine where it is installed, as a user's project does; a VST3 slot would
    // name the bundle by this build tree's path.
    const auto probeDescription = probefx::installLv2();
    ASSERT_TRUE (probeDescription.has_value());

    Expected e;
    e.serial = (std::int64_t) 0x9E3779B97F4A7C15ull;   // negative as a signed number, and every digit used
    e.unitSerial = 0x0123456789ABCDEFll;
    e.unitName = "Fixture desk " + name;
    e.pinnedSerial = -1311768467463790320ll;
    e.probeSlot = 6;
    e.probeGainDb = 13.5f;
    e.probeNote = "saved by " + name + juce::String::fromUTF8 (": \"quoted\", <angled> & tabbed\tand accented: d\xc3\xa9j\xc3\xa0 vu");

    ZMoxRackProcessor rack;
    ASSERT_TRUE (rack.getControl().setSerial (e.serial));

    const auto& table = zmox::parameterTable();
    for (int i = 0; i < (int) table.size(); ++i)
    {
        const auto& spec = table[(size_t) i];
        const auto value = valueAwayFromDefault (spec, i);
        auto* parameter = rack.getParameterTree().getParameter (spec.id);
        ASSERT_NE (parameter, nullptr) << spec.id;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (value));

        ASSERT_EQ (parameter->convertFrom0to1 (parameter->getValue()), value) << spec.id << " does not come back exactly";
        ASSERT_NE (value, spec.defaultValue) << spec.id;
        e.parameters.push_back ({ spec.id, { value, spec.kind == Kind::choice ? spec.choices[(int) value] : juce::String() } });
    }

    ASSERT_TRUE (rack.getControl().loadPluginIntoSlot (e.probeSlot, *probeDescription));
    auto probe = rack.getControl().getSlotPlugin (e.probeSlot);
    ASSERT_NE (probe, nullptr);

    auto probeState = lv2ProbeState (*probe);
    ASSERT_NE (probeState, nullptr);
    auto* gain = probeState->getChildByAttribute ("id", "gain");
    ASSERT_NE (gain, nullptr) << probeState->toString();
    gain->setAttribute ("value", (double) e.probeGainDb);
    probeState->setAttribute ("note", e.probeNote);
    ASSERT_TRUE (writeLv2ProbeState (*probe, *probeState));

    const auto stored = lv2ProbeState (*probe);
    ASSERT_NE (stored, nullptr);
    EXPECT_EQ (stored->getStringAttribute ("note"), e.probeNote);
    EXPECT_EQ ((float) stored->getChildByAttribute ("id", "gain")->getDoubleAttribute ("value"), e.probeGainDb);

    ASSERT_TRUE (folder.createDirectory());

    juce::MemoryBlock hostState;
    rack.getStateInformation (hostState);
    writeText (folder.getChildFile (hostStateFile), base64Lines (hostState));

    ASSERT_TRUE (rack.getControl().savePatchFile (folder.getChildFile (patchCardFile)).wasOk());

    ASSERT_TRUE (rack.getControl().setSerial (e.unitSerial));
    ASSERT_TRUE (rack.getControl().saveUnitFile (folder.getChildFile (unitFile), e.unitName).wasOk());

    ASSERT_TRUE (rack.getControl().setSerial (e.pinnedSerial));
    ASSERT_TRUE (rack.getControl().pinCurrentUnit().wasOk());
    ASSERT_TRUE (pinnedFile().copyFileTo (folder.getChildFile (pinnedUnitFile)));

    writeText (folder.getChildFile (expectedFile), e.text());
    std::printf ("wrote %s\n", folder.getFullPathName().toRawUTF8());
}

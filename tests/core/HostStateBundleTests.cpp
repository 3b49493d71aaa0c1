// A host project's round trip through the built rack bundle, loaded by JUCE's VST3 host the way
// a DAW loads it, with a hosted plug-in inside the rack.

#include "units/StateDocument.h"
#include "support/RackWithProbes.h"

#include <gtest/gtest.h>

using namespace rack_test;

namespace
{
    const juce::String rackBundle = ZMOX_RACK_BUNDLE;

    /** The note of the probe saved in a slot element of the rack's document. */
    juce::String probeNote (const juce::XmlElement& rackDocument, int slot)
    {
        const auto* element = rackDocument.getChildByName ("SLOT_" + juce::String (slot));
        if (element == nullptr)
            return "<no slot element>";

        juce::MemoryBlock bytes;
        zmox::state::decodeBase64Block (element->getStringAttribute ("pluginState"), bytes);
        auto probeState = probefx::stateFromHostBytes (bytes);
        return probeState != nullptr ? probeState->getStringAttribute ("note") : "<no probe state>";
    }

    int slotElements (const juce::XmlElement& rackDocument)
    {
        int n = 0;
        for (auto* child : rackDocument.getChildIterator())
            n += child->getTagName().startsWith ("SLOT_") ? 1 : 0;
        return n;
    }

    juce::String parameterValue (const juce::XmlElement& rackDocument, const juce::String& id)
    {
        const auto* param = rackDocument.getChildByAttribute ("id", id);
        return param != nullptr ? param->getStringAttribute ("value") : juce::String ("<missing>");
    }
}

TEST (HostStateBundle, ChangedPlugInStateTravelsThroughTheHostedRackAndAReopenedProject)
{
    RackWithProbes source;
    ASSERT_TRUE (source.load (2));
    ASSERT_TRUE (source.control().setSerial (-5));
    setParameter (source.rack, "inputTrim", 3.5f);
    ASSERT_TRUE (probefx::setParameter (source.probe (2), "gain", -12.0f));
    ASSERT_TRUE (probefx::writeNote (source.probe (2), "take one"));

    juce::MemoryBlock first;
    source.rack.getStateInformation (first);

    auto hosted = loadBundle (rackBundle, 48000.0, 512);
    ASSERT_NE (hosted, nullptr);
    ASSERT_TRUE (setHostedRackState (*hosted, first));

    auto seen = probefx::stateFromHostBytes ([&] { juce::MemoryBlock b; hosted->getStateInformation (b); return b; }());
    ASSERT_NE (seen, nullptr);
    EXPECT_EQ (seen->getStringAttribute ("serial"), "-5");
    EXPECT_EQ (slotElements (*seen), 1);
    EXPECT_EQ (probeNote (*seen, 2), "take one");

    // The hosted plug-in's own state changes between two saves of the project.
    ASSERT_TRUE (probefx::writeNote (source.probe (2), "take two"));
    juce::MemoryBlock second;
    source.rack.getStateInformation (second);
    ASSERT_TRUE (setHostedRackState (*hosted, second));

    // The DAW saves its project and opens it again in a fresh instance.
    juce::MemoryBlock project;
    hosted->getStateInformation (project);
    hosted.reset();

    auto reopened = loadBundle (rackBundle, 48000.0, 512);
    ASSERT_NE (reopened, nullptr);
    reopened->setStateInformation (project.getData(), (int) project.getSize());

    juce::MemoryBlock reopenedState;
    reopened->getStateInformation (reopenedState);
    auto document = probefx::stateFromHostBytes (reopenedState);
    ASSERT_NE (document, nullptr);

    EXPECT_EQ (document->getStringAttribute ("serial"), "-5");
    EXPECT_EQ (document->getStringAttribute ("zMoxPatchType"), "zMox Deza");
    EXPECT_EQ (slotElements (*document), 1);
    EXPECT_EQ (document->getChildByName ("SLOT_2")->getStringAttribute ("pluginName"), "ProbeFx");
    EXPECT_EQ (probeNote (*document, 2), "take two");
    EXPECT_EQ (parameterValue (*document, "inputTrim"), parameterValue (*source.rack.createStateDocument(), "inputTrim"));

    // A rack that only kept the slot's element would save it back just the same: the reopened
    // rack must play through the plug-in, whose gain sits 12 dB under the same rack without it.
    reopened->prepareToPlay (48000.0, 512);
    source.control().removePluginFromSlot (2);
    const auto steadyRms = [] (juce::AudioProcessor& processor)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer midi;
        SineSource sine { 375.0, 0.25, 48000.0 };
        for (int block = 0; block < 20; ++block)
        {
            sine.fill (buffer);
            processor.processBlock (buffer, midi);
        }
        return buffer.getRMSLevel (0, 0, 512);
    };

    const auto withoutThePlugIn = steadyRms (source.rack);
    ASSERT_GT (withoutThePlugIn, 0.1f);
    EXPECT_NEAR (juce::Decibels::gainToDecibels (steadyRms (*reopened) / withoutThePlugIn), -12.0f, 0.1f);
    reopened->releaseResources();
}

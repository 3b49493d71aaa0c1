/*
 * Loads the ProbeFx plug-in for tests as a VST3 or LV2 instance, drives its parameters by real
 * value and reads back what it recorded. Parameters are matched by declared id in their
 * in-process, VST3 or LV2 form, then scaled to 0..1. Records travel through saved state:
 * readRecord asks the processor for its state bytes, stateFromHostBytes unwraps the VST3 envelope
 * if there is one, and the attributes fill a Record. writeNote goes the opposite way and reads the
 * record again to confirm. A ScopedShape must be alive while an instance is created, because it
 * works through the process environment.
 */
#include "support/ProbeFx.h"
#include "hosting/PluginLoading.h"
#include "support/BundleLoader.h"
#include "support/UserFolders.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace probefx
{
namespace
{
    // Real-value bounds of one parameter, both inclusive; setParameter refuses an id that has no
    // entry here.
    struct Range { const char* id; float lo, hi; };

    // The fixture's parameters are all linear, so a normalised value is a plain proportion.
    // Kept independent of the plug-in's own text conversion on purpose.
    constexpr Range ranges[] = {
        { "gain",           -60.0f,      24.0f },
        { "latency",          0.0f,   20000.0f },
        { "badFromBlock",    -1.0f, 1000000.0f },
        { "badBlocks",        0.0f, 1000000.0f },
        { "badKind",          0.0f,       2.0f },
        { "throwFromBlock",  -1.0f, 1000000.0f },
    };

    // Keep in step with readRecord. "note" is absent on purpose: it is restorable state, so
    // stripRecords must leave it in place.
    const char* const recordAttributes[] = { "hostContext", "hasSideChain", "lastNumChannels",
                                             "extraChannelsSilent", "blocksProcessed",
                                             "preparedRate", "preparedBlock", "largestBlock",
                                             "midiEvents", "shape", "firstBlockGainDb" };
}

// The variable belongs to the whole process, so nested scopes have to end in reverse order for
// each to put back the value it found.
ScopedShape::ScopedShape (const char* shape)
{
    if (const char* old = std::getenv ("PROBEFX_SHAPE"))
    {
        // Copied into a juce::String because the setenv below may invalidate the pointer getenv
        // returned.
        previous = old;
        hadPrevious = true;
    }

    setenv ("PROBEFX_SHAPE", shape, 1);
}

ScopedShape::~ScopedShape()
{
    // The flag tells a variable that was unset from one that was set to an empty string.
    if (hadPrevious)
        setenv ("PROBEFX_SHAPE", previous.toRawUTF8(), 1);
    else
        unsetenv ("PROBEFX_SHAPE");
}

juce::File bundle()
{
    return juce::File (ZMOX_PROBE_BUNDLE);
}

std::unique_ptr<juce::AudioPluginInstance> create (double sampleRate, int blockSize, juce::String* errorMessage)
{
    juce::String error;
    auto instance = zmox::loading::createFirst (bundle().getFullPathName(), sampleRate, blockSize, error);

    // Success clears the caller's string, so text from an earlier failed load does not linger.
    if (errorMessage != nullptr)
        *errorMessage = instance != nullptr ? juce::String() : error;

    return instance;
}

std::unique_ptr<juce::AudioPluginInstance> createLv2 (double sampleRate, int blockSize)
{
    return rack_test::loadLv2 (lv2Bundle(), ZMOX_PROBE_LV2_URI, sampleRate, blockSize);
}

juce::File lv2Bundle()
{
    return juce::File (ZMOX_PROBE_LV2_BUNDLE);
}

std::optional<juce::PluginDescription> installLv2()
{
    const auto folder = rack_test::privateHome().getChildFile (".lv2");
    const auto installed = folder.getChildFile (lv2Bundle().getFileName());

    // A folder already installed is used as it stands. Otherwise the parent must exist before the
    // copy, and a failure of either step gives nullopt.
    if (! installed.isDirectory() && ! (folder.createDirectory() && lv2Bundle().copyDirectoryTo (installed)))
        return std::nullopt;

    return rack_test::describeLv2 (installed, lv2Uri);
}

// The mask keeps 31 bits: a hash of -1 becomes 0xffffffff, then 0x7fffffff, and the id reads
// "2147483647".
juce::String vst3ParameterId (const juce::String& parameterId)
{
    // JUCE's VST3 wrapper hashes the declared id and clears the sign bit.
    return juce::String ((juce::uint32) parameterId.hashCode() & 0x7fffffffu);
}

juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& parameterId)
{
    const auto hashed = vst3ParameterId (parameterId);

    for (auto* parameter : processor.getParameters())
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            if (withId->paramID == parameterId)
                return parameter;

        // A hosted parameter may carry the plain id, the VST3 hash, or the LV2 form, which is
        // "des:", the plug-in URI, a colon and the id.
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
            if (hosted->getParameterID() == parameterId || hosted->getParameterID() == hashed
                || hosted->getParameterID() == "des:" + juce::String (lv2Uri) + ":" + parameterId)
                return parameter;
    }

    return nullptr;
}

bool setParameter (juce::AudioProcessor& processor, const juce::String& parameterId, float realValue)
{
    auto* parameter = findParameter (processor, parameterId);

    if (parameter == nullptr)
        return false;

    for (const auto& range : ranges)
    {
        if (parameterId != range.id)
            continue;

        // NaN compares false against both bounds, so the finite check is what stops it.
        if (! std::isfinite (realValue) || realValue < range.lo || realValue > range.hi)
            return false;

        // For "gain" at -18 dB this is (-18 + 60) / (24 + 60) = 0.5.
        parameter->setValueNotifyingHost ((realValue - range.lo) / (range.hi - range.lo));
        return true;
    }

    return false;
}

// Returns nullptr when the outer blob, the IComponent element, its base 64 text or the inner
// document cannot be read.
std::unique_ptr<juce::XmlElement> stateFromHostBytes (const juce::MemoryBlock& hostState)
{
    auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

    if (head == nullptr)
        return nullptr;

    // A VST3 instance wraps the plug-in's component state in base 64; an in-process
    // processor hands over its document directly.
    if (head->hasTagName ("VST3PluginState"))
    {
        auto* component = head->getChildByName ("IComponent");

        if (component == nullptr)
            return nullptr;

        juce::MemoryBlock pluginBytes;

        if (! pluginBytes.fromBase64Encoding (component->getAllSubText().trim()))
            return nullptr;

        return juce::AudioProcessor::getXmlFromBinary (pluginBytes.getData(), (int) pluginBytes.getSize());
    }

    return head;
}

std::unique_ptr<juce::XmlElement> readState (juce::AudioProcessor& processor)
{
    juce::MemoryBlock hostState;
    processor.getStateInformation (hostState);
    return stateFromHostBytes (hostState);
}

void stripRecords (juce::XmlElement& fixtureState)
{
    for (auto* name : recordAttributes)
        fixtureState.removeAttribute (name);
}

Record readRecord (juce::AudioProcessor& processor)
{
    Record record;
    auto state = readState (processor);

    if (state == nullptr || ! state->hasTagName ("PROBEFX"))
        return record;

    record.valid = true;
    record.hostContext = state->getStringAttribute ("hostContext");
    record.hasSideChain = state->getBoolAttribute ("hasSideChain");
    record.lastNumChannels = state->getIntAttribute ("lastNumChannels");
    // A missing attribute reads as true, matching the default in Record.
    record.extraChannelsSilent = state->getBoolAttribute ("extraChannelsSilent", true);
    record.blocksProcessed = state->getIntAttribute ("blocksProcessed");
    record.preparedRate = state->getDoubleAttribute ("preparedRate");
    record.preparedBlock = state->getIntAttribute ("preparedBlock");
    record.largestBlock = state->getIntAttribute ("largestBlock");
    record.midiEvents = state->getIntAttribute ("midiEvents");
    record.shape = state->getStringAttribute ("shape");
    // Without the attribute this is NaN, but a Record that is not valid still holds 0, so check
    // valid first.
    record.firstBlockGainDb = (float) state->getDoubleAttribute ("firstBlockGainDb", std::numeric_limits<double>::quiet_NaN());
    record.note = state->getStringAttribute ("note");
    return record;
}

// Edits the document inside the host's blob, rebuilds the same kind of blob around it and restores
// that.
bool writeNote (juce::AudioProcessor& processor, const juce::String& note)
{
    juce::MemoryBlock hostState;
    processor.getStateInformation (hostState);

    auto fixtureState = stateFromHostBytes (hostState);

    if (fixtureState == nullptr)
        return false;

    fixtureState->setAttribute ("note", note);

    juce::MemoryBlock pluginBytes;
    juce::AudioProcessor::copyXmlToBinary (*fixtureState, pluginBytes);

    // Parsed again because stateFromHostBytes gave back just the inner document; the envelope is
    // needed here so that its other children survive the edit.
    auto head = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());

    if (head != nullptr && head->hasTagName ("VST3PluginState"))
    {
        auto* component = head->getChildByName ("IComponent");

        if (component == nullptr)
            return false;

        // addTextElement appends, so the old text has to go first or the two encodings would run
        // together.
        component->deleteAllTextElements();
        // This is MemoryBlock's own base 64 form, which starts with the byte count, and is what
        // fromBase64Encoding expects.
        component->addTextElement (pluginBytes.toBase64Encoding());

        juce::MemoryBlock edited;
        juce::AudioProcessor::copyXmlToBinary (*head, edited);
        processor.setStateInformation (edited.getData(), (int) edited.getSize());
    }
    else
    {
        processor.setStateInformation (pluginBytes.getData(), (int) pluginBytes.getSize());
    }

    // setStateInformation reports nothing, so reading the note back is the evidence that the
    // restore took effect.
    return readRecord (processor).note == note;
}
}

/*
 * Hosts a plug-in for the command-line tools: it creates an instance from a bundle, sets a stereo
 * layout, and applies a saved state, a serial and parameter values. Failures leave through fail()
 * as a thrown HostingFailure, apart from the parsing helpers, which return a flag or an error text
 * that applySettings turns into one. A restored state can carry both serial and parameters, so it
 * belongs before the calls that change those. Reading and writing the serial share the two helpers
 * that unwrap the nested state documents.
 */
#include "HostedPlugin.h"
#include "dsp/UnitSerial.h"
#include "hosting/PluginLoading.h"

#include <cmath>
#include <cstdlib>

namespace zmox::tools
{
namespace
{
    /** A parameter's display text usually starts with its value ("-18.0 dB", "20000"). */
    bool leadingNumber (const juce::String& text, double& value)
    {
        const auto utf8 = text.trim().toStdString();
        char* end = nullptr;
        value = std::strtod (utf8.c_str(), &end);
        // If end did not move, no number was read. "20000 Hz" gives 20000, while "Off" fails, and
        // so does "-inf dB" because the value must be finite.
        return end != utf8.c_str() && std::isfinite (value);
    }

    // The rack keeps its serial (which seeds every unit's component tolerances) in its own
    // state document, wrapped by JUCE's VST3 layers: the host's "VST3PluginState" XML holds
    // the component state, which is the rack's binary XML followed by JUCE's private data.
    std::unique_ptr<juce::XmlElement> hostState (juce::AudioPluginInstance& instance)
    {
        juce::MemoryBlock bytes;
        instance.getStateInformation (bytes);
        return juce::AudioProcessor::getXmlFromBinary (bytes.getData(), (int) bytes.getSize());
    }

    // Returns null when the element is missing, its text does not decode, or the decoded bytes
    // hold no XML. The binary XML states its own length, so the data that follows it does not
    // disturb the parsing.
    std::unique_ptr<juce::XmlElement> rackDocument (juce::XmlElement& host)
    {
        juce::MemoryBlock component;

        if (auto* element = host.getChildByName ("IComponent"))
            if (component.fromBase64Encoding (element->getAllSubText()))
                return juce::AudioProcessor::getXmlFromBinary (component.getData(), (int) component.getSize());

        return nullptr;
    }
}

// Callers rely on this not returning: they use pointers and list entries right after a check that
// ends in fail().
void fail (int code, const juce::String& message)
{
    throw HostingFailure { code, message };
}

/** The whole text must be a number: "3.5dB" or "abc" are not. */
bool parseNumber (const juce::String& text, double& value)
{
    const auto t = text.trim();

    // strtod reads nothing from an empty text and leaves end on the terminator, so without this
    // check the test below would accept it as 0.
    if (t.isEmpty())
        return false;

    const auto utf8 = t.toStdString();
    char* end = nullptr;
    value = std::strtod (utf8.c_str(), &end);
    return end != nullptr && *end == '\0' && std::isfinite (value);
}

juce::String quoted (const juce::File& f)
{
    return "\"" + f.getFullPathName() + "\"";
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize)
{
    if (! bundle.exists())
        fail (runtimeFailure, "plug-in bundle not found: " + quoted (bundle));

    juce::AudioPluginFormatManager formats;
    zmox::addHostedFormats (formats);
    const auto types = zmox::loading::describe (formats, bundle.getFullPathName());

    if (types.isEmpty())
        fail (runtimeFailure, "could not load a VST3 plug-in from " + quoted (bundle));

    juce::String message;
    // A bundle can describe several plug-ins; the first one is used. The message is filled in for
    // the error below and may be empty.
    auto instance = zmox::loading::createInstance (formats, *types.getFirst(), sampleRate, blockSize, message);

    if (instance == nullptr)
        fail (runtimeFailure, "could not create " + types.getFirst()->name + " from " + quoted (bundle)
                               + (message.isNotEmpty() ? ": " + message : juce::String()));

    return instance;
}

// Tries two layouts, the preferred one with just the main buses on and then a more lenient one,
// and fails only when both are refused.
void useStereoLayout (juce::AudioPluginInstance& instance)
{
    const auto stereo = juce::AudioChannelSet::stereo();
    auto layout = instance.getBusesLayout();

    // Bus 0 is set to stereo on both sides below, so each side needs at least one bus.
    if (layout.inputBuses.isEmpty() || layout.outputBuses.isEmpty())
        fail (runtimeFailure, instance.getName() + " has no audio input or output");

    // Only the main buses carry the render; side chains and extra outputs stay off
    // where the plug-in allows it.
    for (int i = 0; i < layout.inputBuses.size(); ++i)
        layout.inputBuses.getReference (i) = i == 0 ? stereo : juce::AudioChannelSet::disabled();

    for (int i = 0; i < layout.outputBuses.size(); ++i)
        layout.outputBuses.getReference (i) = i == 0 ? stereo : juce::AudioChannelSet::disabled();

    if (instance.setBusesLayout (layout))
        return;

    // Starts again from the layout the instance has now, not from the refused one, so the extra
    // buses keep the state the plug-in gave them and only the mains change.
    auto mainsOnly = instance.getBusesLayout();
    mainsOnly.inputBuses.getReference (0) = stereo;
    mainsOnly.outputBuses.getReference (0) = stereo;

    if (! instance.setBusesLayout (mainsOnly))
        fail (runtimeFailure, instance.getName() + " does not accept a stereo input and output");
}

void restoreState (juce::AudioPluginInstance& instance, const juce::File& stateFile)
{
    juce::MemoryBlock bytes;

    if (! stateFile.existsAsFile())
        fail (runtimeFailure, "state file not found: " + quoted (stateFile));

    // An empty file counts as unreadable, so the plug-in is not handed a state of zero bytes.
    if (! stateFile.loadFileAsData (bytes) || bytes.isEmpty())
        fail (runtimeFailure, "could not read the state file " + quoted (stateFile));

    instance.setStateInformation (bytes.getData(), (int) bytes.getSize());
}

// Returns 0 when either layer of the state cannot be opened. That is unambiguous because 0 is not
// a valid unit serial.
std::int64_t readRackSerial (juce::AudioPluginInstance& instance)
{
    if (auto host = hostState (instance))
        if (auto rack = rackDocument (*host))
            return zmox::parseSerial (rack->getStringAttribute ("serial").toStdString());

    return 0;
}

// Changes the serial inside the instance's current state and hands the whole state back, so the
// other settings in the document travel along unchanged.
void adoptRackSerial (juce::AudioPluginInstance& instance, std::int64_t serial)
{
    auto host = hostState (instance);
    auto rack = host != nullptr ? rackDocument (*host) : nullptr;

    // A null host also leaves rack null, so this one test covers both layers. It also guarantees
    // that the IComponent element used below exists.
    if (rack == nullptr || ! rack->hasAttribute ("serial"))
        fail (runtimeFailure, instance.getName() + " has no unit serial to set (is it the rack?)");

    rack->setAttribute ("serial", juce::String (zmox::serialText (serial)));
    juce::MemoryBlock component;
    juce::AudioProcessor::copyXmlToBinary (*rack, component);
    // The old text has to go first: the reader joins all text below the element, so old and new
    // encodings would run together.
    host->getChildByName ("IComponent")->deleteAllTextElements();
    host->getChildByName ("IComponent")->addTextElement (component.toBase64Encoding());

    juce::MemoryBlock bytes;
    juce::AudioProcessor::copyXmlToBinary (*host, bytes);
    instance.setStateInformation (bytes.getData(), (int) bytes.getSize());

    // setStateInformation reports no result, so reading the serial back is the way to learn
    // whether the plug-in accepted it.
    if (readRackSerial (instance) != serial)
        fail (runtimeFailure, instance.getName() + " did not take the serial " + juce::String (zmox::serialText (serial)));
}

// Settings are applied in the given order, so a repeated id ends with its last value. A failure
// throws at once, and the settings before it stay applied.
void applySettings (juce::AudioPluginInstance& instance, const std::vector<ParameterSetting>& settings)
{
    for (const auto& setting : settings)
    {
        auto* parameter = findParameter (instance, setting.id);

        if (parameter == nullptr)
            fail (runtimeFailure, "unknown parameter id '" + setting.id + "' in " + instance.getName());

        float normalised = 0.0f;
        const auto problem = toNormalisedValue (*parameter, setting.value, normalised);

        if (problem.isNotEmpty())
            fail (runtimeFailure, "parameter '" + setting.id + "': " + problem);

        parameter->setValueNotifyingHost (normalised);
    }
}

juce::AudioProcessorParameter* findParameter (juce::AudioProcessor& processor, const juce::String& id)
{
    // JUCE's VST3 wrapper publishes a hash of the declared id with the sign bit cleared.
    const auto hashed = juce::String ((juce::uint32) id.hashCode() & 0x7fffffffu);

    // Handles both kinds of processor: one whose parameters carry their declared id, and a hosted
    // plug-in whose parameters may be known only by the hash, compared as decimal text. Returns
    // null when nothing matches.
    for (auto* parameter : processor.getParameters())
    {
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (parameter))
            if (withId->paramID == id)
                return parameter;

        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
            if (hosted->getParameterID() == id || hosted->getParameterID() == hashed)
                return parameter;
    }

    return nullptr;
}

// Returns an empty string on success and otherwise the reason, leaving normalised untouched.
// Stepped parameters are matched against their positions; the rest go through the plug-in's own
// text conversion, whose result is checked against the displayed text.
juce::String toNormalisedValue (juce::AudioProcessorParameter& parameter, const juce::String& text, float& normalised)
{
    const auto wanted = text.trim();

    if (wanted.isEmpty())
        return "empty value";

    double number = 0.0;
    const bool isNumber = parseNumber (wanted, number);
    const int numSteps = parameter.getNumSteps();
    // At least two steps are needed because the position is divided by numSteps - 1. Above 1024
    // steps the walk is skipped and the value is treated as continuous.
    const bool enumerable = parameter.isDiscrete() && numSteps >= 2 && numSteps <= 1024;

    if (enumerable)
    {
        // Choices and switches: the value must name one of the positions exactly, by its
        // text or by the number it shows. Clamping an unknown name to the first choice
        // would render something the user did not ask for.
        juce::StringArray names;

        for (int step = 0; step < numSteps; ++step)
        {
            // Spreads the positions evenly from 0 to 1: with five steps, step 2 gives 0.5.
            const float candidate = (float) step / (float) (numSteps - 1);
            const auto name = parameter.getText (candidate, 256).trim();
            names.add (name);
            double shown = 0.0;

            // The numeric comparison lets "2" match a position shown as "2.0". A position shown
            // with a unit, such as "10 dB", is not a plain number and matches by its full text
            // only.
            if (name.equalsIgnoreCase (wanted) || (isNumber && parseNumber (name, shown) && std::abs (shown - number) < 1.0e-6))
            {
                normalised = candidate;
                return {};
            }
        }

        // Reached only when neither position matched, so the plug-in's own wording takes
        // precedence over these general words.
        if (numSteps == 2)
        {
            static const juce::StringArray on { "on", "true", "yes", "1" }, off { "off", "false", "no", "0" };

            if (on.contains (wanted, true))  { normalised = 1.0f; return {}; }
            if (off.contains (wanted, true)) { normalised = 0.0f; return {}; }
        }

        // Short lists are final and spell out their choices. With more than 16 steps a number may
        // go on to the range check below, which can read positions shown with a unit.
        if (numSteps <= 16)
            return "'" + wanted + "' is not one of: " + names.joinIntoString (", ");

        if (! isNumber)
            return "'" + wanted + "' is not a number";
    }

    // The texts at both ends of the travel give the range. If either has no finite number, as with
    // "-inf dB", there is no range to check against.
    double lo = 0.0, hi = 0.0;
    const bool numericRange = leadingNumber (parameter.getText (0.0f, 256), lo)
                           && leadingNumber (parameter.getText (1.0f, 256), hi);

    if (! numericRange)
    {
        // No numeric scale to check against: trust the plug-in's own parser, but only if
        // it maps the text back to the same text.
        const float candidate = parameter.getValueForText (wanted);

        if (! std::isfinite (candidate) || ! parameter.getText (candidate, 256).trim().equalsIgnoreCase (wanted))
            return "'" + wanted + "' is not a value this parameter accepts";

        normalised = juce::jlimit (0.0f, 1.0f, candidate);
        return {};
    }

    if (! isNumber)
        return "'" + wanted + "' is not a number";

    // The scale may run downwards, so the ends are sorted. The slack absorbs rounding in the
    // displayed ends: for 20 to 20000 it is about 0.02.
    const double low = juce::jmin (lo, hi), high = juce::jmax (lo, hi);
    const double slack = 1.0e-6 * juce::jmax (1.0, high - low);

    if (number < low - slack || number > high + slack)
        return juce::String (number) + " is out of range [" + juce::String (low) + ", " + juce::String (high) + "]";

    const float candidate = parameter.getValueForText (wanted);

    // An out-of-range result is refused rather than clamped, since the wanted number has already
    // passed the range check.
    if (! std::isfinite (candidate) || candidate < 0.0f || candidate > 1.0f)
        return "the plug-in could not convert '" + wanted + "'";

    // The plug-in's conversion should land near the value asked for; a parser that
    // ignored the text (and returned a default) is caught here.
    double shown = 0.0;

    // The tolerance is one percent of the range plus a small constant: for -24 to 24 it is 0.481.
    // If the text shown for the result has no leading number, this check is skipped.
    if (leadingNumber (parameter.getText (candidate, 256), shown)
         && std::abs (shown - number) > 0.01 * (high - low) + 1.0e-3)
        return "the plug-in turned " + wanted + " into " + parameter.getText (candidate, 256).trim();

    normalised = candidate;
    return {};
}
}

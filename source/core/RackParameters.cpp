/*
 * Keeps one table of parameter descriptions and derives from it both the host's parameter layout
 * and the bindings to the raw values, so that ranges, defaults and choices are written once. The
 * table is built on first use and shared from then on. Entries with a member pointer are bound
 * while walking the table; the slots' entries have none and are looked up by id instead. The value
 * tree state must already hold the parameters from the layout when bind() runs, because binding
 * asks it for each raw value by id.
 */
#include "core/RackParameters.h"

namespace zmox
{

// The index goes into the id as it is, counted from 0. Saved values are matched by id, so changing
// this format would cut existing projects off from their slot settings.
juce::String ParamIds::slot (int slotIndex, const char* suffix)
{
    return "slot" + juce::String (slotIndex) + "_" + suffix;
}

namespace
{
    using Kind = ParameterSpec::Kind;
    using P = RackParams;

    ParameterSpec number (const juce::String& id, const juce::String& name, float lo, float hi, float step, float def,
                          RawParam RackParams::* member, bool automatable = true)
    {
        return { id, name, Kind::number, lo, hi, step, def, {}, automatable, member };
    }

    ParameterSpec choice (const juce::String& id, const juce::String& name, const juce::StringArray& choices, int def,
                          RawParam RackParams::* member, bool automatable = true)
    {
        // The value is the index of the choice, so the range follows from the list: Quality has
        // three names, which gives 0 to 2 in steps of 1, and its default of 1 selects Studio.
        return { id, name, Kind::choice, 0.0f, (float) (choices.size() - 1), 1.0f, (float) def, choices, automatable, member };
    }

    ParameterSpec toggle (const juce::String& id, const juce::String& name, bool def, RawParam RackParams::* member)
    {
        // Toggles are stored as 0 or 1 in the same float fields as the other kinds, and are all
        // automatable.
        return { id, name, Kind::toggle, 0.0f, 1.0f, 1.0f, def ? 1.0f : 0.0f, {}, true, member };
    }

    std::vector<ParameterSpec> buildTable()
    {
        namespace id = ParamIds;
        // The layout adds parameters in table order, so an entry inserted here or among the slots
        // shifts the index of those after it.
        std::vector<ParameterSpec> table {
            number (id::inputTrim,   "Input Trim",  -18.0f, 18.0f, 0.1f, 0.0f, &P::inputTrim),
            number (id::outputTrim,  "Output Trim", -18.0f, 18.0f, 0.1f, 0.0f, &P::outputTrim),
            number (id::globalMix,   "Global Mix",    0.0f, 100.0f, 1.0f, 100.0f, &P::globalMix),
            choice (id::quality,     "Quality", { "Eco", "Studio", "Master" }, 1, &P::quality, false),
            choice (id::preampMode,  "Preamp Mode", { "Clean", "Warm", "Hot", "Valve" }, 0, &P::preampMode),
            number (id::preampDrive, "Preamp Drive",  0.0f, 100.0f, 1.0f, 0.0f, &P::preampDrive),
            number (id::preampTrim,  "Preamp Trim", -18.0f, 18.0f, 0.1f, 0.0f, &P::preampTrim, false),
            toggle (id::preampBypass, "Preamp Bypass", false, &P::preampBypass),
        };

        // The slots' parameters sit between the preamp's and the mix bus's in host index order.
        for (int i = 0; i < numSlots; ++i)
        {
            // Names count from 1 while ids count from 0: for i = 0 the level is called "Slot 1
            // Level" and has the id "slot0_level".
            const auto n = juce::String (i + 1);
            const auto slotId = [i] (const char* suffix) { return id::slot (i, suffix); };
            // The slots pass no member, because a pointer to a RackParams member cannot name a
            // field inside an element of the slots array. RackParams::bind() reaches them by id
            // and suffix.
            table.push_back (toggle (slotId ("bypass"), "Slot " + n + " Bypass", false, nullptr));
            table.push_back (toggle (slotId ("mute"),   "Slot " + n + " Mute",   false, nullptr));
            table.push_back (toggle (slotId ("solo"),   "Slot " + n + " Solo",   false, nullptr));
            table.push_back (number (slotId ("level"),  "Slot " + n + " Level", -18.0f, 18.0f, 0.1f, 0.0f, nullptr));
            table.push_back (choice (slotId ("routing"), "Slot " + n + " Routing", { "Series", "Parallel" }, 0, nullptr));
        }

        // The braced list is a temporary that lasts for the whole loop. Its elements are const, so
        // push_back copies them.
        for (auto&& entry : {
            choice (id::summingMode,    "Summing Mode", { "Digital", "Analogue", "Transformer" }, 0, &P::summingMode),
            toggle (id::busEqBypass,    "Bus EQ Bypass", true, &P::busEqBypass),
            number (id::busEqLowGain,   "Bus EQ Low Gain",    -12.0f, 12.0f, 0.1f, 0.0f, &P::busEqLowGain),
            number (id::busEqLmGain,    "Bus EQ Lo-Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f, &P::busEqLmGain),
            number (id::busEqHmGain,    "Bus EQ Hi-Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f, &P::busEqHmGain),
            number (id::busEqHighGain,  "Bus EQ High Gain",   -12.0f, 12.0f, 0.1f, 0.0f, &P::busEqHighGain),
            toggle (id::busCompBypass,  "Bus Comp Bypass", true, &P::busCompBypass),
            number (id::busCompThresh,  "Bus Comp Threshold", -40.0f, 0.0f, 0.5f, -20.0f, &P::busCompThresh),
            choice (id::busCompRatio,   "Bus Comp Ratio", { "2:1", "4:1", "10:1", "20:1" }, 1, &P::busCompRatio),
            choice (id::busCompAttack,  "Bus Comp Attack", { "0.1", "0.3", "1", "3", "10", "30" }, 2, &P::busCompAttack),
            choice (id::busCompRelease, "Bus Comp Release", { "100", "300", "600", "1200", "Auto" }, 2, &P::busCompRelease),
            number (id::busCompMakeup,  "Bus Comp Makeup", -12.0f, 24.0f, 0.5f, 0.0f, &P::busCompMakeup),
            number (id::busCompMix,     "Bus Comp Mix", 0.0f, 100.0f, 1.0f, 100.0f, &P::busCompMix, false),
            choice (id::busCompScHpf,   "Bus Comp SC HPF", { "Off", "60 Hz", "120 Hz", "240 Hz" }, 0, &P::busCompScHpf, false),
            toggle (id::busSatBypass,   "Bus Sat Bypass", true, &P::busSatBypass),
            choice (id::busSatMode,     "Bus Sat Mode", { "Silk", "Drive", "Tape" }, 0, &P::busSatMode),
            number (id::busSatDrive,    "Bus Sat Drive", 0.0f, 100.0f, 1.0f, 0.0f, &P::busSatDrive),
            number (id::busSatMix,      "Bus Sat Mix",   0.0f, 100.0f, 1.0f, 100.0f, &P::busSatMix),
            choice (id::consoleMode,    "Console Colour", { "Clean", "Warm", "Punch", "Forward", "Tape" }, 0, &P::consoleMode),
            number (id::consoleDrive,   "Console Drive", 0.0f, 100.0f, 1.0f, 0.0f, &P::consoleDrive),
            toggle (id::consoleBypass,  "Console Bypass", false, &P::consoleBypass) })
            table.push_back (entry);

        return table;
    }
}

const std::vector<ParameterSpec>& parameterTable()
{
    // Initialised once, even if several threads arrive together, and not changed afterwards.
    // Pointers returned by findParameterSpec() rely on this: they point into the vector and would
    // dangle if it grew.
    static const std::vector<ParameterSpec> table = buildTable();
    return table;
}

const ParameterSpec* findParameterSpec (const juce::String& id)
{
    for (const auto& entry : parameterTable())
        if (entry.id == id)
            return &entry;

    // An id that is not in the table gives null, so callers have to check before using the result.
    return nullptr;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    for (const auto& entry : parameterTable())
    {
        const juce::ParameterID pid { entry.id, 1 };

        switch (entry.kind)
        {
            case Kind::number:
                layout.add (std::make_unique<juce::AudioParameterFloat> (
                    pid, entry.name, juce::NormalisableRange<float> (entry.low, entry.high, entry.step), entry.defaultValue,
                    juce::AudioParameterFloatAttributes().withAutomatable (entry.automatable)));
                break;

            case Kind::choice:
                // The default was widened to float for the table and is turned back into an index
                // here; small whole numbers survive both conversions exactly.
                layout.add (std::make_unique<juce::AudioParameterChoice> (
                    pid, entry.name, entry.choices, (int) entry.defaultValue,
                    juce::AudioParameterChoiceAttributes().withAutomatable (entry.automatable)));
                break;

            case Kind::toggle:
                // Comparing with 0.5 turns the stored 0 or 1 back into a bool without testing
                // floats for equality.
                layout.add (std::make_unique<juce::AudioParameterBool> (pid, entry.name, entry.defaultValue > 0.5f));
                break;
        }
    }

    return layout;
}

void RawParam::bind (juce::AudioProcessorValueTreeState& state, const ParameterSpec& entry)
{
    // The pointer refers to a value owned by the state, so the state must outlive this object. The
    // default and range are copied from the entry.
    raw = state.getRawParameterValue (entry.id);
    defaultValue = entry.defaultValue;
    low = entry.low;
    high = entry.high;
    lastChoice = entry.lastChoice();
}

void RackParams::bind (juce::AudioProcessorValueTreeState& state)
{
    // The null test skips the slots' entries; applying a null member pointer would be undefined
    // behaviour.
    for (const auto& entry : parameterTable())
        if (entry.member != nullptr)
            (this->*entry.member).bind (state, entry);

    // These suffixes must match the ones used in buildTable(). One that differs finds no entry in
    // the loop below and leaves that field unbound.
    const std::pair<RawParam Slot::*, const char*> slotParts[] = {
        { &Slot::bypass, "bypass" }, { &Slot::mute, "mute" }, { &Slot::solo, "solo" },
        { &Slot::level, "level" }, { &Slot::routing, "routing" },
    };

    // Uses the same zero-based index as buildTable(), so slots[0] is bound to the "slot0_" ids
    // that the host shows as Slot 1.
    for (int i = 0; i < numSlots; ++i)
        for (const auto& [member, suffix] : slotParts)
            if (const auto* entry = findParameterSpec (ParamIds::slot (i, suffix)))
                (slots[(size_t) i].*member).bind (state, *entry);
}

} // namespace zmox

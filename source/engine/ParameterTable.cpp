/*
 * Builds the list of parameters and turns an id and a value into a write to RackSettings. Each row
 * pairs an id and a range with a writer for one settings field, so callers need not know where the
 * value lives. buildTable() lays the rows out in three runs: the global and preamp rows, the rows
 * of each slot, then the summing, bus and console rows. parameterTable() keeps the result, and the
 * lookup, the setting writes and the defaults all read that one copy.
 */
#include "engine/ParameterTable.h"

namespace zmox
{

juce::String ParamIds::slot (int slotIndex, const char* suffix)
{
    return "slot" + juce::String (slotIndex) + "_" + suffix;
}

namespace
{
    using Kind = ParameterSpec::Kind;
    using S = RackSettings;

    ParameterSpec number (const juce::String& id, const juce::String& name, float lo, float hi, float step, float def,
                          SettingWriter write, bool automatable = true)
    {
        return { id, name, Kind::number, lo, hi, step, def, {}, automatable, write };
    }

    // The value is an index into the list, so three choices give the range 0 to 2 in steps of 1.
    // Reordering the names changes what a stored index means. The list must not be empty: the
    // upper bound would be -1, below the lower one.
    ParameterSpec choice (const juce::String& id, const juce::String& name, const juce::StringArray& choices, int def,
                          SettingWriter write, bool automatable = true)
    {
        return { id, name, Kind::choice, 0.0f, (float) (choices.size() - 1), 1.0f, (float) def, choices, automatable, write };
    }

    ParameterSpec toggle (const juce::String& id, const juce::String& name, bool def, SettingWriter write)
    {
        // On and off travel as 1 and 0. With a step of 1, writeSetting() rounds anything between
        // to one of the two, so 0.4 is written as 0.
        return { id, name, Kind::toggle, 0.0f, 1.0f, 1.0f, def ? 1.0f : 0.0f, {}, true, write };
    }

    /**
        One slot's rows of the first release: they sit between the preamp's and the mix bus's in
        host index order. A per-slot control added since goes in a rows struct of its own, added
        for every slot at the end of the table (hosts index by position), as these are here.
    */
    template <int Slot>
    struct FirstSlotRows
    {
        static void add (std::vector<ParameterSpec>& table)
        {
            // The display name counts from 1 while the id counts from 0: Slot 0 yields the id
            // "slot0_level" and the name "Slot 1 Level". The slot is a template argument because
            // slotField needs it at compile time to select a writer.
            const auto n = juce::String (Slot + 1);
            const auto slotId = [] (const char* suffix) { return ParamIds::slot (Slot, suffix); };
            table.push_back (toggle (slotId ("bypass"), "Slot " + n + " Bypass", false, slotField<Slot, &SlotSettings::bypass>));
            table.push_back (toggle (slotId ("mute"),   "Slot " + n + " Mute",   false, slotField<Slot, &SlotSettings::mute>));
            table.push_back (toggle (slotId ("solo"),   "Slot " + n + " Solo",   false, slotField<Slot, &SlotSettings::solo>));
            table.push_back (number (slotId ("level"),  "Slot " + n + " Level", -18.0f, 18.0f, 0.1f, 0.0f, slotField<Slot, &SlotSettings::levelDb>));
            table.push_back (choice (slotId ("routing"), "Slot " + n + " Routing", { "Series", "Parallel" }, 0, slotField<Slot, &SlotSettings::routing>));
        }
    };

    // The comma fold runs from left to right, so a slot's rows are all appended before the next
    // slot's begin. Host index order depends on this.
    template <template <int> class Rows, int... Slots>
    void addForEverySlot (std::vector<ParameterSpec>& table, std::integer_sequence<int, Slots...>)
    {
        (Rows<Slots>::add (table), ...);
    }

    template <template <int> class Rows>
    void addForEverySlot (std::vector<ParameterSpec>& table)
    {
        addForEverySlot<Rows> (table, std::make_integer_sequence<int, numSlots>());
    }

    std::vector<ParameterSpec> buildTable()
    {
        using Preamp = PreampStage::Settings;
        using Eq = BusEq::Settings;
        using Comp = BusCompressor::Settings;
        using Sat = BusSaturation::Settings;
        using Console = ConsoleStage::Settings;
        using Output = OutputStage::Settings;

        std::vector<ParameterSpec> table {
            number ("inputTrim",   "Input Trim",  -18.0f, 18.0f, 0.1f, 0.0f, field<&S::inputTrimDb>),
            number ("outputTrim",  "Output Trim", -18.0f, 18.0f, 0.1f, 0.0f, field<&S::output, &Output::trimDb>),
            number ("globalMix",   "Global Mix",    0.0f, 100.0f, 1.0f, 100.0f, field<&S::output, &Output::globalMixPercent>),
            choice ("quality",     "Quality", { "Eco", "Studio", "Master" }, 1, field<&S::quality>, false),
            choice ("preampMode",  "Preamp Mode", { "Clean", "Warm", "Hot", "Valve" }, 0, field<&S::preamp, &Preamp::mode>),
            number ("preampDrive", "Preamp Drive",  0.0f, 100.0f, 1.0f, 0.0f, field<&S::preamp, &Preamp::drive>),
            number ("preampTrim",  "Preamp Trim", -18.0f, 18.0f, 0.1f, 0.0f, field<&S::preamp, &Preamp::trimDb>, false),
            toggle ("preampBypass", "Preamp Bypass", false, field<&S::preamp, &Preamp::bypassed>),
        };

        // Eight rows precede this call and each slot adds five, so a slot's rows start at 8 + 5 *
        // slot. For slot index 1 that is 13, which puts its level at 16. A row inserted above
        // would shift all of these.
        addForEverySlot<FirstSlotRows> (table);

        for (auto&& entry : {
            choice ("summingMode",    "Summing Mode", { "Digital", "Analogue", "Transformer" }, 0, field<&S::summing, &SummingMixer::Settings::mode>),
            toggle ("busEqBypass",    "Bus EQ Bypass", true, field<&S::busEq, &Eq::bypassed>),
            number ("busEqLowGain",   "Bus EQ Low Gain",    -12.0f, 12.0f, 0.1f, 0.0f, field<&S::busEq, &Eq::lowDb>),
            number ("busEqLmGain",    "Bus EQ Lo-Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f, field<&S::busEq, &Eq::loMidDb>),
            number ("busEqHmGain",    "Bus EQ Hi-Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f, field<&S::busEq, &Eq::hiMidDb>),
            number ("busEqHighGain",  "Bus EQ High Gain",   -12.0f, 12.0f, 0.1f, 0.0f, field<&S::busEq, &Eq::highDb>),
            toggle ("busCompBypass",  "Bus Comp Bypass", true, field<&S::busComp, &Comp::bypassed>),
            number ("busCompThresh",  "Bus Comp Threshold", -40.0f, 0.0f, 0.5f, -20.0f, field<&S::busComp, &Comp::thresholdDb>),
            choice ("busCompRatio",   "Bus Comp Ratio", { "2:1", "4:1", "10:1", "20:1" }, 1, field<&S::busComp, &Comp::ratio>),
            choice ("busCompAttack",  "Bus Comp Attack", { "0.1", "0.3", "1", "3", "10", "30" }, 2, field<&S::busComp, &Comp::attack>),
            choice ("busCompRelease", "Bus Comp Release", { "100", "300", "600", "1200", "Auto" }, 2, field<&S::busComp, &Comp::release>),
            number ("busCompMakeup",  "Bus Comp Makeup", -12.0f, 24.0f, 0.5f, 0.0f, field<&S::busComp, &Comp::makeupDb>),
            number ("busCompMix",     "Bus Comp Mix", 0.0f, 100.0f, 1.0f, 100.0f, field<&S::busComp, &Comp::mixPercent>, false),
            choice ("busCompScHpf",   "Bus Comp SC HPF", { "Off", "60 Hz", "120 Hz", "240 Hz" }, 0, field<&S::busComp, &Comp::sideChain>, false),
            toggle ("busSatBypass",   "Bus Sat Bypass", true, field<&S::busSat, &Sat::bypassed>),
            choice ("busSatMode",     "Bus Sat Mode", { "Silk", "Drive", "Tape" }, 0, field<&S::busSat, &Sat::mode>),
            number ("busSatDrive",    "Bus Sat Drive", 0.0f, 100.0f, 1.0f, 0.0f, field<&S::busSat, &Sat::drive>),
            number ("busSatMix",      "Bus Sat Mix",   0.0f, 100.0f, 1.0f, 100.0f, field<&S::busSat, &Sat::mix>),
            choice ("consoleMode",    "Console Colour", { "Clean", "Warm", "Punch", "Forward", "Tape" }, 0, field<&S::console, &Console::mode>),
            number ("consoleDrive",   "Console Drive", 0.0f, 100.0f, 1.0f, 0.0f, field<&S::console, &Console::colour>),
            toggle ("consoleBypass",  "Console Bypass", false, field<&S::console, &Console::bypassed>) })
            table.push_back (entry);

        return table;
    }
}

const std::vector<ParameterSpec>& parameterTable()
{
    // Built on the first call, which allocates; later calls return the same vector. It is const
    // and is not rebuilt, so references and row pointers taken from it stay valid until the
    // program shuts down.
    static const std::vector<ParameterSpec> table = buildTable();
    return table;
}

const ParameterSpec* findParameterSpec (const juce::String& id)
{
    // A linear search in which the first match wins, so ids must be unique: a second row with the
    // same id could not be reached from here.
    for (const auto& entry : parameterTable())
        if (entry.id == id)
            return &entry;

    return nullptr;
}

bool writeSetting (RackSettings& settings, const juce::String& id, float realValue)
{
    const auto* row = findParameterSpec (id);
    if (row == nullptr)
        return false;

    // As the plug-in's parameter keeps it: held within its range, then on its step.
    const juce::NormalisableRange<float> range (row->low, row->high, row->step);
    // Steps are counted from the low end. For busCompThresh, -20.3 lies 39.4 steps of 0.5 above
    // -40, rounds to 39 and is written as -20.5. A NaN has to be replaced by hold() first, since
    // rounding would leave it a NaN.
    row->write (settings, range.snapToLegalValue (row->hold (realValue)));
    return true;
}

RackSettings defaultSettings()
{
    RackSettings settings;
    // Defaults go to the writers directly, without hold() or snapping, so each must already lie in
    // its range and on its step. Fields that no row writes keep the values RackSettings gives
    // them.
    for (const auto& entry : parameterTable())
        entry.write (settings, entry.defaultValue);
    return settings;
}

} // namespace zmox

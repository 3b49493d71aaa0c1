/*
 * Reads and writes the text files that pin the rack's parameters and the values stored by released
 * versions, and checks a parameter tree against them. Both formats are line based and are taken
 * apart word by word with takeWord, so writers and readers must agree on field order. For a
 * comparison, everyValue joins the values in an Expected with the defaults of pinned parameters it
 * lacks, and expectTreeValues checks the result. Unreadable lines are reported as non-fatal gtest
 * failures, so reading goes on and one run shows them all.
 */
#include "support/ProjectFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

namespace rack_test::projects
{
namespace
{
    // Shared by PinnedParameter::line and readPinnedParameters. A choice label must not contain
    // it, or it would be read back as two.
    constexpr const char* choiceSeparator = " | ";

    /** The first whitespace-separated word of text, removed from it. */
    juce::String takeWord (juce::String& text)
    {
        // Both ends of the cut are trimmed, so "gain  -60 24" yields "gain" and leaves "-60 24".
        // When no word is left the result is empty, which callers see as a missing field.
        text = text.trimStart();
        const int end = text.indexOfAnyOf (" \t");
        const auto word = end < 0 ? text : text.substring (0, end);
        text = end < 0 ? juce::String() : text.substring (end).trimStart();
        return word;
    }

    // Checks the characters and not the grammar: "-60", "0.01" and "1e-05" pass, while an empty
    // word or "abc" does not.
    bool isNumber (const juce::String& word)
    {
        return word.isNotEmpty() && word.containsOnly ("-+.0123456789eE");
    }

    int versionNumber (const juce::File& folder)
    {
        // Skips the leading "v", so "v10" gives 10 and sorts by value; as text it would come
        // before "v2".
        return folder.getFileName().substring (1).getIntValue();
    }
}

juce::File fixturesFolder()
{
    return juce::File (ZMOX_TEST_SOURCE_DIR).getChildFile ("fixtures/projects");
}

juce::File pinnedParametersFile()
{
    return fixturesFolder().getChildFile ("parameters.txt");
}

juce::Array<juce::File> versionFolders()
{
    juce::Array<juce::File> folders;
    for (const auto& entry : juce::RangedDirectoryIterator (fixturesFolder(), false, "v*", juce::File::findDirectories))
        if (entry.getFile().getFileName().substring (1).containsOnly ("0123456789"))
            folders.add (entry.getFile());

    std::sort (folders.begin(), folders.end(), [] (const juce::File& a, const juce::File& b) { return versionNumber (a) < versionNumber (b); });
    return folders;
}

//==============================================================================
juce::String numberText (float value)
{
    // The longest "%.7g" result for a finite float, such as "-1.175494e-38", is 13 characters and
    // fits easily.
    char text[32];
    std::snprintf (text, sizeof (text), "%.7g", (double) value);
    return text;
}

juce::String PinnedParameter::line() const
{
    // The order must match the takeWord calls in readPinnedParameters. None of these nine fields
    // may be empty or contain a space, since that would shift the fields after it.
    juce::StringArray words { juce::String (index), id, vst3Id, lv2Uri, kind,
                              numberText (low), numberText (high), numberText (step), numberText (defaultValue) };
    auto text = words.joinIntoString (" ");
    if (! choices.isEmpty())
        text << " " << choices.joinIntoString (choiceSeparator);
    return text;
}

std::vector<PinnedParameter> readPinnedParameters()
{
    std::vector<PinnedParameter> table;
    juce::StringArray lines;
    pinnedParametersFile().readLines (lines);

    for (const auto& raw : lines)
    {
        // A comment line needs its "#" in the first column; an indented one is parsed as a
        // parameter and fails.
        if (raw.trim().isEmpty() || raw.startsWith ("#"))
            continue;

        auto rest = raw.trim();
        PinnedParameter p;
        const auto index = takeWord (rest);
        p.id = takeWord (rest);
        p.vst3Id = takeWord (rest);
        p.lv2Uri = takeWord (rest);
        p.kind = takeWord (rest);
        // A braced list is evaluated left to right, so these are low, high, step and default in
        // file order. Function arguments would give no such guarantee.
        const juce::String numbers[] = { takeWord (rest), takeWord (rest), takeWord (rest), takeWord (rest) };

        bool ok = index.containsOnly ("0123456789") && index.isNotEmpty() && p.vst3Id.containsOnly ("0123456789")
                  && (p.kind == "number" || p.kind == "choice" || p.kind == "toggle");
        for (const auto& n : numbers)
            ok = ok && isNumber (n);

        // Non-fatal: the test fails, but the bad line is left out and the rest of the table is
        // still returned.
        EXPECT_TRUE (ok) << "parameters.txt cannot be read at: " << raw;
        if (! ok)
            continue;

        p.index = index.getIntValue();
        p.low = numbers[0].getFloatValue();
        p.high = numbers[1].getFloatValue();
        p.step = numbers[2].getFloatValue();
        p.defaultValue = numbers[3].getFloatValue();
        // With "Eco | High", at goes 0, then 6 (3 for "Eco" plus 3 for the separator), then -1
        // once no separator follows. A line without choices skips the loop.
        for (int at = 0; rest.isNotEmpty() && at >= 0;)
        {
            const int next = rest.indexOf (at, choiceSeparator);
            p.choices.add (rest.substring (at, next < 0 ? rest.length() : next));
            at = next < 0 ? -1 : next + (int) std::strlen (choiceSeparator);
        }
        table.push_back (p);
    }

    return table;
}

PinnedParameter describeBuiltParameter (juce::RangedAudioParameter& parameter, int index)
{
    PinnedParameter p;
    const auto& range = parameter.getNormalisableRange();
    p.index = index;
    p.id = parameter.getParameterID();
    // What JUCE's VST3 wrapper derives from the id, and the URI its LV2 wrapper makes of it; the
    // bundles' own answers are compared separately.
    p.vst3Id = juce::String ((juce::uint32) p.id.hashCode() & 0x7fffffffu);
    p.lv2Uri = juce::String (ZMOX_RACK_LV2_URI) + ":" + p.id;
    p.low = range.start;
    p.high = range.end;
    p.step = range.interval;
    // getDefaultValue is normalised, while the table holds real values; for a choice the real
    // value is its index.
    p.defaultValue = parameter.convertFrom0to1 (parameter.getDefaultValue());

    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&parameter))
    {
        p.kind = "choice";
        p.choices = choice->choices;
    }
    else
    {
        // A parameter that is neither a choice nor a bool counts as a number, and its choices stay
        // empty.
        p.kind = dynamic_cast<juce::AudioParameterBool*> (&parameter) != nullptr ? "toggle" : "number";
    }

    return p;
}

//==============================================================================
std::optional<Expected::Value> Expected::valueOf (const juce::String& id) const
{
    for (const auto& [name, value] : parameters)
        if (name == id)
            return value;

    return std::nullopt;
}

juce::String Expected::text() const
{
    juce::String text;
    // Each key written here needs a branch in readExpected, which reports unknown keys as
    // failures. The heading starts with "#" so that the reader skips it. unitName and probeNote
    // run to the end of their line, so they may contain spaces but not line breaks.
    text << "# What the generator set before saving this folder's files (real values; a choice also by its label).\n"
         << "serial " << juce::String (serial) << "\n"
         << "unitSerial " << juce::String (unitSerial) << "\n"
         << "unitName " << unitName << "\n"
         << "pinnedSerial " << juce::String (pinnedSerial) << "\n"
         << "probeSlot " << probeSlot << "\n"
         << "probeGainDb " << numberText (probeGainDb) << "\n"
         << "probeNote " << probeNote << "\n";

    for (const auto& [id, value] : parameters)
    {
        text << "param " << id << " " << numberText (value.real);
        if (value.label.isNotEmpty())
            text << " " << value.label;
        text << "\n";
    }

    return text;
}

Expected readExpected (const juce::File& versionFolder)
{
    Expected e;
    juce::StringArray lines;
    versionFolder.getChildFile (expectedFile).readLines (lines);

    for (const auto& raw : lines)
    {
        if (raw.isEmpty() || raw.startsWith ("#"))
            continue;

        auto rest = raw;
        const auto key = takeWord (rest);

        if (key == "serial")             e.serial = rest.getLargeIntValue();
        else if (key == "unitSerial")    e.unitSerial = rest.getLargeIntValue();
        else if (key == "unitName")      e.unitName = rest;
        else if (key == "pinnedSerial")  e.pinnedSerial = rest.getLargeIntValue();
        else if (key == "probeSlot")     e.probeSlot = rest.getIntValue();
        else if (key == "probeGainDb")   e.probeGainDb = rest.getFloatValue();
        else if (key == "probeNote")     e.probeNote = rest;
        else if (key == "param")
        {
            const auto id = takeWord (rest);
            const auto real = takeWord (rest);
            EXPECT_TRUE (isNumber (real)) << raw;
            // What is left after the number is the label, spaces included; it is empty for a
            // parameter written without one.
            e.parameters.push_back ({ id, { real.getFloatValue(), rest } });
        }
        else
        {
            ADD_FAILURE() << versionFolder.getChildFile (expectedFile).getFullPathName() << ": unknown line " << raw;
        }
    }

    // A missing file yields no lines and leaves the defaults in place, so these two checks are
    // what makes it fail the test.
    EXPECT_NE (e.serial, 0) << versionFolder.getFullPathName();
    EXPECT_FALSE (e.parameters.empty()) << versionFolder.getFullPathName();
    return e;
}

Expected::Value valueFor (const Expected& e, const PinnedParameter& p)
{
    if (auto value = e.valueOf (p.id))
        return *value;
    // The default of a choice is an index: 2 picks the third label.
    return { p.defaultValue, p.kind == "choice" ? p.choices[(int) p.defaultValue] : juce::String() };
}

std::vector<std::pair<juce::String, Expected::Value>> everyValue (const Expected& e, const std::vector<PinnedParameter>& pinned)
{
    // Stored values come first and are kept even if their id is no longer pinned, so
    // expectTreeValues fails when a released parameter has disappeared.
    auto values = e.parameters;
    for (const auto& p : pinned)
        if (! e.valueOf (p.id))
            values.push_back ({ p.id, valueFor (e, p) });
    return values;
}

void expectTreeValues (juce::AudioProcessorValueTreeState& tree, const Expected& e, const std::vector<PinnedParameter>& pinned)
{
    for (const auto& [id, expected] : everyValue (e, pinned))
    {
        auto* parameter = tree.getParameter (id);
        if (parameter == nullptr)
        {
            ADD_FAILURE() << id << ": the rack has no such parameter";
            continue;
        }

        // An exact comparison with no tolerance, made on the real value after conversion from
        // 0..1.
        EXPECT_EQ (parameter->convertFrom0to1 (parameter->getValue()), expected.real) << id;
        if (expected.label.isNotEmpty())
        {
            EXPECT_EQ (parameter->getCurrentValueAsText(), expected.label) << id;
        }
    }
}

//==============================================================================
juce::String base64Lines (const juce::MemoryBlock& bytes)
{
    const auto text = juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
    juce::String lines;
    // 100 bytes encode to 136 characters, giving one line of 76 and one of 60. The last line also
    // ends in a newline, and empty input gives an empty string.
    for (int start = 0; start < text.length(); start += 76)
        lines << text.substring (start, start + 76) << "\n";
    return lines;
}

juce::MemoryBlock fromBase64Lines (const juce::String& text)
{
    juce::MemoryOutputStream out;
    // The line breaks are not part of the encoding and must go before decoding. Text that does not
    // decode gives an empty block, the same result as empty text.
    if (! juce::Base64::convertFromBase64 (out, text.removeCharacters (" \t\r\n")))
        return {};
    return out.getMemoryBlock();
}
}

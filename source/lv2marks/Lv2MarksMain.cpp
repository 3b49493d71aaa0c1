// zmox-lv2-marks: mends the rack's LV2 description (dsp.ttl, written by JUCE's LV2 helper at
// build time) where JUCE 7's LV2 wrapper gets it wrong for the rack's parameters:
//  - it describes every parameter as automatable; the ones the rack does not automate are
//    marked notAutomatic.
//  - it writes a choice's scale points at normalised values (0, 0.5, 1 for three choices)
//    inside the choice's real range (0 to 2), the range in which hosts send values and the
//    wrapper reads them; hosts label values from the scale points, so the default Studio tier
//    read as "Master" and the real Master had no label. The points are rewritten at the
//    choices' indices.
// Run once after each link of the LV2 build; running it again changes nothing.
//
//   zmox-lv2-marks <path to dsp.ttl>

#include "engine/ParameterTable.h"

#include <cstdio>

namespace
{
    juce::String turtleString (const juce::String& text)
    {
        return "\"" + text.replace ("\\", "\\\\").replace ("\"", "\\\"") + "\"";
    }

    /** The choices' labels at the values the parameter's range gives them: 0, 1, 2, ... */
    juce::String scalePointsAtIndices (const zmox::ParameterSpec& parameter)
    {
        juce::String points = "\tlv2:scalePoint ";

        for (int i = 0; i < parameter.choices.size(); ++i)
            points << (i != 0 ? ", " : "") << "[\n"
                      "\t\trdfs:label " << turtleString (parameter.choices[i]) << " ;\n"
                      "\t\trdf:value " << i << " ;\n"
                      "\t]";

        return points;
    }
}

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <dsp.ttl>\n", argv[0]);
        return 2;
    }

    const juce::File file (juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1])));
    auto text = file.loadFileAsString();
    constexpr const char* mark = "\tlv2:portProperty pprop:notAutomatic ;\n";

    const auto fail = [&file] (const char* what, const juce::String& id)
    {
        std::fprintf (stderr, "%s: %s %s\n", file.getFullPathName().toRawUTF8(), what, id.toRawUTF8());
        return 1;
    };

    for (const auto& parameter : zmox::parameterTable())
    {
        const bool isChoice = parameter.kind == zmox::ParameterSpec::Kind::choice;

        if (parameter.automatable && ! isChoice)
            continue;

        // JUCE names each parameter "plug:<id>", opens its description with its type, writes
        // the scale points last and closes with " .\n\n".
        const auto opening = "plug:" + parameter.id + "\n\ta lv2:Parameter ;\n";
        const int at = text.indexOf (opening);

        if (at < 0)
            return fail ("no description of parameter", parameter.id);

        const int body = at + opening.length();

        if (! parameter.automatable && ! text.substring (body).startsWith (mark))
            text = text.substring (0, body) + mark + text.substring (body);

        if (isChoice)
        {
            const int end = text.indexOf (body, " .\n\n");
            const int points = text.indexOf (body, "\tlv2:scalePoint ");

            if (end < 0 || points < 0 || points > end)
                return fail ("no scale points for choice parameter", parameter.id);

            text = text.replaceSection (points, end - points, scalePointsAtIndices (parameter));
        }
    }

    return file.replaceWithText (text, false, false, "\n") ? 0 : 1;
}

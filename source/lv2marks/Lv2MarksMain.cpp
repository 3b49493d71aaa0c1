// zmox-lv2-marks: adds to the rack's LV2 description (dsp.ttl, written by JUCE's LV2 helper
// at build time) what JUCE 7's LV2 wrapper leaves out of it: which parameters are not meant
// to be automated. Run once after each link of the LV2 build.
//
//   zmox-lv2-marks <path to dsp.ttl>

#include "core/RackParameters.h"

#include <cstdio>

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

    for (const auto& parameter : zmox::parameterTable())
    {
        if (parameter.automatable)
            continue;

        // JUCE names each parameter "plug:<id>" and opens its description with its type.
        const auto opening = "plug:" + parameter.id + "\n\ta lv2:Parameter ;\n";
        const int at = text.indexOf (opening);

        if (at < 0)
        {
            std::fprintf (stderr, "%s: no description of parameter %s\n", file.getFullPathName().toRawUTF8(), parameter.id.toRawUTF8());
            return 1;
        }

        const int end = at + opening.length();
        if (! text.substring (end).startsWith (mark))
            text = text.substring (0, end) + mark + text.substring (end);
    }

    return file.replaceWithText (text, false, false, "\n") ? 0 : 1;
}

/*
 * Turns raw program arguments into checked values for the tools. argumentsOf builds the list,
 * takeOptionValue steps through it one option at a time, and the other functions interpret the
 * value it yields. The parsers return their error as text, where an empty string means success,
 * and reportError prints such a text and passes the exit status through.
 */
#include "CommandLine.h"

#include "dsp/UnitSerial.h"

#include <iostream>

namespace zmox::tools
{
    juce::StringArray argumentsOf (int argc, char** argv)
    {
        juce::StringArray args;
        for (int i = 1; i < argc; ++i)
            args.add (juce::String::fromUTF8 (argv[i]));
        return args;
    }

    int reportError (const char* tool, int code, const juce::String& message)
    {
        std::cerr << tool << ": error: " << message.replaceCharacters ("\r\n", "  ") << std::endl;
        return code;
    }

    juce::File fileArgument (const juce::String& path)
    {
        // An absolute path is kept as it is, since getChildFile only resolves relative ones.
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    juce::String takeOptionValue (const juce::StringArray& args, int& i, const juce::StringArray& optionsWithValues,
                                  juce::String& value)
    {
        const auto& arg = args[i];

        if (! optionsWithValues.contains (arg))
            return arg.startsWith ("-") ? "unknown option " + arg : "unexpected argument '" + arg + "'";

        if (i + 1 >= args.size())
            return arg + " needs a value";

        // Leaves i on the value, so the caller's own step moves to the next option. The value is
        // not inspected, which lets a negative number such as -42 through.
        value = args[++i];
        return {};
    }

    bool takeBundleOption (const juce::String& option, const juce::String& value, juce::File& plugin, juce::File& stateFile)
    {
        if (option == "--plugin")
            plugin = fileArgument (value);
        else if (option == "--state")
            stateFile = fileArgument (value);
        else
            return false;

        return true;
    }

    juce::String parseSetting (const juce::String& text, ParameterSetting& setting)
    {
        const auto id = text.upToFirstOccurrenceOf ("=", false, false).trim();

        // "=5" is refused, while "gain=" passes with an empty value.
        if (! text.containsChar ('=') || id.isEmpty())
            return "--set expects id=value, got '" + text + "'";

        setting = { id, text.fromFirstOccurrenceOf ("=", false, false).trim() };
        return {};
    }

    juce::String parseSerialArgument (const juce::String& text, std::int64_t& serial)
    {
        const auto trimmed = text.trim();
        const auto digits = trimmed.substring (2);
        const bool hexadecimal = trimmed.startsWithIgnoreCase ("0x");

        // Hexadecimal gives the bit pattern, so 0xFFFFFFFFFFFFFFFF becomes -1. Zero marks a
        // failure in both branches, which also rejects "0x0".
        if (hexadecimal)
            serial = digits.isNotEmpty() && digits.length() <= 16 && digits.containsOnly ("0123456789abcdefABCDEF")
                         ? (std::int64_t) (std::uint64_t) digits.getHexValue64() : 0;
        else
            serial = parseSerial (trimmed.toStdString());

        if (serial != 0)
            return {};

        return "--serial needs a unit serial: a decimal number other than 0 from -9223372036854775808 to "
               "9223372036854775807, or 0x and up to 16 hexadecimal digits, got '" + text + "'";
    }
}

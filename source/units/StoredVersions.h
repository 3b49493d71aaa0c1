#pragma once

#include <juce_core/juce_core.h>

#include <cmath>

/**
    The version fields the rack writes into what it saves, and how it reads them back.

    "zMoxRackVersion" (host projects and patch cards) names the document's format as
    major.minor; a minor version only ever adds what an older rack may pass over, so only a newer
    major version is news to this build. "tolEngineVer" (host projects, patch cards, unit files
    and the pinned unit) names the tolerance engine that derives a unit's components from its
    serial: the same serial under another engine is another set of components, so a newer
    engine's number stays with its serial in every later save.

    The format has not changed since 1.0, and there has been one tolerance engine.
*/
namespace zmox::versions
{
    inline constexpr const char* documentFormat = "1.0";
    inline constexpr int documentFormatMajor = 1;
    inline constexpr int toleranceEngine = 1;

    /** Where a stored version was read: the b of the version events in the event log. */
    enum class StoredIn { hostProject = 0, patchCard = 1, unitFile = 2, pinnedUnit = 3 };

    // Inline, so that whatever links the readers of unit files needs nothing more for them.

    /** The major number of a stored "zMoxRackVersion" ("2.1" gives 2); 0 when it is missing or does not start with one of up to nine digits. */
    inline int majorOf (const juce::String& version)
    {
        // More than nine digits is no version anyone wrote, and would not fit.
        const auto digits = version.trim().initialSectionContainingOnly ("0123456789");
        return digits.isEmpty() || digits.length() > 9 ? 0 : digits.getIntValue();
    }

    /** A stored "tolEngineVer", a number or its text; 0 when it is missing or no whole number from 1 to 999999999. */
    inline int engineOf (const juce::var& value)
    {
        constexpr double largest = 999999999.0;   // as majorOf: nine digits at most

        if (value.isInt() || value.isInt64() || value.isDouble())
        {
            const auto number = (double) value;
            return number >= 1.0 && number <= largest && number == std::floor (number) ? (int) number : 0;
        }

        if (! value.isString())
            return 0;

        const auto text = value.toString().trim();
        return text.isNotEmpty() && text.length() <= 9 && text.containsOnly ("0123456789") ? text.getIntValue() : 0;
    }

    inline bool isNewerFormat (const juce::String& version)            { return majorOf (version) > documentFormatMajor; }

    /** The engine to save with a serial that was stored with `stored`: a newer one is kept, anything else is today's. */
    inline int engineToKeep (int stored) noexcept                      { return stored > toleranceEngine ? stored : toleranceEngine; }

    /** A version as the event log's 16-bit argument keeps it, so a huge one still reads as huge. */
    inline int forEventLog (int version) noexcept                      { return juce::jlimit (0, 32767, version); }
}

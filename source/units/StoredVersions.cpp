#include "units/StoredVersions.h"

namespace zmox::versions
{

int majorOf (const juce::String& version)
{
    // More than nine digits is no version anyone wrote, and would not fit.
    const auto digits = version.trim().initialSectionContainingOnly ("0123456789");
    return digits.isEmpty() || digits.length() > 9 ? 0 : digits.getIntValue();
}

int engineOf (const juce::var& value)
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

} // namespace zmox::versions

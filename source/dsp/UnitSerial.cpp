/*
 * Makes, reads and prints the serial that decides a unit's character, and holds the tolerances
 * derived from it. Zero is kept out: composeSerial() replaces it, parseSerial() returns it for
 * text it cannot read, and setSerial() refuses it, so a parse result can go straight to
 * setSerial(). The decimal text is the form parseSerial() reads back; the hexadecimal one is for
 * display.
 */
#include "dsp/UnitSerial.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace zmox
{

std::int64_t composeSerial (std::uint32_t high, std::uint32_t low) noexcept
{
    // A high of 1 and a low of 2 give 4294967298.
    const auto bits = (static_cast<std::uint64_t> (high) << 32) | static_cast<std::uint64_t> (low);
    return bits != 0 ? static_cast<std::int64_t> (bits) : fallbackSerial;
}

std::int64_t rollSerialValue() noexcept
{
    try
    {
        std::random_device device;
        const auto high = static_cast<std::uint32_t> (device());
        const auto low = static_cast<std::uint32_t> (device());
        return composeSerial (high, low);
    }
    catch (...)
    {
        // A platform without a usable entropy source must still give each instance its own unit;
        // the clock and the thread identity are the best substitute at hand.
        const auto ticks = static_cast<std::uint64_t> (std::chrono::high_resolution_clock::now().time_since_epoch().count());
        const auto thread = static_cast<std::uint64_t> (std::hash<std::thread::id>() (std::this_thread::get_id()));
        std::uint64_t z = ticks ^ (thread * 0x9E3779B97F4A7C15ull);
        // These rounds spread each input bit widely, so clock readings close together still give
        // very different serials.
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return composeSerial (static_cast<std::uint32_t> (z >> 32), static_cast<std::uint32_t> (z));
    }
}

std::string serialText (std::int64_t serial)
{
    return std::to_string (static_cast<long long> (serial));
}

std::int64_t parseSerial (const std::string& text) noexcept
{
    const auto isSpace = [] (char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };

    const char* begin = text.data();
    const char* end = begin + text.size();

    while (begin < end && isSpace (*begin))
        ++begin;
    while (end > begin && isSpace (end[-1]))
        --end;

    // from_chars takes '-' but not '+'; "+-5" must still be refused.
    if (begin < end && *begin == '+' && end - begin > 1 && begin[1] != '-')
        ++begin;

    std::int64_t value = 0;
    const auto [ptr, error] = std::from_chars (begin, end, value, 10);

    // The whole text must be one number in range: "12x" stops before the end, while empty text or
    // 9223372036854775808 sets an error.
    if (error != std::errc() || ptr != end)
        return 0;

    return value;
}

std::string formatSerial (std::int64_t serial)
{
    // Sixteen digits and the terminator. The unsigned cast prints -1 as FFFFFFFFFFFFFFFF.
    char digits[17] = {};
    std::snprintf (digits, sizeof (digits), "%016llX",
                   static_cast<unsigned long long> (static_cast<std::uint64_t> (serial)));
    return digits;
}

std::string serialDisplayText (std::int64_t serial)
{
    return "S/N: " + formatSerial (serial);
}

//==============================================================================
UnitCharacter::UnitCharacter()
{
    rollNewSerial();
}

bool UnitCharacter::setSerial (std::int64_t serial) noexcept
{
    if (serial == 0)
        return false;

    // Replaces the whole set together, so nothing of the former unit remains.
    tolerances = deriveToleranceSet (serial);
    return true;
}

std::int64_t UnitCharacter::rollNewSerial() noexcept
{
    const auto serial = rollSerialValue();
    setSerial (serial);
    return serial;
}

} // namespace zmox

#pragma once

#include "dsp/ToleranceSet.h"

#include <cstdint>
#include <string>

namespace zmox
{

/** Stands in for a rolled serial of 0, which no unit may carry. */
inline constexpr std::int64_t fallbackSerial = 0xDEADBEEF42;

/** (high zero-extended) << 32 | low; a result of 0 becomes fallbackSerial. */
std::int64_t composeSerial (std::uint32_t high, std::uint32_t low) noexcept;

/** A fresh serial from the platform's non-deterministic random source; never 0. */
std::int64_t rollSerialValue() noexcept;

/** The decimal text stored in projects, unit files and patch cards ("-1" for -1). */
std::string serialText (std::int64_t serial);

/**
    Reads serialText back. Surrounding white space and a leading '+' are accepted; anything
    else that is not one whole signed 64-bit decimal number gives 0, which callers never adopt.
*/
std::int64_t parseSerial (const std::string& text) noexcept;

/** The 64 bits as 16 upper-case hexadecimal digits, zero-padded ("FFFFFFFFFFFFFFFF" for -1). */
std::string formatSerial (std::int64_t serial);

/** "S/N: " followed by formatSerial: the label the editor shows. */
std::string serialDisplayText (std::int64_t serial);

/**
    The serial of one rack and the tolerance set derived from it.

    Lives on the message thread. The audio side must not read getTolerances() directly while
    this object can change; the processor copies the set aside and hands it to the stages at a
    block boundary.
*/
class UnitCharacter
{
public:
    /** Starts with a freshly rolled serial, so a set exists before any audio runs. */
    UnitCharacter();

    /** Adopts serial and derives its set; 0 is refused and leaves everything as it was. */
    bool setSerial (std::int64_t serial) noexcept;

    /** Rolls a new serial, adopts it and returns it. */
    std::int64_t rollNewSerial() noexcept;

    std::int64_t getSerial() const noexcept                 { return tolerances.serial; }
    const ToleranceSet& getTolerances() const noexcept      { return tolerances; }

private:
    ToleranceSet tolerances;
};

} // namespace zmox

/*
 * Turns an event log and facts about the machine into a plain-text report, and formats clock times
 * and event lines for it. The formatting at the bottom goes through a small appender over a
 * caller's buffer, so those routines allocate nothing; the juce::String functions are built on top
 * of them. A report is the head, the total count, then one line for each event that the log hands
 * to a callback. Clock fields come either from a std::tm or from a count of local seconds, and
 * both end in the same structure for printing.
 */
#include "diagnostics/DiagnosticsReport.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>
#include <ctime>

namespace zmox
{

namespace
{
    // The prefix keeps GCC and Clang from warning about this non-standard type in pedantic builds.
    __extension__ typedef unsigned __int128 UInt128;

    /** Appends into a fixed buffer; once something does not fit, the whole result is void. */
    struct FixedText
    {
        char* out;
        size_t capacity;
        size_t length = 0;
        bool overflow = false;

        void put (char c) noexcept
        {
            // One byte stays reserved for the terminator, so a capacity of 8 holds 7 characters.
            // Adding to length rather than subtracting from capacity keeps the test right for a
            // capacity of 0.
            if (length + 1 < capacity)
                out[length++] = c;
            else
                overflow = true;
        }

        void put (const char* text) noexcept
        {
            while (*text != 0)
                put (*text++);
        }

        template <typename Unsigned>
        void putUnsigned (Unsigned value, int minDigits = 1) noexcept
        {
            // A 128-bit value has at most 39 decimal digits, so 48 leaves room to spare.
            char digits[48];
            int n = 0;

            // Digits come out lowest first. The body runs before the test, so that 0 still yields
            // one digit.
            do
            {
                digits[n++] = (char) ('0' + (int) (value % 10));
                value /= 10;
            }
            while (value != 0 && n < (int) sizeof (digits));

            // Padding is appended after the highest digit because the array is reversed on output:
            // 5 with two digits is stored as 5, 0 and printed as 05.
            while (n < minDigits && n < (int) sizeof (digits))
                digits[n++] = '0';

            while (n > 0)
                put (digits[--n]);
        }

        void putSigned (long long value) noexcept
        {
            if (value < 0)
            {
                put ('-');
                // Negating in unsigned arithmetic also works for the smallest long long, whose
                // positive counterpart does not fit the signed type.
                putUnsigned ((unsigned long long) 0 - (unsigned long long) value);
            }
            else
            {
                putUnsigned ((unsigned long long) value);
            }
        }

        // Must come last: until then the buffer has no terminator. An overflow leaves an empty
        // string and returns 0, so a caller never sees a truncated line.
        size_t finish() noexcept
        {
            if (capacity == 0)
                return 0;

            if (overflow)
            {
                out[0] = 0;
                return 0;
            }

            out[length] = 0;
            return length;
        }
    };

    /** Four decimals as printf's "%.4f" rounds them, without printf (not safe in a signal handler). */
    void putFourDecimals (FixedText& text, float value) noexcept
    {
        // Tested before the sign, so a NaN whose sign bit is set prints without a minus.
        if (std::isnan (value))
        {
            text.put ("nan");
            return;
        }

        // The sign bit is read instead of comparing with 0, so -0.0 and tiny negatives print as
        // -0.0000.
        if (std::signbit (value))
            text.put ('-');

        if (std::isinf (value))
        {
            text.put ("inf");
            return;
        }

        const float magnitude = std::fabs (value);

        // From 2^23 up every float is a whole number, and even the largest fits 128 bits exactly.
        if (magnitude >= 8388608.0f)
        {
            text.putUnsigned ((UInt128) magnitude);
            text.put (".0000");
            return;
        }

        // A 24-bit significand times 10000 is exact in a double; rint rounds a tie to even as printf does.
        const auto scaled = (unsigned long long) std::rint ((double) magnitude * 10000.0);
        // Rounding came before the split, so a carry reaches the whole part: 0.99996 scales to
        // 10000 and prints 1.0000. The padding keeps leading zeros: 0.05 scales to 500 and prints
        // 0.0500.
        text.putUnsigned (scaled / 10000);
        text.put ('.');
        text.putUnsigned (scaled % 10000, 4);
    }

    /** Whole rates print without a fraction (44100), others as JUCE prints a double. */
    juce::String sampleRateText (double rate)
    {
        // The size limit keeps the cast inside the 64-bit range; NaN and infinities go to JUCE's
        // own conversion.
        if (std::isfinite (rate) && rate == std::floor (rate) && std::abs (rate) < 1.0e15)
            return juce::String ((juce::int64) rate);

        return juce::String (rate);
    }

    const char* const monthNames[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
}

//==============================================================================
const ReportSystemInfo& ReportSystemInfo::current()
{
    // A function-local static is initialised once even if several threads arrive together. The
    // scanner field is left empty here, so a caller that wants that line must pass its own
    // ReportSystemInfo.
    static const ReportSystemInfo info = []
    {
        ReportSystemInfo i;
        // These macros give the moment this source file was compiled, so the value changes only
        // when it is recompiled.
        i.build = juce::String (__DATE__) + " " + __TIME__;
        i.os = juce::SystemStats::getOperatingSystemName();
        i.cpu = juce::SystemStats::getCpuModel().trim();

        const juce::PluginHostType hostType;
        if (hostType.type != juce::PluginHostType::UnknownHost)
            i.host = hostType.getHostDescription();

        return i;
    }();

    return info;
}

// Host and scanner are optional: an empty string drops the whole line instead of printing a bare
// label.
juce::String buildReportHead (const juce::String& productName, const juce::String& version,
                              double sampleRate, int blockSize, const ReportSystemInfo& system)
{
    juce::String head;
    head << "=== " << productName << " Diagnostics ===\n"
         << "Version: " << version << "\n"
         << "Build: " << system.build << "\n"
         << "OS: " << system.os << "\n"
         << "CPU: " << system.cpu << "\n"
         << "Sample Rate: " << sampleRateText (sampleRate) << " Hz\n"
         << "Block Size: " << blockSize << "\n";

    if (system.host.isNotEmpty())
        head << "Host: " << system.host << "\n";

    if (system.scanner.isNotEmpty())
        head << "Scanner: " << system.scanner << "\n";

    return head;
}

juce::String buildDiagnosticsReport (const EventLog& log, const juce::String& productName,
                                     const juce::String& version, double sampleRate, int blockSize)
{
    return buildDiagnosticsReport (log, productName, version, sampleRate, blockSize, ReportSystemInfo::current());
}

juce::String buildDiagnosticsReport (const EventLog& log, const juce::String& productName,
                                     const juce::String& version, double sampleRate, int blockSize,
                                     const ReportSystemInfo& system)
{
    // The total counts all appends, while the ring keeps the last 2048, so after 3000 events the
    // report says 3000 but lists no more than 2048 lines.
    juce::MemoryOutputStream text;
    text << buildReportHead (productName, version, sampleRate, blockSize, system)
         << "Total events: " << (juce::int64) log.getTotalCount() << "\n"
         << "\n--- Event Log ---\n";

    // One buffer serves all lines: the callback runs inside forEachEvent and copies the text out
    // before the next event. Its size exceeds the 200 bytes formatEventLine may need.
    char line[256];
    log.forEachEvent ([&] (const DiagnosticEvent& e)
    {
        const auto length = formatEventLine (line, sizeof (line), e);
        text.write (line, length);
        text << "\n";
    });

    text << "--- End ---\n";
    return text.toUTF8();
}

//==============================================================================
ClockTime ClockTime::fromLocalSeconds (std::int64_t seconds) noexcept
{
    // Civil date from a day count (proleptic Gregorian), after H. Hinnant's days_from_civil inverse.
    auto days = seconds / 86400;
    // Division truncates toward zero, so times before the epoch leave a negative remainder. For -1
    // the day moves from 0 to -1 and the second becomes 86399, giving 23:59:59 on 31 December
    // 1969.
    auto secondOfDay = seconds % 86400;
    if (secondOfDay < 0)
    {
        secondOfDay += 86400;
        --days;
    }

    // Moves day 0 to 1 March of year 0, so that a leap day falls at the end of the counted year.
    days += 719468;
    // An era is 400 years, or 146097 days. The adjustment for negative days makes the division
    // round down.
    const auto era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = days - era * 146097;
    const auto yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const auto dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const auto mp = (5 * dayOfYear + 2) / 153;

    ClockTime t;
    // Months count from March here. For the epoch, dayOfYear is 306 and mp is 10, which give day 1
    // and month 1.
    t.day = (int) (dayOfYear - (153 * mp + 2) / 5 + 1);
    t.month = (int) (mp < 10 ? mp + 3 : mp - 9);
    // Needs t.month already set: January and February belong to the next calendar year. The epoch
    // has yearOfEra 369 and era 4, so 369 + 1600 + 1 is 1970.
    t.year = (int) (yearOfEra + era * 400 + (t.month <= 2 ? 1 : 0));
    t.hour = (int) (secondOfDay / 3600);
    t.minute = (int) ((secondOfDay / 60) % 60);
    t.second = (int) (secondOfDay % 60);
    return t;
}

ClockTime ClockTime::fromTm (const std::tm& tm) noexcept
{
    ClockTime t;
    // std::tm counts years from 1900 and months from 0, so 126 and 8 become 2026 and 9.
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

ClockTime currentLocalTime (long* utcOffsetSecondsOut)
{
    const auto now = std::time (nullptr);
    std::tm local {};

   #if JUCE_WINDOWS
    localtime_s (&local, &now);
    if (utcOffsetSecondsOut != nullptr)
    {
        std::tm utc {};
        gmtime_s (&utc, &now);
        // mktime reads both structures as local time, so their difference is the offset: 14:00
        // against 12:00 gives 7200. Without the copied daylight-saving flag the offset would be an
        // hour short in summer.
        utc.tm_isdst = local.tm_isdst;
        *utcOffsetSecondsOut = (long) std::difftime (std::mktime (&local), std::mktime (&utc));
    }
   #else
    // The reentrant form writes into the caller's structure instead of a shared one. tm_gmtoff is
    // in seconds east of UTC and includes daylight saving.
    localtime_r (&now, &local);
    if (utcOffsetSecondsOut != nullptr)
        *utcOffsetSecondsOut = local.tm_gmtoff;
   #endif

    return ClockTime::fromTm (local);
}

size_t formatClockTime (char* out, size_t capacity, const ClockTime& time) noexcept
{
    FixedText text { out, capacity };
    // A month outside 1 to 12 prints as Jan, which keeps the table index in range.
    const int month = time.month >= 1 && time.month <= 12 ? time.month : 1;
    // Hours 0 and 12 both read 12, and 13 reads 1; the suffix at the end tells midnight from noon.
    const int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;

    text.putUnsigned ((unsigned) time.day);
    text.put (' ');
    text.put (monthNames[month - 1]);
    text.put (' ');
    text.putSigned (time.year);
    text.put (' ');
    text.putUnsigned ((unsigned) hour12);
    text.put (':');
    text.putUnsigned ((unsigned) time.minute, 2);
    text.put (':');
    text.putUnsigned ((unsigned) time.second, 2);
    text.put (time.hour >= 12 ? "pm" : "am");
    return text.finish();
}

juce::String formatClockTime (const ClockTime& time)
{
    char buffer[64];
    const auto length = formatClockTime (buffer, sizeof (buffer), time);
    return juce::String::fromUTF8 (buffer, (int) length);
}

size_t formatEventLine (char* out, size_t capacity, const DiagnosticEvent& event) noexcept
{
    FixedText text { out, capacity };

    // Whole hundredths, rounded half up, so that 12345 ms reads 12.35 on every machine.
    const auto hundredths = ((unsigned long long) event.time + 5) / 10;
    text.put ('[');
    // For 12345 ms hundredths is 1235, split into 12 and 35. The two-digit minimum makes 1205
    // print as 12.05 and not 12.5.
    text.putUnsigned (hundredths / 100);
    text.put ('.');
    text.putUnsigned (hundredths % 100, 2);
    text.put ("s] ");
    text.put (eventName (event.code));
    text.put (" a=");
    text.putSigned (event.a);
    text.put (" b=");
    text.putSigned (event.b);

    // The test is on the raw value, not the printed one, so 0.00001 still adds " f=0.0000".
    if (std::fabs (event.f) > 1.0e-9f)
    {
        text.put (" f=");
        putFourDecimals (text, event.f);
    }

    return text.finish();
}

} // namespace zmox

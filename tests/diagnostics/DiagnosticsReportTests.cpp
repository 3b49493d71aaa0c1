// The report text an instance writes once a second and on a crash.

#include "diagnostics/DiagnosticsReport.h"
#include "hosting/ScanHelper.h"

#include <gtest/gtest.h>

#include <regex>

using zmox::EventCode;

namespace
{
    // Fixed values in place of those of the machine let a test compare the whole report as one
    // string. An empty host, or a scanner left unset as here, drops its line from the report.
    zmox::ReportSystemInfo fixedSystem (const juce::String& host = {})
    {
        zmox::ReportSystemInfo system;
        system.build = "Sep  8 2026 02:51:47";
        system.os = "Linux";
        system.cpu = "Test CPU";
        system.host = host;
        return system;
    }

    juce::StringArray linesOf (const juce::String& text)
    {
        juce::StringArray lines;
        lines.addLines (text);
        return lines;
    }

    // The arguments come in as plain int and are narrowed here, so a case can pass 65534 and see
    // it stored as -2. The string is built from the returned length, which therefore has to match
    // the text exactly.
    std::string eventLine (std::uint32_t ms, std::uint16_t code, int a, int b, float f)
    {
        zmox::DiagnosticEvent e;
        e.time = ms;
        e.code = code;
        e.a = (std::int16_t) a;
        e.b = (std::int16_t) b;
        e.f = f;

        char line[256];
        const auto length = zmox::formatEventLine (line, sizeof (line), e);
        return std::string (line, length);
    }
}

TEST (DiagnosticsReport, HeadLinesComeInTheirOrder)
{
    zmox::EventLog log;
    auto system = fixedSystem ("Bitwig Studio");
    system.scanner = "/home/u/.vst3/zMox Deza.vst3/Contents/x86_64-linux/zmox-scan";
    const auto report = zmox::buildDiagnosticsReport (log, "zMox Deza", "1.0", 44100.0, 512, system);

    EXPECT_EQ (report, "=== zMox Deza Diagnostics ===\n"
                       "Version: 1.0\n"
                       "Build: Sep  8 2026 02:51:47\n"
                       "OS: Linux\n"
                       "CPU: Test CPU\n"
                       "Sample Rate: 44100 Hz\n"
                       "Block Size: 512\n"
                       "Host: Bitwig Studio\n"
                       "Scanner: /home/u/.vst3/zMox Deza.vst3/Contents/x86_64-linux/zmox-scan\n"
                       "Total events: 0\n"
                       "\n"
                       "--- Event Log ---\n"
                       "--- End ---\n");

    // A whole rate prints without decimals, as 44100 above, while 88200.5 keeps its fraction. With
    // host and scanner both empty, the event count follows the block size directly.
    const auto unknownHost = zmox::buildDiagnosticsReport (log, "zMox Deza", "1.0", 88200.5, 64, fixedSystem());
    EXPECT_FALSE (unknownHost.contains ("Host: "));
    EXPECT_TRUE (unknownHost.contains ("\nSample Rate: 88200.5 Hz\nBlock Size: 64\nTotal events: 0\n"));
}

TEST (DiagnosticsReport, ThisProcessIsAnUnknownHostWithARealBuildStamp)
{
    zmox::EventLog log;
    // Leaving out the system argument makes the report describe the running process and machine,
    // so the checks below test the form of the lines more than fixed text.
    const auto lines = linesOf (zmox::buildDiagnosticsReport (log, "zMox Deza", "1.0", 48000.0, 256));

    EXPECT_FALSE (lines.joinIntoString ("\n").contains ("Host: "));
    // The test program has no helper beside it, as a rack built into another program would not.
    EXPECT_EQ (zmox::ScanHelperProcess::describeForReport(), "none beside the plug-in, plug-ins are described in the host");
    // The compiler's date stamp pads a one-digit day with a space, as in "Sep  8 2026", hence the
    // blank allowed as the first character of the day.
    const std::regex build (R"(Build: [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9])");
    EXPECT_TRUE (std::regex_match (lines[2].toStdString(), build)) << lines[2];
    EXPECT_TRUE (lines[3].startsWith ("OS: "));
    EXPECT_EQ (lines[4], "CPU: " + juce::SystemStats::getCpuModel().trim());
}

TEST (DiagnosticsReport, EventLinesShowSecondsSignedArgumentsAndOptionalValue)
{
    // Times are milliseconds rounded to hundredths of a second: 12345 gives 12.35 and 999 gives
    // 1.00. The value f is left out when it is zero or as tiny as 1.0e-10, but a negative one is
    // shown. The largest 32-bit time must still print as 4294967.30; single precision has steps of
    // 0.5 at that size and could not hold it.
    const struct { std::uint32_t ms; std::uint16_t code; int a, b; float f; const char* expected; } cases[] = {
        { 12345, 100, 2, 0, 0.0f,     "[12.35s] PLUGIN_LOADED a=2 b=0" },
        { 0, 1, 0, 0, 0.0f,           "[0.00s] APP_STARTED a=0 b=0" },
        { 999, 50, 65534, 0, 0.0f,    "[1.00s] NAN_DETECTED a=-2 b=0" },
        { 1500, 91, 1, 0, 96000.0f,   "[1.50s] OS_INIT a=1 b=0 f=96000.0000" },
        { 10, 52, 0, 0, 0.5f,         "[0.01s] NAN_NUCLEAR_RESET a=0 b=0 f=0.5000" },
        { 10, 52, 0, 0, -0.25f,       "[0.01s] NAN_NUCLEAR_RESET a=0 b=0 f=-0.2500" },
        { 10, 52, 0, 0, 1.0e-10f,     "[0.01s] NAN_NUCLEAR_RESET a=0 b=0" },
        { 7, 999, -32768, 32767, 0.f, "[0.01s] UNKNOWN a=-32768 b=32767" },
        { 4294967295u, 2, 0, 0, 0.0f, "[4294967.30s] CLEAN_EXIT a=0 b=0" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (eventLine (c.ms, c.code, c.a, c.b, c.f), c.expected);
}

TEST (DiagnosticsReport, AfterThreeThousandEventsListsTheLast2048)
{
    zmox::EventLog log;
    // Counting from 1 makes the argument equal to the event's position, so the lines that survive
    // can be named by number.
    for (int i = 1; i <= 3000; ++i)
        log.logEvent (EventCode::pluginLoaded, i, 0);

    const auto lines = linesOf (zmox::buildDiagnosticsReport (log, "zMox Deza", "1.0", 48000.0, 256, fixedSystem()));
    const int total = lines.indexOf ("Total events: 3000");
    // indexOf gives -1 for a missing line, so this has to hold before the offsets from total mean
    // anything.
    ASSERT_GE (total, 0);
    EXPECT_EQ (lines[total + 1], "");
    EXPECT_EQ (lines[total + 2], "--- Event Log ---");

    const int end = lines.indexOf ("--- End ---");
    // The blank line and the heading take two places after the count, so events begin at total +
    // 3. Of 3000 events the first 3000 - 2048 = 952 are gone and the list starts at 953.
    ASSERT_EQ (end - (total + 3), 2048);
    EXPECT_TRUE (lines[total + 3].endsWith ("PLUGIN_LOADED a=953 b=0")) << lines[total + 3];
    EXPECT_TRUE (lines[end - 1].endsWith ("PLUGIN_LOADED a=3000 b=0"));
}

TEST (DiagnosticsReport, ClockTextMatchesJuceTwelveHourForm)
{
    // The edges of the twelve-hour clock: hour 0 prints as 12 am, hour 12 as 12 pm and 23 as 11
    // pm. Day and hour carry no leading zero; minutes and seconds do.
    const struct { int year, month, day, hour, minute, second; const char* expected; } cases[] = {
        { 2026, 9, 8, 2, 51, 47, "8 Sep 2026 2:51:47am" },
        { 2026, 1, 31, 0, 5, 9, "31 Jan 2026 12:05:09am" },
        { 2026, 12, 1, 12, 0, 0, "1 Dec 2026 12:00:00pm" },
        { 1999, 12, 31, 23, 59, 59, "31 Dec 1999 11:59:59pm" },
    };

    for (const auto& c : cases)
    {
        zmox::ClockTime t;
        t.year = c.year; t.month = c.month; t.day = c.day;
        t.hour = c.hour; t.minute = c.minute; t.second = c.second;
        EXPECT_EQ (zmox::formatClockTime (t), c.expected);
    }

    // The lock-free calendar of the crash path agrees with JUCE's, leap days and centuries included.
    for (const juce::int64 seconds : { 0LL, 951782400LL, 951868799LL, 1709164800LL, 4107542399LL, 1788835907LL })
    {
        const juce::Time time (seconds * 1000);
        // fromLocalSeconds knows no time zone, so the offset is added beforehand, while juce::Time
        // applies it itself when it prints. In UTC, 951782400 is 11016 whole days, the start of 29
        // Feb 2000, and 4107542399 is the last second of 28 Feb 2100, a year without a leap day.
        const auto local = zmox::ClockTime::fromLocalSeconds (seconds + time.getUTCOffsetSeconds());
        EXPECT_EQ (zmox::formatClockTime (local), time.toString (true, true, true, false)) << seconds;
    }

    // The local time now. The C library's second comes from the coarse clock, which may still
    // show the last second for a few milliseconds after JUCE's fine clock has moved on, and a
    // second may tick over between the readings: the rack's reading names one of the seconds
    // the JUCE readings around it span.
    const auto before = juce::Time::getCurrentTime();
    // Has to be read between the two JUCE readings, or they would not bracket it.
    const auto ours = zmox::formatClockTime (zmox::currentLocalTime());
    const auto after = juce::Time::getCurrentTime();
    const auto text = [] (juce::Time t) { return t.toString (true, true, true, false); };
    const juce::StringArray spanned { text (before - juce::RelativeTime::seconds (1.0)), text (before), text (after) };
    EXPECT_TRUE (spanned.contains (ours)) << ours << " against " << spanned.joinIntoString (", ");
}

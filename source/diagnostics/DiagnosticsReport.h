#pragma once

#include "diagnostics/EventLog.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace zmox
{

/** What a report says about the build, the machine and the host. */
struct ReportSystemInfo
{
    juce::String build;   // compile date and time, "Sep  8 2026 02:51:47"
    juce::String os;
    juce::String cpu;
    juce::String host;    // empty when JUCE does not recognise the host
    juce::String scanner; // the helper that describes plug-ins, or why they are described in the host

    /** Read once per process: the CPU model alone means parsing /proc/cpuinfo. */
    static const ReportSystemInfo& current();
};

/**
    The report text of one instance, lines ending in LF:

        === zMox Deza Diagnostics ===
        Version: 1.0
        ...
        Total events: 3000

        --- Event Log ---
        [12.35s] PLUGIN_LOADED a=2 b=0
        --- End ---
*/
juce::String buildDiagnosticsReport (const EventLog& log,
                                     const juce::String& productName,
                                     const juce::String& version,
                                     double sampleRate,
                                     int blockSize);

juce::String buildDiagnosticsReport (const EventLog& log,
                                     const juce::String& productName,
                                     const juce::String& version,
                                     double sampleRate,
                                     int blockSize,
                                     const ReportSystemInfo& system);

/** The report's lines up to the last one before "Total events: ". */
juce::String buildReportHead (const juce::String& productName,
                              const juce::String& version,
                              double sampleRate,
                              int blockSize,
                              const ReportSystemInfo& system);

/** Broken-down local time, filled without locks so that the crash path can use it. */
struct ClockTime
{
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;

    /** seconds since the epoch plus the local offset from UTC. */
    static ClockTime fromLocalSeconds (std::int64_t localSecondsSinceEpoch) noexcept;
    static ClockTime fromTm (const std::tm&) noexcept;
};

/** The local time now, and the offset from UTC it was computed with. */
ClockTime currentLocalTime (long* utcOffsetSecondsOut = nullptr);

/**
    "8 Sep 2026 2:51:47am": the form JUCE's Time::toString (date, time, seconds, 12-hour clock)
    produces, written into out without allocating. Returns the length, or 0 if out is too small.
*/
size_t formatClockTime (char* out, size_t capacity, const ClockTime& time) noexcept;
juce::String formatClockTime (const ClockTime& time);

/**
    One event line without its line break, written without allocating:
    "[" seconds with two decimals "s] " name " a=" a " b=" b, then " f=" f with four decimals
    when |f| > 1e-9. Returns the length, or 0 if out is too small (200 bytes always suffice).
*/
size_t formatEventLine (char* out, size_t capacity, const DiagnosticEvent& event) noexcept;

} // namespace zmox

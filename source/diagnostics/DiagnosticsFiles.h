#pragma once

#include "diagnostics/CrashHook.h"
#include "diagnostics/DiagnosticsReport.h"

#include <array>
#include <atomic>
#include <functional>
#include <string>

namespace zmox
{

/** What the running instance reports of itself: the host's current sample rate and maximum
    block size, and the helper that describes plug-ins (or why there is none). */
struct StreamInfo
{
    double sampleRate = 0.0;
    int blockSize = 0;
    juce::String scanner;
};

/**
    The report files of one rack instance: the rolling "_diag.txt" rewritten when its text
    changes, and the "_CRASH.txt" the crash handler writes.

    Construction formats the run's start time, claims an entry of the process-wide table of
    64 live instances (its index is the file number), and keeps the process's crash hook
    installed while it lives. Everything except the crash path runs on the message thread.

    The crash path cannot allocate, lock or ask the system for the locale, so each tick leaves
    a ready copy of everything the crash report needs except the event lines and the time of
    writing, which it formats itself from the live event log. It only writes: construction and
    each tick make the whole chain of folders the report goes into, the documents folder too.
*/
class DiagnosticsFiles
{
public:
    using StreamInfoSource = std::function<StreamInfo()>;

    static constexpr int maxInstances = 64;

    DiagnosticsFiles (const EventLog& log,
                      StreamInfoSource streamInfo,
                      juce::String productName = "zMox Deza",
                      juce::String version = "1.0");
    ~DiagnosticsFiles();

    /** The processor's 1000 ms timer: marks the first tick, writes the rolling report if it
        changed and refreshes the text a crash would write. */
    void timerTick();

    /**
        Writes one report. Rolling: only after the first tick, and only when the report differs
        from the last one written; the first write of this instance's life moves the previous
        run's file to "_diag_prev.txt". Crash: always, moving an older crash report to
        "_CRASH_prev.txt". Returns true if a file was written.
    */
    bool writeDiagnosticsFile (bool crash);

    /** The destructor's part: a last rolling write, then the table entry is given back. Idempotent. */
    void shutDown();

    /** 0..63, or -1 when the table was full (such an instance writes the files of number 0). */
    int getInstanceNumber() const noexcept          { return instanceNumber; }
    const juce::String& getRunStarted() const noexcept  { return runStarted; }

    /** folder / ("zMoxRack_" + N + suffix). */
    juce::File getFile (const juce::String& suffix) const;

    /** documents / "zMox" / "Diagnostics" / "Deza"; not created here. */
    static juce::File getFolder();

    static int countLiveInstances() noexcept;

    /**
        The crash handler's work: a crash report for every instance in the table, in index
        order. Async-signal-safe: no allocation, no locks, only system calls that are allowed
        inside a signal handler.
    */
    static void writeCrashFilesForLiveInstances() noexcept;

private:
    struct CrashText
    {
        std::string target, previous, temporary;
        std::string intro;                    // "Run started: ...\r\nWritten:     "
        std::string head;                     // "\r\nReason: ...\r\n\r\n" and the report head, CR LF
        long utcOffsetSeconds = 0;
    };

    void prepareCrashText();
    bool writeCrashFileFromPreparedText() const noexcept;
    int fileNumber() const noexcept                 { return instanceNumber < 0 ? 0 : instanceNumber; }
    StreamInfo currentStreamInfo() const;

    const EventLog& log;
    StreamInfoSource streamInfo;
    const juce::String productName, version;

    juce::String runStarted;
    juce::String lastReport;
    bool timerTicked = false;
    bool rotated = false;
    int instanceNumber = -1;
    bool released = false;

    // Two copies, so a crash on another thread never reads the one being rebuilt.
    std::array<CrashText, 2> crashTexts;
    std::atomic<int> readyCrashText { -1 };

    ScopedCrashHook crashHook;

    JUCE_DECLARE_NON_COPYABLE (DiagnosticsFiles)
};

} // namespace zmox

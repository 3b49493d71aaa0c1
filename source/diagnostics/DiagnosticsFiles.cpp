/*
 * Rewrites a rolling text report on the message thread and, from the crash handler, assembles a
 * crash report out of strings made ready beforehand. Each timer tick fills the crash text copy
 * that is not published and then switches the index, so the handler finds a finished one. The
 * handler reaches the instances through a table of raw pointers, so an instance clears its entry
 * before its members are destroyed. File names carry the table index, so shutDown does its last
 * write before giving the index up.
 */
#include "diagnostics/DiagnosticsFiles.h"

#include "diagnostics/AtomicTextFile.h"

#include <ctime>

namespace zmox
{

namespace
{
    std::atomic<DiagnosticsFiles*> liveInstances[DiagnosticsFiles::maxInstances] {};

    /** Collects output in a fixed buffer and hands it to the writer in large pieces. */
    struct BatchedOutput
    {
        explicit BatchedOutput (AtomicFileWriter& w) noexcept : writer (w) {}

        AtomicFileWriter& writer;
        // Part of the object, so the crash path holds it on its stack and needs no heap; a larger
        // buffer takes that much more of the signal stack.
        char buffer[8192];
        size_t used = 0;

        // Nothing flushes on destruction, so whoever appends must call this once at the end or
        // lose the tail.
        void flush() noexcept
        {
            writer.write (buffer, used);
            used = 0;
        }

        void append (const char* data, size_t length) noexcept
        {
            // With 8000 bytes used, a piece of 300 would end at 8300, past 8192, so the 8000 go
            // out first and the piece starts at offset 0.
            if (used + length > sizeof (buffer))
                flush();

            // Such a piece has already forced the flush above, so writing it directly keeps the
            // output in order.
            if (length > sizeof (buffer))
            {
                writer.write (data, length);
                return;
            }

            std::memcpy (buffer + used, data, length);
            used += length;
        }

        void append (const char* text) noexcept          { append (text, std::strlen (text)); }
        void append (const std::string& text) noexcept   { append (text.data(), text.size()); }

        void appendUnsigned (unsigned long long value) noexcept
        {
            // The largest 64-bit value has 20 digits, so 24 characters are enough.
            char digits[24];
            int n = 0;

            // The test comes last so that 0 still yields one digit.
            do
            {
                digits[n++] = (char) ('0' + (int) (value % 10));
                value /= 10;
            }
            while (value != 0);

            // Digits arrive lowest first: 305 is stored as 5, 0, 3 and has to be turned round.
            char ordered[24];
            for (int i = 0; i < n; ++i)
                ordered[i] = digits[n - 1 - i];

            append (ordered, (size_t) n);
        }
    };

    std::int64_t secondsSinceEpochNow() noexcept
    {
       #if JUCE_WINDOWS
        return (std::int64_t) std::time (nullptr);
       #else
        // POSIX allows clock_gettime in a signal handler. The result is UTC; the caller adds the
        // stored local offset.
        timespec now {};
        clock_gettime (CLOCK_REALTIME, &now);
        return (std::int64_t) now.tv_sec;
       #endif
    }
}

//==============================================================================
DiagnosticsFiles::DiagnosticsFiles (const EventLog& eventLog, StreamInfoSource source,
                                    juce::String product, juce::String productVersion)
    : log (eventLog),
      streamInfo (std::move (source)),
      productName (std::move (product)),
      version (std::move (productVersion)),
      crashHook (&DiagnosticsFiles::writeCrashFilesForLiveInstances)
{
    runStarted = formatClockTime (currentLocalTime());

    for (int i = 0; i < maxInstances; ++i)
    {
        // Reset on every pass, because a failed exchange overwrites it with the pointer found in
        // the entry.
        DiagnosticsFiles* expected = nullptr;
        if (liveInstances[i].compare_exchange_strong (expected, this))
        {
            instanceNumber = i;
            break;
        }
    }

    // Until this publishes the first copy, readyCrashText is -1 and a crash writes nothing for
    // this instance, although the hook is in place and the entry may be claimed.
    prepareCrashText();
}

DiagnosticsFiles::~DiagnosticsFiles()
{
    shutDown();
}

void DiagnosticsFiles::timerTick()
{
    // A host may create the rack on a thread other than its message thread.
    if (! timerTicked)
        ScopedCrashHook::giveCallingThreadASignalStack();

    // Set before the write, which refuses to run while no tick has happened.
    timerTicked = true;
    writeDiagnosticsFile (false);
    prepareCrashText();
}

void DiagnosticsFiles::shutDown()
{
    if (released)
        return;

    // Has to precede the lines below: once released is set the write is refused, and with
    // instanceNumber at -1 getFile would name the files of number 0.
    writeDiagnosticsFile (false);

    if (instanceNumber >= 0)
        liveInstances[instanceNumber].store (nullptr);

    instanceNumber = -1;
    released = true;
}

juce::File DiagnosticsFiles::getFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
               .getChildFile ("zMox")
               .getChildFile ("Diagnostics")
               .getChildFile ("Deza");
}

juce::File DiagnosticsFiles::getFile (const juce::String& suffix) const
{
    return getFolder().getChildFile ("zMoxRack_" + juce::String (fileNumber()) + suffix);
}

int DiagnosticsFiles::countLiveInstances() noexcept
{
    int count = 0;
    for (auto& entry : liveInstances)
        if (entry.load() != nullptr)
            ++count;

    return count;
}

StreamInfo DiagnosticsFiles::currentStreamInfo() const
{
    // Calling an empty std::function would throw, so a missing source yields the default values.
    return streamInfo ? streamInfo() : StreamInfo {};
}

//==============================================================================
bool DiagnosticsFiles::writeDiagnosticsFile (bool crash)
{
    // For callers outside a signal handler, since preparing the text allocates. The handler calls
    // writeCrashFileFromPreparedText directly.
    if (crash)
    {
        prepareCrashText();
        return writeCrashFileFromPreparedText();
    }

    if (! timerTicked || released)
        return false;

    const auto info = currentStreamInfo();
    auto system = ReportSystemInfo::current();
    // The shared system info is copied first, so each instance can fill in its own scanner text.
    system.scanner = info.scanner;
    auto report = buildDiagnosticsReport (log, productName, version, info.sampleRate, info.blockSize, system);

    // Remembered before writing: a folder that cannot be written is not retried with the same text.
    if (report == lastReport)
        return false;

    lastReport = report;

    // The clock lines are added after the comparison; inside the report they would make every tick
    // look like a change.
    juce::String content;
    content << "Run started: " << runStarted << "\n"
            << "Written:     " << formatClockTime (currentLocalTime()) << "\n"
            << "Reason:      rolling\n"
            << "\n"
            << report;

    if (! getFolder().createDirectory())
        return false;

    // The previous run's report is moved aside only by a write that succeeds, so a failed first
    // attempt does not make the next one overwrite it.
    const auto written = AtomicTextFile::write (getFile ("_diag.txt"), content,
                                                rotated ? juce::File() : getFile ("_diag_prev.txt")).wasOk();
    if (written)
        rotated = true;

    return written;
}

//==============================================================================
void DiagnosticsFiles::prepareCrashText()
{
    // Picks the copy the crash path is not using: -1 and 1 lead to 0, and 0 leads to 1.
    const int next = readyCrashText.load() == 0 ? 1 : 0;
    auto& text = crashTexts[(size_t) next];

    // Kept with the text because the crash path cannot look up the time zone; it adds this to the
    // UTC seconds.
    long utcOffset = 0;
    currentLocalTime (&utcOffset);
    text.utcOffsetSeconds = utcOffset;

    // Made here rather than by the crash path: a fresh account has no documents folder yet, and
    // a folder removed while the rack runs comes back within a tick. A failure (a file in the
    // way) is retried at the next tick.
    getFolder().createDirectory();

    const auto target = getFile ("_CRASH.txt");
    // Stored as std::string so that the crash path can take c_str() without converting or
    // allocating.
    text.target = target.getFullPathName().toStdString();
    text.previous = getFile ("_CRASH_prev.txt").getFullPathName().toStdString();
    text.temporary = AtomicTextFile::temporaryFileFor (target).getFullPathName().toStdString();

    // Stops right where the time of writing belongs; the head below begins with the line break
    // that ends that line.
    text.intro = ("Run started: " + runStarted + "\r\nWritten:     ").toStdString();

    const auto info = currentStreamInfo();
    auto system = ReportSystemInfo::current();
    system.scanner = info.scanner;
    const auto head = buildReportHead (productName, version, info.sampleRate, info.blockSize, system);
    text.head = AtomicTextFile::withCrLfLineBreaks ("\nReason:      CRASH\n\n" + head).toStdString();

    // Published last: an earlier store would let a crash read strings still being assigned.
    readyCrashText.store (next);
}

bool DiagnosticsFiles::writeCrashFileFromPreparedText() const noexcept
{
    const int index = readyCrashText.load();
    if (index < 0)
        return false;

    const auto& text = crashTexts[(size_t) index];

    AtomicFileWriter writer;
    if (! writer.open (text.temporary.c_str()))
        return false;

    BatchedOutput out (writer);
    out.append (text.intro);

    // Shared by the clock and the event lines; an event line needs at most 200 bytes.
    char line[256];
    const auto clockLength = formatClockTime (line, sizeof (line),
                                              ClockTime::fromLocalSeconds (secondsSinceEpochNow() + text.utcOffsetSeconds));
    out.append (line, clockLength);
    out.append (text.head);

    out.append ("Total events: ");
    // Counts all events ever logged, so it can exceed the lines that follow: after 3000 events the
    // ring holds only the last 2048.
    out.appendUnsigned (log.getTotalCount());
    out.append ("\r\n\r\n--- Event Log ---\r\n");

    log.forEachEvent ([&] (const DiagnosticEvent& e)
    {
        out.append (line, formatEventLine (line, sizeof (line), e));
        out.append ("\r\n", 2);
    });

    out.append ("--- End ---\r\n");
    // Must come before the commit, or up to 8192 bytes of the report's end would be missing from
    // the file.
    out.flush();

    return writer.commit (text.target.c_str(), text.previous.c_str());
}

void DiagnosticsFiles::writeCrashFilesForLiveInstances() noexcept
{
    // An instance that found the table full has no entry and gets no crash report here.
    for (auto& entry : liveInstances)
        if (auto* instance = entry.load())
            instance->writeCrashFileFromPreparedText();
}

} // namespace zmox

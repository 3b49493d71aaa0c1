#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace zmox
{

/** The step of an atomic write that failed, so that a user can be told what went wrong. */
enum class WriteStep
{
    none,              // nothing failed
    noTarget,          // no file was named
    createTemporary,   // the folder took no new file: missing, not a folder, read-only, full
    writeData,         // the bytes did not all reach the temporary file (a full disk, a size limit)
    flushToDisk,       // the disk refused to keep them
    replaceTarget      // the temporary file could not take the target's name (a folder of that name)
};

/**
    Writes one file so that readers only ever see the old content or the whole new content.

    The bytes go to a temporary file beside the target, are flushed to the disk, and only then
    does the temporary file take the target's name. A crash, a full disk or a failed write leaves
    the target as it was and removes the temporary file.

    Every call is async-signal-safe on POSIX systems (open, write, fsync, close, rename, unlink),
    so the crash handler writes its reports through the same code as the message thread does.
    The caller owns the path strings and keeps them alive until commit() or abandon() returns.
*/
class AtomicFileWriter
{
public:
    AtomicFileWriter() noexcept = default;
    ~AtomicFileWriter();

    /** Creates (or truncates) the temporary file. */
    bool open (const char* temporaryPath) noexcept;

    /** Appends bytes; after one failed write every later call fails too. */
    bool write (const void* data, size_t numBytes) noexcept;
    bool write (const char* text) noexcept;

    /**
        Flushes and closes the temporary file, then moves it onto target. When rotateTo is given
        and the target exists, the target first replaces rotateTo (whose old content is lost).
        Nothing is moved unless every write succeeded.
    */
    bool commit (const char* targetPath, const char* rotateTo = nullptr) noexcept;

    /** Closes and removes the temporary file; the target stays untouched. */
    void abandon() noexcept;

    /** The first step that failed, and the system's error number then (0 where there was none). */
    WriteStep getFailedStep() const noexcept   { return failedStep; }
    int getError() const noexcept              { return error; }

private:
    void fail (WriteStep step, int errorNumber) noexcept;

    int fd = -1;
    bool failed = false;
    WriteStep failedStep = WriteStep::none;
    int error = 0;
    const char* temporaryPath = nullptr;
   #if JUCE_WINDOWS
    std::unique_ptr<juce::FileOutputStream> stream;
   #endif

    JUCE_DECLARE_NON_COPYABLE (AtomicFileWriter)
};

/** What became of an atomic write: done, or the step that failed and the system's reason. */
struct WriteResult
{
    WriteStep failedStep = WriteStep::none;
    int error = 0;   // errno of the failed step; 0 when it had none

    bool wasOk() const noexcept              { return failedStep == WriteStep::none; }
    explicit operator bool() const noexcept  { return wasOk(); }

    /** One sentence for a message box: what could not be done with target, and the system's words. */
    juce::String describe (const juce::File& target) const;
};

/** Text files of the rack: UTF-8 without a byte-order mark, CR LF line breaks, replaced atomically. */
struct AtomicTextFile
{
    /** Every line break (LF, CR LF or a lone CR) becomes CR LF. */
    static juce::String withCrLfLineBreaks (const juce::String& text);

    /**
        Replaces target with text. The target's folder must exist. When rotateTo is given and the
        target exists, the old target is moved there just before the new content takes its place.
        If anything fails every file is left as it was, and the result says which step failed.
    */
    static WriteResult write (const juce::File& target, const juce::String& text, const juce::File& rotateTo = {});

    /** A temporary name beside target that no other writer (in this or another process) uses. */
    static juce::File temporaryFileFor (const juce::File& target);
};

} // namespace zmox

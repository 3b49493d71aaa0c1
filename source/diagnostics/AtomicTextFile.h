#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

namespace zmox
{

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

private:
    int fd = -1;
    bool failed = false;
    const char* temporaryPath = nullptr;
   #if JUCE_WINDOWS
    std::unique_ptr<juce::FileOutputStream> stream;
   #endif

    JUCE_DECLARE_NON_COPYABLE (AtomicFileWriter)
};

/** Text files of the rack: UTF-8 without a byte-order mark, CR LF line breaks, replaced atomically. */
struct AtomicTextFile
{
    /** Every line break (LF, CR LF or a lone CR) becomes CR LF. */
    static juce::String withCrLfLineBreaks (const juce::String& text);

    /**
        Replaces target with text. The target's folder must exist. When rotateTo is given and the
        target exists, the old target is moved there just before the new content takes its place.
        Returns false, leaving every file as it was, if anything fails.
    */
    static bool write (const juce::File& target, const juce::String& text, const juce::File& rotateTo = {});

    /** A temporary name beside target that no other writer (in this or another process) uses. */
    static juce::File temporaryFileFor (const juce::File& target);
};

} // namespace zmox

/*
 * Fills a temporary file and then renames it onto the target, through JUCE streams on Windows and
 * plain system calls elsewhere. A writer goes through open, its writes, then commit or abandon; a
 * non-negative fd marks a temporary file in progress, and failed remembers a write error until the
 * next open. AtomicTextFile::write runs that sequence for one whole string, after converting its
 * line breaks and choosing a temporary name beside the target.
 */
#include "diagnostics/AtomicTextFile.h"

#include <atomic>
#include <cstring>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace zmox
{

#if JUCE_WINDOWS

// Windows has no signal handlers to be safe in; JUCE's streams and moves do the same job there.
AtomicFileWriter::~AtomicFileWriter()  { abandon(); }

bool AtomicFileWriter::open (const char* path) noexcept
{
    abandon();
    temporaryPath = path;
    failed = false;
    juce::File file (juce::String::fromUTF8 (path));
    // FileOutputStream appends to a file that already exists, so a leftover one has to go first.
    file.deleteFile();
    stream = std::make_unique<juce::FileOutputStream> (file);
    failed = ! stream->openedOk();
    // There is no descriptor here; 1 just means "open", so the fd checks read the same in both
    // branches.
    fd = failed ? -1 : 1;
    return ! failed;
}

bool AtomicFileWriter::write (const void* data, size_t numBytes) noexcept
{
    if (failed || fd < 0)
        return false;

    failed = ! stream->write (data, numBytes);
    return ! failed;
}

bool AtomicFileWriter::commit (const char* targetPath, const char* rotateTo) noexcept
{
    if (fd < 0 || failed)
    {
        abandon();
        return false;
    }

    stream->flush();
    // The stream buffers, so a full disk may show only at this flush; the status is read before
    // the stream is gone.
    failed = stream->getStatus().failed();
    stream.reset();
    // From here on abandon() does nothing, so the failure paths below delete the temporary file
    // themselves.
    fd = -1;

    const juce::File temp (juce::String::fromUTF8 (temporaryPath));
    const juce::File target (juce::String::fromUTF8 (targetPath));

    if (failed)
    {
        temp.deleteFile();
        return false;
    }

    if (rotateTo != nullptr && target.existsAsFile())
    {
        const juce::File rotated (juce::String::fromUTF8 (rotateTo));
        rotated.deleteFile();
        target.moveFileTo (rotated);
    }

    if (temp.moveFileTo (target))
        return true;

    temp.deleteFile();
    return false;
}

void AtomicFileWriter::abandon() noexcept
{
    if (fd >= 0)
    {
        stream.reset();
        fd = -1;
        juce::File (juce::String::fromUTF8 (temporaryPath)).deleteFile();
    }
}

#else

AtomicFileWriter::~AtomicFileWriter()
{
    abandon();
}

bool AtomicFileWriter::open (const char* path) noexcept
{
    // Runs before temporaryPath changes, because it needs the old path to remove a file still in
    // progress.
    abandon();
    temporaryPath = path;
    failed = false;

    // A signal can interrupt the call before it opens anything, so EINTR is retried; other errors
    // leave fd negative.
    do
        fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);

    return fd >= 0;
}

bool AtomicFileWriter::write (const void* data, size_t numBytes) noexcept
{
    if (fd < 0 || failed)
        return false;

    auto* bytes = static_cast<const char*> (data);

    while (numBytes > 0)
    {
        const auto written = ::write (fd, bytes, numBytes);

        if (written < 0 && errno == EINTR)
            continue;

        // A write that takes nothing (a full disk) would loop for ever.
        if (written <= 0)
        {
            failed = true;
            return false;
        }

        // A call may take only part of the data: if 4096 of 10000 bytes go out, the next one sends
        // the remaining 5904.
        bytes += written;
        numBytes -= (size_t) written;
    }

    return true;
}

bool AtomicFileWriter::commit (const char* targetPath, const char* rotateTo) noexcept
{
    if (fd < 0)
        return false;

    // Without the fsync a power cut after the rename could leave an empty file under the target's name.
    bool ok = ! failed && ::fsync (fd) == 0;
    // close stands on the left of && so that the descriptor is released even when the fsync
    // failed.
    ok = (::close (fd) == 0) && ok;
    fd = -1;

    if (ok && rotateTo != nullptr)
    {
        struct stat info {};
        if (::stat (targetPath, &info) == 0 && S_ISREG (info.st_mode))
        {
            ::unlink (rotateTo);
            ::rename (targetPath, rotateTo);
        }
    }

    // After a failed write, flush or close, && skips this rename and the target stays in place.
    ok = ok && ::rename (temporaryPath, targetPath) == 0;

    if (! ok)
        ::unlink (temporaryPath);

    return ok;
}

void AtomicFileWriter::abandon() noexcept
{
    if (fd >= 0)
    {
        ::close (fd);
        fd = -1;
        ::unlink (temporaryPath);
    }
}

#endif

bool AtomicFileWriter::write (const char* text) noexcept
{
    return write (text, std::strlen (text));
}

//==============================================================================
juce::String AtomicTextFile::withCrLfLineBreaks (const juce::String& text)
{
    // CR LF is reduced first, or its CR would count as a second break: "a\r\nb\rc" becomes
    // "a\nb\rc", then "a\nb\nc", then "a\r\nb\r\nc".
    return text.replace ("\r\n", "\n").replace ("\r", "\n").replace ("\n", "\r\n");
}

juce::File AtomicTextFile::temporaryFileFor (const juce::File& target)
{
    // Two host processes may both run an instance number 0 and write the same report at once,
    // so the process id is part of the name; the counter separates writers inside one process.
    static std::atomic<std::uint32_t> counter { 0 };

   #if JUCE_WINDOWS
    const auto pid = (juce::int64) juce::Random::getSystemRandom().nextInt (1 << 30);
   #else
    const auto pid = (juce::int64) ::getpid();
   #endif

    // For report.txt, process 4242 and the first call the name is ".report.txt.4242-1.tmp". It is
    // a sibling because rename cannot cross file systems.
    return target.getSiblingFile ("." + target.getFileName() + "." + juce::String (pid) + "-"
                                  + juce::String (counter.fetch_add (1) + 1) + ".tmp");
}

bool AtomicTextFile::write (const juce::File& target, const juce::String& text, const juce::File& rotateTo)
{
    if (target == juce::File())
        return false;

    const auto bytes = withCrLfLineBreaks (text).toStdString();
    const auto temp = temporaryFileFor (target).getFullPathName().toStdString();
    const auto targetPath = target.getFullPathName().toStdString();
    const auto rotatePath = rotateTo.getFullPathName().toStdString();

    // Declared after the path strings, so it is destroyed before them and its abandon() still has
    // a valid path.
    AtomicFileWriter writer;
    if (! writer.open (temp.c_str()))
        return false;

    if (! writer.write (bytes.data(), bytes.size()))
    {
        writer.abandon();
        return false;
    }

    return writer.commit (targetPath.c_str(), rotatePath.empty() ? nullptr : rotatePath.c_str());
}

} // namespace zmox

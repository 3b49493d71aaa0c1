/*
 * Replaces a file's content by filling a temporary file and renaming it over the target, with one
 * build of the writer on JUCE streams for Windows and one on POSIX calls elsewhere. A caller runs
 * open, write and commit in that order, and abandon drops an unfinished file. These steps share
 * fd, which is negative when no file is open, and the failure recorded by fail().
 * AtomicTextFile::write drives the sequence for whole texts and returns the recorded step, which
 * WriteResult::describe turns into a sentence.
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
    failedStep = WriteStep::none;
    error = 0;
    juce::File file (juce::String::fromUTF8 (path));
    // FileOutputStream starts at the end of an existing file, so a leftover of the same name must
    // go first or the new bytes would follow the old.
    file.deleteFile();
    stream = std::make_unique<juce::FileOutputStream> (file);
    failed = ! stream->openedOk();
    // No descriptor exists here; fd only marks whether a file is open, 1 for yes and -1 for no.
    fd = failed ? -1 : 1;

    if (failed)
        fail (WriteStep::createTemporary, 0);

    return ! failed;
}

bool AtomicFileWriter::write (const void* data, size_t numBytes) noexcept
{
    if (failed || fd < 0)
        return false;

    if (! stream->write (data, numBytes))
        fail (WriteStep::writeData, 0);

    return ! failed;
}

bool AtomicFileWriter::commit (const char* targetPath, const char* rotateTo) noexcept
{
    if (fd < 0 || failed)
    {
        abandon();
        return false;
    }

    // The stream buffers its writes, so a disk error may show only once the buffer is flushed.
    stream->flush();
    if (stream->getStatus().failed())
        fail (WriteStep::flushToDisk, 0);

    // Windows does not normally move a file that is still open, so the stream is closed before the
    // move.
    stream.reset();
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

    fail (WriteStep::replaceTarget, 0);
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
    // This must come before the new path is stored, because abandon() deletes whatever
    // temporaryPath names.
    abandon();
    temporaryPath = path;
    failed = false;
    failedStep = WriteStep::none;
    error = 0;

    do
        fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);

    if (fd < 0)
        fail (WriteStep::createTemporary, errno);

    return fd >= 0;
}

bool AtomicFileWriter::write (const void* data, size_t numBytes) noexcept
{
    if (fd < 0 || failed)
        return false;

    auto* bytes = static_cast<const char*> (data);

    while (numBytes > 0)
    {
        // One call may take only part of the data: if 4096 of 10000 bytes are taken, the next
        // round offers the remaining 5904.
        const auto written = ::write (fd, bytes, numBytes);

        if (written < 0 && errno == EINTR)
            continue;

        // A write that takes nothing (a full disk) would loop for ever.
        if (written <= 0)
        {
            // A return of zero sets no errno, so ENOSPC is given as the reason.
            fail (WriteStep::writeData, written < 0 ? errno : ENOSPC);
            return false;
        }

        bytes += written;
        numBytes -= (size_t) written;
    }

    return true;
}

bool AtomicFileWriter::commit (const char* targetPath, const char* rotateTo) noexcept
{
    // A failed write leaves fd open and passes this check, so the code below still closes and
    // removes the temporary file.
    if (fd < 0)
        return false;

    // Without the fsync a power cut after the rename could leave an empty file under the target's name.
    if (! failed && ::fsync (fd) != 0)
        fail (WriteStep::flushToDisk, errno);

    // Some file systems (NFS among them) report a lost write only when the file closes.
    if (::close (fd) != 0)
        fail (WriteStep::flushToDisk, errno);

    // Cleared even when close fails, so a later abandon() cannot close a number the system has
    // since given to another file.
    fd = -1;
    bool ok = ! failed;

    if (ok && rotateTo != nullptr)
    {
        struct stat info {};
        // Only a regular file is rotated; a folder under the target's name stays put, and the
        // rename below then fails as replaceTarget.
        if (::stat (targetPath, &info) == 0 && S_ISREG (info.st_mode))
        {
            ::unlink (rotateTo);
            ::rename (targetPath, rotateTo);
        }
    }

    if (ok && ::rename (temporaryPath, targetPath) != 0)
    {
        fail (WriteStep::replaceTarget, errno);
        ok = false;
    }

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

void AtomicFileWriter::fail (WriteStep step, int errorNumber) noexcept
{
    // The first failure is the one to report; what fails after it only follows from it.
    if (! failed)
    {
        failedStep = step;
        error = errorNumber;
    }

    failed = true;
}

bool AtomicFileWriter::write (const char* text) noexcept
{
    return write (text, std::strlen (text));
}

//==============================================================================
juce::String AtomicTextFile::withCrLfLineBreaks (const juce::String& text)
{
    // Reducing CR LF to LF first keeps a pair from counting as two breaks: "a\r\nb\rc" becomes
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

    // A sibling shares the target's folder, as rename cannot cross file systems. For report.txt,
    // process 4321 and the first call, the name is ".report.txt.4321-1.tmp".
    return target.getSiblingFile ("." + target.getFileName() + "." + juce::String (pid) + "-"
                                  + juce::String (counter.fetch_add (1) + 1) + ".tmp");
}

juce::String WriteResult::describe (const juce::File& target) const
{
    juce::String text;

    switch (failedStep)
    {
        case WriteStep::none:            return {};
        case WriteStep::noTarget:        return "No file was named.";
        case WriteStep::createTemporary: text = "The folder " + target.getParentDirectory().getFullPathName() + " takes no new file"; break;
        case WriteStep::writeData:       text = "The file's content could not be written"; break;
        case WriteStep::flushToDisk:     text = "The disk did not keep the file's content"; break;
        case WriteStep::replaceTarget:   text = "The new file could not take the name " + target.getFileName(); break;
    }

    // An error of 0 means no system reason is known, so the sentence ends without brackets.
    if (error != 0)
        text << " (" << juce::String::fromUTF8 (std::strerror (error)) << ")";

    return text + ".";
}

WriteResult AtomicTextFile::write (const juce::File& target, const juce::String& text, const juce::File& rotateTo)
{
    if (target == juce::File())
        return { WriteStep::noTarget, 0 };

    const auto bytes = withCrLfLineBreaks (text).toStdString();
    // The writer keeps a bare pointer to this string, which is therefore declared before it and
    // outlives its destructor.
    const auto temp = temporaryFileFor (target).getFullPathName().toStdString();
    const auto targetPath = target.getFullPathName().toStdString();
    const auto rotatePath = rotateTo.getFullPathName().toStdString();

    AtomicFileWriter writer;
    // The chain stops at the first failure, so commit is never reached after a failed write; an
    // empty rotateTo path becomes nullptr and turns rotation off.
    const auto written = writer.open (temp.c_str())
                      && writer.write (bytes.data(), bytes.size())
                      && writer.commit (targetPath.c_str(), rotatePath.empty() ? nullptr : rotatePath.c_str());

    if (! written)
        writer.abandon();

    // abandon() leaves the recorded step and error alone, so they can still be read here.
    return { writer.getFailedStep(), writer.getError() };
}

} // namespace zmox

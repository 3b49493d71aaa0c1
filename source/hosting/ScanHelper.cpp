/*
 * Holds both ends of an out-of-process scan: the host's object spawns the helper and polls for its
 * end, while serveRequest does the describing inside the helper. The two share only the result
 * file, whose state goes from empty to describing and then to described or refused. On the host's
 * side a non-zero pid means a child not yet reaped, and zero means `outcome` is final. poll()
 * reaps the child and lets readResult turn the file into an outcome; the destructor kills and
 * reaps a child that poll() has not seen end.
 */
#include "hosting/ScanHelper.h"
#include "hosting/PluginLoading.h"

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. Passing it on gives the helper the host's
// environment, LV2_PATH included.
extern char** environ;

namespace zmox
{

namespace
{
    // Written by the helper and compared by the host, so both programs must be built with the same
    // strings.
    constexpr const char* resultTag = "ZMOX_SCAN";
    constexpr const char* describing = "describing";
    constexpr const char* described = "described";
    constexpr const char* refused = "refused";

    /** Replaces the file as a whole (XmlElement writes a temporary file and renames it), so
        the host never reads half an answer. */
    bool writeResult (const juce::File& file, const char* state,
                      const juce::OwnedArray<juce::PluginDescription>& types = {})
    {
        juce::XmlElement xml (resultTag);
        xml.setAttribute ("state", state);

        for (auto* type : types)
            xml.addChildElement (type->createXml().release());

        return xml.writeTo (file);
    }
}

juce::String ScanHelperProcess::describeForReport()
{
    // Worked out on the first call and kept for the life of the process, even if the helper file
    // appears or goes later.
    static const juce::String text = []
    {
        const auto helper = findBesideThisModule();
        return helper.existsAsFile() ? helper.getFullPathName()
                                     : juce::String ("none beside the plug-in, plug-ins are described in the host");
    }();

    return text;
}

juce::File ScanHelperProcess::findBesideThisModule()
{
    // Inside a plug-in, JUCE answers with the shared object's own path (dladdr), not the host's.
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (programName);
}

ScanHelperProcess::ScanHelperProcess (const juce::File& program, const juce::String& formatName,
                                      const juce::String& fileOrIdentifier)
    : resultFile (juce::File::createTempFile (".xml")),
      startMs (juce::Time::getMillisecondCounterHiRes())
{
    // Claimed before the helper starts, so that two scans never share one.
    if (resultFile.create().failed())
        return;

    // argv points into these strings, so they must stay unchanged until posix_spawn has returned.
    std::vector<std::string> arguments { program.getFullPathName().toStdString(), formatName.toStdString(),
                                         fileOrIdentifier.toStdString(), resultFile.getFullPathName().toStdString() };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // Runs in the child and closes everything above descriptor 2, so the host's files and sockets
    // do not stay open in the helper.
    posix_spawn_file_actions_addclosefrom_np (&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t noSignals;
    sigemptyset (&noSignals);
    // The child would otherwise inherit the calling thread's mask, and signals blocked there would
    // stay blocked in the helper.
    posix_spawnattr_setsigmask (&attributes, &noSignals);
    // Zero makes the child lead a new group whose id is its own pid, which is what lets the
    // destructor address the group as -pid.
    posix_spawnattr_setpgroup (&attributes, 0);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    // Failure comes back as the return value, and pid is then unspecified, so it is reset to mean
    // "no child". `outcome` keeps its initial notServed.
    if (posix_spawn (&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0)
        pid = 0;

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);

    if (pid != 0)
        outcome = Outcome::running;
}

ScanHelperProcess::~ScanHelperProcess()
{
    if (pid != 0)
    {
        ::kill (-pid, SIGKILL);

        int status = 0;
        // Waits for the killed child so that no zombie is left. An interrupted wait is repeated;
        // any other error, such as ECHILD, ends the loop.
        while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
    }

    resultFile.deleteFile();
}

ScanHelperProcess::Outcome ScanHelperProcess::poll()
{
    if (pid == 0)
        return outcome;

    int status = 0;
    const auto reaped = waitpid (pid, &status, WNOHANG);

    if (reaped == 0 || (reaped < 0 && errno == EINTR))
        return Outcome::running;

    // Anything else has ended it; ECHILD means the host reaps children itself.
    if (reaped == pid)
    {
        // A helper killed by SIGSEGV gives signal 11 and status 0; one that returned 1 gives
        // signal 0 and status 1.
        endSignal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 0;
    }

    // Cleared once the child is gone: the system may reuse the number, and neither a later poll()
    // nor the destructor may wait for or signal another process.
    pid = 0;
    outcome = readResult();
    resultFile.deleteFile();
    return outcome;
}

double ScanHelperProcess::getMillisecondsRunning() const noexcept
{
    return juce::Time::getMillisecondCounterHiRes() - startMs;
}

ScanHelperProcess::Outcome ScanHelperProcess::readResult()
{
    const auto xml = juce::parseXML (resultFile);

    // A file still empty does not parse, which is how a helper that never got going ends up here.
    if (xml == nullptr || ! xml->hasTagName (resultTag))
        return Outcome::notServed;

    const auto state = xml->getStringAttribute ("state");

    if (state == describing)
        return Outcome::crashed;

    if (state != described)
        return Outcome::notServed;

    for (auto* element : xml->getChildIterator())
    {
        auto type = std::make_unique<juce::PluginDescription>();
        // An element that is no valid description is dropped, so the list can be shorter than the
        // file's, or empty, and the outcome is still described.
        if (type->loadFromXml (*element))
            descriptions.add (type.release());
    }

    return Outcome::described;
}

int ScanHelperProcess::serveRequest (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                     const juce::File& resultFile)
{
    // Before any plug-in code runs: from here on, an ending without an answer is the plug-in's doing.
    if (! writeResult (resultFile, describing))
        return 1;

    juce::OwnedArray<juce::PluginDescription> found;
    {
        // Declared before `formats`, so it is destroyed after it: the formats go while JUCE is
        // still running.
        const juce::ScopedJuceInitialiser_GUI juce;
        juce::AudioPluginFormatManager formats;
        addHostedFormats (formats);

        juce::AudioPluginFormat* format = nullptr;
        for (auto* candidate : formats.getFormats())
            if (candidate->getName() == formatName)
                format = candidate;

        // Refusing is a proper answer and exits with 0; the host reads it as notServed. Only a
        // file that cannot be written gives 1.
        if (format == nullptr)
            return writeResult (resultFile, refused) ? 0 : 1;

        // Nothing is caught here: a plug-in that throws leaves the file at describing, which the
        // host reads as crashed.
        format->findAllTypesForFile (found, fileOrIdentifier);
    }

    // Only once JUCE has shut down and unloaded the plug-in's module: a plug-in that crashes
    // on the way out would crash the host the same way.
    return writeResult (resultFile, described, found) ? 0 : 1;
}

} // namespace zmox

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <sys/types.h>

namespace zmox
{

/**
    One run of zmox-scan, the helper program that describes a single plug-in file (named by
    its format and file or identifier) in a process of its own, so that a plug-in that
    crashes or hangs while it is being described takes down or holds up the helper and never
    the host.

    Nothing here waits on the helper: construction starts it and poll(), called from later
    timer ticks, says how far it got. The helper answers through a result file that the
    host claims before starting it:

        (empty)                                    the helper never ran
        <ZMOX_SCAN state="describing"/>            written before any plug-in code runs
        <ZMOX_SCAN state="described"> PLUGIN...    what the file holds, possibly nothing
        <ZMOX_SCAN state="refused"/>               a format the helper does not host

    The file rather than the exit status tells a helper that could not run (missing
    libraries, wrong machine) from a plug-in that killed it, and it still answers when the
    host reaps its children itself and the exit status is lost.

    Spawned rather than forked: the host has many threads, and a fork copies only the
    calling one along with whatever locks the others held. The helper inherits none of the
    host's descriptors beyond standard error, and leads a process group of its own, so that
    killing it also ends anything the plug-in started.
*/
class ScanHelperProcess
{
public:
    enum class Outcome
    {
        running,
        described,   // getDescriptions() holds what the file declares, possibly nothing
        crashed,     // the helper ended while the plug-in was being described
        notServed    // the helper never ran, or does not host the format
    };

    static constexpr const char* programName = "zmox-scan";

    /** zmox-scan beside the module this code was loaded from: inside the rack's VST3
        bundle, next to its .so. The file may not exist. */
    static juce::File findBesideThisModule();

    /** The helper's path for the diagnostics report, or why plug-ins are described in the host. */
    static juce::String describeForReport();

    /** Starts the helper on one file; message thread. */
    ScanHelperProcess (const juce::File& program, const juce::String& formatName, const juce::String& fileOrIdentifier);

    /** Kills a helper that is still running, and anything it started, and reaps it. */
    ~ScanHelperProcess();

    /** Never waits. Once the helper has ended, returns the same outcome every time. */
    Outcome poll();

    double getMillisecondsRunning() const noexcept;

    /** How the helper ended, once poll() has seen it end: the signal that killed it, or 0
        and the exit status. Both are 0 when someone else reaped it. */
    int getTerminatingSignal() const noexcept   { return endSignal; }
    int getExitStatus() const noexcept          { return exitStatus; }

    const juce::OwnedArray<juce::PluginDescription>& getDescriptions() const noexcept   { return descriptions; }

    /** The helper's side: describes the file, writing the result file as it goes, and
        returns the helper's exit status. The host's message thread is never here. */
    static int serveRequest (const juce::String& formatName, const juce::String& fileOrIdentifier,
                             const juce::File& resultFile);

private:
    Outcome readResult();

    juce::File resultFile;
    pid_t pid = 0;
    double startMs = 0.0;
    Outcome outcome = Outcome::notServed;
    int endSignal = 0, exitStatus = 0;
    juce::OwnedArray<juce::PluginDescription> descriptions;

    JUCE_DECLARE_NON_COPYABLE (ScanHelperProcess)
};

} // namespace zmox

#pragma once

#include "hosting/KnownPluginStore.h"
#include "hosting/PluginLoading.h"
#include "hosting/ScanHelper.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace zmox { class RackControl; }

/**
    Fills the rack's known plug-in list from a VST3 folder the user picks and from the LV2
    search path (hosting/PluginLoading.h), and keeps the entries it remembers up to date.

    The list is the machine's (hosting/KnownPluginStore.h): a scan starts from what any rack
    scanned before. A rescan describes only the files that are new or whose version changed
    since they were described, keeps the rest, and drops what the list had from the scanned
    folders that the scan no longer finds there; other folders' entries stay. A refresh,
    started when the editor opens and before the chooser's menu is built, brings the list up
    to date without a scan: entries whose file is gone drop out, and files that changed are
    described again by the helper, one per timer tick, as a scan describes them (never in the
    host: without a helper they wait for a scan). LV2 entries are named by URI and are
    checked only by a scan, which lists and describes every LV2 plug-in again. A scan or
    refresh writes the list once, when it ends.

    An LV2 plug-in is described from its RDF metadata alone: none of its code runs, so LV2
    plug-ins are described in this process, still one per timer tick and still named in the
    dead man's pedal while described. JUCE's LV2 format cannot scan one folder alone: it lists
    every plug-in its lilv world holds, which always includes the standard LV2 folders.

    Each VST3 file is described by the zmox-scan helper in a process of its own (see
    hosting/ScanHelper.h): a plug-in that crashes there is blacklisted and one that hangs is
    killed after the time limit and skipped, while the host goes on. JUCE's directory scanner
    still goes through the files and keeps the blacklist and the dead man's pedal; the custom
    scanner it calls for each file that needs describing only hands the file over and returns.
    While the helper runs, the pedal names the file, so a host that dies meanwhile still
    blacklists it at the next scan. Without a helper that runs, files are described in this
    process, the pedal naming each meanwhile, and the event log says so once per scan.

    The list holds, for a file that was described, exactly what describing it gave: a file
    that crashed or hung the helper, or declares no plug-in now, leaves the list.

    The scan runs on the message thread, one step per timer tick (start a helper, see whether
    it has answered, or describe a file in process): JUCE 7's VST3 module cache
    (DLLHandleCache) is an unguarded vector that the message thread also uses whenever it
    creates a hosted instance, and VST3 modules expect their factory and initialise calls on
    the UI thread, so an in-process scan on its own thread could corrupt that cache while
    another rack instance loads a plug-in. A timer rather than self-posted messages: JUCE's
    Linux message queue runs posted messages back to back until it is empty, which would
    starve window-system events (clicks, exposes) for the whole scan; a timer tick lets the
    event loop serve everything else between two steps.

    Owned by the editor; onScanStarted / onScanFinished are where it shows and hides its
    overlay and disables the Scan Plugins button (a refresh calls neither). Destroying the
    scanner cancels a scan or refresh in progress, killing a helper that is still describing,
    writes what was found, logs SCAN_FINISHED with b = 1 for a scan and calls nothing.
*/
class PluginScanner : private juce::Timer
{
public:
    struct Settings
    {
        /** The program that describes each file; when it does not exist, files are described in this process. */
        juce::File helper = zmox::ScanHelperProcess::findBesideThisModule();
        /** A helper still describing one file after this long is killed and the file skipped. */
        int timeLimitMs = 20000;
        /** The folders whose LV2 plug-ins a scan adds to the list (with every LV2 plug-in
            already installed in the standard folders); empty leaves LV2 out of the scan. */
        juce::FileSearchPath lv2Path = zmox::lv2SearchPath();
    };

    explicit PluginScanner (zmox::RackControl& rack);
    PluginScanner (zmox::RackControl& rack, Settings settings);
    ~PluginScanner() override;

    /** Called on the message thread when a scan begins, before the first file. */
    std::function<void()> onScanStarted;
    /** Called on the message thread once the scan has logged SCAN_FINISHED; never from the destructor. */
    std::function<void()> onScanFinished;

    /** Opens the folder dialog; a chosen folder is scanned. */
    void requestScanFolder();

    /** Starts scanning the VST3 folders of a path (";" separated), then the LV2 search path.
        Returns false, doing nothing, when the path is empty, names nothing that exists, or a
        scan is already running. */
    bool startPluginScan (const juce::String& path);

    /** Stops a running scan at the next timer tick, killing a helper that is still describing; any thread. */
    void cancelScan() noexcept      { scanCancel.store (true); }

    bool isScanInProgress() const noexcept      { return job == Job::scan; }

    /**
        Reads the list again if another rack replaced it, drops the entries whose file is gone
        and starts describing in the helper, tick by tick, the files that changed since they
        were described (not those the dead man's pedal names: the next scan blacklists them).
        Does nothing while a scan or a refresh runs; a scan started meanwhile ends the refresh.
        Returns true when files are being described.
    */
    bool refreshKnownPlugins();

    bool isRefreshInProgress() const noexcept   { return job == Job::refresh; }

    /** The platform's standard per-user VST3 folder, offered first by the folder dialog. */
    static juce::File defaultScanFolder();

    /** The dead man's pedal file in the rack's settings folder (zmox::rackSettingsFolder); creates its folders. */
    static juce::File deadMansPedalFile();

private:
    struct HelperRun;
    enum class Job { none, scan, refresh };

    void timerCallback() override;
    bool scanOneFile();
    bool refreshOneFile();
    /** The files of a listing that the scan must describe: new ones and changed ones. */
    juce::StringArray filesToDescribe (const juce::AudioPluginFormat& format, const juce::StringArray& listed) const;
    void describe (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier);
    void describeInProcess (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier, juce::Time version);
    void followHelper();
    void finishScan (bool ownerStillThere);
    void finishRefresh();

    zmox::RackControl& rack;
    const Settings settings;

    std::unique_ptr<juce::FileChooser> folderChooser;

    std::atomic<bool> scanCancel { false };
    Job job = Job::none;
    // Open for as long as a scan or a refresh runs: the list is written once, when it ends.
    std::optional<zmox::KnownPluginStore::Batch> listChanges;

    juce::FileSearchPath searchPath;   // the VST3 folders
    juce::File pedalFile;
    juce::Array<juce::AudioPluginFormat*> formats;
    int formatIndex = 0;
    std::unique_ptr<juce::PluginDirectoryScanner> scanner;
    juce::StringArray listed;          // every file or identifier the current format's pass found

    // The changed files a refresh has still to describe, with their formats.
    std::vector<std::pair<juce::AudioPluginFormat*, juce::String>> refreshQueue;

    bool describeInHelper = false;
    std::optional<juce::String> handedOver;   // set by the custom scanner, taken by the next step
    std::unique_ptr<HelperRun> helperRun;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanner)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginScanner)
};

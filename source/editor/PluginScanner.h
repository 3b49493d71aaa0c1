#pragma once

#include "hosting/PluginLoading.h"
#include "hosting/ScanHelper.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ZMoxRackProcessor;

/**
    Fills the processor's known plug-in list from a VST3 folder the user picks and from the LV2
    search path (hosting/PluginLoading.h).

    An LV2 plug-in is described from its RDF metadata alone: none of its code runs, so LV2
    plug-ins are described in this process, still one per timer tick and still named in the
    dead man's pedal while described. JUCE's LV2 format cannot scan one folder alone: it lists
    every plug-in its lilv world holds, which always includes the standard LV2 folders.

    Each VST3 file is described by the zmox-scan helper in a process of its own (see
    hosting/ScanHelper.h): a plug-in that crashes there is blacklisted and one that hangs is
    killed after the time limit and skipped, while the host goes on. JUCE's directory scanner
    still walks the folder and keeps the blacklist and the dead man's pedal; the custom
    scanner it calls for each file that needs describing only hands the file over and returns.
    While the helper runs, the pedal names the file, so a host that dies meanwhile still
    blacklists it at the next scan. Without a helper that runs, files are described in this
    process and the event log says so once per scan.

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
    overlay and disables the Scan Plugins button. Destroying the scanner cancels a scan in
    progress, killing a helper that is still describing, logs SCAN_FINISHED with b = 1 and
    calls nothing.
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

    explicit PluginScanner (ZMoxRackProcessor& processor);
    PluginScanner (ZMoxRackProcessor& processor, Settings settings);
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

    bool isScanInProgress() const noexcept   { return scanInProgress; }

    /** The platform's standard per-user VST3 folder, offered first by the folder dialog. */
    static juce::File defaultScanFolder();

    /** The dead man's pedal file in the per-user application-data folder; creates its folders. */
    static juce::File deadMansPedalFile();

private:
    struct HelperRun;

    void timerCallback() override;
    bool scanOneFile();
    void followHelper();
    void finishScan (bool ownerStillThere);

    ZMoxRackProcessor& rack;
    const Settings settings;

    std::unique_ptr<juce::FileChooser> folderChooser;

    std::atomic<bool> scanCancel { false };
    bool scanInProgress = false;

    juce::FileSearchPath searchPath;   // the VST3 folders
    juce::File pedalFile;
    juce::Array<juce::AudioPluginFormat*> formats;
    int formatIndex = 0;
    std::unique_ptr<juce::PluginDirectoryScanner> scanner;

    bool describeInHelper = false;
    std::optional<juce::String> handedOver;   // set by the custom scanner, taken by the next step
    std::unique_ptr<HelperRun> helperRun;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanner)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginScanner)
};

#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

class ZMoxRackProcessor;

/**
    Fills the processor's known plug-in list from a folder the user picks.

    The scan runs on the message thread, one plug-in file per timer tick: JUCE 7's VST3
    module cache (DLLHandleCache) is an unguarded vector that the message thread also uses
    whenever it creates a hosted instance, and VST3 modules expect their factory and
    initialise calls on the UI thread, so a scan on its own thread could corrupt that cache
    while another rack instance loads a plug-in. A timer rather than self-posted messages:
    JUCE's Linux message queue runs posted messages back to back until it is empty, which
    would starve window-system events (clicks, exposes) for the whole scan; a timer tick
    lets the event loop serve everything else between two files.

    Owned by the editor; onScanStarted / onScanFinished are where it shows and hides its
    overlay and disables the Scan Plugins button. Destroying the scanner cancels a scan in
    progress after the file being scanned, logs SCAN_FINISHED with b = 1 and calls nothing.
*/
class PluginScanner : private juce::Timer
{
public:
    explicit PluginScanner (ZMoxRackProcessor& processor);
    ~PluginScanner() override;

    /** Called on the message thread when a scan begins, before the first file. */
    std::function<void()> onScanStarted;
    /** Called on the message thread once the scan has logged SCAN_FINISHED; never from the destructor. */
    std::function<void()> onScanFinished;

    /** Opens the folder dialog; a chosen folder is scanned. */
    void requestScanFolder();

    /** Starts scanning the folders of a path (";" separated). Returns false, doing nothing,
        when the path is empty, names nothing that exists, or a scan is already running. */
    bool startPluginScan (const juce::String& path);

    /** Stops a running scan after the file in progress; any thread. */
    void cancelScan() noexcept      { scanCancel.store (true); }

    bool isScanInProgress() const noexcept   { return scanInProgress; }

    /** The platform's standard per-user VST3 folder, offered first by the folder dialog. */
    static juce::File defaultScanFolder();

    /** The dead man's pedal file in the per-user application-data folder; creates its folders. */
    static juce::File deadMansPedalFile();

private:
    void timerCallback() override;
    bool scanOneFile();
    void finishScan (bool ownerStillThere);

    ZMoxRackProcessor& rack;

    std::unique_ptr<juce::FileChooser> folderChooser;

    std::atomic<bool> scanCancel { false };
    bool scanInProgress = false;

    juce::FileSearchPath searchPath;
    juce::File pedalFile;
    juce::Array<juce::AudioPluginFormat*> formats;
    int formatIndex = 0;
    std::unique_ptr<juce::PluginDirectoryScanner> scanner;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanner)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginScanner)
};

#include "editor/PluginScanner.h"
#include "core/ZMoxRackProcessor.h"

using zmox::EventCode;

PluginScanner::PluginScanner (ZMoxRackProcessor& processor)
    : rack (processor)
{
}

PluginScanner::~PluginScanner()
{
    stopTimer();

    if (scanInProgress)
    {
        // The file in progress has already returned (the scan only runs between messages);
        // the rest of the folder is left and the editor that would be told is going away.
        scanCancel.store (true);
        finishScan (false);
    }
}

juce::File PluginScanner::defaultScanFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3");
}

juce::File PluginScanner::deadMansPedalFile()
{
    auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                      .getChildFile ("zMox")
                      .getChildFile ("Deza");
    folder.createDirectory();
    return folder.getChildFile ("scan_dead_mans_pedal.txt");
}

void PluginScanner::requestScanFolder()
{
    folderChooser = std::make_unique<juce::FileChooser> ("Choose your VST3 plugin folder",
                                                         defaultScanFolder(), "*", true);

    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [weak = juce::WeakReference<PluginScanner> (this)] (const juce::FileChooser& chooser)
                                {
                                    if (weak != nullptr)
                                        weak->startPluginScan (chooser.getResult().getFullPathName());
                                });
}

bool PluginScanner::startPluginScan (const juce::String& path)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (scanInProgress || path.isEmpty() || ! juce::File::isAbsolutePath (path) || ! juce::File (path).exists())
        return false;

    scanInProgress = true;
    scanCancel.store (false);

    if (onScanStarted)
        onScanStarted();

    rack.getEventLog().logEvent (EventCode::scanStarted, 0);

    pedalFile = deadMansPedalFile();
    searchPath = juce::FileSearchPath (path);
    formats = rack.getFormatManager().getFormats();
    formatIndex = 0;
    scanner.reset();

    startTimer (1);
    return true;
}

void PluginScanner::timerCallback()
{
    if (scanInProgress && scanOneFile())
        return;

    stopTimer();

    if (scanInProgress)
        finishScan (true);
}

bool PluginScanner::scanOneFile()
{
    while (! scanCancel.load() && formatIndex < formats.size())
    {
        if (scanner == nullptr)
            scanner = std::make_unique<juce::PluginDirectoryScanner> (rack.getKnownPluginList(), *formats[formatIndex],
                                                                      searchPath, true, pedalFile, false);

        bool more = false;
        juce::String nameBeingScanned;

        try
        {
            more = scanner->scanNextFile (true, nameBeingScanned);
        }
        catch (...)
        {
            more = scanner->getProgress() < 1.0f;
        }

        if (more)
            return true;

        scanner.reset();
        ++formatIndex;
    }

    return false;
}

void PluginScanner::finishScan (bool ownerStillThere)
{
    scanner.reset();
    formats.clear();
    scanInProgress = false;

    const auto count = juce::jlimit (0, 32767, rack.getKnownPluginList().getNumTypes());
    rack.getEventLog().logEvent (EventCode::scanFinished, count, scanCancel.load() ? 1 : 0);

    if (ownerStillThere && onScanFinished)
        onScanFinished();
}

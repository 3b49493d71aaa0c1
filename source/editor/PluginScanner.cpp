/*
 * Scans plug-in folders in small steps driven by a timer on the message thread. Each tick either
 * checks on a running helper process or asks JUCE's directory scanner for the next file, one
 * format after another. With a helper available, a custom scanner installed in the known list
 * diverts files that are not LV2 into a shared slot, from which the same step starts the helper.
 * Completion, cancellation and destruction all go through finishScan, which releases the scan's
 * state and removes the custom scanner.
 */
#include "editor/PluginScanner.h"
#include "core/ZMoxRackProcessor.h"

using zmox::EventCode;
using zmox::ScanHelperProcess;

namespace
{
    /** Hands each VST3 file that JUCE's directory scanner would describe over to the next
        scan step instead, reporting at once that nothing was found yet: the helper's answer
        is added to the list when it comes. An LV2 plug-in runs no code while it is described
        and is described here. */
    class HandOverToHelper : public juce::KnownPluginList::CustomScanner
    {
    public:
        explicit HandOverToHelper (std::optional<juce::String>& slot) : handedOver (slot) {}

        bool findPluginTypesFor (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& found,
                                 const juce::String& fileOrIdentifier) override
        {
            if (format.getName() == zmox::lv2FormatName)
                format.findAllTypesForFile (found, fileOrIdentifier);
            else
                handedOver = fileOrIdentifier;

            // Returning false would make the known list blacklist the file; true with nothing
            // found leaves it eligible for the helper's answer.
            return true;
        }

    private:
        // Refers to the PluginScanner's own member, so this object has to be taken out of the
        // known list before that scanner is destroyed.
        std::optional<juce::String>& handedOver;
    };

    /** Names a file in the dead man's pedal for the object's lifetime, as JUCE's directory
        scanner does around each file it describes in process. */
    class PedalEntry
    {
    public:
        PedalEntry (const juce::File& pedal, const juce::String& fileOrIdentifier)
            : pedalFile (pedal), entry (fileOrIdentifier)
        {
            // Removing before adding leaves the file listed once, on the last line, even if an
            // earlier run had already named it.
            auto lines = read();
            lines.removeString (entry);
            lines.add (entry);
            write (lines);
        }

        ~PedalEntry()
        {
            // The file is read again rather than restored from a copy, so lines added by others in
            // the meantime survive.
            auto lines = read();
            lines.removeString (entry);
            write (lines);
        }

    private:
        juce::StringArray read() const
        {
            juce::StringArray lines;
            pedalFile.readLines (lines);
            lines.removeEmptyStrings();
            return lines;
        }

        void write (const juce::StringArray& lines) const
        {
            pedalFile.replaceWithText (lines.joinIntoString ("\n"), true, true);
        }

        juce::File pedalFile;
        juce::String entry;

        JUCE_DECLARE_NON_COPYABLE (PedalEntry)
    };

    float secondsOf (double milliseconds) noexcept   { return (float) (milliseconds / 1000.0); }
}

/** One file being described by the helper. */
struct PluginScanner::HelperRun
{
    // Members are built in declaration order, so the pedal already names the file when the process
    // object is created.
    HelperRun (const juce::File& pedalFile, const juce::File& helper, juce::AudioPluginFormat& fileFormat,
               const juce::String& file)
        : format (fileFormat), fileOrIdentifier (file), pedalEntry (pedalFile, file),
          process (helper, fileFormat.getName(), file)
    {
    }

    juce::AudioPluginFormat& format;
    const juce::String fileOrIdentifier;
    PedalEntry pedalEntry;
    ScanHelperProcess process;   // declared last: killed before the pedal lets go of the file
};

PluginScanner::PluginScanner (ZMoxRackProcessor& processor)
    : PluginScanner (processor, Settings())
{
}

PluginScanner::PluginScanner (ZMoxRackProcessor& processor, Settings scanSettings)
    : rack (processor), settings (std::move (scanSettings))
{
}

PluginScanner::~PluginScanner()
{
    stopTimer();

    if (scanInProgress)
    {
        // The rest of the folder is left and the editor that would be told is going away.
        scanCancel.store (true);
        // The cancel flag has to be set before this call, which reads it for the log entry.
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
    // Kept in a member because the dialog runs asynchronously and the chooser must outlive this
    // call. Cancelling it yields an empty path, which startPluginScan refuses.
    folderChooser = std::make_unique<juce::FileChooser> ("Choose your VST3 plugin folder",
                                                         defaultScanFolder(), "*", true);

    folderChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                [weak = juce::WeakReference<PluginScanner> (this)] (const juce::FileChooser& chooser)
                                {
                                    if (weak != nullptr)
                                        weak->startPluginScan (chooser.getResult().getFullPathName());
                                });
}

// A relative path is refused before a juce::File is made from it, as that class expects absolute
// paths.
bool PluginScanner::startPluginScan (const juce::String& path)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (scanInProgress || path.isEmpty() || ! juce::File::isAbsolutePath (path) || ! juce::File (path).exists())
        return false;

    // Set before onScanStarted runs, so a second start from inside that callback is refused.
    scanInProgress = true;
    scanCancel.store (false);

    if (onScanStarted)
        onScanStarted();

    rack.getEventLog().logEvent (EventCode::scanStarted, 0);

    describeInHelper = settings.helper.existsAsFile();
    if (describeInHelper)
        rack.getKnownPluginList().setCustomScanner (std::make_unique<HandOverToHelper> (handedOver));
    else
        rack.getEventLog().logEvent (EventCode::scanInProcess, 0);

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
    // A true result keeps the timer going for another step. After cancelScan, scanOneFile skips
    // both the helper and the loop and returns false, so the scan ends on this tick.
    if (scanInProgress && scanOneFile())
        return;

    stopTimer();

    if (scanInProgress)
        finishScan (true);
}

// Does one step and returns true while the scan should go on. A running helper comes first: no
// further file is looked at until it has answered or been given up.
bool PluginScanner::scanOneFile()
{
    if (helperRun != nullptr && ! scanCancel.load())
    {
        followHelper();
        return true;
    }

    while (! scanCancel.load() && formatIndex < formats.size())
    {
        auto& format = *formats[formatIndex];
        const bool isLv2 = format.getName() == zmox::lv2FormatName;

        if (isLv2 && settings.lv2Path.getNumPaths() == 0)
        {
            ++formatIndex;
            continue;
        }

        // One directory scanner serves a format across many ticks, remembering its place in the
        // folder; it is made on the format's first step.
        if (scanner == nullptr)
            scanner = std::make_unique<juce::PluginDirectoryScanner> (rack.getKnownPluginList(), format,
                                                                      isLv2 ? settings.lv2Path : searchPath,
                                                                      true, pedalFile, false);

        bool more = false;
        juce::String nameBeingScanned;

        try
        {
            // The first argument skips files whose listing is already up to date, so a repeated
            // scan only describes new or changed ones.
            more = scanner->scanNextFile (true, nameBeingScanned);
        }
        catch (...)
        {
            // An exception loses the return value, so progress stands in for it: below 1 the
            // format is tried again on the next tick, and one throwing file does not end the scan.
            more = scanner->getProgress() < 1.0f;
        }

        if (handedOver.has_value())
        {
            // Possibly the directory's last file: the format moves on only after the helper has answered.
            helperRun = std::make_unique<HelperRun> (pedalFile, settings.helper, *formats[formatIndex], *handedOver);
            // Emptied at once, or the next step would start a helper for the same file again.
            handedOver.reset();
            return true;
        }

        if (more)
            return true;

        // There is no return here: the loop carries on, so the next format's first file is taken
        // in this same step.
        scanner.reset();
        ++formatIndex;
    }

    return false;
}

// Only a helper still within its time limit returns early. Every other outcome leaves the switch
// and reaches the reset at the end, which frees the run and lets the next tick move to another
// file.
void PluginScanner::followHelper()
{
    auto& process = helperRun->process;
    auto& list = rack.getKnownPluginList();
    auto& log = rack.getEventLog();

    switch (process.poll())
    {
        case ScanHelperProcess::Outcome::running:
            // With the default limit, 19999 ms keeps waiting and 20000 ms gives up. The file is
            // not blacklisted for this, so a later scan tries it again.
            if (process.getMillisecondsRunning() < settings.timeLimitMs)
                return;

            log.logEvent (EventCode::scanTimedOut, 0, 0, secondsOf (process.getMillisecondsRunning()));
            break;

        case ScanHelperProcess::Outcome::described:
            for (auto* type : process.getDescriptions())
                list.addType (*type);
            break;

        case ScanHelperProcess::Outcome::crashed:
            list.addToBlacklist (helperRun->fileOrIdentifier);
            log.logEvent (EventCode::scanCrashed, process.getTerminatingSignal(), process.getExitStatus(),
                          secondsOf (process.getMillisecondsRunning()));
            break;

        case ScanHelperProcess::Outcome::notServed:
        {
            // This file and the rest of the scan are described in process, the pedal still naming this one.
            describeInHelper = false;
            // The custom scanner must go before scanAndAddFile below, which would otherwise call
            // it and merely hand the file over again.
            list.setCustomScanner (nullptr);
            log.logEvent (EventCode::scanInProcess, 1);

            juce::OwnedArray<juce::PluginDescription> found;
            try
            {
                list.scanAndAddFile (helperRun->fileOrIdentifier, true, found, helperRun->format);
            }
            catch (...)
            {
            }
            break;
        }
    }

    helperRun.reset();
}

// Clears the scan's state before any callback, so onScanFinished may start a new scan straight
// away.
void PluginScanner::finishScan (bool ownerStillThere)
{
    helperRun.reset();
    handedOver.reset();
    scanner.reset();
    formats.clear();
    scanInProgress = false;

    // False here if there was no helper or it failed to serve; in the latter case followHelper has
    // already removed the custom scanner.
    if (describeInHelper)
        rack.getKnownPluginList().setCustomScanner (nullptr);
    describeInHelper = false;

    // The logged count is capped: 40000 known types would be logged as 32767.
    const auto count = juce::jlimit (0, 32767, rack.getKnownPluginList().getNumTypes());
    rack.getEventLog().logEvent (EventCode::scanFinished, count, scanCancel.load() ? 1 : 0);

    if (ownerStillThere && onScanFinished)
        onScanFinished();
}

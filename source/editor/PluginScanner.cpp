#include "editor/PluginScanner.h"
#include "core/RackControl.h"

using zmox::EventCode;
using zmox::ScanHelperProcess;

namespace
{
    /** Hands each file that JUCE's directory scanner would describe over to the next scan
        step instead, reporting at once that nothing was found yet: what describing it gives
        (in the helper, or in this process for LV2 and when no helper runs) is put in the list
        when it comes. */
    class HandOverToHelper : public juce::KnownPluginList::CustomScanner
    {
    public:
        explicit HandOverToHelper (std::optional<juce::String>& slot) : handedOver (slot) {}

        bool findPluginTypesFor (juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>&,
                                 const juce::String& fileOrIdentifier) override
        {
            handedOver = fileOrIdentifier;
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
    HelperRun (const juce::File& pedalFile, const juce::File& helper, juce::AudioPluginFormat& fileFormat,
               const juce::String& file, juce::Time fileVersion)
        : format (fileFormat), fileOrIdentifier (file), version (fileVersion), pedalEntry (pedalFile, file),
          process (helper, fileFormat.getName(), file)
    {
    }

    juce::AudioPluginFormat& format;
    const juce::String fileOrIdentifier;
    const juce::Time version;   // the file's, taken before the helper started on it
    PedalEntry pedalEntry;
    ScanHelperProcess process;   // declared last: killed before the pedal lets go of the file
};

PluginScanner::PluginScanner (zmox::RackControl& control)
    : PluginScanner (control, Settings())
{
}

PluginScanner::PluginScanner (zmox::RackControl& control, Settings scanSettings)
    : rack (control), settings (std::move (scanSettings))
{
}

PluginScanner::~PluginScanner()
{
    stopTimer();

    if (job == Job::scan)
    {
        // The rest of the folder is left and the editor that would be told is going away.
        scanCancel.store (true);
        finishScan (false);
    }
    else if (job == Job::refresh)
    {
        finishRefresh();
    }
}

juce::File PluginScanner::defaultScanFolder()
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3");
}

juce::File PluginScanner::deadMansPedalFile()
{
    const auto folder = zmox::rackSettingsFolder();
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

bool PluginScanner::startPluginScan (const juce::String& path)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (job == Job::scan || path.isEmpty() || ! juce::File::isAbsolutePath (path) || ! juce::File (path).exists())
        return false;

    // The scan describes every changed file of its folders itself.
    if (job == Job::refresh)
    {
        stopTimer();
        finishRefresh();
    }

    job = Job::scan;
    scanCancel.store (false);

    if (onScanStarted)
        onScanStarted();

    rack.getEventLog().logEvent (EventCode::scanStarted, 0);

    // The scan starts from the list as the last rack to scan left it.
    auto& store = rack.getKnownPluginStore();
    store.reloadIfReplaced();
    listChanges.emplace (store, true);

    describeInHelper = settings.helper.existsAsFile();
    if (! describeInHelper)
        rack.getEventLog().logEvent (EventCode::scanInProcess, 0);

    rack.getKnownPluginList().setCustomScanner (std::make_unique<HandOverToHelper> (handedOver));

    pedalFile = deadMansPedalFile();
    searchPath = juce::FileSearchPath (path);
    formats = rack.getFormatManager().getFormats();
    formatIndex = 0;
    scanner.reset();

    startTimer (1);
    return true;
}

bool PluginScanner::refreshKnownPlugins()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (job != Job::none)
        return false;

    auto& store = rack.getKnownPluginStore();
    auto& list = rack.getKnownPluginList();
    store.reloadIfReplaced();
    listChanges.emplace (store);

    store.dropEntriesOfMissingFiles();

    // A file the pedal names may be what took a host down while it was described: it waits
    // for the next scan, which blacklists it.
    pedalFile = deadMansPedalFile();
    juce::StringArray pedal;
    pedalFile.readLines (pedal);

    // Opening the editor or the chooser is no request to run plug-in code in the host: without
    // a helper, changed files keep their entries until the user scans.
    refreshQueue.clear();
    if (settings.helper.existsAsFile())
        for (auto* format : rack.getFormatManager().getFormats())
            for (const auto& file : store.findChangedFiles (format->getName()))
                if (! pedal.contains (file) && ! list.getBlacklistedFiles().contains (file))
                    refreshQueue.push_back ({ format, file });

    if (refreshQueue.empty())
    {
        listChanges.reset();
        return false;
    }

    job = Job::refresh;
    describeInHelper = true;
    startTimer (1);
    return true;
}

void PluginScanner::timerCallback()
{
    const bool more = job == Job::scan      ? scanOneFile()
                    : job == Job::refresh   ? refreshOneFile()
                                            : false;
    if (more)
        return;

    stopTimer();

    if (job == Job::scan)
        finishScan (true);
    else if (job == Job::refresh)
        finishRefresh();
}

juce::StringArray PluginScanner::filesToDescribe (const juce::AudioPluginFormat& format, const juce::StringArray& files) const
{
    // JUCE's LV2 format says every LV2 plug-in needs describing again: an identifier is no
    // file whose version could be compared, and describing one runs none of its code.
    if (format.getName() == zmox::lv2FormatName)
        return files;

    // A blacklisted file goes through too, however current its entry: JUCE's scanner lets go of
    // it in the pedal file and skips it, and the pass's end takes its entry out of the list.
    const auto toDescribe = rack.getKnownPluginStore().findFilesToDescribe (format.getName(), files);
    const auto& blacklist = rack.getKnownPluginList().getBlacklistedFiles();
    juce::StringArray result;

    for (const auto& file : files)
        if (toDescribe.contains (file) || blacklist.contains (file))
            result.add (file);

    return result;
}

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

        if (scanner == nullptr)
        {
            listed = format.searchPathsForPlugins (isLv2 ? settings.lv2Path : searchPath, true, false);

            // Given no folder to walk, as the files it goes through are set here, once it has
            // blacklisted what the pedal names.
            scanner = std::make_unique<juce::PluginDirectoryScanner> (rack.getKnownPluginList(), format,
                                                                      juce::FileSearchPath(), true, pedalFile, false);
            scanner->setFilesOrIdentifiersToScan (filesToDescribe (format, listed));
        }

        bool more = false;
        juce::String nameBeingScanned;

        try
        {
            // Every file it is given needs describing: JUCE's own test for an entry that is up
            // to date reads the bundle folder's time, which an updated module leaves alone.
            more = scanner->scanNextFile (false, nameBeingScanned);
        }
        catch (...)
        {
            more = scanner->getProgress() < 1.0f;
        }

        if (handedOver.has_value())
        {
            // Possibly the listing's last file: the format moves on only after it is described.
            const auto file = *handedOver;
            handedOver.reset();
            describe (format, file);
            return true;
        }

        if (more)
            return true;

        // The whole listing went through: what the list had there that the pass did not find goes.
        rack.getKnownPluginStore().keepOnlyFound (format.getName(), isLv2 ? juce::FileSearchPath() : searchPath, listed);
        scanner.reset();
        listed.clear();
        ++formatIndex;
    }

    return false;
}

bool PluginScanner::refreshOneFile()
{
    if (helperRun != nullptr)
    {
        followHelper();
        return true;
    }

    if (refreshQueue.empty())
        return false;

    const auto next = refreshQueue.front();
    refreshQueue.erase (refreshQueue.begin());
    describe (*next.first, next.second);
    return true;
}

void PluginScanner::describe (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier)
{
    // Taken before describing: a file that changes meanwhile is described again next time.
    const auto version = zmox::KnownPluginStore::moduleTime (fileOrIdentifier);

    // An LV2 plug-in is described from its RDF metadata alone: none of its code runs.
    if (describeInHelper && format.getName() != zmox::lv2FormatName)
        helperRun = std::make_unique<HelperRun> (pedalFile, settings.helper, format, fileOrIdentifier, version);
    else
        describeInProcess (format, fileOrIdentifier, version);
}

void PluginScanner::describeInProcess (juce::AudioPluginFormat& format, const juce::String& fileOrIdentifier, juce::Time version)
{
    const PedalEntry pedalEntry (pedalFile, fileOrIdentifier);
    juce::OwnedArray<juce::PluginDescription> found;

    try
    {
        format.findAllTypesForFile (found, fileOrIdentifier);
    }
    catch (...)
    {
        // As the helper does with a plug-in that throws: it ends the description like a crash.
        found.clear();
        rack.getKnownPluginList().addToBlacklist (fileOrIdentifier);
    }

    rack.getKnownPluginStore().replaceTypesOfFile (format.getName(), fileOrIdentifier, found, version);
}

void PluginScanner::followHelper()
{
    auto& process = helperRun->process;
    auto& store = rack.getKnownPluginStore();
    auto& log = rack.getEventLog();
    const auto formatName = helperRun->format.getName();
    const auto& file = helperRun->fileOrIdentifier;
    const juce::OwnedArray<juce::PluginDescription> nothing;

    switch (process.poll())
    {
        case ScanHelperProcess::Outcome::running:
            if (process.getMillisecondsRunning() < settings.timeLimitMs)
                return;

            // Skipped, so that the next scan tries it again; what the list had of an older version goes.
            log.logEvent (EventCode::scanTimedOut, 0, 0, secondsOf (process.getMillisecondsRunning()));
            store.replaceTypesOfFile (formatName, file, nothing, helperRun->version);
            break;

        case ScanHelperProcess::Outcome::described:
            store.replaceTypesOfFile (formatName, file, process.getDescriptions(), helperRun->version);
            break;

        case ScanHelperProcess::Outcome::crashed:
            rack.getKnownPluginList().addToBlacklist (file);
            store.replaceTypesOfFile (formatName, file, nothing, helperRun->version);
            log.logEvent (EventCode::scanCrashed, process.getTerminatingSignal(), process.getExitStatus(),
                          secondsOf (process.getMillisecondsRunning()));
            break;

        case ScanHelperProcess::Outcome::notServed:
            if (job == Job::refresh)
            {
                // Nothing is described in the host without the user asking for a scan: the
                // entries keep their descriptions until one.
                refreshQueue.clear();
                break;
            }

            // This file and the rest are described in process, the pedal still naming this one.
            describeInHelper = false;
            log.logEvent (EventCode::scanInProcess, 1);
            describeInProcess (helperRun->format, file, helperRun->version);
            break;
    }

    helperRun.reset();
}

void PluginScanner::finishScan (bool ownerStillThere)
{
    helperRun.reset();
    handedOver.reset();
    scanner.reset();
    formats.clear();
    listed.clear();
    job = Job::none;

    rack.getKnownPluginList().setCustomScanner (nullptr);
    describeInHelper = false;

    // Written now, with whatever a cancelled scan found.
    listChanges.reset();

    const auto count = juce::jlimit (0, 32767, rack.getKnownPluginList().getNumTypes());
    rack.getEventLog().logEvent (EventCode::scanFinished, count, scanCancel.load() ? 1 : 0);

    if (ownerStillThere && onScanFinished)
        onScanFinished();
}

void PluginScanner::finishRefresh()
{
    helperRun.reset();
    refreshQueue.clear();
    job = Job::none;
    describeInHelper = false;
    listChanges.reset();
}

#pragma once

#include "diagnostics/EventLog.h"

#include <juce_audio_processors/juce_audio_processors.h>


namespace zmox
{

/** The rack's per-user settings folder, application data / "zMox" / "Deza" (not created
    here): the scanned plug-in list and the scan's dead man's pedal live there. */
juce::File rackSettingsFolder();

/**
    The plug-ins scanned on this machine, one list for every rack: each rack holds a copy,
    read from a file in the settings folder when the rack starts and written back whenever
    its copy changes, so that a new rack, a reopened project or a second host lists what
    any rack scanned, without a scan.

    Every rack keeps its own copy and checks the file's identity (modification time, size,
    inode) before the chooser's menu is built, rather than all racks of a process sharing
    one object: racks in other processes (another host, a host that runs plug-ins in
    processes of their own) need that check anyway, so one rule covers both, and a rack's
    scan installs its own custom scanner on its own list without another rack's scan ever
    seeing it.

    The file is replaced as a whole (AtomicTextFile): a reader sees the old list or the new
    one, never half of one; two racks writing at once leave the list of the one that wrote
    last. A file that does not read as a whole list is never trusted: the rack starts empty,
    logs KNOWN_LIST_DAMAGED, and leaves the file alone until a scan (whatever it finds) or a
    change to its list writes a good one.

    Only plug-in types are kept. The blacklist stays with each rack's copy, as before there
    was a file: a plug-in that crashed the scan is tried again by the next rack that scans.

    A VST3 entry's lastFileModTime holds the time of the version it describes (see
    moduleTime): an entry whose module has changed since is out of date and is described
    again by the editor's scanner. An LV2 entry is named by a URI, which is no file: it is
    checked only by a scan, which lists and describes every installed LV2 plug-in again.

    Message thread, apart from reading the list (JUCE's list locks its own entries).
*/
class KnownPluginStore : private juce::ChangeListener
{
public:
    static constexpr const char* rootTag = "ZMOX_KNOWN_PLUGINS";

    /** Why a list file was not read; the a of KNOWN_LIST_DAMAGED. */
    enum class Damage
    {
        none = 0,
        notWholeXml = 1,    // empty, cut short, or not XML at all
        wrongRoot = 2,      // XML, but not a plug-in list
        badEntry = 3,       // an entry that is no plug-in description the rack can use
        tooLarge = 4        // larger than any list of installed plug-ins, not read
    };

    /** Reads the file now; file is the one every rack shares unless a test names another. */
    explicit KnownPluginStore (EventLog& log, juce::File file = defaultFile());
    /** Writes what changed since the last read or write. */
    ~KnownPluginStore() override;

    /** rackSettingsFolder() / "known_plugins.xml". */
    static juce::File defaultFile();
    const juce::File& getFile() const noexcept     { return file; }

    juce::KnownPluginList& getList() noexcept               { return list; }
    const juce::KnownPluginList& getList() const noexcept   { return list; }

    /**
        Reads the file again when it has been replaced or removed since this rack last read or
        wrote it (another rack finished a scan): the types become the file's, the blacklist
        stays. Nothing is read while a Batch is open. Returns true when the list was read again.
    */
    bool reloadIfReplaced();

    /**
        Keeps the file as it is while a scan or a refresh changes entry after entry; when the
        last Batch ends, the list is written once if it changed (a cancelled scan that found
        something included). A scan's batch also replaces a damaged file, however little the
        scan found.
    */
    class Batch
    {
    public:
        explicit Batch (KnownPluginStore& s, bool isScan = false) : store (s), scan (isScan)   { ++store.openBatches; }

        ~Batch()
        {
            store.replaceDamagedFile = store.replaceDamagedFile || scan;
            if (--store.openBatches == 0)
                store.saveIfChanged();
        }

    private:
        KnownPluginStore& store;
        const bool scan;
        JUCE_DECLARE_NON_COPYABLE (Batch)
    };

    //== Keeping entries up to date ===================================================
    /**
        The time of the version of a plug-in file: for a VST3 bundle the newest of the bundle
        folder's, its architecture folder's and its module's modification times (an updated
        plug-in may replace the module alone, which leaves the bundle folder's time as it was);
        for any other file its own. The epoch when the file does not exist.
    */
    static juce::Time moduleTime (const juce::String& fileOrIdentifier);

    /** The files of a listing that the list lacks, or holds in a version older than the file's. */
    juce::StringArray findFilesToDescribe (const juce::String& formatName, const juce::StringArray& files) const;

    /** The existing files of the format's entries whose version changed since they were
        described; none for LV2, whose entries name no file. */
    juce::StringArray findChangedFiles (const juce::String& formatName) const;

    /** Drops every entry whose file no longer exists, LV2 left out. */
    void dropEntriesOfMissingFiles();

    /**
        The types the list holds for a file become `types` (none: the file leaves the list),
        each marked as describing `version`, the file's moduleTime taken before it was
        described: a file changed while it was described is described again next time.
    */
    void replaceTypesOfFile (const juce::String& formatName, const juce::String& fileOrIdentifier,
                             const juce::OwnedArray<juce::PluginDescription>& types, juce::Time version);

    /**
        After a complete pass of a scan over a format: the entries of that format that the pass
        did not find, or that are blacklisted, leave the list. With folders, only entries inside
        them are concerned (a rescan of one folder leaves the others' entries as they are);
        without, every entry of the format is (LV2 lists every installed plug-in at once).
    */
    void keepOnlyFound (const juce::String& formatName, const juce::FileSearchPath& folders,
                        const juce::StringArray& found);

    /** Writes the list when it differs from what this rack last read or wrote (or when a scan
        ended since a damaged file was read). */
    void saveIfChanged();

    /** Where the text of a list for `types` is kept: one canonical order, so equal lists give equal text. */
    static juce::String toText (juce::Array<juce::PluginDescription> types);

    /** The types a list file's text holds, or why it holds none that can be trusted. */
    struct Parsed
    {
        juce::Array<juce::PluginDescription> types;
        Damage damage = Damage::none;
    };
    static Parsed parse (const juce::String& text);

private:
    /** What tells one version of the file from another without reading it. */
    struct FileIdentity
    {
        bool exists = false;
        juce::int64 size = 0, inode = 0, modifiedNs = 0;

        static FileIdentity of (const juce::File& file);
        bool operator== (const FileIdentity& other) const noexcept;
    };

    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void read();
    void setTypes (const juce::Array<juce::PluginDescription>& types);

    EventLog& eventLog;
    const juce::File file;
    juce::KnownPluginList list;

    FileIdentity seenFile;
    // The text of the list as this rack last read or wrote it; when the file was damaged, of
    // the list the rack kept instead.
    juce::String fileText;
    bool fileDamaged = false, replaceDamagedFile = false;
    int openBatches = 0;

    JUCE_DECLARE_NON_COPYABLE (KnownPluginStore)
};

} // namespace zmox

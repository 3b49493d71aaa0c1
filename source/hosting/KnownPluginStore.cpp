#include "hosting/KnownPluginStore.h"
#include "hosting/PluginLoading.h"
#include "diagnostics/AtomicTextFile.h"

#include <map>
#include <set>
#include <tuple>

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
 #include <sys/utsname.h>
#endif

namespace zmox
{

namespace
{
    // Thousands of installed plug-ins make a few megabytes; anything far larger is no list
    // the rack wrote, and reading it would hold up every rack that starts.
    constexpr juce::int64 maxFileBytes = 32 * 1024 * 1024;

    // SAVE_FAILED's a for the list (0 to 2 are the patch card, the unit file, the pinned unit).
    constexpr int savedListCode = 3;

    bool isLv2 (const juce::PluginDescription& type)
    {
        return type.pluginFormatName == lv2FormatName;
    }

    /** A path the rack can check on disk: an absolute one. A plug-in's URI is none. */
    std::optional<juce::File> fileOf (const juce::String& fileOrIdentifier)
    {
        if (! juce::File::isAbsolutePath (fileOrIdentifier))
            return std::nullopt;

        return juce::File (fileOrIdentifier);
    }

    /** "x86_64-linux": the folder of a VST3 bundle that holds this machine's module. */
    juce::String architectureFolder()
    {
       #if JUCE_LINUX
        utsname info {};
        if (uname (&info) == 0)
            return juce::String (info.machine) + "-linux";
       #endif
        return {};
    }

    /** To the millisecond: JUCE's own answer on Linux is to the second, and an update installed
        within the second after a scan would look like the version that was scanned. */
    juce::Time modificationTime (const juce::File& file)
    {
       #if ! JUCE_WINDOWS
        struct stat info {};
        if (::stat (file.getFullPathName().toRawUTF8(), &info) == 0)
            return juce::Time ((juce::int64) info.st_mtim.tv_sec * 1000 + (juce::int64) info.st_mtim.tv_nsec / 1000000);
       #endif
        return file.getLastModificationTime();
    }

    bool isInside (const juce::String& fileOrIdentifier, const juce::FileSearchPath& folders)
    {
        const auto path = fileOf (fileOrIdentifier);
        if (! path)
            return false;

        for (int i = 0; i < folders.getNumPaths(); ++i)
            if (path->isAChildOf (folders[i]))
                return true;

        return false;
    }
}

juce::File rackSettingsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
               .getChildFile ("zMox")
               .getChildFile ("Deza");
}

//==============================================================================
KnownPluginStore::FileIdentity KnownPluginStore::FileIdentity::of (const juce::File& file)
{
    FileIdentity identity;

   #if JUCE_WINDOWS
    if (! file.existsAsFile())
        return identity;

    identity.exists = true;
    identity.size = file.getSize();
    identity.modifiedNs = file.getLastModificationTime().toMilliseconds() * 1000000;
   #else
    // Every write replaces the file by a new one, so its inode tells two writes apart even
    // when they fall within one tick of the file system's clock and leave the same size.
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return identity;

    identity.exists = true;
    identity.size = (juce::int64) info.st_size;
    identity.inode = (juce::int64) info.st_ino;
    identity.modifiedNs = (juce::int64) info.st_mtim.tv_sec * 1000000000 + (juce::int64) info.st_mtim.tv_nsec;
   #endif

    return identity;
}

bool KnownPluginStore::FileIdentity::operator== (const FileIdentity& other) const noexcept
{
    return std::tie (exists, size, inode, modifiedNs) == std::tie (other.exists, other.size, other.inode, other.modifiedNs);
}

//==============================================================================
KnownPluginStore::KnownPluginStore (EventLog& log, juce::File listFile)
    : eventLog (log), file (std::move (listFile))
{
    read();
    // Only now: reading is no change to write back.
    list.addChangeListener (this);
}

KnownPluginStore::~KnownPluginStore()
{
    list.removeChangeListener (this);

    // A change whose message has not arrived yet is still written.
    saveIfChanged();
}

juce::File KnownPluginStore::defaultFile()
{
    return rackSettingsFolder().getChildFile ("known_plugins.xml");
}

void KnownPluginStore::read()
{
    seenFile = FileIdentity::of (file);

    if (! seenFile.exists)
    {
        setTypes ({});
        fileText = toText ({});
        fileDamaged = false;
        return;
    }

    Parsed parsed;
    if (seenFile.size > maxFileBytes)
        parsed.damage = Damage::tooLarge;
    else
        parsed = parse (file.loadFileAsString());

    if (parsed.damage != Damage::none)
    {
        // The rack keeps what it had (nothing, when it is starting); a rack that merely opens
        // or closes leaves the file for someone to look at.
        eventLog.logEvent (EventCode::knownListDamaged, (int) parsed.damage);
        fileText = toText (list.getTypes());
        fileDamaged = true;
        return;
    }

    setTypes (parsed.types);
    fileText = toText (list.getTypes());
    fileDamaged = false;
}

bool KnownPluginStore::reloadIfReplaced()
{
    // A batch's changes are this rack's newest word: they are written, not replaced.
    if (openBatches > 0 || FileIdentity::of (file) == seenFile)
        return false;

    read();
    return true;
}

void KnownPluginStore::setTypes (const juce::Array<juce::PluginDescription>& types)
{
    list.clear();

    for (const auto& type : types)
        list.addType (type);
}

void KnownPluginStore::changeListenerCallback (juce::ChangeBroadcaster*)
{
    if (openBatches == 0)
        saveIfChanged();
}

void KnownPluginStore::saveIfChanged()
{
    const auto text = toText (list.getTypes());

    if (fileText == text && ! (fileDamaged && replaceDamagedFile))
        return;

    file.getParentDirectory().createDirectory();
    const auto written = AtomicTextFile::write (file, text);

    if (! written)
    {
        eventLog.logEvent (EventCode::saveFailed, savedListCode, written.error);
        return;
    }

    fileText = text;
    fileDamaged = replaceDamagedFile = false;
    seenFile = FileIdentity::of (file);
}

//==============================================================================
juce::String KnownPluginStore::toText (juce::Array<juce::PluginDescription> types)
{
    std::sort (types.begin(), types.end(), [] (const juce::PluginDescription& a, const juce::PluginDescription& b)
    {
        return std::tie (a.pluginFormatName, a.fileOrIdentifier, a.uniqueId, a.deprecatedUid, a.name)
             < std::tie (b.pluginFormatName, b.fileOrIdentifier, b.uniqueId, b.deprecatedUid, b.name);
    });

    juce::XmlElement root (rootTag);

    for (const auto& type : types)
        root.addChildElement (type.createXml().release());

    return root.toString();
}

KnownPluginStore::Parsed KnownPluginStore::parse (const juce::String& text)
{
    const auto xml = juce::parseXML (text);

    if (xml == nullptr)
        return { {}, Damage::notWholeXml };

    if (! xml->hasTagName (rootTag))
        return { {}, Damage::wrongRoot };

    Parsed parsed;

    // One entry the rack cannot use says the file is not what the rack wrote: none of it is taken.
    for (auto* element : xml->getChildIterator())
    {
        juce::PluginDescription type;

        if (! element->hasTagName ("PLUGIN") || ! type.loadFromXml (*element) || type.name.isEmpty()
            || type.pluginFormatName.isEmpty() || type.fileOrIdentifier.isEmpty())
            return { {}, Damage::badEntry };

        parsed.types.add (type);
    }

    return parsed;
}

//==============================================================================
juce::Time KnownPluginStore::moduleTime (const juce::String& fileOrIdentifier)
{
    const auto path = fileOf (fileOrIdentifier);

    if (! path || ! path->exists())
        return {};

    auto latest = modificationTime (*path);

    if (path->isDirectory())
    {
        const auto architecture = path->getChildFile ("Contents").getChildFile (architectureFolder());
        const auto module = architecture.getChildFile (path->getFileNameWithoutExtension() + ".so");

        for (const auto& part : { architecture, module })
            if (part.exists())
                latest = juce::jmax (latest, modificationTime (part));
    }

    return latest;
}

juce::StringArray KnownPluginStore::findFilesToDescribe (const juce::String& formatName, const juce::StringArray& files) const
{
    // Per file: whether every entry it has describes its current version.
    std::map<juce::String, bool> current;

    for (const auto& type : list.getTypes())
        if (type.pluginFormatName == formatName)
        {
            auto& isCurrent = current.try_emplace (type.fileOrIdentifier, true).first->second;
            isCurrent = isCurrent && type.lastFileModTime == moduleTime (type.fileOrIdentifier);
        }

    juce::StringArray toDescribe;

    for (const auto& listed : files)
    {
        const auto found = current.find (listed);
        if (found == current.end() || ! found->second)
            toDescribe.add (listed);
    }

    return toDescribe;
}

juce::StringArray KnownPluginStore::findChangedFiles (const juce::String& formatName) const
{
    juce::StringArray changed;

    // An LV2 entry's URI may be held by any bundle, and its bundle's time says nothing of
    // the others it depends on: LV2 entries are checked by a scan, which describes them all.
    if (formatName == lv2FormatName)
        return changed;

    for (const auto& type : list.getTypes())
    {
        const auto path = fileOf (type.fileOrIdentifier);

        if (type.pluginFormatName != formatName || ! path || ! path->exists())
            continue;

        if (type.lastFileModTime != moduleTime (type.fileOrIdentifier))
            changed.addIfNotAlreadyThere (type.fileOrIdentifier);
    }

    return changed;
}

void KnownPluginStore::dropEntriesOfMissingFiles()
{
    for (const auto& type : list.getTypes())
    {
        if (isLv2 (type))
            continue;

        const auto path = fileOf (type.fileOrIdentifier);
        if (! path || ! path->exists())
            list.removeType (type);
    }
}

void KnownPluginStore::replaceTypesOfFile (const juce::String& formatName, const juce::String& fileOrIdentifier,
                                           const juce::OwnedArray<juce::PluginDescription>& types, juce::Time version)
{
    // A new version of a file may declare fewer types than the old one: none of the old stays.
    for (const auto& type : list.getTypes())
        if (type.pluginFormatName == formatName && type.fileOrIdentifier == fileOrIdentifier)
            list.removeType (type);

    for (const auto* type : types)
    {
        // The epoch: a URI, or a file gone while it was described; the format's own time stays.
        auto described = *type;
        if (version != juce::Time())
            described.lastFileModTime = version;
        list.addType (described);
    }
}

void KnownPluginStore::keepOnlyFound (const juce::String& formatName, const juce::FileSearchPath& folders,
                                      const juce::StringArray& found)
{
    const std::set<juce::String> foundSet (found.begin(), found.end());
    const auto blacklist = list.getBlacklistedFiles();

    for (const auto& type : list.getTypes())
    {
        if (type.pluginFormatName != formatName)
            continue;

        if (folders.getNumPaths() > 0 && ! isInside (type.fileOrIdentifier, folders))
            continue;

        if (foundSet.count (type.fileOrIdentifier) == 0 || blacklist.contains (type.fileOrIdentifier))
            list.removeType (type);
    }
}

} // namespace zmox

#include "hosting/PluginLoading.h"

#include <cstdlib>
#include <exception>
#include <mutex>

namespace zmox
{

namespace
{
    /** JUCE's LV2 format, its lilv world holding every bundle of the LV2 search path, and the
        lock that lets one caller at a time into that world. */
    struct Lv2World
    {
        Lv2World()
        {
            // JUCE's constructor has loaded its standard folders; LV2_PATH's come on top.
            const auto loaded = format.getDefaultLocationsToSearch();
            // This list names the standard folders again ahead of those from LV2_PATH, so the loop
            // below drops what is loaded already. With LV2_PATH=/opt/lv2 and the three standard
            // folders in `loaded`, only /opt/lv2 reaches `extra`, and only if it is a directory.
            const auto wanted = lv2SearchPath();
            juce::FileSearchPath extra;

            for (int i = 0; i < wanted.getNumPaths(); ++i)
            {
                bool isLoaded = false;
                for (int j = 0; j < loaded.getNumPaths(); ++j)
                    isLoaded = isLoaded || loaded[j] == wanted[i];

                if (! isLoaded && wanted[i].isDirectory())
                    extra.add (wanted[i]);
            }

            // Called for its effect on the world, which takes in the bundles it finds; the
            // returned identifiers are not needed. The search is recursive and synchronous, so the
            // world is complete when the constructor returns.
            if (extra.getNumPaths() > 0)
                format.searchPathsForPlugins (extra, true, false);
        }

        juce::CriticalSection lock;
        juce::LV2PluginFormat format;
    };

    /** The world every LV2 stand-in of the process shares while any of them holds it. */
    std::shared_ptr<Lv2World> sharedLv2World()
    {
        static std::mutex mutex;
        static std::weak_ptr<Lv2World> current;

        // Held while the world is built as well, so a second caller waits and joins the finished
        // world instead of reading the bundles again.
        const std::lock_guard<std::mutex> guard (mutex);
        auto world = current.lock();

        if (world == nullptr)
        {
            world = std::make_shared<Lv2World>();
            current = world;
        }

        return world;
    }

    /** As lilv tells an identifier from a path: an LV2 plug-in is named by a URI with a scheme. */
    bool hasUriScheme (const juce::String& text)
    {
        // Accepts a letter, then letters, digits, '+', '-' or '.', up to a colon. "urn:demo"
        // passes, "/usr/lib/a.vst3" fails on its first character, and "a.vst3" runs out without a
        // colon and fails too. An empty string fails the letter test.
        auto p = text.getCharPointer();

        if (! juce::CharacterFunctions::isLetter (*p))
            return false;

        for (++p; ! p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (c == ':')
                return true;

            if (! (juce::CharacterFunctions::isLetterOrDigit (c) || c == '+' || c == '-' || c == '.'))
                return false;
        }

        return false;
    }

    /**
        Stands in for JUCE's LV2 format in one format manager: answers what needs no lilv world
        itself, and builds (or joins) the shared world on the first call that needs one.
    */
    class SharedLv2Format final : public juce::AudioPluginFormat
    {
        // Runs fn on JUCE's LV2 format under the world's lock. The plain auto return type hands
        // results back by value, completed before the lock is released.
        template <typename Fn>
        auto withWorld (Fn&& fn)
        {
            std::call_once (joined, [this] { world = sharedLv2World(); });
            const juce::ScopedLock lock (world->lock);
            return fn (world->format);
        }

        std::once_flag joined;
        std::shared_ptr<Lv2World> world;

    public:
        juce::String getName() const override                                       { return lv2FormatName; }
        // Looks at the text alone, so describe() can pass a VST3 path by this format without
        // building the world.
        bool fileMightContainThisPluginType (const juce::String& id) override        { return hasUriScheme (id); }
        juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
        // No comparison with the installed bundle is made: a known LV2 plug-in is reported as due
        // for another scan each time.
        bool pluginNeedsRescanning (const juce::PluginDescription&) override         { return true; }
        bool canScanForPlugins() const override                                      { return true; }
        bool isTrivialToScan() const override                                        { return true; }
        juce::FileSearchPath getDefaultLocationsToSearch() override                  { return lv2SearchPath(); }
        bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

        void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>& results, const juce::String& id) override
        {
            withWorld ([&] (juce::LV2PluginFormat& f) { f.findAllTypesForFile (results, id); });
        }

        bool doesPluginStillExist (const juce::PluginDescription& description) override
        {
            return withWorld ([&] (juce::LV2PluginFormat& f) { return f.doesPluginStillExist (description); });
        }

        juce::StringArray searchPathsForPlugins (const juce::FileSearchPath& paths, bool recursive, bool allowAsync) override
        {
            return withWorld ([&] (juce::LV2PluginFormat& f) { return f.searchPathsForPlugins (paths, recursive, allowAsync); });
        }

    private:
        // Called on the message thread: the base class posts a creation asked for elsewhere.
        void createPluginInstance (const juce::PluginDescription& description, double sampleRate, int blockSize,
                                   PluginCreationCallback callback) override
        {
            juce::String error;
            std::unique_ptr<juce::AudioPluginInstance> instance;

            // The synchronous creation call is used, so `instance` and `error` are both filled in
            // by the time the lock is released.
            withWorld ([&] (juce::LV2PluginFormat& f)
            {
                instance = f.createInstanceFromDescription (description, sampleRate, blockSize, error);
            });

            // Called outside the world's lock, so a slow callback does not hold up other threads'
            // LV2 calls. After a failure the instance is null and `error` has the reason.
            callback (std::move (instance), error);
        }

    };
}

void addHostedFormats (juce::AudioPluginFormatManager& formats)
{
    formats.addFormat (new juce::VST3PluginFormat());
    // Comes after VST3, and describe() asks the formats in this order. As with the line above, the
    // manager takes ownership.
    formats.addFormat (new SharedLv2Format());
}

juce::FileSearchPath lv2SearchPath()
{
    // The standard folders in the order JUCE's LV2 format loads them.
    const bool lib64 = juce::File ("/usr/lib64/lv2").exists() || juce::File ("/usr/local/lib64/lv2").exists();
    // Either lib64 folder switches both system entries: if only /usr/lib64/lv2 exists,
    // /usr/local/lib64/lv2 is listed with it and the two lib folders are not.
    juce::FileSearchPath path (lib64 ? "~/.lv2;/usr/lib64/lv2;/usr/local/lib64/lv2"
                                     : "~/.lv2;/usr/lib/lv2;/usr/local/lib/lv2");

    // An unset variable gives null and leaves the standard folders alone. Empty and relative
    // entries are skipped, duplicates are not added: "/opt/lv2::plugins:/opt/lv2" adds /opt/lv2
    // once.
    if (const char* extra = std::getenv ("LV2_PATH"))
        for (const auto& folder : juce::StringArray::fromTokens (extra, ":", ""))
            if (folder.isNotEmpty() && juce::File::isAbsolutePath (folder))
                path.addIfNotAlreadyThere (juce::File (folder));

    return path;
}

namespace loading
{

// Asks each format that accepts the identifier and stops at the first that finds something, so the
// result never mixes types from two formats.
juce::OwnedArray<juce::PluginDescription> describe (juce::AudioPluginFormatManager& formats, const juce::String& fileOrIdentifier)
{
    juce::OwnedArray<juce::PluginDescription> types;

    for (auto* format : formats.getFormats())
    {
        if (! format->fileMightContainThisPluginType (fileOrIdentifier))
            continue;

        try
        {
            format->findAllTypesForFile (types, fileOrIdentifier);
        }
        catch (...)
        {
            // A throw can come after some types were added. Clearing them gives the next format an
            // empty list, and a file that only throws ends up looking like one that holds nothing.
            types.clear();
        }

        if (! types.isEmpty())
            break;
    }

    return types;
}

std::unique_ptr<juce::AudioPluginInstance> createInstance (juce::AudioPluginFormatManager& formats,
                                                           const juce::PluginDescription& description,
                                                           double sampleRate, int blockSize, juce::String& error)
{
    // JUCE reports an ordinary failure through `error` and a null result; the handlers bring a C++
    // exception into the same form, so callers have one case to check.
    try
    {
        return formats.createPluginInstance (description, sampleRate, blockSize, error);
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    catch (...)
    {
        error = "unknown exception";
    }

    return nullptr;
}

std::optional<juce::PluginDescription> describeFirst (const juce::String& fileOrIdentifier)
{
    juce::AudioPluginFormatManager formats;
    addHostedFormats (formats);
    const auto types = describe (formats, fileOrIdentifier);

    if (types.isEmpty())
        return std::nullopt;

    // Returned as a copy, because `types` owns the descriptions and deletes them on return.
    return *types.getFirst();
}

std::unique_ptr<juce::AudioPluginInstance> createFirst (const juce::String& fileOrIdentifier,
                                                        double sampleRate, int blockSize, juce::String& error)
{
    juce::AudioPluginFormatManager formats;
    addHostedFormats (formats);
    const auto types = describe (formats, fileOrIdentifier);

    if (types.isEmpty())
    {
        // Set here because describe() gives no reason; later failures get their text from
        // createInstance.
        error = "no plug-in found in " + fileOrIdentifier;
        return nullptr;
    }

    return createInstance (formats, *types.getFirst(), sampleRate, blockSize, error);
}

bool negotiateStereoLayout (juce::AudioPluginInstance& instance)
{
    const auto stereo = juce::AudioChannelSet::stereo();

    // JUCE's LV2 host connects the ports of a disabled bus to nothing, and an LV2 plug-in may
    // read every port it declares: its other buses stay as it declares them, fed silence.
    const bool keepEveryBus = instance.getPluginDescription().pluginFormatName == lv2FormatName;

    for (bool isInput : { true, false })
        for (int bus = 0; bus < instance.getBusCount (isInput); ++bus)
            if (auto* b = instance.getBus (isInput, bus))
                if (bus == 0 || keepEveryBus)
                    b->enable (true);

    auto layout = instance.getBusesLayout();
    for (bool isInput : { true, false })
    {
        auto& buses = isInput ? layout.inputBuses : layout.outputBuses;
        for (int bus = 0; bus < buses.size(); ++bus)
        {
            if (bus == 0)
                buses.getReference (bus) = stereo;
            else if (keepEveryBus)
                buses.getReference (bus) = instance.getBus (isInput, bus)->getDefaultLayout();
            else
                buses.getReference (bus) = juce::AudioChannelSet::disabled();
        }
    }

    if (! instance.setBusesLayout (layout))
    {
        // A plug-in that insists on its own shape keeps it; the chain feeds its extra inputs
        // silence and uses its first two outputs.
        instance.enableAllBuses();

        if (! keepEveryBus)
            for (int bus = 1; bus < instance.getBusCount (true); ++bus)
                if (auto* b = instance.getBus (true, bus))
                    b->enable (false);
    }

    return instance.getMainBusNumInputChannels() == 2 && instance.getMainBusNumOutputChannels() == 2;
}

} // namespace loading
} // namespace zmox

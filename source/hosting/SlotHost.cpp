// Changing which plug-in a slot holds, on the message thread, while audio runs.

#include "hosting/SlotHost.h"
#include "hosting/PluginLoading.h"
#include "units/StateDocument.h"

#include <cstdlib>

namespace zmox
{

namespace
{
    /**
        Sets "ZMOX_HOST_CONTEXT" to "Deza" for the lifetime of the object, so a hosted plug-in
        can tell during its construction who hosts it, and restores what was there before.
    */
    class ScopedHostContext
    {
    public:
        ScopedHostContext()
        {
            if (const char* existing = std::getenv (name))
                previous = existing;
            setenv (name, "Deza", 1);
        }

        ~ScopedHostContext()
        {
            if (previous.has_value())
                setenv (name, previous->c_str(), 1);
            else
                unsetenv (name);
        }

    private:
        static constexpr const char* name = "ZMOX_HOST_CONTEXT";
        std::optional<std::string> previous;
    };

    void waitForSlotFade (const SlotChain& chain, int slot)
    {
        for (int poll = 0; poll < 40 && ! (chain.getPublishedGain (slot) < 0.0001f); ++poll)
            juce::Thread::sleep (5);
    }

    juce::String slotTag (int slot)
    {
        return "SLOT_" + juce::String (slot);
    }

    /** A description that names a module and a format; anything less cannot be loaded and counts as damaged. */
    bool isUsable (const juce::PluginDescription& description)
    {
        return description.fileOrIdentifier.isNotEmpty() && description.pluginFormatName.isNotEmpty();
    }

    void removeTextElements (juce::XmlElement& element)
    {
        element.deleteAllTextElements();

        for (auto* child : element.getChildIterator())
            removeTextElements (*child);
    }

    bool hasRelativeComponents (const juce::String& path)
    {
        for (const auto& part : juce::StringArray::fromTokens (path.replaceCharacter ('\\', '/'), "/", ""))
            if (part == "." || part == "..")
                return true;

        return false;
    }
}

SlotHost::SlotHost (EventLog& log, AudioThreadEpoch& epoch, std::function<Stream()> stream)
    : eventLog (log), audioEpoch (epoch), currentStream (std::move (stream))
{
    addHostedFormats (formatManager);
}

SlotHost::~SlotHost()
{
    // The owner is being taken apart around this object: it hears of nothing more.
    onSlotsChanged = nullptr;
    removeAll();
}

void SlotHost::removeAll()
{
    blocksMayCome.store (false);

    for (int slot = 0; slot < numSlots; ++slot)
        remove (slot);

    releaseRetiredPlugins (true);
}

bool SlotHost::isSiblingProduct (const juce::PluginDescription& description)
{
    static const char* const family[] = { "zmox rack", "zmoxrack", "zmox console", "zmoxconsole",
                                          "z mox rack", "z mox console", "ztape", "z tape" };
    const auto name = description.name.toLowerCase();

    for (auto* word : family)
        if (name.contains (word))
            return true;
    return false;
}

void SlotHost::retirePlugin (std::shared_ptr<juce::AudioPluginInstance> plugin)
{
    // A block that took its snapshot before the swap may still be inside this instance:
    // it is released and destroyed only once that block is over.
    plugin->removeListener (this);
    {
        const juce::ScopedLock lock (retiredLock);
        retiredPlugins.push_back ({ audioEpoch.now(), std::move (plugin) });
    }
    releaseRetiredPlugins (true);
}

void SlotHost::releaseRetiredPlugins (bool waitForAudio)
{
    std::vector<std::shared_ptr<juce::AudioPluginInstance>> finished;
    {
        const juce::ScopedLock lock (retiredLock);

        for (auto it = retiredPlugins.begin(); it != retiredPlugins.end();)
        {
            const bool passed = waitForAudio ? audioEpoch.waitUntilPassed (it->stamp, 200)
                                             : audioEpoch.hasPassed (it->stamp);

            // A host saving on another thread may still be reading this instance's state; the
            // timer tries again once it lets go.
            if (! passed || it->plugin.use_count() > 1)
            {
                ++it;
                continue;
            }

            finished.push_back (std::move (it->plugin));
            it = retiredPlugins.erase (it);
        }
    }

    // Released and destroyed outside the lock: a hosted instance may need the message thread
    // for that, and the message thread's timer takes this lock.
    for (auto& plugin : finished)
        plugin->releaseResources();
}

void SlotHost::fadeOut (int slotIndex)
{
    // The slot fades out first, so the audio thread never hears an instance vanish mid-block.
    // With no block to come (released, or being destroyed) no fade would ever run: waiting for
    // one would only hold up the host, eight slots at a time when a project closes.
    chain.beginSwap (slotIndex);
    if (blocksMayCome.load())
        waitForSlotFade (chain, slotIndex);
}

std::shared_ptr<juce::AudioPluginInstance> SlotHost::detach (int slotIndex)
{
    fadeOut (slotIndex);
    return chain.exchangePlugin (slotIndex, nullptr);
}

void SlotHost::clearRecord (int slotIndex)
{
    // An empty slot names nothing: the fault indicator and the editor must not show a plug-in that is gone.
    const juce::ScopedLock lock (recordLock);
    records[(size_t) slotIndex] = {};
}

void SlotHost::slotsChanged()
{
    if (onSlotsChanged != nullptr)
        onSlotsChanged();
}

bool SlotHost::load (int slotIndex, const juce::PluginDescription& description, const juce::MemoryBlock* state)
{
    if (slotIndex < 0 || slotIndex >= numSlots)
        return false;

    if (isSiblingProduct (description))
    {
        eventLog.logEvent (EventCode::pluginFaulted, slotIndex);
        return false;
    }

    // The new instance is made, shaped, prepared and given its state before the slot is
    // touched: a plug-in that fails to start leaves the slot as it was, and one that starts
    // plays its restored settings from its first block.
    const auto stream = currentStream();
    juce::String error;
    auto created = startInstance (description, stream, state, error);

    if (created == nullptr)
    {
        // JUCE's LV2 host refuses, before running any of its code, a plug-in that requires a
        // feature it does not offer; these are its words for that.
        const bool missingFeature = error.startsWith ("plugin requires missing features");

        setLoadFailure (slotIndex, LoadFailure { description.name, error.isNotEmpty() ? error : juce::String ("it could not be started"),
                                                 missingFeature });
        slotsChanged();
        eventLog.logEvent (missingFeature ? EventCode::pluginNeedsFeature : EventCode::pluginFaulted, slotIndex);
        return false;
    }

    // A mono plug-in gets a second instance for the right channel; one that cannot be started
    // twice leaves the right channel as it comes.
    std::unique_ptr<juce::AudioPluginInstance> twin;
    if (HostedPlugin::isMono (*created))
    {
        juce::String twinError;
        twin = startInstance (description, stream, state, twinError);
        if (twin != nullptr && ! HostedPlugin::isMono (*twin))
            twin.reset();
    }

    juce::PluginDescription loaded;
    created->fillInPluginDescription (loaded);

    const bool mono = HostedPlugin::isMono (*created);
    const juce::String channelNote = ! mono ? juce::String()
                                   : twin != nullptr ? "Mono: runs as two instances, one for each channel."
                                   : "Mono: it processes the left channel; it could not be started a second time for the right, which passes as it comes.";

    auto hosted = std::make_shared<HostedPlugin> (std::move (created));
    hosted->setTwin (std::move (twin));
    hosted->prepare (stream.blockSize);
    auto& instance = *hosted->instance;

    forgetKeptSlotElement (slotIndex);
    listeners.call ([slotIndex] (Listener& l) { l.slotAboutToChange (slotIndex); });

    fadeOut (slotIndex);

    std::shared_ptr<juce::AudioPluginInstance> old;
    {
        const juce::ScopedLock lock (recordLock);
        old = chain.exchangePlugin (slotIndex, std::move (hosted));
        records[(size_t) slotIndex] = { description.createIdentifierString(), description.name, loaded, channelNote };
        loadFailures[(size_t) slotIndex].reset();
    }

    if (old != nullptr)
    {
        retirePlugin (std::move (old));
        eventLog.logEvent (EventCode::pluginRemoved, slotIndex);
    }

    instance.addListener (this);
    chain.endSwap (slotIndex);
    slotsChanged();
    eventLog.logEvent (EventCode::pluginLoaded, slotIndex);
    return true;
}

std::unique_ptr<juce::AudioPluginInstance> SlotHost::startInstance (const juce::PluginDescription& description, const Stream& stream,
                                                                  const juce::MemoryBlock* state, juce::String& error)
{
    std::unique_ptr<juce::AudioPluginInstance> created;
    {
        const ScopedHostContext context;
        created = loading::createInstance (formatManager, description, stream.sampleRate, stream.blockSize, error);
    }

    if (created == nullptr)
        return nullptr;

    loading::negotiateStereoLayout (*created);
    const int channels = juce::jmax (created->getTotalNumInputChannels(), created->getTotalNumOutputChannels());

    if (channels > maxPluginChannels)
    {
        error = "it has " + juce::String (channels) + " audio channels, more than the "
                + juce::String (maxPluginChannels) + " a slot can give a plug-in";
        return nullptr;
    }

    created->setRateAndBufferSizeDetails (stream.sampleRate, stream.blockSize);
    created->prepareToPlay (stream.sampleRate, stream.blockSize);
    created->setPlayHead (stream.playHead);
    created->setNonRealtime (stream.nonRealtime);

    if (state != nullptr && ! state->isEmpty() && state->getSize() <= (size_t) std::numeric_limits<int>::max())
    {
        try
        {
            created->setStateInformation (state->getData(), (int) state->getSize());
        }
        catch (...)
        {
            // The plug-in keeps whatever state it reached; the rest of the rack is restored.
        }
    }

    return created;
}

void SlotHost::remove (int slotIndex)
{
    if (slotIndex < 0 || slotIndex >= numSlots)
        return;

    forgetKeptSlotElement (slotIndex);
    setLoadFailure (slotIndex, std::nullopt);

    if (chain.getPlugin (slotIndex) == nullptr)
        return;

    listeners.call ([slotIndex] (Listener& l) { l.slotAboutToChange (slotIndex); });
    auto old = detach (slotIndex);

    if (old != nullptr)
        retirePlugin (std::move (old));

    clearRecord (slotIndex);
    chain.endSwap (slotIndex);
    slotsChanged();
    eventLog.logEvent (EventCode::pluginRemoved, slotIndex);
}

juce::String SlotHost::getName (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex >= numSlots)
        return {};

    // A host may restore a project on its own thread while the panel asks.
    const juce::ScopedLock lock (recordLock);
    return records[(size_t) slotIndex].name;
}

juce::String SlotHost::getChannelNote (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex >= numSlots)
        return {};

    const juce::ScopedLock lock (recordLock);
    return records[(size_t) slotIndex].channelNote;
}

void SlotHost::setLoadFailure (int slotIndex, std::optional<LoadFailure> failure)
{
    const juce::ScopedLock lock (recordLock);
    loadFailures[(size_t) slotIndex] = std::move (failure);
}

std::optional<SlotHost::LoadFailure> SlotHost::getLoadFailure (int slotIndex) const
{
    if (! juce::isPositiveAndBelow (slotIndex, numSlots))
        return std::nullopt;

    const juce::ScopedLock lock (recordLock);
    return loadFailures[(size_t) slotIndex];
}

SlotHost::FaultSummary SlotHost::getFaultSummary() const
{
    FaultSummary summary;

    for (int s = 0; s < numSlots; ++s)
        if (isFaulted (s))
        {
            ++summary.faultedSlots;
            summary.onlySlot = s;
        }

    if (summary.faultedSlots == 1)
        summary.onlySlotName = getName (summary.onlySlot);
    else
        summary.onlySlot = -1;

    return summary;
}

void SlotHost::prepareAll (double sampleRate, int blockSize)
{
    // JUCE's hosted VST3 instance skips its whole setup when it is active and already carries
    // the rate and block size it is asked for, so those details are set after it has
    // prepared, never before: otherwise a running plug-in would never hear of a new rate.
    for (auto& hosted : chain.getHostedPlugins())
        if (hosted != nullptr)
            hosted->forEachInstance ([&] (juce::AudioPluginInstance& plugin)
            {
                plugin.prepareToPlay (sampleRate, blockSize);
                plugin.setRateAndBufferSizeDetails (sampleRate, blockSize);
            });

    chain.preparePluginBuffers (blockSize);
}

void SlotHost::setNonRealtime (bool isNonRealtime)
{
    for (auto& hosted : chain.getHostedPlugins())
        if (hosted != nullptr)
            hosted->forEachInstance ([&] (juce::AudioPluginInstance& plugin) { plugin.setNonRealtime (isNonRealtime); });
}

void SlotHost::releaseAll()
{
    for (auto& hosted : chain.getHostedPlugins())
        if (hosted != nullptr)
            hosted->forEachInstance ([] (juce::AudioPluginInstance& plugin) { plugin.releaseResources(); });
}

void SlotHost::audioProcessorChanged (juce::AudioProcessor*, const juce::AudioProcessorListener::ChangeDetails& details)
{
    // A hosted plug-in may say so from the audio thread, inside its own block.
    if (details.latencyChanged)
        latencyChanged.store (true);
}

//==============================================================================
void SlotHost::writeSlotElements (juce::XmlElement& document) const
{
    // The host may save from a thread other than the one that swaps plug-ins: each instance
    // is taken with its record in one step, and the reference held here keeps the instance
    // from being released or destroyed until the save is done with it.
    struct Taken
    {
        std::shared_ptr<juce::AudioPluginInstance> plugin;
        Record record;
        std::unique_ptr<juce::XmlElement> kept;
    };

    std::array<Taken, numSlots> taken;
    {
        const juce::ScopedLock lock (recordLock);

        for (int i = 0; i < numSlots; ++i)
        {
            auto& t = taken[(size_t) i];
            t.plugin = chain.getPlugin (i);
            t.record = records[(size_t) i];

            if (t.plugin == nullptr && keptSlotElements[(size_t) i] != nullptr)
                t.kept = std::make_unique<juce::XmlElement> (*keptSlotElements[(size_t) i]);
        }
    }

    for (int i = 0; i < numSlots; ++i)
    {
        auto& t = taken[(size_t) i];

        if (t.plugin == nullptr)
        {
            if (t.kept != nullptr)
                document.addChildElement (t.kept.release());
            continue;
        }

        auto* slot = document.createNewChildElement (slotTag (i));
        slot->setAttribute ("pluginId", t.record.identifier);
        slot->setAttribute ("pluginName", t.record.name);

        juce::MemoryBlock pluginState;

        try
        {
            t.plugin->getStateInformation (pluginState);
        }
        catch (...)
        {
            // A plug-in that throws while saving is saved without its own state.
            pluginState.reset();
        }

        slot->addChildElement (t.record.description.createXml().release());
        slot->setAttribute ("pluginState", pluginState.toBase64Encoding());
    }
}

void SlotHost::removeSlotElements (juce::XmlElement& document)
{
    for (int i = 0; i < numSlots; ++i)
        while (auto* stale = document.getChildByName (slotTag (i)))
            document.removeChildElement (stale, true);
}

void SlotHost::restoreSlotElements (const juce::XmlElement& document, Origin origin)
{
    for (int i = 0; i < numSlots; ++i)
        if (auto* element = document.getChildByName (slotTag (i)))
            restoreSlot (i, *element, origin);
}

void SlotHost::restoreSlot (int slot, const juce::XmlElement& element, Origin origin)
{
    std::optional<juce::PluginDescription> chosen;
    bool refusedModule = false;

    if (auto* pluginXml = element.getChildByName ("PLUGIN"))
    {
        juce::PluginDescription description;

        if (description.loadFromXml (*pluginXml) && isUsable (description))
        {
            // A card is a file people exchange, and loading a plug-in runs its code: a card
            // may only name modules the user already has where plug-ins are installed.
            if (origin == Origin::hostProject || isTrustedModule (description))
                chosen = description;
            else
                refusedModule = true;
        }
    }

    if (! chosen)
        chosen = findKnownType (element.getStringAttribute ("pluginId"));

    if (! chosen)
    {
        if (refusedModule)
        {
            remove (slot);
            eventLog.logEvent (EventCode::pluginFaulted, slot);
        }
        else if (origin == Origin::hostProject && chain.getPlugin (slot) == nullptr)
        {
            keepSlotElement (slot, element);
        }

        return;
    }

    const auto stateText = element.getStringAttribute ("pluginState");
    juce::MemoryBlock bytes;

    if (stateText.isNotEmpty() && ! state::decodeBase64Block (stateText, bytes))
        bytes.reset();

    if (load (slot, *chosen, &bytes))
        return;

    // A document restores the rack it describes: the plug-in that was here goes, and the slot
    // says what could not be loaded. The project still names that plug-in, so saving must not
    // lose it because it is not installed here, today. A card's element is never kept, so
    // that a card cannot plant an unchecked module path in the next host project.
    const auto failure = getLoadFailure (slot);
    remove (slot);
    setLoadFailure (slot, failure);

    if (origin == Origin::hostProject)
        keepSlotElement (slot, element);
}

std::optional<juce::PluginDescription> SlotHost::findKnownType (const juce::String& identifier) const
{
    if (identifier.isEmpty())
        return std::nullopt;

    for (const auto& type : knownPlugins.getList().getTypes())
        if (type.createIdentifierString() == identifier)
            return type;

    return std::nullopt;
}

bool SlotHost::isTrustedModule (const juce::PluginDescription& description) const
{
    const auto& path = description.fileOrIdentifier;

    for (const auto& type : knownPlugins.getList().getTypes())
        if (type.fileOrIdentifier == path)
            return true;

    // An LV2 plug-in is named by its URI, not by a file: it is trusted when it is installed in
    // the LV2 search path, which is where the rack's LV2 format finds it.
    if (description.pluginFormatName == lv2FormatName)
    {
        for (auto* format : formatManager.getFormats())
            if (format->getName() == lv2FormatName)
                return format->doesPluginStillExist (description);

        return false;
    }

    if (! juce::File::isAbsolutePath (path) || hasRelativeComponents (path))
        return false;

    const juce::File module (path);
    const auto folders = juce::VST3PluginFormat().getDefaultLocationsToSearch();

    for (int i = 0; i < folders.getNumPaths(); ++i)
        if (module.isAChildOf (folders[i]))
            return true;

    return false;
}

//==============================================================================
void SlotHost::keepSlotElement (int slot, const juce::XmlElement& element)
{
    // Text inside a slot element is nothing the rack writes, and JUCE's single-line writer
    // crashes on an element that follows text: the kept copy goes without it.
    auto copy = std::make_unique<juce::XmlElement> (element);
    removeTextElements (*copy);
    const juce::ScopedLock lock (recordLock);
    keptSlotElements[(size_t) slot] = std::move (copy);
}

void SlotHost::forgetKeptSlotElement (int slot)
{
    std::unique_ptr<juce::XmlElement> dropped;
    const juce::ScopedLock lock (recordLock);
    dropped = std::move (keptSlotElements[(size_t) slot]);
}

bool SlotHost::hasKeptSlotElement (int slot) const
{
    if (! juce::isPositiveAndBelow (slot, numSlots))
        return false;

    const juce::ScopedLock lock (recordLock);
    return keptSlotElements[(size_t) slot] != nullptr;
}

} // namespace zmox

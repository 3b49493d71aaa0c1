// Changing which plug-in a slot holds, on the message thread, while audio runs.

#include "core/ZMoxRackProcessor.h"

#include <cstdlib>

using zmox::EventCode;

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

    void waitForSlotFade (const zmox::PluginSlot& slot)
    {
        for (int poll = 0; poll < 40 && ! (slot.slotGainPublished.load() < 0.0001f); ++poll)
            juce::Thread::sleep (5);
    }
}

bool ZMoxRackProcessor::isSiblingProduct (const juce::PluginDescription& description)
{
    static const char* const family[] = { "zmox rack", "zmoxrack", "zmox console", "zmoxconsole",
                                          "z mox rack", "z mox console", "ztape", "z tape" };
    const auto name = description.name.toLowerCase();

    for (auto* word : family)
        if (name.contains (word))
            return true;
    return false;
}

void ZMoxRackProcessor::retirePlugin (std::shared_ptr<juce::AudioPluginInstance> plugin)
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

void ZMoxRackProcessor::releaseRetiredPlugins (bool waitForAudio)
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

std::shared_ptr<juce::AudioPluginInstance> ZMoxRackProcessor::detachSlotPlugin (zmox::PluginSlot& slot)
{
    // The slot fades out first, so the audio thread never hears the instance vanish mid-block.
    // With no block to come (released, or being destroyed) no fade would ever run: waiting for
    // one would only hold up the host, eight slots at a time when a project closes.
    slot.swapPending.store (true);
    if (blocksMayCome.load())
        waitForSlotFade (slot);

    const juce::SpinLock::ScopedLockType lock (slotChain.slotLock);
    auto old = std::move (slot.plugin);
    slot.plugin.reset();
    return old;
}

void ZMoxRackProcessor::clearSlotRecord (zmox::PluginSlot& slot)
{
    // An empty slot names nothing: the fault indicator and the editor must not show a plug-in that is gone.
    const juce::ScopedLock records (slotRecordLock);
    slot.identifier = {};
    slot.name = {};
    slot.description = {};
}

bool ZMoxRackProcessor::loadPluginIntoSlot (int slotIndex, const juce::PluginDescription& description)
{
    if (slotIndex < 0 || slotIndex >= zmox::numSlots)
        return false;

    if (isSiblingProduct (description))
    {
        eventLog.logEvent (EventCode::pluginFaulted, slotIndex);
        return false;
    }

    forgetKeptSlotElement (slotIndex);
    slotChangeListeners.call ([slotIndex] (SlotChangeListener& l) { l.slotAboutToChange (slotIndex); });

    auto& slot = slotChain.slots[(size_t) slotIndex];
    auto old = detachSlotPlugin (slot);

    if (old != nullptr)
    {
        retirePlugin (std::move (old));
        eventLog.logEvent (EventCode::pluginRemoved, slotIndex);
    }

    std::unique_ptr<juce::AudioPluginInstance> created;
    try
    {
        const ScopedHostContext context;
        juce::String error;
        created = formatManager.createPluginInstance (description, preparedSampleRate, maxBlockSize, error);
    }
    catch (...)
    {
        created.reset();
    }

    if (created == nullptr)
    {
        clearSlotRecord (slot);
        slot.swapPending.store (false);
        recomputeLatency();
        recomputeTail();
        eventLog.logEvent (EventCode::pluginFaulted, slotIndex);
        return false;
    }

    std::shared_ptr<juce::AudioPluginInstance> instance (std::move (created));
    negotiateLayout (*instance);

    instance->setRateAndBufferSizeDetails (preparedSampleRate, maxBlockSize);
    instance->prepareToPlay (preparedSampleRate, maxBlockSize);
    instance->setPlayHead (getPlayHead());
    instance->setNonRealtime (isNonRealtime());

    juce::PluginDescription loaded;
    instance->fillInPluginDescription (loaded);

    {
        const juce::ScopedLock records (slotRecordLock);
        {
            const juce::SpinLock::ScopedLockType lock (slotChain.slotLock);
            slot.plugin = instance;
            slot.faulted = false;
            slot.badBlockCount = 0;
        }
        slot.identifier = description.createIdentifierString();
        slot.name = description.name;
        slot.description = loaded;
    }

    instance->addListener (this);
    slot.swapPending.store (false);
    recomputeLatency();
    recomputeTail();
    eventLog.logEvent (EventCode::pluginLoaded, slotIndex);
    return true;
}

void ZMoxRackProcessor::negotiateLayout (juce::AudioPluginInstance& instance)
{
    for (bool isInput : { true, false })
        for (int bus = 1; bus < instance.getBusCount (isInput); ++bus)
            if (auto* b = instance.getBus (isInput, bus))
                b->enable (false);

    for (bool isInput : { true, false })
        if (auto* b = instance.getBus (isInput, 0))
            b->enable (true);

    auto layout = instance.getBusesLayout();
    for (int bus = 0; bus < layout.inputBuses.size(); ++bus)
        layout.inputBuses.getReference (bus) = bus == 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();
    for (int bus = 0; bus < layout.outputBuses.size(); ++bus)
        layout.outputBuses.getReference (bus) = bus == 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();

    if (instance.setBusesLayout (layout))
        return;

    // A plug-in that insists on its side chain or extra outputs keeps them; the chain
    // feeds the extra inputs silence and uses the first two outputs.
    instance.enableAllBuses();
    for (int bus = 1; bus < instance.getBusCount (true); ++bus)
        if (auto* b = instance.getBus (true, bus))
            b->enable (false);
}

void ZMoxRackProcessor::removePluginFromSlot (int slotIndex)
{
    if (slotIndex < 0 || slotIndex >= zmox::numSlots)
        return;

    forgetKeptSlotElement (slotIndex);

    auto& slot = slotChain.slots[(size_t) slotIndex];
    if (slotChain.getPlugin (slotIndex) == nullptr)
        return;

    slotChangeListeners.call ([slotIndex] (SlotChangeListener& l) { l.slotAboutToChange (slotIndex); });
    auto old = detachSlotPlugin (slot);

    if (old != nullptr)
        retirePlugin (std::move (old));

    clearSlotRecord (slot);
    slot.swapPending.store (false);
    recomputeLatency();
    recomputeTail();
    eventLog.logEvent (EventCode::pluginRemoved, slotIndex);
}

juce::String ZMoxRackProcessor::getSlotName (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex >= zmox::numSlots)
        return {};

    // A host may restore a project on its own thread while the panel asks.
    const juce::ScopedLock records (slotRecordLock);
    return slotChain.slots[(size_t) slotIndex].name;
}

bool ZMoxRackProcessor::isSlotFaulted (int slotIndex) const
{
    if (slotIndex < 0 || slotIndex >= zmox::numSlots)
        return false;

    // Never the slot lock: the audio thread takes it, and the panel asks on every tick.
    return slotChain.slots[(size_t) slotIndex].faulted.load();
}

juce::String ZMoxRackProcessor::getFaultIndicatorText() const
{
    int count = 0, only = -1;
    for (int s = 0; s < zmox::numSlots; ++s)
        if (isSlotFaulted (s))
        {
            ++count;
            only = s;
        }

    if (count == 1)
    {
        juce::String text = "FAULT: Slot " + juce::String (only + 1);
        const auto name = getSlotName (only);
        if (name.isNotEmpty())
            text << " (" << name << ")";
        return text + "  [click to reset]";
    }

    if (count >= 2)
        return "FAULT: " + juce::String (count) + " plugins faulted  [click to reset]";

    if (hasSignalFault())
        return "FAULT: signal error detected  [click to reset]";

    return {};
}

/*
 * Records events in a fixed ring that several threads may write to without a lock, and turns their
 * codes into printable names. A writer first reserves an index, then fills the entry it maps to,
 * and raises the total count last. Readers take their range from the two counters, so that order
 * matters.
 */
#include "diagnostics/EventLog.h"

#include <juce_core/juce_core.h>

namespace zmox
{

// Returns string literals, so the result needs no freeing and the crash path can call this without
// allocating.
const char* eventName (std::uint16_t code) noexcept
{
    switch (static_cast<EventCode> (code))
    {
        case EventCode::appStarted:      return "APP_STARTED";
        case EventCode::cleanExit:       return "CLEAN_EXIT";
        case EventCode::prepared:        return "PREPARED";
        case EventCode::rateChanged:     return "RATE_CHANGED";
        case EventCode::stateLoaded:     return "STATE_LOADED";
        case EventCode::stateSaved:      return "STATE_SAVED";
        case EventCode::stateFromNewerVersion: return "STATE_FROM_NEWER_VERSION";
        case EventCode::unitFromNewerEngine:   return "UNIT_FROM_NEWER_ENGINE";
        case EventCode::busLayout:       return "BUS_LAYOUT";
        case EventCode::blockSizeGrown:  return "BLOCK_SIZE_GROWN";
        case EventCode::scanStarted:     return "SCAN_STARTED";
        case EventCode::scanFinished:    return "SCAN_FINISHED";
        case EventCode::scanCrashed:     return "SCAN_CRASHED";
        case EventCode::scanTimedOut:    return "SCAN_TIMED_OUT";
        case EventCode::scanInProcess:   return "SCAN_IN_PROCESS";
        case EventCode::knownListDamaged: return "KNOWN_LIST_DAMAGED";
        case EventCode::nanDetected:     return "NAN_DETECTED";
        case EventCode::nanNuclearReset: return "NAN_NUCLEAR_RESET";
        case EventCode::overload:        return "OVERLOAD";
        case EventCode::engineReset:     return "ENGINE_RESET";
        case EventCode::bulkStart:       return "BULK_START";
        case EventCode::bulkEnd:         return "BULK_END";
        case EventCode::qualityChanged:  return "QUALITY_CHANGED";
        case EventCode::osInit:          return "OS_INIT";
        case EventCode::pluginLoaded:    return "PLUGIN_LOADED";
        case EventCode::pluginRemoved:   return "PLUGIN_REMOVED";
        case EventCode::pluginFaulted:   return "PLUGIN_FAULTED";
        case EventCode::pluginNeedsFeature: return "PLUGIN_NEEDS_FEATURE";
        case EventCode::routingChanged:  return "ROUTING_CHANGED";
        case EventCode::slotCount:       return "SLOT_COUNT";
        case EventCode::patchSaved:      return "PATCH_SAVED";
        case EventCode::patchLoaded:     return "PATCH_LOADED";
        case EventCode::saveFailed:      return "SAVE_FAILED";
    }

    // Reached by raw codes that match no enumerator, including the 0 of an empty entry.
    return "UNKNOWN";
}

EventLog::EventLog() noexcept
{
    ring.fill ({});
    startMs = juce::Time::getMillisecondCounter();
}

void EventLog::logEvent (EventCode code, int a, int b, float f) noexcept
{
    logEvent (static_cast<std::uint16_t> (code), a, b, f);
}

void EventLog::logEvent (std::uint16_t code, int a, int b, float f) noexcept
{
    // The atomic increment gives each append its own index, so two threads share an entry only if
    // their indices lie a multiple of 2048 apart.
    const auto i = writeIndex.fetch_add (1, std::memory_order_acq_rel);
    const auto now = juce::Time::getMillisecondCounter();

    // The mask replaces a modulo because capacity is a power of two: index 2050 lands in entry 2.
    // The mapping also stays continuous when the 32-bit index wraps.
    auto& e = ring[i & (capacity - 1)];
    // Unsigned subtraction stays right across a wrap of the millisecond counter: a start of
    // 4294967290 and a now of 10 give 16.
    e.time = now - startMs;
    e.code = code;
    // Going through the unsigned type keeps the low 16 bits by modulo: 65534 becomes -2, and 65537
    // becomes 1.
    e.a = static_cast<std::int16_t> (static_cast<std::uint16_t> (a));
    e.b = static_cast<std::int16_t> (static_cast<std::uint16_t> (b));
    e.f = f;

    // Raised after the fields are stored; its release ordering lets a reader that sees the new
    // count also see them.
    totalCount.fetch_add (1, std::memory_order_acq_rel);
}

} // namespace zmox

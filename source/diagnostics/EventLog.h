#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace zmox
{

/** Codes of the events a rack instance records. The numbers are stored in reports, so they never change. */
enum class EventCode : std::uint16_t
{
    appStarted = 1,
    cleanExit = 2,
    prepared = 10,
    rateChanged = 11,
    stateLoaded = 12,
    stateSaved = 13,
    stateFromNewerVersion = 14, // a: the document's major version, b: 0 a host project, 1 a patch card
    unitFromNewerEngine = 15,   // a: the serial's tolerance engine, b: 0 a host project, 1 a patch card, 2 a unit file, 3 the pinned unit
    busLayout = 17,
    blockSizeGrown = 18,
    scanStarted = 30,
    scanFinished = 31,
    scanCrashed = 32,     // a: the signal that ended the helper (0: it exited), b: its exit status, f: seconds it ran
    scanTimedOut = 33,    // f: seconds the helper ran before it was killed
    scanInProcess = 34,   // a: 0 no helper beside the plug-in, 1 the helper could not run
    knownListDamaged = 35, // a: why the plug-in list file was not read: 1 not whole XML, 2 not a plug-in list, 3 an entry that does not parse, 4 too large
    nanDetected = 50,
    nanNuclearReset = 52,
    overload = 53,
    engineReset = 71,
    bulkStart = 80,
    bulkEnd = 81,
    qualityChanged = 90,
    osInit = 91,
    pluginLoaded = 100,
    pluginRemoved = 101,
    pluginFaulted = 102,
    pluginNeedsFeature = 103, // a: the slot left empty: the plug-in requires a host feature the rack lacks
    routingChanged = 110,
    slotCount = 111,
    patchSaved = 130,
    patchLoaded = 131,
    saveFailed = 132      // a: what (0 a patch card, 1 a unit file, 2 the pinned unit, 3 the plug-in list), b: the system's error number (0: none)
};

/** The printed name of an event code, "UNKNOWN" for codes outside the table. */
const char* eventName (std::uint16_t code) noexcept;

struct DiagnosticEvent
{
    std::uint32_t time = 0; // ms since the instance started
    std::uint16_t code = 0; // 0 marks an empty entry
    std::int16_t a = 0;
    std::int16_t b = 0;
    float f = 0.0f;
};

/**
    A fixed ring of the last 2048 events of one rack instance.

    Any thread, the audio thread included, may append: an append is two atomic
    increments and plain stores, never a lock or an allocation. Readers take no
    lock either; an entry being overwritten while read may come out half old,
    half new, which only affects a diagnostics line.
*/
class EventLog
{
public:
    static constexpr std::uint32_t capacity = 2048;

    EventLog() noexcept;

    /** a and b keep their low 16 bits, so 0xFFFE reads back as -2. */
    void logEvent (EventCode code, int a = 0, int b = 0, float f = 0.0f) noexcept;
    void logEvent (std::uint16_t code, int a = 0, int b = 0, float f = 0.0f) noexcept;

    std::uint32_t getTotalCount() const noexcept  { return totalCount.load (std::memory_order_acquire); }
    std::uint32_t getWriteIndex() const noexcept  { return writeIndex.load (std::memory_order_acquire); }
    const DiagnosticEvent& entry (std::uint32_t ringIndex) const noexcept { return ring[ringIndex & (capacity - 1)]; }

    /** Calls fn (const DiagnosticEvent&) for the readable events, oldest first, skipping empty entries. */
    template <typename Fn>
    void forEachEvent (Fn&& fn) const
    {
        const auto total = getTotalCount();
        const auto count = total < capacity ? total : capacity;
        const auto start = getWriteIndex() - count;

        for (std::uint32_t k = 0; k < count; ++k)
        {
            const auto& e = entry (start + k);
            if (e.code != 0)
                fn (e);
        }
    }

private:
    std::array<DiagnosticEvent, capacity> ring {};
    std::atomic<std::uint32_t> writeIndex { 0 };
    std::atomic<std::uint32_t> totalCount { 0 };
    std::uint32_t startMs = 0;
};

} // namespace zmox

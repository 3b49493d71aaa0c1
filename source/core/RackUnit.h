#pragma once

#include "diagnostics/EventLog.h"
#include "dsp/UnitSerial.h"
#include "engine/RackEngine.h"
#include "units/StoredVersions.h"

#include <atomic>
#include <cstdint>

namespace zmox
{

/**
    Which unit the rack is: its serial, the tolerance engine that serial belongs to, and the
    components derived from it, which reach the engine's stages at the next block boundary.

    A host project, a patch card, a unit file and the pinned default all adopt a unit here, so
    each of them keeps a serial stored by a newer tolerance engine as that engine's unit. A
    serial is adopted on the message thread; a host that saves on a thread of its own reads the
    serial and its engine there.
*/
class RackUnit
{
public:
    /** Starts as a freshly rolled unit, already handed to the engine. */
    RackUnit (EventLog& log, RackEngine& engine);

    std::int64_t getSerial() const noexcept     { return unit.getSerial(); }
    /** The tolerance engine saved with the serial: this build's, or the newer one it was stored with. */
    int getToleranceEngine() const noexcept     { return toleranceEngine.load(); }

    /** Adopts a serial as a unit of this build's tolerance engine; 0 is refused and changes nothing. */
    bool setSerial (std::int64_t serial);
    /** Rolls and adopts a fresh serial of this build's tolerance engine. */
    std::int64_t rollNewSerial();

    /** setSerial for a serial read from something that names its engine; logs a newer engine. */
    bool adoptStored (std::int64_t serial, int storedEngine, versions::StoredIn storedIn);

private:
    void publish();

    EventLog& eventLog;
    RackEngine& engine;

    UnitCharacter unit;
    // Written on the message thread, read by saves on any thread.
    std::atomic<int> toleranceEngine { versions::toleranceEngine };

    JUCE_DECLARE_NON_COPYABLE (RackUnit)
};

} // namespace zmox

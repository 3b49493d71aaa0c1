#include "core/RackUnit.h"

namespace zmox
{

RackUnit::RackUnit (EventLog& log, RackEngine& rackEngine)
    : eventLog (log), engine (rackEngine)
{
    publish();
}

bool RackUnit::setSerial (std::int64_t serial)
{
    if (! unit.setSerial (serial))
        return false;

    toleranceEngine = versions::toleranceEngine;
    publish();
    return true;
}

std::int64_t RackUnit::rollNewSerial()
{
    const auto serial = unit.rollNewSerial();
    toleranceEngine = versions::toleranceEngine;
    publish();
    return serial;
}

bool RackUnit::adoptStored (std::int64_t serial, int storedEngine, versions::StoredIn storedIn)
{
    // A missing, older or unreadable "tolEngineVer" is today's engine. A newer one does not stop
    // the serial being adopted: the serial is the unit, and refusing it would hand the project
    // or file another unit. This build derives the components with its own engine, so the unit
    // may sound a little different here; the log says so for the report, and every save keeps
    // the newer engine's number, so the unit is that engine's unit again where it is known.
    if (! setSerial (serial))
        return false;

    toleranceEngine = versions::engineToKeep (storedEngine);
    if (storedEngine > versions::toleranceEngine)
        eventLog.logEvent (EventCode::unitFromNewerEngine, versions::forEventLog (storedEngine), (int) storedIn);

    return true;
}

void RackUnit::publish()
{
    engine.setTolerances (unit.getTolerances());
}

} // namespace zmox

/*
 * Puts counting wrappers in front of the two sleep calls: each adds to a per-thread tally while
 * armed, then forwards to the real function.
 */
#include "support/SleepCounter.h"

#include <dlfcn.h>
#include <time.h>

namespace
{
    thread_local bool armed = false;
    thread_local std::size_t sleeps = 0;
}

#if defined (__SANITIZE_THREAD__) || defined (__SANITIZE_ADDRESS__)

bool ScopedSleepCounter::isAvailable() noexcept  { return false; }

#else

bool ScopedSleepCounter::isAvailable() noexcept  { return true; }

extern "C" int nanosleep (const struct timespec* duration, struct timespec* remaining)
{
    using SleepFunction = int (*) (const struct timespec*, struct timespec*);
    // RTLD_NEXT finds the definition after this one; calling nanosleep by name would recurse. The
    // static keeps the lookup to the first call.
    static const auto real = reinterpret_cast<SleepFunction> (dlsym (RTLD_NEXT, "nanosleep"));

    if (armed)
        ++sleeps;

    return real (duration, remaining);
}

extern "C" int clock_nanosleep (clockid_t clock, int flags, const struct timespec* duration, struct timespec* remaining)
{
    using SleepFunction = int (*) (clockid_t, int, const struct timespec*, struct timespec*);
    static const auto real = reinterpret_cast<SleepFunction> (dlsym (RTLD_NEXT, "clock_nanosleep"));

    if (armed)
        ++sleeps;

    return real (clock, flags, duration, remaining);
}

#endif

// The tally is never reset, so count() subtracts the value at the start: 5 before and 8 now give
// 3.
ScopedSleepCounter::ScopedSleepCounter() : startCount (sleeps) { armed = true; }
ScopedSleepCounter::~ScopedSleepCounter() { armed = false; }
std::size_t ScopedSleepCounter::count() const noexcept { return sleeps - startCount; }

/*
 * Puts a pthread_mutex_lock in front of the C library's that adds to a per-thread tally while that
 * thread is armed, then takes the real lock. The tally is never reset; a counter reports its
 * growth since construction.
 */
#include "support/LockCounter.h"

#include <dlfcn.h>
#include <pthread.h>

namespace
{
    thread_local bool armed = false;
    thread_local std::size_t locks = 0;
}

#if defined (__SANITIZE_THREAD__) || defined (__SANITIZE_ADDRESS__)

bool ScopedLockCounter::isAvailable() noexcept  { return false; }

#else

bool ScopedLockCounter::isAvailable() noexcept  { return true; }

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex) __THROWNL
{
    using LockFunction = int (*) (pthread_mutex_t*);
    // RTLD_NEXT skips this definition; finding it again would recurse without end.
    static const auto real = reinterpret_cast<LockFunction> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));

    if (armed)
        ++locks;

    return real (mutex);
}

#endif

ScopedLockCounter::ScopedLockCounter() : startCount (locks) { armed = true; }
ScopedLockCounter::~ScopedLockCounter() { armed = false; }
std::size_t ScopedLockCounter::count() const noexcept { return locks - startCount; }

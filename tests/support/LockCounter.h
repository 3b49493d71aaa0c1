#pragma once

#include <cstddef>

/**
    Counts the pthread mutexes the current thread locks while armed: JUCE's critical sections
    and the message queue's lock among them. The test binary puts its own pthread_mutex_lock in
    front of the C library's; sanitizer runtimes own that function themselves, so there the
    counter is not available and counts nothing.
*/
class ScopedLockCounter
{
public:
    ScopedLockCounter();
    ~ScopedLockCounter();

    std::size_t count() const noexcept;

    static bool isAvailable() noexcept;

private:
    std::size_t startCount;
};

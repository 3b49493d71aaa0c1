#pragma once

#include <cstddef>

/**
    Counts the times the current thread goes to sleep (nanosleep and clock_nanosleep, under
    JUCE's Thread::sleep and std::this_thread::sleep_for alike) while armed: a wait that polls
    shows as sleeps, without any clock in the test. The test binary puts its own functions in
    front of the C library's; sanitizer runtimes own them themselves, so there the counter is
    not available and counts nothing.
*/
class ScopedSleepCounter
{
public:
    ScopedSleepCounter();
    ~ScopedSleepCounter();

    std::size_t count() const noexcept;

    static bool isAvailable() noexcept;

private:
    std::size_t startCount;
};

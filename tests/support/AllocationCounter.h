#pragma once

#include <atomic>
#include <cstddef>

/**
    Counts heap allocations made by the current thread while armed. The test binary
    replaces the global operator new, so this sees every allocation that code under
    test makes on the arming thread, the rack's and JUCE's alike.
*/
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    std::size_t count() const noexcept;

private:
    std::size_t startCount;
};

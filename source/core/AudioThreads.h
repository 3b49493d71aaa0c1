#pragma once

#include <array>
#include <atomic>
#include <thread>

namespace zmox
{

/**
    The threads that ran the rack's blocks lately, for a call that must know whether it came
    from the audio thread: a host may call the processor from its audio thread between blocks,
    where nothing may allocate, lock or post, and the call's work has to wait for the message
    thread. A host may share its blocks among a few threads; a thread that ran none is not one.

    onBlock is called by one audio thread at a time; the others from any thread. No locks, no
    allocation: a comparison per block on the threads seen last.
*/
class AudioThreads
{
public:
    void onBlock() noexcept
    {
        const auto self = std::this_thread::get_id();

        for (const auto& seen : threads)
            if (seen.load (std::memory_order_relaxed) == self)
                return;

        threads[next].store (self, std::memory_order_relaxed);
        next = (next + 1) % threads.size();
    }

    bool isCallingThreadOne() const noexcept
    {
        const auto self = std::this_thread::get_id();

        for (const auto& seen : threads)
            if (seen.load (std::memory_order_relaxed) == self)
                return true;

        return false;
    }

    /** A thread that ends may hand its id to the next one: a host restarting its audio starts afresh. */
    void forget() noexcept
    {
        for (auto& seen : threads)
            seen.store ({}, std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<std::thread::id>, 4> threads {};
    size_t next = 0;
};

} // namespace zmox

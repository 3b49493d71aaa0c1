#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <thread>

namespace zmox
{

/**
    Keeps the process's crash hook installed while at least one holder lives.

    The first holder installs the handler for the fatal signals through JUCE's crash-handler
    facility, after remembering what was installed before (a host usually has a crash reporter
    of its own). On a crash the handler runs the writer, then hands the signal on to the
    handler that was there before us, or, if there was none, lets the signal end the process
    as it would have without us (with its core dump and exit status). The last holder puts the
    previous handlers back, unless someone installed another handler over ours in the meantime;
    a plug-in's code may be unloaded after its last instance, so nothing may point into it.

    A stack overflow raises its signal with no stack left to run a handler on, so the handlers
    run on a signal stack (SA_ONSTACK) where the faulting thread has one. A signal stack is per
    thread and only a thread can give itself one, so the stacks come from a reserve mapped once
    when the hook is first installed and never unmapped (a thread keeps its signal stack after
    the hook, and perhaps our code, is gone), and these threads take one: the thread that
    creates each holder, the message thread at the report files' first tick, and the threads
    that run a rack's blocks (AudioThreadSignalStacks). A thread that has a signal stack of its
    own (a host's crash reporter may give one) keeps it. Other threads (the host's, a hosted
    plug-in's own) go without: an overflow there still ends the process without a report.

    Holders are created and destroyed on any thread; the crash path takes no locks.
*/
class ScopedCrashHook
{
public:
    /** Must be async-signal-safe: no allocation, no locks. */
    using Writer = void (*)() noexcept;

    explicit ScopedCrashHook (Writer writer);
    ~ScopedCrashHook();

    /** True while a holder lives and our handler is installed. */
    static bool isInstalled();

    /**
        Gives the calling thread a signal stack from the reserve unless it has one already;
        true if it has one afterwards. Before the first install there is no reserve, and once
        the reserve's stacks are all held by live threads later threads go without. Realtime
        safe: no allocation, no locks, only a few system calls.
    */
    static bool giveCallingThreadASignalStack() noexcept;

private:
    JUCE_DECLARE_NON_COPYABLE (ScopedCrashHook)
};

/**
    Signal stacks for the threads that run a rack's blocks. A hosted plug-in that overflows its
    stack most likely does it in a block, on the host's audio thread, and only that thread can
    give itself a signal stack; the stacks themselves were mapped on the message thread when the
    hook was installed. The first block on a thread asks for one; later blocks on the threads
    seen last (a host may share the work among a few) cost a comparison, and a host that moves
    the rack among more threads than that costs a system call per move.

    A thread that ends may hand its id to the next one (glibc reuses a joined thread's
    descriptor), so the threads seen are forgotten when the host prepares the rack again, as it
    does when it restarts its audio.

    onBlock is called by one audio thread at a time, as the host's calls to a processor are;
    forgetThreads by any thread.
*/
class AudioThreadSignalStacks
{
public:
    void forgetThreads() noexcept    { forgetRequested.store (true); }

    void onBlock() noexcept
    {
        if (forgetRequested.load (std::memory_order_relaxed) && forgetRequested.exchange (false))
            lastThreads.fill ({});

        const auto self = std::this_thread::get_id();
        for (const auto& seen : lastThreads)
            if (seen == self)
                return;

        lastThreads[next] = self;
        next = (next + 1) % lastThreads.size();
        ScopedCrashHook::giveCallingThreadASignalStack();
    }

private:
    std::array<std::thread::id, 4> lastThreads {};
    size_t next = 0;
    std::atomic<bool> forgetRequested { false };
};

} // namespace zmox

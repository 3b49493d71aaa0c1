#pragma once

#include <juce_core/juce_core.h>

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
    thread and only a thread can give itself one: every holder gives one to the thread that
    creates it (the message thread, in practice), from a reserve of stacks mapped once when the
    hook is first installed and never unmapped, because a thread keeps its signal stack after
    the hook, and perhaps our code, is gone. A thread that has a signal stack of its own (a
    host's crash reporter may give one) keeps it. Other threads are covered only if they ask.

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

} // namespace zmox

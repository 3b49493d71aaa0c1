#include "diagnostics/CrashHook.h"

#include <atomic>
#include <mutex>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <csignal>
 #include <ctime>
 #include <pthread.h>
 #include <sys/mman.h>
 #include <sys/syscall.h>
 #include <unistd.h>
#endif

namespace zmox
{

namespace
{
    std::mutex hookLock;
    int holders = 0;
    bool installed = false;
    std::atomic<ScopedCrashHook::Writer> crashWriter { nullptr };

    // One crashing thread writes the reports; a second one waits for them instead of
    // ending the process half-way through.
    std::atomic<int> crashesEntered { 0 };
    std::atomic<bool> reportsWritten { false };
   #if ! JUCE_WINDOWS
    std::atomic<pthread_t> firstCrashingThread {};
   #endif

   #if ! JUCE_WINDOWS
    // The signals JUCE's facility covers on POSIX systems.
    constexpr int fatalSignals[] = { SIGFPE, SIGILL, SIGSEGV, SIGBUS, SIGABRT, SIGSYS };
    constexpr int numFatalSignals = (int) (sizeof (fatalSignals) / sizeof (fatalSignals[0]));

    struct sigaction previousActions[numFatalSignals];
    struct sigaction ourActions[numFatalSignals];

    // Room for our handler (an 8 KiB output buffer and the report's lines) and for the host's
    // handler we hand on to, which runs on the same stack. Pages are only committed when touched.
    constexpr size_t signalStackBytes = 128 * 1024;
    constexpr int numSignalStacks = 16;

    // The reserve: each stack above a guard page of its own, so a handler that overflows it
    // faults instead of writing over its neighbour. Mapped once and never unmapped; if our code
    // is unloaded and loaded again a new reserve is mapped and the old one stays with the
    // threads that hold its stacks.
    std::atomic<char*> reserveBase { nullptr };
    size_t reserveGuardBytes = 0, reserveStackBytes = 0;

    // The kernel's id of the thread holding each stack, 0 for none. A holder that has ended
    // gives its stack back to the next thread that asks.
    std::atomic<pid_t> stackHolders[numSignalStacks] {};

    void mapSignalStackReserve() noexcept
    {
        if (reserveBase.load() != nullptr)
            return;

        const auto page = (size_t) sysconf (_SC_PAGESIZE);
        const size_t stack = (signalStackBytes + page - 1) / page * page;
        const size_t stride = page + stack;

        void* mapped = mmap (nullptr, stride * numSignalStacks, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED)
            return;

        auto* base = static_cast<char*> (mapped);
        for (int i = 0; i < numSignalStacks; ++i)
            mprotect (base + (size_t) i * stride, page, PROT_NONE);

        reserveGuardBytes = page;
        reserveStackBytes = stack;
        reserveBase.store (base, std::memory_order_release);
    }

    bool threadHasEnded (pid_t thread) noexcept
    {
        return syscall (SYS_tgkill, getpid(), thread, 0) != 0 && errno == ESRCH;
    }

    int indexOfSignal (int signalNumber) noexcept
    {
        for (int i = 0; i < numFatalSignals; ++i)
            if (fatalSignals[i] == signalNumber)
                return i;

        return -1;
    }

    bool sameHandler (const struct sigaction& a, const struct sigaction& b) noexcept
    {
        if ((a.sa_flags & SA_SIGINFO) != (b.sa_flags & SA_SIGINFO))
            return false;

        return (a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                              : a.sa_handler == b.sa_handler;
    }

    void waitForOtherCrashingThread() noexcept
    {
        for (int i = 0; i < 2000 && ! reportsWritten.load(); ++i)
        {
            timespec pause { 0, 1000000 };
            nanosleep (&pause, nullptr);
        }
    }

    /** Ends the process with the signal's default action (a core dump where the system keeps one). */
    void endWithDefaultAction (int signalNumber) noexcept
    {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset (&defaultAction.sa_mask);
        sigaction (signalNumber, &defaultAction, nullptr);

        sigset_t only;
        sigemptyset (&only);
        sigaddset (&only, signalNumber);
        raise (signalNumber);
        pthread_sigmask (SIG_UNBLOCK, &only, nullptr);
        _exit (128 + signalNumber);
    }

    /**
        Re-raises the signal under the previous disposition. The signal is blocked while its
        handler runs, so it stays pending until it is unblocked: then the host's handler runs with
        a real signal frame, or the default action ends the process with the original signal.
    */
    void handOnToPreviousHandler (int signalNumber) noexcept
    {
        const int index = indexOfSignal (signalNumber);
        if (index < 0)
            return;

        sigset_t only;
        sigemptyset (&only);
        sigaddset (&only, signalNumber);

        sigaction (signalNumber, &previousActions[index], nullptr);
        raise (signalNumber);
        pthread_sigmask (SIG_UNBLOCK, &only, nullptr);

        // The previous handler returned (or ignores the signal): end the process the way the
        // signal would, rather than through the SIGKILL JUCE sends when we return.
        endWithDefaultAction (signalNumber);
    }
   #endif

    void handleCrash (void* platformInfo)
    {
       #if ! JUCE_WINDOWS
        const int signalNumber = (int) (juce::pointer_sized_int) platformInfo;
        const auto self = pthread_self();

        if (crashesEntered.fetch_add (1) == 0)
        {
            firstCrashingThread.store (self);

            if (auto writer = crashWriter.load())
                writer();

            reportsWritten.store (true);
        }
        else if (pthread_equal (firstCrashingThread.load(), self))
        {
            // A second fault while this thread was writing or handing on: no more attempts.
            endWithDefaultAction (signalNumber);
        }
        else
        {
            waitForOtherCrashingThread();
        }

        handOnToPreviousHandler (signalNumber);
       #else
        if (crashesEntered.fetch_add (1) == 0)
        {
            if (auto writer = crashWriter.load())
                writer();

            reportsWritten.store (true);
        }

        juce::ignoreUnused (platformInfo);
       #endif
    }

    void install()
    {
       #if ! JUCE_WINDOWS
        for (int i = 0; i < numFatalSignals; ++i)
            sigaction (fatalSignals[i], nullptr, &previousActions[i]);
       #endif

        juce::SystemStats::setApplicationCrashHandler (handleCrash);

       #if ! JUCE_WINDOWS
        mapSignalStackReserve();

        for (int i = 0; i < numFatalSignals; ++i)
        {
            // JUCE installs its handlers without SA_ONSTACK: they would run on the stack an
            // overflow has just used up.
            sigaction (fatalSignals[i], nullptr, &ourActions[i]);
            ourActions[i].sa_flags |= SA_ONSTACK;
            sigaction (fatalSignals[i], &ourActions[i], nullptr);

            // Our own handler, left in place by an earlier holder because someone had chained
            // over it, must not become the handler we hand on to: the crash would go round.
            if (sameHandler (previousActions[i], ourActions[i]))
            {
                previousActions[i] = {};
                previousActions[i].sa_handler = SIG_DFL;
                sigemptyset (&previousActions[i].sa_mask);
            }
        }
       #endif

        installed = true;
    }

    void uninstall()
    {
       #if ! JUCE_WINDOWS
        for (int i = 0; i < numFatalSignals; ++i)
        {
            struct sigaction current {};
            sigaction (fatalSignals[i], nullptr, &current);

            // Someone chained over us: their handler may still call ours, so it stays.
            if (sameHandler (current, ourActions[i]))
                sigaction (fatalSignals[i], &previousActions[i], nullptr);
        }
       #endif

        installed = false;
    }
}

ScopedCrashHook::ScopedCrashHook (Writer writer)
{
    const std::lock_guard<std::mutex> lock (hookLock);

    if (crashWriter.load() == nullptr)
        crashWriter.store (writer);

    if (holders++ == 0)
        install();

    giveCallingThreadASignalStack();
}

ScopedCrashHook::~ScopedCrashHook()
{
    const std::lock_guard<std::mutex> lock (hookLock);

    if (--holders == 0)
        uninstall();
}

bool ScopedCrashHook::isInstalled()
{
    const std::lock_guard<std::mutex> lock (hookLock);
    return installed;
}

bool ScopedCrashHook::giveCallingThreadASignalStack() noexcept
{
   #if JUCE_WINDOWS
    return false;
   #else
    stack_t current {};
    if (sigaltstack (nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0)
        return true;

    char* const base = reserveBase.load (std::memory_order_acquire);
    if (base == nullptr)
        return false;

    const pid_t self = gettid();

    for (int i = 0; i < numSignalStacks; ++i)
    {
        pid_t holder = stackHolders[i].load();
        if (holder != 0 && ! threadHasEnded (holder))
            continue;

        if (! stackHolders[i].compare_exchange_strong (holder, self))
            continue;

        stack_t ours {};
        ours.ss_sp = base + (size_t) i * (reserveGuardBytes + reserveStackBytes) + reserveGuardBytes;
        ours.ss_size = reserveStackBytes;
        ours.ss_flags = 0;

        if (sigaltstack (&ours, nullptr) == 0)
            return true;

        stackHolders[i].store (0);
        return false;
    }

    return false;
   #endif
}

} // namespace zmox

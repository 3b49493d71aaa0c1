#include "diagnostics/CrashHook.h"

#include <atomic>
#include <mutex>

#if ! JUCE_WINDOWS
 #include <csignal>
 #include <ctime>
 #include <pthread.h>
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
        for (int i = 0; i < numFatalSignals; ++i)
        {
            sigaction (fatalSignals[i], nullptr, &ourActions[i]);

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

} // namespace zmox

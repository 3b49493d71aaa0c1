#pragma once

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

/**
    Runs the zmox_crash_child helper (tests/fixtures/crash) as a process of its own. Spawned
    rather than forked: this process has threads (JUCE's, the tests'), and a fork copies only
    the calling one, with whatever locks the others held.
*/
namespace rack_test
{
    struct ChildResult
    {
        bool signalled = false;
        int signal = 0;
        int exitCode = -1;
        bool timedOut = false;
    };

    /** Far longer than any child needs: it only turns a child that hangs (a crash handler that
        never finishes, say) into a failure instead of a test run that never ends. */
    constexpr int crashChildTimeoutMs = 120000;

    /** Waits for the child to end, or kills it once the timeout has passed; true if it ended by itself. */
    inline bool waitForChildOrKill (pid_t pid, int& status)
    {
        const int pidfd = (int) ::syscall (SYS_pidfd_open, pid, 0);
        bool ended = true;

        if (pidfd >= 0)
        {
            pollfd ready { pidfd, POLLIN, 0 };
            int polled = 0;
            while ((polled = ::poll (&ready, 1, crashChildTimeoutMs)) < 0 && errno == EINTR) {}
            ::close (pidfd);

            if (polled == 0)
            {
                ::kill (pid, SIGKILL);
                ended = false;
            }
        }

        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
        return ended;
    }

    /** Runs the crash child with HOME at home and the rest of this process's environment; returns how it ended. */
    inline ChildResult runCrashChild (const juce::File& home, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp (*e, "HOME=", 5) != 0)
                environment.emplace_back (*e);
        environment.push_back ("HOME=" + home.getFullPathName().toStdString());

        std::vector<char*> envp, argv;
        for (auto& e : environment)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        std::string program = ZMOX_CRASH_CHILD;
        auto args = arguments;
        argv.push_back (program.data());
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);

        pid_t pid = 0;
        ChildResult result;
        if (posix_spawn (&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
            return result;

        int status = 0;
        if (! waitForChildOrKill (pid, status))
        {
            result.timedOut = true;
            ADD_FAILURE() << "the crash child did not end within " << crashChildTimeoutMs / 1000 << " s and was killed";
        }

        result.signalled = WIFSIGNALED (status);
        result.signal = result.signalled ? WTERMSIG (status) : 0;
        result.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
        return result;
    }
}

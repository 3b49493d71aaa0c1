#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

/** The repo's command-line tools run as a user runs them: a process of their own, output captured. */
namespace rack_test
{
    struct ToolRun
    {
        int exitCode = -1;
        juce::String out, err;
    };

    /** The program and its arguments as exec wants them; pointers() stays valid while this lives. */
    struct ArgumentVector
    {
        ArgumentVector (const char* program, const std::vector<juce::String>& args) : storage { program }
        {
            for (const auto& a : args)
                storage.push_back (a.toStdString());

            for (auto& s : storage)
                argv.push_back (s.data());

            argv.push_back (nullptr);
        }

        char** pointers() noexcept { return argv.data(); }

        std::vector<std::string> storage;
        std::vector<char*> argv;
    };

    /** A tool started and not yet waited for. */
    struct ToolProcess
    {
        pid_t pid = 0;   // 0: it did not start
        juce::String program;
        juce::File outLog, errLog;
    };

    /** Starts the tool with stdout and stderr captured apart, so "one error line" can be checked. */
    inline ToolProcess startTool (const char* program, const std::vector<juce::String>& args, const juce::File& logFolder)
    {
        ToolProcess process { 0, program, logFolder.getChildFile ("stdout.txt"), logFolder.getChildFile ("stderr.txt") };

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, process.outLog.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, process.errLog.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        ArgumentVector argv (program, args);

        if (posix_spawn (&process.pid, program, &actions, nullptr, argv.pointers(), environ) != 0)
        {
            process.pid = 0;
            ADD_FAILURE() << "could not start " << program;
        }

        posix_spawn_file_actions_destroy (&actions);
        return process;
    }

    /** Waits for a started tool (killing it after timeoutSeconds) and collects what it wrote. */
    inline ToolRun finishTool (const ToolProcess& process, int timeoutSeconds = 120)
    {
        ToolRun run;

        if (process.pid == 0)
            return run;

        // The process descriptor becomes readable the moment the tool ends: a wait on it, with
        // the bound only to turn a hang into a failure.
        int status = 0;
        const int pidfd = (int) ::syscall (SYS_pidfd_open, process.pid, 0);

        if (pidfd >= 0)
        {
            pollfd ready { pidfd, POLLIN, 0 };
            if (poll (&ready, 1, timeoutSeconds * 1000) <= 0)
            {
                kill (process.pid, SIGKILL);
                ADD_FAILURE() << process.program << " did not finish within " << timeoutSeconds << " s";
            }
            ::close (pidfd);
        }

        waitpid (process.pid, &status, 0);

        // A crash is not an exit code: report it as -signal so no expectation can pass by accident.
        run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
        run.out = process.outLog.loadFileAsString();
        run.err = process.errLog.loadFileAsString();
        return run;
    }

    inline ToolRun runTool (const char* program, const std::vector<juce::String>& args, const juce::File& logFolder,
                            int timeoutSeconds = 120)
    {
        return finishTool (startTool (program, args, logFolder), timeoutSeconds);
    }

    /**
        Runs the tool on a pseudo-terminal, as from an interactive shell: stdin, stdout and
        stderr are all the terminal, so everything it wrote arrives in out, in order.
    */
    inline ToolRun runToolInTerminal (const char* program, const std::vector<juce::String>& args, int timeoutSeconds = 120)
    {
        // Everything the child needs is made before the fork: the parent may have threads.
        ArgumentVector argv (program, args);
        char** arguments = argv.pointers();

        ToolRun run;
        int terminal = -1;
        const pid_t pid = forkpty (&terminal, nullptr, nullptr, nullptr);

        if (pid < 0)
        {
            ADD_FAILURE() << "could not open a pseudo-terminal";
            return run;
        }

        if (pid == 0)
        {
            execve (program, arguments, environ);
            _exit (127);
        }

        std::string text;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutSeconds * 1000u;

        for (;;)
        {
            if (juce::Time::getMillisecondCounter() > deadline)
            {
                kill (pid, SIGKILL);
                ADD_FAILURE() << program << " did not finish within " << timeoutSeconds << " s";
                break;
            }

            pollfd fd { terminal, POLLIN, 0 };

            if (poll (&fd, 1, 100) <= 0)
                continue;

            char buffer[4096];
            const auto n = read (terminal, buffer, sizeof (buffer));

            if (n <= 0)
                break;   // Linux answers EIO once the child has closed its side

            text.append (buffer, (size_t) n);
        }

        close (terminal);
        int status = 0;
        waitpid (pid, &status, 0);
        run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
        run.out = juce::String::fromUTF8 (text.data(), (int) text.size());
        return run;
    }
}

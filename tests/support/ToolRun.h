#pragma once

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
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

    /** Runs the tool with stdout and stderr captured apart, so "one error line" can be checked. */
    inline ToolRun runTool (const char* program, const std::vector<juce::String>& args, const juce::File& logFolder,
                            int timeoutSeconds = 120)
    {
        const auto outLog = logFolder.getChildFile ("stdout.txt");
        const auto errLog = logFolder.getChildFile ("stderr.txt");

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, outLog.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, errLog.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

        std::vector<std::string> storage { program };

        for (const auto& a : args)
            storage.push_back (a.toStdString());

        std::vector<char*> argv;

        for (auto& s : storage)
            argv.push_back (s.data());

        argv.push_back (nullptr);

        ToolRun run;
        pid_t pid = 0;

        if (posix_spawn (&pid, program, &actions, nullptr, argv.data(), environ) != 0)
        {
            posix_spawn_file_actions_destroy (&actions);
            ADD_FAILURE() << "could not start " << program;
            return run;
        }

        posix_spawn_file_actions_destroy (&actions);

        int status = 0;
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutSeconds * 1000u;

        while (waitpid (pid, &status, WNOHANG) == 0)
        {
            if (juce::Time::getMillisecondCounter() > deadline)
            {
                kill (pid, SIGKILL);
                waitpid (pid, &status, 0);
                ADD_FAILURE() << program << " did not finish within " << timeoutSeconds << " s";
                break;
            }

            juce::Thread::sleep (5);
        }

        // A crash is not an exit code: report it as -signal so no expectation can pass by accident.
        run.exitCode = WIFEXITED (status) ? WEXITSTATUS (status) : -WTERMSIG (status);
        run.out = outLog.loadFileAsString();
        run.err = errLog.loadFileAsString();
        return run;
    }
}

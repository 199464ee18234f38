#pragma once

// Another program run by a test: its standard output read line by line, its standard error
// kept in a file, and SIGTERM then a wait when the test is done with it.

#include "support/Wait.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace testing_support
{
class ChildProcess
{
public:
    ChildProcess (const std::vector<std::string>& command, const std::string& standardErrorFile)
    {
        int out[2];

        if (pipe (out) != 0)
            return;

        pid = fork();

        if (pid == 0)
        {
            dup2 (out[1], 1);
            close (out[0]);
            close (out[1]);
            const int errors = open (standardErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (errors, 2);
            std::vector<char*> argv;

            for (const auto& word : command)
                argv.push_back (const_cast<char*> (word.c_str()));

            argv.push_back (nullptr);
            execv (argv[0], argv.data());
            _exit (127);
        }

        close (out[1]);
        output = out[0];
    }

    ~ChildProcess()
    {
        stop();

        if (output >= 0)
            close (output);
    }

    bool started() const noexcept { return pid > 0; }

    // The next line the program writes, or empty when none comes within the time.
    std::string readLine (std::chrono::milliseconds timeout = eventTimeout)
    {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char c = 0;

        while (std::chrono::steady_clock::now() < deadline)
        {
            pollfd ready { output, POLLIN, 0 };

            if (poll (&ready, 1, 50) <= 0)
                continue;

            if (read (output, &c, 1) != 1)
                break;

            if (c == '\n')
                return line;

            line += c;
        }

        return {};
    }

    // SIGTERM, then the exit status (as waitpid gives it), or -1 when it had already gone.
    int stop()
    {
        if (pid <= 0)
            return -1;

        kill (pid, SIGTERM);
        int status = 0;

        // A server closes its connections first, within a grace period of its own; a busy
        // machine may stretch that, so it gets as long as any other awaited event.
        const auto deadline = std::chrono::steady_clock::now() + eventTimeout;

        while (waitpid (pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        if (waitpid (pid, &status, WNOHANG) == 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
        }

        pid = -1;
        return status;
    }

    pid_t processId() const noexcept { return pid; }

private:
    pid_t pid = -1;
    int output = -1;
};
} // namespace testing_support

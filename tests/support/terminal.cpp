/*
 * Runs a child on a new pseudo-terminal made by forkpty. A reader thread copies all it prints from
 * the master side into text_ under mutex_, so the child never blocks on a full terminal. Type
 * writes keys to the master, and Hangup stops the reader and closes the master.
 */
#include "tests/support/terminal.h"

#include "tests/support/process.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

OnTerminal::~OnTerminal()
{
    // Only a child that still runs (WNOHANG gives 0) is killed and reaped; a child already reaped
    // by Wait gives -1 and is left alone.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // The reader stops before master_ closes, so it never polls a closed descriptor.
    bStop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (master_ >= 0)
        close(master_);
}

bool OnTerminal::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env)
{
    const TestExecArgs exec(argv, env);
    if (exec.empty())
        return false;
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        // The argument arrays are built before the fork, so the child only calls execvpe and
        // _exit. 127 reports a failed exec, as a shell does.
        execvpe(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
    }
    if (pid_ < 0)
        return false;
    reader_ = std::thread([this] {
        char buf[4096];
        while (!bStop_) {
            pollfd p{master_, POLLIN, 0};
            // Polls in 100 ms slices so that bStop_ is seen soon after it is set.
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break; // the terminal's last holder has gone
            std::lock_guard<std::mutex> lock(mutex_);
            text_.append(buf, static_cast<size_t>(n));
        }
    });
    return true;
}

void OnTerminal::Type(const std::string& keys) const
{
    EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
}

std::string OnTerminal::Text()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

bool OnTerminal::Wait(int timeoutMs, int* status)
{
    return WaitFor([&] { return waitpid(pid_, status, WNOHANG) == pid_; }, timeoutMs);
}

void OnTerminal::Hangup()
{
    bStop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

// Starting programs from tests: rx_main, test peers, the "ip" tool. The child's
// standard output and error go to a file the test can read; the child is
// stopped (SIGTERM, then SIGKILL) when the handle goes, and reaped, so that a
// program stopped at its time limit is gone before a test tries again.
#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// A child's command line and environment as exec takes them: `argv` (under
// the build's emulator for a program of a cross build, emulation.h) and the
// current environment with `env` applied ("NAME=value" replaces the
// variable, a bare "NAME" removes it).
class TestExecArgs {
  public:
    TestExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    TestExecArgs(const TestExecArgs&) = delete;
    TestExecArgs& operator=(const TestExecArgs&) = delete;

    bool empty() const { return command_.empty(); }
    // Null-terminated arrays into the texts above, valid while this lives.
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

  private:
    std::vector<std::string> command_;
    std::vector<std::string> environment_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

class TestProcess {
  public:
    TestProcess() = default;
    ~TestProcess() { Stop(); }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // Starts argv[0] (searched in PATH) with the current environment plus
    // `env` ("NAME=value"; a bare "NAME" removes the variable); output goes to
    // `outputPath` (or /dev/null when empty).
    // A program of a cross build runs under the build's emulator (emulation.h).
    bool Start(const std::vector<std::string>& argv, const std::string& outputPath = "",
               const std::vector<std::string>& env = {});
    // Waits up to `timeoutMs` for the child to end; true with its wait status.
    bool Wait(int timeoutMs, int* status);
    // Ends the child if it still runs: SIGTERM to its process group, SIGKILL
    // after 3 s, and SIGKILL to what is left of the group once the child has
    // ended; returns when the child is reaped.
    void Stop();
    bool Running();
    // Sends `s32Signal` to the child; false when there is none (never
    // started, or reaped: kill() with the -1 that pid() then gives would reach
    // every process the test may signal).
    bool Signal(int s32Signal) const;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// Runs a program to its end; returns its exit status, or -1 when it could not
// run, ended on a signal or did not end within `timeoutMs`. Its output is
// appended to `output`, and a line saying so when it was stopped at the limit
// (it has been reaped when this returns).
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 30000);

// Polls `pred` every 10 ms until it holds or `timeoutMs` of real time has
// passed since the call (a steady clock, so that neither a slow `pred` nor a
// loaded machine stretches the wait). `pred` is asked once more after the
// last sleep, however late that sleep ends.
template <typename Pred> bool WaitFor(Pred pred, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred())
            return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), deadline - now));
    }
}

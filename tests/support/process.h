// Starting programs from tests: rx_main, test peers, the "ip" tool. The child's
// standard output and error go to a file the test can read; the child is
// stopped (SIGTERM, then SIGKILL) when the handle goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <ctime>
#include <vector>

class TestProcess {
public:
    TestProcess() = default;
    ~TestProcess() { Stop(); }
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;

    // Starts argv[0] (searched in PATH) with the current environment plus
    // `env` ("NAME=value"); output goes to `outputPath` (or /dev/null when empty).
    bool Start(const std::vector<std::string>& argv, const std::string& outputPath = "",
               const std::vector<std::string>& env = {});
    // Waits up to `timeoutMs` for the child to end; true with its wait status.
    bool Wait(int timeoutMs, int* status);
    // Ends the child if it still runs.
    void Stop();
    bool Running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Runs a program to its end; returns its exit status, or -1 when it could not
// run or did not end within `timeoutMs`. Its output is appended to `output`.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 30000);

// Polls `pred` every 10 ms until it holds or `timeoutMs` ran out.
template <typename Pred>
bool WaitFor(Pred pred, int timeoutMs)
{
    for (int waited = 0;; waited += 10) {
        if (pred())
            return true;
        if (waited >= timeoutMs)
            return false;
        struct timespec ts {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

// A program on a terminal of its own (a pseudo-terminal), as a user starts it
// in a terminal window: what it prints is read all along, so that it never
// waits on a full terminal; keys are typed on the terminal, and the terminal
// can go as a closed window does.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class OnTerminal {
  public:
    OnTerminal() = default;
    ~OnTerminal();
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    // Starts argv[0] (searched in PATH) as the session leader of a new
    // terminal, with the current environment and `env` (as TestProcess).
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env);
    // What a user types.
    void Type(const std::string& keys) const;
    // What the terminal showed so far.
    std::string Text();
    // Waits up to `timeoutMs` for the program to end; true with its status.
    bool Wait(int timeoutMs, int* status);
    pid_t pid() const { return pid_; }
    // The terminal goes (its window is closed, its connection dropped): the
    // master side closes, and the kernel hangs up its session.
    void Hangup();

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_;
    std::atomic<bool> bStop_{false};
    std::mutex mutex_;
    std::string text_;
};

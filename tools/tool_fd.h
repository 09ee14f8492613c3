// What the tools' peers that use nothing of the system share: a descriptor
// closed with its owner, and the milliseconds left to a deadline (for poll).
#pragma once

#include <chrono>
#include <unistd.h>

class ToolFd {
  public:
    explicit ToolFd(int fd) : fd_(fd) {}
    ~ToolFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ToolFd(const ToolFd&) = delete;
    ToolFd& operator=(const ToolFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// 0 once the deadline has passed.
inline int TOOL_LeftMs(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

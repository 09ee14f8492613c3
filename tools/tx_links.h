// A simulated encoder's end of the extension links, for tx_sim: it listens
// on the RS-232, IR and KVM ports (7888-7890) of its address, records what
// each link brings and takes commands from a control FIFO:
//   send PORT HEX   writes the bytes to every connection of that port
//   stall PORT      stops reading that port's connections (they back up)
//   close PORT      closes that port's connections
// Record lines (appended to the record file, one per event):
//   link PORT accept FROM | link PORT HEX | link PORT closed
// A test concatenates the HEX of one port's lines to get its byte stream.
//
// Threads: Run() works on the caller's thread until Stop() is called (from
// any thread or a signal handler); record lines are written under a mutex
// the caller shares for its own lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class TxLinks {
  public:
    TxLinks() = default;
    ~TxLinks();
    TxLinks(const TxLinks&) = delete;
    TxLinks& operator=(const TxLinks&) = delete;

    // Listens on `ports` of `ip`; `controlPath` (may be empty) is a FIFO made
    // if missing. `record` (may be null) is written under `recordMutex`.
    bool Open(const std::string& ip, const std::vector<uint16_t>& ports, const std::string& controlPath,
              FILE* record, std::mutex* recordMutex, std::string* why);
    void Run();
    void Stop() { stop_ = 1; }

  private:
    struct Port {
        uint16_t port = 0;
        int listener = -1;
        bool stalled = false;
        std::vector<int> conns;
    };
    void record(const std::string& line);
    void command(const std::string& line);
    Port* find(uint16_t port);
    void close_all(Port& p);

    std::vector<Port> ports_;
    int control_ = -1;
    std::string pending_;
    FILE* record_ = nullptr;
    std::mutex* recordMutex_ = nullptr;
    std::atomic<int> stop_{0};
};

// The far end of a TCP client link in tests: a listener, made on the calling
// thread (so inside a test LAN host when called from TestLan::RunIn) and used
// from any thread afterwards, and reads with one deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class TcpListener {
  public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on `ip`:`port` (SO_REUSEADDR; port 0: any free one).
    bool Listen(const std::string& ip, uint16_t port, std::string* why);
    uint16_t port() const;
    // Whether a connection waits to be accepted within `timeoutMs`.
    bool Pending(int timeoutMs) const;
    // The next connection, or -1 when none came within `timeoutMs`; the caller
    // closes it.
    int Accept(int timeoutMs);

  private:
    int fd_ = -1;
};

// A connection from `from` (an address of this host) to 127.0.0.1:`port`,
// tried until the box's listener takes it; -1 when it did not within
// `timeoutMs`. The caller closes it.
int TcpConnectFrom(const char* from, uint16_t port, int timeoutMs);

// Reads until `n` bytes came, the peer closed or `timeoutMs` passed.
std::string TcpRead(int fd, size_t n, int timeoutMs);
// Whether the peer closes the connection (or it fails) within `timeoutMs`;
// bytes that arrive meanwhile are dropped.
bool TcpPeerClosed(int fd, int timeoutMs);

/*
 * Blocking TCP helpers for tests, built on poll with timeouts. TcpListener owns one listening
 * socket, while the free functions act on connected descriptors that the caller owns. The read
 * helpers turn one timeout into a steady-clock deadline and give each poll only the time left, so
 * many short waits together stay within the total.
 */
#include "tests/support/tcp_peer.h"

#include "tests/support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Floored at 0, so a passed deadline makes poll return at once; a negative timeout would make poll
// wait without limit.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        // A poll cut short by a signal is repeated. Only r > 0 counts as readable, so a timeout or
        // an error gives false.
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

} // namespace

TcpListener::~TcpListener()
{
    if (fd_ >= 0)
        close(fd_);
}

bool TcpListener::Listen(const std::string& ip, uint16_t port, std::string* why)
{
    // Stored first, so the destructor closes the socket even when a later step fails.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // SO_REUSEADDR lets a port bound by an earlier test be bound again while its old connections
    // are in TIME_WAIT. Port 0 makes the kernel pick one, which port() reads back.
    if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0) {
        if (why)
            *why = "listen on " + ip + ":" + std::to_string(port) + ": " + strerror(errno);
        return false;
    }
    return true;
}

uint16_t TcpListener::port() const
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname gives the port the kernel chose for Listen with port 0; the result is 0 when
    // nothing listens.
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

bool TcpListener::Pending(int timeoutMs) const
{
    return fd_ >= 0 && readable(fd_, timeoutMs);
}

int TcpListener::Accept(int timeoutMs)
{
    if (!Pending(timeoutMs))
        return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string TcpRead(int fd, size_t n, int timeoutMs)
{
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < n && readable(fd, remaining_ms(deadline))) {
        char buf[512];
        // Asks for no more than is still missing, so no byte past `n` is taken from the socket.
        size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        // 0 means the peer closed and a negative value an error; either ends the read with what
        // came so far.
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

bool TcpPeerClosed(int fd, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (readable(fd, remaining_ms(deadline))) {
        char buf[512];
        // Only a recv of 0 or an error counts as closed, so a peer that keeps sending until the
        // deadline gives false.
        if (recv(fd, buf, sizeof buf, 0) <= 0)
            return true;
    }
    return false;
}

int TcpConnectFrom(const char* from, uint16_t port, int timeoutMs)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    // Binding to `from` with port 0 fixes the source address the box sees; `from` must be an
    // address of this host.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // connect is tried every 10 ms through WaitFor, so a listener that comes up within `timeoutMs`
    // is still reached.
    const bool connected =
        WaitFor([&] { return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; }, timeoutMs);
    if (!connected) {
        close(fd);
        return -1;
    }
    return fd;
}

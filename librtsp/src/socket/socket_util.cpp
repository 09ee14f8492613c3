// Socket helpers: waiting for data, reading an exact count and sending a whole
// text, each bounded by a time-out and optionally by the deadline of the
// exchange it belongs to. Re-entrant.
#include "librtsp/src/socket/socket_util.h"

#include "librtsp/src/common/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Longest single poll() while an abort hook is to be asked.
constexpr int kAbortSliceMs = 100;

// When `deadline` falls, its cut set at `cutAt` (0: not set).
uint64_t deadline_end(const socket_deadline_t* deadline, uint64_t cutAt)
{
    return cutAt != 0 ? std::min(deadline->at_ms, std::max(cutAt, deadline->cut_floor_ms)) : deadline->at_ms;
}

// poll() for `events` up to `timeoutMs` (none when negative), cut at the
// deadline; repeated on EINTR. >0 ready, 0 time-out (or deadline, or abort),
// -1 error. A deadline's cut, not set when the wait began, is waited on
// beside the socket; once set, it only brings the end forward (its
// descriptor stays signalled).
int wait_for(int socket, short events, int timeoutMs, const socket_deadline_t* deadline)
{
    constexpr uint64_t kNever = UINT64_MAX;
    const uint64_t end = timeoutMs >= 0 ? socket_clock_ms() + static_cast<uint64_t>(timeoutMs) : kNever;
    const bool asks = deadline && deadline->aborted;
    const socket_cut_t* cut = deadline ? deadline->cut : nullptr;
    for (;;) {
        if (asks && deadline->aborted())
            return 0;
        const uint64_t cutAt = cut ? cut->at_ms.load() : 0;
        const uint64_t until = deadline ? std::min(end, deadline_end(deadline, cutAt)) : end;
        uint64_t now = socket_clock_ms();
        int left = until == kNever ? -1
                   : now >= until  ? 0
                                   : static_cast<int>(std::min<uint64_t>(until - now, 1u << 30));
        int slice = !asks ? left : left < 0 ? kAbortSliceMs : std::min(left, kAbortSliceMs);
        struct pollfd pfd[2] = {{socket, events, 0}, {cut ? cut->fd : -1, POLLIN, 0}};
        int r = poll(pfd, cut && cutAt == 0 ? 2 : 1, slice);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return r;
        if (pfd[0].revents != 0)
            return 1;
        // The cut was set: the wait goes on to its new end.
        if (r > 0)
            continue;
        if (slice == left)
            return 0;
    }
}

} // namespace

uint64_t socket_clock_ms()
{
    return rtsp_monotonic_ms();
}

void socket_cut_set(socket_cut_t* cut, uint64_t at_ms)
{
    uint64_t unset = 0;
    if (!cut->at_ms.compare_exchange_strong(unset, at_ms))
        return;
    const uint64_t one = 1;
    // A full counter (never reached) still leaves the descriptor readable.
    ssize_t r = write(cut->fd, &one, sizeof(one));
    (void)r;
}

uint64_t socket_deadline_ms(const socket_deadline_t* deadline)
{
    return deadline_end(deadline, deadline->cut ? deadline->cut->at_ms.load() : 0);
}

int socket_wait_read(int socket, int timeoutMs)
{
    return socket_wait_read_until(socket, timeoutMs, nullptr);
}

int socket_wait_read_until(int socket, int timeoutMs, const socket_deadline_t* deadline)
{
    return wait_for(socket, POLLIN, timeoutMs, deadline);
}

int socket_recv_all(int socket, void* buffer, size_t count, int timeoutMs)
{
    return socket_recv_all_until(socket, buffer, count, timeoutMs, nullptr);
}

int socket_recv_all_until(int socket, void* buffer, size_t count, int timeoutMs, const socket_deadline_t* deadline)
{
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < count) {
        int w = socket_wait_read_until(socket, timeoutMs, deadline);
        if (w == 0)
            return RTSP_SOCKET_TIMED_OUT;
        if (w < 0)
            return w;
        ssize_t n = recv(socket, p + got, count - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return static_cast<int>(n);
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(count);
}

int socket_send_all_until(int socket, const void* data, size_t length, const socket_deadline_t* deadline)
{
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        int w = wait_for(socket, POLLOUT, -1, deadline);
        if (w == 0)
            return RTSP_SOCKET_TIMED_OUT;
        if (w < 0)
            return RTSP_ERROR;
        ssize_t n = send(socket, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0)
            return RTSP_ERROR;
        sent += static_cast<size_t>(n);
    }
    return static_cast<int>(length);
}

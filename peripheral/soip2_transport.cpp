// The connect and write-all routines of the TCP client links (see soip2.h),
// the link-sharing flags with the hand-over of the user port between the
// RS-232 client's side and the guest server (soip2_internal.h), and the form
// of serial data in log lines.
//
// The routines are stateless; any thread may call them. A write to a peer
// that has gone must come back as an error and never end the process:
// sockets are written with send(MSG_NOSIGNAL), so this holds whatever the
// process does with SIGPIPE; other descriptors (a serial port) are written
// with write().
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"

#include "core/main_log.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int CONNECT_TIMEOUT_MS = 2000;
constexpr int WRITABLE_TIMEOUT_MS = 1000;
constexpr int RETRIES_MAX = 5;
// TCP keep-alive: a peer that stays silent 5 s is probed once, 5 s later.
constexpr int KEEPALIVE_IDLE_SEC = 5;
constexpr int KEEPALIVE_INTERVAL_SEC = 5;
constexpr int KEEPALIVE_PROBES = 1;

// An error line names the step and a source line, and is followed by an
// empty line.
#define SOIP2_ERR(step, fmt, ...)                                                                                      \
    do {                                                                                                               \
        MAIN_Log_Printf("[%s]: [%s,%d]err " fmt, step, __LINE__, ##__VA_ARGS__);                                       \
        MAIN_Log_Printf("[%s]: \n");                                                                                   \
    } while (0)

void set_nodelay(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        SOIP2_ERR("SetNodelay", "setsockopt TCP_NODELAY\n");
}

void set_keepalive(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        SOIP2_ERR("SetKeepalive", "setsockopt SO_KEEPALIVE\n");
    int idle = KEEPALIVE_IDLE_SEC;
    int interval = KEEPALIVE_INTERVAL_SEC;
    int probes = KEEPALIVE_PROBES;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

bool set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        SOIP2_ERR("_nonblock_fd", "fcntl GET failed (%s)", strerror(errno));
        return false;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        SOIP2_ERR("_nonblock_fd", "fcntl SET failed (%s)", strerror(errno));
        return false;
    }
    return true;
}

// Waits until `fd` can be written: 1, or 0 on a time-out or failure (the
// sixth interrupted wait included).
bool wait_writable(int fd)
{
    for (int retries = 0;; ++retries) {
        pollfd p{fd, POLLOUT, 0};
        errno = 0;
        int ret = poll(&p, 1, WRITABLE_TIMEOUT_MS);
        if (ret > 0)
            return true;
        if (ret < 0 && errno == EINTR && retries < RETRIES_MAX) {
            MAIN_Log_Printf("[%s]: %s: ret %d errno %d EINTR %d\n", "fd_wait_writeable", ret, errno, EINTR);
            continue;
        }
        return false;
    }
}

ssize_t write_some(int fd, const uint8_t* pu8Data, size_t len)
{
    ssize_t n = send(fd, pu8Data, len, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(fd, pu8Data, len);
    return n;
}

} // namespace

int connect_to_host(const char* pszHost, int s32Port)
{
    MAIN_Log_Printf("[%s]: hostip %.31s port %d\n", pszHost != nullptr ? pszHost : "", s32Port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SOIP2_ERR("connect_to_host", "Error on create TCP socket %d", fd);
        return fd;
    }
    set_nodelay(fd);
    set_keepalive(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(s32Port));
    // The address came from an answer on the network: a text that is no
    // address fails here instead of becoming the broadcast address.
    if (pszHost == nullptr || inet_pton(AF_INET, pszHost, &addr.sin_addr) != 1) {
        SOIP2_ERR("connect_to_host", "error connecting %s", "not an IPv4 address");
        close(fd);
        return -1;
    }
    if (!set_nonblock(fd)) {
        close(fd);
        return -1;
    }
    errno = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return fd;
    if (errno != EINPROGRESS) {
        SOIP2_ERR("connect_to_host", "error connecting %s", strerror(errno));
        close(fd);
        return -1;
    }
    // poll rather than select: a descriptor number above FD_SETSIZE would
    // overrun an fd_set.
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int ret = poll(&p, 1, CONNECT_TIMEOUT_MS);
        if (ret > 0)
            break;
        if (ret == 0) {
            SOIP2_ERR("connect_to_host", "Timeout in select()");
            close(fd);
            return -2;
        }
        if (errno == EINTR) {
            SOIP2_ERR("connect_to_host", "EINTR?");
            continue;
        }
        SOIP2_ERR("connect_to_host", "Error connecting %s", strerror(errno));
        close(fd);
        return -1;
    }
    int pending = 0;
    socklen_t len = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len) != 0) {
        SOIP2_ERR("connect_to_host", "Error in getsockopt() %s", strerror(errno));
        close(fd);
        return -1;
    }
    if (pending != 0) {
        SOIP2_ERR("connect_to_host", "Error in delayed connection() %s", strerror(pending));
        close(fd);
        return -pending;
    }
    return fd;
}

int write_timedwait(int s32Fd, const uint8_t* pu8Data, int s32Len)
{
    if (s32Len <= 0)
        return s32Len;
    const uint8_t* p = pu8Data;
    size_t remaining = static_cast<size_t>(s32Len);
    while (remaining > 0) {
        if (!wait_writable(s32Fd))
            return -1;
        ssize_t n = 0;
        for (int retries = 0;; ++retries) {
            errno = 0;
            n = write_some(s32Fd, p, remaining);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN) || retries >= RETRIES_MAX)
                break;
            MAIN_Log_Printf("[%s]: %s: n %d errno %d EAGAIN %d EINTR %d\n", "write_timedwait", static_cast<int>(n),
                            errno, EAGAIN, EINTR);
        }
        if (n <= 0)
            return -1;
        p += n;
        remaining -= static_cast<size_t>(n);
    }
    return s32Len;
}

int Tcp_Send(int s32Fd, const uint8_t* pu8Data, int s32Len)
{
    return write_timedwait(s32Fd, pu8Data, s32Len);
}

int soip2_write(int32_t s32Fd, const uint8_t* pu8Data, int32_t s32Len)
{
    return write_timedwait(s32Fd, pu8Data, s32Len);
}

// ---- the user port's one reader ----

std::atomic<int32_t> g_bUartGuest{0};
std::atomic<int32_t> g_bIrGuestMode{0};

namespace {

// 1 while the client's side reads nothing from the user port.
std::atomic<int32_t> s_bClientAway{1};

} // namespace

bool MAIN_UartShare_ClientMayRead(void)
{
    if (g_bUartGuest.load() == 0) {
        s_bClientAway.store(0);
        // A guest that came meanwhile has seen the mark, or is seen here.
        if (g_bUartGuest.load() == 0)
            return true;
    }
    s_bClientAway.store(1);
    return false;
}

void MAIN_UartShare_ClientAway(void)
{
    s_bClientAway.store(1);
}

bool MAIN_UartShare_GuestMayRead(void)
{
    return g_bUartGuest.load() == 1 && s_bClientAway.load() == 1;
}

void MAIN_Soip2_HexText(const uint8_t* pu8Data, int32_t s32Len, char* pszOut, size_t uSize)
{
    constexpr int32_t kShown = 16;
    if (uSize == 0)
        return;
    int n = snprintf(pszOut, uSize, "%d bytes:", s32Len);
    for (int32_t i = 0; i < s32Len && i < kShown && n > 0 && static_cast<size_t>(n) < uSize; ++i)
        n += snprintf(pszOut + n, uSize - static_cast<size_t>(n), " %02x", pu8Data[i]);
    if (s32Len > kShown && n > 0 && static_cast<size_t>(n) < uSize)
        snprintf(pszOut + n, uSize - static_cast<size_t>(n), " ...");
}

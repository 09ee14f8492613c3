// The HTTP client toward the encoder's web interface (see http_client.h).
//
// Runs on whatever thread calls it; it keeps no state of its own. The stream
// state and the encoder's address come through the stream getter record, as
// the playback sits above system/. Each request owns its socket (HOST_Fd) for
// the one exchange and closes it on every path.
//
// Waits use poll() rather than select(), so that a descriptor number above
// FD_SETSIZE cannot overrun a set. A request has one deadline for the whole
// exchange (connect, send and receive): each step waits no longer than its
// own time-out and never past that deadline, so a peer that trickles cannot
// hold the caller longer than the sum of the steps.
//
// The primitives print their failures with printf, the requests log with the
// system's log line: both as the encoder-side tools expect to read them.
#include "system/http_client.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/stream_getters.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutSec = 1;
constexpr int kExchangeTimeoutSec = 2;
// Stream state from which a stream URL (and so the encoder's address) is
// known: sync, start and run.
constexpr int32_t kStreamStateSync = 3;
constexpr int kEdidBufSize = 2052;
constexpr int kQueryBufSize = 1024;
constexpr int kSendRetries = 10;
constexpr int kFrameLen = 18;
// The text the encoder answers with: "hex(" and 18 hex values.
constexpr char kHexTag[] = "hex";

Clock::time_point after_sec(int s32Sec)
{
    return Clock::now() + std::chrono::seconds(s32Sec < 0 ? 0 : s32Sec);
}

// Waits for `events` on `fd` until `deadline`: 1 ready, 0 time-out, -1 error
// (errno set). An interrupted wait goes on with the time that is left.
int wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pfd{fd, events, 0};
        const int n = poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n;
        return (pfd.revents & (events | POLLERR | POLLHUP)) != 0 ? 1 : 0;
    }
}

void sleep_ms(long ms)
{
    timespec ts{0, ms * 1000 * 1000};
    nanosleep(&ts, nullptr);
}

int connect_until(const char* pszIp, unsigned int u32Port, Clock::time_point deadline)
{
    HOST_Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        printf("socket error:%d %s\n", errno, strerror(errno));
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(u32Port));
    if (inet_pton(AF_INET, pszIp, &addr.sin_addr) != 1) {
        printf("ip:%s inet_pton error:%d %s\n", pszIp, errno, strerror(errno));
        return -1;
    }
    const int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        perror("Setting SO_REUSEADDR error");
    const int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        printf("fcntl error:%d %s\n", errno, strerror(errno));
        return -1;
    }
    bool bConnected = false;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        bConnected = true;
    } else if (errno != EINPROGRESS) {
        printf("connect error:%d %s\n", errno, strerror(errno));
    } else {
        const int ready = wait_for(fd.get(), POLLIN | POLLOUT, deadline);
        if (ready < 0) {
            printf("select error:%d %s,Sockfd=%d\n", errno, strerror(errno), fd.get());
        } else if (ready == 0) {
            printf("connect timeout. error:%d %s\n", errno, strerror(errno));
        } else {
            int soError = 0;
            socklen_t len = sizeof soError;
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
                printf("getsockopt SO_ERROR=%d errno:%d %s\n", soError, errno, strerror(errno));
            else
                bConnected = true;
        }
    }
    if (fcntl(fd.get(), F_SETFL, flags) < 0 || !bConnected)
        return -1;
    return fd.release();
}

int send_until(int s32Fd, const char* pData, int s32Len, Clock::time_point deadline)
{
    if (wait_for(s32Fd, POLLOUT, deadline) != 1) {
        printf("select error:%d %s", errno, strerror(errno));
        return -1;
    }
    int s32Sent = 0;
    int s32Failures = 0;
    while (s32Sent < s32Len) {
        errno = 0;
        // Not blocking: a full send buffer is one of the short retries, so
        // the caller's deadline holds.
        const ssize_t n = send(s32Fd, pData + s32Sent, static_cast<size_t>(s32Len - s32Sent),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            s32Sent += static_cast<int>(n);
            continue;
        }
        const bool bRetry = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (!bRetry || ++s32Failures >= kSendRetries || Clock::now() >= deadline) {
            printf("send error:%d %s", errno, strerror(errno));
            return -1;
        }
        sleep_ms(5);
    }
    return 0;
}

int recv_until(int s32Fd, char* pBuf, int s32Size, Clock::time_point deadline)
{
    if (wait_for(s32Fd, POLLIN, deadline) != 1) {
        printf("select error:%d %s", errno, strerror(errno));
        return -1;
    }
    const ssize_t n = recv(s32Fd, pBuf, static_cast<size_t>(s32Size), MSG_DONTWAIT);
    if (n <= 0) {
        printf("recv error:%d %s", errno, strerror(errno));
        return -1;
    }
    return static_cast<int>(n);
}

// The earlier of a step's own time-out and the exchange's deadline.
Clock::time_point step_deadline(int s32Sec, Clock::time_point exchange)
{
    const Clock::time_point own = after_sec(s32Sec);
    return own < exchange ? own : exchange;
}

// The deadline of a whole exchange: connect, send and receive.
Clock::time_point exchange_deadline()
{
    return after_sec(kConnectTimeoutSec + 2 * kExchangeTimeoutSec);
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads "(v,v,...)" after the tag in the way a scanf of "hex(%x,%x,...)"
// would: values stop at the first text that does not fit, those not reached
// stay 0, and only the low 8 bits of each count. Never reads past `pEnd`.
void parse_reply(const char* p, const char* pEnd, uint8_t (&au8Frame)[kFrameLen])
{
    memset(au8Frame, 0, sizeof au8Frame);
    if (p >= pEnd || *p != '(')
        return;
    ++p;
    for (int i = 0; i < kFrameLen; ++i) {
        if (i > 0) {
            if (p >= pEnd || *p != ',')
                return;
            ++p;
        }
        while (p < pEnd && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
            ++p;
        if (pEnd - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && is_hex_digit(p[2]))
            p += 2;
        if (p >= pEnd || !is_hex_digit(*p))
            return;
        unsigned int u32Value = 0;
        for (; p < pEnd && is_hex_digit(*p); ++p) {
            const char c = *p;
            const unsigned int d = c <= '9' ? static_cast<unsigned int>(c - '0')
                                            : static_cast<unsigned int>((c | 0x20) - 'a' + 10);
            u32Value = (u32Value << 4) | d; // only the low 8 bits are kept
        }
        au8Frame[i] = static_cast<uint8_t>(u32Value & 0xFF);
    }
}

} // namespace

int Http_Connect(const char* pszIp, unsigned int u32Port)
{
    return connect_until(pszIp, u32Port, after_sec(kConnectTimeoutSec));
}

int Http_BuildPost(char* pszBuf, const char* pszTarget, const char* pBody, int s32BodyLen)
{
    const int s32Body = s32BodyLen > 0 ? s32BodyLen : 0;
    // The encoder's web interface expects this fixed host, whatever the
    // target's address.
    int s32Len = sprintf(pszBuf,
                         "%s %s HTTP/1.1\r\n"
                         "Host: 192.168.3.222\r\n"
                         "Accept: */*\r\n"
                         "Content-Type: application/octet-stream\r\n"
                         "Content-Length: %d\r\n"
                         "\r\n",
                         "POST", pszTarget, s32Body);
    if (s32Body > 0) {
        memcpy(pszBuf + s32Len, pBody, static_cast<size_t>(s32Body));
        s32Len += s32Body;
    }
    return s32Len;
}

int Http_Send(int s32Fd, const char* pData, int s32Len, int s32TimeoutSec)
{
    return send_until(s32Fd, pData, s32Len, after_sec(s32TimeoutSec));
}

int Http_Recv(int s32Fd, char* pBuf, int s32Size, int s32TimeoutSec)
{
    return recv_until(s32Fd, pBuf, s32Size, after_sec(s32TimeoutSec));
}

int MAIN_HttpClinet_EdidData(const uint8_t* pu8Edid, int s32Len)
{
    static const char kTarget[] = "/cgi-bin/edid_data?cmd=55";
    MAIN_Log_Printf("[%s]: MAIN_HttpClinet_EdidData,1\n");
    if (MAIN_StreamGetters_StreamState() < kStreamStateSync || MAIN_StreamGetters_StreamOk() == 0)
        return 0;
    // Request line, the fixed lines and a four-digit Content-Length line: the
    // request fills the buffer with 1913 EDID bytes.
    const int s32Head = static_cast<int>(strlen("POST  HTTP/1.1\r\n") + sizeof kTarget - 1) + 74 +
                        static_cast<int>(strlen("Content-Length: 0000\r\n\r\n"));
    if (s32Len < 0 || s32Len > kEdidBufSize - s32Head || (s32Len > 0 && pu8Edid == nullptr))
        return -1;
    const Clock::time_point exchange = exchange_deadline();
    char azIp[32];
    MAIN_StreamGetters_RemoteIp(azIp, sizeof azIp);
    MAIN_Log_Printf("[%s]: MAIN_HttpClinet_EdidData,2\n");
    HOST_Fd fd(connect_until(azIp, 80, step_deadline(kConnectTimeoutSec, exchange)));
    if (!fd)
        return -1;
    MAIN_Log_Printf("[%s]: MAIN_HttpClinet_EdidData,3\n");
    char azBuf[kEdidBufSize];
    const int s32Req = Http_BuildPost(azBuf, kTarget, reinterpret_cast<const char*>(pu8Edid), s32Len);
    if (send_until(fd.get(), azBuf, s32Req, step_deadline(kExchangeTimeoutSec, exchange)) != 0)
        return -1;
    MAIN_Log_Printf("[%s]: MAIN_HttpClinet_EdidData,4\n");
    return 0;
}

int MAIN_get_hdcp_state(int* ps32State, int* ps32Mode)
{
    if (MAIN_StreamGetters_StreamOk() == 0) {
        MAIN_Log_Printf("[%s]: 1\n");
        return -1;
    }
    uint8_t au8Query[kFrameLen] = {'P', 'V', 'T', 0xD5, 0xF2};
    au8Query[kFrameLen - 1] = MAIN_CheckSum8(au8Query, kFrameLen - 1);
    char azTarget[128];
    int s32TargetLen = snprintf(azTarget, sizeof azTarget, "/cgi-bin/submit?cmd=hex(");
    for (int i = 0; i < kFrameLen; ++i)
        s32TargetLen += snprintf(azTarget + s32TargetLen, sizeof azTarget - static_cast<size_t>(s32TargetLen),
                                 i + 1 < kFrameLen ? "%02x," : "%02x)", au8Query[i]);

    const Clock::time_point exchange = exchange_deadline();
    char azIp[32];
    MAIN_StreamGetters_RemoteIp(azIp, sizeof azIp);
    HOST_Fd fd(connect_until(azIp, 80, step_deadline(kConnectTimeoutSec, exchange)));
    if (!fd) {
        MAIN_Log_Printf("[%s]: Http_Connect err!\n");
        return -1;
    }
    char azBuf[kQueryBufSize];
    const int s32Req = Http_BuildPost(azBuf, azTarget, azTarget, s32TargetLen);
    if (send_until(fd.get(), azBuf, s32Req, step_deadline(kExchangeTimeoutSec, exchange)) != 0) {
        MAIN_Log_Printf("[%s]: Http_Send err!\n");
        return -1;
    }
    memset(azBuf, 0, sizeof azBuf);
    const int s32Got = recv_until(fd.get(), azBuf, kQueryBufSize - 1, step_deadline(kExchangeTimeoutSec, exchange));
    if (s32Got < 0) {
        MAIN_Log_Printf("[%s]: Http_Recv err!\n");
        return -1;
    }
    const char* const pEnd = azBuf + s32Got;
    const void* pTag = memmem(azBuf, static_cast<size_t>(s32Got), kHexTag, sizeof kHexTag - 1);
    if (pTag == nullptr)
        return -1;
    uint8_t au8Reply[kFrameLen];
    parse_reply(static_cast<const char*>(pTag) + sizeof kHexTag - 1, pEnd, au8Reply);
    fd.reset();
    if (memcmp(au8Reply, "PVT", 3) != 0) {
        MAIN_Log_Printf("[%s]: 2\n");
        return -1;
    }
    if (au8Reply[3] != 0xD5 || au8Reply[4] != 0xF2) {
        MAIN_Log_Printf("[%s]: 3\n");
        return -1;
    }
    *ps32State = au8Reply[5];
    *ps32Mode = au8Reply[6];
    MAIN_Log_Printf("[%s]: %s: hdcpstate %d, hdcpmode %d\n", "MAIN_get_hdcp_state", *ps32State, *ps32Mode);
    return 0;
}

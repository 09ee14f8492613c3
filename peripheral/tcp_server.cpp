// The TCP server library (see tcp_server.h).
//
// The single server: thread "TcpSrvThread" owns g_stTcpServerFds, the
// readers of its connections and their deadlines (a record checked to be
// touched by that thread alone while it runs: the callback and the sends it
// makes run there). Start and stop run on the caller's thread under
// s_ThreadMutex. One pass: poll the listener and every client (up to a
// second, or until the nearest message deadline), accept, read what came and
// hand every whole message to the callback, close connections whose message
// stalled for more than a second. A failed wait closes everything and opens
// the listener again, so that the server never stays down; while the box
// interface has no address the thread waits for one.
//
// The message reader keeps the header and the payload state of each
// connection between reads, so segmentation never loses or misreads bytes and
// a payload is never read as headers. It was rejected to read a header and
// then wait for the payload on that one connection (the server would stall
// for every client while one sends slowly) and to drop a short header's bytes
// (the next read would start inside a message).
//
// The "_2" routines touch only what their caller passes.
#include "peripheral/tcp_server.h"

#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "platform/host_net.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

// A line printed straight to standard output, as the library's error lines
// are: the routine and a source line, then an empty line. Rate-limited per
// call site.
#define TCPSRV_ERR(fn, fmt, ...)                                                                                       \
    do {                                                                                                               \
        static MAIN_LOG_LIMIT_S s_stLimit;                                                                             \
        if (MAIN_Log_Admit(&s_stLimit)) {                                                                              \
            printf("[%s,%d]err " fmt "\n", fn, __LINE__, ##__VA_ARGS__);                                               \
            fflush(stdout);                                                                                            \
        }                                                                                                              \
    } while (0)

namespace {

constexpr int WAIT_MS = 1000;
constexpr int64_t MESSAGE_GAP_MS = 1000;
constexpr int NO_ADDRESS_PAUSE_MS = 100;
constexpr int KEEPALIVE_IDLE_SEC = 5;
constexpr int KEEPALIVE_INTERVAL_SEC = 5;
constexpr int KEEPALIVE_PROBES = 1;
constexpr size_t READ_CHUNK = 8192;

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void set_options(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        TCPSRV_ERR("SetNodelay", "setsockopt TCP_NODELAY\n");
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        TCPSRV_ERR("SetKeepalive", "setsockopt SO_KEEPALIVE\n");
    int idle = KEEPALIVE_IDLE_SEC;
    int interval = KEEPALIVE_INTERVAL_SEC;
    int probes = KEEPALIVE_PROBES;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// ---- the single server's state ----

struct Server {
    MAIN_RankedMutex mutex{MAIN_LockRank::THREAD_CONTROL, "TcpSrvThread start"};
    pthread_t thread{};
    bool bStarted = false; // under mutex
    std::atomic<int32_t> bRun{0};
    std::atomic<int32_t> s32Port{0};
    std::atomic<int32_t> s32ListenPort{0};
    std::atomic<TCPSRV_PROC_CB> pfnProc{nullptr};
};
Server s_server;

TCPSRV_FDS_S g_stTcpServerFds{};
// Per connection, the reader and the time by which its message must go on.
std::unique_ptr<TCPSRV_READER_S> s_apReader[TCPSRV_FDS_MAX];
int64_t s_as64Deadline[TCPSRV_FDS_MAX];
MAIN_ThreadOwner s_stOwner{"TCP server connections"};

void clear_server_state()
{
    TCPSRV_SetClear(&g_stTcpServerFds.stSet);
    g_stTcpServerFds.s32MaxFd = -1;
    g_stTcpServerFds.s32ListenFd = -1;
    memset(g_stTcpServerFds.au32Peer, 0, sizeof g_stTcpServerFds.au32Peer);
    for (auto& reader : s_apReader)
        reader.reset();
    memset(s_as64Deadline, 0, sizeof s_as64Deadline);
}

void close_all()
{
    for (int32_t fd = 0; fd <= g_stTcpServerFds.s32MaxFd; ++fd) {
        if (fd != g_stTcpServerFds.s32ListenFd && TCPSRV_SetHas(&g_stTcpServerFds.stSet, fd))
            close(fd);
    }
    if (g_stTcpServerFds.s32ListenFd >= 0)
        close(g_stTcpServerFds.s32ListenFd);
    clear_server_state();
}

// Opens the listener, waiting while the box interface has no address; false
// when it cannot be made for another reason or the server is stopped.
bool open_listener()
{
    for (;;) {
        if (s_server.bRun.load() == 0)
            return false;
        int fd = host_start_listen(s_server.s32Port.load());
        if (fd >= 0) {
            sockaddr_in stAddr{};
            socklen_t len = sizeof stAddr;
            if (getsockname(fd, reinterpret_cast<sockaddr*>(&stAddr), &len) == 0)
                s_server.s32ListenPort = ntohs(stAddr.sin_port);
            g_stTcpServerFds.s32ListenFd = fd;
            TCPSRV_SetAdd(&g_stTcpServerFds.stSet, fd);
            g_stTcpServerFds.s32MaxFd = std::max(g_stTcpServerFds.s32MaxFd, fd);
            return true;
        }
        if (errno != EADDRNOTAVAIL && errno != ENODEV)
            return false;
        poll(nullptr, 0, NO_ADDRESS_PAUSE_MS);
    }
}

void new_connection()
{
    TCPSRV_FDS_S& s = g_stTcpServerFds;
    int fd = new_connection_2(s.s32ListenFd, &s.s32MaxFd, &s.stSet, s.au32Peer);
    if (fd < 0)
        return;
    // The old connections of this address were closed by new_connection_2:
    // their readers go too.
    for (int32_t old = 0; old < TCPSRV_FDS_MAX; ++old) {
        if (s_apReader[old] && s.au32Peer[old] == 0 && old != fd) {
            s_apReader[old].reset();
            s_as64Deadline[old] = 0;
        }
    }
    s_apReader[fd].reset(new (std::nothrow) TCPSRV_READER_S());
    if (!s_apReader[fd]) {
        remove_connection_2(fd, &s.s32MaxFd, &s.stSet, s.au32Peer);
        return;
    }
    s_as64Deadline[fd] = 0;
    TCPSRV_SetAdd(&s.stSet, fd);
    s.s32MaxFd = std::max(s.s32MaxFd, fd);
    MAIN_Log_Limited("[%s]: new client connection on socket %d! (%s)\n", fd, strerror(errno));
}

// Hands every whole message of what was read to the callback; false when the
// connection was closed meanwhile.
bool deliver(int32_t fd, const uint8_t* pu8Data, int32_t s32Len)
{
    while (s32Len > 0) {
        TCPSRV_READER_S* reader = s_apReader[fd].get();
        if (reader == nullptr || g_stTcpServerFds.au32Peer[fd] == 0)
            return false;
        int32_t s32Used = 0;
        TCPSRV_READ_E enRead = TcpServer_ReadMessage(reader, pu8Data, s32Len, &s32Used);
        pu8Data += s32Used;
        s32Len -= s32Used;
        switch (enRead) {
        case TCPSRV_READ_MORE:
            break;
        case TCPSRV_READ_MESSAGE: {
            TCPSRV_PROC_CB pfn = s_server.pfnProc.load();
            if (pfn != nullptr)
                pfn(fd, reader->u8Type, reader->au8Payload, reader->s32Len);
            break;
        }
        case TCPSRV_READ_BAD_HEAD:
            TCPSRV_ERR("ThreadProc", "socket %d: a message must begin with '$', closed", fd);
            remove_connection(fd);
            return false;
        case TCPSRV_READ_TOO_LONG:
            TCPSRV_ERR("ThreadProc", "socket %d: message length %d above %d, closed", fd, reader->s32Len,
                       TCPSRV_PAYLOAD_MAX);
            remove_connection(fd);
            return false;
        }
    }
    return true;
}

void serve(int32_t fd, int64_t s64Now)
{
    uint8_t au8Buf[READ_CHUNK];
    errno = 0;
    ssize_t n = recv(fd, au8Buf, sizeof au8Buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        TCPSRV_ERR("ThreadProc", "socket read failed! (%d)(%s)", errno, n == 0 ? "closed by the peer" : strerror(errno));
        remove_connection(fd);
        return;
    }
    if (!deliver(fd, au8Buf, static_cast<int32_t>(n)))
        return;
    s_as64Deadline[fd] = TcpServer_ReaderPartial(s_apReader[fd].get()) ? s64Now + MESSAGE_GAP_MS : 0;
}

// Closes the connections whose message stalled; the time of the nearest
// deadline left, or 0.
int64_t check_deadlines(int64_t s64Now)
{
    int64_t s64Next = 0;
    for (int32_t fd = 0; fd <= g_stTcpServerFds.s32MaxFd; ++fd) {
        if (s_as64Deadline[fd] == 0)
            continue;
        if (s64Now >= s_as64Deadline[fd]) {
            TCPSRV_ERR("ThreadProc", "socket %d: no more of the message for a second, closed", fd);
            remove_connection(fd);
            continue;
        }
        if (s64Next == 0 || s_as64Deadline[fd] < s64Next)
            s64Next = s_as64Deadline[fd];
    }
    return s64Next;
}

void* ThreadProc(void*)
{
    prctl(PR_SET_NAME, "TcpSrvThread");
    s_stOwner.Claim();
    clear_server_state();
    if (!open_listener()) {
        s_stOwner.Release();
        return nullptr;
    }
    static pollfd s_astFds[TCPSRV_FDS_MAX]; // this thread's alone
    uint32_t u32AddrSeen = 0; // no setting of the box interface counted yet
    int64_t s64Next = 0;
    while (s_server.bRun.load() != 0) {
        int64_t s64Now = now_ms();
        int s32Wait = WAIT_MS;
        if (s64Next != 0)
            s32Wait = static_cast<int>(std::clamp<int64_t>(s64Next - s64Now, 0, WAIT_MS));
        const int32_t nFds =
            TCPSRV_SetPoll(&g_stTcpServerFds.stSet, g_stTcpServerFds.s32MaxFd, s_astFds, TCPSRV_FDS_MAX);
        int s32Ready = poll(s_astFds, static_cast<nfds_t>(nFds), s32Wait);
        if (s32Ready < 0 && errno == EINTR)
            continue;
        if (s32Ready < 0) {
            TCPSRV_ERR("ThreadProc", "Client-select() error lol! (%s)", strerror(errno));
            close_all();
            if (!open_listener())
                break;
            continue;
        }
        s64Now = now_ms();
        // The listener follows a new address of the box (within a wait).
        HOST_ListenFollow(g_stTcpServerFds.s32ListenFd, "eth0", &u32AddrSeen);
        for (int32_t i = 0; i < nFds && s32Ready > 0; ++i) {
            if (s_astFds[i].revents == 0)
                continue;
            const int32_t fd = s_astFds[i].fd;
            if (fd == g_stTcpServerFds.s32ListenFd)
                new_connection();
            else if (g_stTcpServerFds.au32Peer[fd] != 0)
                serve(fd, s64Now);
        }
        s64Next = check_deadlines(now_ms());
    }
    close_all();
    s_server.s32ListenPort = 0;
    s_stOwner.Release();
    return nullptr;
}

} // namespace

// ---- the message reader ----

TCPSRV_READ_E TcpServer_ReadMessage(TCPSRV_READER_S* r, const uint8_t* pu8Data, int32_t s32Len, int32_t* ps32Used)
{
    *ps32Used = 0;
    if (r->u8State == TCPSRV_READER_READY)
        TcpServer_ReaderReset(r); // the last message was handed on
    if (r->u8State == TCPSRV_READER_REFUSED)
        return r->s32HeadGot == 1 ? TCPSRV_READ_BAD_HEAD : TCPSRV_READ_TOO_LONG;
    int32_t s32Pos = 0;
    while (r->s32HeadGot < TCPSRV_HEAD_LEN && s32Pos < s32Len) {
        r->au8Head[r->s32HeadGot++] = pu8Data[s32Pos++];
        if (r->s32HeadGot == 1 && r->au8Head[0] != TCPSRV_MAGIC) {
            r->u8State = TCPSRV_READER_REFUSED;
            *ps32Used = s32Pos;
            return TCPSRV_READ_BAD_HEAD;
        }
    }
    if (r->s32HeadGot < TCPSRV_HEAD_LEN) {
        *ps32Used = s32Pos;
        return TCPSRV_READ_MORE;
    }
    if (r->s32Got == 0) {
        r->u8Type = r->au8Head[1];
        r->s32Len = r->au8Head[2] | r->au8Head[3] << 8;
        if (r->s32Len > TCPSRV_PAYLOAD_MAX) {
            r->u8State = TCPSRV_READER_REFUSED;
            *ps32Used = s32Pos;
            return TCPSRV_READ_TOO_LONG;
        }
    }
    const int32_t s32Take = std::min(r->s32Len - r->s32Got, s32Len - s32Pos);
    memcpy(r->au8Payload + r->s32Got, pu8Data + s32Pos, static_cast<size_t>(s32Take));
    r->s32Got += s32Take;
    s32Pos += s32Take;
    *ps32Used = s32Pos;
    if (r->s32Got < r->s32Len)
        return TCPSRV_READ_MORE;
    r->u8State = TCPSRV_READER_READY;
    return TCPSRV_READ_MESSAGE;
}

void TcpServer_ReaderReset(TCPSRV_READER_S* pstReader)
{
    pstReader->u8State = TCPSRV_READER_READING;
    pstReader->s32HeadGot = 0;
    pstReader->s32Len = 0;
    pstReader->s32Got = 0;
}

bool TcpServer_ReaderPartial(const TCPSRV_READER_S* pstReader)
{
    if (pstReader == nullptr || pstReader->u8State != TCPSRV_READER_READING)
        return false;
    return pstReader->s32HeadGot > 0;
}

// ---- sets ----

void TCPSRV_SetClear(TCPSRV_SET_S* pstSet)
{
    memset(pstSet->abIn, 0, sizeof pstSet->abIn);
}

bool TCPSRV_SetAdd(TCPSRV_SET_S* pstSet, int32_t s32Fd)
{
    if (s32Fd < 0 || s32Fd >= TCPSRV_FDS_MAX)
        return false;
    pstSet->abIn[s32Fd] = 1;
    return true;
}

void TCPSRV_SetDel(TCPSRV_SET_S* pstSet, int32_t s32Fd)
{
    if (s32Fd >= 0 && s32Fd < TCPSRV_FDS_MAX)
        pstSet->abIn[s32Fd] = 0;
}

bool TCPSRV_SetHas(const TCPSRV_SET_S* pstSet, int32_t s32Fd)
{
    return s32Fd >= 0 && s32Fd < TCPSRV_FDS_MAX && pstSet->abIn[s32Fd] != 0;
}

int32_t TCPSRV_SetPoll(const TCPSRV_SET_S* pstSet, int32_t s32MaxFd, struct pollfd* astFds, int32_t s32Max)
{
    int32_t n = 0;
    for (int32_t fd = 0; fd <= s32MaxFd && fd < TCPSRV_FDS_MAX && n < s32Max; ++fd) {
        if (pstSet->abIn[fd] != 0)
            astFds[n++] = pollfd{fd, POLLIN, 0};
    }
    return n;
}

// ---- the single server ----

int TcpServer_Init(void)
{
    s_server.s32Port = 0;
    s_server.pfnProc = nullptr;
    return 0;
}

int TcpServer_Deinit(void)
{
    return 0;
}

int TcpServer_RegisterProc(TCPSRV_PROC_CB pfnProc)
{
    s_server.pfnProc = pfnProc;
    return 0;
}

int TcpServer_Start(int32_t s32Port)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_server.mutex);
    if (s_server.bStarted)
        return 0;
    s_server.s32Port = s32Port;
    s_server.bRun = 1;
    if (pthread_create(&s_server.thread, nullptr, ThreadProc, nullptr) != 0) {
        s_server.bRun = 0;
        MAIN_Log_Printf("[%s]: Telnet: telnet_starting.......err!\n");
        return -1;
    }
    s_server.bStarted = true;
    return 0;
}

int TcpServer_Stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_server.mutex);
    if (!s_server.bStarted)
        return 0;
    s_server.bRun = 0;
    pthread_join(s_server.thread, nullptr);
    s_server.bStarted = false;
    return 0;
}

int32_t TcpServer_Port(void)
{
    return s_server.s32ListenPort.load();
}

int do_send_out(int32_t s32Fd, const uint8_t* pu8Data, int32_t s32Len)
{
    s_stOwner.Check();
    if (write_timedwait(s32Fd, pu8Data, s32Len) == s32Len)
        return 0;
    TCPSRV_ERR("do_send_out", "socket write failed! (%s), remove connection..", strerror(errno));
    remove_connection(s32Fd);
    return -1;
}

int do_broadcast(const uint8_t* pu8Data, int32_t s32Len)
{
    s_stOwner.Check();
    int s32Written = 0;
    for (int32_t fd = 0; fd <= g_stTcpServerFds.s32MaxFd; ++fd) {
        if (fd == g_stTcpServerFds.s32ListenFd || !TCPSRV_SetHas(&g_stTcpServerFds.stSet, fd) ||
            g_stTcpServerFds.au32Peer[fd] == 0)
            continue;
        if (write_timedwait(fd, pu8Data, s32Len) == s32Len) {
            ++s32Written;
            continue;
        }
        TCPSRV_ERR("do_broadcast", "socket write failed! (%s), remove connection..", strerror(errno));
        remove_connection(fd);
    }
    return s32Written;
}

int remove_connection(int32_t s32Fd)
{
    s_stOwner.Check();
    if (s32Fd < 0 || s32Fd >= TCPSRV_FDS_MAX)
        return -1;
    if (s32Fd == g_stTcpServerFds.s32MaxFd)
        g_stTcpServerFds.s32MaxFd = s32Fd - 1;
    s_apReader[s32Fd].reset();
    s_as64Deadline[s32Fd] = 0;
    TCPSRV_SetDel(&g_stTcpServerFds.stSet, s32Fd);
    g_stTcpServerFds.au32Peer[s32Fd] = 0;
    close(s32Fd);
    return 0;
}

// ---- a server that keeps its own set ----

int host_start_listen(int32_t s32Port)
{
    if (s32Port < 0 || s32Port > 0xffff) {
        errno = EINVAL;
        return -1;
    }
    int fd = HOST_ListenSocket("eth0", SOCK_STREAM, static_cast<uint16_t>(s32Port));
    if (fd < 0) {
        const int s32Errno = errno;
        // While the interface has no address the caller waits: no line.
        if (s32Errno != EADDRNOTAVAIL && s32Errno != ENODEV)
            TCPSRV_ERR("host_start_listen", "Error on bind %s", strerror(s32Errno));
        errno = s32Errno;
        return -1;
    }
    set_options(fd);
    return fd;
}

int new_connection_2(int32_t s32ListenFd, int32_t* ps32MaxFd, TCPSRV_SET_S* pstSet, uint32_t* pu32Peers)
{
    sockaddr_in stPeer{};
    socklen_t len = sizeof stPeer;
    int fd = accept4(s32ListenFd, reinterpret_cast<sockaddr*>(&stPeer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        TCPSRV_ERR("new_connection_2", "client-accept() error! (%s)", strerror(errno));
        return -1;
    }
    // The peer table has 1024 entries: a descriptor beyond it cannot be kept.
    if (fd >= TCPSRV_FDS_MAX) {
        close(fd);
        MAIN_Log_Limited("[%s]: %s: descriptor %d beyond the peer table, connection closed\n", "new_connection_2",
                         fd);
        return -1;
    }
    const uint32_t u32Peer = stPeer.sin_addr.s_addr;
    for (int32_t old = 0; old <= *ps32MaxFd && old < TCPSRV_FDS_MAX; ++old) {
        if (old != fd && pu32Peers[old] != 0 && pu32Peers[old] == u32Peer)
            remove_connection_2(old, ps32MaxFd, pstSet, pu32Peers);
    }
    // 0 means "no peer": a peer at 0.0.0.0 cannot connect, so this holds.
    pu32Peers[fd] = u32Peer != 0 ? u32Peer : 1;
    return fd;
}

int do_send_out_2(int32_t s32Len, const uint8_t* pu8Data, int32_t s32Fd, int32_t* ps32MaxFd, TCPSRV_SET_S* pstSet,
                  uint32_t* pu32Peers)
{
    if (write_timedwait(s32Fd, pu8Data, s32Len) == s32Len)
        return 1;
    TCPSRV_ERR("do_send_out_2", "socket write failed! (%s), remove connection..", strerror(errno));
    remove_connection_2(s32Fd, ps32MaxFd, pstSet, pu32Peers);
    return 0;
}

int remove_connection_2(int32_t s32Fd, int32_t* ps32MaxFd, TCPSRV_SET_S* pstSet, uint32_t* pu32Peers)
{
    (void)ps32MaxFd;
    if (s32Fd < 0 || s32Fd >= TCPSRV_FDS_MAX)
        return -1;
    TCPSRV_SetDel(pstSet, s32Fd);
    pu32Peers[s32Fd] = 0;
    close(s32Fd);
    return 0;
}

// The guest servers "GuestHostUart" (port 6752) and "GuestHostIR" (6753)
// (see soip2.h).
//
// RS-232: a guest that connects takes the user port: its bytes go out on the
// port, and the port's bytes go to the guest accepted last (after the RS-232
// text-command receiver has seen them). The server raises g_bUartGuest at
// once but reads the port only after the RS-232 client's side has let go of it
// (soip2_internal.h); when any guest leaves, or the write to the receiving
// guest fails, it stops reading the port first and then clears the flag, and
// the port goes back to the client. Guests that stay keep writing to the port.
// IR: a guest's 0xFEFE frames carry learned codes, converted and sent to the
// MCU (soip2_path.cpp); each guest has its own reassembly buffer, so a guest
// that leaves mid-frame or sends garbage costs no other guest a frame. While
// a guest is connected, g_bIrGuestMode makes the IR link drop what it reads.
//
// Threads: each server thread owns its set, peer table, guests' buffers and
// the listening socket; it writes its flag, which the client threads read.
// Start and stop run on the caller's thread under the server's mutex. Waits
// use poll(); the listener follows a new address of the box after the wait in
// which the interface was set, keeping its options, and, while the interface
// has no address, the server waits for one. A failing guest (a read that
// fails, a write that fails) is closed alone.
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_frame.h"
#include "peripheral/soip2_internal.h"
#include "peripheral/tcp_server.h"
#include "peripheral/uart.h"
#include "platform/host_net.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

SOIP2_GUEST_S g_stUartGuest{};
SOIP2_GUEST_S g_stIrGuest{};

// A line printed straight to standard output, rate-limited per call site.
#define GUEST_PRINT(fmt, ...)                                                                                          \
    do {                                                                                                               \
        static MAIN_LOG_LIMIT_S s_stLimit;                                                                             \
        if (MAIN_Log_Admit(&s_stLimit)) {                                                                              \
            printf("[%s,%d]err " fmt "\n", "do_soip2_guest_host", __LINE__, ##__VA_ARGS__);                            \
            fflush(stdout);                                                                                            \
        }                                                                                                              \
    } while (0)

namespace {

constexpr int WAIT_MS = 1000;
constexpr int HANDOVER_WAIT_MS = 10;
constexpr int NO_ADDRESS_PAUSE_MS = 100;
constexpr int32_t READ_LEN = 1280;

struct GuestThread {
    const char* pszName;
    MAIN_RankedMutex mutex;
    pthread_t thread{};
    bool bStarted = false; // under mutex
    std::atomic<int32_t> bRun{0};
};

GuestThread s_astThread[2] = {
    {"GuestHostUart", {MAIN_LockRank::THREAD_CONTROL, "GuestHostUart start"}},
    {"GuestHostIR", {MAIN_LockRank::THREAD_CONTROL, "GuestHostIR start"}},
};

// A server's thread slot goes by its record, which may still be zero (its
// start fills it): the kind a zeroed record reads as is the RS-232 server's.
GuestThread& thread_of(const SOIP2_GUEST_S* g)
{
    return s_astThread[g == &g_stIrGuest ? 1 : 0];
}

// One IR guest's reassembly buffer.
struct GuestBuf {
    uint8_t au8Buf[SOIP2_GUEST_REASM_LEN];
    SOIP2_REASM_S stReasm;
};

// A server's state; its thread's alone.
class GuestServer {
  public:
    GuestServer(SOIP2_GUEST_S* g, GuestThread& t) : g_(g), t_(t)
    {
        TCPSRV_SetClear(&set_);
        memset(au32Peer_, 0, sizeof au32Peer_);
    }
    ~GuestServer() { close_everything(); }
    GuestServer(const GuestServer&) = delete;
    GuestServer& operator=(const GuestServer&) = delete;

    void Run();

  private:
    bool running() const { return t_.bRun.load() != 0 && g_bRunning.load() != 0; }
    bool uart() const { return g_->s32Type == SOIP2_TYPE_UART; }
    bool listen();
    void accept_guest();
    void serve_port();
    void serve_guest(int32_t fd);
    void guest_gone(int32_t fd);
    void take_port();
    void release_port();
    void close_everything();

    SOIP2_GUEST_S* g_;
    GuestThread& t_;
    TCPSRV_SET_S set_;
    int32_t s32MaxFd_ = -1;
    int32_t s32ListenFd_ = -1;
    uint32_t au32Peer_[TCPSRV_FDS_MAX];
    std::unique_ptr<GuestBuf> apBuf_[TCPSRV_FDS_MAX];
    int32_t s32Latest_ = -1;   // the guest accepted last
    int32_t s32PortFd_ = -1;   // the user port while this server reads it
};

bool GuestServer::listen()
{
    for (;;) {
        if (!running())
            return false;
        int fd = host_start_listen(g_->s32Port);
        if (fd >= 0) {
            s32ListenFd_ = fd;
            TCPSRV_SetAdd(&set_, fd);
            s32MaxFd_ = std::max(s32MaxFd_, fd);
            return true;
        }
        if (errno != EADDRNOTAVAIL && errno != ENODEV) {
            MAIN_Log_Printf("[%s]: start listen fail\n");
            return false;
        }
        poll(nullptr, 0, NO_ADDRESS_PAUSE_MS);
    }
}

void GuestServer::accept_guest()
{
    int fd = new_connection_2(s32ListenFd_, &s32MaxFd_, &set_, au32Peer_);
    // An older connection of the same address was closed: its buffer goes.
    for (int32_t old = 0; old < TCPSRV_FDS_MAX; ++old) {
        if (apBuf_[old] && au32Peer_[old] == 0)
            apBuf_[old].reset();
    }
    if (s32Latest_ >= 0 && au32Peer_[s32Latest_] == 0)
        s32Latest_ = -1;
    if (fd < 0)
        return;
    if (!uart()) {
        apBuf_[fd].reset(new (std::nothrow) GuestBuf);
        if (!apBuf_[fd]) {
            remove_connection_2(fd, &s32MaxFd_, &set_, au32Peer_);
            return;
        }
        SOIP2_Reasm_Init(&apBuf_[fd]->stReasm, apBuf_[fd]->au8Buf, SOIP2_GUEST_REASM_LEN, SOIP2_MARKER_FEFE,
                         SOIP2_FEFE_MIN_LEN);
    }
    TCPSRV_SetAdd(&set_, fd);
    s32MaxFd_ = std::max(s32MaxFd_, fd);
    s32Latest_ = fd;
    if (uart()) {
        g_bUartGuest = 1; // the port joins once the client's side has let go
        MAIN_Soip2Client_Wake(&g_stUartClient).Wake();
    } else
        g_bIrGuestMode = 1;
    MAIN_Log_Limited("[%s]: [%s]soip2 new client connection on socket %d! (%s)\n", "do_soip2_guest_host", fd,
                     strerror(errno));
}

void GuestServer::take_port()
{
    if (!uart() || s32PortFd_ >= 0 || !MAIN_UartShare_GuestMayRead() || g_->ps32LocalFd == nullptr)
        return;
    const int32_t fd = MAIN_Uart_LoadFd(g_->ps32LocalFd);
    if (fd < 0)
        return;
    s32PortFd_ = fd;
    MAIN_Log_Printf("[%s]: [%s]soip2 uartfd %d add..\n", "do_soip2_guest_host", fd);
}

// Stops reading the port, and only then gives it back to the client.
void GuestServer::release_port()
{
    if (s32PortFd_ >= 0)
        MAIN_Log_Printf("[%s]: [%s]soip2 uartfd %d removed..\n", "do_soip2_guest_host", s32PortFd_);
    s32PortFd_ = -1;
    g_bUartGuest = 0;
}

void GuestServer::serve_port()
{
    uint8_t au8Buf[READ_LEN] = {0};
    ssize_t n = read(s32PortFd_, au8Buf, sizeof au8Buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n < 0) {
        GUEST_PRINT("host uart read failed! (%s)", strerror(errno));
        t_.bRun = 0; // the server ends, as it cannot serve the port
        return;
    }
    MAIN_Log_Limited("[%s]: [%s]uart fd %d, uc %d\n", "do_soip2_guest_host", s32PortFd_, static_cast<int>(n));
    if (n == 0 || g_->pfnLocalData == nullptr)
        return;
    g_->pfnLocalData(au8Buf, static_cast<int32_t>(n), s32PortFd_);
    if (s32Latest_ < 0)
        return;
    if (do_send_out_2(static_cast<int32_t>(n), au8Buf, s32Latest_, &s32MaxFd_, &set_, au32Peer_) == 0) {
        s32Latest_ = -1;
        release_port();
    }
}

void GuestServer::guest_gone(int32_t fd)
{
    remove_connection_2(fd, &s32MaxFd_, &set_, au32Peer_);
    apBuf_[fd].reset();
    if (s32Latest_ == fd)
        s32Latest_ = -1;
    if (uart())
        release_port();
    else
        g_bIrGuestMode = 0;
}

void GuestServer::serve_guest(int32_t fd)
{
    uint8_t au8Buf[READ_LEN] = {0};
    errno = 0;
    ssize_t n = recv(fd, au8Buf, sizeof au8Buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        GUEST_PRINT("socket read failed! (%d)(%s)", errno, n == 0 ? "closed by the guest" : strerror(errno));
        guest_gone(fd);
        return;
    }
    if (!uart()) {
        if (g_->pfnGuestData != nullptr && apBuf_[fd])
            g_->pfnGuestData(&apBuf_[fd]->stReasm, au8Buf, static_cast<int32_t>(n));
        return;
    }
    MAIN_Log_Limited("[%s]: [%s]tcp(uart) read %d\n", "do_soip2_guest_host", static_cast<int>(n));
    const int32_t s32Port = g_->ps32LocalFd != nullptr ? MAIN_Uart_LoadFd(g_->ps32LocalFd) : -1;
    if (s32Port < 0 || soip2_write(s32Port, au8Buf, static_cast<int32_t>(n)) != n)
        GUEST_PRINT("host UART write failed! (%s)", s32Port < 0 ? "not open" : strerror(errno));
}

void GuestServer::close_everything()
{
    for (int32_t fd = 0; fd <= s32MaxFd_ && fd < TCPSRV_FDS_MAX; ++fd) {
        if (TCPSRV_SetHas(&set_, fd))
            close(fd);
    }
    TCPSRV_SetClear(&set_);
    s32ListenFd_ = -1;
    if (uart())
        release_port();
    else
        g_bIrGuestMode = 0;
}

void GuestServer::Run()
{
    MAIN_Log_Printf("[%s]: %s: type %d port %d\n", "do_soip2_guest_host", g_->s32Type, g_->s32Port);
    if (!listen())
        return;
    MAIN_Log_Printf("[%s]: [%s]uart fd %d listener_fd %d\n", "do_soip2_guest_host",
                    g_->ps32LocalFd != nullptr ? MAIN_Uart_LoadFd(g_->ps32LocalFd) : -1, s32ListenFd_);
    static_assert(TCPSRV_FDS_MAX + 1 < 2048, "the poll table below");
    auto astFds = std::make_unique<pollfd[]>(TCPSRV_FDS_MAX + 1);
    uint32_t u32AddrSeen = 0; // no setting of the box interface counted yet
    while (running()) {
        take_port();
        int32_t nFds = TCPSRV_SetPoll(&set_, s32MaxFd_, astFds.get(), TCPSRV_FDS_MAX);
        const int32_t s32PortIndex = s32PortFd_ >= 0 ? nFds : -1;
        if (s32PortFd_ >= 0)
            astFds[nFds++] = pollfd{s32PortFd_, POLLIN, 0};
        // While the port is being handed over, look again soon.
        const bool bWaitingForPort = uart() && g_bUartGuest.load() != 0 && s32PortFd_ < 0;
        int s32Ready = poll(astFds.get(), static_cast<nfds_t>(nFds), bWaitingForPort ? HANDOVER_WAIT_MS : WAIT_MS);
        if (s32Ready < 0 && errno == EINTR)
            continue;
        if (s32Ready < 0) {
            GUEST_PRINT("Client-select() error lol! (%s)", strerror(errno));
            return;
        }
        // The listener follows a new address of the box (within a wait).
        HOST_ListenFollow(s32ListenFd_, "eth0", &u32AddrSeen);
        for (int32_t i = 0; i < nFds && s32Ready > 0 && running(); ++i) {
            if (astFds[i].revents == 0)
                continue;
            const int32_t fd = astFds[i].fd;
            if (i == s32PortIndex) {
                if (s32PortFd_ == fd)
                    serve_port();
            } else if (fd == s32ListenFd_) {
                accept_guest();
            } else if (au32Peer_[fd] != 0) {
                serve_guest(fd);
            }
        }
    }
}

void* do_soip2_guest_host(void* pArg)
{
    auto* g = static_cast<SOIP2_GUEST_S*>(pArg);
    GuestThread& t = thread_of(g);
    prctl(PR_SET_NAME, g->s32Type == SOIP2_TYPE_UART ? "GuestHostUart"
                       : g->s32Type == SOIP2_TYPE_IR ? "GuestHostIR"
                                                     : "GuestHost");
    auto server = std::make_unique<GuestServer>(g, t);
    server->Run();
    return nullptr;
}

int start_guest(SOIP2_GUEST_S* g, const char* pszFn)
{
    GuestThread& t = thread_of(g);
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    if (t.bStarted)
        return 0;
    t.bRun = 1;
    int ret = pthread_create(&t.thread, nullptr, do_soip2_guest_host, g);
    if (ret != 0) {
        t.bRun = 0;
        MAIN_Log_Printf("[%s]: %s: pthread_create err! s32Ret=%#x\n", pszFn, static_cast<unsigned>(ret));
        return ret;
    }
    t.bStarted = true;
    return 0;
}

bool started(const SOIP2_GUEST_S* g)
{
    GuestThread& t = thread_of(g);
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    return t.bStarted;
}

} // namespace

int MAIN_UartGuestTcpServer_Start(int32_t* ps32Fd, SOIP2_UART_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit)
{
    if (!started(&g_stUartGuest))
        g_stUartGuest = SOIP2_GUEST_S{SOIP2_TYPE_UART, ps32Fd, SOIP2_GUEST_UART_PORT, pfnData, pfnReinit, nullptr};
    return start_guest(&g_stUartGuest, __func__);
}

int MAIN_IrGuestTcpServer_Start(int32_t* ps32Fd)
{
    if (!started(&g_stIrGuest))
        g_stIrGuest = SOIP2_GUEST_S{SOIP2_TYPE_IR, ps32Fd, SOIP2_GUEST_IR_PORT, nullptr, nullptr, Main_GuestIrSend_Func};
    return start_guest(&g_stIrGuest, __func__);
}

int MAIN_Soip2Guest_Stop(SOIP2_GUEST_S* pstGuest)
{
    GuestThread& t = thread_of(pstGuest);
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    if (!t.bStarted)
        return 0;
    t.bRun = 0;
    pthread_join(t.thread, nullptr);
    t.bStarted = false;
    return 0;
}

// The forwarding loop of a connected extension client (see soip2.h).
//
// One pass: wait up to 2 s for the link socket and the local side (the user
// port, the MCU port or the input devices), read what is ready and hand it
// on. The run word and the flags the guest servers raise are read once per
// pass, so a change takes effect at the next pass, within about 2 s; a new
// target and the stop wake the wait (the client's wake), so those take
// effect at once.
//
// Threads: the loop runs on its client's thread ("UartClient", "IrClient",
// "KvmClient") and owns nothing: the caller connected the socket and closes
// it. The KVM loop reads the input devices, which the client thread handed
// over by stopping "UsbLocal" first; the RS-232 loop reads the user port only
// while no guest holds it (soip2_internal.h). Waits use poll(): no descriptor
// number indexes a fixed set.
//
// What the links carry is logged only as counts and, for serial data, its
// length and at most 16 bytes in hexadecimal; lines a peer can cause are
// rate-limited.
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"
#include "peripheral/uart.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int LOOP_WAIT_MS = 2000;
constexpr useconds_t GUEST_IDLE_US = 10 * 1000;
constexpr useconds_t READ_FAIL_PAUSE_US = 100 * 1000;
constexpr int32_t LOOP_BUF_LEN = 2048;

const char kFn[] = "soip2_client_loop";

// The loop's transfer statistics, one window per kind of event.
struct LoopRates {
    MAIN_RATE_S stUsbRead{};
    MAIN_RATE_S stUsbSend{};
    MAIN_RATE_S stLocalRead{};
    MAIN_RATE_S stLinkRead{};
    MAIN_RATE_S stPortWrite{};
    MAIN_RATE_S stLinkWrite{};
};

bool rate(MAIN_RATE_S* pstRate, int32_t s32Len, int32_t* ps32Count, int32_t* ps32Sum)
{
    return MAIN_Rate_Count(pstRate, s32Len, ps32Count, ps32Sum) != 0;
}

// Two release reports, so that the encoder's host sees every key and button
// of an unplugged device let go.
void send_releases(SOIP2_CLIENT_S* c, int s32Sock)
{
    if (c->pfnSend == nullptr)
        return;
    for (uint8_t u8Tag : {KVM_TAG_KEYBOARD, KVM_TAG_BUTTONS}) {
        uint8_t au8Report[KVM_REPORT_LEN] = {0};
        au8Report[8] = u8Tag;
        c->pfnSend(s32Sock, au8Report, KVM_REPORT_LEN);
    }
}

void kvm_local(SOIP2_CLIENT_S* c, int s32Sock, std::atomic<int32_t>* pbValid, const pollfd* astFds,
               const int32_t* as32Slot, int nDevs, LoopRates& r)
{
    int32_t s32Count = 0;
    int32_t s32Sum = 0;
    for (int i = 0; i < nDevs; ++i) {
        if ((astFds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0)
            continue;
        input_event stEvent{};
        if (!MAIN_UsbDev_Read(as32Slot[i], &stEvent)) {
            if (g_usb_dev[as32Slot[i]].s32Fd >= 0)
                continue; // nothing there after all
            MAIN_Log_Printf("[%s]: stop keyboard\n");
            send_releases(c, s32Sock);
            usleep(READ_FAIL_PAUSE_US);
            continue;
        }
        if (rate(&r.stUsbRead, sizeof stEvent, &s32Count, &s32Sum))
            MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:read kvm usb uc %d\n", kFn, MAIN_RATE_WINDOW_SEC,
                            s32Count, s32Sum, static_cast<int>(sizeof stEvent));
        uint8_t au8Report[LOOP_BUF_LEN] = {0};
        int32_t s32Len = 0;
        if (c->pfnLocalData.pfnKvm != nullptr)
            c->pfnLocalData.pfnKvm(as32Slot[i], &stEvent, au8Report, &s32Len);
        if (s32Len <= 0)
            continue;
        if (rate(&r.stUsbSend, s32Len, &s32Count, &s32Sum))
            MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:kvm usb send tcp uc %d\n", kFn, MAIN_RATE_WINDOW_SEC,
                            s32Count, s32Sum, s32Len);
        // A hot key stays here; so does every report once the link is to end.
        if (c->pfnFilter != nullptr && c->pfnFilter(au8Report, s32Len) != -1)
            continue;
        if (pbValid->load() != 0 && c->pfnSend != nullptr)
            c->pfnSend(s32Sock, au8Report, s32Len);
    }
}

// Reads the local port: the count, 0 when nothing was there, -1 on a failure
// (logged).
int read_port(int s32Fd, uint8_t* pu8Buf)
{
    ssize_t n = read(s32Fd, pu8Buf, LOOP_BUF_LEN);
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    const char* pszWhy = n == 0 ? "end of file" : strerror(errno);
    MAIN_Log_Limited("[%s]: uart fd %d read failed! (%s)\n", s32Fd, pszWhy);
    MAIN_Log_Limited("[%s]: [%s,%d]err uart read failed! (%s)\n", kFn, __LINE__, pszWhy);
    return -1;
}

// The link's bytes to the local side; false when the loop must end.
bool link_to_local(SOIP2_CLIENT_S* c, int s32LocalFd, uint8_t* pu8Buf, int32_t s32Len, LoopRates& r)
{
    int32_t s32Count = 0;
    int32_t s32Sum = 0;
    switch (c->s32Type) {
    case SOIP2_TYPE_IR: {
        const int32_t bGuest = g_bIrGuestMode.load();
        if (rate(&r.stLinkRead, s32Len, &s32Count, &s32Sum))
            MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:read tcp(ir) sc %d IrGuestMode %d\n", kFn,
                            MAIN_RATE_WINDOW_SEC, s32Count, s32Sum, s32Len, bGuest);
        if (bGuest == 0 && c->pfnLinkData != nullptr)
            c->pfnLinkData(pu8Buf, s32Len);
        return true;
    }
    case SOIP2_TYPE_KVM:
        if (rate(&r.stLinkRead, s32Len, &s32Count, &s32Sum))
            MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:read tcp(kvm usb) sc %d\n", kFn, MAIN_RATE_WINDOW_SEC,
                            s32Count, s32Sum, s32Len);
        if (c->pfnLinkData != nullptr)
            c->pfnLinkData(pu8Buf, s32Len);
        MAIN_Log_Limited("[%s]: [%s]tcp write kvm usb\n", kFn);
        return true;
    default:
        if (rate(&r.stLinkRead, s32Len, &s32Count, &s32Sum))
            MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:read tcp(uart) sc %d\n", kFn, MAIN_RATE_WINDOW_SEC,
                            s32Count, s32Sum, s32Len);
        if (s32LocalFd < 0) {
            // The port did not open: the encoder's bytes have nowhere to go,
            // but the link stays, as it will once the port opens.
            MAIN_Log_Limited("[%s]: [%s]uart not open, %d bytes dropped\n", kFn, s32Len);
            return true;
        }
        if (write_timedwait(s32LocalFd, pu8Buf, s32Len) != s32Len) {
            MAIN_Log_Limited("[%s]: [%s]tcp write uart fd %d fail!%d\n", kFn, s32LocalFd, s32Len);
            return false;
        }
        if (rate(&r.stPortWrite, s32Len, &s32Count, &s32Sum))
            MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:tcp write uart fd %d sc %d\n", kFn,
                            MAIN_RATE_WINDOW_SEC, s32Count, s32Sum, s32LocalFd, s32Len);
        return true;
    }
}

// The local port's bytes to the link; false when the loop must end.
bool local_to_link(SOIP2_CLIENT_S* c, int s32Sock, int s32LocalFd, uint8_t* pu8Buf, int32_t s32Len, LoopRates& r)
{
    int32_t s32Count = 0;
    int32_t s32Sum = 0;
    if (c->s32Type == SOIP2_TYPE_IR) {
        if (rate(&r.stLocalRead, s32Len, &s32Count, &s32Sum))
            MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:read ir uc %d\n", kFn, MAIN_RATE_WINDOW_SEC, s32Count,
                            s32Sum, s32Len);
        if (g_bIrGuestMode.load() == 0 && c->pfnLocalData.pfnIr != nullptr)
            c->pfnLocalData.pfnIr(s32Sock, pu8Buf, s32Len);
        return true;
    }
    if (rate(&r.stLocalRead, s32Len, &s32Count, &s32Sum))
        MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:read uart fd %d uc %d\n", kFn, MAIN_RATE_WINDOW_SEC,
                        s32Count, s32Sum, s32LocalFd, s32Len);
    if (c->pfnLocalData.pfnUart == nullptr)
        return true;
    // The text-command receiver sees every byte; the encoder gets them all
    // unchanged.
    c->pfnLocalData.pfnUart(pu8Buf, s32Len, s32LocalFd);
    if (write_timedwait(s32Sock, pu8Buf, s32Len) != s32Len) {
        MAIN_Log_Limited("[%s]: [%s]uart send  tcp fail!%d\n", kFn, s32Len);
        return false;
    }
    if (rate(&r.stLinkWrite, s32Len, &s32Count, &s32Sum))
        MAIN_Log_Printf("[%s]: [%s] %dsec %dtimes,sum %d:uart send tcp uc %d\n", kFn, MAIN_RATE_WINDOW_SEC,
                        s32Count, s32Sum, s32Len);
    return true;
}

} // namespace

int soip2_client_loop(SOIP2_CLIENT_S* pstClient, int s32Sock, std::atomic<int32_t>* pbValid)
{
    SOIP2_CLIENT_S* c = pstClient;
    LoopRates r;
    uint8_t au8Link[LOOP_BUF_LEN];
    uint8_t au8Local[LOOP_BUF_LEN];
    while (pbValid->load() != 0 && g_bRunning.load() != 0) {
        if (c->s32Type == SOIP2_TYPE_UART && !MAIN_UartShare_ClientMayRead()) {
            // A guest holds the port: neither it nor the link is read; what
            // the encoder sends waits in the socket.
            usleep(GUEST_IDLE_US);
            continue;
        }
        if (c->bReinit.exchange(0) != 0 && c->pfnReinit != nullptr)
            c->pfnReinit(nullptr);

        // The link first, then the local side.
        pollfd astFds[1 + KVM_DEV_MAX + MAIN_Wake::kPollFds];
        int32_t as32Slot[KVM_DEV_MAX];
        astFds[0] = pollfd{s32Sock, POLLIN, 0};
        nfds_t nFds = 1;
        int s32LocalFd = -1;
        if (c->s32Type == SOIP2_TYPE_KVM) {
            nFds += static_cast<nfds_t>(MAIN_UsbDev_Poll(astFds + 1, as32Slot));
        } else if (c->ps32LocalFd != nullptr && (s32LocalFd = MAIN_Uart_LoadFd(c->ps32LocalFd)) >= 0) {
            astFds[nFds++] = pollfd{s32LocalFd, POLLIN, 0};
        }
        // The wake comes last, after the link and the local side.
        MAIN_Wake& wake = MAIN_Soip2Client_Wake(c);
        wake.PollFds(astFds + nFds);
        int s32Ready = poll(astFds, nFds + MAIN_Wake::kPollFds, LOOP_WAIT_MS);
        if (s32Ready < 0 && errno == EINTR)
            continue;
        if (s32Ready < 0) {
            MAIN_Log_Printf("[%s]: [%s,%d]err poll failed! (%s)\n", kFn, __LINE__, strerror(errno));
            break;
        }
        if (s32Ready > 0 && wake.Woken(astFds + nFds))
            continue;
        if (s32Ready == 0)
            continue;

        int32_t s32LocalLen = 0;
        if (c->s32Type == SOIP2_TYPE_KVM) {
            kvm_local(c, s32Sock, pbValid, astFds + 1, as32Slot, static_cast<int>(nFds - 1), r);
        } else if (nFds > 1 && (astFds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            // Read now, handed on after the link's bytes.
            s32LocalLen = read_port(s32LocalFd, au8Local);
            if (s32LocalLen < 0)
                return -1;
        }

        if ((astFds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
            ssize_t n = recv(s32Sock, au8Link, sizeof au8Link, MSG_DONTWAIT);
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                const char* pszWhy = n == 0 ? "closed by the peer" : strerror(errno);
                MAIN_Log_Printf("[%s]: socketfd type %d read sc %d\n", c->s32Type, static_cast<int>(n));
                MAIN_Log_Printf("[%s]: [%s,%d]err socket read failed! (%s)\n", kFn, __LINE__, pszWhy);
                return -1;
            }
            if (n > 0 && !link_to_local(c, s32LocalFd, au8Link, static_cast<int32_t>(n), r))
                return -1;
        }
        if (s32LocalLen > 0 && !local_to_link(c, s32Sock, s32LocalFd, au8Local, s32LocalLen, r))
            return -1;
    }
    MAIN_Log_Printf("[%s]: *pbValid %d\n", pbValid->load());
    return 0;
}

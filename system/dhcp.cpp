// The DHCP client (see dhcp.h).
//
// Threads: "DhcpThread" runs the state machine, the requests to the service
// daemon and the lease callback; "SetNetWork" and "protocolServer" switch the
// client, send the stop request and store static lease words; the main thread
// starts it. The object's state words are atomics and its lease words sit
// under its own mutex; the DHCP part of the network record and the address
// texts sit under g_NetMutex, which is never taken while the object's mutex
// is held.
//
// The daemon's pipes are opened without waiting and reopened when they were
// missing or the daemon went away; a start request waits for its answer at
// most kAnswerWaitMs and ends early when the client stops, so a missing or
// silent daemon delays DHCP but never holds a thread for ever. Requests from
// several threads go out under s_FifoMutex, each in one write; the absence of
// the daemon is logged once, not on every retry.
//
// Rejected: blocking opens as the daemon's own clients use them: without the
// daemon the thread would wait at its first open for ever, and with it the
// stop request of another thread would have no channel until then.
#include "system/dhcp.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/daemon_fifo.h"
#include "system/net_if.h"
#include "system/network.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/prctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

std::atomic<int32_t> g_bLinkUp{0};
std::atomic<int32_t> g_bNetChange{0};
std::atomic<int32_t> g_bNetReady{1};

namespace {

// Long enough for a DHCP client's discover retries; a daemon that has not
// answered by then is taken as silent and asked again on the next pass.
constexpr int kAnswerWaitMs = 20000;
// How long a request waits for the daemon to open its end of the pipe.
constexpr int kDaemonWaitMs = 1000;
// The first look again after 50 ms, then twice as long each time up to
// 500 ms, and every 500 ms while the daemon stays absent: an absent daemon
// costs two wake-ups a wait, a starting one is reached soon.
constexpr int kPollMs = 50;
constexpr int kPollMaxMs = 500;

// [0] requests to the daemon, [1] its answers.
MAIN_RankedMutex s_FifoMutex{MAIN_LockRank::DHCP_FIFO, "s_FifoMutex"};
int g_s32DhcpFifo[2] = {-1, -1};
// The daemon was missing on the last try; logged once per absence.
bool s_bDaemonMissing = false;

bool client_runs(const DHCPCLIENT_S* pstClient)
{
    return pstClient->bRunning.load() == 1 && g_bRunning.load() != 0;
}

bool valid_state(const DHCPCLIENT_S* pstClient)
{
    int32_t s32State = pstClient->s32State.load();
    return s32State >= DHCPCLIENT_STATE_IDLE && s32State <= DHCPCLIENT_STATE_BOUND;
}

// Opens the request pipe when it is not open yet, waiting up to `waitMs`
// for the daemon (less when the client stops). The first failure of an
// absence is logged.
bool daemon_reached(int waitMs, const DHCPCLIENT_S* pstClient)
{
    for (int waited = 0, pause = kPollMs;; waited += pause, pause = std::min(2 * pause, kPollMaxMs)) {
        {
            std::lock_guard<MAIN_RankedMutex> lock(s_FifoMutex);
            if (g_s32DhcpFifo[0] < 0)
                g_s32DhcpFifo[0] = MAIN_DaemonFifo_OpenRequests();
            if (g_s32DhcpFifo[0] >= 0) {
                s_bDaemonMissing = false;
                return true;
            }
            if (s_bDaemonMissing)
                pause = kPollMaxMs;
        }
        if (waited >= waitMs || (pstClient != nullptr && !client_runs(pstClient)))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(pause, waitMs - waited)));
    }
    std::lock_guard<MAIN_RankedMutex> lock(s_FifoMutex);
    if (!s_bDaemonMissing)
        MAIN_Log_Printf("[%s]: service daemon not reached\n");
    s_bDaemonMissing = true;
    return false;
}

// Sends one request in one write. 0 or -1.
int send_request(const char* pszText)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_FifoMutex);
    if (g_s32DhcpFifo[0] < 0)
        return -1;
    if (MAIN_DaemonFifo_Send(g_s32DhcpFifo[0], pszText) == 0)
        return 0;
    // The daemon went away (or is stuck with a full pipe): opened afresh
    // for the next request.
    close(g_s32DhcpFifo[0]);
    g_s32DhcpFifo[0] = -1;
    return -1;
}

// The answer pipe, opened when it is not yet (only "DhcpThread" reads it).
int answer_fd()
{
    std::lock_guard<MAIN_RankedMutex> lock(s_FifoMutex);
    if (g_s32DhcpFifo[1] < 0)
        g_s32DhcpFifo[1] = MAIN_DaemonFifo_OpenAnswers();
    return g_s32DhcpFifo[1];
}

// Drops answers of earlier requests that came too late.
void drain(int fd)
{
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Waits for the daemon's answer to a start request; its length, or 0.
ssize_t read_answer(int fd, char* pszBuf, size_t size, const DHCPCLIENT_S* pstClient)
{
    for (int waited = 0; waited < kAnswerWaitMs && client_runs(pstClient); waited += 100) {
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        if (poll(&pfd, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, pszBuf, size);
        if (n > 0)
            return n;
    }
    return 0;
}

// A dotted address at the first `marker` of `text`, or 0 when the marker is
// absent; false when the marker is there but no address follows.
bool lease_word(const char* pszText, const char* pszMarker, uint32_t* pu32Word)
{
    *pu32Word = 0;
    const char* at = strstr(pszText, pszMarker);
    if (at == nullptr)
        return true;
    int b[4];
    if (sscanf(at + strlen(pszMarker), "%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3]) != 4)
        return false;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (b[i] < 0 || b[i] > 255)
            return false;
        bytes[i] = static_cast<uint8_t>(b[i]);
    }
    memcpy(pu32Word, bytes, 4);
    return true;
}

bool lease_differs(const DHCPCLIENT_LEASE_S& a, const DHCPCLIENT_LEASE_S& b)
{
    return a.u32Ip != b.u32Ip || a.u32Netmask != b.u32Netmask || a.u32Gateway != b.u32Gateway;
}

int carrier(int32_t* ps32Carrier)
{
    int value = 0;
    if (NetGetLinkStatus("eth0", &value) != 0)
        return -1;
    *ps32Carrier = value;
    g_bLinkUp = value == 1 ? 1 : 0;
    return 0;
}

void request_pass(DHCPCLIENT_S* pstClient)
{
    Dhcpclient_Kill();
    std::this_thread::sleep_for(10ms);
    if (Dhcpclient_Run(pstClient) != 0) {
        std::this_thread::sleep_for(100ms);
        return;
    }
    DHCPCLIENT_LEASE_S stLease{};
    if (Dhcpclient_ReadLease(&stLease) != 0) {
        std::this_thread::sleep_for(100ms);
        return;
    }
    DHCPCLIENT_CALLBACK pfnCallback = nullptr;
    void* pUser = nullptr;
    {
        std::lock_guard<MAIN_RankedMutex> lock(pstClient->stMutex);
        if (lease_differs(stLease, pstClient->stLease)) {
            pstClient->stLease = stLease;
            pfnCallback = pstClient->pfnCallback;
            pUser = pstClient->pUser;
        }
    }
    // Called without the object's lock: the callback takes g_NetMutex.
    if (pfnCallback != nullptr)
        pfnCallback(1, &stLease, pUser);
    pstClient->s32State = DHCPCLIENT_STATE_BOUND;
    std::this_thread::sleep_for(50ms);
}

// One pass of the thread, by enable and state.
void dhcp_pass(DHCPCLIENT_S* pstClient)
{
    int32_t s32Carrier = 0;
    // A carrier that cannot be read (the interface down or gone) is asked
    // again after a pause: reading it costs almost nothing here, and without
    // the pause the thread would spin.
    if (pstClient->bEnable.load() == 0) {
        if (carrier(&s32Carrier) != 0) {
            std::this_thread::sleep_for(100ms);
            return;
        }
        pstClient->s32State = DHCPCLIENT_STATE_WAITLINK;
        std::this_thread::sleep_for(200ms);
        return;
    }
    switch (pstClient->s32State.load()) {
    case DHCPCLIENT_STATE_WAITLINK:
        if (carrier(&s32Carrier) == 0 && s32Carrier == 1) {
            pstClient->s32State = DHCPCLIENT_STATE_REQUEST;
            std::this_thread::sleep_for(50ms);
        } else {
            std::this_thread::sleep_for(100ms);
        }
        break;
    case DHCPCLIENT_STATE_REQUEST:
        request_pass(pstClient);
        break;
    case DHCPCLIENT_STATE_BOUND:
        if (carrier(&s32Carrier) != 0) {
            std::this_thread::sleep_for(100ms);
            return;
        }
        if (s32Carrier != 1) {
            pstClient->s32State = DHCPCLIENT_STATE_WAITLINK;
            return;
        }
        std::this_thread::sleep_for(200ms);
        std::this_thread::sleep_for(50ms);
        break;
    default:
        // Idle while enabled happens only between the two writes of a
        // switch; the next pass sees the switch done.
        std::this_thread::sleep_for(50ms);
        break;
    }
}

void DhcpThreadProc(DHCPCLIENT_S* pstClient)
{
    prctl(PR_SET_NAME, "DhcpThread");
    MAIN_Log_Printf("[%s]: %s: 1\n", "DhcpThreadProc");
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_FifoMutex);
        if (g_s32DhcpFifo[1] < 0 && (g_s32DhcpFifo[1] = MAIN_DaemonFifo_OpenAnswers()) < 0)
            perror("open fifodeamonwr");
        MAIN_Log_Printf("[%s]: %s: 2\n", "DhcpThreadProc");
        // No daemon yet is no error here: the first request opens it.
        if (g_s32DhcpFifo[0] < 0 && (g_s32DhcpFifo[0] = MAIN_DaemonFifo_OpenRequests()) < 0 && errno != ENXIO)
            perror("open fifodeamon");
        MAIN_Log_Printf("[%s]: %s: 3\n", "DhcpThreadProc");
    }
    while (client_runs(pstClient))
        dhcp_pass(pstClient);
}

} // namespace

DHCPCLIENT_S* Dhcpclient_Init(const char* pszEth)
{
    std::unique_ptr<DHCPCLIENT_S> pstClient(new (std::nothrow) DHCPCLIENT_S);
    if (pstClient == nullptr)
        return nullptr;
    MAIN_StrCopy(pstClient->azEth, pszEth ? pszEth : "");
    return pstClient.release();
}

int Dhcpclient_Deinit(DHCPCLIENT_S* pstClient)
{
    // Freed only once its thread has ended: the thread uses the object.
    if (pstClient == nullptr || !valid_state(pstClient) || pstClient->thread.joinable())
        return -1;
    std::unique_ptr<DHCPCLIENT_S> owned(pstClient);
    return 0;
}

int Dhcpclient_Switch(DHCPCLIENT_S* pstClient, int32_t bOn)
{
    if (pstClient == nullptr || !valid_state(pstClient))
        return -1;
    if (pstClient->bEnable.load() == bOn)
        return 0;
    std::lock_guard<MAIN_RankedMutex> lock(pstClient->stMutex);
    pstClient->s32State = bOn ? DHCPCLIENT_STATE_WAITLINK : DHCPCLIENT_STATE_IDLE;
    pstClient->bEnable = bOn;
    pstClient->stLease = DHCPCLIENT_LEASE_S{};
    return 0;
}

int Dhcpclient_Attach(DHCPCLIENT_S* pstClient, DHCPCLIENT_CALLBACK pfnCallback, void* pUser)
{
    if (pstClient == nullptr || !valid_state(pstClient))
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(pstClient->stMutex);
    pstClient->pfnCallback = pfnCallback;
    pstClient->pUser = pUser;
    return 0;
}

int Dhcpclient_Start(DHCPCLIENT_S* pstClient)
{
    if (pstClient == nullptr)
        return -1;
    if (pstClient->bRunning.exchange(1) == 1)
        return 0;
    try {
        pstClient->thread = std::thread(DhcpThreadProc, pstClient);
    } catch (const std::system_error& e) {
        // The running word stays 1: the object is not started again.
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
        return e.code().value();
    }
    return 0;
}

int Dhcpclient_Stop(DHCPCLIENT_S* pstClient)
{
    if (pstClient == nullptr)
        return -1;
    if (pstClient->bRunning.exchange(0) == 1 && pstClient->thread.joinable())
        pstClient->thread.join();
    return 0;
}

int Dhcpclient_SetIp(DHCPCLIENT_S* pstClient, uint32_t u32Ip)
{
    std::lock_guard<MAIN_RankedMutex> lock(pstClient->stMutex);
    pstClient->stLease.u32Ip = u32Ip;
    return 0;
}

int Dhcpclient_SetNetmask(DHCPCLIENT_S* pstClient, uint32_t u32Netmask)
{
    std::lock_guard<MAIN_RankedMutex> lock(pstClient->stMutex);
    pstClient->stLease.u32Netmask = u32Netmask;
    return 0;
}

int Dhcpclient_SetGateway(DHCPCLIENT_S* pstClient, uint32_t u32Gateway)
{
    std::lock_guard<MAIN_RankedMutex> lock(pstClient->stMutex);
    pstClient->stLease.u32Gateway = u32Gateway;
    return 0;
}

int Dhcpclient_Run(DHCPCLIENT_S* pstClient)
{
    int fd = answer_fd();
    if (fd < 0) {
        pstClient->s32Result = 0;
        return -1;
    }
    drain(fd);
    if (!daemon_reached(kDaemonWaitMs, pstClient)) {
        pstClient->s32Result = 0;
        return -1;
    }
    char azMac[16] = {0};
    NetGetMacNoColon(pstClient->azEth, azMac);
    char azBuf[2048] = {0};
    snprintf(azBuf, sizeof azBuf, "ss udhcpc start %s!", azMac);
    MAIN_Log_Printf("[%s]: %s: 1\n", "Dhcpclient_Run");
    if (send_request(azBuf) != 0) {
        pstClient->s32Result = 0;
        return -1;
    }
    MAIN_Log_Printf("[%s]: %s: 2\n", "Dhcpclient_Run");
    memset(azBuf, 0, sizeof azBuf);
    ssize_t n = read_answer(fd, azBuf, sizeof azBuf - 1, pstClient);
    MAIN_Log_Printf("[%s]: %s: 3,%s\n", "Dhcpclient_Run", azBuf);
    if (n > 0 && strstr(azBuf, "ss udhcpc return") != nullptr) {
        char azWord[32] = {0};
        sscanf(azBuf, "%*s%*s%*s%31s", azWord);
        int s32Result = atoi(azWord);
        MAIN_Log_Printf("[%s]: %s: r %d\n", "Dhcpclient_Run", s32Result);
        pstClient->s32Result = s32Result;
        pstClient->s64AnswerTime = static_cast<int64_t>(time(nullptr));
        return 0;
    }
    pstClient->s32Result = 0;
    return -1;
}

int Dhcpclient_Kill(void)
{
    if (daemon_reached(0, nullptr))
        send_request("ss udhcpc stop!");
    return 0;
}

int Dhcpclient_ReadLease(DHCPCLIENT_LEASE_S* pstLease)
{
    HOST_Fd fd(HOST_OpenFile("/etc/network.conf", O_RDONLY | O_NONBLOCK));
    if (fd.get() <= 0)
        return -1;
    char azText[513] = {0};
    ssize_t n = read(fd.get(), azText, 512);
    if (n <= 0 || strstr(azText, "true") == nullptr || strstr(azText, "IP:") == nullptr ||
        strstr(azText, "NETMASK:") == nullptr)
        return -1;
    DHCPCLIENT_LEASE_S stLease{};
    bool bRead = lease_word(azText, "IP:", &stLease.u32Ip) && lease_word(azText, "NETMASK:", &stLease.u32Netmask) &&
                 lease_word(azText, "GATEWAY:", &stLease.u32Gateway) && lease_word(azText, "DNS0:", &stLease.u32Dns0) &&
                 lease_word(azText, "DNS1:", &stLease.u32Dns1);
    // Beyond the gateway's network, an address, netmask and gateway the box
    // could not carry (a cut or damaged file, a broken server) are refused
    // too, by the rules a static address is held to.
    char azIp[16];
    char azMask[16];
    char azGw[16];
    MAIN_IpToString(stLease.u32Ip, azIp);
    MAIN_IpToString(stLease.u32Netmask, azMask);
    MAIN_IpToString(stLease.u32Gateway, azGw);
    if (!bRead || ((stLease.u32Gateway ^ stLease.u32Ip) & stLease.u32Netmask) != 0 || stLease.u32Gateway == 0 ||
        stLease.u32Gateway == 0xffffffffU || MAIN_Net_CheckIpMaskGw(azIp, azMask, azGw) != 0) {
        MAIN_Log_Printf("[%s]: DHCPD: Get IP NetMask GateWay Error!\n");
        return -1;
    }
    *pstLease = stLease;
    return 0;
}

int MAIN_Dhcpclient_Start(MAIN_DHCP_CLIENT_S* pstDhcp)
{
    std::unique_lock<MAIN_RankedMutex> lock(g_NetMutex);
    if (pstDhcp->bStarted == 1)
        return 0;
    pstDhcp->pstClient = Dhcpclient_Init(pstDhcp->azEth);
    if (pstDhcp->pstClient == nullptr) {
        MAIN_Log_Printf("[%s]: Dhcpclient_Init failed!\n");
        return -1;
    }
    int s32Ret = Dhcpclient_Switch(pstDhcp->pstClient, pstDhcp->enDHCP == 1 ? 1 : 0);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Dhcpclient_Switch failed with %#x!\n", s32Ret);
        return -1;
    }
    s32Ret = Dhcpclient_Attach(pstDhcp->pstClient, MAIN_Dhcpclient_OnEvent, pstDhcp);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Dhcpclient_Attach failed with %#x!\n", s32Ret);
        return -1;
    }
    s32Ret = Dhcpclient_Start(pstDhcp->pstClient);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Dhcpclient_Start failed with %#x!\n", s32Ret);
        return -1;
    }
    pstDhcp->bStarted = 1;
    return 0;
}

int MAIN_Dhcpclient_Stop(MAIN_DHCP_CLIENT_S* pstDhcp)
{
    DHCPCLIENT_S* pstClient = nullptr;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        if (pstDhcp->bStarted != 1)
            return 0;
        pstClient = pstDhcp->pstClient;
    }
    // Not under g_NetMutex: the thread may be waiting for it in the callback.
    int s32Ret = Dhcpclient_Stop(pstClient);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Dhcpclient_Stop failed with %#x!\n", s32Ret);
        return -1;
    }
    s32Ret = Dhcpclient_Deinit(pstClient);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Dhcpclient_Deinit failed with %#x!\n", s32Ret);
        return -1;
    }
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    pstDhcp->pstClient = nullptr;
    pstDhcp->bStarted = 0;
    return 0;
}

int MAIN_Dhcpclient_Switch(MAIN_DHCP_CLIENT_S* pstDhcp, int32_t bOn)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    if (pstDhcp->bStarted != 1)
        return -1;
    int s32Ret = Dhcpclient_Switch(pstDhcp->pstClient, bOn);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Dhcpclient_Switch failed with %#x!\n", s32Ret);
        return -1;
    }
    pstDhcp->enDHCP = bOn;
    return 0;
}

int MAIN_Dhcpclient_OnEvent(int32_t s32Event, DHCPCLIENT_LEASE_S* pstLease, void* pUser)
{
    auto* pstDhcp = static_cast<MAIN_DHCP_CLIENT_S*>(pUser);
    if (s32Event != 1 || pstDhcp == nullptr)
        return 0;
    char azIp[32];
    char azMask[32];
    char azGw[32];
    MAIN_IpToString(pstLease->u32Ip, azIp);
    MAIN_IpToString(pstLease->u32Netmask, azMask);
    MAIN_IpToString(pstLease->u32Gateway, azGw);
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        const MAIN_NET_ADDR_S& stAddr = g_stNetServer.stConifg;
        // A lease that arrives after DHCP was switched off (its request was
        // under way) would overwrite the static address just put in place.
        if (pstDhcp->enDHCP != 1 || (strcmp(azIp, stAddr.azHostIP) == 0 && strcmp(azMask, stAddr.azNetmask) == 0 &&
                                     strcmp(azGw, stAddr.azGateway) == 0))
            return 0;
    }
    g_bNetChange = 1;
    g_bNetReady = 0;
    // The stream playback stops its stream meanwhile.
    std::this_thread::sleep_for(500ms);
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        if (pstDhcp->enDHCP != 1) {
            g_bNetReady = 1;
            return 0;
        }
        MAIN_Net_ApplyAddress(g_stNetServer.azEth, azIp, azMask, azGw);
        MAIN_Net_SetAddr(azIp, azMask, azGw);
    }
    g_bNetReady = 1;
    return 0;
}

// The three extension clients "UartClient", "IrClient" and "KvmClient" with
// their local readers "UartLocal" and "UsbLocal" (see soip2.h).
//
// A client thread, pass by pass: no target (looks again every second) ->
// waiting for the gate (the video source's stream is up, or its own source is
// fixed; every second) -> resolving ("ip get" to the target, up to 3 s; a
// failure is retried after a second, an answer from the wrong encoder after
// 10 ms) -> connecting (up to 2 s; retried after a second) -> linked (the
// forwarding loop of soip2_loop.cpp, until the run word is cleared or the
// link or the local port fails) -> the next pass at once. A new target clears
// the run word and wakes the thread (as do its stop and, for the RS-232
// client, a guest taking the user port), so a pause or the loop's wait ends
// at once and the next pass connects to the new encoder.
//
// "UartLocal" and "UsbLocal" run exactly while their client has no link
// (and, for "UartLocal", while no guest holds the user port): the client
// thread starts and stops them, and joins one before its link loop reads the
// same port or devices. The KVM client tells the send list when its link
// starts and ends (usb_send_list.cpp) and forgets a partial LED frame of the
// last link.
//
// Threads: each client record is read by its own thread; its target and the
// run-word clearing that goes with a new target are written by the setters
// under the record's mutex (soip2_target.cpp); bValid and bReinit are atomic
// words. The hooks from above (the control-protocol client block and the
// stream-up reader) are set by main before the starts. The thread records
// below are written by the start and stop routines under their mutex
// (rank THREAD_CONTROL); the local readers' handles are the client thread's.
#include "Protocol/protocol_client.h"
#include "Protocol/source_id.h"
#include "config/config_attr.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"
#include "peripheral/uart.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

SOIP2_CLIENT_S g_stUartClient = {SOIP2_TYPE_UART, nullptr, {0}, SOIP2_UART_PORT, 0, 0, nullptr, {nullptr}, nullptr,
                                 nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER};
SOIP2_CLIENT_S g_stIrClient = {SOIP2_TYPE_IR, nullptr, {0}, SOIP2_IR_PORT, 0, 0, nullptr, {nullptr}, nullptr,
                               nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER};
SOIP2_CLIENT_S g_stKvmClient = {SOIP2_TYPE_KVM, nullptr, {0}, SOIP2_KVM_PORT, 0, 0, nullptr, {nullptr}, nullptr,
                                nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER};

std::atomic<int32_t> g_bUartLocalRun{0};
std::atomic<int32_t> g_bUsbLocalRun{0};

namespace {

constexpr int IP_GET_WAIT_MS = PROTOCOL_CLIENT_WAIT_MS;
constexpr int NO_TARGET_PAUSE_MS = 1000;
constexpr int RETRY_PAUSE_MS = 1000;
constexpr int MISMATCH_PAUSE_MS = 10;
constexpr int GUEST_PAUSE_MS = 10;
constexpr int LOCAL_WAIT_MS = 1000;
constexpr int32_t LOCAL_BUF_LEN = 2048;

struct ClientThread {
    const char* pszName;
    MAIN_RankedMutex mutex;
    pthread_t thread{};
    bool bStarted = false; // under mutex
    std::atomic<int32_t> bRun{0};
    // The local reader: the client thread's alone.
    pthread_t local{};
    bool bLocalRunning = false;
    // Ends a pause or a link wait: a new target, the stop. Kept for the life
    // of the process.
    MAIN_Wake& wake = *new MAIN_Wake;
};

ClientThread s_astThread[3] = {
    {"UartClient", {MAIN_LockRank::THREAD_CONTROL, "UartClient start"}},
    {"IrClient", {MAIN_LockRank::THREAD_CONTROL, "IrClient start"}},
    {"KvmClient", {MAIN_LockRank::THREAD_CONTROL, "KvmClient start"}},
};

std::atomic<const PROTOCOL_NET_CONF_S*> s_pstProtoClient{nullptr};
std::atomic<int32_t (*)(void)> s_pfnStreamUp{nullptr};

ClientThread& thread_of(const SOIP2_CLIENT_S* c)
{
    return s_astThread[c->s32Type == SOIP2_TYPE_KVM ? 2 : c->s32Type == SOIP2_TYPE_IR ? 1 : 0];
}

bool running(const ClientThread& t)
{
    return t.bRun.load() != 0 && g_bRunning.load() != 0;
}

// Sleeps up to `ms`; a new target or the stop ends the pause at once.
void pause_ms(const ClientThread& t, int ms)
{
    if (running(t))
        t.wake.Wait(static_cast<uint32_t>(ms));
}

std::atomic<int32_t>& local_run_word(const SOIP2_CLIENT_S* c)
{
    return c->s32Type == SOIP2_TYPE_KVM ? g_bUsbLocalRun : g_bUartLocalRun;
}

void* Main_UartLocal_Thread(void* pArg)
{
    auto* client = static_cast<SOIP2_CLIENT_S*>(pArg);
    prctl(PR_SET_NAME, "UartLocal");
    while (g_bUartLocalRun.load() && g_bRunning.load())
        soip2_Uart_Local_Process(client);
    return nullptr;
}

void* Main_UsbLocal_Thread(void* pArg)
{
    auto* client = static_cast<SOIP2_CLIENT_S*>(pArg);
    prctl(PR_SET_NAME, "UsbLocal");
    while (g_bUsbLocalRun.load() && g_bRunning.load())
        soip2_Usb_Local_Process(client);
    return nullptr;
}

// The local reader of the RS-232 and KVM clients; the IR client has none.
void start_local(ClientThread& t, SOIP2_CLIENT_S* c)
{
    if (t.bLocalRunning || c->s32Type == SOIP2_TYPE_IR)
        return;
    std::atomic<int32_t>& run = local_run_word(c);
    run = 1;
    void* (*pfnBody)(void*) = c->s32Type == SOIP2_TYPE_KVM ? Main_UsbLocal_Thread : Main_UartLocal_Thread;
    // A reader that cannot be made is simply not there: nothing waits for it.
    if (pthread_create(&t.local, nullptr, pfnBody, c) != 0) {
        run = 0;
        return;
    }
    t.bLocalRunning = true;
}

void stop_local(ClientThread& t, SOIP2_CLIENT_S* c)
{
    if (!t.bLocalRunning)
        return;
    local_run_word(c) = 0;
    pthread_join(t.local, nullptr);
    t.bLocalRunning = false;
}

int32_t source_fixed(int32_t s32Type)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_MISC_ATTR_S& misc = g_stConfigAttr.stMisc;
    switch (s32Type) {
    case SOIP2_TYPE_UART:
        return misc.serialfixsource;
    case SOIP2_TYPE_IR:
        return misc.irfixsource;
    default:
        return misc.usbfixsource;
    }
}

bool stream_up()
{
    int32_t (*pfn)(void) = s_pfnStreamUp.load();
    return pfn != nullptr && pfn() == 1;
}

// Whether the encoder that answered "ip get" is the one the target names:
// an encoder number (and any short text, which names no other box) must be
// answered by that number; a device id, "All" and "All_TX" by whoever answers.
bool answer_matches(const char (&azId)[32], int32_t s32AnswerId)
{
    const PROTOCOL_SOURCE_KIND_E enKind = Protocol_SourceId_Kind(azId);
    const bool bShort = strnlen(azId, sizeof azId) <= PROTOCOL_SOURCE_NUMBER_MAX;
    if (enKind == SOURCE_ID_ALL || !(enKind == SOURCE_ID_NUMBER || (enKind == SOURCE_ID_UNKNOWN && bShort)))
        return true;
    return s32AnswerId == atoi(azId);
}

// "ip get" to the target: the encoder's address, or false.
bool resolve(const char (&azId)[32], char (&azIp)[32], int32_t* ps32Id)
{
    PROTOCOL_CLIENT_S* client = Protocol_client_of(s_pstProtoClient.load());
    if (client == nullptr)
        return false;
    memset(azIp, 0, sizeof azIp);
    *ps32Id = -1;
    if (Protocol_client_getIp(client, azId, IP_GET_WAIT_MS, azIp, ps32Id) != 0)
        return false;
    // The client leaves the outputs as they were for some answers it does not
    // take; the text must be an address.
    in_addr stAddr{};
    return inet_pton(AF_INET, azIp, &stAddr) == 1;
}

void* do_soip2_client(void* pArg)
{
    auto* c = static_cast<SOIP2_CLIENT_S*>(pArg);
    ClientThread& t = thread_of(c);
    prctl(PR_SET_NAME, t.pszName);
    {
        char azId[32] = {0};
        MAIN_Soip2Target_Get(c, azId);
        MAIN_Log_Printf("[%s]: %s: type %d azId %s\n", __func__, c->s32Type, azId);
    }
    while (running(t)) {
        if (c->s32Type == SOIP2_TYPE_UART) {
            if (g_bUartGuest.load() != 0) {
                stop_local(t, c);
                MAIN_UartShare_ClientAway();
                pause_ms(t, GUEST_PAUSE_MS);
                continue;
            }
            // The port is reopened while nobody on this side reads it.
            if (c->bReinit.exchange(0) != 0 && c->pfnReinit != nullptr) {
                stop_local(t, c);
                c->pfnReinit(nullptr);
            }
        }
        start_local(t, c);

        char azId[32] = {0};
        if (!MAIN_Soip2Target_Take(c, azId)) {
            pause_ms(t, NO_TARGET_PAUSE_MS);
            continue;
        }
        if (!stream_up() && source_fixed(c->s32Type) == 0) {
            pause_ms(t, RETRY_PAUSE_MS);
            continue;
        }
        char azIp[32] = {0};
        int32_t s32AnswerId = -1;
        if (!resolve(azId, azIp, &s32AnswerId)) {
            pause_ms(t, RETRY_PAUSE_MS);
            continue;
        }
        if (!answer_matches(azId, s32AnswerId)) {
            MAIN_Log_Limited("[%s]: %s: request id %s return %d\n", __func__, azId, s32AnswerId);
            pause_ms(t, MISMATCH_PAUSE_MS);
            continue;
        }
        if (c->bValid.load() == 0 || !running(t))
            continue; // retargeted meanwhile
        stop_local(t, c);
        const int s32Sock = connect_to_host(azIp, c->s32Port);
        MAIN_Log_Printf("[%s]: ret %d type %d\n", s32Sock, c->s32Type);
        if (s32Sock < 0) {
            pause_ms(t, RETRY_PAUSE_MS);
            continue;
        }
        if (c->s32Type == SOIP2_TYPE_KVM) {
            Main_WriteToUSBKVM_Reset();
            MAIN_UsbNetSend_LinkUp(s32Sock);
        }
        soip2_client_loop(c, s32Sock, &c->bValid);
        if (c->s32Type == SOIP2_TYPE_KVM)
            MAIN_UsbNetSend_LinkDown();
        MAIN_Log_Printf("[%s]: client exit type %d\n", c->s32Type);
        close(s32Sock);
    }
    stop_local(t, c);
    if (c->s32Type == SOIP2_TYPE_UART)
        MAIN_UartShare_ClientAway();
    return nullptr;
}

// Fills the parts of the record that every kind has and starts the thread.
int start_client(SOIP2_CLIENT_S* c, const char* pszFn, const CONFIG_MATRIX_SRC_S CONFIG_ATTR_S::*pSource)
{
    ClientThread& t = thread_of(c);
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    if (t.bStarted)
        return 0;
    char azId[32] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        MAIN_StrCopy(azId, (g_stConfigAttr.*pSource).id);
    }
    MAIN_Soip2Target_Set(c, azId, 0);
    c->bReinit = 0;
    MAIN_Log_Printf("[%s]: %s\n", pszFn);
    t.bRun = 1;
    int ret = pthread_create(&t.thread, nullptr, do_soip2_client, c);
    if (ret != 0) {
        t.bRun = 0;
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", static_cast<unsigned>(ret));
        return ret;
    }
    t.bStarted = true;
    return 0;
}

bool started(const SOIP2_CLIENT_S* c)
{
    ClientThread& t = thread_of(c);
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    return t.bStarted;
}

} // namespace

MAIN_Wake& MAIN_Soip2Client_Wake(const SOIP2_CLIENT_S* pstClient)
{
    // Known by its address, not by its type field: other threads (the guest
    // server, the stream thread) wake a client while the main thread may
    // still be filling its record in.
    if (pstClient == &g_stUartClient)
        return s_astThread[0].wake;
    if (pstClient == &g_stIrClient)
        return s_astThread[1].wake;
    if (pstClient == &g_stKvmClient)
        return s_astThread[2].wake;
    return thread_of(pstClient).wake;
}

int MAIN_Soip2Client_Attach(const PROTOCOL_NET_CONF_S* pstProtoClient, int32_t (*pfnStreamUp)(void))
{
    s_pstProtoClient = pstProtoClient;
    s_pfnStreamUp = pfnStreamUp;
    return 0;
}

int MAIN_UartTcpClient_start(int32_t* ps32Fd, SOIP2_UART_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit)
{
    if (!started(&g_stUartClient)) {
        g_stUartClient.s32Type = SOIP2_TYPE_UART;
        g_stUartClient.s32Port = SOIP2_UART_PORT;
        g_stUartClient.ps32LocalFd = ps32Fd;
        g_stUartClient.pfnLocalData.pfnUart = pfnData;
        g_stUartClient.pfnReinit = pfnReinit;
        g_stUartClient.pfnLinkData = nullptr;
        g_stUartClient.pfnSend = nullptr;
    }
    return start_client(&g_stUartClient, __func__, &CONFIG_ATTR_S::stSerialMatrix);
}

int MAIN_IrTcpClient_start(int32_t* ps32Fd)
{
    if (!started(&g_stIrClient)) {
        g_stIrClient.s32Type = SOIP2_TYPE_IR;
        g_stIrClient.s32Port = SOIP2_IR_PORT;
        g_stIrClient.ps32LocalFd = ps32Fd;
        g_stIrClient.pfnLocalData.pfnIr = MAIN_Ir_ProcessData;
        g_stIrClient.pfnLinkData = MAIN_IrTcpClient_OnData;
        g_stIrClient.pfnReinit = nullptr;
        g_stIrClient.pfnSend = nullptr;
    }
    return start_client(&g_stIrClient, __func__, &CONFIG_ATTR_S::stIrMatrix);
}

int MAIN_KvmTcpClient_start(void)
{
    if (!started(&g_stKvmClient)) {
        g_stKvmClient.s32Type = SOIP2_TYPE_KVM;
        g_stKvmClient.s32Port = SOIP2_KVM_PORT;
        g_stKvmClient.ps32LocalFd = nullptr;
        g_stKvmClient.pfnLocalData.pfnKvm = Kvm_Process_UsbData;
        g_stKvmClient.pfnLinkData = Main_WriteToUSBKVM;
        g_stKvmClient.pfnSend = USB_SendList;
        g_stKvmClient.pfnReinit = nullptr;
        MAIN_UsbDev_Reset();
    }
    return start_client(&g_stKvmClient, __func__, &CONFIG_ATTR_S::stUsbMatrix);
}

int MAIN_Soip2Client_Stop(SOIP2_CLIENT_S* pstClient)
{
    ClientThread& t = thread_of(pstClient);
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    if (!t.bStarted)
        return 0;
    t.bRun = 0;
    pstClient->bValid = 0;
    t.wake.Wake();
    pthread_join(t.thread, nullptr);
    t.bStarted = false;
    if (pstClient->s32Type == SOIP2_TYPE_KVM)
        MAIN_UsbDev_Reset();
    return 0;
}

// One pass of "UartLocal": waits up to a second for the user port and hands
// what it reads to the text-command receiver.
int soip2_Uart_Local_Process(SOIP2_CLIENT_S* pstClient)
{
    if (!MAIN_UartShare_ClientMayRead()) {
        usleep(GUEST_PAUSE_MS * 1000);
        return 0;
    }
    const int32_t s32Fd = pstClient->ps32LocalFd != nullptr ? MAIN_Uart_LoadFd(pstClient->ps32LocalFd) : -1;
    if (s32Fd < 0) {
        // The port is not open: nothing to wait on but time.
        usleep(LOCAL_WAIT_MS * 1000);
        return 0;
    }
    pollfd stPoll{s32Fd, POLLIN, 0};
    if (poll(&stPoll, 1, LOCAL_WAIT_MS) <= 0)
        return 0;
    uint8_t au8Buf[LOCAL_BUF_LEN] = {0};
    ssize_t n = read(s32Fd, au8Buf, sizeof au8Buf);
    if (n > 0) {
        char azText[SOIP2_HEX_TEXT_LEN];
        MAIN_Soip2_HexText(au8Buf, static_cast<int32_t>(n), azText, sizeof azText);
        MAIN_Log_Limited("[%s]: [%s]uart read uc %d ub %s\n", __func__, static_cast<int>(n), azText);
        if (pstClient->pfnLocalData.pfnUart != nullptr)
            pstClient->pfnLocalData.pfnUart(au8Buf, static_cast<int32_t>(n), s32Fd);
        return 0;
    }
    if (n == 0 || errno == EAGAIN || errno == EINTR) {
        MAIN_Log_Limited("[%s]: [%s]uart read uc %d\n", __func__, static_cast<int>(n));
        // A UART never reads 0 bytes; a stand-in at its end does, and stays
        // readable: the pass waits its second instead of going round at once.
        if (n == 0)
            usleep(LOCAL_WAIT_MS * 1000);
        return 0;
    }
    MAIN_Log_Limited("[%s]: [%s,%d]err uart read failed! (%s)\n", __func__, __LINE__, strerror(errno));
    // A port that keeps failing (its far end gone) must not keep this thread
    // spinning.
    usleep(LOCAL_WAIT_MS * 1000);
    return 0;
}

// HDMI transceiver supervision (see gsv.h): set-up, the thread "gsvstart",
// the event hook with the HDCP policy and the input EDID, the route upkeep,
// the kit's print function and the calls of the rest of the system.
//
// Threads: the kit and its records are entered from "gsvstart", the on-screen
// display (TMDS, status), the housekeeping thread (HDCP status and mode) and
// the start-up and stop sequences. The kit keeps no guard of its own, so
// g_GsvKitMutex serialises all of them; the event hook and the changed kit
// functions run inside kit calls and therefore under it already. The request
// flags are atomics set by anyone and consumed by "gsvstart" (and by the
// event hook and the HDCP manager, under the mutex). The thread waits without
// the mutex, so a caller waits at most one kit pass.
#include "hdmichip/gsv_internal.h"

#include "core/main_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>
#include <thread>

std::atomic<uint8_t> g_bGsvRebuild{0};
std::atomic<uint8_t> g_bGsvHdcpUpdate{0};
std::atomic<uint8_t> g_bGsvThreadRun{0};
std::atomic<uint8_t> g_bGsvReady{0};
MAIN_RankedMutex g_GsvKitMutex{MAIN_LockRank::GSV_KIT, "g_GsvKitMutex"};

GSVKIT_DEVICE_S g_stGsvDevice;
GSVKIT_PORT_S g_stGsvRx0;
GSVKIT_PORT_S g_stGsvTx4;
GSVKIT_PORT_S g_stGsvTx5;
GSVKIT_PORT_S g_stGsvAudio8;
GSVKIT_PORT_S g_stGsvScaler20;
GSVKIT_PORT_S g_stGsvColor24;
uint8_t g_au8GsvEdidRead[GSVKIT_EDID_LEN];
uint8_t g_au8GsvEdidGen[GSVKIT_EDID_LEN];
GSVKIT_EDID_INFO_S g_stGsvEdidInfo;

namespace {

// Start and stop of the thread may come from different threads.
MAIN_RankedMutex s_threadMutex{MAIN_LockRank::THREAD_CONTROL, "HDMI supervision start"};
pthread_t s_thread;
bool s_bThread = false; // guarded by s_threadMutex

std::atomic<GSV_SLEEP_FN> s_pfnSleep{nullptr};

// The sink state of outputs 4 and 5 as the last kit pass left it, for
// pollers that must not wait for the kit mutex (the on-screen display reads
// it every 10 ms while "gsvstart" may hold the mutex through a long pass).
std::atomic<uint8_t> s_au8SinkState[2]{};

// The caller holds the kit mutex.
void publish_sink_states()
{
    g_GsvKitMutex.AssertHeld();
    s_au8SinkState[0].store(g_stGsvTx4.u8SinkState);
    s_au8SinkState[1].store(g_stGsvTx5.u8SinkState);
}

constexpr uint8_t kHdcpNone = 0;
constexpr uint8_t kHdcp14 = 3;
constexpr uint8_t kHdcp22 = 5;

// Hooks the kit has in this system but never calls.
int stub_send(const uint8_t*, uint32_t)
{
    return 0;
}
int stub_recv(uint8_t*, uint32_t)
{
    return 0;
}
int stub_bus2_read(uint32_t, uint8_t*)
{
    return 0;
}
int stub_bus2_write(uint32_t, uint8_t)
{
    return -3;
}
int stub_get_ms(uint32_t*)
{
    return 0;
}
void stub_extra(void) {}

const GSVKIT_SYSTEM_S s_stSystem = {
    GSV_KitPrint,       GSV_HandleEvent,          GsvKit_TxSetAvMute,      GsvKit_TxClearAvMute,  GsvKit_TxHdcpManage,
    GsvKit_TxCheckEdid, GsvKit_RxInterruptHandle, GsvKit_TxGetHdcpVersion, GsvKit_RxGetDeepColor,
};

GSVKIT_PORT_S* tx_port(int s32Port)
{
    if (s32Port == 4)
        return &g_stGsvTx4;
    if (s32Port == 5)
        return &g_stGsvTx5;
    return nullptr;
}

void print_edid(const uint8_t* pu8Edid)
{
    for (int row = 0; row < 16; ++row) {
        const uint8_t* b = pu8Edid + row * 16;
        GSV_KitPrint(" %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X %02X", b[0], b[1],
                     b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
}

void hdcp_policy(GSVKIT_PORT_S* p)
{
    GSVKIT_HDCP_S& h = p->stHdcp;
    switch (h.u8Mode) {
    case 2:
        h.u8Need = kHdcpNone;
        break;
    case 3:
        h.u8Need = kHdcp14;
        break;
    case 4:
        h.u8Need = kHdcp22;
        break;
    case 0:
    case 1: {
        // The decoder's own transmitter feeds the chip unencrypted: following
        // the source means HDCP 1.4 whenever the encoder reported HDCP.
        GSVKIT_PORT_S* top = nullptr;
        if (GsvKit_GetTopSource(p, &top) == 0)
            h.u8Need = top->stHdcp.u8Status != 0 ? kHdcp14 : kHdcpNone;
        break;
    }
    default:
        break;
    }
    h.bUpdate = 1;
    if ((h.u8Running == 1 && h.u8Need == kHdcp14) || (h.u8Running == 2 && h.u8Need == kHdcp22)) {
        h.bUpdate = 0;
        g_bGsvHdcpUpdate = 0;
    }
    GSV_KitPrint("mode=%d hdcpneed=%d hdcprunning=%d update=%d", h.u8Mode, h.u8Need, h.u8Running, h.bUpdate);
}

// Events 2 and 3: the first output's HDCP follows the input.
void reevaluate_tx4(GSVKIT_PORT_S* pstInput)
{
    GSVKIT_PORT_S* cursor = nullptr;
    while (GSVKIT_PORT_S* q = GsvKit_NextPort(pstInput, &cursor)) {
        if (q != &g_stGsvTx4)
            continue;
        GSV_KitPrint("------>current mode follow %d", q->stHdcp.u8Mode);
        GSV_HandleEvent(q, GSVKIT_EVENT_TX_HDCP_POLICY, 0, nullptr);
    }
}

// One kit pass and the routes after it; the caller holds the kit mutex.
int kit_pass()
{
    g_GsvKitMutex.AssertHeld();
    int s32Ret = GsvKit_Update();
    GSV_UpdateRoutes(&g_stGsvDevice);
    publish_sink_states();
    return s32Ret;
}

bool ports_stable()
{
    return g_stGsvRx0.u8State == GSVKIT_STATE_RX_STABLE && g_stGsvTx4.u8State == GSVKIT_STATE_TX_STABLE;
}

void* GSV_Thread(void*)
{
    prctl(PR_SET_NAME, "gsvstart");
    uint8_t bSettled = 1;
    uint8_t u8PrevHpd = 0;
    while (g_bGsvThreadRun) {
        uint8_t u8Hpd = 0;
        bool bPlugged = false;
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
            GsvKit_GetTxHpd(&g_stGsvTx4, &u8Hpd);
            if (u8Hpd != u8PrevHpd && u8Hpd == 0)
                kit_pass();
            // A kit pass of an update can see the display pulled, and another
            // be plugged in, between two looks at the hot-plug bit: the output
            // then waits as unplugged with the bit high, a plug all the same.
            bPlugged = u8Hpd == 1 && (u8PrevHpd == 0 || g_stGsvTx4.u8State == GSVKIT_STATE_TX_HPD);
        }
        if (bPlugged) {
            g_bGsvRebuild = 1;
            g_bGsvHdcpUpdate = 1;
        }
        if (u8Hpd == 1 && g_bGsvRebuild) {
            std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
            bool bStable = ports_stable();
            if (bSettled == 0 && bStable) {
                g_bGsvRebuild = 0;
                bSettled = 1;
            } else {
                // Each update of the rebuild is followed by a look at the
                // ports: a path that stays stable through the update (a
                // display plugged in at start, a chip that keeps its lock)
                // has settled too, instead of being updated for ever.
                bSettled = 0;
                kit_pass();
                g_bGsvHdcpUpdate = 1;
            }
        }
        if (u8Hpd == 1 && g_bGsvHdcpUpdate) {
            GSV_SleepMs(20);
            std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
            kit_pass();
        }
        GSV_SleepMs(100);
        u8PrevHpd = u8Hpd;
    }
    return nullptr;
}

} // namespace

void GSV_SetSleep(GSV_SLEEP_FN pfnSleep)
{
    s_pfnSleep = pfnSleep;
}

void GSV_SleepMs(uint32_t u32Ms)
{
    if (GSV_SLEEP_FN pfn = s_pfnSleep.load())
        pfn(u32Ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(u32Ms));
}

void GSV_KitPrint(const char* pszFmt, ...)
{
    char azLine[GSV_PRINT_MAX + 1];
    va_list ap;
    va_start(ap, pszFmt);
    vsnprintf(azLine, sizeof azLine, pszFmt, ap);
    va_end(ap);
    MAIN_Log_Printf("[%s]: %s\n", azLine);
}

int GSV_Init(void)
{
    GSV_ResetChip();
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    GsvKit_ClearHooks();
    GsvKit_SetSystem(&s_stSystem);
    GsvKit_Init(GSV_I2cReadHook, GSV_I2cWriteHook, stub_send, stub_recv, stub_bus2_read, stub_bus2_write, stub_get_ms);
    GsvKit_SetExtraHooks(stub_extra, stub_extra, stub_extra);
    GsvKit_InitDevice(&g_stGsvDevice, 1, 0, 0x1B000, &g_stGsvRx0, nullptr);
    GsvKit_AddPort(&g_stGsvDevice, &g_stGsvRx0, 0, GSVKIT_TYPE_HDMI_RX);
    GsvKit_AddPort(&g_stGsvDevice, &g_stGsvTx4, 4, GSVKIT_TYPE_HDMI_TX);
    GsvKit_AddPort(&g_stGsvDevice, &g_stGsvTx5, 5, GSVKIT_TYPE_HDMI_TX);
    GsvKit_AddPort(&g_stGsvDevice, &g_stGsvAudio8, 8, GSVKIT_TYPE_AUDIO);
    GsvKit_AddPort(&g_stGsvDevice, &g_stGsvScaler20, 20, GSVKIT_TYPE_SCALER);
    GsvKit_AddPort(&g_stGsvDevice, &g_stGsvColor24, 24, GSVKIT_TYPE_COLOR);
    GsvKit_InitChip(&g_stGsvDevice);
    GsvKit_InitPorts();
    GsvKit_ConnectPort(&g_stGsvRx0, &g_stGsvTx4, 2);
    GsvKit_ConnectPort(&g_stGsvRx0, &g_stGsvTx5, 2);
    GsvKit_ConnectPort(&g_stGsvRx0, &g_stGsvAudio8, 1);
    int s32Ret = 0;
    for (int i = 0; i < 6; ++i)
        s32Ret = GsvKit_Update();
    publish_sink_states();
    g_bGsvReady = 1;
    return s32Ret;
}

int GSV_StartThread(void)
{
    if (!g_bGsvReady)
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(s_threadMutex);
    if (s_bThread)
        return 0; // one supervision thread at a time
    g_bGsvThreadRun = 1;
    int s32Ret = pthread_create(&s_thread, nullptr, GSV_Thread, nullptr);
    if (s32Ret != 0) {
        MAIN_Log_Output("pthread_create err! s32Ret=%#x\n", s32Ret);
        g_bGsvThreadRun = 0;
        return s32Ret;
    }
    s_bThread = true;
    return 0;
}

int GSV_StopThread(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_threadMutex);
    g_bGsvThreadRun = 0;
    if (s_bThread) {
        pthread_join(s_thread, nullptr);
        s_bThread = false;
    }
    return 0;
}

void GSV_RequestRebuild(void)
{
    g_bGsvRebuild = 1;
}

void GSV_RequestHdcpUpdate(void)
{
    g_bGsvHdcpUpdate = 1;
}

void GSV_SetRxHdcpStatus(int s32Status)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    g_stGsvRx0.stHdcp.u8Status = static_cast<uint8_t>(s32Status);
}

void GSV_SetTxHdcpMode(int s32Port, int s32Mode)
{
    GSVKIT_PORT_S* p = tx_port(s32Port);
    if (p == nullptr)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    p->stHdcp.u8Mode = static_cast<uint8_t>(s32Mode);
    GSV_HandleEvent(p, GSVKIT_EVENT_TX_HDCP_POLICY, 0, nullptr);
}

void GSV_GetTxPortInfo(int s32Port, GSV_TX_INFO_S* pstInfo)
{
    GSVKIT_PORT_S* p = tx_port(s32Port);
    if (p == nullptr || pstInfo == nullptr)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    GSV_TX_INFO_S st{};
    st.u8HdmiMode = p->bHdmiMode;
    st.u8ColorDepth = p->u8ColorDepth;
    st.u8ColorSpace = p->u8ColorSpace;
    st.u8SinkHdcpVersion = p->stHdcp.u8SinkVersion;
    st.u16StableCount = p->u8StableCount;
    st.u32SinkState = p->u8SinkState;
    st.u8State = p->u8State;
    st.bTmdsMuted = p->bTmdsMuted;
    st.bAvMute = p->bAvMute;
    st.au32Audio[0] = p->pstAudioSrc != nullptr ? 1 : 0;
    st.u8SinkStatus = p->u8SinkStatus;
    st.u8HdcpMode = p->stHdcp.u8Mode;
    st.u8HdcpNeed = p->stHdcp.u8Need;
    st.u8HdcpRunning = p->stHdcp.u8Running;
    st.bHpd = p->bTxHpd;
    *pstInfo = st;
}

void GSV_TxTmdsOn(int s32Port)
{
    GSVKIT_PORT_S* p = tx_port(s32Port);
    if (p == nullptr)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    if (p->bTmdsMuted) {
        p->bTmdsMuted = 0;
        AvUapiTxMuteTmds(p, 0);
    }
}

void GSV_TxTmdsOff(int s32Port)
{
    GSVKIT_PORT_S* p = tx_port(s32Port);
    if (p == nullptr)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    if (!p->bTmdsMuted) {
        p->bTmdsMuted = 1;
        AvUapiTxMuteTmds(p, 1);
    }
}

int GSV_GetTxHdcpVersion(int s32Port)
{
    GSVKIT_PORT_S* p = tx_port(s32Port);
    if (p == nullptr)
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    return p->stHdcp.u8SinkVersion;
}

int GSV_PeekTxSinkState(int s32Port)
{
    if (s32Port != 4 && s32Port != 5)
        return -1;
    return s_au8SinkState[s32Port - 4].load();
}

int GSV_GetTxSinkState(int s32Port)
{
    GSVKIT_PORT_S* p = tx_port(s32Port);
    if (p == nullptr)
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    return p->u8SinkState;
}

void GSV_GetRxPortInfo(int s32Port, GSV_RX_INFO_S* pstInfo)
{
    if (s32Port != 0 || pstInfo == nullptr)
        return;
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    const GSVKIT_PORT_S& p = g_stGsvRx0;
    *pstInfo = GSV_RX_INFO_S{p.u8State,     p.bActive,   p.bEncrypted,   p.stHdcp.u8Status,
                             p.u8EdidState, p.bHdmiMode, p.u8ColorDepth, p.bAvMute};
}

int GSV_GetRxState(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    return g_stGsvRx0.u8State;
}

int GSV_GetRxHdmiMode(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
    return g_stGsvRx0.bHdmiMode;
}

int GSV_HandleEvent(GSVKIT_PORT_S* pstPort, int32_t s32Event, uint32_t u32Arg1, void* pArg2)
{
    (void)u32Arg1;
    (void)pArg2;
    if (static_cast<uint32_t>(s32Event) >= GSVKIT_EVENT_COUNT)
        return -3;
    if (pstPort == nullptr)
        return 0;
    GSVKIT_PORT_S* top = nullptr;
    switch (s32Event) {
    case GSVKIT_EVENT_RX_ENCRYPTED:
        GSV_KitPrint("------>port(%d) encrypted %d", pstPort->u8Index, g_stGsvRx0.stHdcp.u8Status);
        reevaluate_tx4(pstPort);
        break;
    case GSVKIT_EVENT_RX_DECRYPTED:
        GSV_KitPrint("------>port(%d) dencrypted", pstPort->u8Index);
        reevaluate_tx4(pstPort);
        break;
    case GSVKIT_EVENT_TX_EDID_HOLD_OFF:
        pstPort->bEdidHold = 0;
        break;
    case GSVKIT_EVENT_RX_HDCP_REC_MODE:
        pstPort->stHdcp.bRecMode = 1;
        break;
    case GSVKIT_EVENT_TX_HDCP_POLICY:
        if (pstPort->u8Type == GSVKIT_TYPE_HDMI_TX)
            hdcp_policy(pstPort);
        break;
    case GSVKIT_EVENT_RX_EDID_NEEDED:
        if (pstPort->u8EdidState != GSVKIT_EDID_GENERATED) {
            GSV_GenerateRxEdid(pstPort);
            pstPort->u8EdidState = GSVKIT_EDID_GENERATED;
        }
        break;
    case GSVKIT_EVENT_TX_CAPABILITY:
        pstPort->u32CapMask = 0xFFFFFFFFu;
        break;
    case GSVKIT_EVENT_TX_EDID_CHANGED:
        GSV_ParseTxEdid(pstPort);
        if (pstPort == &g_stGsvTx4 && GsvKit_GetTopSource(pstPort, &top) == 0 && top->u8Type == GSVKIT_TYPE_HDMI_RX)
            top->u8EdidState = GSVKIT_EDID_REGENERATE;
        break;
    default:
        break;
    }
    return 0;
}

int GSV_GetWantedRoute(GSVKIT_PORT_S* pstRx, GSVKIT_PORT_S* pstTx)
{
    g_GsvKitMutex.AssertHeld();
    return pstRx->u8Type == GSVKIT_TYPE_HDMI_RX && pstTx->u8Type == GSVKIT_TYPE_HDMI_TX &&
                   pstTx->u8SinkStatus == GSVKIT_SINK_STATUS_EDID_OK && pstTx->u8SinkState == GSVKIT_SINK_READY
               ? 1
               : 0;
}

int GSV_GetCurrentRoute(GSVKIT_PORT_S* pstRx, GSVKIT_PORT_S* pstTx)
{
    g_GsvKitMutex.AssertHeld();
    const GSVKIT_PORT_S* s = pstTx->pstVideoSrc;
    if (s == pstRx)
        return 1;
    if (s == &g_stGsvColor24 && s->pstVideoSrc == pstRx)
        return 2;
    if (s == &g_stGsvScaler20 && s->pstVideoSrc == pstRx)
        return 3;
    return 0;
}

void GSV_SetRoute(GSVKIT_PORT_S* pstRx, GSVKIT_PORT_S* pstTx, int s32Route)
{
    g_GsvKitMutex.AssertHeld();
    int rx = pstRx->u8Index + 1;
    int tx = pstTx->u8Index - 3;
    if (s32Route == 1) {
        GsvKit_ConnectPort(pstRx, pstTx, 0);
        GSV_KitPrint("New Route: Rx%d-Tx%d", rx, tx);
        return;
    }
    GSVKIT_PORT_S* via = s32Route == 2 ? &g_stGsvColor24 : s32Route == 3 ? &g_stGsvScaler20 : nullptr;
    if (via == nullptr)
        return;
    if (via->pstVideoSrc != pstRx)
        GsvKit_ConnectPort(pstRx, via, 0);
    if (pstTx->pstVideoSrc != via)
        GsvKit_ConnectPort(via, pstTx, 0);
    GSV_KitPrint(s32Route == 2 ? "New Route: Rx%d-Color-Tx%d" : "New Route: Rx%d-Scaler-Tx%d", rx, tx);
}

int GSV_UpdateRoutes(GSVKIT_DEVICE_S* pstDevice)
{
    g_GsvKitMutex.AssertHeld();
    if (pstDevice->bInit != 1)
        return -4;
    if (g_stGsvRx0.bActive != 1)
        return 0;
    for (GSVKIT_PORT_S* tx : {&g_stGsvTx4, &g_stGsvTx5}) {
        int want = GSV_GetWantedRoute(&g_stGsvRx0, tx);
        // A route no longer wanted is left in place.
        if (want != 0 && want != GSV_GetCurrentRoute(&g_stGsvRx0, tx))
            GSV_SetRoute(&g_stGsvRx0, tx, want);
    }
    return 0;
}

void GSV_GenerateRxEdid(GSVKIT_PORT_S* pstInput)
{
    g_GsvKitMutex.AssertHeld();
    memset(g_au8GsvEdidRead, 0, sizeof g_au8GsvEdidRead);
    memset(g_au8GsvEdidGen, 0, sizeof g_au8GsvEdidGen);
    bool bFound = false;
    GSVKIT_PORT_S* cursor = nullptr;
    while (GSVKIT_PORT_S* q = GsvKit_NextPort(pstInput, &cursor)) {
        if (q != &g_stGsvTx4 || q->u8SinkStatus != GSVKIT_SINK_STATUS_EDID_OK || q->bEdidHold)
            continue;
        GsvKit_TxReadSinkEdid(q, g_au8GsvEdidRead);
        if (g_au8GsvEdidRead[126] == 0)
            memset(g_au8GsvEdidRead + 128, 0, 128);
        memcpy(g_au8GsvEdidGen, g_au8GsvEdidRead, sizeof g_au8GsvEdidGen);
        bFound = true;
    }
    if (!bFound)
        return;
    GsvKit_EdidFixChecksums(g_au8GsvEdidGen);
    uint8_t au8Spa[2] = {0, 0};
    int s32SpaOffset = GsvKit_EdidFindSpa(g_au8GsvEdidGen, au8Spa);
    GsvKit_EdidSetSpa(pstInput, au8Spa, 0);
    GSV_KitPrint("Rx %d Generated Edid Start: ", pstInput->u8Index + 1);
    print_edid(g_au8GsvEdidGen);
    GsvKit_RxWriteEdid(pstInput, g_au8GsvEdidGen, s32SpaOffset, au8Spa);
    pstInput->u8EdidState = GSVKIT_EDID_GENERATED;
}

void GSV_ParseTxEdid(GSVKIT_PORT_S* pstPort)
{
    g_GsvKitMutex.AssertHeld();
    GsvKit_TxReadSinkEdid(pstPort, g_au8GsvEdidRead);
    GsvKit_EdidInfoClear(&g_stGsvEdidInfo);
    GsvKit_ParseEdid(&g_stGsvEdidInfo, g_au8GsvEdidRead);
    GSV_KitPrint("Tx %d Read Edid Start: ", pstPort->u8Index - 3);
    print_edid(g_au8GsvEdidRead);
    // Every capability is claimed, whatever the display's EDID says.
    pstPort->u32CapMask = 0xFFFFFFFFu;
}

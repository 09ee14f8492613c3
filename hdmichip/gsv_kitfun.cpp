// The transceiver kit's functions that this system carries in its own form:
// AV mute, the HDCP manager that reports what the outputs reached, the check
// of the display's EDID, the input's interrupts, the display's HDCP version
// and the input's colour depth. The kit calls them in place of its own (they
// are handed to it at set-up) and they build on the kit's lower operations.
// They run inside kit calls, so the caller holds g_GsvKitMutex.
#include "hdmichip/gsv_internal.h"

#include "core/main_log.h"

namespace {

constexpr uint8_t kDdcHdcpSlave = 0x74;
constexpr uint8_t kHdcp2VersionReg = 0x50;
constexpr int kHdcpVersionTries = 15;

bool is_hdmi_tx(const GSVKIT_PORT_S* p)
{
    return p->u8Type == GSVKIT_TYPE_HDMI_TX;
}

// Calls `fn` for every HDMI output fed by the input.
template <typename Fn> void each_output(GSVKIT_PORT_S* pstInput, Fn fn)
{
    GSVKIT_PORT_S* cursor = nullptr;
    while (GSVKIT_PORT_S* q = GsvKit_NextPort(pstInput, &cursor))
        if (is_hdmi_tx(q))
            fn(q);
}

// AV mute of an output in HDMI mode; a DVI output carries none.
void set_av_mute(GSVKIT_PORT_S* pstPort, uint8_t bMute)
{
    if (!is_hdmi_tx(pstPort) || !pstPort->bHdmiMode)
        return;
    pstPort->bAvMute = bMute;
    GSV_KitPrint(bMute ? "from Kfun TX SetMuteAv-->" : "from Kfun TX ClearMuteAv-->");
    GsvKit_TxWriteAvMute(pstPort, bMute);
    pstPort->bMutePending = bMute;
    GsvKit_TxUpdateMute(pstPort);
}

void follow_av_mute(GSVKIT_PORT_S* pstInput, const char* pszWhy)
{
    each_output(pstInput, [&](GSVKIT_PORT_S* q) {
        GSV_KitPrint("%s", pszWhy);
        if (pstInput->bAvMute)
            GsvKit_TxSetAvMute(q);
        else
            GsvKit_TxClearAvMute(q);
    });
}

void report_hdcp(GSVKIT_PORT_S* q)
{
    GSVKIT_HDCP_S& h = q->stHdcp;
    GsvKit_TxHdcpCheck(q);
    if (h.b14Success) {
        g_bGsvHdcpUpdate = 0;
        MAIN_Log_Printf("[%s]: ===hdcp14===running\n");
        h.u8Running = 1;
        h.b14Success = 0;
    } else if (h.b22Success) {
        g_bGsvHdcpUpdate = 0;
        MAIN_Log_Printf("[%s]: ===hdcp22===running\n");
        h.u8Running = 2;
        h.b22Success = 0;
    }
    h.bNoneReported = 0;
}

} // namespace

void GsvKit_TxSetAvMute(GSVKIT_PORT_S* pstPort)
{
    g_GsvKitMutex.AssertHeld();
    set_av_mute(pstPort, 1);
}

void GsvKit_TxClearAvMute(GSVKIT_PORT_S* pstPort)
{
    g_GsvKitMutex.AssertHeld();
    set_av_mute(pstPort, 0);
}

void GsvKit_TxHdcpManage(GSVKIT_PORT_S* pstInput)
{
    g_GsvKitMutex.AssertHeld();
    each_output(pstInput, [&](GSVKIT_PORT_S* q) {
        GSVKIT_HDCP_S& h = q->stHdcp;
        bool bSettled = pstInput->u8State == GSVKIT_STATE_RX_STABLE && q->u8State == GSVKIT_STATE_TX_STABLE &&
                        q->u8StableCount >= GSVKIT_HDCP_SETTLE_PASSES;
        if (pstInput->bEncrypted) {
            if (bSettled)
                report_hdcp(q);
        } else if (!q->bHdmiMode && q->bMutePending) {
            q->bMutePending = 0;
            GsvKit_TxUpdateMute(q);
        } else if (q->bHdmiMode && h.bActive) {
            GsvKit_TxHdcpDisable(q);
        }
        bool bNone = h.u8Mode == 2 || ((h.u8Mode == 0 || h.u8Mode == 1) && pstInput->stHdcp.u8Status == 0);
        if (bSettled && bNone) {
            if (!h.bNoneReported) {
                h.bNoneReported = 1;
                g_bGsvHdcpUpdate = 0;
                MAIN_Log_Printf("[%s]: ===hdcpnone===running\n");
                h.u8Running = 0;
                h.b14Success = 0;
                h.b22Success = 0;
            }
        } else {
            h.bNoneReported = 0;
        }
    });
}

int GsvKit_TxCheckEdid(GSVKIT_PORT_S* pstPort)
{
    g_GsvKitMutex.AssertHeld();
    // A display that does not answer reads as 0xFF and fails the header check.
    GsvKit_TxDdcReadEdid(pstPort);
    const uint8_t* e = pstPort->au8SinkEdid;
    if (e[6] != 0xFF || e[7] != 0x00) {
        GSV_KitPrint("Port %d: Edid Checksum Fail, Abort", pstPort->u8Index);
        pstPort->u8SinkState = GSVKIT_SINK_EDID_FAIL;
        return -1;
    }
    uint8_t au8Spa[2] = {0, 0};
    int s32Offset = GsvKit_EdidFindSpa(e, au8Spa);
    pstPort->u16Spa = s32Offset >= 131 && s32Offset <= 253 ? static_cast<uint16_t>(au8Spa[0] << 8 | au8Spa[1]) : 0;
    pstPort->bHdmiMode = s32Offset != 0 && pstPort->u16Spa != 0 ? 1 : 0;
    GSV_KitPrint("+++++Port(%d) set hdmi EDID(%d) mode(%d)", pstPort->u8Index, e[126], pstPort->bHdmiMode);
    if (pstPort->au16EdidSum[0] != e[127] || pstPort->au16EdidSum[1] != e[255]) {
        pstPort->au16EdidSum[0] = e[127];
        pstPort->au16EdidSum[1] = e[255];
        GSV_HandleEvent(pstPort, GSVKIT_EVENT_TX_EDID_CHANGED, 0, nullptr);
    }
    GsvKit_TxApplyMode(pstPort);
    GsvKit_TxApplySinkCaps(pstPort);
    return 0;
}

void GsvKit_RxInterruptHandle(GSVKIT_PORT_S* pstInput)
{
    g_GsvKitMutex.AssertHeld();
    uint8_t u8Ints = GsvKit_RxReadInterrupts(pstInput);
    if (u8Ints == 0)
        return;
    GsvKit_RxReadStatus(pstInput);
    if (u8Ints & GSVKIT_INT_AVMUTE)
        follow_av_mute(pstInput, "from Intpt.AvMute-->");
    if (u8Ints & GSVKIT_INT_MODE) {
        GSV_KitPrint("++++++Port(%d) Get Rx Port DVI/HDMI(%d) Mode", pstInput->u8Index, pstInput->bHdmiMode);
        g_stGsvTx4.bHdmiMode = pstInput->bHdmiMode;
        GsvKit_TxApplyMode(&g_stGsvTx4);
        each_output(pstInput, [](GSVKIT_PORT_S* q) {
            GSV_KitPrint("++++++Port(%d) Get Tx Port DVI/HDMI(%d) Mode", q->u8Index, q->bHdmiMode);
        });
    }
    if (u8Ints & GSVKIT_INT_DEPTH) {
        GsvKit_RxGetDeepColor(pstInput);
        // A DVI display takes 24-bit colour only.
        each_output(pstInput, [&](GSVKIT_PORT_S* q) {
            GsvKit_TxSetColorDepth(q, q->bHdmiMode && pstInput->u8ColorDepth != 0 ? pstInput->u8ColorDepth : 24);
        });
    }
    if (u8Ints & GSVKIT_INT_GC_VALID)
        follow_av_mute(pstInput, "from Intpt.GcValid-->");
    if (u8Ints & GSVKIT_INT_PACKETS)
        GsvKit_RxForwardPackets(pstInput);
}

void GsvKit_TxGetHdcpVersion(GSVKIT_PORT_S* pstPort)
{
    g_GsvKitMutex.AssertHeld();
    if (pstPort->u8SinkState != GSVKIT_SINK_READY)
        return;
    uint8_t u8Version = 0xFF;
    for (int i = 0; i < kHdcpVersionTries; ++i) {
        GsvKit_TxDdcOpen(pstPort);
        u8Version = GsvKit_TxDdcRead(pstPort, kDdcHdcpSlave, kHdcp2VersionReg);
        GsvKit_TxDdcClose(pstPort);
    }
    GSV_KitPrint("------>get tx hdcp version is %x", u8Version);
    pstPort->stHdcp.u8SinkVersion = u8Version == 4 ? 2 : u8Version == 0xFF ? 0 : 1;
}

void GsvKit_RxGetDeepColor(GSVKIT_PORT_S* pstInput)
{
    g_GsvKitMutex.AssertHeld();
    static const uint8_t kBits[] = {24, 30, 36, 0};
    pstInput->u8ColorDepth = kBits[GsvKit_RxReadDepthField(pstInput) & 3u];
    GSV_KitPrint("++++++Rx port(%d) get deepcolor is %d", pstInput->u8Index, pstInput->u8ColorDepth);
}

// The setting callbacks of the control protocol: each checks its value where
// a range is defined, stores it in the configuration record, acts on the
// running decoder where the setting must take effect at once (output timing
// and colour, stream transport, IR voltage, user RS-232 port) and arms the
// delayed save. Every other setting takes effect through the threads that
// read the record on each pass (on-screen display, LEDs, keys, display, IR).
//
// Runs on the "protocolServer" thread (the web bridge also calls the scale
// setter on its own). Writes record fields under the configuration lock and
// acts on the decoder after releasing it; MAIN_CONFIG_Update is called with no
// lock held. Every
// callback returns 0, also when it refuses a value (it logs and changes
// nothing). Owns nothing.
#include "control/app_callbacks.h"

#include "config/inifile.h"
#include "config/main_config.h"
#include "control/front_panel.h"
#include "control/serial_parity.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "Media/hi_media.h"
#include "peripheral/mcu.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"
#include "stream/media_ctrl.h"
#include "stream/nosignal.h"
#include "stream/osd.h"
#include "stream/stream.h"
#include "system/identity.h"

#include <cstring>
#include <mutex>

namespace {

// The output timing the configured index asks for: the index's own for 1..19,
// the running source's for 0 (follow the source). False when index 0 has no
// valid source, so the output stays as it is.
bool target_timing(uint32_t u32Index, int32_t* ps32IntfSync)
{
    if (u32Index != 0) {
        *ps32IntfSync = MAIN_Media_ScaleToVoSync(static_cast<int32_t>(u32Index));
        return true;
    }
    if (g_stSrcInfo.valid == 0)
        return false;
    *ps32IntfSync = g_stSrcInfo.enIntfSync;
    return true;
}

// Stores `value` into `field` and arms the save.
template <typename T>
int store(T& field, T value)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        field = value;
    }
    MAIN_CONFIG_Update();
    return 0;
}

} // namespace

void MAIN_Output_FollowFormat(uint32_t u32Index)
{
    int32_t s32IntfSync = 0;
    if (target_timing(u32Index, &s32IntfSync) &&
        static_cast<VO_INTF_SYNC_E>(s32IntfSync) != MAIN_Media_GetVoSync(&g_stMediaAttr))
        MAIN_Media_VO_Rebuild(&g_stMediaAttr, s32IntfSync);
}

int Main_Protocolserver_onsetAlias(void* pUser, const char* pszAlias)
{
    (void)pUser;
    // The alias travels in 32-byte protocol fields, and the ini file keeps it
    // between double quotes on one line.
    if (pszAlias == nullptr || strnlen(pszAlias, 32) >= 32 || inifile_value_unsafe(pszAlias)) {
        MAIN_Log_Printf("[%s]: Main_Protocolserver_onsetAlias,alias refused\n");
        return 0;
    }
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        memset(g_stConfigAttr.stDevAttr.alias, 0, sizeof g_stConfigAttr.stDevAttr.alias);
        MAIN_StrCopy(g_stConfigAttr.stDevAttr.alias, pszAlias);
    }
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_onremoveAlias(void* pUser, const char* pszIgnored)
{
    (void)pszIgnored;
    return Main_Protocolserver_onsetAlias(pUser, "TX1");
}

int Main_Protocolserver_onsetHdcpMode(void* pUser, int32_t s32Value)
{
    (void)pUser;
    return store(g_stConfigAttr.stMisc.hdcpmode, s32Value);
}

int Main_Protocolserver_onsetOsd(void* pUser, int32_t s32Value)
{
    (void)pUser;
    return store(g_stConfigAttr.stManual.osdmode, s32Value);
}

int Main_Protocolserver_onsetId(void* pUser, int32_t s32Id)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: Main_Protocolserver_onsetId,s32Id=%d\n", s32Id);
    if (static_cast<uint32_t>(s32Id) - 1u > 761u) {
        MAIN_Log_Printf("[%s]: Main_Protocolserver_onsetId,out of range\n");
        return 0;
    }
    return store(g_stConfigAttr.stManual.s32ID_RX, s32Id);
}

int Main_Protocolserver_onsetScale(void* pUser, int32_t s32Scale)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: Main_Protocolserver_onsetScale,s32Scale=%d\n", s32Scale);
    if (static_cast<uint32_t>(s32Scale) > 19u) {
        MAIN_Log_Printf("[%s]: Main_Protocolserver_onsetScale,out of range\n");
        return 0;
    }
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        g_stConfigAttr.stOutAttr.u32Videoformat = static_cast<uint32_t>(s32Scale);
    }
    MAIN_Output_FollowFormat(static_cast<uint32_t>(s32Scale));
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_onsetPermission(void* pUser, int32_t s32Permission)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: Main_Protocolserver_onsetPermission,s32Permission=%d\n", s32Permission);
    if (static_cast<uint32_t>(s32Permission) > 762u) {
        MAIN_Log_Printf("[%s]: Main_Protocolserver_onsetPermission,out of range\n");
        return 0;
    }
    return store(g_stConfigAttr.stManual.permission, s32Permission);
}

int Main_Protocolserver_onsetRotate(void* pUser, int32_t s32Value)
{
    (void)pUser;
    return store(g_stConfigAttr.stManual.rotatemode, s32Value);
}

int Main_Protocolserver_onsetIrVoltage(void* pUser, int32_t s32Value)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: onsetIrVoltage %d\n", s32Value);
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        g_stConfigAttr.stManual.irvoltage = s32Value;
    }
    // Only the K7500M and K7500MS carry an MCU that sets the IR voltage.
    if (g_enBoardType == BOARD_TYPE_K7500M || g_enBoardType == BOARD_TYPE_K7500MS)
        MAIN_IR_set(s32Value);
    MAIN_CONFIG_Update();
    return 0;
}

int Main_Protocolserver_onsetDisplayMode(void* pUser, int32_t s32Value)
{
    (void)pUser;
    return store(g_stConfigAttr.stManual.lcdmode, s32Value);
}

int Main_Protocolserver_onsetVideoLostTime(void* pUser, int32_t s32Minutes)
{
    (void)pUser;
    return store(g_stConfigAttr.stMisc.signaltimeout, s32Minutes);
}

int Main_Protocolserver_onsetPwrledMode(void* pUser, int32_t s32Value)
{
    (void)pUser;
    return store(g_stConfigAttr.stManual.ledmode, s32Value);
}

int Main_Protocolserver_onsetButtonsMode(void* pUser, int32_t s32Value)
{
    (void)pUser;
    return store(g_stConfigAttr.stManual.button, s32Value);
}

int Main_Protocolserver_onsetIrMode(void* pUser, int32_t s32Value)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: set ir mode %d\n", s32Value);
    return store(g_stConfigAttr.stManual.ir, s32Value);
}

int Main_Protocolserver_onsetVideoOutput(void* pUser, int32_t s32Value)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: set video output %d\n", s32Value);
    return store(g_stConfigAttr.stManual.bVideoOutput, s32Value != 0 ? 1 : 0);
}

int Main_Protocolserver_onsetVideoMute(void* pUser, int32_t s32Value)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: set video mute %d\n", s32Value);
    return store(g_stConfigAttr.stManual.bVideoMute, s32Value != 0 ? 1 : 0);
}

int Main_Protocolserver_onsetVideoPause(void* pUser, int32_t s32Value)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: set video pause %d\n", s32Value);
    return store(g_stConfigAttr.stManual.bVideoPause, s32Value != 0 ? 1 : 0);
}

// A change stops the stream so that discovery starts again with the new
// transport.
int MAIN_Control_SetTransportType(int32_t s32Type)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        if (s32Type == g_stConfigAttr.stMisc.s32TransportType)
            return 0;
        g_stConfigAttr.stMisc.s32TransportType = s32Type;
    }
    MAIN_CONFIG_Update();
    int32_t enOldState = g_enStreamState.exchange(MAIN_STATE_STOP);
    g_bStreamOk = 0;
    if (enOldState == MAIN_STATE_LOOP) {
        HI_Media_Vdec_Reset(g_stMediaAttr.VdecChn);
        HI_Media_Vo_ClearChn(g_stMediaAttr.VoDev, g_stMediaAttr.VoChn);
    }
    return 1;
}

// 0 selects multicast (3), anything else UDP unicast (1); TCP (2) cannot be
// chosen here.
int Main_Protocolserver_onsetVideoTransportProtocol(void* pUser, int32_t s32Value)
{
    (void)pUser;
    MAIN_Log_Printf("[%s]: %s %d\n", "Main_Protocolserver_onsetVideoTransportProtocol", s32Value);
    MAIN_Control_SetTransportType(s32Value != 0 ? 1 : 3);
    return 0;
}

int Main_Protocolserver_onsetRxParams(void* pUser, PROTOCOL_RX_PARAMS_S* pstRx)
{
    (void)pUser;
    CONFIG_OUT_ATTR_S out{};
    // Capped at 100 with no lower limit: a negative value is kept as it came.
    out.luma = pstRx->luma > 100 ? 100 : pstRx->luma;
    out.contrast = pstRx->contrast > 100 ? 100 : pstRx->contrast;
    out.hue = pstRx->hue > 100 ? 100 : pstRx->hue;
    out.saturation = pstRx->saturation > 100 ? 100 : pstRx->saturation;
    out.u32Videoformat = static_cast<uint32_t>(pstRx->videoformat > 19 ? 0 : pstRx->videoformat);
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        g_stConfigAttr.stOutAttr = out;
    }
    MAIN_Log_Printf("[%s]: u32Videoformat=%d\n", static_cast<int>(out.u32Videoformat));

    // The media layer rewrites the luma of the record it is given.
    MEDIA_VIDEO_CSC_S stCsc{static_cast<uint32_t>(out.luma), static_cast<uint32_t>(out.contrast),
                            static_cast<uint32_t>(out.hue), static_cast<uint32_t>(out.saturation)};
    HI_Media_Vo_SetVideoCSC(g_stMediaAttr.VoDev, g_stMediaAttr.VoChn, &stCsc);
    MAIN_Output_FollowFormat(out.u32Videoformat);
    if (g_stSrcInfo.valid == 0 && g_bNoSignalPic != 0) {
        g_bNoSignalPic = 0;
        g_bShowIpInfo = 0;
    }
    MAIN_CONFIG_Update();
    return 0;
}

// The port itself is reopened by the serial extension client's thread, which
// applies the attribute block when it sees the reinit flag.
int Main_Protocolserver_onsetSerialparams(void* pUser, PROTOCOL_SERIAL_PARAMS_S* pstSerial)
{
    (void)pUser;
    std::unique_lock<MAIN_RankedMutex> lock(g_ConfigMutex);
    CONFIG_SERIAL_ATTR_S& cfg = g_stConfigAttr.stSerialAttr;
    UART_ATTR_S& attr = g_stUartUser.stAttr;
    bool bChanged = false;
    auto set = [&bChanged](int32_t& field, int32_t value) {
        if (field != value) {
            field = value;
            bChanged = true;
        }
    };
    MAIN_Log_Printf("[%s]: [%s]: serial->Baudrate=%d,serial->Databits=%d,serial->parity=%d,serial->StopBits=%d\n",
                    "Main_Protocolserver_onsetSerialparams", pstSerial->baudrate, pstSerial->databits,
                    pstSerial->parity, pstSerial->stopbits);
    set(cfg.baudrate, pstSerial->baudrate);
    set(cfg.databits, pstSerial->databits);
    set(cfg.parity, serial_parity_swap(pstSerial->parity));
    set(cfg.stopbits, pstSerial->stopbits);

    int32_t s32Code = MAIN_Uart_BaudCode(cfg.baudrate);
    if (s32Code < 0) {
        cfg.baudrate = 115200;
        attr.s32Baud = 10;
        bChanged = true;
    } else {
        set(attr.s32Baud, s32Code);
    }
    if (cfg.databits >= 5 && cfg.databits <= 8) {
        set(attr.s32DataBits, cfg.databits);
    } else {
        cfg.databits = 8;
        attr.s32DataBits = 8;
        bChanged = true;
    }
    set(attr.s32Parity, cfg.parity);
    if (cfg.stopbits == 1) {
        set(attr.s32StopBits, 0);
    } else if (cfg.stopbits == 2) {
        set(attr.s32StopBits, 2);
    } else {
        cfg.stopbits = 1;
        attr.s32StopBits = 0;
        bChanged = true;
    }
    lock.unlock();
    if (!bChanged)
        return 0;
    MAIN_Log_Printf("[%s]: [%s]update config and restart uart\n", "Main_Protocolserver_onsetSerialparams");
    g_stUartClient.bReinit = 1;
    MAIN_CONFIG_Update();
    return 0;
}

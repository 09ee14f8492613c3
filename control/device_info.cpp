// The reading callbacks of the control protocol: the device information that
// every handler takes its own device id from, the addressing triple of the
// dispatcher, one small getter per reading command, the rx parameters with
// their timing names, the serial parameters in the protocol's parity coding,
// the network parameters, the stubs that write nothing, and the model text.
//
// Runs on the "protocolServer" thread. Takes what it reports from the
// configuration record under the configuration lock (a report that needs many
// fields works from a copy of the record) and the network record's texts
// under g_NetMutex; reads the media context and the HDMI flag as whole words:
// a report may mix their values from before and after a concurrent change.
// Owns nothing; only the model setter writes (g_azModel, memory only, through
// MAIN_Model_Set).
#include "control/app_callbacks.h"

#include "control/serial_parity.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_common.h"
#include "stream/media_ctrl.h"
#include "stream/osd.h"
#include "system/identity.h"
#include "system/image.h"
#include "system/network.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Board-variant names by board type; an undetermined board reads as type 1.
const char* board_name(int32_t enBoardType)
{
    static const char* const s_apszNames[] = {"qx7500m_32m", "qx7500ms_32m", "qx7500c_32m", "qx7500cs_32m",
                                              "qx7400m_16m", "qx7400ms_16m", "qx7400c_16m", "qx7400cs_16m"};
    if (enBoardType < 0 || enBoardType > 7)
        return s_apszNames[1];
    return s_apszNames[enBoardType];
}

// Output timing names by interface-sync code; the case of the "X" differs
// between the broadcast timings and the VESA ones, and peers show it as is.
const char* timing_name(int32_t enIntfSync)
{
    static const char* const s_apszNames[] = {
        "1920X1080P24", "1920X1080P25", "1920X1080P30", "1280X720P50", "1280X720P60", "1920X1080I50",
        "1920X1080I60", "1920X1080P50", "1920X1080P60", "720X576P50",  "720X480P60",  "640X480P60",
        "800x600P60",   "1024x768P60",  "1280x1024P60", "1366x768P60", "1440x900P60", "1280x800P60",
        "1680x1050P60", "1920x2160P30", "1600x1200P60", "1920x1200P60", "2560x1440P30"};
    if (enIntfSync < 4 || enIntfSync > 26)
        return "1920X1080P60";
    return s_apszNames[enIntfSync - 4];
}

// One field of the manual settings, read under the configuration lock: the
// getters of the reading commands.
int manual_value(int32_t CONFIG_MANUAL_ATTR_S::*pField, int32_t* ps32Value)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    *ps32Value = g_stConfigAttr.stManual.*pField;
    return 0;
}

} // namespace

int Main_Protocolserver_ongetDevType(void* pUser, char* pszType, char* pszDevId, int32_t* ps32RxId)
{
    (void)pUser;
    MAIN_StrCopy(pszType, 32, "RX");
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    MAIN_StrCopy(pszDevId, 32, g_stConfigAttr.stDevAttr.deviceid);
    *ps32RxId = g_stConfigAttr.stManual.s32ID_RX;
    return 0;
}

int Main_Protocolserver_ongetDevice(void* pUser, PROTOCOL_DEVICE_INFO_S* pstInfo)
{
    (void)pUser;
    auto copy = std::make_unique<CONFIG_ATTR_S>();
    MAIN_CONFIG_Snapshot(copy.get());
    const CONFIG_ATTR_S& cfg = *copy;
    MAIN_StrCopy(pstInfo->deviceid, cfg.stDevAttr.deviceid);
    MAIN_StrCopy(pstInfo->alias, cfg.stDevAttr.alias);
    pstInfo->id = cfg.stManual.s32ID_RX;
    MAIN_StrCopy(pstInfo->devtype, "decoder");
    MAIN_StrCopy(pstInfo->chip, board_name(g_enBoardType));
    snprintf(pstInfo->status, sizeof pstInfo->status, "%d", static_cast<int>(g_bHdmiConnected));
    MAIN_StrCopy(pstInfo->version, g_stDeviceInfo.azVersion);
    MAIN_Model_Get(pstInfo->model, sizeof pstInfo->model);

    MAIN_UPTIME_S stUp{};
    MAIN_Get_Uptime(&stUp);
    pstInfo->up[0] = stUp.u32Days;
    pstInfo->up[1] = stUp.u32Hours;
    pstInfo->up[2] = stUp.u32Minutes;

    pstInfo->scale = static_cast<int32_t>(cfg.stOutAttr.u32Videoformat);
    if (cfg.stVideoWall.valid != 0) {
        pstInfo->videomode = 1;
        MAIN_StrCopy(pstInfo->tx, cfg.stVideoWall.id);
    } else {
        pstInfo->videomode = 0;
        MAIN_StrCopy(pstInfo->tx, cfg.stVideoMatrix.id);
    }
    pstInfo->voltage = cfg.stManual.irvoltage;
    pstInfo->lcd = cfg.stManual.lcdmode;
    pstInfo->led = cfg.stManual.ledmode;
    pstInfo->rotate = cfg.stManual.rotatemode;
    pstInfo->button = cfg.stManual.button;
    pstInfo->ir = cfg.stManual.ir;
    pstInfo->osd = cfg.stManual.osdmode;
    pstInfo->videooutput = cfg.stManual.bVideoOutput;
    pstInfo->videomute = cfg.stManual.bVideoMute;
    pstInfo->videopause = cfg.stManual.bVideoPause;
    pstInfo->osp = cfg.stMisc.hdcpmode;
    pstInfo->videolosttimeout = cfg.stMisc.signaltimeout;
    pstInfo->protocol = cfg.stMisc.s32TransportType != 3 ? 1 : 0;
    pstInfo->serialbr = cfg.stSerialAttr.baudrate;
    pstInfo->serialbs = cfg.stSerialAttr.databits;
    pstInfo->serialpa = cfg.stSerialAttr.parity;
    pstInfo->serialsb = cfg.stSerialAttr.stopbits;
    return 0;
}

int Main_Protocolserver_ongetAlias(void* pUser, char* pszAlias)
{
    (void)pUser;
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    MAIN_StrCopy(pszAlias, 32, g_stConfigAttr.stDevAttr.alias);
    return 0;
}

int Main_Protocolserver_ongetOsd(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::osdmode, ps32Value);
}

int Main_Protocolserver_ongetId(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::s32ID_RX, ps32Value);
}

int Main_Protocolserver_ongetRotate(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::rotatemode, ps32Value);
}

int Main_Protocolserver_ongetIrVoltage(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::irvoltage, ps32Value);
}

int Main_Protocolserver_ongetDisplayMode(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::lcdmode, ps32Value);
}

int Main_Protocolserver_ongetPwrledMode(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::ledmode, ps32Value);
}

int Main_Protocolserver_ongetButtonsMode(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::button, ps32Value);
}

int Main_Protocolserver_ongetIrMode(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    return manual_value(&CONFIG_MANUAL_ATTR_S::ir, ps32Value);
}

// Output, mute and pause are switched by the on-screen display thread and not
// reported back: these getters write nothing and the handler's preset stands.
int Main_Protocolserver_ongetVideoOutput(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    (void)ps32Value;
    return 0;
}

int Main_Protocolserver_ongetVideoMute(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    (void)ps32Value;
    return 0;
}

int Main_Protocolserver_ongetVideoPause(void* pUser, int32_t* ps32Value)
{
    (void)pUser;
    (void)ps32Value;
    return 0;
}

// Encoder parameters mean nothing on a decoder.
int Main_Protocolserver_ongetTxParams(void* pUser, PROTOCOL_TX_PARAMS_S* pstTx)
{
    (void)pUser;
    (void)pstTx;
    return 0;
}

int Main_Protocolserver_onsetTxParams(void* pUser, PROTOCOL_TX_PARAMS_S* pstTx)
{
    (void)pUser;
    (void)pstTx;
    return 0;
}

int Main_Protocolserver_ongetRxParams(void* pUser, PROTOCOL_RX_PARAMS_S* pstRx)
{
    (void)pUser;
    auto copy = std::make_unique<CONFIG_ATTR_S>();
    MAIN_CONFIG_Snapshot(copy.get());
    const CONFIG_ATTR_S& cfg = *copy;
    pstRx->luma = cfg.stOutAttr.luma;
    pstRx->contrast = cfg.stOutAttr.contrast;
    pstRx->hue = cfg.stOutAttr.hue;
    pstRx->saturation = cfg.stOutAttr.saturation;
    pstRx->videoformat = static_cast<int32_t>(cfg.stOutAttr.u32Videoformat);
    MAIN_StrCopy(pstRx->hdcpstatus, "NONE");
    snprintf(pstRx->videoresstatus, sizeof pstRx->videoresstatus, "%s RGB444",
             timing_name(static_cast<int32_t>(MAIN_Media_GetVoSync(&g_stMediaAttr))));
    pstRx->osd = cfg.stManual.osdmode;
    pstRx->rotate = cfg.stManual.rotatemode;
    pstRx->voltage = cfg.stManual.irvoltage;
    pstRx->lcd = cfg.stManual.lcdmode;
    pstRx->led = cfg.stManual.ledmode;
    pstRx->button = cfg.stManual.button;
    pstRx->ir = cfg.stManual.ir;
    return 0;
}

int Main_Protocolserver_ongetSerialparams(void* pUser, PROTOCOL_SERIAL_PARAMS_S* pstSerial)
{
    (void)pUser;
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    pstSerial->baudrate = g_stConfigAttr.stSerialAttr.baudrate;
    pstSerial->databits = g_stConfigAttr.stSerialAttr.databits;
    pstSerial->parity = serial_parity_swap(g_stConfigAttr.stSerialAttr.parity);
    pstSerial->stopbits = g_stConfigAttr.stSerialAttr.stopbits;
    return 0;
}

// The running DHCP client's mode and the interface's current addresses are
// reported, not the static texts of the configuration.
int Main_Protocolserver_ongetNetParams(void* pUser, PROTOCOL_NET_PARAMS_S* pstNet)
{
    (void)pUser;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        pstNet->hdcpserver = g_stConfigAttr.hdcpserver != 0 ? 1 : 0;
    }
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    pstNet->bStatic = g_stDhcpClient.enDHCP != 1 ? 1 : 0;
    MAIN_StrCopy(pstNet->ip, g_stNetServer.stConifg.azHostIP);
    MAIN_StrCopy(pstNet->mask, g_stNetServer.stConifg.azNetmask);
    MAIN_StrCopy(pstNet->gateway, g_stNetServer.stConifg.azGateway);
    MAIN_StrCopy(pstNet->mac, g_stNetServer.azMac);
    pstNet->httpport = g_stNetServer.stWeb.s32HttpPort;
    return 0;
}

// The model text lives in memory only; the model file restores it at start.
int Main_Protocolserver_onsetModel(void* pUser, const char* pszModel)
{
    (void)pUser;
    MAIN_Model_Set(pszModel);
    return 0;
}

// The RS-232 command actions and the panel's hook record (see front_panel.h).
//
// A decoder number that names this box (its s32ID_RX) is changed here, with
// the source callbacks, the configuration and the output rebuild; any other
// decoder, and every encoder, gets the matching request from the
// control-protocol client, which sends without waiting for an answer. Whether
// a number names this box is decided in the lock section that changes it, so
// an id changed meanwhile by another thread sends the request instead of
// changing a box that is no longer the target.
//
// Threads: the RS-232 reader that read the command; the hooks run on the
// panel's threads ("KeyUpDownScan", "HisiIR", "LcdShowProc", "LedThread").
// Owns nothing.
#include "control/front_panel.h"

#include "Protocol/protocol_client.h"
#include "config/config_attr.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "control/hotkeys.h"
#include "control/source_select.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream.h"
#include "stream/stream_client.h"
#include "system/dhcp.h"
#include "system/identity.h"
#include "system/network.h"
#include "system/param.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr int32_t kIdMax = 762;
constexpr int32_t kScaleMax = 19;
constexpr int32_t kEdidMax = 8;

bool box_id(int32_t n)
{
    return n >= 1 && n <= kIdMax;
}

PROTOCOL_CLIENT_S* client()
{
    return Protocol_client_of(&g_stProtoClient);
}

PROTOCOL_SOURCE_S source_of(int32_t s32Tx)
{
    PROTOCOL_SOURCE_S stSource{};
    stSource.flag = 1;
    snprintf(stSource.txid, sizeof stSource.txid, "%d", s32Tx);
    return stSource;
}

bool is_this_box(int32_t s32Rx)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    return g_stConfigAttr.stManual.s32ID_RX == s32Rx;
}

// Writes `value` into the field when this box is decoder `s32Rx`, in one
// section with the test; true when it did.
bool store_if_this_box(int32_t s32Rx, int32_t CONFIG_MANUAL_ATTR_S::*pField, int32_t value)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        CONFIG_MANUAL_ATTR_S& m = g_stConfigAttr.stManual;
        if (m.s32ID_RX != s32Rx)
            return false;
        m.*pField = value;
    }
    MAIN_CONFIG_Update();
    return true;
}

// Every link but the video follows encoder `s32Tx` unless it is fixed.
void links_follow(int32_t s32Tx)
{
    PROTOCOL_SOURCE_S stSource = source_of(s32Tx);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_SERIAL, &stSource);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_IR, &stSource);
    MAIN_Source_SetLinkUnlessFixed(MAIN_LINK_USB, &stSource);
}

// ---- the panel's hooks ----

int remote_select(int32_t s32Tx)
{
    switch (MAIN_Source_SelectVideo(s32Tx, false)) {
    case MAIN_SELECT_FIXED:
        return MAIN_PANEL_SELECT_FIXED;
    case MAIN_SELECT_RANGE:
        return MAIN_PANEL_SELECT_RANGE;
    default:
        break;
    }
    links_follow(s32Tx);
    return MAIN_PANEL_SELECT_SET;
}

int32_t running_tx_id()
{
    int32_t s32Id = 0;
    if (MAIN_Stream_GetTxId(&s32Id) != 0 || g_stSrcInfo.valid.load() == 0)
        return 0;
    return s32Id;
}

int box_address(char* pszOut, size_t size)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    return MAIN_StrCopy(pszOut, size, g_stNetServer.stConifg.azHostIP) == 1 && pszOut[0] != '\0' ? 0 : -1;
}

int32_t link_up()
{
    return g_bLinkUp.load();
}

int32_t video_live()
{
    return g_bVdecBound.load();
}

int32_t board_type()
{
    return g_enBoardType;
}

int store_mac(const char* pszMac)
{
    if (!MAC_IsValid(pszMac))
        return MAIN_PANEL_MAC_REFUSED;
    return setMac(pszMac) == 0 ? MAIN_PANEL_MAC_STORED : MAIN_PANEL_MAC_WRITE_FAILED;
}

int set_model(const char* pszModel)
{
    return Main_Protocolserver_onsetModel(nullptr, pszModel);
}

// A serial number from outside is written to the record and "/etc/sn" only
// in a form that cannot become more than one word for a reader of the file.
int store_sn(const char* pszSn)
{
    if (!SN_IsValid(pszSn)) {
        MAIN_Log_Printf("[%s]: %s: serial number refused\n", "setSn");
        return -1;
    }
    const int s32Ret = setSn(pszSn);
    MAIN_Device_RefreshSn();
    return s32Ret == 0 ? 0 : -1;
}

int get_sn(char* pszOut, int s32Size)
{
    MAIN_Device_GetSn(pszOut, s32Size);
    return 0;
}

const MAIN_PANEL_HOOKS_S s_stHooks = [] {
    MAIN_PANEL_HOOKS_S h{};
    h.pfnKeyStepTx = MAIN_Key_ProcTXID;
    h.pfnRemoteSelectTx = remote_select;
    h.pfnFollowFormat = MAIN_Output_FollowFormat;
    h.pfnRunningTxId = running_tx_id;
    h.pfnBoxAddress = box_address;
    h.pfnLinkUp = link_up;
    h.pfnVideoLive = video_live;
    h.pfnBoardType = board_type;
    h.pfnSetLocalRxTxId = RS232SetLocalRX_TXID;
    h.pfnSetAnyRxId = MAIN_RS232_SET_anyRX_ID;
    h.pfnSetRxScale = MAIN_RS232_SET_RxScale;
    h.pfnSetRxPermission = MAIN_RS232_SET_RxPermission;
    h.pfnSetAnyTxId = MAIN_RS232_SET_anyTX_ID;
    h.pfnSetTxEdid = MAIN_RS232_SET_TxEdid;
    h.pfnCopyEdid = MAIN_RS232_COPY_Edid;
    h.pfnGetMac = getMac;
    h.pfnStoreMac = store_mac;
    h.pfnSetModel = set_model;
    h.pfnStoreSn = store_sn;
    h.pfnGetSn = get_sn;
    return h;
}();

} // namespace

int RS232SetLocalRX_TXID(int32_t s32Rx, int32_t s32Tx)
{
    MAIN_Log_Printf("[%s]: Out_ID=%d,Input_ID=%d\n", s32Rx, s32Tx);
    if (!box_id(s32Rx) || s32Tx < 0 || s32Tx > kIdMax)
        return -1;
    if (!is_this_box(s32Rx)) {
        PROTOCOL_CLIENT_S* c = client();
        Protocol_client_setMatrixV3(c, s32Rx, s32Tx);
        Protocol_client_setSerialMatrixV2(c, s32Rx, s32Tx);
        Protocol_client_setIrMatrixV2(c, s32Rx, s32Tx);
        Protocol_client_setUsbMatrixV2(c, s32Rx, s32Tx);
        return 0;
    }
    switch (MAIN_Source_SelectVideo(s32Tx, true)) {
    case MAIN_SELECT_FIXED:
        printf("%s: video fix, not set video matrix\n", __func__);
        break;
    case MAIN_SELECT_WALL:
        printf("%s: video wall, not set video matrix\n", __func__);
        break;
    default:
        break;
    }
    fflush(stdout);
    links_follow(s32Tx);
    return 0;
}

int MAIN_RS232_SET_anyRX_ID(int32_t s32Rx, int32_t s32NewId)
{
    if (!box_id(s32Rx) || !box_id(s32NewId))
        return -1;
    if (!store_if_this_box(s32Rx, &CONFIG_MANUAL_ATTR_S::s32ID_RX, s32NewId)) {
        if (Protocol_client_setRxId(client(), s32Rx, s32NewId) != 0)
            MAIN_Log_Printf("[%s]: Protocol_client_setId fail\n");
        MAIN_Log_Printf("[%s]: send to all RX Old ID and New ID\n");
    }
    MAIN_Log_Printf("[%s]: s32Old_Out_ID=%d,s32New_OUT_ID=%d\n", s32Rx, s32NewId);
    return 0;
}

int MAIN_RS232_SET_RxScale(int32_t s32Rx, int32_t s32Index)
{
    if (!box_id(s32Rx) || s32Index < 0 || s32Index > kScaleMax)
        return -1;
    bool bHere = false;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        if (g_stConfigAttr.stManual.s32ID_RX == s32Rx) {
            g_stConfigAttr.stOutAttr.u32Videoformat = static_cast<uint32_t>(s32Index);
            bHere = true;
        }
    }
    if (bHere) {
        MAIN_Output_FollowFormat(static_cast<uint32_t>(s32Index));
        MAIN_CONFIG_Update();
        return 0;
    }
    if (Protocol_client_setRxScale(client(), s32Rx, s32Index) != 0)
        MAIN_Log_Printf("[%s]: Protocol_client_setRxScale fail\n");
    MAIN_Log_Printf("[%s]: send to all RX s32Out_ID and RXScale\n");
    return 0;
}

int MAIN_RS232_SET_RxPermission(int32_t s32Rx, int32_t s32Permission)
{
    if (!box_id(s32Rx) || s32Permission < 0 || s32Permission > kIdMax)
        return -1;
    if (store_if_this_box(s32Rx, &CONFIG_MANUAL_ATTR_S::permission, s32Permission))
        return 0;
    Protocol_client_setRxPermission(client(), s32Rx, s32Permission);
    MAIN_Log_Printf("[%s]: send to all RX s32Out_ID and RXPermission\n");
    return 0;
}

int MAIN_RS232_SET_anyTX_ID(int32_t s32Tx, int32_t s32NewId)
{
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    if (!box_id(s32Tx) || !box_id(s32NewId))
        return -1;
    if (Protocol_client_setTxId(client(), s32Tx, s32NewId) != 0)
        MAIN_Log_Printf("[%s]: Protocol_client_setId fail\n");
    MAIN_Log_Printf("[%s]: send to all TX Old ID and New ID\n");
    MAIN_Log_Printf("[%s]: s32Old_IN_ID=%d,s32New_IN_ID=%d\n", s32Tx, s32NewId);
    return 0;
}

int MAIN_RS232_SET_TxEdid(int32_t s32Tx, int32_t s32Index)
{
    if (!box_id(s32Tx) || s32Index < 0 || s32Index > kEdidMax)
        return -1;
    Protocol_client_setEdidIndex(client(), s32Tx, s32Index);
    MAIN_Log_Printf("[%s]: send to all TX ID and s32Edid_index\n");
    MAIN_Log_Printf("[%s]: s32IN_ID=%d,s32Edid_index=%d\n", s32Tx, s32Index);
    return 0;
}

int MAIN_RS232_COPY_Edid(int32_t s32Tx, int32_t s32Rx)
{
    if (!box_id(s32Tx) || !box_id(s32Rx))
        return -1;
    Protocol_client_copyEdid(client(), s32Tx, s32Rx);
    MAIN_Log_Printf("[%s]: s32IN_ID=%d,s32Out_ID=%d\n", s32Tx, s32Rx);
    return 0;
}

const MAIN_PANEL_HOOKS_S* MAIN_Control_PanelHooks(void)
{
    return &s_stHooks;
}

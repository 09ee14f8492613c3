// Web commands of the video page, the serial port and maintenance: picture
// adjustment, output format, video-loss time-out, stream transport, IR mode,
// audio buffer levels, the display's EDID, the RS-232 settings, factory
// reset, reboot, the boot and no-signal picture, and the firmware upgrade
// from the upload folder.
//
// Threads: the caller of the data procedure. The configuration is read and
// written under g_ConfigMutex; output, source and serial changes go through
// the control protocol's callbacks, which take their own locks; the picture
// file is replaced under g_JpgMutex. A reboot or a factory reset is left to
// MAIN_Webserver_AfterReply, so that the reply reaches the front end first.
#include "web/web_commands.h"

#include "Media/hi_media.h"
#include "config/config_attr.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "control/serial_parity.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/mcu.h"
#include "platform/host_root.h"
#include "stream/media_ctrl.h"
#include "system/identity.h"
#include "system/image.h"
#include "system/upgrade.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char WEB_PICTURE_DEFAULT[] = "/mnt/mtd/Video-over-IP-Default.jpg";
constexpr int32_t WEB_PICTURE_FULL = 100;
constexpr size_t WEB_PICNAME_MAX = 127;

bool board_has_ir_mode()
{
    return g_enBoardType == BOARD_TYPE_K7500M || g_enBoardType == BOARD_TYPE_K7500MS;
}

int32_t picture_value(int32_t s32Value)
{
    return std::clamp<int32_t>(s32Value, 0, WEB_PICTURE_FULL);
}

void cmd_get_video(WEB_CMD_S* pstCmd)
{
    CONFIG_ATTR_S stCfg;
    MAIN_CONFIG_Snapshot(&stCfg);
    const bool bSelectable = stCfg.stVideoWall.valid == 0 && stCfg.stMisc.videofixsource == 0;
    web_add_number(pstCmd, "power", 1);
    web_add_number(pstCmd, "transtype", stCfg.stMisc.s32TransportType);
    web_add_unsigned(pstCmd, "Luma", static_cast<uint32_t>(stCfg.stOutAttr.luma));
    web_add_unsigned(pstCmd, "Contrast", static_cast<uint32_t>(stCfg.stOutAttr.contrast));
    web_add_unsigned(pstCmd, "Hue", static_cast<uint32_t>(stCfg.stOutAttr.hue));
    web_add_unsigned(pstCmd, "Saturation", static_cast<uint32_t>(stCfg.stOutAttr.saturation));
    web_add_number(pstCmd, "sourceid", stCfg.stManual.s32ID_TX);
    web_add_number(pstCmd, "maxid", stCfg.stManual.permission);
    web_add_number(pstCmd, "time", stCfg.stMisc.signaltimeout);
    web_add_number(pstCmd, "localid", stCfg.stManual.s32ID_RX);
    web_add_number(pstCmd, "sourceselecten", bSelectable ? 1 : 0);
}

void cmd_set_video_csc(WEB_CMD_S* pstCmd)
{
    int32_t as32Value[4] = {0, 0, 0, 0};
    const char* apszName[4] = {"Luma", "Contrast", "Hue", "Saturation"};
    for (int i = 0; i < 4; ++i) {
        if (web_get_number(pstCmd, apszName[i], &as32Value[i]) == 0) {
            web_result(pstCmd, 0);
            return;
        }
        as32Value[i] = picture_value(as32Value[i]);
    }
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        CONFIG_OUT_ATTR_S& stOut = g_stConfigAttr.stOutAttr;
        stOut.luma = as32Value[0];
        stOut.contrast = as32Value[1];
        stOut.hue = as32Value[2];
        stOut.saturation = as32Value[3];
    }
    // The media layer rewrites the luma of the record it is given.
    MEDIA_VIDEO_CSC_S stCsc{static_cast<uint32_t>(as32Value[0]), static_cast<uint32_t>(as32Value[1]),
                            static_cast<uint32_t>(as32Value[2]), static_cast<uint32_t>(as32Value[3])};
    HI_Media_Vo_SetVideoCSC(g_stMediaAttr.VoDev, g_stMediaAttr.VoChn, &stCsc);
    web_result(pstCmd, 1);
    pstCmd->bSave = true;
}

void cmd_get_ir_mode(WEB_CMD_S* pstCmd)
{
    int32_t s32Mode = 0;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        s32Mode = g_stConfigAttr.stManual.irvoltage;
    }
    web_add_number(pstCmd, "IR_Mode", s32Mode);
    web_add_number(pstCmd, "showIR", board_has_ir_mode() ? 1 : 0);
}

void cmd_set_ir_mode(WEB_CMD_S* pstCmd)
{
    int32_t s32Mode = 0;
    if (web_get_number(pstCmd, "IR_Mode", &s32Mode) == 0) {
        web_result(pstCmd, 0);
        return;
    }
    s32Mode = s32Mode != 0 ? 1 : 0;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        g_stConfigAttr.stManual.irvoltage = s32Mode;
    }
    if (board_has_ir_mode())
        MAIN_IR_set(s32Mode);
    web_result(pstCmd, 1);
    pstCmd->bSave = true;
}

void cmd_set_video_lost_timeout(WEB_CMD_S* pstCmd)
{
    int32_t s32Time = 0;
    if (web_get_number(pstCmd, "time", &s32Time) == 0) {
        web_result(pstCmd, 0);
        return;
    }
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        g_stConfigAttr.stMisc.signaltimeout = s32Time;
    }
    web_result(pstCmd, 1);
    pstCmd->bSave = true;
}

void cmd_get_scale_idx(WEB_CMD_S* pstCmd)
{
    uint32_t u32Format = 0;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        u32Format = g_stConfigAttr.stOutAttr.u32Videoformat;
    }
    web_add_unsigned(pstCmd, "idx", u32Format);
}

void cmd_set_scale_idx(WEB_CMD_S* pstCmd)
{
    int32_t s32Idx = 0;
    // The callback checks the range, rebuilds the output and saves.
    if (web_get_number(pstCmd, "idx", &s32Idx) != 0)
        Main_Protocolserver_onsetScale(nullptr, s32Idx);
    web_result(pstCmd, 1);
}

void cmd_set_video_transtype(WEB_CMD_S* pstCmd)
{
    int32_t s32Type = 0;
    const int bPresent = web_get_number(pstCmd, "transtype", &s32Type);
    MAIN_Log_Printf("[%s]: json_transtype->valueint=%d\n", s32Type);
    if (bPresent == 0 || s32Type < 1 || s32Type > 3) {
        web_result(pstCmd, 0);
        return;
    }
    // Saved at once by the setter when it changed.
    MAIN_Control_SetTransportType(s32Type);
    web_result(pstCmd, 1);
}

void cmd_get_abuf(WEB_CMD_S* pstCmd)
{
    const struct {
        int32_t s32Dev;
        int32_t s32Chn;
        const char* apszName[3];
    } channels[] = {{0, 0, {"total0", "free0", "busy0"}},
                    {0, 1, {"total1", "free1", "busy1"}},
                    {1, 0, {"htotal0", "hfree0", "hbusy0"}},
                    {1, 1, {"htotal1", "hfree1", "hbusy1"}}};
    for (const auto& chn : channels) {
        // A channel whose status cannot be read reports zeros.
        MEDIA_AO_CHN_STAT_S stStat{0, 0, 0};
        if (HI_Media_AO_QueryChnStat(chn.s32Dev, chn.s32Chn, &stStat) != 0)
            stStat = MEDIA_AO_CHN_STAT_S{0, 0, 0};
        web_add_unsigned(pstCmd, chn.apszName[0], stStat.u32Total);
        web_add_unsigned(pstCmd, chn.apszName[1], stStat.u32Free);
        web_add_unsigned(pstCmd, chn.apszName[2], stStat.u32Busy);
    }
}

void cmd_download_edid(WEB_CMD_S* pstCmd)
{
    uint8_t au8Edid[512] = {0};
    Main_Protocolserver_ongetEdid(nullptr, au8Edid);
    char azHex[2 * 256 + 1] = {0};
    for (int i = 0; i < 256; ++i)
        snprintf(azHex + 2 * i, 3, "%02x", au8Edid[i]);
    MAIN_Log_Printf("[%s]: tmpBuf is %s\n", azHex);
    web_add_string(pstCmd, "edid", azHex);
}

void cmd_get_serial(WEB_CMD_S* pstCmd)
{
    CONFIG_SERIAL_ATTR_S stSerial;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        stSerial = g_stConfigAttr.stSerialAttr;
    }
    web_add_unsigned(pstCmd, "baudrate", static_cast<uint32_t>(stSerial.baudrate));
    web_add_unsigned(pstCmd, "databits", static_cast<uint32_t>(stSerial.databits));
    web_add_number(pstCmd, "parity", serial_parity_swap(stSerial.parity));
    web_add_unsigned(pstCmd, "stopbits", static_cast<uint32_t>(stSerial.stopbits));
}

void cmd_set_serial(WEB_CMD_S* pstCmd)
{
    // The web pages code the parity as the control protocol does; absent
    // members keep their stored values. The setter brings the user port's
    // attributes in line, reopens the port and saves when anything changed.
    PROTOCOL_SERIAL_PARAMS_S stSerial{};
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        const CONFIG_SERIAL_ATTR_S& stCfg = g_stConfigAttr.stSerialAttr;
        stSerial = PROTOCOL_SERIAL_PARAMS_S{stCfg.baudrate, stCfg.databits, serial_parity_swap(stCfg.parity),
                                            stCfg.stopbits};
    }
    int32_t s32Value = 0;
    if (web_get_number(pstCmd, "baudrate", &s32Value) != 0)
        stSerial.baudrate = s32Value;
    if (web_get_number(pstCmd, "databits", &s32Value) != 0)
        stSerial.databits = s32Value;
    if (web_get_number(pstCmd, "parity", &s32Value) != 0)
        stSerial.parity = s32Value;
    if (web_get_number(pstCmd, "stopbits", &s32Value) != 0)
        stSerial.stopbits = s32Value;
    Main_Protocolserver_onsetSerialparams(nullptr, &stSerial);
    web_result(pstCmd, 1);
}

void cmd_set_factory(WEB_CMD_S* pstCmd)
{
    web_result(pstCmd, 1);
    pstCmd->enAfter = WEB_AFTER_FACTORY;
}

void cmd_reboot(WEB_CMD_S* pstCmd)
{
    web_result(pstCmd, 1);
    pstCmd->enAfter = WEB_AFTER_REBOOT;
}

void cmd_get_picname(WEB_CMD_S* pstCmd)
{
    char azName[128] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        MAIN_StrCopy(azName, g_stConfigAttr.stDevAttr.backimage);
    }
    web_add_string(pstCmd, "name", azName);
}

// A picture name names a file of the picture folder: no folder, no hidden
// or relative name.
bool picname_ok(const char* pszName)
{
    return web_text_ok(pszName, WEB_PICNAME_MAX) && pszName[0] != '.' && strchr(pszName, '/') == nullptr;
}

void set_backimage(const char* pszName)
{
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    memset(g_stConfigAttr.stDevAttr.backimage, 0, sizeof g_stConfigAttr.stDevAttr.backimage);
    MAIN_StrCopy(g_stConfigAttr.stDevAttr.backimage, pszName);
}

void cmd_set_picname(WEB_CMD_S* pstCmd)
{
    const bool bSent = cJSON_GetObjectItem(pstCmd->pstReq, "name") != nullptr;
    const char* pszName = web_get_text(pstCmd, "name");
    if (bSent && !picname_ok(pszName)) {
        web_result(pstCmd, 0);
        return;
    }
    if (pszName != nullptr) {
        MAIN_Log_Printf("[%s]: %s: set picname %s\n", "MAIN_Webserver_DataProc", pszName);
        set_backimage(pszName);
    }
    web_result(pstCmd, 1);
    pstCmd->bSave = true;
}

// The factory picture's bytes; false when there is none or it is no picture
// this box could hold.
bool read_default_picture(std::vector<uint8_t>* pvData)
{
    HOST_Fd fd(HOST_OpenFile(WEB_PICTURE_DEFAULT, O_RDONLY));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > uint64_t{IMAGE_JPG_BUF_SIZE})
        return false;
    pvData->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < pvData->size()) {
        const ssize_t n = read(fd.get(), pvData->data() + got, pvData->size() - got);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void cmd_remove_bgimage(WEB_CMD_S* pstCmd)
{
    set_backimage("default.jpg");
    // The picture in use is replaced whole or not at all: a reader under
    // g_JpgMutex never sees half a file.
    std::vector<uint8_t> vData;
    if (read_default_picture(&vData) &&
        MAIN_ReplaceFile(UPGRADE_PICTURE, vData.data(), vData.size(), 0644, &g_JpgMutex) != 0)
        MAIN_Log_Printf("[%s]: %s: picture not replaced\n", "MAIN_Webserver_DataProc");
    g_bNoSignalPicReload = 1;
    web_result(pstCmd, 1);
    pstCmd->bSave = true;
}

// Refused during a firmware write like a setting: a second image would wait
// in the upload folder for a scan after the reset, and an "errnum" 0 would
// tell of an upgrade that is not written.
void cmd_set_upgrade_fw(WEB_CMD_S* pstCmd)
{
    web_add_number(pstCmd, "errnum", MAIN_Upgrade_CheckDir());
}

void cmd_get_upgrade_fw(WEB_CMD_S* pstCmd)
{
    uint32_t u32Percent = 0;
    ImageGetProgress(&u32Percent);
    // 100 percent shows before the write is complete; only a written image
    // may end in a reset, or the next start would find the write unfinished.
    // Then this reset starts the new firmware at once, before the watchdog's.
    if (u32Percent == 100 && g_s32UpgradeState.load() == MAIN_UPGRADE_WRITTEN)
        pstCmd->enAfter = WEB_AFTER_WRITTEN;
    web_add_unsigned(pstCmd, "percent", u32Percent);
}

// Refused during a firmware write like a setting: the front end has put a
// new boot picture in place, which the write's reset replaces with the one
// it saved aside, so an "errnum" 0 would tell of a picture that is lost.
void cmd_set_upgrade_pic(WEB_CMD_S* pstCmd)
{
    g_bNoSignalPicReload = 1;
    web_add_number(pstCmd, "errnum", 0);
}

} // namespace

const WEB_CMD_ENTRY_S g_astWebVideoCmds[] = {
    {"GetAbuf", cmd_get_abuf, true, WEB_CMD_READS},
    {"download edid", cmd_download_edid, false, WEB_CMD_READS},
    {"set factory", cmd_set_factory, false, WEB_CMD_CHANGES},
    {"reboot", cmd_reboot, false, WEB_CMD_CHANGES},
    {"get picname", cmd_get_picname, false, WEB_CMD_READS},
    {"set picname", cmd_set_picname, false, WEB_CMD_CHANGES},
    {"remove bgimage", cmd_remove_bgimage, false, WEB_CMD_CHANGES},
    {"get video", cmd_get_video, true, WEB_CMD_READS},
    {"set video CSC", cmd_set_video_csc, false, WEB_CMD_CHANGES},
    {"get IR Mode", cmd_get_ir_mode, true, WEB_CMD_READS},
    {"set IR Mode", cmd_set_ir_mode, false, WEB_CMD_CHANGES},
    {"set video lost timeout", cmd_set_video_lost_timeout, false, WEB_CMD_CHANGES},
    {"GetScaleIdx", cmd_get_scale_idx, true, WEB_CMD_READS},
    {"SetScaleIdx", cmd_set_scale_idx, false, WEB_CMD_CHANGES},
    {"set video transtype", cmd_set_video_transtype, false, WEB_CMD_CHANGES},
    {"SetUpgradeFW", cmd_set_upgrade_fw, false, WEB_CMD_UPLOAD},
    {"GetUpgradeFW", cmd_get_upgrade_fw, false, WEB_CMD_READS},
    {"SetUpgradePic", cmd_set_upgrade_pic, false, WEB_CMD_CHANGES},
    {"GetSerial", cmd_get_serial, true, WEB_CMD_READS},
    {"SetSerial", cmd_set_serial, false, WEB_CMD_CHANGES},
};
const size_t g_u32WebVideoCmdCount = sizeof g_astWebVideoCmds / sizeof g_astWebVideoCmds[0];

// Web commands of the log-in page and of the ids: the web user's credentials,
// this decoder's id, the selected encoder and the highest encoder it may
// select.
//
// Threads: the caller of the data procedure. The web user name and the
// stored password form (g_azWebUser, g_azWebPassword) are read and written
// under g_NetMutex, their configuration copies under g_ConfigMutex inside it;
// the source switch goes through the control protocol's callbacks, which take
// the selection locks themselves.
//
// No password is logged or stored: a log-in compares the offered password
// with the stored form, a new password is stored only in that form.
#include "web/web_commands.h"

#include "Protocol/base64.h"
#include "config/config_attr.h"
#include "config/config_password.h"
#include "control/app_callbacks.h"
#include "control/source_select.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/lcd.h"
#include "system/network.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

// Set to 1 by each successful credential check in this file, including those made through "logout"
// and "modify password"; "get network" reports it.
std::atomic<int32_t> g_bWebLogin{0};

namespace {

// The highest id id_out_of_range lets through, for both "maxid" and "sourceid".
constexpr int32_t WEB_ID_MAX = 762;
// The longest web user name, in characters, that "modify username" accepts.
constexpr size_t WEB_USER_MAX = 31;

// A credential field: the decoded text, wiped when it goes.
struct Credential {
    // 31 decoded bytes plus a NUL that the zero fill guarantees.
    char az[32] = {0};
    Credential() = default;
    // Copying is deleted, so each decoded secret exists once and is wiped once.
    Credential(const Credential&) = delete;
    Credential& operator=(const Credential&) = delete;
    // explicit_bzero is not dropped by the optimizer, as a memset of a dying object may be.
    ~Credential() { explicit_bzero(az, sizeof az); }
};

// Decodes a Base64 credential; false for a text that cannot be one (absent,
// not a multiple of four long, more than 31 bytes decoded).
bool decode_credential(const char* pszText, Credential& stOut)
{
    if (pszText == nullptr)
        return false;
    const size_t len = strlen(pszText);
    // Base64 comes in groups of four characters: an 8-character text goes on to decoding, a
    // 10-character one is refused here.
    if (len % 4 != 0)
        return false;
    // The limit is one less than the buffer, so the last byte stays NUL; a negative result means
    // the text did not decode.
    return base64_decode_vexta(reinterpret_cast<unsigned char*>(stOut.az), static_cast<int>(sizeof stOut.az) - 1,
                               pszText, static_cast<int>(len)) >= 0;
}

// Whether "user" and "password" name the web user; logs the check's index.
bool credentials_match(const WEB_CMD_S* pstCmd)
{
    Credential stUser;
    Credential stPassword;
    // The && skips decoding the password once the user text fails.
    bool bMatch = decode_credential(web_get_text(pstCmd, "user"), stUser) &&
                  decode_credential(web_get_text(pstCmd, "password"), stPassword);
    if (bMatch) {
        char azStored[32] = {0};
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
            bMatch = strcmp(stUser.az, g_azWebUser) == 0;
            // The stored form is copied out, so the password check below runs without holding
            // g_NetMutex.
            MAIN_StrCopy(azStored, g_azWebPassword);
        }
        bMatch = bMatch && Config_checkPassword(stPassword.az, azStored) == 1;
    }
    // Logs 0 for a match and -1 otherwise, never the texts themselves.
    MAIN_Log_Printf("[%s]: webauth_index %d\n", bMatch ? 0 : -1);
    if (bMatch)
        g_bWebLogin = 1;
    return bMatch;
}

void cmd_login(WEB_CMD_S* pstCmd)
{
    // "logout" maps here too, so it answers the same way and, given valid credentials, sets
    // g_bWebLogin.
    web_result(pstCmd, credentials_match(pstCmd) ? 1 : 0);
}

void cmd_modify_password(WEB_CMD_S* pstCmd)
{
    // The current credentials must match before any change is made.
    if (!credentials_match(pstCmd)) {
        web_result(pstCmd, 0);
        return;
    }
    const char* pszNew = web_get_text(pstCmd, "newpassword");
    const char* pszAgain = web_get_text(pstCmd, "makesure");
    Credential stNew;
    char azForm[CONFIG_PASSWORD_FORM_LEN + 1] = {0};
    // "newpassword" and "makesure" are compared as Base64 texts before decoding; the new password
    // must decode to at most 31 bytes and hash successfully.
    if (pszNew == nullptr || pszAgain == nullptr || strcmp(pszNew, pszAgain) != 0 ||
        !decode_credential(pszNew, stNew) || Config_hashPassword(stNew.az, azForm, sizeof azForm) != 0) {
        web_result(pstCmd, 0);
        return;
    }
    MAIN_Log_Printf("[%s]: webauth_index=%d\n", 0);
    {
        // g_NetMutex outside, g_ConfigMutex inside, so the running form and its configuration copy
        // change together.
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        memset(g_azWebPassword, 0, sizeof g_azWebPassword);
        MAIN_StrCopy(g_azWebPassword, azForm);
        memset(g_stConfigAttr.stMisc.webpsw, 0, sizeof g_stConfigAttr.stMisc.webpsw);
        MAIN_StrCopy(g_stConfigAttr.stMisc.webpsw, azForm);
    }
    web_result(pstCmd, 1);
    pstCmd->bSave = true;
}

void cmd_modify_username(WEB_CMD_S* pstCmd)
{
    const char* pszName = web_get_text(pstCmd, "username");
    // The name is taken as plain text, not Base64, and this handler checks no credentials.
    if (!web_text_ok(pszName, WEB_USER_MAX)) {
        web_result(pstCmd, 0);
        return;
    }
    MAIN_Log_Printf("[%s]: %s: username %s\n", "MAIN_Webserver_DataProc", pszName);
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        // Only a different name is written, and only then is the save armed.
        if (strcmp(pszName, g_azWebUser) != 0) {
            std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
            memset(g_azWebUser, 0, sizeof g_azWebUser);
            MAIN_StrCopy(g_azWebUser, pszName);
            memset(g_stConfigAttr.stMisc.webuser, 0, sizeof g_stConfigAttr.stMisc.webuser);
            MAIN_StrCopy(g_stConfigAttr.stMisc.webuser, pszName);
            pstCmd->bSave = true;
        }
    }
    web_result(pstCmd, 1);
}

void cmd_get_user(WEB_CMD_S* pstCmd)
{
    char azUser[32] = {0};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        MAIN_StrCopy(azUser, g_azWebUser);
    }
    web_add_string(pstCmd, "username", azUser);
}

bool id_out_of_range(int32_t s32Id)
{
    // The unsigned cast makes negatives huge, so one compare refuses both ends: -1 becomes
    // 4294967295 and fails, while 0 and 762 pass.
    return static_cast<uint32_t>(s32Id) > static_cast<uint32_t>(WEB_ID_MAX);
}

void cmd_set_max_permission(WEB_CMD_S* pstCmd)
{
    int32_t s32Max = 0;
    if (web_get_number(pstCmd, "maxid", &s32Max) == 0) {
        web_result(pstCmd, 0);
        return;
    }
    MAIN_Log_Printf("[%s]: %s: maxid %d\n", "MAIN_Webserver_DataProc", s32Max);
    if (id_out_of_range(s32Max)) {
        MAIN_Log_Printf("[%s]: %s: permission id %d invalid\n", "MAIN_Webserver_DataProc", s32Max);
        web_result(pstCmd, 0);
        return;
    }
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        // Only a change arms the save; the answer is 1 either way.
        if (g_stConfigAttr.stManual.permission != s32Max) {
            g_stConfigAttr.stManual.permission = s32Max;
            pstCmd->bSave = true;
        }
    }
    web_result(pstCmd, 1);
}

// Same answers 1 with nothing to do; Fixed and Wall refuse; Allowed and Limited both switch.
enum class Switch { Same, Fixed, Wall, Allowed, Limited };

// Steps 3 to 6 of a source selection, as one look at the configuration: the
// new s32ID_TX is written in the same section when a switch follows.
Switch decide_source(int32_t s32Id, int32_t* ps32NewTx)
{
    // The selection lock is held through the checks and the write, so no other selection can come
    // between them.
    MAIN_SelectionLock lock;
    CONFIG_ATTR_S& cfg = g_stConfigAttr;
    if (cfg.stManual.s32ID_TX == s32Id)
        return Switch::Same;
    if (cfg.stMisc.videofixsource != 0)
        return Switch::Fixed;
    if (cfg.stVideoWall.valid != 0)
        return Switch::Wall;
    const int32_t s32Permission = cfg.stManual.permission;
    MAIN_Log_Printf("[%s]: %s: s32Permisson %d s32ID_TX %d\n", "MAIN_Webserver_DataProc", s32Permission,
                    cfg.stManual.s32ID_TX);
    // A permission of 0 means no limit. With permission 10, id 7 is Allowed and switches to 7,
    // while id 12 is Limited and switches to encoder 1.
    const bool bAllowed = s32Permission == 0 || s32Id <= s32Permission;
    *ps32NewTx = bAllowed ? s32Id : 1;
    cfg.stManual.s32ID_TX = *ps32NewTx;
    return bAllowed ? Switch::Allowed : Switch::Limited;
}

void cmd_set_source_id(WEB_CMD_S* pstCmd)
{
    int32_t s32Id = 0;
    if (web_get_number(pstCmd, "sourceid", &s32Id) == 0) {
        web_result(pstCmd, 0);
        return;
    }
    MAIN_Log_Printf("[%s]: %s: sourceid %d\n", "MAIN_Webserver_DataProc", s32Id);
    // Checked before decide_source, so an out-of-range id never touches the selection.
    if (id_out_of_range(s32Id)) {
        MAIN_Log_Printf("[%s]: %s: source id %d invalid\n", "MAIN_Webserver_DataProc", s32Id);
        web_result(pstCmd, 0);
        return;
    }
    int32_t s32NewTx = 0;
    const Switch enSwitch = decide_source(s32Id, &s32NewTx);
    switch (enSwitch) {
    case Switch::Same:
        web_result(pstCmd, 1);
        return;
    case Switch::Fixed:
        MAIN_Log_Printf("[%s]: %s: video fix, return\n", "MAIN_Webserver_DataProc");
        web_result(pstCmd, 0);
        return;
    case Switch::Wall:
        MAIN_Log_Printf("[%s]: %s: video wall, return\n", "MAIN_Webserver_DataProc");
        web_result(pstCmd, 0);
        return;
    case Switch::Allowed:
    case Switch::Limited:
        break;
    }
    // The protocol callbacks take the new encoder as a decimal text.
    PROTOCOL_SOURCE_S stSource{};
    stSource.flag = 1;
    snprintf(stSource.txid, sizeof stSource.txid, "%d", s32NewTx);
    int32_t bSerialFix = 0;
    int32_t bIrFix = 0;
    int32_t bUsbFix = 0;
    {
        // The three fix flags are copied under g_ConfigMutex and read after the lock is released.
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        bSerialFix = g_stConfigAttr.stMisc.serialfixsource;
        bIrFix = g_stConfigAttr.stMisc.irfixsource;
        bUsbFix = g_stConfigAttr.stMisc.usbfixsource;
    }
    // The video matrix always follows; serial, IR and USB follow only when their fix flag is 0.
    Main_Protocolserver_onsetMatrix(nullptr, &stSource);
    if (bSerialFix == 0)
        Main_Protocolserver_onsetSerialMatrix(nullptr, &stSource);
    if (bIrFix == 0)
        Main_Protocolserver_onsetIrMatrix(nullptr, &stSource);
    if (bUsbFix == 0)
        Main_Protocolserver_onsetUsbMatrix(nullptr, &stSource);
    LcdShow(LCD_EVENT_SHOWTXID, s32NewTx);
    // A refused selection still switched to encoder 1; the video matrix's
    // callback armed that save.
    const bool bAllowed = enSwitch == Switch::Allowed;
    web_result(pstCmd, bAllowed ? 1 : 0);
    pstCmd->bSave = bAllowed;
}

void cmd_get_local_id(WEB_CMD_S* pstCmd)
{
    int32_t s32Tx = 0;
    int32_t s32Max = 0;
    int32_t s32Rx = 0;
    {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        s32Tx = g_stConfigAttr.stManual.s32ID_TX;
        s32Max = g_stConfigAttr.stManual.permission;
        s32Rx = g_stConfigAttr.stManual.s32ID_RX;
    }
    web_add_number(pstCmd, "sourceid", s32Tx);
    web_add_number(pstCmd, "maxid", s32Max);
    web_add_number(pstCmd, "localid", s32Rx);
}

// "localid" when present and new; true when stored.
bool store_local_id(const WEB_CMD_S* pstCmd)
{
    int32_t s32Rx = 0;
    // Any number is stored: "localid" gets no range check.
    if (web_get_number(pstCmd, "localid", &s32Rx) == 0)
        return false;
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    if (g_stConfigAttr.stManual.s32ID_RX == s32Rx)
        return false;
    g_stConfigAttr.stManual.s32ID_RX = s32Rx;
    return true;
}

void cmd_set_https_and_local_id(WEB_CMD_S* pstCmd)
{
    int32_t s32Https = 0;
    if (web_get_number(pstCmd, "httpswitch", &s32Https) != 0) {
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        // HTTPS is stored and the save armed whenever the member is present, even if the value is
        // unchanged; the local id arms the save only when it changed.
        g_stConfigAttr.stMisc.https = s32Https;
        pstCmd->bSave = true;
    }
    if (store_local_id(pstCmd))
        pstCmd->bSave = true;
    web_result(pstCmd, 1);
}

void cmd_set_local_id(WEB_CMD_S* pstCmd)
{
    // Both sets the save flag and clears it, according to store_local_id.
    pstCmd->bSave = store_local_id(pstCmd);
    web_result(pstCmd, 1);
}

} // namespace

// "login" and "logout" share one handler.
const WEB_CMD_ENTRY_S g_astWebUserCmds[] = {
    {"login", cmd_login, true, WEB_CMD_READS},
    {"logout", cmd_login, true, WEB_CMD_READS},
    {"modify password", cmd_modify_password, true, WEB_CMD_CHANGES},
    {"modify username", cmd_modify_username, true, WEB_CMD_CHANGES},
    {"set max permission id", cmd_set_max_permission, true, WEB_CMD_CHANGES},
    {"set source id", cmd_set_source_id, true, WEB_CMD_CHANGES},
    {"get user", cmd_get_user, false, WEB_CMD_READS},
    {"get local id", cmd_get_local_id, true, WEB_CMD_READS},
    {"Set https and local id", cmd_set_https_and_local_id, false, WEB_CMD_CHANGES},
    {"set local id", cmd_set_local_id, false, WEB_CMD_CHANGES},
};
// Derived from the table, so an added entry needs no other change.
const size_t g_u32WebUserCmdCount = sizeof g_astWebUserCmds / sizeof g_astWebUserCmds[0];

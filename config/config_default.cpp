// The factory configuration (see config_default.h). Called by the store on
// whichever thread runs it (start-up, a save, a factory reset); its one state,
// the board type, is atomic (set at start-up, read by any later default).
#include "config/config_default.h"

#include "config/config_keys.h"
#include "config/config_password.h"
#include "core/main_common.h"
#include "core/main_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef RX_WEB_USER
#define RX_WEB_USER "admin"
#endif
#ifndef RX_WEB_PASSWORD
#define RX_WEB_PASSWORD "admin"
#endif
static_assert(sizeof(RX_WEB_USER) <= sizeof(CONFIG_MISC_ATTR_S::webuser), "RX_WEB_USER too long");

const char* const g_pszConfigWebUser = RX_WEB_USER;
const char* const g_pszConfigWebPassword = RX_WEB_PASSWORD;

namespace {

// 8: no board type yet, which names no model.
std::atomic<int32_t> s_enBoardType{8};

// Two characters of the MAC text at a fixed place as a hexadecimal byte; a
// short text gives what is there.
unsigned mac_byte_at(const char* mac, size_t pos)
{
    size_t len = strnlen(mac, pos + 2);
    if (len <= pos)
        return 0;
    char two[3] = {mac[pos], len > pos + 1 ? mac[pos + 1] : '\0', '\0'};
    return static_cast<unsigned>(strtoul(two, nullptr, 16)) & 0xffu;
}

void report_add_failure(const CONFIG_KEY_S& key)
{
    if (Config_keyIsHotkey(&key)) {
        printf("add %s failed\n", key.label);
        fflush(stdout);
    } else {
        MAIN_Log_Printf("[%s]: add %s failed\n", key.label);
    }
}

} // namespace

void Config_setBoardType(int32_t enBoardType)
{
    s_enBoardType = enBoardType;
}

const char* Config_defaultModel(void)
{
    return Config_modelName(s_enBoardType);
}

const char* Config_modelName(int32_t enBoardType)
{
    static const char* const names[] = {
        "VKX-K7500MRX", "VKX-K7500MSRX", "VKX-K7500CRX", "VKX-K7500CSRX",
        "VKX-K7400MRX", "VKX-K7400MSRX", "VKX-K7400CRX", "VKX-K7400CSRX",
    };
    if (enBoardType < 0 || enBoardType > 7)
        return nullptr;
    return names[enBoardType];
}

void Config_defaultAlias(char* pszOut, size_t size, const char* pszMac)
{
    // The MAC text read as "%x:%x:%x:%x:%x:%x": numbers stop at the first part
    // that does not follow the form, the rest stay 0.
    unsigned long v[6] = {0};
    const char* p = pszMac ? pszMac : "";
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p != ':')
                break;
            ++p;
        }
        char* end = nullptr;
        unsigned long n = strtoul(p, &end, 16);
        if (end == p)
            break;
        v[i] = n & 0xffffffffUL;
        p = end;
    }
    snprintf(pszOut, size, "Decoder_%02lx%02lx%02lx", v[3], v[4], v[5]);
}

int getDefaultIp(char* pszOut, const char* pszMac)
{
    const char* mac = pszMac ? pszMac : "";
    unsigned char fifth = static_cast<unsigned char>(mac_byte_at(mac, 12));
    unsigned char sixth = static_cast<unsigned char>(mac_byte_at(mac, 15));
    MAIN_Log_Printf("[%s]: ipVal1 %hhu ipVal2 %hhu\n", fifth, sixth);
    // The two results that would be the network and the broadcast address of
    // 169.254.0.0/16 are moved inside the range.
    if (sixth == 255 && fifth == 0)
        snprintf(pszOut, 32, "%s", "169.254.0.128");
    else if (sixth == 254 && fifth == 255)
        snprintf(pszOut, 32, "%s", "169.254.255.127");
    else
        snprintf(pszOut, 32, "169.254.%hhu.%hhu", static_cast<unsigned char>(sixth + 1), fifth);
    MAIN_Log_Printf("[%s]: %s: default ip %s\n", "getDefaultIp", pszOut);
    return 0;
}

void Config_defaultHotkeys(CONFIG_HOTKEY_ATTR_S* pstBlock)
{
    pstBlock->curindex = 0;
    pstBlock->count = CONFIG_HOTKEY_MAX;
    for (int n = 1; n <= CONFIG_HOTKEY_MAX; ++n) {
        CONFIG_HOTKEY_S& k = pstBlock->astHotkeys[n - 1];
        k = CONFIG_HOTKEY_S{};
        k.id = n;
        k.key[0] = 0x01; // left Ctrl
        // HID usages: digits 1..9 are 30..38, letters J..T are 13..23.
        k.key[1] = static_cast<uint8_t>(n <= 9 ? n + 29 : n + 3);
        k.ufr = 1;
    }
}

int Config_default(CONFIG_ATTR_S* pstAttr, const char* pszMac)
{
    const char* mac = pszMac ? pszMac : "";
    MAIN_Log_Printf("[%s]: %s: azMac %s\n", "Config_default", mac);
    for (const CONFIG_KEY_S& key : g_astConfigKeys) {
        switch (key.def) {
        case CONFIG_DEF_FIXED:
            if (key.form == CONFIG_KEY_NUMBER)
                *Config_keyNumber(pstAttr, &key) = key.defNumber;
            else
                MAIN_StrCopy(Config_keyText(pstAttr, &key), key.size, key.defText);
            break;
        case CONFIG_DEF_MODEL:
            if (const char* model = Config_defaultModel())
                MAIN_StrCopy(Config_keyText(pstAttr, &key), key.size, model);
            break;
        case CONFIG_DEF_ALIAS:
            Config_defaultAlias(Config_keyText(pstAttr, &key), key.size, mac);
            break;
        case CONFIG_DEF_IP:
            getDefaultIp(Config_keyText(pstAttr, &key), mac);
            break;
        case CONFIG_DEF_WEBUSER:
            MAIN_StrCopy(Config_keyText(pstAttr, &key), key.size, g_pszConfigWebUser);
            break;
        case CONFIG_DEF_WEBPSW:
            Config_hashPassword(g_pszConfigWebPassword, Config_keyText(pstAttr, &key), key.size);
            break;
        case CONFIG_DEF_HOTKEYS:
            Config_defaultHotkeys(&pstAttr->stHotkeyAttr);
            break;
        }
    }
    pstAttr->hdcpserver = 0;
    MAIN_Log_Printf("[%s]: %s: IP is %s\n", "Config_default", pstAttr->stNetAttr.ip);
    return 0;
}

INI_DICTIONARY_S* Config_getDefaultDict(const char* pszMac)
{
    INI_DICT_PTR d(dictionary_new(0));
    CONFIG_ATTR_S attr{};
    Config_default(&attr, pszMac);
    char section[32] = {0};
    char value[1024];
    for (const CONFIG_KEY_S& key : g_astConfigKeys) {
        char keySection[32];
        Config_keySection(&key, keySection, sizeof keySection);
        if (strcmp(keySection, section) != 0) {
            MAIN_StrCopy(section, keySection);
            inifile_add_entry(d.get(), section, nullptr, nullptr);
        }
        // Every number but the two hot-key numbers as "%u"; no default is negative.
        bool bUnsigned = !Config_keyIsHotkey(&key);
        memset(value, 0, sizeof value);
        Config_keyValue(&attr, &key, bUnsigned, value, sizeof value);
        if (inifile_add_entry(d.get(), section, strchr(key.name, ':') + 1, value) != 0) {
            report_add_failure(key);
            return nullptr;
        }
    }
    return d.release();
}

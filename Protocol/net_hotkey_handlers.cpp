// Handlers of the network parameters and the USB hot keys. Unlike the other
// settings, "config set net params" and "config set hotkeys" are answered, so
// a refused request reaches the peer as an ack with status "failure"; the
// reply to "config set net params" goes to the group, because the box's
// address may have changed under the request.
//
// The hot-key messages are written to standard output whatever the log mode
// (the console is where the hot-key tools look); the request traces there
// are rate-limited, since any peer can send them.
//
// Runs on the "protocolServer" thread; no state between calls. A text member
// of another JSON kind has no text and counts as missing.
#include "Protocol/protocol_handlers.h"
#include "Protocol/protocol_server.h"
#include "core/main_common.h"
#include "core/main_json.h"
#include "core/main_log.h"

#include <cstdio>
#include <cstring>

namespace {

void console(const char* pszLine)
{
    printf("%s\n", pszLine);
    fflush(stdout);
}

// The green request or reply trace of the hot-key handlers.
void trace(const char* pszName, int s32Line, int s32Len, const char* pszText)
{
    static MAIN_LOG_LIMIT_S s_stLimit;
    if (!MAIN_Log_Admit(&s_stLimit))
        return;
    printf("\033[32m%s:%d len:%d request:%s\033[0m\n", pszName, s32Line, s32Len, pszText);
    fflush(stdout);
}

// The six members of "netparams", in their order; false at the first missing
// one (logged).
bool read_net_params(const cJSON* pstParams, PROTOCOL_NET_PARAMS_S* pstNet)
{
    int32_t s32Value = 0;
    if (!protocol_decimal_text(pstParams, "hdcpserver", &s32Value)) {
        MAIN_Log_Printf("[%s]: get hdcpserver err!\n");
        return false;
    }
    pstNet->hdcpserver = s32Value == 1 ? 1 : 0;
    if (!protocol_decimal_text(pstParams, "static", &s32Value)) {
        MAIN_Log_Printf("[%s]: get static err!\n");
        return false;
    }
    pstNet->bStatic = s32Value == 1 ? 1 : 0;
    const struct {
        const char* pszKey;
        char* pszField;
    } astTexts[] = {{"devaddr", pstNet->ip},
                    {"devnetmask", pstNet->mask},
                    {"devgateway", pstNet->gateway},
                    {"devmac", pstNet->mac}};
    for (const auto& t : astTexts) {
        const cJSON* item = cJSON_GetObjectItem(pstParams, t.pszKey);
        if (!cJSON_IsString(item) || item->valuestring == nullptr) {
            MAIN_Log_Printf("[%s]: get cmd err!\n");
            return false;
        }
        MAIN_StrCopy(t.pszField, 32, item->valuestring);
    }
    return true;
}

// An integer member of a hot key: its JSON integer value (0 for a text, an
// array or an object); false only when it is missing.
bool hotkey_int(const cJSON* pstEntry, const char* pszKey, int32_t* ps32Out)
{
    const cJSON* item = cJSON_GetObjectItem(pstEntry, pszKey);
    if (item == nullptr)
        return false;
    *ps32Out = item->valueint;
    return true;
}

bool read_hotkey(const cJSON* pstEntry, PROTOCOL_HOTKEY_S* pstKey)
{
    if (!hotkey_int(pstEntry, "id", &pstKey->id)) {
        console("get id err!");
        return false;
    }
    // The id names the hot key's place in a table of 20.
    if (pstKey->id < 1 || pstKey->id > PROTOCOL_HOTKEY_MAX) {
        printf("hotkey id %d out of range!\n", pstKey->id);
        fflush(stdout);
        return false;
    }
    if (JSON_GetS32Array(pstEntry, "key", pstKey->key, 2) == 0) {
        console("get key err!");
        return false;
    }
    if (!hotkey_int(pstEntry, "tid", &pstKey->tid)) {
        console("get tid err!");
        return false;
    }
    pstKey->valid = 1;
    if (!hotkey_int(pstEntry, "act", &pstKey->act)) {
        console("get act err!");
        return false;
    }
    if (!hotkey_int(pstEntry, "ufr", &pstKey->ufr)) {
        console("get ufr err!");
        return false;
    }
    return true;
}

// The whole list or nothing: false at the first element that cannot be read.
bool read_hotkeys(const cJSON* pstRoot, PROTOCOL_HOTKEY_LIST_S* pstList)
{
    const cJSON* keys = cJSON_GetObjectItem(pstRoot, "hotkeys");
    if (keys == nullptr) {
        console("get request err!");
        return false;
    }
    if (!cJSON_IsArray(keys)) {
        console("blhotkeys is not array!");
        return false;
    }
    int count = cJSON_GetArraySize(keys);
    if (count < 1) {
        console("hotkeys array is empty!");
        count = 0;
    }
    if (count > PROTOCOL_HOTKEY_MAX) {
        printf("hotkeys array of %d is too long!\n", count);
        fflush(stdout);
        return false;
    }
    pstList->count = count;
    const cJSON* entry = keys->child;
    for (int i = 0; i < count; ++i, entry = entry->next) {
        if (entry == nullptr) {
            printf("hotkeys array item:%d is empty!\n", i);
            fflush(stdout);
            return false;
        }
        if (!read_hotkey(entry, &pstList->hotkeys[i]))
            return false;
    }
    return true;
}

} // namespace

int config_get_net_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                          char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.ongetNetParams == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    PROTOCOL_NET_PARAMS_S stNet{};
    pstServer->callbacks.ongetNetParams(pstServer->user, &stNet);
    stNet.ip[sizeof stNet.ip - 1] = '\0';
    stNet.mask[sizeof stNet.mask - 1] = '\0';
    stNet.gateway[sizeof stNet.gateway - 1] = '\0';
    stNet.mac[sizeof stNet.mac - 1] = '\0';
    cJSON* body = cJSON_CreateObject();
    if (body != nullptr) {
        protocol_add_decimal(body, "hdcpserver", stNet.hdcpserver);
        protocol_add_decimal(body, "static", stNet.bStatic);
        cJSON_AddStringToObject(body, "devaddr", stNet.ip);
        cJSON_AddStringToObject(body, "devnetmask", stNet.mask);
        cJSON_AddStringToObject(body, "devgateway", stNet.gateway);
        cJSON_AddStringToObject(body, "devmac", stNet.mac);
    }
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, "netparams", body, pszReply);
}

int config_set_net_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                          char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.onsetNetParams == nullptr)
        return -2;
    return protocol_set_object(pstServer, pstHead, pszReply, "netparams",
                               [](PROTOCOL_SERVER_S* pstSrv, const cJSON* pstParams) {
                                   PROTOCOL_NET_PARAMS_S stNet{};
                                   if (!read_net_params(pstParams, &stNet))
                                       return -1;
                                   return pstSrv->callbacks.onsetNetParams(pstSrv->user, &stNet);
                               });
}

int config_get_hotkeys(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                       char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.ongetHotkeys == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    PROTOCOL_HOTKEY_LIST_S stList{};
    pstServer->callbacks.ongetHotkeys(pstServer->user, &stList);
    // The hot-key messages go to whoever asked for the list last.
    Protocol_server_setHotkeyHostId(pstHead->hostid);

    int count = stList.count < 0 ? 0 : stList.count > PROTOCOL_HOTKEY_MAX ? PROTOCOL_HOTKEY_MAX : stList.count;
    cJSON* keys = cJSON_CreateArray();
    for (int i = 0; keys != nullptr && i < count; ++i) {
        const PROTOCOL_HOTKEY_S& k = stList.hotkeys[i];
        cJSON* entry = cJSON_CreateObject();
        if (entry == nullptr)
            break;
        cJSON_AddNumberToObject(entry, "id", k.id);
        cJSON_AddItemToObject(entry, "key", cJSON_CreateIntArray(k.key, 2));
        cJSON_AddNumberToObject(entry, "tid", k.tid);
        cJSON_AddNumberToObject(entry, "act", k.act);
        cJSON_AddNumberToObject(entry, "ufr", k.ufr);
        cJSON_AddItemToArray(keys, entry);
    }
    int len = protocol_reply_print(pstHead, "success", stInfo.deviceid, "hotkeys", keys, pszReply);
    if (len < 0)
        return -1;
    trace("config_get_hotkeys", __LINE__, len, pszReply);
    return len;
}

int config_set_hotkeys(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                       char* pszReply)
{
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.onsetHotkeys == nullptr)
        return -2;
    trace("config_set_hotkeys", 1203, static_cast<int>(strlen(pszText)), pszText);
    int ret = -1;
    PROTOCOL_HOTKEY_LIST_S stList{};
    if (pstHead->root == nullptr)
        console("cJSON_Parse err!");
    else if (read_hotkeys(pstHead->root, &stList))
        ret = pstServer->callbacks.onsetHotkeys(pstServer->user, &stList);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

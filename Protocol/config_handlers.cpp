// Handlers of the configuration commands: thin adapters that read one member
// of the request, call one slot of the callback table and print the reply
// (the ack head alone for a setting, "info" or "DevId" with the device id and
// the value for a reading). Only the readings are answered on the wire.
//
// Runs on the "protocolServer" thread; no state between calls. Request
// members are looked up beside the head without regard to case; a member of
// the wrong kind counts as missing.
#include "Protocol/base64.h"
#include "Protocol/protocol_handlers.h"

#include "core/main_json.h"
#include "core/main_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int protocol_reply_ack(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, int s32CallbackRet,
                       char* pszReply)
{
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    return protocol_reply_print(pstHead, s32CallbackRet < 0 ? "failure" : "success", stInfo.deviceid, nullptr, nullptr,
                                pszReply);
}

void protocol_add_decimal(cJSON* pstObj, const char* pszKey, int32_t s32Value)
{
    char azText[16];
    snprintf(azText, sizeof azText, "%d", s32Value);
    cJSON_AddStringToObject(pstObj, pszKey, azText);
}

int protocol_data_member(const cJSON* pstRoot, uint8_t* pu8Out)
{
    const cJSON* data = cJSON_GetObjectItem(pstRoot, "data");
    if (!cJSON_IsString(data) || data->valuestring == nullptr)
        return PROTOCOL_DATA_MISSING;
    size_t len = strnlen(data->valuestring, PROTOCOL_DATA_TEXT_MAX + 1);
    int n = PROTOCOL_DATA_REFUSED;
    if (len <= PROTOCOL_DATA_TEXT_MAX && len % 4 == 0)
        n = base64_decode_vexta(pu8Out, PROTOCOL_DATA_LEN, data->valuestring, static_cast<int>(len));
    if (n < 0) {
        MAIN_Log_Limited("[%s]: data text of %d characters refused\n", static_cast<int>(len));
        return PROTOCOL_DATA_REFUSED;
    }
    return n;
}

bool protocol_decimal_text(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out)
{
    const cJSON* item = cJSON_GetObjectItem(pstObj, pszKey);
    if (!cJSON_IsString(item) || item->valuestring == nullptr)
        return false;
    *ps32Out = atoi(item->valuestring);
    return true;
}

const cJSON* protocol_request_root(const PROTOCOL_REQUEST_HEAD_S* pstHead)
{
    if (pstHead->root == nullptr)
        MAIN_Log_Printf("[%s]: cJSON_Parse err!\n");
    return pstHead->root;
}

int protocol_set_object(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                        const char* pszKey, PROTOCOL_OBJECT_SET_FN pfnSet)
{
    int ret = -1;
    const cJSON* root = protocol_request_root(pstHead);
    if (root) {
        const cJSON* object = cJSON_GetObjectItem(root, pszKey);
        if (!cJSON_IsObject(object))
            MAIN_Log_Printf("[%s]: get request err!\n");
        else
            ret = pfnSet(pstServer, object);
    }
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

// A setting with one integer member: a missing member is logged and answers
// -1 without calling the slot or building a reply.
int protocol_set_integer(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                         const PROTOCOL_COMMAND_S* pstCmd)
{
    PROTOCOL_CB_SET pfnSlot = pstServer->callbacks.*pstCmd->pSetSlot;
    if (pstServer->callbacks.ongetDevType == nullptr || pfnSlot == nullptr)
        return -2;
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    int32_t s32Value = 0;
    if (JSON_GetIntOrBool(root, pstCmd->pszKey, &s32Value) == 0) {
        MAIN_Log_Output(pstCmd->pszText, MAIN_Log_GetTime());
        return -1;
    }
    int ret = pfnSlot(pstServer->user, s32Value);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

// A reading: the value starts at -1, so a slot that writes nothing reports -1;
// the slot's result is not looked at.
int protocol_get_integer(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                         const PROTOCOL_COMMAND_S* pstCmd)
{
    PROTOCOL_CB_GET pfnSlot = pstServer->callbacks.*pstCmd->pGetSlot;
    if (pstServer->callbacks.ongetDevType == nullptr || pfnSlot == nullptr)
        return -2;
    // Only the device id is needed: slot 0 gives it without the whole device
    // record (uptime, versions, every setting) that slot 1 gathers.
    char azType[32] = {0};
    char azDevId[32] = {0};
    int32_t s32RxId = 0;
    pstServer->callbacks.ongetDevType(pstServer->user, azType, azDevId, &s32RxId);
    int32_t s32Value = -1;
    pfnSlot(pstServer->user, &s32Value);
    cJSON* body = cJSON_CreateObject();
    if (body != nullptr) {
        cJSON_AddStringToObject(body, "deviceid", azDevId);
        cJSON_AddNumberToObject(body, pstCmd->pszKey, s32Value);
    }
    return protocol_reply_print(pstHead, "success", azDevId, pstCmd->pszText, body, pszReply);
}

int config_set_alias(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                     char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.onsetAlias == nullptr)
        return -2;
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    const cJSON* alias = cJSON_GetObjectItem(root, "alias");
    if (!cJSON_IsObject(alias)) {
        MAIN_Log_Printf("[%s]: get request err!\n");
        return -1;
    }
    const cJSON* name = cJSON_GetObjectItem(alias, "name");
    if (!cJSON_IsString(name) || name->valuestring == nullptr) {
        MAIN_Log_Printf("[%s]: get cmd err!\n");
        return -1;
    }
    int ret = pstServer->callbacks.onsetAlias(pstServer->user, name->valuestring);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

int config_remove_alias(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                        char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.onremoveAlias == nullptr)
        return -2;
    int ret = pstServer->callbacks.onremoveAlias(pstServer->user, "");
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

// Unlike the integer settings, a missing member still builds a "failure" reply.
int config_set_rx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.onsetRxParams == nullptr)
        return -2;
    static const struct {
        const char* pszKey;
        const char* pszMissing;
    } s_astMembers[5] = {{"luma", "[%s]: get luma err!\n"},
                         {"contrast", "[%s]: get contrast err!\n"},
                         {"hue", "[%s]: get hue err!\n"},
                         {"saturation", "[%s]: get saturation err!\n"},
                         {"videoformat", "[%s]: get videoformat err!\n"}};
    PROTOCOL_RX_PARAMS_S stRx{};
    int32_t* aps32Fields[5] = {&stRx.luma, &stRx.contrast, &stRx.hue, &stRx.saturation, &stRx.videoformat};
    int ret = -1;
    const cJSON* root = protocol_request_root(pstHead);
    if (root) {
        const cJSON* params = cJSON_GetObjectItem(root, "rxparams");
        bool bAll = cJSON_IsObject(params);
        if (!bAll)
            MAIN_Log_Printf("[%s]: get rxparams err!\n");
        for (int i = 0; bAll && i < 5; ++i) {
            bAll = protocol_decimal_text(params, s_astMembers[i].pszKey, aps32Fields[i]);
            if (!bAll)
                MAIN_Log_Output(s_astMembers[i].pszMissing, MAIN_Log_GetTime());
        }
        if (bAll)
            ret = pstServer->callbacks.onsetRxParams(pstServer->user, &stRx);
    }
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

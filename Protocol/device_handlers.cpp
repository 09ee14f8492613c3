// Handlers of the video-wall commands, the upload packets, the EDID read, the
// device actions and the model text: each reads its members, fills one record
// (Protocol/device_records.h) and calls one slot of the callback table. Only
// "update rx" / "update tx" (an ack) and "edid get" (the EDID) are answered;
// the others print their ack too, which the dispatcher never sends.
//
// Runs on the "protocolServer" thread; no state between calls. Members are
// JSON strings looked up beside the head without regard to case; a member of
// another kind counts as missing, so no handler reads through a text that is
// not there.
#include "Protocol/base64.h"
#include "Protocol/device_records.h"
#include "Protocol/protocol_handlers.h"
#include "core/main_common.h"
#include "core/main_log.h"

namespace {

using CB = PROTOCOL_SERVER_CALLBACK_S;

// A member of a wall command: a text copied into a 32-byte field (cut to 31
// characters) or a decimal text converted into an int, and the line logged
// when it is missing.
struct WALL_MEMBER_S {
    const char* pszKey;
    char* pszText;
    int32_t* ps32Value;
    const char* pszMissing;
};

// Reads the members in order; the first missing one is logged and ends it.
template <size_t N> bool read_members(const cJSON* pstObj, const WALL_MEMBER_S (&astMembers)[N])
{
    for (const WALL_MEMBER_S& m : astMembers) {
        bool bFound = false;
        if (m.pszText != nullptr) {
            const cJSON* item = cJSON_GetObjectItem(pstObj, m.pszKey);
            bFound = cJSON_IsString(item) && item->valuestring != nullptr;
            if (bFound)
                MAIN_StrCopy(m.pszText, 32, item->valuestring);
        } else {
            bFound = protocol_decimal_text(pstObj, m.pszKey, m.ps32Value);
        }
        if (!bFound) {
            MAIN_Log_Output(m.pszMissing, MAIN_Log_GetTime());
            return false;
        }
    }
    return true;
}

// The "vwsource" object of a wall command; null (logged) when it is missing.
const cJSON* wall_source(const cJSON* root)
{
    const cJSON* src = cJSON_GetObjectItem(root, "vwsource");
    if (cJSON_IsObject(src))
        return src;
    MAIN_Log_Printf("[%s]: get vwsource err!\n");
    return nullptr;
}

// A command whose slot takes the user word alone.
int user_word_only(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                   PROTOCOL_CB_VOID CB::*pSlot)
{
    PROTOCOL_CB_VOID pfnSlot = pstServer->callbacks.*pSlot;
    if (pfnSlot == nullptr)
        return -2;
    int ret = pfnSlot(pstServer->user);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

} // namespace

int vw_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.onsetVideoWall == nullptr)
        return -2;
    PROTOCOL_VIDEOWALL_S stWall{};
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    const cJSON* src = wall_source(root);
    if (src == nullptr)
        return -1;
    // One message for every member: what the controllers have always been told.
    const char* pszMissing = "[%s]: get txid err!\n";
    const WALL_MEMBER_S astMembers[] = {
        {"txid", stWall.txid, nullptr, pszMissing},      {"deviceid", stWall.deviceid, nullptr, pszMissing},
        {"wigth", nullptr, &stWall.wigth, pszMissing},   {"height", nullptr, &stWall.height, pszMissing},
        {"horcut", nullptr, &stWall.horcut, pszMissing}, {"vercut", nullptr, &stWall.vercut, pszMissing},
        {"row", nullptr, &stWall.row, pszMissing},       {"column", nullptr, &stWall.column, pszMissing},
        {"x", nullptr, &stWall.x, pszMissing},           {"y", nullptr, &stWall.y, pszMissing},
    };
    if (!read_members(src, astMembers))
        return -1;
    int ret = pstServer->callbacks.onsetVideoWall(pstServer->user, &stWall);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

int vw_set_bezel(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.onsetVideoWallBezel == nullptr)
        return -2;
    PROTOCOL_VIDEOWALL_BEZEL_S stBezel{};
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    const cJSON* src = wall_source(root);
    if (src == nullptr)
        return -1;
    const WALL_MEMBER_S astMembers[] = {
        {"deviceid", stBezel.deviceid, nullptr, "[%s]: get deviceid err!\n"},
        {"view_width", nullptr, &stBezel.view_width, "[%s]: get view_width err!\n"},
        {"outer_width", nullptr, &stBezel.outer_width, "[%s]: get outer_width err!\n"},
        {"view_height", nullptr, &stBezel.view_height, "[%s]: get view_height err!\n"},
        {"outer_height", nullptr, &stBezel.outer_height, "[%s]: get outer_height err!\n"},
    };
    if (!read_members(src, astMembers))
        return -1;
    int ret = pstServer->callbacks.onsetVideoWallBezel(pstServer->user, &stBezel);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

int vw_remove(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return user_word_only(pstServer, pstHead, pszReply, &CB::onremoveVideoWall);
}

int device_showme(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return user_word_only(pstServer, pstHead, pszReply, &CB::onshowme);
}

int device_reboot(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return user_word_only(pstServer, pstHead, pszReply, &CB::onreboot);
}

int device_factory(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return user_word_only(pstServer, pstHead, pszReply, &CB::onreset);
}

// A packet whose "data" does not decode into the payload buffer, or whose
// "length" is negative or larger than what was decoded, is refused with a
// "failure" ack: the image receiver takes "length" bytes from the buffer.
int update_rx_tx(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.onImageRecv == nullptr)
        return -2;
    PROTOCOL_IMAGE_PACKET_S stPacket{};
    uint8_t au8Payload[PROTOCOL_DATA_LEN] = {0};
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    if (!protocol_decimal_text(root, "count", &stPacket.count) ||
        !protocol_decimal_text(root, "length", &stPacket.length)) {
        MAIN_Log_Printf("[%s]: get count err!\n");
        return -1;
    }
    int s32Decoded = protocol_data_member(root, au8Payload);
    if (s32Decoded == PROTOCOL_DATA_MISSING) {
        MAIN_Log_Printf("[%s]: get data err!\n");
        return -1;
    }
    int ret = -1; // a refused packet is answered "failure"
    if (s32Decoded >= 0 && (stPacket.length < 0 || stPacket.length > s32Decoded)) {
        MAIN_Log_Limited("[%s]: length %d err! data %d\n", stPacket.length, s32Decoded);
    } else if (s32Decoded >= 0) {
        stPacket.data = au8Payload;
        stPacket.u32SenderIp = pstServer->u32SenderIp;
        stPacket.u16SenderPort = pstServer->u16SenderPort;
        ret = pstServer->callbacks.onImageRecv(pstServer->user, &stPacket);
    }
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

int edid_get(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetEdid == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    uint8_t au8Edid[PROTOCOL_EDID_LEN] = {0};
    protocol_own_device(pstServer, &stInfo);
    pstServer->callbacks.ongetEdid(pstServer->user, au8Edid);
    char azEdid[PROTOCOL_EDID_LEN / 3 * 4 + 4 + 1] = {0};
    base64_encode_vexta(azEdid, au8Edid, PROTOCOL_EDID_LEN);
    cJSON* body = cJSON_CreateObject();
    if (body != nullptr) {
        cJSON_AddStringToObject(body, "rxid", stInfo.deviceid);
        cJSON_AddStringToObject(body, "edid", azEdid);
    }
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, "rxedid", body, pszReply);
}

int config_set_model(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                     char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.onsetModel == nullptr)
        return -2;
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    const cJSON* model = cJSON_GetObjectItem(root, "model");
    if (!cJSON_IsString(model) || model->valuestring == nullptr) {
        MAIN_Log_Printf("[%s]: get request err!\n");
        return -1;
    }
    int ret = pstServer->callbacks.onsetModel(pstServer->user, model->valuestring);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

// Message heads of the control protocol (see protocol_msg.h). Runs on the
// threads that parse or build messages; keeps no state.
#include "Protocol/protocol_msg.h"

#include "Protocol/source_id.h"
#include "core/main_common.h"
#include "core/main_json.h"
#include "core/main_log.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The text of a member that must be a JSON string; null when it is missing or
// of another kind (such a member has no text to read).
const char* string_member(const cJSON* pstObj, const char* pszKey)
{
    // Looks the key up only in an object, so an array entry that is a bare string or number reads
    // as having no member; cJSON_IsString is false for a null item, so a missing member also gives
    // null.
    const cJSON* item = cJSON_IsObject(pstObj) ? cJSON_GetObjectItem(pstObj, pszKey) : nullptr;
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

} // namespace

int request_head_parse(PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText)
{
    // The tree stays in a json_ptr until every head member has been checked, so each early return
    // below frees it.
    json_ptr root(cJSON_Parse(pszText));
    if (!root) {
        MAIN_Log_Limited("[%s]: cJSON_Parse err!\n");
        return -1;
    }
    const cJSON* request = cJSON_GetObjectItem(root.get(), "request");
    if (!cJSON_IsObject(request)) {
        MAIN_Log_Limited("[%s]: get request err!\n");
        return -1;
    }
    const char* cmd = string_member(request, "cmd");
    if (cmd == nullptr) {
        MAIN_Log_Limited("[%s]: get cmd err!\n");
        return -1;
    }
    MAIN_StrCopy(pstHead->cmd, cmd);
    const char* hostid = string_member(request, "hostid");
    if (hostid == nullptr) {
        MAIN_Log_Limited("[%s]: get hostname err!\n");
        return -1;
    }
    MAIN_StrCopy(pstHead->hostid, hostid);
    // The result is ignored: a missing seq leaves the zero the caller filled in. For ctrl the
    // result itself is kept as bCtrl, which tells a head carrying "ctrl" apart from one without
    // it.
    JSON_GetIntOrBool(request, "seq", &pstHead->seq);
    pstHead->bCtrl = JSON_GetIntOrBool(request, "ctrl", &pstHead->ctrl);

    const cJSON* device = cJSON_GetObjectItem(request, "device");
    if (!cJSON_IsArray(device)) {
        MAIN_Log_Limited("[%s]: get device err!\n");
        return -1;
    }
    // An empty device list is refused, so a parsed head always has at least one entry to match
    // against this box.
    int count = cJSON_GetArraySize(device);
    if (count <= 0) {
        MAIN_Log_Limited("[%s]: conut err!\n");
        return -1;
    }
    // calloc zero-fills each entry, so every id ends in a NUL.
    auto* devices = static_cast<PROTOCOL_DEVICE_ID_S*>(calloc(static_cast<size_t>(count), sizeof(PROTOCOL_DEVICE_ID_S)));
    if (devices == nullptr) {
        MAIN_Log_Limited("[%s]: device malloc err!\n");
        return -1;
    }
    int i = 0;
    // Walks the child list once rather than asking cJSON for item i each time, which would rescan
    // from the first child on every step; the null check stops a list shorter than its reported
    // size.
    for (const cJSON* entry = device->child; i < count; entry = entry->next, ++i) {
        if (entry == nullptr) {
            MAIN_Log_Limited("[%s]: get ArrayItem(%d) err!\n", i);
            free(devices);
            return -1;
        }
        const char* id = string_member(entry, "id");
        if (id == nullptr) {
            MAIN_Log_Limited("[%s]: get id err!\n");
            free(devices);
            return -1;
        }
        // index is the entry's position in the request: the third entry gets 2.
        devices[i].index = i;
        MAIN_StrCopy(devices[i].id, id);
    }
    pstHead->count = count;
    pstHead->devices = devices;
    // Ownership moves to the head only on success, paired with request_head_free.
    pstHead->root = root.release();
    return 0;
}

void request_head_free(PROTOCOL_REQUEST_HEAD_S* pstHead)
{
    // free and cJSON_Delete do nothing with null, so this may run on a head that failed to parse
    // or that was freed already.
    free(pstHead->devices);
    pstHead->devices = nullptr;
    cJSON_Delete(pstHead->root);
    pstHead->root = nullptr;
}

bool Protocol_NamesDevice(const char* pszEntry, const char* pszOwnId, const char* pszGroup, int32_t s32Num)
{
    // A prefix test: own id "TX01" also matches "TX01-2". An empty own id has length 0 and matches
    // every entry.
    if (strncmp(pszEntry, pszOwnId, strlen(pszOwnId)) == 0)
        return true;
    if (strcmp(pszEntry, PROTOCOL_SOURCE_ALL) == 0)
        return true;
    if (strncmp(pszEntry, pszGroup, strlen(pszGroup)) == 0)
        return true;
    // "7" and "007" both match box 7; "0007" is four characters and never matches; "ab" reads as 0
    // and matches box 0.
    return strlen(pszEntry) <= 3 && atoi(pszEntry) == s32Num;
}

// Members are added in the fixed order peers expect; if any add fails, the partly built object is
// freed by head.
cJSON* reponse_head_createjson(const PROTOCOL_ACK_HEAD_S* pstHead)
{
    json_ptr head(cJSON_CreateObject());
    if (!head)
        return nullptr;
    if (cJSON_AddStringToObject(head.get(), "cmd", pstHead->cmd) == nullptr ||
        cJSON_AddStringToObject(head.get(), "status", pstHead->status) == nullptr ||
        cJSON_AddStringToObject(head.get(), "hostid", pstHead->hostid) == nullptr ||
        cJSON_AddStringToObject(head.get(), "deviceid", pstHead->deviceid) == nullptr ||
        cJSON_AddNumberToObject(head.get(), "seq", pstHead->seq) == nullptr ||
        cJSON_AddNumberToObject(head.get(), "ctrl", pstHead->ctrl) == nullptr)
        return nullptr;
    return head.release();
}

int protocol_reply_print(const PROTOCOL_REQUEST_HEAD_S* pstReq, const char* pszStatus, const char* pszDeviceId,
                         const char* pszBodyKey, cJSON* pstBody, char* pszReply)
{
    // Taken over at once so every return frees it; a body with no key is freed here unsent.
    json_ptr body(pstBody);
    PROTOCOL_ACK_HEAD_S stAck{};
    MAIN_StrCopy(stAck.cmd, pstReq->cmd);
    MAIN_StrCopy(stAck.status, pszStatus);
    MAIN_StrCopy(stAck.hostid, pstReq->hostid);
    MAIN_StrCopy(stAck.deviceid, pszDeviceId);
    stAck.seq = pstReq->seq;
    cJSON* head = reponse_head_createjson(&stAck);
    if (head == nullptr) {
        MAIN_Log_Printf("[%s]: reponse_head_createjson err!\n");
        return -1;
    }
    json_ptr root(cJSON_CreateObject());
    if (!root) {
        cJSON_Delete(head);
        return -1;
    }
    cJSON_AddItemToObject(root.get(), "ack", head);
    if (body && pszBodyKey != nullptr)
        cJSON_AddItemToObject(root.get(), pszBodyKey, body.release());
    // The formatted print, the style peers rely on.
    json_text text(cJSON_Print(root.get()));
    if (!text)
        return -1;
    size_t len = strlen(text.get());
    // A longer text's base64 would not fit the server's encode buffer.
    if (len > static_cast<size_t>(PROTOCOL_REPLY_MAX)) {
        MAIN_Log_Limited("[%s]: reply too long (%d)\n", static_cast<int>(len));
        return -1;
    }
    // No terminator is copied: the caller's buffer is zero-filled and len is at most 2243 of its
    // 3000 bytes, so the byte after the text is already NUL.
    memcpy(pszReply, text.get(), len);
    return static_cast<int>(len);
}

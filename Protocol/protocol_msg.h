// Message heads of the control protocol and the buffer sizes of its datagrams.
//
// A request is a JSON object whose member "request" is its head ({"cmd",
// "hostid", "seq", "ctrl", "device": [{"id"}...]}), its command's members
// beside it. A reply's first member is "ack" with six members in a fixed
// order; a reading command adds one body member after it. Replies are printed
// in cJSON's formatted style, which peers rely on.
//
// Stateless: every routine works on the caller's records.
#pragma once

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <memory>

// Buffer sizes and the text limits that follow from them.
constexpr int PROTOCOL_BUF_LEN = 3000;        // server receive, decode, reply and encode buffers
constexpr int PROTOCOL_REPLY_MAX = 2243;      // longest reply text whose base64 fits PROTOCOL_BUF_LEN
constexpr int PROTOCOL_GROUP_BUF_LEN = 1500;  // send-to-group and client request buffers
constexpr int PROTOCOL_GROUP_TEXT_MAX = 1119; // longest text whose base64 fits PROTOCOL_GROUP_BUF_LEN
constexpr int PROTOCOL_CLIENT_BUF_LEN = 8192; // client receive and decode buffers

// Owns a cJSON tree (or a printed text) and frees it on every path.
struct json_deleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
    void operator()(char* p) const { cJSON_free(p); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;
using json_text = std::unique_ptr<char, json_deleter>;

struct PROTOCOL_DEVICE_ID_S {
    int32_t index;
    char id[32];
};

struct PROTOCOL_REQUEST_HEAD_S {
    char cmd[128];
    char hostid[32];
    int32_t count;
    PROTOCOL_DEVICE_ID_S* devices;  // `count` entries; freed with request_head_free
    int32_t seq;
    int32_t ctrl;
    int32_t bCtrl; // the head carries "ctrl"
    // The whole request as request_head_parse parsed it, kept for the
    // handlers so that no one parses the text again; freed with
    // request_head_free. Null in a head made otherwise.
    cJSON* root;
};

struct PROTOCOL_ACK_HEAD_S {
    char cmd[128];
    char status[32];
    char hostid[32];
    char deviceid[32];
    int32_t seq;
    int32_t ctrl;
};

// Parses a request text into the zero-filled head; 0, or -1 (logged) when the
// text is not JSON or a head member is missing or of the wrong kind. On
// success the head's device entries and parsed tree belong to the caller.
int request_head_parse(PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText);

// Frees the device entries and the parsed tree of a head (null after).
void request_head_free(PROTOCOL_REQUEST_HEAD_S* pstHead);

// Whether one device entry of a request names a box: the box's device id
// (more characters may follow), "All", the group text "All_" and its type
// (likewise), or its number as a decimal text of at most three characters
// (read as atoi reads). An empty device id names every box.
bool Protocol_NamesDevice(const char* pszEntry, const char* pszOwnId, const char* pszGroup, int32_t s32Num);

// A new object with the six "ack" members of the head, or null.
cJSON* reponse_head_createjson(const PROTOCOL_ACK_HEAD_S* pstHead);

// Prints one reply into the zero-filled reply buffer (PROTOCOL_BUF_LEN bytes):
// the ack head made from the request head, `pszStatus`, the own device id and
// the request's seq, then `pstBody` under `pszBodyKey` when given (the body is
// taken over and freed on every path). Returns the text's length, or -1 when
// the head cannot be made ("[%s]: reponse_head_createjson err!\n" logged) or
// the text would not fit a datagram.
int protocol_reply_print(const PROTOCOL_REQUEST_HEAD_S* pstReq, const char* pszStatus, const char* pszDeviceId,
                         const char* pszBodyKey, cJSON* pstBody, char* pszReply);

// Request handlers of the control protocol. Each reads its members from the
// request, calls one slot of the callback table and prints its reply; which
// replies leave the box is the dispatcher's decision. A new command is one row
// of the command table (protocol_dispatch.cpp): an integer setting or reading
// needs nothing else, a command with code of its own also its handler below.
#pragma once

#include "Protocol/protocol_dispatch.h"

// The device information of slot 1, whose device id every reply carries
// (left empty should the slot be).
inline void protocol_own_device(PROTOCOL_SERVER_S* pstServer, PROTOCOL_DEVICE_INFO_S* pstInfo)
{
    if (pstServer->callbacks.ongetDevice != nullptr)
        pstServer->callbacks.ongetDevice(pstServer->user, pstInfo);
}

// The request parsed whole: the tree the dispatcher parsed into the head
// (handlers never parse the text again). Null, after the log line "cJSON_Parse
// err!", for a head that request_head_parse did not make.
const cJSON* protocol_request_root(const PROTOCOL_REQUEST_HEAD_S* pstHead);

// A setting whose record is the object member `pszKey` of the request:
// `pfnSet` reads the record from that object and hands it to its slot,
// answering the slot's result, or -1 when it refused the record (after saying
// why). A request that does not parse or lacks the object still builds a
// "failure" ack, which the dispatcher drops.
using PROTOCOL_OBJECT_SET_FN = int (*)(PROTOCOL_SERVER_S* pstServer, const cJSON* pstObject);
int protocol_set_object(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                        const char* pszKey, PROTOCOL_OBJECT_SET_FN pfnSet);

// The ack-only reply of a setting: "failure" when the slot answered a negative
// value, else "success". Returns the reply length or -1.
int protocol_reply_ack(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, int s32CallbackRet,
                       char* pszReply);

// A decimal text member, converted as atoi converts; false when it is missing
// or not a JSON string (such a member has no text to read).
bool protocol_decimal_text(const cJSON* pstObj, const char* pszKey, int32_t* ps32Out);

// Adds `s32Value` as a decimal text member ("%d", a JSON string).
void protocol_add_decimal(cJSON* pstObj, const char* pszKey, int32_t s32Value);

// The "data" member of "serial data", "ir data" and an upload packet: its
// base64 text (at most PROTOCOL_DATA_TEXT_MAX characters, whole groups of
// four) decoded into `pu8Out`, which holds PROTOCOL_DATA_LEN bytes. Returns
// the byte count; PROTOCOL_DATA_MISSING when there is no such text member;
// PROTOCOL_DATA_REFUSED (logged) when the text does not fit or decode.
constexpr int PROTOCOL_DATA_LEN = 1500;
constexpr size_t PROTOCOL_DATA_TEXT_MAX = PROTOCOL_DATA_LEN / 3 * 4;
enum PROTOCOL_DATA_E { PROTOCOL_DATA_MISSING = -2, PROTOCOL_DATA_REFUSED = -1 };
int protocol_data_member(const cJSON* pstRoot, uint8_t* pu8Out);

// The two handlers of the integer rows: a setting reads the row's member and
// hands it to the row's slot; a reading asks the row's slot and answers the
// value under the row's key in the row's body.
int protocol_set_integer(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                         const PROTOCOL_COMMAND_S* pstCmd);
int protocol_get_integer(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                         const PROTOCOL_COMMAND_S* pstCmd);

// Commands with code of their own (PROTOCOL_HANDLER_FN).
int config_get_device(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply);
int config_set_rx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply);
int config_set_alias(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                     char* pszReply);
int config_remove_alias(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                        char* pszReply);
int config_get_tx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply);
int config_set_tx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply);
int config_get_rx_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply);

// Network parameters and hot keys.
int config_get_net_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                          char* pszReply);
int config_set_net_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                          char* pszReply);
int config_get_hotkeys(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                       char* pszReply);
int config_set_hotkeys(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                       char* pszReply);

// Sources: video, serial, IR and USB; serial parameters; serial and IR data.
#define PROTOCOL_HANDLER(name)                                                                                         \
    int name(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
PROTOCOL_HANDLER(matrix_get);
PROTOCOL_HANDLER(matrix_set);
PROTOCOL_HANDLER(matrix_set_v2);
PROTOCOL_HANDLER(matrix_set_v3);
PROTOCOL_HANDLER(matrix_fix_set);
PROTOCOL_HANDLER(matrix_clear);
PROTOCOL_HANDLER(serial_get_params);
PROTOCOL_HANDLER(serial_set_params);
PROTOCOL_HANDLER(serial_matrix_get);
PROTOCOL_HANDLER(serial_matrix_set);
PROTOCOL_HANDLER(serial_matrix_set_v2);
PROTOCOL_HANDLER(serial_matrix_fix_set);
PROTOCOL_HANDLER(serial_matrix_clear);
PROTOCOL_HANDLER(serial_data);
PROTOCOL_HANDLER(ir_matrix_get);
PROTOCOL_HANDLER(ir_matrix_set);
PROTOCOL_HANDLER(ir_matrix_set_v2);
PROTOCOL_HANDLER(ir_matrix_fix_set);
PROTOCOL_HANDLER(ir_matrix_clear);
PROTOCOL_HANDLER(ir_data);
PROTOCOL_HANDLER(usb_matrix_set);
PROTOCOL_HANDLER(usb_matrix_set_v2);
PROTOCOL_HANDLER(usb_matrix_fix_set);
PROTOCOL_HANDLER(usb_matrix_clear);

// Video wall, upload, EDID, device actions and the model text.
PROTOCOL_HANDLER(vw_set);
PROTOCOL_HANDLER(vw_remove);
PROTOCOL_HANDLER(vw_set_bezel);
PROTOCOL_HANDLER(update_rx_tx);
PROTOCOL_HANDLER(edid_get);
PROTOCOL_HANDLER(device_showme);
PROTOCOL_HANDLER(device_reboot);
PROTOCOL_HANDLER(device_factory);
PROTOCOL_HANDLER(config_set_model);
#undef PROTOCOL_HANDLER

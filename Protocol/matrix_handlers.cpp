// Handlers of the source commands: which encoder's video, serial, IR and USB
// link the box follows ("matrix ...", "serial matrix ...", "ir matrix ...",
// "usb matrix ..."), the user RS-232 port's parameters, and the serial and IR
// payloads that a controller sends to the local ports.
//
// Each handler reads its members, fills one record and calls one slot; what
// an id means and whether it is taken is the slot's business. Only the
// getters are answered on the wire; the setters of "matrix set v2"/"v3" and
// the clears build an ack that the dispatcher drops.
//
// Runs on the "protocolServer" thread; no state between calls. A member that
// is present but not a JSON string has no text and counts as missing.
#include "Protocol/protocol_handlers.h"
#include "Protocol/source_id.h"
#include "core/main_common.h"
#include "core/main_log.h"

#include <cstdio>
#include <cstring>

namespace {

using CB = PROTOCOL_SERVER_CALLBACK_S;
using SourceSlot = PROTOCOL_CB_SOURCE CB::*;

// The slot's count is one byte: a longer payload cannot be handed on whole.
constexpr int PAYLOAD_SLOT_MAX = 255;

bool ready(const PROTOCOL_SERVER_S* pstServer, SourceSlot pSlot)
{
    return pstServer->callbacks.ongetDevType != nullptr && pstServer->callbacks.*pSlot != nullptr;
}

// A failure line of a setter: through the log, or (the handlers of "matrix
// set v2" and "v3") straight to standard output.
void say(bool bConsole, const char* pszText)
{
    if (bConsole) {
        printf("%s\n", pszText);
        fflush(stdout);
    } else {
        MAIN_Log_Printf("[%s]: %s\n", pszText);
    }
}

// The request's source: the body object `pszBody` with its "txid" text, cut
// to 31 characters. 0, or -1 after saying what was missing.
int read_source(const PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszBody, PROTOCOL_SOURCE_S* pstSource,
                bool bConsole)
{
    const cJSON* root = pstHead->root;
    if (root == nullptr) {
        say(bConsole, "cJSON_Parse err!");
        return -1;
    }
    const cJSON* body = cJSON_GetObjectItem(root, pszBody);
    if (!cJSON_IsObject(body)) {
        say(bConsole, "get request err!");
        return -1;
    }
    const cJSON* txid = cJSON_GetObjectItem(body, "txid");
    if (!cJSON_IsString(txid) || txid->valuestring == nullptr) {
        say(bConsole, "get cmd err!");
        return -1;
    }
    *pstSource = PROTOCOL_SOURCE_S{};
    pstSource->flag = 1;
    MAIN_StrCopy(pstSource->txid, txid->valuestring);
    return 0;
}

// A source setter that is never answered: the slot's result goes nowhere.
int source_set(PROTOCOL_SERVER_S* pstServer, const PROTOCOL_REQUEST_HEAD_S* pstHead, SourceSlot pSlot,
               const char* pszBody)
{
    if (!ready(pstServer, pSlot))
        return -2;
    PROTOCOL_SOURCE_S stSource{};
    if (read_source(pstHead, pszBody, &stSource, false) != 0)
        return -1;
    (pstServer->callbacks.*pSlot)(pstServer->user, &stSource);
    return 0;
}

// "matrix set v2" and "v3": the slot's result becomes the ack's status.
int source_set_acked(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply,
                     SourceSlot pSlot)
{
    if (!ready(pstServer, pSlot))
        return -2;
    PROTOCOL_SOURCE_S stSource{};
    if (read_source(pstHead, "rxsource", &stSource, true) != 0)
        return -1;
    int ret = (pstServer->callbacks.*pSlot)(pstServer->user, &stSource);
    return protocol_reply_ack(pstServer, pstHead, ret, pszReply);
}

// A reading: the own device id and the selected source ("none" while the
// slot reports no valid source).
int source_get(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply, SourceSlot pSlot,
               const char* pszBody)
{
    if (!ready(pstServer, pSlot))
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    PROTOCOL_SOURCE_S stSource{};
    (pstServer->callbacks.*pSlot)(pstServer->user, &stSource);
    stSource.txid[sizeof stSource.txid - 1] = '\0';
    cJSON* body = cJSON_CreateObject();
    if (body != nullptr) {
        cJSON_AddStringToObject(body, "rxid", stInfo.deviceid);
        cJSON_AddStringToObject(body, "txid", stSource.flag != 0 ? stSource.txid : PROTOCOL_SOURCE_NONE);
    }
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, pszBody, body, pszReply);
}

// "matrix clear" and its serial and IR twins: read the source, then hand the
// clearer "none".
int source_clear(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, char* pszReply, SourceSlot pReader,
                 SourceSlot pClearer)
{
    if (!ready(pstServer, pReader) || pstServer->callbacks.*pClearer == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    PROTOCOL_SOURCE_S stSource{};
    (pstServer->callbacks.*pReader)(pstServer->user, &stSource);
    stSource = PROTOCOL_SOURCE_S{};
    MAIN_StrCopy(stSource.txid, PROTOCOL_SOURCE_NONE);
    (pstServer->callbacks.*pClearer)(pstServer->user, &stSource);
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, nullptr, nullptr, pszReply);
}

// "serial data" and "ir data": the base64 text of "data" decoded into the
// payload buffer. A text the buffer cannot take, and a payload longer than the
// slot's one-byte count, are refused: cut modulo 256 it would send other bytes
// than the controller meant.
int payload(PROTOCOL_SERVER_S* pstServer, const PROTOCOL_REQUEST_HEAD_S* pstHead, PROTOCOL_CB_DATA CB::*pSlot)
{
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.*pSlot == nullptr)
        return -2;
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    uint8_t au8Data[PROTOCOL_DATA_LEN] = {0};
    int n = protocol_data_member(root, au8Data);
    if (n == PROTOCOL_DATA_MISSING) {
        MAIN_Log_Printf("[%s]: get cmd err!\n");
        return -1;
    }
    if (n < 0)
        return -1;
    if (n > PAYLOAD_SLOT_MAX) {
        MAIN_Log_Limited("[%s]: data of %d bytes refused\n", n);
        return -1;
    }
    (pstServer->callbacks.*pSlot)(pstServer->user, au8Data, static_cast<uint8_t>(n));
    return 0;
}

} // namespace

int matrix_get(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return source_get(pstServer, pstHead, pszReply, &CB::ongetMatrix, "rxsource");
}

int matrix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return source_set(pstServer, pstHead, &CB::onsetMatrix, "rxsource");
}

int matrix_set_v2(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return source_set_acked(pstServer, pstHead, pszReply, &CB::onsetMatrixV2);
}

int matrix_set_v3(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return source_set_acked(pstServer, pstHead, pszReply, &CB::onsetMatrixV3);
}

int matrix_fix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return source_set(pstServer, pstHead, &CB::onsetFixMatrix, "rxsource");
}

int matrix_clear(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return source_clear(pstServer, pstHead, pszReply, &CB::ongetMatrix, &CB::onclearMatrix);
}

int serial_get_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.ongetSerialparams == nullptr)
        return -2;
    PROTOCOL_DEVICE_INFO_S stInfo{};
    protocol_own_device(pstServer, &stInfo);
    PROTOCOL_SERIAL_PARAMS_S stSerial{};
    pstServer->callbacks.ongetSerialparams(pstServer->user, &stSerial);
    cJSON* body = cJSON_CreateObject();
    if (body != nullptr) {
        protocol_add_decimal(body, "baudrate", stSerial.baudrate);
        protocol_add_decimal(body, "databits", stSerial.databits);
        protocol_add_decimal(body, "parity", stSerial.parity);
        protocol_add_decimal(body, "stopbits", stSerial.stopbits);
    }
    return protocol_reply_print(pstHead, "success", stInfo.deviceid, "serialparams", body, pszReply);
}

int serial_set_params(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    if (pstServer->callbacks.ongetDevType == nullptr || pstServer->callbacks.onsetSerialparams == nullptr)
        return -2;
    const cJSON* root = protocol_request_root(pstHead);
    if (!root)
        return -1;
    const cJSON* params = cJSON_GetObjectItem(root, "serialparams");
    if (!cJSON_IsObject(params)) {
        MAIN_Log_Printf("[%s]: get serialparams err!\n");
        return -1;
    }
    PROTOCOL_SERIAL_PARAMS_S stSerial{};
    if (!protocol_decimal_text(params, "baudrate", &stSerial.baudrate) ||
        !protocol_decimal_text(params, "databits", &stSerial.databits) ||
        !protocol_decimal_text(params, "parity", &stSerial.parity) ||
        !protocol_decimal_text(params, "stopbits", &stSerial.stopbits)) {
        MAIN_Log_Printf("[%s]: get cmd err!\n");
        return -1;
    }
    pstServer->callbacks.onsetSerialparams(pstServer->user, &stSerial);
    return 0;
}

int serial_matrix_get(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    return source_get(pstServer, pstHead, pszReply, &CB::ongetSerialMatrix, "serialsource");
}

int serial_matrix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return source_set(pstServer, pstHead, &CB::onsetSerialMatrix, "serialsource");
}

int serial_matrix_set_v2(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                         char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return source_set(pstServer, pstHead, &CB::onsetSerialMatrixV2, "serialsource");
}

int serial_matrix_fix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                          char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    return source_set(pstServer, pstHead, &CB::onsetFixSerialMatrix, "serialsource");
}

int serial_matrix_clear(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                        char* pszReply)
{
    (void)pszText;
    return source_clear(pstServer, pstHead, pszReply, &CB::ongetSerialMatrix, &CB::onclearSerialMatrix);
}

int serial_data(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return payload(pstServer, pstHead, &CB::onsetSerialData);
}

int ir_matrix_get(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return source_get(pstServer, pstHead, pszReply, &CB::ongetIrMatrix, "irsource");
}

int ir_matrix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return source_set(pstServer, pstHead, &CB::onsetIrMatrix, "irsource");
}

int ir_matrix_set_v2(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                     char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return source_set(pstServer, pstHead, &CB::onsetIrMatrixV2, "irsource");
}

int ir_matrix_fix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    return source_set(pstServer, pstHead, &CB::onsetFixIrMatrix, "irsource");
}

int ir_matrix_clear(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    return source_clear(pstServer, pstHead, pszReply, &CB::ongetIrMatrix, &CB::onclearIrMatrix);
}

int ir_data(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    return payload(pstServer, pstHead, &CB::onsetIrData);
}

int usb_matrix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText, char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    return source_set(pstServer, pstHead, &CB::onsetUsbMatrix, "usbsource");
}

int usb_matrix_set_v2(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                      char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    return source_set(pstServer, pstHead, &CB::onsetUsbMatrixV2, "usbsource");
}

int usb_matrix_fix_set(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                       char* pszReply)
{
    (void)pszText;
    (void)pszReply;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    return source_set(pstServer, pstHead, &CB::onsetFixUsbMatrix, "usbsource");
}

int usb_matrix_clear(PROTOCOL_SERVER_S* pstServer, PROTOCOL_REQUEST_HEAD_S* pstHead, const char* pszText,
                     char* pszReply)
{
    (void)pstHead;
    (void)pszText;
    (void)pszReply;
    if (!ready(pstServer, &CB::onclearUsbMatrix))
        return -2;
    PROTOCOL_SOURCE_S stSource{};
    MAIN_StrCopy(stSource.txid, PROTOCOL_SOURCE_NONE);
    pstServer->callbacks.onclearUsbMatrix(pstServer->user, &stSource);
    return 0;
}

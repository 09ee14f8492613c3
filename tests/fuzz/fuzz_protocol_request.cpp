// libFuzzer target: one received control datagram through the server's
// request path (prefix check, base64, head parse, addressing, dispatch and the
// handlers) against a callback table of stand-ins that change nothing.
//
// Inputs as tests/fuzz/fuzz_datagram.h takes them (the server receives at
// most 2999 bytes).
#include "Protocol/base64.h"
#include "Protocol/device_records.h"
#include "Protocol/protocol_dispatch.h"
#include "core/main_log.h"
#include "tests/fuzz/fuzz_datagram.h"

#include <cstring>
#include <string>

namespace {

int dev_type(void*, char* type, char* id, int32_t* rx)
{
    strcpy(type, "RX");
    strcpy(id, "0011223344aa");
    *rx = 7;
    return 0;
}
int device(void*, PROTOCOL_DEVICE_INFO_S* info)
{
    strcpy(info->deviceid, "0011223344aa");
    strcpy(info->alias, "config get device");
    return 0;
}
int set_value(void*, int32_t)
{
    return 0;
}
int get_value(void*, int32_t* v)
{
    *v = 1;
    return 0;
}
int set_text(void*, const char* text)
{
    return strlen(text) > 31 ? -1 : 0;
}
int set_rx(void*, PROTOCOL_RX_PARAMS_S*)
{
    return 0;
}
int get_net(void*, PROTOCOL_NET_PARAMS_S*)
{
    return 0;
}

// The upload and EDID slots touch every byte they are handed.
int image(void*, PROTOCOL_IMAGE_PACKET_S* p)
{
    uint32_t sum = 0;
    for (int32_t i = 0; i < p->length; ++i)
        sum += p->data[i];
    return p->count == 3 || sum == 1 ? -1 : 0;
}
int edid(void*, uint8_t* e)
{
    memset(e, 0x5A, PROTOCOL_EDID_LEN);
    return 0;
}
int wall(void*, PROTOCOL_VIDEOWALL_S* w)
{
    return strlen(w->txid) + strlen(w->deviceid) > 62 ? -1 : 0;
}
int wall_bezel(void*, PROTOCOL_VIDEOWALL_BEZEL_S* b)
{
    return strlen(b->deviceid) > 31 ? -1 : 0;
}
int user_word(void*)
{
    return 0;
}

PROTOCOL_SERVER_CALLBACK_S make_callbacks()
{
    PROTOCOL_SERVER_CALLBACK_S t{};
    t.ongetDevType = dev_type;
    t.ongetDevice = device;
    t.ongetNetParams = get_net;
    t.onsetAlias = t.onremoveAlias = set_text;
    t.onsetRxParams = set_rx;
    t.onsetOsd = t.onsetId = t.onsetScale = t.onsetPermission = t.onsetRotate = t.onsetIrVoltage =
        t.onsetDisplayMode = t.onsetVideoLostTime = t.onsetPwrledMode = t.onsetButtonsMode = t.onsetIrMode =
            t.onsetVideoOutput = t.onsetVideoMute = t.onsetVideoPause = t.onsetVideoTransportProtocol = set_value;
    t.ongetOsd = t.ongetId = t.ongetRotate = t.ongetIrVoltage = t.ongetDisplayMode = t.ongetPwrledMode =
        t.ongetButtonsMode = t.ongetIrMode = t.ongetVideoOutput = t.ongetVideoMute = t.ongetVideoPause = get_value;
    t.onsetVideoWall = wall;
    t.onsetVideoWallBezel = wall_bezel;
    t.onImageRecv = image;
    t.ongetEdid = edid;
    t.onsetModel = set_text;
    t.onremoveVideoWall = t.onshowme = t.onreboot = t.onreset = user_word;
    return t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static PROTOCOL_SERVER_S s_server{};
    s_server.callbacks = make_callbacks();
    g_s32DebugMode = 2;  // silent
    static char s_recv[PROTOCOL_BUF_LEN];
    static char s_text[PROTOCOL_BUF_LEN];
    static char s_reply[PROTOCOL_BUF_LEN];
    memset(s_reply, 0, sizeof s_reply);
    if (!FUZZ_DatagramText(data, size, s_recv, sizeof s_recv, s_text, sizeof s_text))
        return 0;
    PROTOCOL_ROUTE_S route{};
    int len = Protocol_server_dispatch(&s_server, s_text, s_reply, &route);
    if (len > 0) {
        // The reply must fit the datagram the server encodes it into.
        char encoded[PROTOCOL_BUF_LEN];
        if (strlen(s_reply) != static_cast<size_t>(len) ||
            base64_encode_message(encoded, sizeof encoded, s_reply, strlen(s_reply)) < 0)
            __builtin_trap();
    }
    return 0;
}

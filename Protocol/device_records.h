// Records of the video-wall and upload slots of the callback table
// (Protocol/protocol_callbacks.h): filled by their request handlers on the
// "protocolServer" thread and valid only for the duration of the slot call.
#pragma once

#include <cstdint>

// "vw set": one tile of a wall. The spelling "wigth" is the request's own key.
// Texts hold at most 31 characters and are always ended.
struct PROTOCOL_VIDEOWALL_S {
    int32_t wigth;
    int32_t height;
    int32_t horcut;
    int32_t vercut;
    int32_t row;
    int32_t column;
    int32_t x;
    int32_t y;
    char txid[32];
    char deviceid[32];
};

// "vw set bezel": visible and outer sizes of one display of the wall.
struct PROTOCOL_VIDEOWALL_BEZEL_S {
    int32_t view_width;
    int32_t outer_width;
    int32_t view_height;
    int32_t outer_height;
    char deviceid[32];
};

// Packet numbers of an upload carried in "update rx" / "update tx".
constexpr int32_t PROTOCOL_IMAGE_FIRST = 1;
constexpr int32_t PROTOCOL_IMAGE_LAST = 32768;

// One packet of an upload. The handler guarantees 0 <= length <= the bytes
// decoded into `data` (a buffer of 1500 bytes). The sender's IPv4 address and
// port (host byte order; 0 when unknown) tell one uploader from another.
struct PROTOCOL_IMAGE_PACKET_S {
    int32_t count;
    int32_t length;
    uint8_t* data;
    uint32_t u32SenderIp;
    uint16_t u16SenderPort;
};

// "edid get": the slot fills this many bytes of the handler's buffer.
constexpr int32_t PROTOCOL_EDID_LEN = 256;

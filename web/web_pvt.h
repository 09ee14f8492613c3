// The "PVT" network frames of the web front end: 18 bytes that read or set
// the box's DHCP mode, MAC, address, netmask, gateway and HTTP port, and the
// last reply frame.
#pragma once

#include <cstdint>

// Offset 0 "PVT", 3 the class, 4 the subcommand, 5..16 the payload (unused
// bytes are echoed), 17 the sum of bytes 0..16 modulo 256. Addresses are four
// bytes, most significant first; the port two bytes, high byte first.
struct PVT_FRAME_S {
    uint8_t au8Magic[3];
    uint8_t u8Class;
    uint8_t u8Sub;
    uint8_t au8Data[12];
    uint8_t u8Sum;
};
static_assert(sizeof(PVT_FRAME_S) == 18, "the frame is 18 bytes on the wire");

constexpr uint8_t PVT_CLASS_NET = 0xD0;
constexpr uint8_t PVT_CLASS_HDCP = 0xD5;

// The last reply frame; all zeros until the first answered frame. Written and
// read inside MAIN_Webserver_DataProc only.
extern PVT_FRAME_S g_stPvtReply;

// One frame of s32Length bytes (18): the reply frame into pu8Reply (18 bytes)
// when there is one. -1 for a wrong magic or a set that failed, else 0.
int MAIN_Pvt_Frame(const uint8_t* pu8Data, int s32Length, uint8_t* pu8Reply);
// Copies s32Length bytes (at most 18) of the last reply frame. 0, or -1 for
// no area.
int MAIN_Pvt_Last(int s32Length, uint8_t* pu8Reply);

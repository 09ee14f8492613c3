// The upgrade receiver: takes a firmware image or a boot picture as a sequence
// of packets from whichever channel carries it (the upgrade TCP server, the
// control protocol's "update rx" / "update tx", the web upload).
#pragma once

#include <cstdint>

constexpr uint16_t UPDATE_PACKET_MAGIC = 0xEFFE;
// u8Flag: the packet's place in the transfer.
constexpr uint8_t UPDATE_FLAG_FIRST = 0x00;
constexpr uint8_t UPDATE_FLAG_MIDDLE = 0x20;
constexpr uint8_t UPDATE_FLAG_LAST = 0x80;

enum UPDATE_KIND_E {
    UPDATE_KIND_FIRMWARE = 0,
    UPDATE_KIND_PICTURE = 1,
};

// One piece of a transfer, built by the caller and valid for the duration of
// the call; the receiver copies the `u32Length` bytes at `pData` before it
// returns. A packet is a first packet when u8Flag is 0 and u16Seq is 0.
struct UpdatePacket_S {
    uint16_t u16Magic;
    uint8_t u8Flag;
    uint16_t u16Seq;
    uint32_t u32Length;
    const uint8_t* pData;
};

// The stop-all callback a firmware write calls before it writes the flash.
using UPDATE_STOP_FN = int (*)(void);

// Takes one packet of kind `enFlag` (UPDATE_KIND_E). Returns 0 when the packet
// is taken, -1 when it is refused or the transfer failed; a packet whose magic
// is not UPDATE_PACKET_MAGIC is refused ("UpdatePacket_S head err!").
int ImageRecv(const UpdatePacket_S* pstPacket, UPDATE_STOP_FN pfnStop, int32_t enFlag);

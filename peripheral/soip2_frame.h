// The frame of the IR and KVM extension links and its bounded reassembler.
//
// A frame is a 6-byte header, 16-bit little-endian words: 0x0000, a marker
// (0xFEFE keyboard/mouse reports, the encoder's LED state and guest IR codes;
// 0xFFFF MCU IR packets) and the frame's total length, header included; the
// payload follows. A reader owns a buffer of fixed size (128, 1280 or 2048
// bytes) and hands raw bytes to SOIP2_Reasm_Feed, which cuts the frames out:
//  - a frame is looked at only while more than its minimum length (6, or 10
//    for 0xFFFF) is buffered, so a minimum-size frame that arrives alone waits
//    for the next byte;
//  - a front that is no frame header (a zero word that is not zero, another
//    marker, a length below the minimum) loses one byte and is looked at
//    again, and so does a length above the buffer's size: such a frame could
//    never be held and would stall the reader for good;
//  - the bytes are taken in as far as the buffer has room and the frames
//    found are handed on before more are taken in. A buffer that holds no
//    whole frame always has room for one more byte, so no byte is ever
//    dropped for room and a frame that fits the buffer is always found.
// Bytes dropped while resynchronising are counted.
//
// A reassembler belongs to one thread (the reader's); it keeps no lock.
#pragma once

#include <cstdint>

// The header, as it is on the wire; read and written byte by byte.
struct SOIP2_FRAME_S {
    uint8_t au8Zero[2];
    uint8_t au8Marker[2];
    uint8_t au8Len[2];
};
static_assert(sizeof(SOIP2_FRAME_S) == 6, "the frame header is 6 bytes");
constexpr int32_t SOIP2_FRAME_HEAD_LEN = 6;

constexpr uint16_t SOIP2_MARKER_FEFE = 0xFEFE;
constexpr uint16_t SOIP2_MARKER_FFFF = 0xFFFF;
// Minimum frame lengths: the bare header, and an MCU IR packet's head.
constexpr int32_t SOIP2_FEFE_MIN_LEN = 6;
constexpr int32_t SOIP2_FFFF_MIN_LEN = 10;

// The three readers' buffer sizes.
constexpr int32_t SOIP2_KVM_REASM_LEN = 128;    // the encoder's LED frames (KVM link)
constexpr int32_t SOIP2_GUEST_REASM_LEN = 1280; // an IR guest's learned codes
constexpr int32_t SOIP2_MCU_REASM_LEN = 2048;   // the MCU's IR packets

struct SOIP2_REASM_S {
    uint8_t* pu8Buf;
    int32_t s32Cap;
    int32_t s32Fill; // bytes held from the buffer's start
    uint16_t u16Marker;
    int32_t s32MinLen;
    uint64_t u64Skipped; // bytes dropped while resynchronising
};

// One frame found: its bytes, header included, valid only during the call.
using SOIP2_FRAME_CB = void (*)(void* pUser, const uint8_t* pu8Frame, int32_t s32Len);

// Sets the reassembler up over `pu8Buf` (`s32Cap` bytes, more than the
// minimum length) for the marker, empty.
void SOIP2_Reasm_Init(SOIP2_REASM_S* pstReasm, uint8_t* pu8Buf, int32_t s32Cap, uint16_t u16Marker,
                      int32_t s32MinLen);
// Drops what is held (a new link: a partial frame of the last one belongs to
// nothing that follows).
void SOIP2_Reasm_Reset(SOIP2_REASM_S* pstReasm);
// Takes `s32Len` bytes and calls `pfnFrame` for every whole frame, in order.
// Returns the number of frames found.
int32_t SOIP2_Reasm_Feed(SOIP2_REASM_S* pstReasm, const uint8_t* pu8Data, int32_t s32Len, SOIP2_FRAME_CB pfnFrame,
                         void* pUser);

// The 16-bit little-endian word at `p`, and its writer.
inline uint16_t SOIP2_Le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline void SOIP2_PutLe16(uint8_t* p, uint32_t u32Value)
{
    p[0] = static_cast<uint8_t>(u32Value);
    p[1] = static_cast<uint8_t>(u32Value >> 8);
}

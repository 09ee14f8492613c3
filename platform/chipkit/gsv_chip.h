// Host stand-in of the HDMI transceiver chip on I2C bus 0 (slave 0x58, 0xB0
// in 8-bit form), with the world around it: the source on its input (the
// SoC's own HDMI transmitter) and a display on each of its two outputs.
//
// The chip is a set of one-byte registers at 16-bit addresses (page << 8 |
// register). Only the I2C stand-in of the host layer (platform/host_i2c.h)
// reaches them, one byte per transfer, so the system's I2C code runs as it
// would on the box. Tests script the world (source present or not, encrypted
// or not, displays plugged, their EDID and HDCP answers) and read back what
// the system made of the chip (mutes, routes, HDCP, the input's EDID memory).
//
// Register map (the kit's view of the chip):
//  page 0x00 (device): 0x00 chip id (GSVCHIP_ID), 0x01 revision, 0x10 set-up
//    done (written 1 by the kit), 0x11 port enables;
//  page 0x20 (input): 0x00 status (bit 0 TMDS clock, 1 locked, 2 encrypted,
//    3 HDMI mode, 4 AV mute, 5 general-control packet valid), 0x01 colour-depth
//    field (bits 0-1), 0x02 interrupts (write 1 to clear; bits as
//    GSVKIT_INT_*), 0x03 control (bit 0 hot plug toward the source);
//  page 0x30: the input's 256-byte EDID memory;
//  pages 0x60 and 0x70 (outputs 4 and 5): 0x00 control (bit 0 TMDS muted,
//    1 AV mute, 2 HDMI mode, 3 HDCP cipher), 0x01 mute update (write 1),
//    0x02 colour depth (0 24, 1 30, 2 36 bits), 0x03 video source (0 none,
//    1 input, 2 colour converter, 3 scaler), 0x04 audio source, 0x05 packet
//    update (write 1), 0x06 sink capabilities, 0x10 HDCP start (0 off, 1
//    HDCP 1.4, 2 HDCP 2.2), 0x11 HDCP status (0 off, 1 and 2 authenticated,
//    3 failed), 0x20 DDC slave, 0x21 DDC offset, 0x22 DDC control (bit 7 open;
//    0x81 reads one byte), 0x23 DDC data, 0x24 DDC status (1 no answer),
//    0xF1 hot plug (bit 0).
//
// Threads: the chip is reached from whichever thread runs the I2C transfer
// and from tests; one mutex guards it. The signal hook is called after that
// mutex is let go.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint8_t GSVCHIP_SLAVE7 = 0x58;
constexpr uint8_t GSVCHIP_ID = 0x5A;

constexpr uint8_t GSVCHIP_PAGE_DEV = 0x00;
constexpr uint8_t GSVCHIP_PAGE_RX = 0x20;
constexpr uint8_t GSVCHIP_PAGE_RX_EDID = 0x30;
constexpr uint8_t GSVCHIP_PAGE_TX4 = 0x60;
constexpr uint8_t GSVCHIP_PAGE_TX5 = 0x70;

enum : uint8_t {
    GSVCHIP_DEV_ID = 0x00,
    GSVCHIP_DEV_REV = 0x01,
    GSVCHIP_DEV_SETUP = 0x10,
    GSVCHIP_DEV_PORTS = 0x11,
};

enum : uint8_t {
    GSVCHIP_RX_STATUS = 0x00,
    GSVCHIP_RX_DEPTH = 0x01,
    GSVCHIP_RX_INT = 0x02,
    GSVCHIP_RX_CTRL = 0x03,
};
constexpr uint8_t GSVCHIP_RX_CLOCK = 0x01;
constexpr uint8_t GSVCHIP_RX_LOCKED = 0x02;
constexpr uint8_t GSVCHIP_RX_ENCRYPTED = 0x04;
constexpr uint8_t GSVCHIP_RX_HDMI = 0x08;
constexpr uint8_t GSVCHIP_RX_AVMUTE = 0x10;
constexpr uint8_t GSVCHIP_RX_GC_VALID = 0x20;
constexpr uint8_t GSVCHIP_RX_HPD = 0x01;

enum : uint8_t {
    GSVCHIP_TX_CTRL = 0x00,
    GSVCHIP_TX_MUTE_UPDATE = 0x01,
    GSVCHIP_TX_DEPTH = 0x02,
    GSVCHIP_TX_VIDEO_SRC = 0x03,
    GSVCHIP_TX_AUDIO_SRC = 0x04,
    GSVCHIP_TX_PACKETS = 0x05,
    GSVCHIP_TX_CAPS = 0x06,
    GSVCHIP_TX_HDCP_START = 0x10,
    GSVCHIP_TX_HDCP_STATUS = 0x11,
    GSVCHIP_TX_DDC_SLAVE = 0x20,
    GSVCHIP_TX_DDC_OFFSET = 0x21,
    GSVCHIP_TX_DDC_CTRL = 0x22,
    GSVCHIP_TX_DDC_DATA = 0x23,
    GSVCHIP_TX_DDC_STATUS = 0x24,
    GSVCHIP_TX_HPD = 0xF1,
};
constexpr uint8_t GSVCHIP_TX_TMDS_MUTE = 0x01;
constexpr uint8_t GSVCHIP_TX_AVMUTE = 0x02;
constexpr uint8_t GSVCHIP_TX_HDMI = 0x04;
constexpr uint8_t GSVCHIP_TX_CIPHER = 0x08;
constexpr uint8_t GSVCHIP_DDC_OPEN = 0x80;
constexpr uint8_t GSVCHIP_DDC_READ = 0x01;
constexpr uint8_t GSVCHIP_HDCP_FAILED = 3;

// ---- the I2C side ----

uint8_t HOST_GsvChip_Read(uint16_t u16Reg);
void HOST_GsvChip_Write(uint16_t u16Reg, uint8_t u8Val);

// ---- the world, for tests ----

struct HOST_GSV_SOURCE_S {
    bool bClock;     // TMDS clock on the input
    bool bLocked;    // the picture is locked
    bool bEncrypted; // the source sends HDCP
    bool bHdmi;      // HDMI (true) or DVI
    bool bAvMute;
    uint8_t u8DepthField; // 0 24 bits, 1 30, 2 36
};

struct HOST_GSV_SINK_S {
    bool bPlugged;
    std::vector<uint8_t> edid; // what the display answers on DDC (empty: no answer)
    int s32HdcpVersion;        // its HDCP 2.2 version register, -1 no answer
    bool bHdcp14;              // authenticates HDCP 1.4
    bool bHdcp22;              // authenticates HDCP 2.2
};

// Changes the source; changed bits raise the input's interrupts.
void HOST_GsvChip_SetSource(const HOST_GSV_SOURCE_S& stSource);
// Plugs, pulls or changes the display on output 4 or 5. Pulling ends HDCP.
void HOST_GsvChip_SetSink(int s32Port, const HOST_GSV_SINK_S& stSink);

// An HDMI display as a box usually meets one: 1920 x 1080 preferred, one
// extension with an HDMI vendor block (physical address 1.0.0.0, 30- and
// 36-bit colour), HDCP 1.4 only.
HOST_GSV_SINK_S HOST_GsvChip_DefaultSink(void);
// Its EDID, with valid checksums.
std::vector<uint8_t> HOST_GsvChip_DefaultEdid(void);

struct HOST_GSV_TX_STATE_S {
    uint8_t u8Ctrl; // GSVCHIP_TX_* bits
    uint8_t u8VideoSrc;
    uint8_t u8AudioSrc;
    uint8_t u8Depth;
    uint8_t u8HdcpStatus;
    uint8_t bDdcOpen;
    uint32_t u32MuteUpdates;
    uint32_t u32PacketUpdates;
    uint32_t u32DdcReads;
};

struct HOST_GSV_STATE_S {
    uint8_t bSetUp; // the kit identified and set up the chip
    uint8_t bRxHpd; // hot plug toward the source
    uint32_t u32RxHpdPulses;
    uint8_t au8RxEdid[256];
    HOST_GSV_TX_STATE_S astTx[2]; // outputs 4 and 5
    uint64_t u64Transfers;        // register reads and writes
};
HOST_GSV_STATE_S HOST_GsvChip_State(void);

// Power-on: the registers cleared, the source on (HDMI, 24 bits, locked) and
// the default display on output 4, nothing on output 5.
void HOST_GsvChip_Reset(void);

// ---- what the displays see ----

// Whether output 4 or 5 sends its display a signal: its TMDS is not muted.
bool HOST_GsvChip_TxSignal(int s32Port);
// Called with the output's port after a register write or a reset changed
// whether it sends a signal, on the thread that made the change and outside
// the chip's lock (so the hook may take locks of its own). One hook for the
// process; null removes it.
void HOST_GsvChip_SetSignalHook(void (*pfnHook)(int s32Port));

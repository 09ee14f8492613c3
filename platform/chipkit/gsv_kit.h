// Host stand-in of the HDMI transceiver chip's software kit.
//
// On the box the chip maker's kit runs the transceiver: it keeps a state
// machine per port, talks to the chip only through the one-byte I2C read and
// write hooks the system hands it, and reports what happens through the
// system's event hook. Here the same calls run a kit written for the host,
// over the simulated chip of gsv_chip.h, so that the system's supervision
// layer (hdmichip/) drives its real I2C path, hot plug, EDID and HDCP code.
//
// The records below belong to the system (it declares them and hands them to
// the kit); the kit fills and reads their fields. Values that the system's
// layer relies on:
//  - port kit types: 0 HDMI input, 5 HDMI output, 8 scaler, 9 colour
//    converter, 12 audio port;
//  - input state 9 stable, output state 10 stable;
//  - output sink status 5: the display's EDID was read and accepted; sink
//    state 1 ready, 2 EDID refused;
//  - input EDID state 4 to be regenerated, 5 generated;
//  - HDCP mode 0/1 follow the source, 2 none, 3 HDCP 1.4, 4 HDCP 2.2; need
//    0 none, 3 HDCP 1.4, 5 HDCP 2.2; running 0 none, 1 HDCP 1.4, 2 HDCP 2.2.
//
// Chip addressing: an address word names a register page, bits 8-15 the
// slave address (8-bit form, 0xB0), bits 0-7 the page, bit 16 set for 16-bit
// register addresses (page first). The chip's pages: 0x00 the device, 0x20
// the input, 0x30 the input's EDID memory, 0x60 and 0x70 outputs 4 and 5.
//
// The kit is not thread-safe: its caller serialises every call (the system
// does so with one kit mutex). Events and the system's functions are called
// on the thread of the kit call that raises them.
#pragma once

#include <cstdint>

// ---- values ----

enum GSVKIT_PORT_TYPE_E : uint8_t {
    GSVKIT_TYPE_HDMI_RX = 0,
    GSVKIT_TYPE_HDMI_TX = 5,
    GSVKIT_TYPE_SCALER = 8,
    GSVKIT_TYPE_COLOR = 9,
    GSVKIT_TYPE_AUDIO = 12,
};

enum GSVKIT_STATE_E : uint8_t {
    GSVKIT_STATE_NONE = 0,
    GSVKIT_STATE_RESET = 1,
    GSVKIT_STATE_RX_CLOCK = 3, // input: no TMDS clock
    GSVKIT_STATE_RX_LOCK = 4,  // input: clock, picture not locked yet
    GSVKIT_STATE_TX_HPD = 5,   // output: no display
    GSVKIT_STATE_TX_EDID = 6,  // output: reading the display's EDID
    GSVKIT_STATE_TX_SOURCE = 7,
    GSVKIT_STATE_TX_ENABLE = 8,
    GSVKIT_STATE_RX_STABLE = 9,
    GSVKIT_STATE_TX_STABLE = 10,
};

enum GSVKIT_EVENT_E : int32_t {
    GSVKIT_EVENT_RX_ENCRYPTED = 2,
    GSVKIT_EVENT_RX_DECRYPTED = 3,
    GSVKIT_EVENT_TX_EDID_HOLD_OFF = 5,
    GSVKIT_EVENT_RX_HDCP_REC_MODE = 10,
    GSVKIT_EVENT_TX_HDCP_POLICY = 11,
    GSVKIT_EVENT_RX_EDID_NEEDED = 12,
    GSVKIT_EVENT_TX_CAPABILITY = 13,
    GSVKIT_EVENT_TX_EDID_CHANGED = 15,
    GSVKIT_EVENT_COUNT = 16,
};

constexpr uint8_t GSVKIT_SINK_STATUS_EDID_OK = 5;
constexpr uint8_t GSVKIT_SINK_READY = 1;
constexpr uint8_t GSVKIT_SINK_EDID_FAIL = 2;
constexpr uint8_t GSVKIT_EDID_REGENERATE = 4;
constexpr uint8_t GSVKIT_EDID_GENERATED = 5;
// Stable passes an output needs before its HDCP outcome is reported.
constexpr uint8_t GSVKIT_HDCP_SETTLE_PASSES = 20;
// Tries at the display's EDID after a plug before the output gives up.
constexpr uint8_t GSVKIT_EDID_TRIES = 3;
constexpr uint32_t GSVKIT_EDID_LEN = 256;

// ---- records ----

struct GSVKIT_HDCP_S {
    uint8_t u8Mode;     // output: 0/1 follow, 2 none, 3 HDCP 1.4, 4 HDCP 2.2
    uint8_t u8Need;     // output: 0, 3 or 5
    uint8_t u8Running;  // output: 0, 1 or 2 (set by the system as reported)
    uint8_t bUpdate;    // output: bring HDCP to the need on the next check
    uint8_t u8Started;  // output: what the kit started on the chip (0, 1, 2)
    uint8_t bActive;    // output: HDCP cipher on
    uint8_t b14Success; // output: HDCP 1.4 has just come up
    uint8_t b22Success; // output: HDCP 2.2 has just come up
    uint8_t bNoneReported;
    uint8_t u8SinkVersion; // output: 0 no answer, 1 HDCP 1.x, 2 HDCP 2.2
    uint8_t bRecMode;      // input: reset to receiver mode (first flag)
    uint8_t u8Status;      // input: the source's HDCP status (0 none)
};

struct GSVKIT_PORT_S {
    // Set by GsvKit_AddPort.
    uint8_t u8Index;
    uint8_t u8Type;
    GSVKIT_PORT_S* pstNext;
    struct GSVKIT_DEVICE_S* pstDevice;
    // Connections: where this port takes its video and audio from.
    GSVKIT_PORT_S* pstVideoSrc;
    GSVKIT_PORT_S* pstAudioSrc;

    uint8_t u8State;
    uint8_t bActive;    // input: TMDS clock present
    uint8_t bEncrypted; // input: the kit's view (chip or source status)
    uint8_t u8EdidState;
    uint8_t bAvMute;
    uint8_t bHdmiMode;    // 1 HDMI, 0 DVI
    uint8_t u8ColorDepth; // 24, 30 or 36 bits, 0 unknown
    uint8_t u8ColorSpace; // 0 RGB
    uint8_t bTxHpd;

    // Outputs.
    uint8_t u8SinkStatus;
    uint8_t u8SinkState;
    uint8_t bEdidHold;
    uint8_t bTmdsMuted;
    uint8_t bMutePending;
    uint8_t u8StableCount;
    uint8_t u8EdidTries;
    uint16_t u16Spa; // the display's physical address, 0 none
    uint32_t u32CapMask;
    uint16_t au16EdidSum[2]; // checksum bytes 127 and 255 last seen, 0xFFFF none
    uint8_t au8SinkEdid[GSVKIT_EDID_LEN];
    uint32_t u32PacketUpdates;

    GSVKIT_HDCP_S stHdcp;
};

struct GSVKIT_DEVICE_S {
    uint32_t bInit;
    uint32_t u32Reserved;
    uint32_t u32AddrWord;
    GSVKIT_PORT_S* pstFirstPort;
    void* pLast;
};

// What the kit makes of a display's EDID.
struct GSVKIT_EDID_INFO_S {
    char azVendor[4];
    uint16_t u16Product;
    uint8_t u8Version;
    uint8_t u8Revision;
    uint8_t u8Extensions;
    uint16_t u16PrefWidth; // preferred timing, 0 none
    uint16_t u16PrefHeight;
    uint32_t u32PrefClock10k; // pixel clock in units of 10 kHz
    uint8_t bHdmi;            // an HDMI vendor block was found
    uint16_t u16Spa;
    uint8_t bDeepColor30;
    uint8_t bDeepColor36;
    uint8_t bBasicAudio;
};

// ---- hooks ----

typedef int (*GSVKIT_I2C_READ_FN)(uint32_t u32AddrWord, uint32_t u32Reg, uint8_t* pu8Buf, uint32_t u32Len);
typedef int (*GSVKIT_I2C_WRITE_FN)(uint32_t u32AddrWord, uint32_t u32Reg, const uint8_t* pu8Data, uint32_t u32Len);
// Hooks for features of the kit this system does not use (a serial console,
// a second bus, a clock); stored, never called.
typedef int (*GSVKIT_SERIAL_SEND_FN)(const uint8_t* pu8Data, uint32_t u32Len);
typedef int (*GSVKIT_SERIAL_RECV_FN)(uint8_t* pu8Data, uint32_t u32Len);
typedef int (*GSVKIT_BUS2_READ_FN)(uint32_t u32Addr, uint8_t* pu8Val);
typedef int (*GSVKIT_BUS2_WRITE_FN)(uint32_t u32Addr, uint8_t u8Val);
typedef int (*GSVKIT_GET_MS_FN)(uint32_t* pu32Ms);
typedef void (*GSVKIT_EXTRA_FN)(void);

typedef int (*GSVKIT_EVENT_FN)(GSVKIT_PORT_S* pstPort, int32_t s32Event, uint32_t u32Arg1, void* pArg2);
typedef void (*GSVKIT_PRINT_FN)(const char* pszFmt, ...);
typedef void (*GSVKIT_PORT_FN)(GSVKIT_PORT_S* pstPort);
typedef int (*GSVKIT_PORT_RESULT_FN)(GSVKIT_PORT_S* pstPort);

// The system's side of the kit: its print function, its event hook and the
// kit functions the system carries in its own changed form. The kit calls
// these where it would call its own; a function left null is skipped.
struct GSVKIT_SYSTEM_S {
    GSVKIT_PRINT_FN pfnPrint;
    GSVKIT_EVENT_FN pfnEvent;
    GSVKIT_PORT_FN pfnTxSetAvMute;
    GSVKIT_PORT_FN pfnTxClearAvMute;
    GSVKIT_PORT_FN pfnTxHdcpManage;       // run for the input on every pass
    GSVKIT_PORT_RESULT_FN pfnTxCheckEdid; // an output without an accepted EDID
    GSVKIT_PORT_FN pfnRxInterruptHandle;
    GSVKIT_PORT_FN pfnTxGetHdcpVersion;
    GSVKIT_PORT_FN pfnRxGetDeepColor;
};

// ---- the kit's operations ----

void GsvKit_ClearHooks(void);
void GsvKit_SetSystem(const GSVKIT_SYSTEM_S* pstSystem);
// Stores the hooks and prints the kit's banner through the system's print.
void GsvKit_Init(GSVKIT_I2C_READ_FN pfnRead, GSVKIT_I2C_WRITE_FN pfnWrite, GSVKIT_SERIAL_SEND_FN pfnSend,
                 GSVKIT_SERIAL_RECV_FN pfnRecv, GSVKIT_BUS2_READ_FN pfnBus2Read, GSVKIT_BUS2_WRITE_FN pfnBus2Write,
                 GSVKIT_GET_MS_FN pfnGetMs);
void GsvKit_SetExtraHooks(GSVKIT_EXTRA_FN pfnFirst, GSVKIT_EXTRA_FN pfnSecond, GSVKIT_EXTRA_FN pfnThird);
void GsvKit_InitDevice(GSVKIT_DEVICE_S* pstDevice, uint32_t bInit, uint32_t u32Reserved, uint32_t u32AddrWord,
                       GSVKIT_PORT_S* pstFirstPort, void* pLast);
void GsvKit_AddPort(GSVKIT_DEVICE_S* pstDevice, GSVKIT_PORT_S* pstPort, uint8_t u8Index, uint8_t u8Type);
// Checks the chip answers and sets up its device page. 0, or -1 when the
// chip does not identify itself.
int GsvKit_InitChip(GSVKIT_DEVICE_S* pstDevice);
void GsvKit_InitPorts(void);
// kind: 0 video, 1 audio, 2 video and audio.
void GsvKit_ConnectPort(GSVKIT_PORT_S* pstSrc, GSVKIT_PORT_S* pstSink, uint8_t u8Kind);
// One pass of every port's state machine. Returns 0, or -1 before init.
int GsvKit_Update(void);

int GsvKit_GetTxHpd(GSVKIT_PORT_S* pstPort, uint8_t* pu8Hpd);
void AvUapiTxMuteTmds(GSVKIT_PORT_S* pstPort, uint8_t bMute);

// The ports whose video or audio comes, directly or through the scaler or
// the colour converter, from `pstPort`: start with *ppstCursor null; each
// call returns the next one (also left in the cursor), null at the end.
GSVKIT_PORT_S* GsvKit_NextPort(GSVKIT_PORT_S* pstPort, GSVKIT_PORT_S** ppstCursor);
// The first port of the video source chain above `pstPort`: 0 with it in
// *ppstTop, or 1 when the port has no source.
int GsvKit_GetTopSource(GSVKIT_PORT_S* pstPort, GSVKIT_PORT_S** ppstTop);

void GsvKit_TxReadSinkEdid(GSVKIT_PORT_S* pstPort, uint8_t* pu8Edid);
void GsvKit_EdidFixChecksums(uint8_t* pu8Edid);
// Offset of the physical address in the HDMI vendor block of the first
// extension and its two bytes; 0 (bytes untouched) when there is none.
int GsvKit_EdidFindSpa(const uint8_t* pu8Edid, uint8_t* pu8Spa);
// Puts the port's number (index + 1) into the first zero digit of the
// address; an address without one becomes F.F.F.F (too deep a chain).
void GsvKit_EdidSetSpa(GSVKIT_PORT_S* pstPort, uint8_t* pu8Spa, uint8_t u8Reserved);
// Writes the EDID into the input's EDID memory, with the physical address at
// `s32SpaOffset` (when not 0) and the checksum of its block made good again,
// and pulses the hot-plug line toward the source.
void GsvKit_RxWriteEdid(GSVKIT_PORT_S* pstPort, const uint8_t* pu8Edid, int32_t s32SpaOffset, const uint8_t* pu8Spa);
void GsvKit_EdidInfoClear(GSVKIT_EDID_INFO_S* pstInfo);
void GsvKit_ParseEdid(GSVKIT_EDID_INFO_S* pstInfo, const uint8_t* pu8Edid);

// ---- kit internals the system's changed functions build on ----

// The display's EDID over DDC into the port's EDID buffer. 0, or -1 when the
// display did not answer.
int GsvKit_TxDdcReadEdid(GSVKIT_PORT_S* pstPort);
void GsvKit_TxDdcOpen(GSVKIT_PORT_S* pstPort);
// One byte of a DDC slave (8-bit address) of the display; 255 without answer.
uint8_t GsvKit_TxDdcRead(GSVKIT_PORT_S* pstPort, uint8_t u8Slave, uint8_t u8Offset);
void GsvKit_TxDdcClose(GSVKIT_PORT_S* pstPort);
void GsvKit_TxApplyMode(GSVKIT_PORT_S* pstPort);
void GsvKit_TxApplySinkCaps(GSVKIT_PORT_S* pstPort);
void GsvKit_TxWriteAvMute(GSVKIT_PORT_S* pstPort, uint8_t bMute);
void GsvKit_TxUpdateMute(GSVKIT_PORT_S* pstPort);
void GsvKit_TxSetColorDepth(GSVKIT_PORT_S* pstPort, uint8_t u8Bits);
// Starts, keeps or stops HDCP on an output as its record asks and notes a
// version that has just come up in its success flags.
void GsvKit_TxHdcpCheck(GSVKIT_PORT_S* pstPort);
void GsvKit_TxHdcpDisable(GSVKIT_PORT_S* pstPort);
// The input's pending interrupts (bits below), cleared on the chip.
uint8_t GsvKit_RxReadInterrupts(GSVKIT_PORT_S* pstPort);
// Reads the input's AV-mute and HDMI-mode status into its record.
void GsvKit_RxReadStatus(GSVKIT_PORT_S* pstPort);
// The input's 2-bit colour-depth field.
uint8_t GsvKit_RxReadDepthField(GSVKIT_PORT_S* pstPort);
void GsvKit_RxForwardPackets(GSVKIT_PORT_S* pstPort);

constexpr uint8_t GSVKIT_INT_AVMUTE = 0x01;
constexpr uint8_t GSVKIT_INT_MODE = 0x02;
constexpr uint8_t GSVKIT_INT_DEPTH = 0x04;
constexpr uint8_t GSVKIT_INT_GC_VALID = 0x08;
constexpr uint8_t GSVKIT_INT_PACKETS = 0x10;

// ---- host only ----

// The kit's pause between ports in an update, 10 ms by default; tests that
// run many updates shorten it.
void HOST_GsvKit_SetPortPauseMs(uint32_t u32Ms);

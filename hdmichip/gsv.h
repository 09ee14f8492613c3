// Supervision of the HDMI transceiver behind the output.
//
// Between the SoC's HDMI transmitter and the displays sits a transceiver chip
// on I2C bus 0, run by its maker's software kit. This layer resets the chip,
// declares its ports to the kit, runs the supervision thread "gsvstart"
// (hot plug of the first output, the kit's state machines, the video routes)
// and applies the system's HDCP policy and input EDID from the kit's events.
//
// Other subsystems use the requests and calls below from any thread; every
// call that enters the kit is serialised with the thread by one kit mutex.
// Output ports are numbered 4 and 5 as the kit numbers them (messages call
// them Tx 1 and Tx 2); the input is port 0.
#pragma once

#include <cstdint>

// What GSV_GetTxPortInfo copies of an output; the system reads the sink state.
struct GSV_TX_INFO_S {
    uint8_t u8HdmiMode; // 1 HDMI, 0 DVI
    uint8_t u8ColorDepth;
    uint8_t u8ColorSpace;
    uint8_t u8SinkHdcpVersion; // 0 no answer, 1 HDCP 1.x, 2 HDCP 2.2
    uint16_t u16StableCount;
    uint32_t u32SinkState; // 1 ready, 2 EDID refused, 0 none
    uint8_t u8State;
    uint8_t bTmdsMuted;
    uint8_t bAvMute;
    uint32_t au32Audio[4]; // audio source present, sample rate, channels, type
    uint8_t u8SinkStatus;
    uint8_t u8HdcpMode;
    uint8_t u8HdcpNeed;
    uint8_t u8HdcpRunning;
    uint8_t bHpd;
};

struct GSV_RX_INFO_S {
    uint8_t u8State; // 9 stable
    uint8_t bActive;
    uint8_t bEncrypted;
    uint8_t u8HdcpStatus;
    uint8_t u8EdidState;
    uint8_t bHdmiMode;
    uint8_t u8ColorDepth;
    uint8_t bAvMute;
};

// Resets and sets up the chip; returns the result of the kit's last update.
int GSV_Init(void);
// -1 before GSV_Init; else 0 or the thread-creation code.
int GSV_StartThread(void);
// Ends "gsvstart" and waits for it. 0.
int GSV_StopThread(void);

void GSV_RequestRebuild(void);
void GSV_RequestHdcpUpdate(void);
// The source's HDCP status as the stream reports it (0 none, 1 or 2).
void GSV_SetRxHdcpStatus(int s32Status);
// Port 4 or 5; mode 0/1 follow the source, 2 none, 3 HDCP 1.4, 4 HDCP 2.2.
void GSV_SetTxHdcpMode(int s32Port, int s32Mode);
void GSV_GetTxPortInfo(int s32Port, GSV_TX_INFO_S* pstInfo);
// The sink state of output 4 or 5 (GSV_TX_INFO_S::u32SinkState) as the last
// pass of the kit left it, without waiting for the kit mutex: for callers
// that poll it. -1 for a port that is no output.
int GSV_PeekTxSinkState(int s32Port);
// TMDS of output 4 or 5 on and off; each acts only on a change.
void GSV_TxTmdsOn(int s32Port);
void GSV_TxTmdsOff(int s32Port);

// Present for diagnostics; -1 for a port that is no output (input).
int GSV_GetTxHdcpVersion(int s32Port);
int GSV_GetTxSinkState(int s32Port);
void GSV_GetRxPortInfo(int s32Port, GSV_RX_INFO_S* pstInfo);
int GSV_GetRxState(void);
int GSV_GetRxHdmiMode(void);
// One data bit of a GPIO group; -1 when the register cannot be read.
int GSV_GpioRead(uint32_t u32Group, uint32_t u32Bit);

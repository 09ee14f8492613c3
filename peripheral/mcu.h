// The send direction of the link to the on-board MCU: the send channel with
// its queue, the busy line, the command frame and the IR packets.
//
// Every packet for the MCU (IR packets, display frames, command frames) goes
// through MAIN_Ir_SendData: written at once, or queued while the MCU holds its
// busy line (bank 0x12190000, pin 2, 1 = busy) and drained by "IrSend".
#pragma once

#include "core/main_common.h"

#include <cstdint>
#include <pthread.h>

struct MAIN_IR_S {
    int32_t bInit = 0;
    volatile uint8_t* pGpioPage = nullptr; // bank 0x12190000, pin 2 is the busy line
    // Queued packets, oldest first. Null links count as an empty list, so a
    // zeroed channel is usable; all access is under stMutex.
    MAIN_LIST_HEAD_S stQueue{};
    int32_t s32Queued = 0;
    pthread_mutex_t stMutex = PTHREAD_MUTEX_INITIALIZER;
};

constexpr uint32_t MCU_BUSY_BANK = 0x12190000;
constexpr int MCU_BUSY_PIN = 2;
// Packets kept while the MCU stays busy; beyond this the oldest is dropped.
constexpr int32_t MCU_QUEUE_MAX = 256;

// The 13-byte command frame: A5 5B, command, 01, value, seven zero bytes and
// a check byte that makes all 13 bytes sum to 0 modulo 256.
struct MCU_CMD_FRAME_S {
    uint8_t u8Head0;
    uint8_t u8Head1;
    uint8_t u8Cmd;
    uint8_t u8One;
    uint8_t u8Value;
    uint8_t au8Zero[7];
    uint8_t u8Check;
};
static_assert(sizeof(MCU_CMD_FRAME_S) == 13, "the MCU command frame is 13 bytes");
constexpr uint8_t MCU_CMD_HEAD0 = 0xA5;
constexpr uint8_t MCU_CMD_HEAD1 = 0x5B;
constexpr uint8_t MCU_CMD_IR_LEVEL = 0x22;

// MCU IR packet: 00 00 FF FF, 16-bit little-endian length of the whole
// packet, carrier divisor, two fixed bytes, then one 16-bit word per duration.
constexpr int MCU_IR_HEAD_LEN = 10;

// 1 on the boards whose MCU drives the busy line (set during start-up).
extern int32_t g_bCheckMcuBusy;

int MAIN_Ir_Init(MAIN_IR_S* pstIr);
int MAIN_Ir_IsBufFull(MAIN_IR_S* pstIr);
int MAIN_Ir_GetBufFull(MAIN_IR_S* pstIr);
int MAIN_Ir_SendData(MAIN_IR_S* pstIr, const uint8_t* pu8Data, int32_t s32Len);
int MAIN_IrSend_Start(void);
// Ends "IrSend" and waits for it (tests; the box ends it with g_bRunning).
int MAIN_IrSend_Stop(void);
int MAIN_IR_set(int32_t s32Voltage);

// Converts a learned code in the Pronto raw form (16-bit big-endian words:
// 0, carrier code 50..206, once pairs, repeat pairs, durations) of
// `s32CodeLen` bytes into an MCU IR packet in `pu8Out` (room for
// `s32OutSize` bytes). Returns 1 with the packet length in *pu16Len, or -1
// with 0 there.
int jqm_ccf_to_itu_code(const uint8_t* pu8Code, int32_t s32CodeLen, uint8_t* pu8Out, int32_t s32OutSize,
                        uint16_t* pu16Len);

int Main_Protocolserver_onsetIrData(void* pUser, uint8_t* pu8Data, uint8_t u8Len);
int MAIN_IrTcpClient_OnData(uint8_t* pu8Data, int32_t s32Len);

// The send direction of the link to the on-board MCU: the send channel with
// its queue, the busy line and the command frames.
#pragma once

#include "core/main_common.h"

#include <cstdint>
#include <pthread.h>

struct MAIN_IR_S {
    int32_t bInit;
    volatile uint8_t* pGpioPage;  // bank 0x12190000, pin 2 is the busy line
    MAIN_LIST_HEAD_S stQueue;
    pthread_mutex_t stMutex;
};

// 1 on the boards whose MCU drives the busy line (set during start-up).
extern int32_t g_bCheckMcuBusy;

int MAIN_Ir_Init(MAIN_IR_S* pstIr);
int MAIN_IR_set(int32_t s32Voltage);
int MAIN_IrSend_Start(void);
int Main_Protocolserver_onsetIrData(void* pUser, uint8_t* pu8Data, uint8_t u8Len);

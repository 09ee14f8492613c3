// RS-232, IR and USB keyboard/mouse extension links toward the source encoder,
// and the guest servers for local peers.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

using SOIP2_DATA_CB = int (*)(uint8_t* pu8Data, int32_t s32Len);
using SOIP2_REINIT_CB = int (*)(void* pArg);

// One extension client: its target and the words other threads use to steer
// it. `azId` and the clearing of `bValid` that goes with a new target are
// written under `mutex`; `bValid` alone (reconnect) and `bReinit` (reopen the
// local port) are atomic words the client's thread polls.
struct SOIP2_CLIENT_S {
    int32_t s32Type;  // 0 RS-232, 1 IR, 2 KVM
    int32_t* ps32LocalFd;
    char azId[32];
    int32_t s32Port;
    std::atomic<int32_t> bValid;
    std::atomic<int32_t> bReinit;
    SOIP2_REINIT_CB pfnReinit;
    void* pfnLocalData;  // its arguments differ by kind
    SOIP2_DATA_CB pfnLinkData;
    int (*pfnSend)(int s32Sock, uint8_t* pu8Report, int32_t s32Len);
    int (*pfnFilter)(uint8_t* pu8Report, int32_t s32Len);
    pthread_mutex_t mutex;
};

extern SOIP2_CLIENT_S g_stUartClient;
extern SOIP2_CLIENT_S g_stIrClient;
extern SOIP2_CLIENT_S g_stKvmClient;

int MAIN_UartGuestTcpServer_Start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_UartTcpClient_start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_IrGuestTcpServer_Start(int32_t* ps32Fd);
int MAIN_IrTcpClient_start(int32_t* ps32Fd);
int MAIN_UsbNetSend_start(void);
int MAIN_KvmTcpClient_start(void);
int MAIN_UsbNetSend_ClearList(void);
int MAIN_UsbNetSend_Stop(void);
int MAIN_UsbNetSend_Deinit(void);

// RS-232, IR and USB keyboard/mouse extension links toward the source encoder,
// and the guest servers for local peers.
#pragma once

#include <cstdint>

using SOIP2_DATA_CB = int (*)(uint8_t* pu8Data, int32_t s32Len);
using SOIP2_REINIT_CB = int (*)(void* pArg);

int MAIN_UartGuestTcpServer_Start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_UartTcpClient_start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit);
int MAIN_IrGuestTcpServer_Start(int32_t* ps32Fd);
int MAIN_IrTcpClient_start(int32_t* ps32Fd);
int MAIN_UsbNetSend_start(void);
int MAIN_KvmTcpClient_start(void);
int MAIN_UsbNetSend_ClearList(void);
int MAIN_UsbNetSend_Stop(void);
int MAIN_UsbNetSend_Deinit(void);

// Peripherals that this build does not have yet. Each entry point keeps the
// signature and result its callers rely on, logs that it is absent and starts
// no thread; the real component replaces it in this folder.
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"

SOIP2_CLIENT_S g_stUartClient = {0, nullptr, {0}, 7888, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 PTHREAD_MUTEX_INITIALIZER};
SOIP2_CLIENT_S g_stIrClient = {1, nullptr, {0}, 7889, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                               PTHREAD_MUTEX_INITIALIZER};
SOIP2_CLIENT_S g_stKvmClient = {2, nullptr, {0}, 7890, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                PTHREAD_MUTEX_INITIALIZER};

int MAIN_Uart_DataCallback(uint8_t* pu8Data, int32_t s32Len)
{
    (void)pu8Data;
    (void)s32Len;
    return 0;
}

int MAIN_UartGuestTcpServer_Start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit)
{
    (void)ps32Fd;
    (void)pfnData;
    (void)pfnReinit;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_UartTcpClient_start(int32_t* ps32Fd, SOIP2_DATA_CB pfnData, SOIP2_REINIT_CB pfnReinit)
{
    (void)ps32Fd;
    (void)pfnData;
    (void)pfnReinit;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_IrGuestTcpServer_Start(int32_t* ps32Fd)
{
    (void)ps32Fd;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_IrTcpClient_start(int32_t* ps32Fd)
{
    (void)ps32Fd;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_UsbNetSend_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_UsbNetSend_Stop(void)
{
    return 0;
}

int MAIN_UsbNetSend_Deinit(void)
{
    return 0;
}

// Peripherals that this build does not have yet. Each entry point keeps the
// signature and result its callers rely on, logs that it is absent and starts
// no thread; the real component replaces it in this folder. The MCU command
// send records each call in "$RX_ROOT/.host/calls.log".
#include "core/main_log.h"
#include "peripheral/ir_remote.h"
#include "peripheral/keys.h"
#include "peripheral/lcd.h"
#include "peripheral/led.h"
#include "peripheral/mcu.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"
#include "platform/host_root.h"

#include <string>

int32_t g_bCheckMcuBusy = 0;
SOIP2_CLIENT_S g_stUartClient = {0, nullptr, {0}, 7888, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 PTHREAD_MUTEX_INITIALIZER};
SOIP2_CLIENT_S g_stIrClient = {1, nullptr, {0}, 7889, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                               PTHREAD_MUTEX_INITIALIZER};
SOIP2_CLIENT_S g_stKvmClient = {2, nullptr, {0}, 7890, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                PTHREAD_MUTEX_INITIALIZER};

int MAIN_Uart_Init(MAIN_UART_S* pstUart)
{
    (void)pstUart;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Uart_SendData(MAIN_UART_S* pstUart, const uint8_t* pu8Data, int32_t s32Len)
{
    (void)pu8Data;
    (void)s32Len;
    if (!pstUart->bOpen) {
        MAIN_Log_Printf("[%s]: Uart not open\n");
        return -1;
    }
    return 0;
}

int MAIN_Uart_Restart(void* pArg)
{
    (void)pArg;
    return 0;
}

int MAIN_Uart_DataCallback(uint8_t* pu8Data, int32_t s32Len)
{
    (void)pu8Data;
    (void)s32Len;
    return 0;
}

int MAIN_Ir_Init(MAIN_IR_S* pstIr)
{
    (void)pstIr;
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_IR_set(int32_t s32Voltage)
{
    HOST_Record("calls.log", "MAIN_IR_set " + std::to_string(s32Voltage));
    return 0;
}

int MAIN_IrSend_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int Main_Protocolserver_onsetIrData(void* pUser, uint8_t* pu8Data, uint8_t u8Len)
{
    (void)pUser;
    (void)pu8Data;
    (void)u8Len;
    return 0;
}

int LcdShow(LCD_EVENT_E enEvent, int32_t s32Value)
{
    (void)enEvent;
    (void)s32Value;
    return 0;
}

int MAIN_Lcd_Start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_Display_Text(const char* pszText, int32_t s32Value)
{
    (void)s32Value;
    LcdShow(LCD_EVENT_RESET, 0);
    (void)pszText;
    return 0;
}

int MAIN_Display_TextOnly(const char* pszText, int32_t s32Flag)
{
    (void)pszText;
    (void)s32Flag;
    return 0;
}

int MAIN_KeyScan_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_KeyUpDownScan_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_HISI_IR_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int LedInit(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int LedBlink(int s32Count)
{
    (void)s32Count;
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

int MAIN_KvmTcpClient_start(void)
{
    MAIN_Log_NotBuilt();
    return 0;
}

int MAIN_UsbNetSend_ClearList(void)
{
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

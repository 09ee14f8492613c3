// Serial-port objects (see uart.h). Filled once by the start-up sequence on the
// main thread, before any thread that uses them exists.
#include "peripheral/uart.h"

#include "config/config_attr.h"
#include "core/main_log.h"

MAIN_HAL_S g_stHal;

const int32_t g_as32UartBaudTable[15] = {300,   600,   1200,   1800,   2400,   4800,   9600,  19200,
                                         38400, 57600, 115200, 230400, 460800, 576000, 921600};

int32_t MAIN_Uart_BaudCode(int32_t s32Baudrate)
{
    for (int32_t i = 0; i < 15; ++i) {
        if (g_as32UartBaudTable[i] == s32Baudrate)
            return i;
    }
    return -1;
}

int MAIN_Hal_DefConifg(MAIN_HAL_S* pstHal)
{
    pstHal->stUartMcu.bOpen = 0;
    pstHal->stUartMcu.s32UartDev = 2;
    pstHal->stUartMcu.stAttr = UART_ATTR_S{9, 8, 0, 0};

    pstHal->stUartUser.bOpen = 0;
    pstHal->stUartUser.s32UartDev = 1;
    pstHal->stUartUser.stAttr = UART_ATTR_S{10, 8, 0, 0};
    pstHal->stIr.bInit = 0;
    pstHal->stIr.pGpioPage = nullptr;

    CONFIG_SERIAL_ATTR_S& cfg = g_stConfigAttr.stSerialAttr;
    MAIN_Log_Output("%s: serial baudrate %d", "MAIN_Hal_DefConifg", cfg.baudrate);

    int32_t s32Code = MAIN_Uart_BaudCode(cfg.baudrate);
    if (s32Code < 0) {
        s32Code = 10;
        cfg.baudrate = 115200;
    }
    pstHal->stUartUser.stAttr.s32Baud = s32Code;

    if (cfg.databits < 5 || cfg.databits > 8)
        cfg.databits = 8;
    pstHal->stUartUser.stAttr.s32DataBits = cfg.databits;

    if (cfg.parity < 0 || cfg.parity > 2)
        cfg.parity = 0;
    pstHal->stUartUser.stAttr.s32Parity = cfg.parity;

    if (cfg.stopbits == 2) {
        pstHal->stUartUser.stAttr.s32StopBits = 2;
    } else {
        if (cfg.stopbits != 1)
            cfg.stopbits = 1;
        pstHal->stUartUser.stAttr.s32StopBits = 0;
    }
    return 0;
}

// The two serial ports: the link to the on-board MCU ("/dev/ttyAMA2", 57600
// 8N1) and the user RS-232 port ("/dev/ttyAMA1", set from the configuration).
//
// Two layers: a driver over the device numbers 0 to 3 that keeps one
// descriptor per number and opens on demand, and the port object
// MAIN_UART_S with its receive buffer.
#pragma once

#include "peripheral/mcu.h"

#include <cstdint>

// Attribute block: baud code 0..14, data bits 5..8, parity 0 none / 1 odd /
// 2 even, stop bits 0 one / 2 two.
struct UART_ATTR_S {
    int32_t s32Baud;
    int32_t s32DataBits;
    int32_t s32Parity;
    int32_t s32StopBits;
};

// `bOpen` and `s32uartFd` are written by the thread that opens or reopens the
// port and read by every user of it: access them through MAIN_Uart_IsOpen and
// MAIN_Uart_LoadFd (or the builtin atomics) from other threads. A port that is
// not open has the descriptor -1, also in a record just made or cleared: a 0
// there would be the process's standard input, which its readers would take
// for the serial port.
struct MAIN_UART_S {
    int32_t bOpen;
    int32_t s32UartDev;
    int32_t s32uartFd = -1; // other components keep this field's address
    uint8_t* pu8RecvBuf;
    int32_t s32RecvLen;
    UART_ATTR_S stAttr;
};

// The two ports and the MCU send channel, kept together because the
// configuration step fills all three.
struct MAIN_HAL_S {
    MAIN_UART_S stUartMcu;
    MAIN_UART_S stUartUser;
    MAIN_IR_S stIr;
};

extern MAIN_HAL_S g_stHal;
inline MAIN_UART_S& g_stUartMcu = g_stHal.stUartMcu;
inline MAIN_UART_S& g_stUartUser = g_stHal.stUartUser;
inline MAIN_IR_S& g_stIr = g_stHal.stIr;

constexpr int UART_DEV_MAX = 4;
constexpr int UART_RECV_BUF_LEN = 2048;

// Speeds of the baud codes 0..14.
extern const int32_t g_as32UartBaudTable[15];
// The baud code of a speed, or -1 when the table lacks it.
int32_t MAIN_Uart_BaudCode(int32_t s32Baudrate);

// Driver. Every function refuses a device number outside 0..3 with -1.
int UartOpen(int32_t s32UartDev);
int UartClose(int32_t s32UartDev);
int UartSetAttribute(int32_t s32UartDev, const UART_ATTR_S* pstAttr);
int UartSend(int32_t s32UartDev, const uint8_t* pu8Data, int32_t s32Len);
int UartRecv(int32_t s32UartDev, uint8_t* pu8Buf, int32_t s32Cap);

int MAIN_Hal_DefConifg(MAIN_HAL_S* pstHal);
int MAIN_Uart_Init(MAIN_UART_S* pstUart);
int MAIN_Uart_DeInit(MAIN_UART_S* pstUart);
int MAIN_Uart_SendData(MAIN_UART_S* pstUart, const uint8_t* pu8Data, int32_t s32Len);
int MAIN_Uart_Restart(void* pArg);
// The RS-232 text-command receiver: every chunk read from the user port, by
// whichever thread reads it ("UartClient", "UartLocal" or "GuestHostUart"),
// with the port's descriptor, on which it may answer. 0.
int MAIN_Uart_DataCallback(uint8_t* pu8Data, int32_t s32Len, int32_t s32Fd);

// The descriptor behind a port object's descriptor field, read atomically:
// the port may be reopened under a new number by another thread. -1 while the
// port is not open. The standard descriptors 0 to 2 are never a port (the
// host layer keeps them taken, so no device is opened under them): a field
// that holds one was never filled, and reads as -1 too.
inline int32_t MAIN_Uart_LoadFd(const int32_t* ps32FdField)
{
    const int32_t fd = __atomic_load_n(ps32FdField, __ATOMIC_ACQUIRE);
    return fd > 2 ? fd : -1;
}

inline int32_t MAIN_Uart_IsOpen(const MAIN_UART_S* pstUart)
{
    return __atomic_load_n(&pstUart->bOpen, __ATOMIC_ACQUIRE);
}

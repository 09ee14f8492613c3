// Serial ports (see uart.h).
//
// The port objects are filled by the start-up sequence on the main thread
// before any thread that uses them exists. Afterwards the MCU port is written
// by the MCU send path (under its queue mutex) and the user port is reopened
// by the RS-232 extension thread while other threads write to it. The driver
// therefore keeps one mutex per device number around every open, close,
// write, read and attribute change: all of them are non-blocking, so the
// mutex is held only for one system call or a few, and a write can never go
// to a descriptor that a concurrent close has just given back to the system.
// The objects' open flag and descriptor field are published with atomic
// stores because their readers hold only the field's address.
//
// The UARTs are opened through the host layer, which on a PC admits only a
// pseudo-terminal (host_tty.h).
#include "peripheral/uart.h"

#include "peripheral/rs232_cmd.h"

#include "config/config_attr.h"
#include "core/lock_order.h"
#include "core/main_log.h"
#include "platform/host_dev.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <termios.h>
#include <unistd.h>

MAIN_HAL_S g_stHal;

const int32_t g_as32UartBaudTable[15] = {300,   600,   1200,   1800,   2400,   4800,   9600,  19200,
                                         38400, 57600, 115200, 230400, 460800, 576000, 921600};

namespace {

const speed_t s_aBaudSpeed[15] = {B300,   B600,   B1200,   B1800,   B2400,   B4800,   B9600,  B19200,
                                  B38400, B57600, B115200, B230400, B460800, B576000, B921600};

struct UartDevice {
    MAIN_RankedMutex mutex{MAIN_LockRank::UART, "UART"};
    int fd = -1;
    bool bOpenFailReported = false;
};

// g_s32UartFd of the design: one descriptor per device number, -1 closed.
std::array<UartDevice, UART_DEV_MAX> s_astUartDev;

// Receive buffers of the port objects, by device number.
std::array<std::unique_ptr<uint8_t[]>, UART_DEV_MAX> s_apu8RecvBuf;

bool bad_device(int32_t s32UartDev)
{
    if (s32UartDev >= 0 && s32UartDev < UART_DEV_MAX)
        return false;
    MAIN_Log_Output("s32UartDev(%d) failed!\n", s32UartDev);
    return true;
}

// Opens the device unless it is open; the caller holds its mutex.
int open_locked(int32_t s32UartDev)
{
    UartDevice& dev = s_astUartDev[static_cast<size_t>(s32UartDev)];
    dev.mutex.AssertHeld();
    char azPath[32];
    snprintf(azPath, sizeof azPath, "/dev/ttyAMA%d", s32UartDev);
    if (dev.fd < 0) {
        int fd = HOST_Open(azPath, O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            // A missing port is tried again on every use; say so once.
            if (!dev.bOpenFailReported)
                MAIN_Log_Output("open com dev: %s\n", strerror(errno));
            dev.bOpenFailReported = true;
            return -1;
        }
        dev.fd = fd;
        dev.bOpenFailReported = false;
    }
    MAIN_Log_Output("CommOpen %s Successful fd %d\n", azPath, dev.fd);
    return dev.fd;
}

// The device's descriptor, opened if needed; the caller holds its mutex.
int ensure_open_locked(int32_t s32UartDev)
{
    s_astUartDev[static_cast<size_t>(s32UartDev)].mutex.AssertHeld();
    int fd = s_astUartDev[static_cast<size_t>(s32UartDev)].fd;
    if (fd >= 0)
        return fd;
    fd = open_locked(s32UartDev);
    if (fd < 0)
        MAIN_Log_Output("UartOpen failed!\n");
    return fd;
}

void set_attributes(termios* pstTio, const UART_ATTR_S& attr)
{
    if (attr.s32Baud >= 0 && attr.s32Baud < 15) {
        cfsetispeed(pstTio, s_aBaudSpeed[attr.s32Baud]);
        cfsetospeed(pstTio, s_aBaudSpeed[attr.s32Baud]);
    } else {
        MAIN_Log_Output("unsupported baudrate %d\n", attr.s32Baud);
    }

    switch (attr.s32Parity) {
    case 0:
        pstTio->c_cflag &= ~PARENB;
        pstTio->c_iflag &= ~INPCK;
        break;
    case 1:
        pstTio->c_cflag |= PARENB | PARODD;
        pstTio->c_iflag |= INPCK;
        break;
    case 2:
        pstTio->c_cflag |= PARENB;
        pstTio->c_cflag &= ~PARODD;
        pstTio->c_iflag |= INPCK;
        break;
    default:
        MAIN_Log_Output("unsupported parity %d\n", attr.s32Parity);
        break;
    }

    pstTio->c_cflag &= ~CSIZE;
    switch (attr.s32DataBits) {
    case 5:
        pstTio->c_cflag |= CS5;
        break;
    case 6:
        pstTio->c_cflag |= CS6;
        break;
    case 7:
        pstTio->c_cflag |= CS7;
        break;
    case 8:
        pstTio->c_cflag |= CS8;
        break;
    default:
        MAIN_Log_Output("unsupported data bits %d\n", attr.s32DataBits);
        break;
    }

    pstTio->c_cflag &= ~CSTOPB;
    if (attr.s32StopBits == 2)
        pstTio->c_cflag |= CSTOPB;
    else if (attr.s32StopBits != 0)
        MAIN_Log_Output("unsupported stop bits %d\n", attr.s32StopBits);

    pstTio->c_oflag &= ~OPOST;
    pstTio->c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    pstTio->c_cc[VMIN] = 1;
    pstTio->c_cc[VTIME] = 0;
}

} // namespace

int32_t MAIN_Uart_BaudCode(int32_t s32Baudrate)
{
    for (int32_t i = 0; i < 15; ++i) {
        if (g_as32UartBaudTable[i] == s32Baudrate)
            return i;
    }
    return -1;
}

int UartOpen(int32_t s32UartDev)
{
    if (bad_device(s32UartDev))
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(s_astUartDev[static_cast<size_t>(s32UartDev)].mutex);
    return open_locked(s32UartDev);
}

int UartClose(int32_t s32UartDev)
{
    if (bad_device(s32UartDev))
        return -1;
    UartDevice& dev = s_astUartDev[static_cast<size_t>(s32UartDev)];
    std::lock_guard<MAIN_RankedMutex> lock(dev.mutex);
    if (dev.fd >= 0)
        HOST_Close(dev.fd);
    dev.fd = -1;
    return 0;
}

int UartSetAttribute(int32_t s32UartDev, const UART_ATTR_S* pstAttr)
{
    if (bad_device(s32UartDev) || pstAttr == nullptr)
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(s_astUartDev[static_cast<size_t>(s32UartDev)].mutex);
    int fd = ensure_open_locked(s32UartDev);
    if (fd < 0)
        return -1;

    termios stTio{};
    tcgetattr(fd, &stTio);
    cfmakeraw(&stTio);
    MAIN_Log_Output("%s: baudrate %d parity %d databits %d stopbits %d\n", "UartSetAttribute", pstAttr->s32Baud,
                    pstAttr->s32Parity, pstAttr->s32DataBits, pstAttr->s32StopBits);
    set_attributes(&stTio, *pstAttr);

    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSANOW, &stTio) != 0) {
        MAIN_Log_Output("tcsetattr: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int UartSend(int32_t s32UartDev, const uint8_t* pu8Data, int32_t s32Len)
{
    if (bad_device(s32UartDev))
        return -1;
    if (pu8Data == nullptr || s32Len < 0)
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(s_astUartDev[static_cast<size_t>(s32UartDev)].mutex);
    int fd = ensure_open_locked(s32UartDev);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, pu8Data, static_cast<size_t>(s32Len));
    if (n != s32Len) {
        // Half a packet is worse than none: drop what is still queued.
        tcflush(fd, TCOFLUSH);
        return -1;
    }
    return 0;
}

int UartRecv(int32_t s32UartDev, uint8_t* pu8Buf, int32_t s32Cap)
{
    if (bad_device(s32UartDev))
        return -1;
    if (pu8Buf == nullptr || s32Cap < 0)
        return -1;
    std::lock_guard<MAIN_RankedMutex> lock(s_astUartDev[static_cast<size_t>(s32UartDev)].mutex);
    int fd = ensure_open_locked(s32UartDev);
    if (fd < 0)
        return -1;
    return static_cast<int>(read(fd, pu8Buf, static_cast<size_t>(s32Cap)));
}

int MAIN_Hal_DefConifg(MAIN_HAL_S* pstHal)
{
    pstHal->stUartMcu.bOpen = 0;
    pstHal->stUartMcu.s32uartFd = -1;
    pstHal->stUartMcu.s32UartDev = 2;
    pstHal->stUartMcu.stAttr = UART_ATTR_S{9, 8, 0, 0};

    pstHal->stUartUser.bOpen = 0;
    pstHal->stUartUser.s32uartFd = -1;
    pstHal->stUartUser.s32UartDev = 1;
    pstHal->stUartUser.stAttr = UART_ATTR_S{10, 8, 0, 0};
    pstHal->stIr.bInit = 0;
    pstHal->stIr.pGpioPage = nullptr;

    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    CONFIG_SERIAL_ATTR_S& cfg = g_stConfigAttr.stSerialAttr;
    MAIN_Log_Output("%s: serial baudrate %d\n", "MAIN_Hal_DefConifg", cfg.baudrate);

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

int MAIN_Uart_Init(MAIN_UART_S* pstUart)
{
    if (MAIN_Uart_IsOpen(pstUart))
        return 0;
    int fd = UartOpen(pstUart->s32UartDev);
    if (fd < 0) {
        MAIN_Log_Output("UartOpen failed!\n");
        return -1;
    }
    __atomic_store_n(&pstUart->s32uartFd, fd, __ATOMIC_RELEASE);
    MAIN_Log_Output("%s: s32uartFd %d\n", "MAIN_Uart_Init", fd);

    // The serial-parameters setter changes the user port's block under the
    // configuration lock on the server's thread while a restart runs here.
    UART_ATTR_S stAttr{};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        stAttr = pstUart->stAttr;
    }
    if (UartSetAttribute(pstUart->s32UartDev, &stAttr) != 0) {
        // The device stays open: a later MAIN_Uart_Init tries again on it.
        MAIN_Log_Output("UartSetAttribute failed!\n");
        return -1;
    }

    auto& buf = s_apu8RecvBuf[static_cast<size_t>(pstUart->s32UartDev)];
    buf = std::make_unique<uint8_t[]>(UART_RECV_BUF_LEN);
    pstUart->pu8RecvBuf = buf.get();
    pstUart->s32RecvLen = 0;
    __atomic_store_n(&pstUart->bOpen, 1, __ATOMIC_RELEASE);
    return 0;
}

int MAIN_Uart_DeInit(MAIN_UART_S* pstUart)
{
    if (!MAIN_Uart_IsOpen(pstUart))
        return 0;
    int ret = UartClose(pstUart->s32UartDev);
    if (ret != 0) {
        MAIN_Log_Output("UartClose failed!\n");
        return ret;
    }
    __atomic_store_n(&pstUart->bOpen, 0, __ATOMIC_RELEASE);
    // The closed number may be handed out again for any other file at once:
    // the port's readers and writers must not reach it under the old number.
    __atomic_store_n(&pstUart->s32uartFd, -1, __ATOMIC_RELEASE);
    pstUart->pu8RecvBuf = nullptr;
    pstUart->s32RecvLen = 0;
    s_apu8RecvBuf[static_cast<size_t>(pstUart->s32UartDev)].reset();
    return 0;
}

int MAIN_Uart_SendData(MAIN_UART_S* pstUart, const uint8_t* pu8Data, int32_t s32Len)
{
    if (!MAIN_Uart_IsOpen(pstUart)) {
        MAIN_Log_Output("Uart not open\n");
        return -1;
    }
    if (UartSend(pstUart->s32UartDev, pu8Data, s32Len) != 0) {
        MAIN_Log_Output("UartSend failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_Uart_Restart(void* pArg)
{
    (void)pArg;
    int ret = MAIN_Uart_DeInit(&g_stUartUser);
    // A partial command line is lost with the port.
    MAIN_Uart_CmdDiscard();
    ret |= MAIN_Uart_Init(&g_stUartUser);
    if (ret != 0)
        MAIN_Log_Output("%s: MAIN_Uart_Init failed with %#x!\n", "MAIN_Uart_Restart", ret);
    return ret;
}

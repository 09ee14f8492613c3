// The transceiver's hardware access: one-byte I2C transfers, the kit's I2C
// hooks, 32-bit registers (core/main_devmem.h), the GPIO line of the chip reset.
//
// Each I2C transfer opens the bus, sets the slave and closes it again, so a
// transfer never depends on an earlier one (nor on the chip's register
// auto-increment). Failures are printed on standard output, at most a few a
// second per message: a missing bus would otherwise print on every register
// of every kit pass. The hooks ignore the result, so the kit sees its buffer
// as it was. Runs on whichever thread holds the kit mutex (or, for the
// registers, the start-up thread).
#include "hdmichip/gsv_internal.h"

#include "core/main_devmem.h"
#include "core/main_log.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

namespace {

constexpr uint32_t kGpioBase = 0x12150000;
constexpr uint32_t kGpioStride = 0x10000;
constexpr uint32_t kGpioDir = 0x400;
constexpr uint32_t kGpioData = 0x3FC; // the window that covers all eight bits

#define GSV_HW_PRINT(text)                                                                                             \
    do {                                                                                                               \
        static MAIN_LOG_LIMIT_S s_stLimit;                                                                             \
        if (MAIN_Log_Admit(&s_stLimit)) {                                                                              \
            fputs(text, stdout);                                                                                       \
            fflush(stdout);                                                                                            \
        }                                                                                                              \
    } while (0)

// The bus of a transfer, opened with its slave set; invalid after a printed
// failure.
HOST_DevFd open_bus(uint8_t u8Slave, uint32_t u32Bus, const char* pszSlaveErr)
{
    char azDev[32];
    snprintf(azDev, sizeof azDev, "/dev/i2c-%u", u32Bus);
    HOST_DevFd fd(HOST_Open(azDev, O_RDWR));
    // A bus that is not there at all (a run root without its stand-in) is
    // told once by the host layer, not on every transfer of every pass.
    if (!fd && errno == ENOENT) {
        HOST_Report(azDev, "missing");
        return fd;
    }
    if (!fd) {
        static MAIN_LOG_LIMIT_S s_stLimit;
        if (MAIN_Log_Admit(&s_stLimit)) {
            printf("Open %s error!\n", azDev);
            fflush(stdout);
        }
        return fd;
    }
    uintptr_t addr7 = u8Slave >> 1;
    if (HOST_Ioctl(fd.get(), I2C_SLAVE, reinterpret_cast<void*>(addr7)) < 0) {
        GSV_HW_PRINT(pszSlaveErr);
        return HOST_DevFd();
    }
    return fd;
}

// The register address as the chip takes it: page first with 16 bits.
uint16_t address_bytes(uint16_t u16Reg, uint8_t b16Bit, uint8_t* pu8Out)
{
    if (b16Bit) {
        pu8Out[0] = static_cast<uint8_t>(u16Reg >> 8);
        pu8Out[1] = static_cast<uint8_t>(u16Reg);
        return 2;
    }
    pu8Out[0] = static_cast<uint8_t>(u16Reg);
    return 1;
}

int change_bit(uint32_t u32Addr, uint32_t u32Bit, bool bSet)
{
    uint32_t v = 0;
    if (GSV_ReadReg(u32Addr, &v) != 0)
        return -1;
    v = bSet ? v | (1u << u32Bit) : v & ~(1u << u32Bit);
    return GSV_WriteReg(u32Addr, v);
}

uint32_t gpio_base(uint32_t u32Group)
{
    return kGpioBase + u32Group * kGpioStride;
}

} // namespace

int GSV_I2cRead(uint8_t u8Slave, uint16_t u16Reg, uint8_t* pu8Buf, uint32_t u32Len, uint8_t b16Bit, uint32_t u32Bus)
{
    if (u32Len == 0)
        return 0;
    HOST_DevFd fd = open_bus(u8Slave, u32Bus, "CMD_SET_I2C_SLAVE error!\n");
    if (!fd)
        return 255;
    for (uint32_t i = 0; i < u32Len; ++i) {
        uint8_t au8Addr[2];
        uint16_t u16AddrLen = address_bytes(static_cast<uint16_t>(u16Reg + i), b16Bit, au8Addr);
        uint8_t u8Val = 0;
        i2c_msg astMsg[2] = {{static_cast<uint16_t>(u8Slave >> 1), 0, u16AddrLen, au8Addr},
                             {static_cast<uint16_t>(u8Slave >> 1), I2C_M_RD, 1, &u8Val}};
        i2c_rdwr_ioctl_data stXfer{astMsg, 2};
        if (HOST_Ioctl(fd.get(), I2C_RDWR, &stXfer) != 2) {
            GSV_HW_PRINT("CMD_I2C_READ error!\n");
            return 255;
        }
        pu8Buf[i] = u8Val;
    }
    return 0;
}

int GSV_I2cWrite(uint8_t u8Slave, uint16_t u16Reg, const uint8_t* pu8Data, uint32_t u32Len, uint8_t b16Bit,
                 uint32_t u32Bus)
{
    HOST_DevFd fd = open_bus(u8Slave, u32Bus, "set i2c device address error!\n");
    if (!fd)
        return 255;
    for (uint32_t i = 0; i < u32Len; ++i) {
        uint8_t au8Msg[3];
        uint16_t u16AddrLen = address_bytes(static_cast<uint16_t>(u16Reg + i), b16Bit, au8Msg);
        au8Msg[u16AddrLen] = pu8Data[i];
        ssize_t want = static_cast<ssize_t>(u16AddrLen) + 1;
        if (HOST_Write(fd.get(), au8Msg, static_cast<size_t>(want)) != want) {
            GSV_HW_PRINT("i2c write error!\n");
            return 255;
        }
    }
    return 0;
}

int GSV_I2cReadHook(uint32_t u32AddrWord, uint32_t u32Reg, uint8_t* pu8Buf, uint32_t u32Len)
{
    uint16_t u16Reg = static_cast<uint16_t>((u32AddrWord & 0xFF) * 256 + u32Reg);
    GSV_I2cRead(static_cast<uint8_t>(u32AddrWord >> 8), u16Reg, pu8Buf, u32Len, (u32AddrWord >> 16) & 1, 0);
    return 0;
}

int GSV_I2cWriteHook(uint32_t u32AddrWord, uint32_t u32Reg, const uint8_t* pu8Data, uint32_t u32Len)
{
    uint16_t u16Reg = static_cast<uint16_t>((u32AddrWord & 0xFF) * 256 + u32Reg);
    GSV_I2cWrite(static_cast<uint8_t>(u32AddrWord >> 8), u16Reg, pu8Data, u32Len, (u32AddrWord >> 16) & 1, 0);
    return 0;
}

int GSV_WriteReg(uint32_t u32Addr, uint32_t u32Value)
{
    return DevmemWrite32(u32Addr, u32Value);
}

int GSV_ReadReg(uint32_t u32Addr, uint32_t* pu32Value)
{
    return DevmemRead32(u32Addr, pu32Value);
}

int GSV_GpioSetDir(uint32_t u32Group, uint32_t u32Bit, uint32_t bOutput)
{
    change_bit(gpio_base(u32Group) + kGpioDir, u32Bit, bOutput != 0);
    return 0;
}

int GSV_GpioWrite(uint32_t u32Group, uint32_t u32Bit, uint32_t u32Value)
{
    change_bit(gpio_base(u32Group) + kGpioData, u32Bit, u32Value != 0);
    return 0;
}

int GSV_GpioRead(uint32_t u32Group, uint32_t u32Bit)
{
    uint32_t v = 0;
    if (GSV_ReadReg(gpio_base(u32Group) + kGpioData, &v) != 0)
        return -1;
    return static_cast<int>((v >> u32Bit) & 1u);
}

void GSV_ResetChip(void)
{
    GSV_GpioSetDir(0, 2, 1);
    GSV_GpioWrite(0, 2, 0);
    GSV_SleepMs(50);
    GSV_GpioWrite(0, 2, 1);
}

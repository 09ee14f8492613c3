// Host layer: the devices around the media chips (see host_avdev.h).
//
// The transceiver is reached from "gsvstart", the on-screen display and the
// housekeeping threads (each I2C transfer opens and closes the bus), the
// graphics layer from the on-screen display thread. One mutex guards the
// table of open descriptors; the chip and the graphics layer guard their own
// state. A descriptor is recognised by number and by the file it refers to,
// so a number reused for another file is never taken for one of these.
#include "platform/host_avdev.h"

#include "platform/chipkit/gsv_chip.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"
#include "platform/media/host_board.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Kind { I2c, Fb, Mmz };

struct Dev {
    Kind kind;
    dev_t dev;
    ino_t ino;
    int s32Bus;
    int s32Slave; // -1 until I2C_SLAVE
};

std::mutex s_mutex;
std::map<int, Dev> s_devs;

constexpr const char kI2cPrefix[] = "/dev/i2c-";

int i2c_bus(const char* boxPath)
{
    if (strncmp(boxPath, kI2cPrefix, sizeof kI2cPrefix - 1) != 0)
        return -1;
    const char* num = boxPath + sizeof kI2cPrefix - 1;
    size_t len = strlen(num);
    if (len == 0 || len > 2 || strspn(num, "0123456789") != len)
        return -1;
    return atoi(num);
}

// The device behind `fd`, when it is one; the caller holds s_mutex.
Dev* find_dev(int fd)
{
    return HOST_FindDescriptor(s_devs, fd);
}

bool chip_answers(const Dev& d, uint16_t u16Addr)
{
    return d.s32Bus == 0 && u16Addr == GSVCHIP_SLAVE7;
}

int fail(int err)
{
    errno = err;
    return -1;
}

// One combined transfer. The chip takes a 16-bit register address (page
// first) at the start of a write; further written bytes go to the registers
// that follow, and reads continue from where the address points.
int i2c_rdwr(const Dev& d, const i2c_rdwr_ioctl_data* pstXfer)
{
    if (pstXfer == nullptr || pstXfer->msgs == nullptr)
        return fail(EFAULT);
    if (pstXfer->nmsgs == 0 || pstXfer->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return fail(EINVAL);
    uint16_t reg = 0;
    for (uint32_t m = 0; m < pstXfer->nmsgs; ++m) {
        const i2c_msg& msg = pstXfer->msgs[m];
        if (msg.len > 0 && msg.buf == nullptr)
            return fail(EFAULT);
        if (!chip_answers(d, msg.addr))
            return fail(EREMOTEIO);
        if (msg.flags & I2C_M_RD) {
            for (uint16_t i = 0; i < msg.len; ++i)
                msg.buf[i] = HOST_GsvChip_Read(reg++);
            continue;
        }
        if (msg.len < 2)
            return fail(EREMOTEIO); // the chip waits for both address bytes
        reg = static_cast<uint16_t>(msg.buf[0] << 8 | msg.buf[1]);
        for (uint16_t i = 2; i < msg.len; ++i)
            HOST_GsvChip_Write(reg++, msg.buf[i]);
    }
    return static_cast<int>(pstXfer->nmsgs);
}

int i2c_ioctl(Dev& d, unsigned long request, void* arg)
{
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
        uintptr_t addr = reinterpret_cast<uintptr_t>(arg);
        if (addr > 0x7F)
            return fail(EINVAL);
        d.s32Slave = static_cast<int>(addr);
        return 0;
    }
    case I2C_RDWR:
        return i2c_rdwr(d, static_cast<const i2c_rdwr_ioctl_data*>(arg));
    default:
        return fail(ENOTTY);
    }
}

ssize_t i2c_write(const Dev& d, const uint8_t* p, size_t count)
{
    if (d.s32Slave < 0 || !chip_answers(d, static_cast<uint16_t>(d.s32Slave)) || count < 2)
        return fail(EREMOTEIO);
    uint16_t reg = static_cast<uint16_t>(p[0] << 8 | p[1]);
    for (size_t i = 2; i < count; ++i)
        HOST_GsvChip_Write(reg++, p[i]);
    return static_cast<ssize_t>(count);
}

// The plain file that stands for the device; the device exists only where
// the file does.
HOST_Fd open_stand_in(const char* boxPath, int flags)
{
    HOST_Fd fd(HOST_OpenFile(boxPath, flags & ~O_CREAT));
    if (!fd && errno == HOST_EFTYPE)
        errno = EACCES;
    return fd;
}

} // namespace

bool HOST_AvDevOwns(const char* boxPath)
{
    return i2c_bus(boxPath) >= 0 || strcmp(boxPath, "/dev/fb0") == 0 || strcmp(boxPath, "/dev/mmz_userdev") == 0;
}

int HOST_AvDevOpen(const char* boxPath, int flags)
{
    HOST_Fd file = open_stand_in(boxPath, flags);
    if (!file)
        return -1;
    Dev d{Kind::I2c, 0, 0, i2c_bus(boxPath), -1};
    if (strcmp(boxPath, "/dev/fb0") == 0)
        d.kind = Kind::Fb;
    else if (d.s32Bus < 0)
        d.kind = Kind::Mmz;
    // The graphics layer's descriptor is one of its surface, so that mapping
    // it maps the screen memory.
    HOST_Fd fd(d.kind == Kind::Fb ? HOST_FbOpen() : file.release());
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0)
        return -1;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
    std::lock_guard<std::mutex> lock(s_mutex);
    s_devs[fd.get()] = d;
    return fd.release();
}

bool HOST_AvDevIoctl(int fd, unsigned long request, void* arg, int* pRet)
{
    Kind kind;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        Dev* d = find_dev(fd);
        if (d == nullptr)
            return false;
        if (d->kind == Kind::I2c) {
            *pRet = i2c_ioctl(*d, request, arg);
            return true;
        }
        kind = d->kind;
    }
    *pRet = kind == Kind::Fb ? HOST_FbIoctl(request, arg) : HOST_MmzIoctl(request, arg);
    return true;
}

bool HOST_AvDevWrite(int fd, const void* pBuf, size_t count, ssize_t* pRet)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    Dev* d = find_dev(fd);
    if (d == nullptr)
        return false;
    if (d->kind != Kind::I2c || pBuf == nullptr)
        *pRet = fail(d->kind != Kind::I2c ? EINVAL : EFAULT);
    else
        *pRet = i2c_write(*d, static_cast<const uint8_t*>(pBuf), count);
    return true;
}

void HOST_AvDevClosed(int fd)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_devs.erase(fd);
}

int HOST_AvDevMake(void)
{
    for (const char* boxPath : {"/dev/i2c-0", "/dev/fb0", "/dev/mmz_userdev"}) {
        if (!HOST_Fd(HOST_OpenFile(boxPath, O_WRONLY | O_CREAT, 0644)))
            return -1;
    }
    return 0;
}

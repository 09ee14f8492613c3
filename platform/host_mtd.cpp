// Host layer: flash (MTD) devices (see host_mtd.h).
//
// The flash store opens every partition once at start and works on them from
// the start-up, the upgrade thread and the serial-number and MAC setters; one
// mutex guards the table of open flash descriptors and the pending fault. The
// geometry of a device is taken from the "/proc/mtd" text when it is opened,
// as the kernel would report it. A descriptor is recognised by number and by
// the file it refers to, so a number that the system closed without HOST_Close
// and reused for another file is never taken for flash.
#include "platform/host_mtd.h"

#include "platform/host_dev.h"
#include "platform/host_root.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mtd/mtd-user.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

const HOST_MTD_PART_S HOST_MTD_BOX_LAYOUT[] = {
    {"boot", 0x80000, 0x10000},   {"kernel", 0x300000, 0x10000}, {"rootfs", 0x700000, 0x10000},
    {"param", 0x100000, 0x10000}, {"app", 0x400000, 0x10000},
};
const int HOST_MTD_BOX_PARTS = sizeof HOST_MTD_BOX_LAYOUT / sizeof HOST_MTD_BOX_LAYOUT[0];

namespace {

constexpr size_t kChunk = 0x10000;

struct Flash {
    int s32Num;
    dev_t dev;
    ino_t ino;
    uint32_t u32Size;
    uint32_t u32EraseSize;
};

std::mutex s_mutex;
std::map<int, Flash> s_flash;
HOST_MTD_FAULT_E s_fault = HOST_MTD_FAULT_NONE;

bool take_fault(HOST_MTD_FAULT_E enFault)
{
    if (s_fault != enFault)
        return false;
    s_fault = HOST_MTD_FAULT_NONE;
    return true;
}

// The time a block erase takes on the chip, when a test asked for one: a
// box's flash spends most of an upgrade erasing. Not under s_mutex, which
// the chip's time is not.
void erase_time()
{
    constexpr long kMostMs = 10000;
    const long ms = std::min(atol(HOST_ReadRecord("flash_erase_ms").c_str()), kMostMs);
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Size and erase size of mtdN from the listing; false when it is not listed.
bool listed_geometry(int s32Num, uint32_t* pu32Size, uint32_t* pu32EraseSize)
{
    HOST_FILE_PTR fp(HOST_FOpen("/proc/mtd", "r"));
    if (fp == nullptr)
        return false;
    char line[160];
    bool found = false;
    while (!found && fgets(line, sizeof line, fp.get()) != nullptr) {
        int num = -1;
        unsigned int size = 0;
        unsigned int esize = 0;
        found = sscanf(line, "mtd%d: %x %x", &num, &size, &esize) == 3 && num == s32Num;
        if (found) {
            *pu32Size = size;
            *pu32EraseSize = esize;
        }
    }
    return found;
}

// The flash behind `fd`, when it is one; the caller holds s_mutex.
const Flash* find_flash(int fd)
{
    return HOST_FindDescriptor(s_flash, fd);
}

int fill(int fd, off_t offset, size_t count, uint8_t value)
{
    std::vector<uint8_t> block(std::min(count, kChunk), value);
    while (count > 0) {
        size_t n = std::min(count, block.size());
        if (pwrite(fd, block.data(), n, offset) != static_cast<ssize_t>(n))
            return -1;
        offset += static_cast<off_t>(n);
        count -= n;
    }
    return 0;
}

int flash_erase(int fd, const Flash& flash, const erase_info_user* pstErase)
{
    if (pstErase == nullptr) {
        errno = EFAULT;
        return -1;
    }
    uint64_t end = uint64_t{pstErase->start} + pstErase->length;
    if (pstErase->length == 0 || pstErase->start % flash.u32EraseSize != 0 ||
        pstErase->length % flash.u32EraseSize != 0 || end > flash.u32Size) {
        errno = EINVAL;
        return -1;
    }
    if (take_fault(HOST_MTD_FAULT_ERASE)) {
        errno = EIO;
        return -1;
    }
    char line[64];
    snprintf(line, sizeof line, "mtd%d erase 0x%x 0x%x", flash.s32Num, pstErase->start, pstErase->length);
    HOST_Record("flash.log", line);
    if (take_fault(HOST_MTD_FAULT_WORN_BLOCK))
        return 0;
    return fill(fd, pstErase->start, pstErase->length, 0xFF);
}

int flash_ioctl(int fd, const Flash& flash, unsigned long request, void* arg)
{
    switch (request) {
    case MEMGETINFO: {
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = flash.u32Size;
        info.erasesize = flash.u32EraseSize;
        info.writesize = 1;
        memcpy(arg, &info, sizeof info);
        return 0;
    }
    case MEMERASE:
        return flash_erase(fd, flash, static_cast<const erase_info_user*>(arg));
    default:
        errno = ENOTTY;
        return -1;
    }
}

// Writes `count` bytes at `offset` as flash does: each byte is ANDed in.
ssize_t flash_write(int fd, const Flash& flash, const uint8_t* data, size_t count, off_t offset)
{
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (static_cast<uint64_t>(offset) >= flash.u32Size) {
        errno = ENOSPC;
        return -1;
    }
    if (take_fault(HOST_MTD_FAULT_WRITE)) {
        errno = EIO;
        return -1;
    }
    // No more than `count`, so it fits a size_t.
    count = static_cast<size_t>(std::min<uint64_t>(count, flash.u32Size - static_cast<uint64_t>(offset)));
    std::vector<uint8_t> cells(count, 0xFF);
    ssize_t got = pread(fd, cells.data(), count, offset);
    if (got < 0)
        return -1;
    for (size_t i = 0; i < count; ++i)
        cells[i] &= data[i];
    return pwrite(fd, cells.data(), count, offset);
}

// A fresh plain file at a box path: what was there (a file or a link) is
// removed first, never written through.
int create_plain(const std::string& boxPath)
{
    std::string path = HOST_Path(boxPath.c_str());
    if (path.empty() || (unlink(path.c_str()) != 0 && errno != ENOENT))
        return -1;
    return HOST_OpenFile(boxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
}

} // namespace

int HOST_MtdMake(const HOST_MTD_PART_S* pstParts, int s32Count)
{
    std::string text = "dev:    size   erasesize  name\n";
    for (int i = 0; i < s32Count; ++i) {
        char line[96];
        snprintf(line, sizeof line, "mtd%d: %08x %08x \"%s\"\n", i, pstParts[i].u32Size, pstParts[i].u32EraseSize,
                 pstParts[i].pszName);
        text += line;
        int fd = create_plain("/dev/mtd" + std::to_string(i));
        if (fd < 0)
            return -1;
        int ret = fill(fd, 0, pstParts[i].u32Size, 0xFF);
        close(fd);
        if (ret != 0)
            return -1;
    }
    int fd = create_plain("/proc/mtd");
    if (fd < 0)
        return -1;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok ? 0 : -1;
}

bool HOST_MtdIsDevice(const char* boxPath)
{
    constexpr size_t kPrefix = sizeof "/dev/mtd" - 1;
    if (strncmp(boxPath, "/dev/mtd", kPrefix) != 0)
        return false;
    const char* num = boxPath + kPrefix;
    size_t len = strlen(num);
    return len > 0 && len <= 3 && strspn(num, "0123456789") == len;
}

int HOST_MtdAttach(const char* boxPath, int fd)
{
    Flash flash{};
    flash.s32Num = atoi(boxPath + sizeof "/dev/mtd" - 1);
    struct stat st {};
    int err = 0;
    if (!listed_geometry(flash.s32Num, &flash.u32Size, &flash.u32EraseSize))
        err = ENXIO;
    else if (flash.u32EraseSize == 0 || flash.u32Size == 0 || flash.u32Size % flash.u32EraseSize != 0)
        err = EINVAL;
    else if (fstat(fd, &st) != 0)
        err = errno;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    flash.dev = st.st_dev;
    flash.ino = st.st_ino;
    std::lock_guard<std::mutex> lock(s_mutex);
    s_flash[fd] = flash;
    return 0;
}

bool HOST_MtdIoctl(int fd, unsigned long request, void* arg, int* ps32Ret)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        const Flash* flash = find_flash(fd);
        if (flash == nullptr)
            return false;
        *ps32Ret = flash_ioctl(fd, *flash, request, arg);
    }
    if (request == MEMERASE && *ps32Ret == 0)
        erase_time();
    return true;
}

void HOST_MtdForget(int fd)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_flash.erase(fd);
}

ssize_t HOST_Pwrite(int fd, const void* pBuf, size_t count, off_t offset)
{
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        const Flash* flash = find_flash(fd);
        if (flash != nullptr)
            return flash_write(fd, *flash, static_cast<const uint8_t*>(pBuf), count, offset);
    }
    // Not flash: a FIFO or a terminal may block, so the lock is not held.
    return pwrite(fd, pBuf, count, offset);
}

void HOST_MtdFailNext(HOST_MTD_FAULT_E enFault)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_fault = enFault;
}

// The flash store (see flash.h).
//
// Threads: the start-up opens the store (FlashInit, through ImageInit) before
// any service thread runs; afterwards the serial-number and MAC operations,
// the image check and the upgrade writer read and write it, each holding
// g_ParamMutex, which keeps the shared selection to one caller at a time.
// FlashGetStartAddrByName only reads the table. The written-bytes counter is
// raised by the upgrade writer and read by the web bridge for the progress.
// Owns: one descriptor per listed partition, open from FlashInit to
// FlashDestroy, and per call the block buffers of the operation.
//
// Flash can only clear bits, and a worn block may report an erase it did not
// do; so every block that is erased or written is read back and compared, and
// only then does the operation count as done.
#include "system/flash.h"

#include "core/main_log.h"
#include "platform/host_dev.h"
#include "platform/host_mtd.h"
#include "platform/host_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mtd/mtd-user.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

MtdInfo_S g_stMtdTable[MTD_TABLE_SLOTS];

namespace {

int s_s32Count = 0;
int s_s32SelFd = -1;
uint32_t s_u32SelStart = 0;
uint32_t s_u32SelSize = 0;
uint32_t g_mtd_esize = 0;
std::atomic<uint32_t> s_u32WriteCount{0};

// An erased block of a JFFS2 file system begins with this clean-marker node
// (magic 0x1985, node type 0x2003, total length 12, header CRC).
constexpr uint8_t kCleanMarker[12] = {0x85, 0x19, 0x03, 0x20, 0x0C, 0x00, 0x00, 0x00, 0xB1, 0xB0, 0x1E, 0xE4};

using Block = std::unique_ptr<uint8_t[]>;

Block alloc_block(uint32_t u32Size)
{
    return Block(new (std::nothrow) uint8_t[u32Size]);
}

void clear_slot(MtdInfo_S* pstInfo)
{
    *pstInfo = MtdInfo_S{};
    pstInfo->fd = -1;
}

void select_entry(const MtdInfo_S& stInfo)
{
    s_s32SelFd = stInfo.fd;
    s_u32SelStart = stInfo.u32Start;
    s_u32SelSize = stInfo.u32Size;
    g_mtd_esize = stInfo.u32EraseSize;
}

const MtdInfo_S* find_by_name(const char* pszName)
{
    for (int i = 0; i < s_s32Count; ++i) {
        MAIN_Log_Printf("[%s]: %s: i %d mtdname %s sectname %s\n", "FlashGetStartAddrByName", i, pszName,
                        g_stMtdTable[i].azName);
        if (strcmp(pszName, g_stMtdTable[i].azName) == 0)
            return &g_stMtdTable[i];
    }
    return nullptr;
}

// Block I/O on the selected partition at a position within it.
bool read_at(void* pBuf, uint32_t u32Len, uint32_t u32Pos)
{
    return pread(s_s32SelFd, pBuf, u32Len, u32Pos) == static_cast<ssize_t>(u32Len);
}

bool write_at(const void* pBuf, uint32_t u32Len, uint32_t u32Pos)
{
    return HOST_Pwrite(s_s32SelFd, pBuf, u32Len, u32Pos) == static_cast<ssize_t>(u32Len);
}

bool erase_at(uint32_t u32Pos)
{
    erase_info_user stErase{u32Pos, g_mtd_esize};
    return HOST_Ioctl(s_s32SelFd, MEMERASE, &stErase) == 0;
}

// Reads the block at `u32Pos` back into `pScratch` and compares it with what
// it must hold now.
bool verify_at(const char* pszFunc, const uint8_t* pExpect, uint8_t* pScratch, uint32_t u32Pos)
{
    if (read_at(pScratch, g_mtd_esize, u32Pos) && memcmp(pScratch, pExpect, g_mtd_esize) == 0)
        return true;
    MAIN_Log_Printf("[%s]: %s: read back differs at %x\n", pszFunc, s_u32SelStart + u32Pos);
    return false;
}

// Erases the block at `u32Pos`, writes the first `u32Len` bytes of `pBlock`
// and checks that the block now reads as `pBlock` (its tail erased).
bool rewrite_block(const char* pszFunc, uint32_t u32Pos, const uint8_t* pBlock, uint32_t u32Len, uint8_t* pScratch)
{
    if (!erase_at(u32Pos)) {
        perror("erase mtd");
        return false;
    }
    if (u32Len > 0 && !write_at(pBlock, u32Len, u32Pos)) {
        perror("write mtd");
        return false;
    }
    return verify_at(pszFunc, pBlock, pScratch, u32Pos);
}

bool is_empty_block(const uint8_t* pBlock, uint32_t u32Len)
{
    if (u32Len < sizeof kCleanMarker)
        return std::all_of(pBlock, pBlock + u32Len, [](uint8_t b) { return b == 0xFF; });
    bool bHead = memcmp(pBlock, kCleanMarker, sizeof kCleanMarker) == 0 ||
                 std::all_of(pBlock, pBlock + sizeof kCleanMarker, [](uint8_t b) { return b == 0xFF; });
    return bHead && std::all_of(pBlock + sizeof kCleanMarker, pBlock + u32Len, [](uint8_t b) { return b == 0xFF; });
}

// Fills `u32Len` bytes of the data that goes to partition position `u32Pos`;
// false when they cannot be had (it has logged why).
using BlockSource = std::function<bool(uint8_t* pDst, uint32_t u32Pos, uint32_t u32Len)>;

// Writes `u32Len` bytes from the source at the start of the partition, erases
// the rest of it and checks every block. With `bCount` each block raises the
// written-bytes counter by one erase size.
int erase_and_write(const char* pszFunc, const MtdInfo_S& stInfo, uint32_t u32Len, const BlockSource& source,
                    bool bCount)
{
    if (FlashSelectByAddr(stInfo.u32Start) != 0 || s_u32SelStart != stInfo.u32Start)
        return -1;
    const uint32_t esize = g_mtd_esize;
    Block flash = alloc_block(esize);
    Block data = alloc_block(esize);
    if (data == nullptr)
        MAIN_Log_Printf("[%s]: malloc data_file Failed!");
    Block empty = alloc_block(esize);
    if (empty == nullptr)
        MAIN_Log_Printf("[%s]: malloc data_empty Failed!");
    Block back = alloc_block(esize);
    if (flash == nullptr || data == nullptr || empty == nullptr || back == nullptr)
        return -1;
    memset(empty.get(), 0xFF, esize);

    const uint32_t dataBlocks = static_cast<uint32_t>((uint64_t{u32Len} + esize - 1) / esize);
    for (uint32_t i = 0; i < dataBlocks; ++i) {
        uint32_t pos = i * esize;
        uint32_t n = std::min(esize, u32Len - pos);
        if (!read_at(flash.get(), n, pos)) {
            perror("read mtd");
            return -1;
        }
        // The tail of the last block is erased: what it must read back as.
        memset(data.get(), 0xFF, esize);
        if (!source(data.get(), pos, n))
            return -1;
        if (memcmp(data.get(), flash.get(), n) == 0)
            MAIN_Log_Printf("[%s]: same1,rw_offset %llx\n", static_cast<unsigned long long>(pos));
        MAIN_Log_Printf("[%s]: start:%x,length:%x\n", pos, esize);
        if (!rewrite_block(pszFunc, pos, data.get(), n, back.get()))
            return -1;
        if (bCount)
            s_u32WriteCount += esize;
    }

    MAIN_Log_Printf("[%s]: %s: empty space %x\n", pszFunc, stInfo.u32Size - u32Len);
    const uint32_t allBlocks = static_cast<uint32_t>((uint64_t{stInfo.u32Size} + esize - 1) / esize);
    for (uint32_t i = dataBlocks; i < allBlocks; ++i) {
        uint32_t pos = i * esize;
        if (read_at(flash.get(), esize, pos) && is_empty_block(flash.get(), esize))
            MAIN_Log_Printf("[%s]: same2,rw_offset %llx\n", static_cast<unsigned long long>(pos));
        MAIN_Log_Printf("[%s]: start:%x,length:%x\n", pos, esize);
        if (!rewrite_block(pszFunc, pos, empty.get(), 0, back.get()))
            return -1;
        if (bCount)
            s_u32WriteCount += esize;
    }
    return 0;
}

} // namespace

int FlashInit(void)
{
    // A second start closes what the first one opened.
    FlashDestroy();
    HOST_FILE_PTR fp(HOST_FOpen("/proc/mtd", "r"));
    if (fp == nullptr)
        return 0;
    for (MtdInfo_S& stInfo : g_stMtdTable)
        clear_slot(&stInfo);
    s_s32Count = 0;
    char line[128];
    if (fgets(line, sizeof line, fp.get()) == nullptr || strstr(line, "dev:") == nullptr)
        return -1;

    uint32_t u32Flat = 0;
    while (s_s32Count < MTD_TABLE_SLOTS && fgets(line, sizeof line, fp.get()) != nullptr) {
        if (strstr(line, "mtd") == nullptr)
            break;
        MtdInfo_S stInfo;
        clear_slot(&stInfo);
        unsigned int size = 0;
        unsigned int esize = 0;
        if (sscanf(line, "mtd%d: %x %x \"%31[^\"]", &stInfo.s32MtdNum, &size, &esize, stInfo.azName) != 4)
            break;
        if (size < MTD_PART_MIN || size > MTD_FLAT_MAX)
            break;
        // Every write works in whole erase blocks: a partition must be made of them.
        if (esize == 0 || size % esize != 0)
            break;
        stInfo.u32Start = u32Flat;
        stInfo.u32Size = size;
        stInfo.u32EraseSize = esize;
        snprintf(stInfo.azPath, sizeof stInfo.azPath, "/dev/mtd%d", stInfo.s32MtdNum);
        stInfo.fd = HOST_Open(stInfo.azPath, O_RDWR | O_DSYNC);
        if (stInfo.fd < 0) {
            MAIN_Log_Printf("[%s]: Open %s error", stInfo.azPath);
            break;
        }
        MAIN_Log_Printf("[%s]: mtd%d,start:%x,size:%x,esize:%x name:%s\n", stInfo.s32MtdNum, stInfo.u32Start, size,
                        esize, stInfo.azName);
        g_mtd_esize = std::max(g_mtd_esize, stInfo.u32EraseSize);
        g_stMtdTable[s_s32Count++] = stInfo;
        u32Flat += size;
    }
    return 0;
}

int FlashDestroy(void)
{
    for (int i = 0; i < s_s32Count; ++i) {
        if (g_stMtdTable[i].fd >= 0)
            HOST_Close(g_stMtdTable[i].fd);
        g_stMtdTable[i].fd = -1;
    }
    s_u32SelStart = 0;
    s_u32SelSize = 0;
    s_s32SelFd = -1;
    g_mtd_esize = 0;
    return 0;
}

int FlashSelectByAddr(uint32_t u32Addr)
{
    if (u32Addr > MTD_FLAT_MAX)
        return -1;
    for (int i = 0; i < s_s32Count; ++i) {
        const MtdInfo_S& stInfo = g_stMtdTable[i];
        if (stInfo.u32Start <= u32Addr && u32Addr < uint64_t{stInfo.u32Start} + stInfo.u32Size) {
            select_entry(stInfo);
            return 0;
        }
    }
    return -1;
}

int FlashGetStartAddrByName(const char* pszName, uint32_t* pu32Start, uint32_t* pu32Size)
{
    const MtdInfo_S* pstInfo = pszName != nullptr ? find_by_name(pszName) : nullptr;
    if (pstInfo == nullptr)
        return -1;
    *pu32Start = pstInfo->u32Start;
    *pu32Size = pstInfo->u32Size;
    return 0;
}

int FlashRead(void* pBuf, uint32_t u32Addr, uint32_t u32Len)
{
    if (FlashSelectByAddr(u32Addr) != 0) {
        MAIN_Log_Printf("[%s]: Invalid Addr: %x\n", u32Addr);
        return -1;
    }
    uint32_t u32Off = u32Addr - s_u32SelStart;
    // A read past the end of the partition would come up short on the device.
    if (u32Len > INT_MAX || uint64_t{u32Off} + u32Len > s_u32SelSize || !read_at(pBuf, u32Len, u32Off)) {
        MAIN_Log_Printf("[%s]: FlashRead Error\n");
        return -1;
    }
    return static_cast<int>(u32Len);
}

int FlashWrite(const void* pData, uint32_t u32Addr, uint32_t u32Count)
{
    MAIN_Log_Printf("[%s]: addr:%X  cnt:%X\n", u32Addr, u32Count);
    if (FlashSelectByAddr(u32Addr) != 0) {
        MAIN_Log_Printf("[%s]: Invalid Addr: %x\n", u32Addr);
        return -1;
    }
    const uint32_t u32Off = u32Addr - s_u32SelStart;
    const uint32_t esize = g_mtd_esize;
    if (u32Off % esize != 0) {
        MAIN_Log_Printf("[%s]: offset 0x%llx  Doesn't Alias 0x%x %s\n", static_cast<unsigned long long>(u32Off), esize,
                        "FlashWrite");
        return -1;
    }
    // Refused before any block changes: a write must not end half done at the
    // partition's end.
    if (uint64_t{u32Off} + u32Count > s_u32SelSize) {
        MAIN_Log_Printf("[%s]: Invalid Addr: %x\n", u32Addr + u32Count);
        return -1;
    }
    Block block = alloc_block(esize);
    Block back = alloc_block(esize);
    if (block == nullptr || back == nullptr) {
        MAIN_Log_Printf("[%s]: malloc Failed!");
        return -1;
    }
    const uint8_t* pu8Data = static_cast<const uint8_t*>(pData);
    const uint32_t blocks = static_cast<uint32_t>((uint64_t{u32Count} + esize - 1) / esize);
    for (uint32_t i = 0; i < blocks; ++i) {
        uint32_t pos = u32Off + i * esize;
        uint32_t n = std::min(esize, u32Count - i * esize);
        if (!read_at(block.get(), esize, pos)) {
            MAIN_Log_Printf("[%s]: FlashRead Error\n");
            perror("read mtd");
            return -1;
        }
        if (memcmp(block.get(), pu8Data + i * esize, n) == 0)
            continue;
        memcpy(block.get(), pu8Data + i * esize, n);
        if (!erase_at(pos)) {
            MAIN_Log_Printf("[%s]: Mem Erase Failed\n");
            perror("erase mtd");
            return -1;
        }
        if (!write_at(block.get(), esize, pos)) {
            MAIN_Log_Printf("[%s]: FlashWrite Error\n");
            perror("write mtd");
            return -1;
        }
        if (!verify_at("FlashWrite", block.get(), back.get(), pos))
            return -1;
    }
    return 0;
}

int FlashEraseAndWrite(const char* pszName, const void* pData, uint32_t u32Len)
{
    const MtdInfo_S* pstInfo = pszName != nullptr ? find_by_name(pszName) : nullptr;
    if (pstInfo == nullptr)
        return -1;
    MAIN_Log_Printf("[%s]: mtd name %s, start addr %x, mtdsize %x\n", pszName, pstInfo->u32Start, pstInfo->u32Size);
    if (u32Len > pstInfo->u32Size) {
        MAIN_Log_Printf("[%s]: %s: buflen %x over mtd size %x\n", "FlashEraseAndWrite", u32Len, pstInfo->u32Size);
        return -1;
    }
    const uint8_t* pu8Data = static_cast<const uint8_t*>(pData);
    return erase_and_write(
        "FlashEraseAndWrite", *pstInfo, u32Len,
        [pu8Data](uint8_t* pDst, uint32_t u32Pos, uint32_t n) {
            memcpy(pDst, pu8Data + u32Pos, n);
            return true;
        },
        false);
}

int FlashEraseAndWriteByFile(const char* pszName, uint32_t u32FileOffset, uint32_t u32Len, const char* pszPath)
{
    HOST_Fd fd(pszPath != nullptr ? HOST_OpenFile(pszPath, O_RDONLY) : -1);
    if (!fd) {
        MAIN_Log_Printf("[%s]: FlashWriteByFile fopen failed!\n");
        return -1;
    }
    return FlashEraseAndWriteByFd(pszName, u32FileOffset, u32Len, fd.get());
}

int FlashEraseAndWriteByFd(const char* pszName, uint32_t u32FileOffset, uint32_t u32Len, int fd)
{
    return FlashEraseAndWriteByFdHead(pszName, u32FileOffset, u32Len, fd, nullptr, 0);
}

int FlashEraseAndWriteByFdHead(const char* pszName, uint32_t u32FileOffset, uint32_t u32Len, int fd,
                               const uint8_t* pu8Head, uint32_t u32HeadLen)
{
    u32HeadLen = pu8Head != nullptr ? std::min(u32HeadLen, u32Len) : 0;
    const MtdInfo_S* pstInfo = pszName != nullptr ? find_by_name(pszName) : nullptr;
    if (pstInfo == nullptr)
        return -1;
    MAIN_Log_Printf("[%s]: mtd name %s, start addr %x, mtdsize %x, buflen %x\n", pszName, pstInfo->u32Start,
                    pstInfo->u32Size, u32Len);
    MAIN_Log_Printf("[%s]: g_mtd_esize %x\n", g_mtd_esize);
    if (u32Len > pstInfo->u32Size) {
        MAIN_Log_Printf("[%s]: %s: buflen %x over mtd size %x\n", "FlashEraseAndWriteByFile", u32Len, pstInfo->u32Size);
        return -1;
    }
    // A file that cannot give every byte is refused before the partition is
    // touched, rather than leaving it half written.
    struct stat st {};
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < uint64_t{u32FileOffset} + u32Len) {
        MAIN_Log_Printf("[%s]: File Read Error\n");
        return -1;
    }
    // Positioned reads: the descriptor's own offset is left alone.
    return erase_and_write(
        "FlashEraseAndWriteByFile", *pstInfo, u32Len,
        [fd, u32FileOffset, pu8Head, u32HeadLen](uint8_t* pDst, uint32_t u32Pos, uint32_t n) {
            ssize_t got = pread(fd, pDst, n, static_cast<off_t>(u32FileOffset) + u32Pos);
            if (got == static_cast<ssize_t>(n)) {
                if (u32Pos < u32HeadLen)
                    memcpy(pDst, pu8Head + u32Pos, std::min(n, u32HeadLen - u32Pos));
                return true;
            }
            MAIN_Log_Printf("[%s]: File Read Error\n");
            MAIN_Log_Printf("[%s]: ret %d length %d\n", static_cast<int>(got), static_cast<int>(n));
            perror("read File");
            return false;
        },
        true);
}

int FlashGetEraseSize(uint32_t* pu32Size)
{
    *pu32Size = g_mtd_esize;
    return 0;
}

int FlashResetWriteCount(void)
{
    s_u32WriteCount = 0;
    return 0;
}

int FlashGetWriteCount(uint32_t* pu32Count)
{
    *pu32Count = s_u32WriteCount;
    return 0;
}

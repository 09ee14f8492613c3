// The flash store: one flat address space over the flash partitions that
// "/proc/mtd" lists, laid end to end in its order from address 0.
//
// Reads, in-place rewrites and partition writes select their partition in a
// selection shared by all operations, so every caller of FlashRead, FlashWrite
// and the two erase-and-write operations holds g_ParamMutex (system/image.h)
// around the call. Every write is read back and compared before it counts as
// done. All operations return 0 on success and -1 on failure unless said.
#pragma once

#include <cstdint>

constexpr int MTD_TABLE_SLOTS = 10;
// A flat address above this is never valid; it also bounds a partition's size.
constexpr uint32_t MTD_FLAT_MAX = 0x2000000;
constexpr uint32_t MTD_PART_MIN = 0x10000;

struct MtdInfo_S {
    int fd;            // -1 when closed
    int s32MtdNum;     // the N of "/dev/mtdN"
    uint32_t u32Start; // flat start address
    uint32_t u32Size;  // bytes
    uint32_t u32EraseSize;
    char azName[32];
    char azPath[32];
};

extern MtdInfo_S g_stMtdTable[MTD_TABLE_SLOTS];

int FlashInit(void);
int FlashDestroy(void);
int FlashSelectByAddr(uint32_t u32Addr);
int FlashGetStartAddrByName(const char* pszName, uint32_t* pu32Start, uint32_t* pu32Size);
// Returns the length when every byte was read, else -1.
int FlashRead(void* pBuf, uint32_t u32Addr, uint32_t u32Len);
int FlashWrite(const void* pData, uint32_t u32Addr, uint32_t u32Count);
int FlashEraseAndWrite(const char* pszName, const void* pData, uint32_t u32Len);
int FlashEraseAndWriteByFile(const char* pszName, uint32_t u32FileOffset, uint32_t u32Len, const char* pszPath);
// The same from a file the caller holds open (read with pread, its offset
// left alone): the file that was checked is the file that is written.
int FlashEraseAndWriteByFd(const char* pszName, uint32_t u32FileOffset, uint32_t u32Len, int fd);
// The same, with the first `u32HeadLen` bytes (at most `u32Len`) taken from
// `pu8Head` in place of the file's: what the partition is to hold is written
// in one pass, never the file's bytes first.
int FlashEraseAndWriteByFdHead(const char* pszName, uint32_t u32FileOffset, uint32_t u32Len, int fd,
                               const uint8_t* pu8Head, uint32_t u32HeadLen);
int FlashGetEraseSize(uint32_t* pu32Size);
int FlashResetWriteCount(void);
int FlashGetWriteCount(uint32_t* pu32Count);

// Host layer: flash (MTD) devices.
//
// On the box the flash partitions are the character devices "/dev/mtdN" that
// the kernel lists in "/proc/mtd": a header line containing "dev:", then one
// line per partition, `mtdN: SIZE ERASESIZE "NAME"` with the sizes in hex. On
// a PC both are plain files below the run root: the listing is a text and each
// device a file as large as its partition. HOST_Open hands such a device out
// only when it is a plain file (no link is followed) that the listing names;
// the stand-in then plays the flash chip:
//  - MEMGETINFO reports the size and erase size that the listing gives;
//  - MEMERASE sets whole, aligned erase blocks to 0xFF and records each call
//    in "$RX_ROOT/.host/flash.log" ("mtdN erase START LENGTH", in hex), so a
//    test sees which blocks were erased;
//  - HOST_Pwrite can only clear bits (each byte becomes old AND new), as on NOR
//    flash or NAND without ECC: a write over a block that was not erased leaves
//    a mix of both, which only a read-back shows;
//  - an erase returns at once, or after the number of milliseconds (at most
//    10000) that "$RX_ROOT/.host/flash_erase_ms" holds, read at each erase:
//    a test makes an upgrade's write last as long as on the box's chip.
// Reads are plain read()/pread() of the file. Any other ioctl is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct HOST_MTD_PART_S {
    const char* pszName;
    uint32_t u32Size;
    uint32_t u32EraseSize;
};

// The partitions of the box, in flash order ("param" holds the parameter
// record); rx_mkroot lays them out.
extern const HOST_MTD_PART_S HOST_MTD_BOX_LAYOUT[];
extern const int HOST_MTD_BOX_PARTS;

// Writes "/proc/mtd" for the partitions, mtd0 first, and makes each device an
// erased (all 0xFF) file of its size, replacing what was there. Returns 0 or -1.
int HOST_MtdMake(const HOST_MTD_PART_S* pstParts, int s32Count);

// pwrite() on a descriptor from HOST_Open. On a flash device the write stays
// inside the partition (ENOSPC at its end) and can only clear bits.
ssize_t HOST_Pwrite(int fd, const void* pBuf, size_t count, off_t offset);

// Faults a test can make the flash show once, on the next matching operation.
enum HOST_MTD_FAULT_E {
    HOST_MTD_FAULT_NONE = 0,
    HOST_MTD_FAULT_ERASE,      // MEMERASE fails with EIO, nothing erased
    HOST_MTD_FAULT_WRITE,      // the write fails with EIO, nothing written
    HOST_MTD_FAULT_WORN_BLOCK, // MEMERASE reports success but the block keeps its bits
};
void HOST_MtdFailNext(HOST_MTD_FAULT_E enFault);

// Hooks of HOST_Open, HOST_Ioctl and HOST_Close (host_dev.cpp). HOST_Open
// opens a flash device as a stand-in (a plain file, no link followed), then
// HOST_MtdAttach takes its geometry from the listing; on failure it closes
// `fd` and returns -1 (ENXIO: not listed).
bool HOST_MtdIsDevice(const char* boxPath);
int HOST_MtdAttach(const char* boxPath, int fd);
// True when `fd` is a flash device; its result is then in *ps32Ret.
bool HOST_MtdIoctl(int fd, unsigned long request, void* arg, int* ps32Ret);
void HOST_MtdForget(int fd);

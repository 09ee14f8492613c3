// Host layer: the devices around the media chips.
//
//  - "/dev/i2c-<n>": the I2C buses. The HDMI transceiver chip sits on bus 0
//    at 0x58 (platform/chipkit/gsv_chip.h); nothing else answers. I2C_SLAVE
//    (and I2C_SLAVE_FORCE) choose the slave of the descriptor; I2C_RDWR runs
//    combined transfers (a write of a 16-bit register address, page first,
//    then reads from it); HOST_Write sends a register address followed by
//    data bytes. A slave that does not answer fails with EREMOTEIO.
//  - "/dev/fb0": the graphics layer over the video (platform/media/host_board.h):
//    an in-memory ARGB1555 surface; the descriptor handed out maps it.
//  - "/dev/mmz_userdev": the media-memory allocator (platform/media/host_board.h).
// Each is a plain file under the run root that must be there (rx_mkroot makes
// them) and is opened without following a link; its requests are carried out
// here and never reach a device of the machine.
//
// HOST_Open, HOST_Ioctl, HOST_Write and HOST_Close (host_dev.h) hand these
// paths and descriptors to the functions below.
#pragma once

#include <cstddef>
#include <sys/types.h>

bool HOST_AvDevOwns(const char* boxPath);
// open(2) of such a device; -1 with errno (EACCES for anything but a plain file).
int HOST_AvDevOpen(const char* boxPath, int flags);
// When `fd` is such a device, carries the request out, puts its result in
// *pRet and returns true; otherwise returns false.
bool HOST_AvDevIoctl(int fd, unsigned long request, void* arg, int* pRet);
bool HOST_AvDevWrite(int fd, const void* pBuf, size_t count, ssize_t* pRet);
void HOST_AvDevClosed(int fd);

// Creates the stand-in files of these devices where they are missing: bus 0,
// the graphics layer and the media memory. 0 or -1.
int HOST_AvDevMake(void);

// Host layer: devices.
//
// The system opens its devices by their box paths through HOST_Open and talks
// to them with HOST_Ioctl and HOST_Close, exactly as it would with open(),
// ioctl() and close() on the box. On a PC the paths lie under the run root:
//  - "/dev/mem" is a sparse plain file standing for the physical address space;
//    mmap() of a page at its physical address works as on the box, tests read
//    back register writes and script input pins with pread()/pwrite();
//  - "/dev/watchdog" is a plain file whose presence means "the board has a
//    watchdog"; its ioctls are kept by the stand-in below, which writes its
//    state to "$RX_ROOT/.host/watchdog" and records what a reset of the board
//    would be in "$RX_ROOT/.host/board_resets";
//  - "/dev/mtdN" are the flash partitions listed in "/proc/mtd" (host_mtd.h);
//  - the UARTs, the input devices and the console: see host_tty.h;
//  - the I2C buses, the graphics layer and the media memory: see host_avdev.h;
//  - any other path (a FIFO, a sysfs file) is opened under the root as a
//    regular file or FIFO with HOST_OpenSpecial (see host_root.h).
// The register space and the watchdog must be plain files: a link to a real
// device is refused, so nothing here can reach the machine's own hardware.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

int HOST_Open(const char* boxPath, int flags, mode_t mode = 0);
int HOST_Ioctl(int fd, unsigned long request, void* arg);
int HOST_Close(int fd);
// A descriptor from HOST_Open, closed with HOST_Close when it goes.
class HOST_DevFd {
  public:
    explicit HOST_DevFd(int fd = -1) : fd_(fd) {}
    ~HOST_DevFd()
    {
        if (fd_ >= 0)
            HOST_Close(fd_);
    }
    HOST_DevFd(HOST_DevFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HOST_DevFd(const HOST_DevFd&) = delete;
    HOST_DevFd& operator=(const HOST_DevFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_;
};

// For the device stand-ins: the record a map keeps for a descriptor (a record
// with the `dev` and `ino` of the file it was opened on), found only while the
// descriptor still names that file. A number closed behind the host layer's
// back and reused names another file: its record is dropped. The caller holds
// the map's mutex.
template <typename Map> typename Map::mapped_type* HOST_FindDescriptor(Map& map, int fd)
{
    auto it = map.find(fd);
    if (it == map.end())
        return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_dev != it->second.dev || st.st_ino != it->second.ino) {
        map.erase(it);
        return nullptr;
    }
    return &it->second;
}

// write(2), as the I2C buses take their register writes.
ssize_t HOST_Write(int fd, const void* pBuf, size_t count);

// The front panel's stand-ins, as a board has them from the factory: the
// IR receiver "/dev/Hi_IR" (a FIFO into which tests write its 12-byte key
// records; its one driver request is recorded in "$RX_ROOT/.host/ir"), the
// power LED's blink attributes "delay_on" and "delay_off" (plain files), and
// the key lines in the register space released (1): a zero data bit would
// read as a key held down. Existing files are kept. 0, or -1 with errno.
int HOST_PanelMake(void);

// What the watchdog stand-in holds; tests read it through this or the file.
struct HOST_WDT_STATE_S {
    int bOpen;
    int s32Timeout;   // seconds, 0 until set
    int bEnabled;
    long s64Feeds;
    int s32Opens;
};
HOST_WDT_STATE_S HOST_WdtState();

// Makes the next watchdog ioctl with `request` fail with EIO (tests).
void HOST_WdtFailNext(unsigned long request);

// The lines of "$RX_ROOT/.host/board_resets": each a reset the board would do.
std::string HOST_BoardResets();

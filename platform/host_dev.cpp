// Host layer: devices (see host_dev.h).
//
// The watchdog stand-in is driven from the main loop (a feed every 10 ms), the
// control-protocol thread, the upgrade thread and the web bridge; one mutex
// guards its state. Its state file stays open while the watchdog is open and
// is written only where something changed: the whole line on a change of the
// settings, only the feed count (which comes last) on a feed, one pwrite()
// for each of the 100 feeds a second.
#include "platform/host_dev.h"

#include "platform/host_avdev.h"
#include "platform/host_mtd.h"
#include "platform/host_reset.h"
#include "platform/host_root.h"
#include "platform/host_tty.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <string>
#include <utility>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex s_mutex;
int s_wdtFd = -1;
HOST_WDT_STATE_S s_wdt{};
unsigned long s_failNext = 0;

// The IR receiver's descriptor, whose driver requests are only recorded.
int s_irFd = -1;
constexpr const char kIrDevice[] = "/dev/Hi_IR";

HOST_Fd s_stateFd;   // the state file, while the watchdog is open
off_t s_feedsAt = 0; // where the feed count stands in it

void write_wdt_state()
{
    char text[160];
    int head = snprintf(text, sizeof text, "open=%d timeout=%d enabled=%d opens=%d feeds=", s_wdt.bOpen,
                        s_wdt.s32Timeout, s_wdt.bEnabled, s_wdt.s32Opens);
    int n = head + snprintf(text + head, sizeof text - static_cast<size_t>(head), "%ld\n", s_wdt.s64Feeds);
    if (!s_stateFd)
        s_stateFd = HOST_Fd(HOST_OpenRecord("watchdog", O_WRONLY | O_CREAT));
    if (s_stateFd && pwrite(s_stateFd.get(), text, static_cast<size_t>(n), 0) == n)
        (void)ftruncate(s_stateFd.get(), n);
    s_feedsAt = head;
}

// The count only grows, so its new digits never leave old ones behind.
void write_wdt_feeds()
{
    if (!s_stateFd) {
        write_wdt_state();
        return;
    }
    char digits[24];
    int n = snprintf(digits, sizeof digits, "%ld\n", s_wdt.s64Feeds);
    (void)!pwrite(s_stateFd.get(), digits, static_cast<size_t>(n), s_feedsAt);
}

bool is_stand_in(const char* boxPath)
{
    return strcmp(boxPath, "/dev/mem") == 0 || strcmp(boxPath, "/dev/watchdog") == 0 || HOST_MtdIsDevice(boxPath);
}

int watchdog_ioctl(unsigned long request, void* arg)
{
    if (s_failNext != 0 && s_failNext == request) {
        s_failNext = 0;
        errno = EIO;
        return -1;
    }
    switch (request) {
    case WDIOC_SETTIMEOUT:
        if (arg == nullptr || *static_cast<int*>(arg) <= 0) {
            errno = EINVAL;
            return -1;
        }
        s_wdt.s32Timeout = *static_cast<int*>(arg);
        break;
    case WDIOC_SETOPTIONS: {
        if (arg == nullptr) {
            errno = EINVAL;
            return -1;
        }
        int opts = *static_cast<int*>(arg);
        if (opts & WDIOS_ENABLECARD)
            s_wdt.bEnabled = 1;
        if (opts & WDIOS_DISABLECARD)
            s_wdt.bEnabled = 0;
        break;
    }
    case WDIOC_KEEPALIVE:
        ++s_wdt.s64Feeds;
        write_wdt_feeds();
        HOST_BoardWatchdogFeed();
        return 0;
    default:
        errno = ENOTTY;
        return -1;
    }
    write_wdt_state();
    // A new time-out starts anew, as the driver's does.
    HOST_BoardWatchdogSet(s_wdt.bOpen && s_wdt.bEnabled, s_wdt.s32Timeout);
    return 0;
}

} // namespace

int HOST_Open(const char* boxPath, int flags, mode_t mode)
{
    if (boxPath == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (HOST_TtyOwns(boxPath))
        return HOST_TtyOpen(boxPath, flags);
    if (HOST_AvDevOwns(boxPath))
        return HOST_AvDevOpen(boxPath, flags);
    if (strcmp(boxPath, kIrDevice) == 0) {
        int fd = HOST_OpenSpecial(boxPath, flags & ~O_CREAT, HOST_KIND_FIFO);
        if (fd >= 0) {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_irFd = fd;
        }
        return fd;
    }
    if (!is_stand_in(boxPath))
        return HOST_OpenSpecial(boxPath, flags, HOST_KIND_FILE | HOST_KIND_FIFO, mode);

    int fd = HOST_OpenFile(boxPath, flags & ~O_CREAT);
    if (fd < 0) {
        if (errno == HOST_EFTYPE)
            errno = EACCES;
        return -1;
    }
    if (strcmp(boxPath, "/dev/watchdog") == 0) {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_wdtFd >= 0) {
            // The real device admits one opener at a time.
            close(fd);
            errno = EBUSY;
            return -1;
        }
        s_wdtFd = fd;
        s_wdt.bOpen = 1;
        ++s_wdt.s32Opens;
        s_stateFd.reset(); // opened anew under the current root
        write_wdt_state();
    }
    if (HOST_MtdIsDevice(boxPath) && HOST_MtdAttach(boxPath, fd) != 0)
        return -1;
    return fd;
}

int HOST_Ioctl(int fd, unsigned long request, void* arg)
{
    int s32Ret = 0;
    if (HOST_MtdIoctl(fd, request, arg, &s32Ret))
        return s32Ret;
    if (HOST_TtyIoctl(fd, request, arg, &s32Ret))
        return s32Ret;
    if (HOST_AvDevIoctl(fd, request, arg, &s32Ret))
        return s32Ret;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (fd >= 0 && fd == s_wdtFd)
            return watchdog_ioctl(request, arg);
        if (fd >= 0 && fd == s_irFd) {
            HOST_Record("ir", "ioctl " + std::to_string(request) + " " +
                                  std::to_string(reinterpret_cast<uintptr_t>(arg)));
            return 0;
        }
    }
    return ioctl(fd, request, arg);
}

int HOST_Close(int fd)
{
    HOST_MtdForget(fd);
    HOST_TtyClosed(fd);
    HOST_AvDevClosed(fd);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (fd >= 0 && fd == s_irFd)
            s_irFd = -1;
        if (fd >= 0 && fd == s_wdtFd) {
            s_wdtFd = -1;
            s_wdt.bOpen = 0;
            write_wdt_state();
            s_stateFd.reset();
            HOST_BoardWatchdogSet(false, s_wdt.s32Timeout);
            if (s_wdt.bEnabled) {
                // Closed without the magic character: the card stays armed and
                // nobody feeds it, so the board resets after the time-out.
                char line[96];
                snprintf(line, sizeof line, "watchdog closed while armed: board resets in %d s", s_wdt.s32Timeout);
                HOST_BoardReset(line, s_wdt.s32Timeout);
            }
        }
    }
    return close(fd);
}

ssize_t HOST_Write(int fd, const void* pBuf, size_t count)
{
    ssize_t s32Ret = 0;
    if (HOST_AvDevWrite(fd, pBuf, count, &s32Ret))
        return s32Ret;
    return write(fd, pBuf, count);
}

int HOST_PanelMake(void)
{
    struct stat st {};
    if (HOST_Stat(kIrDevice, &st) != 0 && HOST_MakeFifo(kIrDevice, 0600) != 0)
        return -1;
    for (const char* pszLed : {"/sys/devices/platform/gpio-leds/leds/led-blink/delay_on",
                               "/sys/devices/platform/gpio-leds/leds/led-blink/delay_off"}) {
        const std::string path(pszLed);
        for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
            if (HOST_MakeDir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
                return -1;
        }
        HOST_Fd fd(HOST_OpenFile(pszLed, O_WRONLY | O_CREAT, 0644));
        if (!fd)
            return -1;
    }
    // The single key (bank 0x12170000, pin 3) and the UP and DOWN keys (bank
    // 0x121A0000, pins 2 and 0).
    HOST_Fd mem(HOST_OpenFile("/dev/mem", O_RDWR));
    if (!mem)
        return -1;
    for (auto [u32Bank, u8Pins] : {std::pair<uint32_t, uint8_t>{0x12170000, 1U << 3}, {0x121A0000, (1U << 2) | 1U}}) {
        const off_t at = static_cast<off_t>(u32Bank + 0x3FC);
        uint8_t u8Data = 0;
        if (pread(mem.get(), &u8Data, 1, at) != 1)
            return -1;
        u8Data = static_cast<uint8_t>(u8Data | u8Pins);
        if (pwrite(mem.get(), &u8Data, 1, at) != 1)
            return -1;
    }
    return 0;
}

HOST_WDT_STATE_S HOST_WdtState()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_wdt;
}

void HOST_WdtFailNext(unsigned long request)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_failNext = request;
}

std::string HOST_BoardResets()
{
    return HOST_ReadRecord("board_resets");
}

// Host layer: serial ports, input devices and the console (see host_tty.h).
//
// Opens run on any thread (the UART driver, the input readers, the keyboard
// LED path); one mutex guards the console table and the LED state. Refusals
// are reported through the run root's report (host_root.h). Descriptors of the UARTs and input devices are the
// real thing and are not tracked; a console descriptor is remembered with its
// file identity, so that a number reused by an unrelated open is never taken
// for the console.
#include "platform/host_tty.h"

#include "platform/host_dev.h"
#include "platform/host_root.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/kd.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

enum class TtyKind { None, Uart, Input, Console };

struct FileId {
    dev_t dev;
    ino_t ino;
};

std::mutex s_ttyMutex;
std::map<int, FileId> s_consoles;
int s_leds = -1;                  // -1: the LEDs follow the keyboard state
long s_ledSets = 0;

// Linux numbers the pseudo-terminal slaves with majors 136 to 143.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

bool all_digits(const char* s)
{
    if (*s == '\0')
        return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9')
            return false;
    }
    return true;
}

TtyKind kind_of(const char* boxPath)
{
    if (boxPath == nullptr)
        return TtyKind::None;
    static const char kUart[] = "/dev/ttyAMA";
    static const char kInput[] = "/dev/input/event";
    if (strncmp(boxPath, kUart, sizeof kUart - 1) == 0 && all_digits(boxPath + sizeof kUart - 1))
        return TtyKind::Uart;
    if (strncmp(boxPath, kInput, sizeof kInput - 1) == 0 && all_digits(boxPath + sizeof kInput - 1))
        return TtyKind::Input;
    if (strcmp(boxPath, "/dev/tty0") == 0)
        return TtyKind::Console;
    return TtyKind::None;
}

int refuse(const char* boxPath, const char* why, int err)
{
    HOST_Report(boxPath, why);
    errno = err;
    return -1;
}

int open_uart(const char* boxPath, int flags)
{
    // The folders on the way are walked without following links; only the
    // UART's own place may be one.
    struct stat st {};
    if (HOST_Stat(boxPath, &st) != 0) {
        if (errno == ENOENT)
            return refuse(boxPath, "missing", ENOENT);
        return -1;
    }
    if (!S_ISLNK(st.st_mode))
        return refuse(boxPath, "not a link to a pseudo-terminal", EACCES);
    std::string link;
    if (HOST_ReadLink(boxPath, &link) != 0)
        return -1;
    const char* target = link.c_str();
    if (!HOST_TtyPtsTarget(target))
        return refuse(boxPath, "link does not end in /dev/pts/", EACCES);

    int fd = open(target, flags | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return refuse(boxPath, "pseudo-terminal is gone", ENOENT);
        return -1;
    }
    struct stat dev {};
    unsigned maj = 0;
    if (fstat(fd, &dev) == 0 && S_ISCHR(dev.st_mode))
        maj = major(dev.st_rdev);
    if (maj < kPtySlaveMajorFirst || maj > kPtySlaveMajorLast) {
        close(fd);
        return refuse(boxPath, "not a pseudo-terminal", EACCES);
    }
    HOST_ReportCleared(boxPath);
    return fd;
}

// Opens a file stand-in of the `kinds` under the root, following no link on
// the way or at its place (the open reports what it refuses); a refused kind
// or link fails with EACCES.
int open_stand_in(const char* boxPath, int flags, unsigned kinds)
{
    int fd = HOST_OpenSpecial(boxPath, flags, kinds);
    if (fd < 0 && (errno == ELOOP || errno == HOST_EFTYPE))
        errno = EACCES;
    return fd;
}

// Opened for reading only, whatever the flags ask: the system only reads its
// input devices, and a FIFO whose reader held a write end of its own would
// never see its writer go, which is how a test unplugs a keyboard.
int open_input(const char* boxPath, int flags)
{
    flags = (flags & ~(O_CREAT | O_ACCMODE)) | O_RDONLY;
    return open_stand_in(boxPath, flags, HOST_KIND_FILE | HOST_KIND_FIFO);
}

int open_console(const char* boxPath, int flags)
{
    // Every box has a console; its stand-in appears on first use.
    int fd = open_stand_in(boxPath, flags | O_CREAT, HOST_KIND_FILE);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> lock(s_ttyMutex);
    s_consoles[fd] = FileId{st.st_dev, st.st_ino};
    return fd;
}

// Caller holds s_ttyMutex.
void write_led_state()
{
    char text[64];
    int n = snprintf(text, sizeof text, "leds=%d sets=%ld\n", s_leds, s_ledSets);
    HOST_Fd fd(HOST_OpenRecord("keyboard_leds", O_WRONLY | O_CREAT | O_TRUNC));
    if (!fd)
        return;
    ssize_t w = write(fd.get(), text, static_cast<size_t>(n));
    (void)w;
}

} // namespace

bool HOST_TtyPtsTarget(const char* target)
{
    static const char kPts[] = "/dev/pts/";
    return target != nullptr && strncmp(target, kPts, sizeof kPts - 1) == 0 && all_digits(target + sizeof kPts - 1);
}

bool HOST_TtyOwns(const char* boxPath)
{
    return kind_of(boxPath) != TtyKind::None;
}

int HOST_TtyOpen(const char* boxPath, int flags)
{
    switch (kind_of(boxPath)) {
    case TtyKind::Uart:
        return open_uart(boxPath, flags);
    case TtyKind::Input:
        return open_input(boxPath, flags);
    case TtyKind::Console:
        return open_console(boxPath, flags);
    case TtyKind::None:
        break;
    }
    errno = ENODEV;
    return -1;
}

bool HOST_TtyIoctl(int fd, unsigned long request, void* arg, int* pRet)
{
    std::lock_guard<std::mutex> lock(s_ttyMutex);
    // A number closed behind our back and reused is not the console.
    if (HOST_FindDescriptor(s_consoles, fd) == nullptr)
        return false;
    if (request != KDSETLED) {
        errno = ENOTTY;
        *pRet = -1;
        return true;
    }
    // The argument is the LED bits themselves; a value beyond the three LEDs
    // hands them back to the keyboard state, as the console does.
    auto value = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(arg));
    s_leds = (value & ~7UL) != 0 ? -1 : static_cast<int>(value);
    ++s_ledSets;
    write_led_state();
    *pRet = 0;
    return true;
}

void HOST_TtyClosed(int fd)
{
    std::lock_guard<std::mutex> lock(s_ttyMutex);
    s_consoles.erase(fd);
}

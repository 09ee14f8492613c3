// Host layer: serial ports, input devices and the console (see host_tty.h).
//
// Opens run on any thread (the UART driver, the input readers, the keyboard
// LED path); one mutex guards the console table, the LED state and the set of
// paths already reported. Descriptors of the UARTs and input devices are the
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
#include <set>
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
std::set<std::string> s_reported; // "path: reason" lines already recorded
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

// Records a refusal once per path and reason until the path opens again; the
// errno of the caller is kept.
void report_once(const char* boxPath, const char* why)
{
    int saved = errno;
    std::string line = std::string(boxPath) + ": " + why;
    bool fresh;
    {
        std::lock_guard<std::mutex> lock(s_ttyMutex);
        fresh = s_reported.insert(line).second;
    }
    if (fresh)
        HOST_Record("devices.log", line);
    errno = saved;
}

void opened(const char* boxPath)
{
    std::string prefix = std::string(boxPath) + ": ";
    std::lock_guard<std::mutex> lock(s_ttyMutex);
    for (auto it = s_reported.lower_bound(prefix);
         it != s_reported.end() && it->compare(0, prefix.size(), prefix) == 0;)
        it = s_reported.erase(it);
}

int refuse(const char* boxPath, const char* why, int err)
{
    report_once(boxPath, why);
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
    opened(boxPath);
    return fd;
}

// Opens a file stand-in under the root, following no link on the way or at
// its place; `fifoToo` also admits a FIFO. Fills *pst on success.
int open_stand_in(const char* boxPath, int flags, bool fifoToo, const char* wrongKind, struct stat* pst)
{
    int fd = HOST_OpenFile(boxPath, flags | O_NOCTTY, 0644);
    if (fd < 0) {
        if (errno == ELOOP)
            return refuse(boxPath, "a link", EACCES);
        return -1;
    }
    if (fstat(fd, pst) != 0 || !(S_ISREG(pst->st_mode) || (fifoToo && S_ISFIFO(pst->st_mode)))) {
        close(fd);
        return refuse(boxPath, wrongKind, EACCES);
    }
    opened(boxPath);
    return fd;
}

int open_input(const char* boxPath, int flags)
{
    struct stat st {};
    return open_stand_in(boxPath, flags & ~O_CREAT, true, "not a regular file or FIFO", &st);
}

int open_console(const char* boxPath, int flags)
{
    // Every box has a console; its stand-in appears on first use.
    struct stat st {};
    int fd = open_stand_in(boxPath, flags | O_CREAT, false, "not a plain stand-in file", &st);
    if (fd < 0)
        return -1;
    std::lock_guard<std::mutex> lock(s_ttyMutex);
    s_consoles[fd] = FileId{st.st_dev, st.st_ino};
    return fd;
}

// Caller holds s_ttyMutex.
void write_led_state()
{
    std::string path = HOST_RecordPath("keyboard_leds");
    if (path.empty())
        return;
    char text[64];
    int n = snprintf(text, sizeof text, "leds=%d sets=%ld\n", s_leds, s_ledSets);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, text, static_cast<size_t>(n));
    (void)w;
    close(fd);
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

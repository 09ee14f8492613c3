// The local input devices of the KVM client ("/dev/input/event0" to
// "event31") and one pass of its local reader "UsbLocal", which runs while the
// KVM link is down: every event becomes a report that goes to the client's
// filter, the hot-key matcher, and nowhere else.
//
// Threads: the device table g_usb_dev and the memory of refused devices
// belong to whichever thread reads the devices, "UsbLocal" or "KvmClient"
// (in its link loop); the client thread stops the one before the other
// starts, so the table changes hands with a thread join.
//
// A device that is there but does not open (a wrong kind of file, no rights,
// a driver that refuses) is remembered by its file identity: it is opened
// again as soon as it changes (another inode, a new modification or change
// time, as when it is replaced or its rights change), and otherwise only
// after a back-off that doubles from one second to a minute. Its failure is
// logged once per change. Trying it on every pass instead flooded the log
// with two lines per pass whenever another device kept the passes short. A
// stand-in file whose records have all been read is remembered the same way
// but not opened again before it changes: read again from its start it would
// repeat every key.
#include "core/main_log.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int LOCAL_WAIT_MS = 1000;
constexpr useconds_t READ_FAIL_PAUSE_US = 100 * 1000;
constexpr size_t REPORT_BUF_LEN = 2048;

constexpr int64_t REFUSED_FIRST_BACKOFF_MS = 1000;
constexpr int64_t REFUSED_MAX_BACKOFF_MS = 60 * 1000;

// A device that did not open, or a stand-in file read to its end: its file
// identity then and when to try that same file again (never, for a file
// read to its end).
struct RefusedDev {
    bool bSet = false;
    bool bEnded = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};
    int64_t s64RetryMs = 0;
    int64_t s64BackoffMs = 0;

    bool same_file(const struct stat& st) const
    {
        return bSet && st.st_dev == dev && st.st_ino == ino && st.st_mtim.tv_sec == mtime.tv_sec &&
               st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_ctim.tv_sec == ctime.tv_sec &&
               st.st_ctim.tv_nsec == ctime.tv_nsec;
    }
};
RefusedDev s_refused[KVM_DEV_MAX]; // the device reader's alone

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void reset_slot(MAIN_USB_DEV_S& dev)
{
    if (dev.s32Fd >= 0)
        HOST_Close(dev.s32Fd);
    dev = MAIN_USB_DEV_S{};
}

// Opens input device `n` when it is there and not a refused (or ended) file
// whose time has not come; logs a try and its failure once per change of the
// file.
void open_device(int n, MAIN_USB_DEV_S& dev)
{
    char azPath[32];
    snprintf(azPath, sizeof azPath, "/dev/input/event%d", n);
    RefusedDev& refused = s_refused[n];
    struct stat st {};
    if (HOST_Stat(azPath, &st) != 0) {
        refused = RefusedDev{}; // gone: whatever comes next is new
        return;
    }
    const bool bSame = refused.same_file(st);
    const int64_t s64Now = now_ms();
    if (bSame && (refused.bEnded || s64Now < refused.s64RetryMs))
        return;
    if (!bSame)
        printf("open %s\n", azPath);
    dev.s32Fd = HOST_Open(azPath, O_RDWR | O_NONBLOCK);
    if (dev.s32Fd >= 0) {
        refused = RefusedDev{};
    } else {
        dev.s32Fd = -1;
        if (!bSame) {
            printf("open fail name=%s (%s)\n", azPath, strerror(errno));
            refused = RefusedDev{true, false, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, 0,
                                 REFUSED_FIRST_BACKOFF_MS};
        } else {
            refused.s64BackoffMs = std::min(refused.s64BackoffMs * 2, REFUSED_MAX_BACKOFF_MS);
        }
        refused.s64RetryMs = s64Now + refused.s64BackoffMs;
    }
    fflush(stdout);
}

// A regular stand-in file has no more records: remembered, so that it is not
// read again from its start until it changes.
void remember_ended(int32_t n, int fd)
{
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        s_refused[n] = RefusedDev{true, true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, 0, 0};
}

} // namespace

int MAIN_UsbDev_Poll(struct pollfd* astFds, int32_t* as32Slot)
{
    int nFds = 0;
    for (int n = 0; n < KVM_DEV_MAX; ++n) {
        MAIN_USB_DEV_S& dev = g_usb_dev[n];
        if (dev.s32Fd == -1)
            open_device(n, dev);
        if (dev.s32Fd >= 0) {
            astFds[nFds] = pollfd{dev.s32Fd, POLLIN, 0};
            as32Slot[nFds++] = n;
        }
    }
    return nFds;
}

bool MAIN_UsbDev_Read(int32_t s32Dev, struct input_event* pstEvent)
{
    MAIN_USB_DEV_S& dev = g_usb_dev[s32Dev];
    ssize_t rc = read(dev.s32Fd, pstEvent, sizeof *pstEvent);
    if (rc == static_cast<ssize_t>(sizeof *pstEvent))
        return true;
    if (rc < 0 && errno == EAGAIN)
        return false;
    printf("rc = %d, (%s)\n", static_cast<int>(rc), rc < 0 ? strerror(errno) : "no more records");
    fflush(stdout);
    if (rc == 0)
        remember_ended(s32Dev, dev.s32Fd);
    reset_slot(dev);
    return false;
}

void MAIN_UsbDev_Reset(void)
{
    for (MAIN_USB_DEV_S& dev : g_usb_dev)
        reset_slot(dev);
    for (RefusedDev& refused : s_refused)
        refused = RefusedDev{};
}

// One pass of "UsbLocal": opens the devices that have appeared, waits up to a
// second for events and hands each report to the filter. The filter's result
// is not looked at: there is no link to send to.
int soip2_Usb_Local_Process(SOIP2_CLIENT_S* pstClient)
{
    pollfd astFds[KVM_DEV_MAX];
    int32_t as32Slot[KVM_DEV_MAX];
    const int nFds = MAIN_UsbDev_Poll(astFds, as32Slot);
    if (nFds == 0) {
        usleep(LOCAL_WAIT_MS * 1000);
        return 0;
    }
    if (poll(astFds, static_cast<nfds_t>(nFds), LOCAL_WAIT_MS) <= 0)
        return 0;
    for (int i = 0; i < nFds; ++i) {
        if ((astFds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        input_event stEvent{};
        if (!MAIN_UsbDev_Read(as32Slot[i], &stEvent)) {
            if (g_usb_dev[as32Slot[i]].s32Fd < 0)
                usleep(READ_FAIL_PAUSE_US);
            continue;
        }
        uint8_t au8Report[REPORT_BUF_LEN] = {0};
        int32_t s32Len = 0;
        if (pstClient->pfnLocalData.pfnKvm != nullptr)
            pstClient->pfnLocalData.pfnKvm(as32Slot[i], &stEvent, au8Report, &s32Len);
        if (pstClient->pfnFilter != nullptr)
            pstClient->pfnFilter(au8Report, s32Len);
    }
    return 0;
}

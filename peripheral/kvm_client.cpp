// The USB keyboard and mouse extension client, as far as this build has it:
// its local reader "UsbLocal", which reads the local input devices
// ("/dev/input/event0" to "event31"), turns each event into a KVM report and
// hands the report to the client's filter, the hot-key matcher. The link to
// the encoder is not in this build, so the reader runs for the life of the
// process (on the box it runs while the link is down) and nothing is sent.
//
// Threads: "UsbLocal" alone owns the device table g_usb_dev and the table of
// refused devices while it runs; the start and stop run on the caller's
// thread before and after it. The filter is registered in
// g_stKvmClient.pfnFilter before the start (it lives above this library).
//
// A device that is there but does not open (a wrong kind of file, no rights,
// a driver that refuses) is remembered by its file identity: it is opened
// again as soon as it changes (another inode, a new modification or change
// time, as when it is replaced or its rights change), and otherwise only
// after a back-off that doubles from one second to a minute. Its failure is
// logged once per change. Trying it on every pass instead flooded the log
// with two lines per pass whenever another device kept the passes short.
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int32_t KVM_PORT = 7890;
constexpr int LOCAL_WAIT_MS = 1000;
constexpr useconds_t READ_FAIL_PAUSE_US = 100 * 1000;
constexpr size_t REPORT_BUF_LEN = 2048;

constexpr int64_t REFUSED_FIRST_BACKOFF_MS = 1000;
constexpr int64_t REFUSED_MAX_BACKOFF_MS = 60 * 1000;

std::atomic<int32_t> g_bUsbLocalRun{0};
MAIN_RankedMutex s_StartMutex{MAIN_LockRank::THREAD_CONTROL, "KVM reader start"};
bool s_bStarted = false; // under s_StartMutex
pthread_t s_thread{};

// A device that did not open: its file identity when it was refused and when
// to try that same file again.
struct RefusedDev {
    bool bSet = false;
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
RefusedDev s_refused[KVM_DEV_MAX]; // "UsbLocal"'s alone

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

// Opens input device `n` when it is there and not a refused file whose
// back-off still runs; logs a try and its failure once per change of the file.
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
    if (bSame && s64Now < refused.s64RetryMs)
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
            refused = RefusedDev{true, st.st_dev, st.st_ino, st.st_mtim, st.st_ctim, 0, REFUSED_FIRST_BACKOFF_MS};
        } else {
            refused.s64BackoffMs = std::min(refused.s64BackoffMs * 2, REFUSED_MAX_BACKOFF_MS);
        }
        refused.s64RetryMs = s64Now + refused.s64BackoffMs;
    }
    fflush(stdout);
}

void* Main_UsbLocal_Thread(void* pArg)
{
    auto* client = static_cast<SOIP2_CLIENT_S*>(pArg);
    prctl(PR_SET_NAME, "UsbLocal");
    while (g_bUsbLocalRun.load() && g_bRunning.load())
        soip2_Usb_Local_Process(client);
    return nullptr;
}

} // namespace

// One pass of "UsbLocal": opens the devices that have appeared, waits up to a
// second for events and hands each report to the filter. The filter's result
// is not looked at: there is no link to send to.
int soip2_Usb_Local_Process(SOIP2_CLIENT_S* pstClient)
{
    pollfd astFds[KVM_DEV_MAX];
    int aSlot[KVM_DEV_MAX];
    nfds_t nFds = 0;
    for (int n = 0; n < KVM_DEV_MAX; ++n) {
        MAIN_USB_DEV_S& dev = g_usb_dev[n];
        if (dev.s32Fd == -1)
            open_device(n, dev);
        if (dev.s32Fd >= 0) {
            astFds[nFds] = pollfd{dev.s32Fd, POLLIN, 0};
            aSlot[nFds++] = n;
        }
    }
    if (nFds == 0) {
        usleep(LOCAL_WAIT_MS * 1000);
        return 0;
    }
    if (poll(astFds, nFds, LOCAL_WAIT_MS) <= 0)
        return 0;
    for (nfds_t i = 0; i < nFds; ++i) {
        if ((astFds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
            continue;
        const int n = aSlot[i];
        input_event stEvent{};
        ssize_t rc = read(astFds[i].fd, &stEvent, sizeof stEvent);
        if (rc != static_cast<ssize_t>(sizeof stEvent)) {
            printf("rc = %d, (%s)\n", static_cast<int>(rc), rc < 0 ? strerror(errno) : "short read");
            fflush(stdout);
            reset_slot(g_usb_dev[n]);
            usleep(READ_FAIL_PAUSE_US);
            continue;
        }
        uint8_t au8Report[REPORT_BUF_LEN] = {0};
        int32_t s32Len = 0;
        Kvm_Process_UsbData(n, &stEvent, au8Report, &s32Len);
        if (pstClient->pfnFilter != nullptr)
            pstClient->pfnFilter(au8Report, s32Len);
    }
    return 0;
}

int MAIN_KvmTcpClient_start(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_StartMutex);
    if (s_bStarted)
        return 0;
    MAIN_Log_Printf("[%s]: %s\n", __func__);
    g_stKvmClient.s32Type = 2;
    g_stKvmClient.s32Port = KVM_PORT;
    g_stKvmClient.pfnSend = USB_SendList;
    for (MAIN_USB_DEV_S& dev : g_usb_dev)
        dev = MAIN_USB_DEV_S{};
    for (RefusedDev& refused : s_refused)
        refused = RefusedDev{};
    g_bUsbLocalRun = 1;
    int ret = pthread_create(&s_thread, nullptr, Main_UsbLocal_Thread, &g_stKvmClient);
    if (ret != 0) {
        g_bUsbLocalRun = 0;
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", static_cast<unsigned>(ret));
        return ret;
    }
    s_bStarted = true;
    return 0;
}

int MAIN_KvmTcpClient_Stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_StartMutex);
    if (!s_bStarted)
        return 0;
    g_bUsbLocalRun = 0;
    pthread_join(s_thread, nullptr);
    s_bStarted = false;
    for (MAIN_USB_DEV_S& dev : g_usb_dev)
        reset_slot(dev);
    return 0;
}

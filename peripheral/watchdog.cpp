// The hardware watchdog (see watchdog.h).
//
// Started once by the start-up sequence and fed by its main loop every 10 ms;
// time-out changes and reboots come from the control-protocol, upgrade and web
// threads. One mutex, s_WdtMutex, is held by every use of the descriptor and
// by the reboot that closes it, so a feed never reaches a descriptor that was
// closed (or whatever the number names next); after a reboot g_s32WdtFd is -1,
// nobody feeds any more and the board resets about a second later. A reboot
// first writes the configuration's pending save: a controller that sets a
// value and then reboots the box to apply it must find the value kept, and
// from that save to the reset the doors take no change (core/box_end.h).
#include "peripheral/watchdog.h"

#include "config/main_config.h"
#include "core/box_end.h"
#include "core/firmware_write.h"
#include "core/lock_order.h"
#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "platform/host_dev.h"
#include "platform/host_runner.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/watchdog.h>
#include <mutex>

std::atomic<int> g_s32WdtFd{-1};
std::atomic<int32_t> g_bWdtStopFeed{0};

namespace {
MAIN_RankedMutex s_WdtMutex{MAIN_LockRank::WATCHDOG, "s_WdtMutex"};
}

int WdtStart(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_WdtMutex);
    int fd = HOST_Open("/dev/watchdog", O_RDWR);
    g_s32WdtFd = fd;
    if (fd < 0) {
        MAIN_Log_Text("open /dev/watchdog err!");
        return -1;
    }
    int s32Timeout = 5;
    int s32Options = WDIOS_ENABLECARD;
    if (HOST_Ioctl(fd, WDIOC_SETTIMEOUT, &s32Timeout) != 0 || HOST_Ioctl(fd, WDIOC_SETOPTIONS, &s32Options) != 0 ||
        HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr) != 0) {
        perror("ioctl error");
        return -1;
    }
    return 0;
}

void WdtSetTimeout(int s32Seconds)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_WdtMutex);
    int fd = g_s32WdtFd;
    if (fd < 0)
        return;
    if (HOST_Ioctl(fd, WDIOC_SETTIMEOUT, &s32Seconds) != 0)
        MAIN_Log_Text("WDIOC_SETTIMEOUT err!");
}

int WdtFeed(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_WdtMutex);
    int fd = g_s32WdtFd;
    if (fd < 0)
        return fd;
    return HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr);
}

void MAIN_Wdt_Feed(void)
{
    if (g_bWdtStopFeed == 0)
        WdtFeed();
}

int WdtReboot(void)
{
    // From here to the reset no door takes a change: it would miss this save.
    const bool bBegun = MAIN_BoxEnd_Begin(MAIN_BOX_END_RESTART) == 0;
    MAIN_CONFIG_Flush();
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_WdtMutex);
        int fd = g_s32WdtFd;
        if (fd >= 0) {
            int s32Timeout = 1;
            if (HOST_Ioctl(fd, WDIOC_SETTIMEOUT, &s32Timeout) != 0) {
                perror("ioctl error");
                // The watchdog is still fed: the box runs on and takes
                // changes again.
                if (bBegun)
                    MAIN_BoxEnd_Withdraw(MAIN_BOX_END_RESTART);
                return -1;
            }
            g_s32WdtFd = -1;
            return HOST_Close(fd);
        }
    }
    const int ret = HOST_System("reboot -d 1 &");
    if (ret != 0 && bBegun)
        MAIN_BoxEnd_Withdraw(MAIN_BOX_END_RESTART);
    return ret;
}

int MAIN_Wdt_RebootOnRequest(void)
{
    // The pending save first, which may take a while: a firmware write that
    // begins meanwhile is then seen by the look, the last step before the
    // reset, instead of being cut short by it.
    MAIN_CONFIG_Flush();
    if (MAIN_FirmwareWrite_RefuseEnd("reboot") != 0)
        return -1;
    return WdtReboot();
}

int Main_Protocolserver_onreboot(void* pUser)
{
    (void)pUser;
    // Not even the reset line's pulse while a firmware write is under way
    // or the box is going down already.
    if (MAIN_Changes_Refuse("device reboot") != 0)
        return -1;
    MAIN_Gpio_ResetPulse();
    MAIN_Wdt_RebootOnRequest();
    return 0;
}

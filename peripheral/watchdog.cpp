// The hardware watchdog (see watchdog.h).
//
// Started once by the start-up sequence and fed by its main loop every 10 ms;
// time-out changes and reboots come from the control-protocol, upgrade and web
// threads. A reboot closes the descriptor before clearing g_s32WdtFd, after
// which nobody feeds any more and the board resets about a second later.
#include "peripheral/watchdog.h"

#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "platform/host_dev.h"
#include "platform/host_runner.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/watchdog.h>

int g_s32WdtFd = -1;

int WdtStart(void)
{
    g_s32WdtFd = HOST_Open("/dev/watchdog", O_RDWR);
    if (g_s32WdtFd < 0) {
        MAIN_Log_Text("open /dev/watchdog err!");
        return -1;
    }
    int s32Timeout = 5;
    int s32Options = WDIOS_ENABLECARD;
    if (HOST_Ioctl(g_s32WdtFd, WDIOC_SETTIMEOUT, &s32Timeout) != 0 ||
        HOST_Ioctl(g_s32WdtFd, WDIOC_SETOPTIONS, &s32Options) != 0 ||
        HOST_Ioctl(g_s32WdtFd, WDIOC_KEEPALIVE, nullptr) != 0) {
        perror("ioctl error");
        return -1;
    }
    return 0;
}

void WdtSetTimeout(int s32Seconds)
{
    if (g_s32WdtFd < 0)
        return;
    if (HOST_Ioctl(g_s32WdtFd, WDIOC_SETTIMEOUT, &s32Seconds) != 0)
        MAIN_Log_Text("WDIOC_SETTIMEOUT err!");
}

int WdtFeed(void)
{
    int fd = g_s32WdtFd;
    if (fd < 0)
        return fd;
    return HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr);
}

int WdtReboot(void)
{
    if (g_s32WdtFd < 0)
        return HOST_System("reboot -d 1 &");
    int s32Timeout = 1;
    if (HOST_Ioctl(g_s32WdtFd, WDIOC_SETTIMEOUT, &s32Timeout) != 0) {
        perror("ioctl error");
        return -1;
    }
    int fd = g_s32WdtFd;
    int ret = HOST_Close(fd);
    g_s32WdtFd = -1;
    return ret;
}

int Main_Protocolserver_onreboot(void* pUser)
{
    (void)pUser;
    MAIN_Gpio_ResetPulse();
    WdtReboot();
    return 0;
}

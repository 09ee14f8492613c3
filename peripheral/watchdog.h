// The hardware watchdog: start, feed, time-out change and reboot.
#pragma once

#include <atomic>

// Descriptor of "/dev/watchdog"; -1 (any negative value) means "no watchdog":
// feeds and time-out changes then do nothing and a reboot falls back to the
// reboot command. Read it freely; only the functions below change it.
extern std::atomic<int> g_s32WdtFd;

int WdtStart(void);
void WdtSetTimeout(int s32Seconds);
int WdtFeed(void);
int WdtReboot(void);

// Callback of the "device reboot" request: reset pulse, then reboot.
int Main_Protocolserver_onreboot(void* pUser);

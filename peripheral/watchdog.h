// The hardware watchdog: start, feed, time-out change and reboot.
#pragma once

#include <atomic>
#include <cstdint>

// Descriptor of "/dev/watchdog"; -1 (any negative value) means "no watchdog":
// feeds and time-out changes then do nothing and a reboot falls back to the
// reboot command. Read it freely; only the functions below change it.
extern std::atomic<int> g_s32WdtFd;

// Set once by the upgrade writer when the box is to reset by letting the
// watchdog run out; MAIN_Wdt_Feed then stops feeding.
extern std::atomic<int32_t> g_bWdtStopFeed;

int WdtStart(void);
void WdtSetTimeout(int s32Seconds);
int WdtFeed(void);
// The board resets about a second later: the pending save is written first,
// and from the moment before it the box's end is marked (core/box_end.h), so
// that no door takes a change the save would miss. A reboot that fails takes
// its mark back.
int WdtReboot(void);
// A reboot a command asks for (the web, a controller, a factory reset): the
// pending save is written, then -1 and nothing more done (logged) while a
// firmware write is under way, which ends in its own reset and must not be
// cut short; else WdtReboot.
int MAIN_Wdt_RebootOnRequest(void);
// The feed of the main loop and the stream thread: WdtFeed unless
// g_bWdtStopFeed is set.
void MAIN_Wdt_Feed(void);

// Callback of the "device reboot" request: reset pulse, then reboot.
int Main_Protocolserver_onreboot(void* pUser);

// The configuration's life cycle in the running system: loaded at start-up,
// changed in memory by any thread, written to "/etc/app.ini" two seconds after
// the last change, and reset to the factory defaults.
//
// Writers change g_stConfigAttr in place under g_ConfigMutex and then call
// MAIN_CONFIG_Update (with no lock held): it re-arms a one-shot two-second
// timer, so a burst of changes costs one write, made by
// MAIN_CONFIG_SaveTimer_Proc when the timer expires; a change waits at most ten
// seconds however often further changes re-arm it. No expiry saves while
// g_bRunning is 0 (the services are stopped for a firmware write: the change
// stays pending for MAIN_CONFIG_FlushLast) or while g_bConfigSaveInhibit is 1
// (a factory reset is under way). Before the box goes down a pending save is
// written at once (MAIN_CONFIG_Flush), and so is a change announced once the
// box's end has begun (core/box_end.h): the doors refuse changes then, and
// one that slipped past a door's look must not wait for a save that never
// comes.
#pragma once

#include "config/config_attr.h"

#include <atomic>
#include <csignal>
#include <cstdint>

// While 1 the delayed save writes nothing (a factory reset is under way).
extern std::atomic<int32_t> g_bConfigSaveInhibit;

// Loads the store from "/etc/app.ini" and creates the save timer. The box's
// MAC text and board type, which the start-up reads from the board, give the
// factory defaults of this load, of MAIN_CONFIG_Recv and of MAIN_CONFIG_Reset.
int MAIN_CONFIG_Init(const char* pszMac, int32_t enBoardType);
int MAIN_CONFIG_Recv(CONFIG_ATTR_S* pstConfig);
int MAIN_CONFIG_Save(CONFIG_ATTR_S* pstConfig);
int MAIN_CONFIG_Set(CONFIG_ATTR_S* pstConfig);
int MAIN_CONFIG_Update(void);
int MAIN_CONFIG_Deinit(void);
// Writes a save that is armed and has not run yet now, on the calling thread,
// and disarms it; waits for a save under way first. Nothing is written when
// none is pending, while g_bConfigSaveInhibit is 1 (a factory reset wrote the
// defaults) and after MAIN_CONFIG_FlushLast; g_bRunning is not looked at. For
// the paths that end the process or reset the box (a reboot, a stop signal).
// 0, or -1 when the write failed. Call with no lock held.
int MAIN_CONFIG_Flush(void);
// MAIN_CONFIG_Flush, and then nothing writes the file again for the life of
// the process: neither an expiry nor a later flush nor a factory reset (also
// when a factory reset holds saving back, which this then writes nothing
// for). For a firmware write, once the services have stopped and before the
// first partition is written: the partitions may hold the file system the
// file lies on.
int MAIN_CONFIG_FlushLast(void);
// Writes the factory defaults to the file (a flush waits for them); -1 when
// that fails or saving is closed (MAIN_CONFIG_FlushLast). Call with no lock
// held.
int MAIN_CONFIG_Reset(void);
void MAIN_CONFIG_SaveTimer_Proc(union sigval value);

// A copy of the whole record taken under g_ConfigMutex.
void MAIN_CONFIG_Snapshot(CONFIG_ATTR_S* pstOut);

// Counts the changes announced with MAIN_CONFIG_Update and the loads of
// MAIN_CONFIG_Recv. A poller that reads the same count as on its last look
// knows that no setting changed meanwhile and need not take g_ConfigMutex;
// when it differs, it takes its copies under the lock after reading it.
uint32_t MAIN_CONFIG_Generation(void);

// ---- Test seam: the save timer ----
//
// On the box (and in rx_main) the save timer is a thread of its own whose
// expiry runs MAIN_CONFIG_SaveTimer_Proc on that thread. A test
// may switch to a manual timer instead, before MAIN_CONFIG_Init: its clock
// stands still until MAIN_CONFIG_TestAdvanceMs moves it, and an expiry then
// runs MAIN_CONFIG_SaveTimer_Proc on the advancing thread before the call
// returns. Example, "one save two seconds after the last of ten changes":
//
//     MAIN_CONFIG_TestUseManualTimer();
//     MAIN_CONFIG_Init();
//     for (int i = 0; i < 10; ++i) { MAIN_CONFIG_Update(); MAIN_CONFIG_TestAdvanceMs(100); }
//     MAIN_CONFIG_TestAdvanceMs(1899);   // MAIN_CONFIG_SaveCount() == 0
//     MAIN_CONFIG_TestAdvanceMs(1);      // MAIN_CONFIG_SaveCount() == 1
void MAIN_CONFIG_TestUseManualTimer(void);
void MAIN_CONFIG_TestAdvanceMs(uint32_t u32Ms);

// Runs `pfnPause` (null: nothing) in each expiry's save after its looks at
// g_bRunning and g_bConfigSaveInhibit and before the store writes the file:
// the window a factory reset on another thread may fall into.
void MAIN_CONFIG_TestBeforeWrite(void (*pfnPause)(void));
// Runs `pfnPause` (null: nothing) in each expiry once the timer has taken it
// and before its look at g_bRunning: the window a stop may fall into.
void MAIN_CONFIG_TestBeforeLook(void (*pfnPause)(void));

// 1 while a save is armed and has not run yet (either timer), else 0.
int MAIN_CONFIG_SavePending(void);
// Saves the timer has started (MAIN_CONFIG_Save calls from an expiry), whatever
// their result; expiries that found saving stopped or inhibited do not count.
uint32_t MAIN_CONFIG_SaveCount(void);

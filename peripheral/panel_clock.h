// The clock and the sleep of the front panel: the key scans, the key menu,
// the display thread and its callback, and the LED thread take their time and
// their pauses here. The clock is monotonic, so a wall clock set back during
// a short press cannot make it look like a long one. Tests put their own in
// place so that 3-s, 5-s and 90-s gestures run without waiting; any thread may
// read them.
#pragma once

#include <cstdint>

class MAIN_Wake;

typedef int64_t (*MAIN_PANEL_NOW_FN)(void);
typedef void (*MAIN_PANEL_SLEEP_FN)(uint32_t u32Ms);

// Milliseconds of the monotonic clock.
int64_t MAIN_Panel_NowMs(void);
void MAIN_Panel_SleepMs(uint32_t u32Ms);

// A sleep that another thread may end early: with the real clock, a wake of
// `wake` ends it at once; a test's clock sleeps the whole time, as its sleep
// cannot be woken.
void MAIN_Panel_WaitMs(MAIN_Wake& wake, uint32_t u32Ms);

// Replaces the clock and the sleep; null restores the real ones.
void MAIN_Panel_SetClock(MAIN_PANEL_NOW_FN pfnNow, MAIN_PANEL_SLEEP_FN pfnSleep);

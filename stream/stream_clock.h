// The clock and the sleep of the stream playback: a monotonic microsecond
// clock for its timers (audio hold, arrival check, clock-trim windows) and the
// sleeps of the output rebuilds. Tests put their own in place, so that the
// timer logic runs without waiting; any thread may read them.
#pragma once

#include <cstdint>

typedef int64_t (*MAIN_STREAM_NOW_FN)(void);
typedef void (*MAIN_STREAM_SLEEP_FN)(uint32_t u32Ms);

// Microseconds of the monotonic clock (never steps back with the wall clock).
int64_t MAIN_Stream_NowUs(void);
void MAIN_Stream_SleepMs(uint32_t u32Ms);

// Replaces the clock and the sleep; null restores the real one.
void MAIN_Stream_SetClock(MAIN_STREAM_NOW_FN pfnNow, MAIN_STREAM_SLEEP_FN pfnSleep);

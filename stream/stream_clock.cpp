// The stream playback's clock and sleep seam (see stream_clock.h).
#include "stream/stream_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {

// Converts seconds and nanoseconds to microseconds, truncating the nanoseconds: 1 s and 2,500,999
// ns give 1,002,500.
int64_t monotonic_us()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void real_sleep_ms(uint32_t u32Ms)
{
    struct timespec ts {
        static_cast<time_t>(u32Ms / 1000), static_cast<long>(u32Ms % 1000) * 1000000
    };
    // nanosleep writes the time still left back into ts, so a signal resumes the remaining wait
    // instead of restarting it; any other error ends the sleep early.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Atomic so that a test can swap the functions while other threads call them.
std::atomic<MAIN_STREAM_NOW_FN> s_pfnNow{monotonic_us};
std::atomic<MAIN_STREAM_SLEEP_FN> s_pfnSleep{real_sleep_ms};

} // namespace

int64_t MAIN_Stream_NowUs(void)
{
    return s_pfnNow.load()();
}

void MAIN_Stream_SleepMs(uint32_t u32Ms)
{
    s_pfnSleep.load()(u32Ms);
}

void MAIN_Stream_SetClock(MAIN_STREAM_NOW_FN pfnNow, MAIN_STREAM_SLEEP_FN pfnSleep)
{
    s_pfnNow.store(pfnNow ? pfnNow : monotonic_us);
    s_pfnSleep.store(pfnSleep ? pfnSleep : real_sleep_ms);
}

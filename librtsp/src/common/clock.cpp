/*
 * Reads the POSIX monotonic and real-time clocks as nanoseconds and scales them to milliseconds or
 * microseconds.
 */
#include "librtsp/src/common/clock.h"

#include <ctime>

namespace {

uint64_t read_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

uint64_t rtsp_monotonic_ms()
{
    return read_ns(CLOCK_MONOTONIC) / 1000000u;
}

uint64_t rtsp_wall_us()
{
    return read_ns(CLOCK_REALTIME) / 1000u;
}

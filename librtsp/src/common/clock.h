// The library's clocks, in one place.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock: time-outs, deadlines, log windows.
uint64_t rtsp_monotonic_ms();
// Microseconds since the epoch (the time of day): the receive loops' video
// silence test and the times printed on a sequence gap.
uint64_t rtsp_wall_us();

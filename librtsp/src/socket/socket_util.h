// Small socket helpers of the RTSP library.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// poll() for readability, repeated on EINTR: >0 ready, 0 time-out, -1 error.
int socket_wait_read(int socket, int timeoutMs);

// Reads exactly `count` bytes, waiting up to `timeoutMs` before each read.
// Returns count, RTSP_SOCKET_TIMED_OUT when a wait timed out, the negative
// wait result on a wait error, or the read's result when a read gives 0 or
// less.
int socket_recv_all(int socket, void* buffer, size_t count, int timeoutMs);

// Milliseconds of the monotonic clock.
uint64_t socket_clock_ms();

// A time another thread may set once, on the socket_clock_ms() clock (0
// until then), that ends the waits given it however far their own deadlines
// lie: setting it signals `fd` (an eventfd), which wakes a wait in progress.
struct socket_cut_t {
    std::atomic<uint64_t> at_ms;
    int fd;
};
// Sets the cut to `at_ms` unless it is set already, and wakes the waits.
void socket_cut_set(socket_cut_t* cut, uint64_t at_ms);

// One deadline for a whole exchange, on the socket_clock_ms() clock, an
// optional hook that ends the waits early when it returns non-zero (asked at
// least every 100 ms while a wait lasts), and an optional cut that brings
// the deadline forward once it is set, though not before `cut_floor_ms`: an
// exchange that begins after the cut was set, or shortly before its time,
// still has a span of its own.
struct socket_deadline_t {
    uint64_t at_ms;
    int (*aborted)(void);
    const socket_cut_t* cut = nullptr;
    uint64_t cut_floor_ms = 0;
};
// When the deadline falls: at_ms, or the cut (not before its floor) where it
// is set and sooner.
uint64_t socket_deadline_ms(const socket_deadline_t* deadline);

// The forms above with a deadline (none: only the time-out): every wait is
// also cut at the deadline, and a wait cut by the deadline or the hook counts
// as a time-out.
int socket_wait_read_until(int socket, int timeoutMs, const socket_deadline_t* deadline);
int socket_recv_all_until(int socket, void* buffer, size_t count, int timeoutMs, const socket_deadline_t* deadline);

// Sends all `length` bytes before the deadline. Returns length,
// RTSP_SOCKET_TIMED_OUT when the peer took too long to take them, or
// RTSP_ERROR on an error.
int socket_send_all_until(int socket, const void* data, size_t length, const socket_deadline_t* deadline);

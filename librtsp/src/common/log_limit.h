// Rate limit for the library's own lines on standard output. Lines caused by
// outside input (a packet out of order, a malformed fragment) can come
// thousands of times a second; each call site prints at most a few of them
// per second and then counts what it holds back, printing the count before
// its next line. Any thread may print; each site's state has its own lock.
#pragma once

#include <cstdint>
#include <mutex>

struct rtsp_log_limit_t {
    std::mutex mutex;
    uint64_t window_ms = 0; // start of the current window
    unsigned printed = 0;   // lines printed in it
    unsigned suppressed = 0;
};

enum { RTSP_LOG_BURST = 5, RTSP_LOG_WINDOW_MS = 1000 };

// Prints the line unless its site has used up this window's lines.
void rtsp_log_limited(rtsp_log_limit_t* limit, const char* format, ...) __attribute__((format(printf, 2, 3)));

// printf() with one limit per call site.
#define RTSP_PRINTF_LIMITED(...)                                                                                       \
    do {                                                                                                               \
        static rtsp_log_limit_t rtspLogLimit_;                                                                         \
        rtsp_log_limited(&rtspLogLimit_, __VA_ARGS__);                                                                 \
    } while (0)

// The clock of the windows (monotonic milliseconds by default), replaceable
// by tests; none restores the default.
void rtsp_log_set_clock(uint64_t (*now_ms)(void));

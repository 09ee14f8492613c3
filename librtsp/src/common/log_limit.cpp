// Rate limit of the library's lines: windows of one second per call site.
#include "librtsp/src/common/log_limit.h"

#include "librtsp/src/common/clock.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<uint64_t (*)(void)> s_clock{rtsp_monotonic_ms};

} // namespace

void rtsp_log_set_clock(uint64_t (*now_ms)(void))
{
    s_clock = now_ms ? now_ms : rtsp_monotonic_ms;
}

void rtsp_log_limited(rtsp_log_limit_t* limit, const char* format, ...)
{
    uint64_t now = s_clock.load()();
    // Printed under the site's lock, so that the count stays before its line.
    std::lock_guard<std::mutex> lock(limit->mutex);
    if (limit->printed == 0 || now - limit->window_ms >= RTSP_LOG_WINDOW_MS) {
        limit->window_ms = now;
        limit->printed = 0;
    }
    if (limit->printed >= RTSP_LOG_BURST) {
        limit->suppressed++;
        return;
    }
    limit->printed++;
    if (limit->suppressed > 0) {
        printf("(%u similar lines suppressed)\n", limit->suppressed);
        limit->suppressed = 0;
    }
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

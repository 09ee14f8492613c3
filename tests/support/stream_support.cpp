#include "tests/support/stream_support.h"

#include "stream/media_ctrl.h"
#include "stream/stream_clock.h"

#include <atomic>
#include <gtest/gtest.h>

namespace {

std::atomic<int64_t> s_nowUs{0};
std::atomic<int64_t> s_sleptMs{0};

int64_t test_now()
{
    return s_nowUs.load();
}

void test_sleep(uint32_t u32Ms)
{
    s_sleptMs += u32Ms;
    s_nowUs += static_cast<int64_t>(u32Ms) * 1000;
}

} // namespace

StreamTestClock::StreamTestClock()
{
    // Far from 0, as a monotonic clock is.
    s_nowUs = int64_t{1} << 40;
    s_sleptMs = 0;
    MAIN_Stream_SetClock(test_now, test_sleep);
}

StreamTestClock::~StreamTestClock()
{
    MAIN_Stream_SetClock(nullptr, nullptr);
}

int64_t StreamTestClock::now_us() const
{
    return s_nowUs.load();
}

void StreamTestClock::advance_us(int64_t us)
{
    s_nowUs += us;
}

int64_t StreamTestClock::slept_ms() const
{
    return s_sleptMs.load();
}

void StreamPipelineUp()
{
    MAIN_Media_DefConfig(&g_stMediaAttr);
    ASSERT_EQ(MAIN_Media_Start(&g_stMediaAttr), 0);
}

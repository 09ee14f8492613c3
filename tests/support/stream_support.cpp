/*
 * Replaces the playback's clock and sleep, through MAIN_Stream_SetClock, with a shared fake time
 * in microseconds. StreamTestClock lets each sleep add to that time at once. StreamStepClock makes
 * a sleeping thread block on a condition variable until run_ms moves the time to its wake point,
 * so the test and one sleeper take turns under a single mutex. Each destructor passes null
 * functions back to MAIN_Stream_SetClock.
 */
#include "tests/support/stream_support.h"

#include "stream/media_ctrl.h"
#include "stream/stream_clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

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

// The step clock's state; the sleeper and the test meet under its mutex.
struct StepState {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id test;
    bool bReleased = false;
    bool bSleeping = false;
    int64_t wakeUs = 0;
    uint64_t sleeps = 0; // sleeps begun
};
// Allocated once and never destroyed, so a thread still inside step_sleep during exit never meets
// a destroyed mutex.
StepState& s_step = *new StepState;

void step_sleep(uint32_t u32Ms)
{
    StepState& st = s_step;
    std::unique_lock<std::mutex> lock(st.mutex);
    // After release(), or on the test's own thread, a sleep returns without moving time, so the
    // test never blocks on a sleep only its own run_ms could end.
    if (st.bReleased || std::this_thread::get_id() == st.test)
        return;
    // Counted so that run_ms can tell a new sleep from the sleeper still sitting in the old one.
    ++st.sleeps;
    st.bSleeping = true;
    st.wakeUs = s_nowUs + static_cast<int64_t>(u32Ms) * 1000;
    st.cv.notify_all();
    st.cv.wait(lock, [&] { return st.bReleased || s_nowUs >= st.wakeUs; });
    st.bSleeping = false;
}

} // namespace

StreamStepClock::StreamStepClock()
{
    std::lock_guard<std::mutex> lock(s_step.mutex);
    // 2^40 µs is about 12.7 days, far from 0 as a monotonic clock is.
    s_nowUs = int64_t{1} << 40;
    s_step.test = std::this_thread::get_id();
    s_step.bReleased = false;
    s_step.bSleeping = false;
    s_step.sleeps = 0;
    MAIN_Stream_SetClock(test_now, step_sleep);
}

StreamStepClock::~StreamStepClock()
{
    release();
    MAIN_Stream_SetClock(nullptr, nullptr);
}

int64_t StreamStepClock::now_ms() const
{
    return s_nowUs.load() / 1000;
}

bool StreamStepClock::run_ms(int64_t ms, int timeoutMs, bool bExpectStuck)
{
    StepState& st = s_step;
    std::unique_lock<std::mutex> lock(st.mutex);
    const auto step = std::chrono::milliseconds(timeoutMs);
    // Example: the clock stands at 1000 ms, and run_ms(250) meets a sleeper that asks for 100 ms
    // each time. The time goes to 1100, then 1200, each time waiting for the next sleep. The sleep
    // ending at 1300 lies past the 1250 target, so the time stops at 1250 and the sleeper stays
    // parked.
    int64_t targetUs = s_nowUs + ms * 1000;
    for (;;) {
        if (!st.cv.wait_until(lock, std::chrono::steady_clock::now() + step, [&] { return st.bSleeping; })) {
            if (!bExpectStuck)
                ADD_FAILURE() << "no thread came to sleep";
            return false;
        }
        // A wake exactly at the target is still granted, so a sleeper due at the end of the run
        // gets its pass.
        if (st.wakeUs > targetUs) {
            s_nowUs = targetUs;
            return true;
        }
        s_nowUs = st.wakeUs;
        // Taken before the wake-up, so the wait below is satisfied only by a sleep begun after it.
        uint64_t seen = st.sleeps;
        st.cv.notify_all();
        if (!st.cv.wait_until(lock, std::chrono::steady_clock::now() + step, [&] { return st.sleeps > seen; })) {
            if (!bExpectStuck)
                ADD_FAILURE() << "the sleeper did not come back to sleep";
            return false;
        }
    }
}

void StreamStepClock::release()
{
    std::lock_guard<std::mutex> lock(s_step.mutex);
    s_step.bReleased = true;
    s_step.cv.notify_all();
}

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
    // ASSERT_EQ returns from this function only; a caller carries on unless it checks for a fatal
    // failure.
    ASSERT_EQ(MAIN_Media_Start(&g_stMediaAttr), 0);
}

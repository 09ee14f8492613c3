// Stream playback tests: a clock the test moves in place of the playback's
// own, and the whole media pipeline as the start-up builds it.
#pragma once

#include <cstdint>

// While it lives, the playback's clock stands where the test puts it and its
// sleeps only move it on. One at a time.
class StreamTestClock {
  public:
    StreamTestClock();
    ~StreamTestClock();
    StreamTestClock(const StreamTestClock&) = delete;
    StreamTestClock& operator=(const StreamTestClock&) = delete;

    int64_t now_us() const;
    void advance_us(int64_t us);
    // Milliseconds slept since construction.
    int64_t slept_ms() const;
};

// While it lives, the playback's clock stands still until the test moves it
// with run_ms. A sleep on any thread but the test's own waits until the clock
// reaches its end, so a polling thread of the playback runs exactly the passes
// that the moved time holds, and between two run_ms calls it stands parked in
// a sleep, where the test can look at everything it did. One sleeping thread
// at a time; sleeps on the test's thread return at once and move nothing.
class StreamStepClock {
  public:
    StreamStepClock();
    ~StreamStepClock();
    StreamStepClock(const StreamStepClock&) = delete;
    StreamStepClock& operator=(const StreamStepClock&) = delete;

    int64_t now_ms() const;
    // Waits until a thread sleeps, then moves the clock on by `ms`, waking
    // the sleeper at each end of its sleeps and waiting until it sleeps
    // again; each of these waits may take up to `timeoutMs` of real time (a
    // long run is many steps, each slow on a loaded machine). False (after a
    // gtest failure unless `bExpectStuck`) when the sleeper did not come back
    // in time.
    bool run_ms(int64_t ms, int timeoutMs = 30000, bool bExpectStuck = false);
    // From now on every sleep returns at once: a thread can be stopped.
    void release();
};

// MAIN_Media_DefConfig and MAIN_Media_Start on g_stMediaAttr (gtest assertion
// on failure).
void StreamPipelineUp();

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

// MAIN_Media_DefConfig and MAIN_Media_Start on g_stMediaAttr (gtest assertion
// on failure).
void StreamPipelineUp();

// Host layer: the board's reset (see host_reset.h).
//
// Threads: the resets are recorded on the thread that causes them (the
// watchdog stand-in under its own mutex, the command runner); the feeds come
// from the program's main loop a hundred times a second and only store the
// time. In the program one thread of the host layer, "host_reset", stands for
// the board's reset logic: it sleeps until the earliest reset that is due or
// until the armed watchdog's time-out runs out after the last feed, and ends
// the process then. It is never joined: the process ends in it or with the
// program, so its state is never destroyed. Lock order: the watchdog
// stand-in's mutex, then this file's; the thread takes only this file's (and
// the record's file).
//
// A thread was chosen over a timer signal: the program's threads then need
// no care for a handler that could run on any of them.
#include "platform/host_reset.h"

#include "platform/host_root.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct ResetState {
    std::mutex mutex;
    std::condition_variable wake;
    bool bProgram = false; // under mutex, as the rest
    bool bThread = false;
    bool bResetDue = false;
    Clock::time_point resetAt{};
    std::string resetLine;
    bool bWdtArmed = false;
    bool bWdtTimeoutSet = false; // a time-out set again while armed
    int s32WdtTimeout = 0;
    // Written without the mutex: the last feed (Clock's count) and the feeds
    // since the watchdog was armed.
    std::atomic<int64_t> s64LastFeedNs{0};
    std::atomic<uint32_t> u32Feeds{0};
};

// On a PC the start-up may take far longer than on the box (under the
// sanitizers, on a loaded machine) before the program's main loop begins to
// feed: the time-out of an armed watchdog counts once it has been fed this
// often since it was armed (the start-up feeds it six times, its loop a
// hundred times a second), or once the program has set the time-out again
// (as the upgrade writer does), which only a running program does.
constexpr uint32_t kFeedsBeforeExpiry = 10;

// Never destroyed: the thread may still wait on it while the program ends.
ResetState& state()
{
    static ResetState& s = *new ResetState;
    return s;
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

[[noreturn]] void end_program(const std::string& line)
{
    // What the program printed is not lost with it.
    fflush(nullptr);
    fprintf(stderr, "board reset: %s\n", line.c_str());
    fflush(stderr);
    // No destructor or exit handler may run while the program's threads do,
    // nor a checker's end-of-process report about threads it found running
    // or never joined: the board stops them all at once, and so does this.
    syscall(SYS_exit_group, HOST_BOARD_RESET_EXIT);
    _exit(HOST_BOARD_RESET_EXIT); // not reached
}

void* reset_thread(void*)
{
    prctl(PR_SET_NAME, "host_reset");
    ResetState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (s.bResetDue && now >= s.resetAt)
            end_program(s.resetLine);
        Clock::time_point next = s.bResetDue ? s.resetAt : Clock::time_point::max();
        if (s.bWdtArmed && !s.bWdtTimeoutSet && s.u32Feeds.load() < kFeedsBeforeExpiry) {
            // Looked at again after a time-out.
            next = std::min(next, now + std::chrono::seconds(s.s32WdtTimeout));
        } else if (s.bWdtArmed) {
            const Clock::time_point fed(
                std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(s.s64LastFeedNs.load())));
            const Clock::time_point expiry = fed + std::chrono::seconds(s.s32WdtTimeout);
            if (now >= expiry) {
                const std::string line = "watchdog not fed for " + std::to_string(s.s32WdtTimeout) + " s: board resets";
                HOST_Record("board_resets", line);
                end_program(line);
            }
            next = std::min(next, expiry);
        }
        if (next == Clock::time_point::max())
            s.wake.wait(lock);
        else
            s.wake.wait_until(lock, next);
    }
}

// Starts the thread once; the caller holds the mutex.
void start_thread_locked(ResetState& s)
{
    if (s.bThread)
        return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, reset_thread, nullptr) != 0) {
        perror("host_reset: pthread_create");
        return;
    }
    pthread_detach(thread);
    s.bThread = true;
}

} // namespace

void HOST_BoardResetEndsProgram(void)
{
    ResetState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.bProgram = true;
    start_thread_locked(s);
}

void HOST_BoardReset(const std::string& line, int s32Seconds)
{
    HOST_Record("board_resets", line);
    ResetState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.bProgram)
        return;
    const Clock::time_point at = Clock::now() + std::chrono::seconds(s32Seconds > 0 ? s32Seconds : 0);
    if (!s.bResetDue || at < s.resetAt) {
        s.bResetDue = true;
        s.resetAt = at;
        s.resetLine = line;
    }
    s.wake.notify_all();
}

void HOST_BoardWatchdogSet(bool bArmed, int s32TimeoutSec)
{
    ResetState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.s64LastFeedNs = now_ns();
    const bool bWasArmed = s.bWdtArmed;
    s.bWdtArmed = bArmed && s32TimeoutSec > 0;
    if (s.bWdtArmed && !bWasArmed) {
        s.u32Feeds = 0;
        s.bWdtTimeoutSet = false;
    } else if (s.bWdtArmed) {
        s.bWdtTimeoutSet = true;
    }
    s.s32WdtTimeout = s32TimeoutSec;
    if (s.bProgram)
        s.wake.notify_all();
}

void HOST_BoardWatchdogFeed(void)
{
    ResetState& s = state();
    s.s64LastFeedNs.store(now_ns());
    s.u32Feeds.fetch_add(1);
}

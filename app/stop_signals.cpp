// The stop signals (see stop_signals.h).
//
// Threads: the handler runs on whichever thread the kernel picks and only
// records the signal and wakes "StopSignal"; everything else (the save takes
// mutexes and writes a file, which no handler may do) happens on that thread,
// which waits on the wake and does nothing else. The process then ends by the
// same signal with its default action, so whoever started it sees the usual
// status (143, 130, 129 in a shell) and no destructor runs beside the
// program's threads, as with the board's reset.
//
// Stop signals come in pairs more often than not: a closed terminal hangs up
// its shell's jobs and the kernel hangs up its foreground group, a supervisor
// signals every process of its service while scripts/run passes its own on.
// A second one within kPairMs of the first is part of the same stop and is
// passed over: ending at once would drop the setting the first one's stop is
// writing. Only one that comes later ends the process at once, in the
// handler: a user whose Ctrl-C did not seem to work presses it again and
// expects it to act.
//
// From the stop's save to the end the doors refuse changes
// (core/box_end.h): a change taken then would be answered as done and lost.
//
// A firmware write is never cut short (a half-written partition leaves a box
// that does not start): a signal that finds one under way, or that comes
// while the stop waits for one, is logged and left to the write's own reset,
// which ends the process. The other way round, once the stop goes on to end
// the process no write begins (MAIN_Upgrade_EndProcess).
//
// A signal that was ignored when the program started stays ignored, as the
// one who started it asked.
//
// Rejected: blocking the signals in every thread and taking them with
// sigwait, which needs the mask set before the first thread of the process
// starts (the host layer's threads start earlier), and polling a flag in
// main's watchdog loop, which starts only at the end of the start-up.
#include "app/stop_signals.h"

#include "config/main_config.h"
#include "core/box_end.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "system/upgrade.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
// A second signal this soon after the first belongs to the same stop.
constexpr int64_t kPairMs = 1000;

// When the first stop signal came (monotonic milliseconds, at least 1), 0
// before; the handler alone sets it, once. Then the first signal itself, and
// the count of all that came, for the thread's log.
std::atomic<int64_t> s_s64FirstMs{0};
std::atomic<int> s_s32Caught{0};
std::atomic<uint32_t> s_u32Count{0};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the handler may only use lock-free atomics");

// Never destroyed: a signal may come while the process ends.
MAIN_Wake& stop_wake()
{
    static MAIN_Wake* s_pWake = new MAIN_Wake(false);
    return *s_pWake;
}

// clock_gettime may be called in a handler.
int64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t s64Ms = static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return s64Ms > 0 ? s64Ms : 1;
}

// Ends the process by `s32Signal` with its default action.
void end_by(int s32Signal)
{
    struct sigaction stAction {};
    stAction.sa_handler = SIG_DFL;
    sigemptyset(&stAction.sa_mask);
    sigaction(s32Signal, &stAction, nullptr);
    raise(s32Signal);
}

void on_stop_signal(int s32Signal)
{
    const int64_t s64Now = monotonic_ms();
    int64_t s64First = 0;
    const bool bFirst = s_s64FirstMs.compare_exchange_strong(s64First, s64Now);
    if (bFirst)
        s_s32Caught = s32Signal;
    ++s_u32Count;
    if (!bFirst && MAIN_Upgrade_Writing() == 0 && s64Now - s64First >= kPairMs) {
        // Delivered once this handler returns (the signal is blocked in it).
        end_by(s32Signal);
        return;
    }
    stop_wake().Wake();
}

// Once a firmware write is under way the stop is left to its reset: each
// signal is logged as it comes, nothing more.
[[noreturn]] void wait_for_write(int s32Signal)
{
    MAIN_Log_Printf("[%s]: signal %d: a firmware write is under way: the decoder stops with its reset\n", s32Signal);
    uint32_t u32Logged = 1;
    for (;;) {
        stop_wake().Wait(60000);
        for (const uint32_t u32Count = s_u32Count.load(); u32Logged != u32Count; ++u32Logged)
            MAIN_Log_Printf("[%s]: a stop signal: a firmware write is under way: the decoder stops with its reset\n");
    }
}

void stop_thread()
{
    prctl(PR_SET_NAME, "StopSignal");
    int s32Signal = 0;
    while ((s32Signal = s_s32Caught.load()) == 0)
        stop_wake().Wait(60000);
    if (MAIN_Upgrade_EndProcess() != 0)
        wait_for_write(s32Signal);
    // From here to the end no door takes a change: it would miss this save,
    // which a slow flash may hold for seconds.
    MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP);
    MAIN_Log_Printf("[%s]: signal %d: the decoder stops\n", s32Signal);
    MAIN_CONFIG_Flush();
    // What the program printed is not lost with it.
    fflush(nullptr);
    end_by(s32Signal);
    _exit(128 + s32Signal); // not reached: the signal is not blocked here
}

} // namespace

void MAIN_StopSignals_Start(void)
{
    stop_wake();
    std::thread(stop_thread).detach();
    struct sigaction stAction {};
    stAction.sa_handler = on_stop_signal;
    sigemptyset(&stAction.sa_mask);
    // The three are held back while the handler runs: the first is recorded
    // before the handler looks at a second on this thread.
    for (int s32Signal : kStopSignals)
        sigaddset(&stAction.sa_mask, s32Signal);
    stAction.sa_flags = SA_RESTART;
    for (int s32Signal : kStopSignals) {
        // One ignored at the start was meant to be (nohup, a background job
        // of a script): the program stays up on it.
        struct sigaction stBefore {};
        if (sigaction(s32Signal, nullptr, &stBefore) == 0 && stBefore.sa_handler == SIG_IGN)
            continue;
        sigaction(s32Signal, &stAction, nullptr);
    }
}

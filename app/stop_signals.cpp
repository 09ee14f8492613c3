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
// A second signal, of any of the three, ends the process in the handler
// itself: a user whose Ctrl-C did not seem to work presses it again and
// expects it to act. A signal that was ignored when the program started
// stays ignored, as the one who started it asked.
//
// Rejected: blocking the signals in every thread and taking them with
// sigwait, which needs the mask set before the first thread of the process
// starts (the host layer's threads start earlier), and polling a flag in
// main's watchdog loop, which starts only at the end of the start-up.
#include "app/stop_signals.h"

#include "config/main_config.h"
#include "core/main_log.h"
#include "core/main_wake.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The first stop signal taken, 0 before; set only by the handler.
std::atomic<int> s_s32Caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use a lock-free atomic");

// Never destroyed: a signal may come while the process ends.
MAIN_Wake& stop_wake()
{
    static MAIN_Wake* s_pWake = new MAIN_Wake(false);
    return *s_pWake;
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
    int s32None = 0;
    if (!s_s32Caught.compare_exchange_strong(s32None, s32Signal)) {
        // Delivered once this handler returns (the signal is blocked in it).
        end_by(s32Signal);
        return;
    }
    stop_wake().Wake();
}

void stop_thread()
{
    prctl(PR_SET_NAME, "StopSignal");
    int s32Signal = 0;
    while ((s32Signal = s_s32Caught.load()) == 0)
        stop_wake().Wait(60000);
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
    // before the handler looks at a second.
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

// The wake-up of a service thread that waits for something another thread
// hands it: a queued packet, a request word, its stop. The waiter sleeps
// until it is woken or its time-out ends, so a thread with nothing to do
// does not wake up every few milliseconds to look.
//
// A wake given while nobody waits is kept for the next wait (several count as
// one), so a waiter that checks its condition and then waits cannot miss a
// wake given in between. The word is an event descriptor: a thread that also
// waits for a socket or a pipe puts the wake's poll entries beside its own.
//
// The process-wide run flag: MAIN_Running_Clear() clears g_bRunning and ends
// every wait of a wake made to follow it (the default), at once and until the
// flag is set again, so that each service loop sees the flag without waiting
// out its time-out. Loops that serve for the life of the process make theirs
// with bFollowsRunFlag false.
//
// Wake() may be called from any thread (and from a signal handler); one
// thread waits on a wake. Without an event descriptor (the process is out of
// them) a wait is a plain sleep of its time-out: slower to stop, never wrong.
#pragma once

#include "platform/host_root.h"

#include <cstdint>
#include <poll.h>

class MAIN_Wake {
  public:
    explicit MAIN_Wake(bool bFollowsRunFlag = true);
    MAIN_Wake(const MAIN_Wake&) = delete;
    MAIN_Wake& operator=(const MAIN_Wake&) = delete;

    void Wake();
    // Waits up to u32Ms; true when a wake (or the run flag's clearing) ended
    // the wait, false after the time-out. The wake is consumed.
    bool Wait(uint32_t u32Ms);

    // For a poll of descriptors of the thread's own: the wake's kPollFds
    // entries to put into the poll set, and after the poll whether they ended
    // it (the wake is then consumed, as by Wait).
    static constexpr int kPollFds = 2;
    void PollFds(pollfd* astFds) const;
    bool Woken(const pollfd* astFds);

  private:
    HOST_Fd fd_;
    const bool bFollowsRunFlag_;
};

// Clears g_bRunning and ends the waits of every wake that follows it.
void MAIN_Running_Clear(void);

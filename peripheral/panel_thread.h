// One service thread of the front panel (the key scans, the IR receiver, the
// LED thread): its run flag, its handle and the start and stop that tests
// and the Parts' Start/Stop routines use. Start and Stop may be called from
// any thread; they are serialised by the record's own mutex, which ranks as
// a thread-control lock (core/lock_order.h) and is held across the join.
// A thread that waits for a descriptor polls the stop's wake beside it, so
// that Stop ends the wait at once.
#pragma once

#include "core/lock_order.h"
#include "core/main_wake.h"

#include <atomic>
#include <pthread.h>

class MAIN_PanelThread {
  public:
    explicit MAIN_PanelThread(const char* pszName) : mutex_(MAIN_LockRank::THREAD_CONTROL, pszName) {}
    MAIN_PanelThread(const MAIN_PanelThread&) = delete;
    MAIN_PanelThread& operator=(const MAIN_PanelThread&) = delete;

    // Sets the run flag and creates the thread `pfnBody(pArg)` unless it
    // runs already: 0, or the thread-creation code (the flag cleared again).
    int Start(void* (*pfnBody)(void*), void* pArg);
    // Clears the run flag and waits for the thread to end; 0 (also when it
    // was not running).
    int Stop();
    // What the thread's loop tests on every pass (with g_bRunning).
    bool Running() const { return run_.load(); }
    // Woken by Stop (after the run flag is cleared) and by the clearing of
    // g_bRunning.
    MAIN_Wake& StopWake() const { return wake_; }

  private:
    // Kept for the life of the process: the thread may outlive the record.
    MAIN_Wake& wake_ = *new MAIN_Wake;
    MAIN_RankedMutex mutex_;
    std::atomic<bool> run_{false};
    bool bStarted_ = false; // under mutex_
    pthread_t thread_{};
};

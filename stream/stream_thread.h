// A service thread of the stream playback that can be stopped: started once
// with default attributes, it runs while its run word is set (and, unless made
// to outlive it, while g_bRunning is set, as every service loop); Stop clears
// the word and joins it. The box never calls Stop; tests do.
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

class MAIN_StreamThread {
  public:
    // `bFollowRunFlag` false: the thread ignores g_bRunning.
    explicit MAIN_StreamThread(bool bFollowRunFlag = true) : bFollowRunFlag_(bFollowRunFlag) {}

    // Starts `pfnBody` once (0 at once while it runs): 0, or the code of the
    // failed thread creation, after the log line "pthread_create err!
    // s32Ret=%#x".
    int Start(void* (*pfnBody)(void*));
    // Clears the run word and waits for the thread; 0.
    int Stop();
    // Whether the thread's loop goes on.
    bool Running() const;

  private:
    MAIN_RankedMutex mutex_{MAIN_LockRank::THREAD_CONTROL, "stream service thread start"};
    pthread_t thread_{};
    bool bStarted_ = false;
    std::atomic<int32_t> bRun_{0};
    const bool bFollowRunFlag_;
};

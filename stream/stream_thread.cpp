// Service threads of the stream playback (see stream_thread.h). Start and
// Stop run on the starting thread (main, tests) under the record's mutex; the
// run word is the only thing the thread itself reads.
#include "stream/stream_thread.h"

#include "core/main_common.h"
#include "core/main_log.h"

int MAIN_StreamThread::Start(void* (*pfnBody)(void*))
{
    std::lock_guard<MAIN_RankedMutex> lock(mutex_);
    if (bStarted_)
        return 0;
    bRun_ = 1;
    int s32Ret = pthread_create(&thread_, nullptr, pfnBody, nullptr);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", static_cast<unsigned>(s32Ret));
        bRun_ = 0;
        return s32Ret;
    }
    bStarted_ = true;
    return 0;
}

int MAIN_StreamThread::Stop()
{
    pthread_t thread{};
    {
        std::lock_guard<MAIN_RankedMutex> lock(mutex_);
        if (!bStarted_)
            return 0;
        bRun_ = 0;
        bStarted_ = false;
        thread = thread_;
    }
    pthread_join(thread, nullptr);
    return 0;
}

bool MAIN_StreamThread::Running() const
{
    return bRun_.load() != 0 && (!bFollowRunFlag_ || g_bRunning.load() != 0);
}

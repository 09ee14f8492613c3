// A front-panel service thread's start and stop (see panel_thread.h).
#include "peripheral/panel_thread.h"

#include <mutex>

int MAIN_PanelThread::Start(void* (*pfnBody)(void*), void* pArg)
{
    std::lock_guard<MAIN_RankedMutex> lock(mutex_);
    if (bStarted_)
        return 0;
    // Set before the thread exists, so the body's first Running() check sees true; it is cleared
    // again when creation fails.
    run_ = true;
    int ret = pthread_create(&thread_, nullptr, pfnBody, pArg);
    if (ret != 0) {
        run_ = false;
        return ret;
    }
    bStarted_ = true;
    return 0;
}

int MAIN_PanelThread::Stop()
{
    std::lock_guard<MAIN_RankedMutex> lock(mutex_);
    if (!bStarted_)
        return 0;
    run_ = false;
    // Comes after the flag is cleared, so a body woken from StopWake sees it false and ends before
    // the join.
    wake_.Wake();
    pthread_join(thread_, nullptr);
    bStarted_ = false;
    return 0;
}

// The front panel's clock and sleep seam (see panel_clock.h).
#include "peripheral/panel_clock.h"

#include "core/main_wake.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

int64_t steady_ms()
{
    using namespace std::chrono;
    // Only differences between two readings mean anything: the steady clock's epoch is
    // unspecified, but the clock never goes back.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void steady_sleep(uint32_t u32Ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(u32Ms));
}

struct Seam {
    // Atomic so a test may swap either function while panel threads call through them; each call
    // loads the pointer once.
    std::atomic<MAIN_PANEL_NOW_FN> now{steady_ms};
    std::atomic<MAIN_PANEL_SLEEP_FN> sleep{steady_sleep};
};
Seam s_stSeam;

} // namespace

int64_t MAIN_Panel_NowMs(void)
{
    return s_stSeam.now.load()();
}

void MAIN_Panel_SleepMs(uint32_t u32Ms)
{
    s_stSeam.sleep.load()(u32Ms);
}

void MAIN_Panel_WaitMs(MAIN_Wake& wake, uint32_t u32Ms)
{
    // The sleep is loaded once, so the choice below and the call use the same function even if a
    // test swaps it meanwhile.
    MAIN_PANEL_SLEEP_FN pfn = s_stSeam.sleep.load();
    if (pfn == steady_sleep)
        wake.Wait(u32Ms);
    else
        pfn(u32Ms);
}

void MAIN_Panel_SetClock(MAIN_PANEL_NOW_FN pfnNow, MAIN_PANEL_SLEEP_FN pfnSleep)
{
    s_stSeam.now.store(pfnNow != nullptr ? pfnNow : steady_ms);
    s_stSeam.sleep.store(pfnSleep != nullptr ? pfnSleep : steady_sleep);
}

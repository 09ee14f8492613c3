// The configuration's life cycle (see main_config.h): the glue between the
// record g_stConfigAttr, the store and the delayed-save timer.
//
// Threads: MAIN_CONFIG_Init, _Recv run on the main thread at start-up;
// MAIN_CONFIG_Update on any thread; MAIN_CONFIG_SaveTimer_Proc on a thread of
// the timer service (or the test's thread with the manual timer); _Reset on a
// factory-reset path. Overlapping expiries are harmless: the store serialises
// its saves. Owns the save timer and the two flags below.
//
// The POSIX timer with thread notification is what the box uses; its service
// makes concurrent re-arming safe. The manual timer exists only for tests and
// keeps its deadline under its own mutex.
#include "config/main_config.h"

#include "config/config_store.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "system/identity.h"
#include "system/network.h"

#include <ctime>
#include <mutex>

CONFIG_ATTR_S g_stConfigAttr;
std::atomic<int32_t> g_bConfigSaveInhibit{0};

namespace {

const char* const CONFIG_PATH = "/etc/app.ini";
constexpr uint32_t SAVE_DELAY_MS = 2000;

timer_t g_s32ConfigTimer;
std::atomic<bool> s_bTimerCreated{false};
std::atomic<uint32_t> s_u32SaveCount{0};

struct MANUAL_TIMER_S {
    std::mutex mutex;
    bool bUsed = false;
    bool bCreated = false;
    bool bArmed = false;
    uint64_t u64NowMs = 0;
    uint64_t u64DeadlineMs = 0;
};
MANUAL_TIMER_S s_stManual;

bool manual_used()
{
    std::lock_guard<std::mutex> lock(s_stManual.mutex);
    return s_stManual.bUsed;
}

int create_timer()
{
    if (manual_used()) {
        std::lock_guard<std::mutex> lock(s_stManual.mutex);
        s_stManual.bCreated = true;
        return 0;
    }
    struct sigevent sev {};
    sev.sigev_notify = SIGEV_THREAD;
    sev.sigev_notify_function = MAIN_CONFIG_SaveTimer_Proc;
    sev.sigev_value.sival_int = 0;
    sev.sigev_notify_attributes = nullptr;
    if (timer_create(CLOCK_REALTIME, &sev, &g_s32ConfigTimer) != 0)
        return -1;
    s_bTimerCreated = true;
    return 0;
}

int arm_timer()
{
    if (manual_used()) {
        std::lock_guard<std::mutex> lock(s_stManual.mutex);
        if (!s_stManual.bCreated)
            return -1;
        s_stManual.bArmed = true;
        s_stManual.u64DeadlineMs = s_stManual.u64NowMs + SAVE_DELAY_MS;
        return 0;
    }
    if (!s_bTimerCreated)
        return -1;
    struct itimerspec its {};
    its.it_value.tv_sec = SAVE_DELAY_MS / 1000;
    its.it_value.tv_nsec = 0;
    return timer_settime(g_s32ConfigTimer, 0, &its, nullptr);
}

int delete_timer()
{
    if (manual_used()) {
        std::lock_guard<std::mutex> lock(s_stManual.mutex);
        if (!s_stManual.bCreated)
            return -1;
        s_stManual.bCreated = false;
        s_stManual.bArmed = false;
        return 0;
    }
    if (!s_bTimerCreated.exchange(false))
        return -1;
    return timer_delete(g_s32ConfigTimer);
}

} // namespace

int MAIN_CONFIG_Init(void)
{
    Config_init(CONFIG_PATH, g_stDeviceInfo.azMac);
    if (create_timer() != 0) {
        MAIN_Log_Printf("[%s]: timer_create failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_CONFIG_Recv(CONFIG_ATTR_S* pstConfig)
{
    int ret = Config_get(pstConfig, g_stDeviceInfo.azMac);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: Config_get failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

int MAIN_CONFIG_Save(CONFIG_ATTR_S* pstConfig)
{
    int ret = Config_set(pstConfig);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: Config_set failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

int MAIN_CONFIG_Set(CONFIG_ATTR_S* pstConfig)
{
    return MAIN_CONFIG_Save(pstConfig);
}

void MAIN_CONFIG_SaveTimer_Proc(union sigval value)
{
    (void)value;
    if (g_bRunning == 0)
        return; // stopping for an upgrade
    if (g_bConfigSaveInhibit == 1)
        return; // a factory reset is writing the defaults
    ++s_u32SaveCount;
    MAIN_CONFIG_Save(&g_stConfigAttr);
}

int MAIN_CONFIG_Update(void)
{
    if (arm_timer() != 0) {
        MAIN_Log_Printf("[%s]: fail to timer_settime");
        return -1;
    }
    return 0;
}

int MAIN_CONFIG_Deinit(void)
{
    if (delete_timer() != 0) {
        MAIN_Log_Printf("[%s]: timer_delete failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_CONFIG_Reset(void)
{
    int ret = Config_reset(g_stNetServer.azMac);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: Config_reset failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

void MAIN_CONFIG_TestUseManualTimer(void)
{
    std::lock_guard<std::mutex> lock(s_stManual.mutex);
    s_stManual.bUsed = true;
}

void MAIN_CONFIG_TestAdvanceMs(uint32_t u32Ms)
{
    bool fire = false;
    {
        std::lock_guard<std::mutex> lock(s_stManual.mutex);
        s_stManual.u64NowMs += u32Ms;
        if (s_stManual.bArmed && s_stManual.u64NowMs >= s_stManual.u64DeadlineMs) {
            s_stManual.bArmed = false;
            fire = true;
        }
    }
    if (fire) {
        union sigval value {};
        MAIN_CONFIG_SaveTimer_Proc(value);
    }
}

int MAIN_CONFIG_SavePending(void)
{
    if (manual_used()) {
        std::lock_guard<std::mutex> lock(s_stManual.mutex);
        return s_stManual.bArmed ? 1 : 0;
    }
    if (!s_bTimerCreated)
        return 0;
    struct itimerspec its {};
    if (timer_gettime(g_s32ConfigTimer, &its) != 0)
        return 0;
    return (its.it_value.tv_sec != 0 || its.it_value.tv_nsec != 0) ? 1 : 0;
}

uint32_t MAIN_CONFIG_SaveCount(void)
{
    return s_u32SaveCount;
}

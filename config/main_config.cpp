// The configuration's life cycle (see main_config.h): the glue between the
// record g_stConfigAttr, the store and the delayed-save timer.
//
// Threads: MAIN_CONFIG_Init, _Recv run on the main thread at start-up;
// MAIN_CONFIG_Update on any thread; MAIN_CONFIG_SaveTimer_Proc on the timer's
// own thread (or the test's thread with the manual clock); _Reset on a
// factory-reset path. Owns the save timer, the two flags below, the
// configuration lock g_ConfigMutex (config_attr.h) and the copy of the box's
// MAC text given at the start (under its own mutex: a reset reads it later on
// another thread).
//
// The timer is one thread waiting on a condition variable for its deadline,
// which every MAIN_CONFIG_Update moves to two seconds after the call, but never
// beyond ten seconds after the first change not yet saved: a setting repeated
// faster than the delay still reaches the file. Saves run one after another on
// that thread, so two saves never overlap. A POSIX timer with thread
// notification was rejected: each expiry runs on a thread of its own, so
// saves can overlap, and the sanitizers cannot follow its threads.
// With the manual clock (tests) there is no thread: the clock stands still
// until MAIN_CONFIG_TestAdvanceMs moves it and an expiry runs on that caller.
//
// MAIN_CONFIG_Flush writes a pending save at once, on its caller, when the
// box is about to go down (a reboot, a stop signal): the two seconds of the
// delay would otherwise lose a change that a controller follows with a
// reboot, the usual way to apply it. It and the expiry take turns (bSaving),
// so the file always ends with the later of two copies.
//
// While g_bRunning is 0 (the services stopped for a firmware write) an expiry
// leaves its change pending rather than dropping it: the firmware write's
// MAIN_CONFIG_FlushLast, right after the stop, writes it and then closes the
// file for good (bClosed), since the partitions written next may hold the
// file system the file lies on. Nothing writes it after that, the flushes of
// the reset at the end and of a stop signal and a factory reset's defaults
// included: a flush waits for the defaults, which are refused once closed.
#include "config/main_config.h"

#include "config/config_default.h"
#include "config/config_store.h"
#include "core/box_end.h"
#include "core/main_common.h"
#include "core/main_log.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

CONFIG_ATTR_S g_stConfigAttr;
MAIN_RankedMutex g_ConfigMutex{MAIN_LockRank::CONFIG, "g_ConfigMutex"};
std::atomic<int32_t> g_bConfigSaveInhibit{0};

namespace {

const char* const CONFIG_PATH = "/etc/app.ini";
constexpr uint64_t SAVE_DELAY_MS = 2000;
// The longest a change waits for its save while further changes keep coming.
constexpr uint64_t SAVE_BOUND_MS = 10000;

struct SAVE_TIMER_S {
    MAIN_RankedMutex mutex{MAIN_LockRank::CONFIG_SAVE_TIMER, "save timer"}; // guards every field below
    std::condition_variable_any wake;
    std::condition_variable_any saved; // a save has ended
    bool bManual = false;
    bool bCreated = false;
    bool bArmed = false;
    bool bSaving = false; // a save (expiry or flush) is writing the file
    uint32_t u32Resetting = 0; // factory resets writing the defaults
    bool bClosed = false; // no save writes the file any more (MAIN_CONFIG_FlushLast)
    bool bStop = false;
    uint64_t u64ManualNowMs = 0;
    uint64_t u64FirstMs = 0; // when the oldest change not yet saved came
    uint64_t u64DeadlineMs = 0;
    std::thread thread;
};

// Never destroyed: a save still running while the process exits must not
// find its mutex gone, and a joinable thread must not end the process.
SAVE_TIMER_S& save_timer()
{
    static SAVE_TIMER_S* s_pstTimer = new SAVE_TIMER_S;
    return *s_pstTimer;
}

std::atomic<uint32_t> s_u32SaveCount{0};
std::atomic<void (*)(void)> s_pfnBeforeWrite{nullptr};
std::atomic<void (*)(void)> s_pfnBeforeLook{nullptr};
std::atomic<uint32_t> s_u32Generation{0};

// The box's MAC text as the start-up gave it: the factory defaults of the
// load and of a factory reset depend on it.
MAIN_RankedMutex s_MacMutex{MAIN_LockRank::CONFIG_MAC, "s_MacMutex"};
char s_azBoxMac[48];

std::string box_mac()
{
    std::lock_guard<MAIN_RankedMutex> lock(s_MacMutex);
    return s_azBoxMac;
}

uint64_t steady_ms()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Timer mutex held.
uint64_t now_ms(const SAVE_TIMER_S& t)
{
    t.mutex.AssertHeld();
    return t.bManual ? t.u64ManualNowMs : steady_ms();
}

// MAIN_CONFIG_SaveTimer_Proc, telling its caller whether it found the
// services stopped (false): the stop may come after the timer's own look at
// g_bRunning, and the change must then stay pending, not be dropped.
bool expire_save()
{
    if (void (*pfn)(void) = s_pfnBeforeLook.load())
        pfn();
    if (g_bRunning == 0)
        return false; // stopping for an upgrade
    if (g_bConfigSaveInhibit == 1)
        return true; // a factory reset is writing the defaults
    ++s_u32SaveCount;
    auto copy = std::make_unique<CONFIG_ATTR_S>();
    MAIN_CONFIG_Snapshot(copy.get());
    if (void (*pfn)(void) = s_pfnBeforeWrite.load())
        pfn();
    MAIN_CONFIG_Save(copy.get());
    return true;
}

// Whether an armed timer whose deadline has passed may run its expiry now.
// Timer mutex held. Stopped for a firmware write, the change stays pending for
// the write's own flush; closed, it is never written.
bool may_expire(const SAVE_TIMER_S& t)
{
    t.mutex.AssertHeld();
    return t.bArmed && !t.bSaving && !t.bClosed && g_bRunning != 0;
}

// The end of an expiry, timer mutex held. One that found the services
// stopped after the timer's look gives its change back: it waits for the
// last flush.
void expiry_done(SAVE_TIMER_S& t, bool bStopped)
{
    t.mutex.AssertHeld();
    if (bStopped && !t.bClosed)
        t.bArmed = true;
    t.bSaving = false;
}

void timer_thread()
{
    SAVE_TIMER_S& t = save_timer();
    std::unique_lock<MAIN_RankedMutex> lock(t.mutex);
    while (!t.bStop) {
        // A flush writing the file holds the expiry back: two saves never
        // overlap, so the later snapshot is always the one left on disk.
        if (!t.bArmed || t.bSaving) {
            t.wake.wait(lock);
            continue;
        }
        if (steady_ms() < t.u64DeadlineMs) {
            using namespace std::chrono;
            t.wake.wait_until(lock, steady_clock::time_point(milliseconds(t.u64DeadlineMs)));
            continue;
        }
        // Due but held (stopped or closed): only a flush or a later change
        // has anything to say to it.
        if (!may_expire(t)) {
            t.wake.wait(lock);
            continue;
        }
        t.bArmed = false;
        t.bSaving = true;
        lock.unlock();
        const bool bStopped = !expire_save();
        lock.lock();
        expiry_done(t, bStopped);
        t.saved.notify_all();
    }
}

int create_timer()
{
    SAVE_TIMER_S& t = save_timer();
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    if (t.bCreated)
        return 0;
    if (!t.bManual && !t.thread.joinable()) {
        t.bStop = false;
        try {
            t.thread = std::thread(timer_thread);
        } catch (const std::system_error&) {
            return -1;
        }
    }
    t.bCreated = true;
    return 0;
}

int arm_timer()
{
    SAVE_TIMER_S& t = save_timer();
    {
        std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
        if (!t.bCreated)
            return -1;
        uint64_t now = now_ms(t);
        if (!t.bArmed)
            t.u64FirstMs = now;
        t.bArmed = true;
        uint64_t last = t.u64FirstMs + SAVE_BOUND_MS;
        t.u64DeadlineMs = now + SAVE_DELAY_MS < last ? now + SAVE_DELAY_MS : last;
    }
    t.wake.notify_one();
    return 0;
}

int delete_timer()
{
    SAVE_TIMER_S& t = save_timer();
    std::thread thread;
    {
        std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
        if (!t.bCreated)
            return -1;
        t.bCreated = false;
        t.bArmed = false;
        t.bStop = true;
        thread = std::move(t.thread);
    }
    t.wake.notify_one();
    // A save that deletes its own timer cannot wait for itself.
    if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    return 0;
}

} // namespace

void MAIN_CONFIG_Snapshot(CONFIG_ATTR_S* pstOut)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    memcpy(pstOut, &g_stConfigAttr, sizeof *pstOut);
}

int MAIN_CONFIG_Init(const char* pszMac, int32_t enBoardType)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_MacMutex);
        MAIN_StrCopy(s_azBoxMac, pszMac);
    }
    Config_setBoardType(enBoardType);
    Config_init(CONFIG_PATH, box_mac().c_str());
    if (create_timer() != 0) {
        MAIN_Log_Printf("[%s]: timer_create failed!\n");
        return -1;
    }
    return 0;
}

int MAIN_CONFIG_Recv(CONFIG_ATTR_S* pstConfig)
{
    auto record = std::make_unique<CONFIG_ATTR_S>();
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        memcpy(record.get(), pstConfig, sizeof *record);
    }
    int ret = Config_get(record.get(), box_mac().c_str());
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: Config_get failed with %#x!\n", ret);
        return -1;
    }
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        memcpy(pstConfig, record.get(), sizeof *pstConfig);
    }
    ++s_u32Generation;
    return 0;
}

int MAIN_CONFIG_Save(CONFIG_ATTR_S* pstConfig)
{
    // The block is looked at again in the section that writes the file: a
    // reset that began after the look in MAIN_CONFIG_SaveTimer_Proc has
    // raised it before it took the store.
    int ret = Config_setUnlessBlocked(pstConfig, &g_bConfigSaveInhibit);
    if (ret == CONFIG_SAVE_BLOCKED)
        return 0;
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
    expire_save();
}

int MAIN_CONFIG_Update(void)
{
    // Counted first: the change is made whether or not it can be saved.
    ++s_u32Generation;
    if (arm_timer() != 0) {
        MAIN_Log_Printf("[%s]: fail to timer_settime");
        return -1;
    }
    // A change that slipped past a door's look just as the box's end began
    // may have missed the last save: written now, before the door answers.
    if (MAIN_BoxEnd_Why() != MAIN_BOX_END_NONE)
        return MAIN_CONFIG_Flush();
    return 0;
}

namespace {

// MAIN_CONFIG_Flush, and with `bClose` MAIN_CONFIG_FlushLast.
int flush(bool bClose)
{
    SAVE_TIMER_S& t = save_timer();
    {
        std::unique_lock<MAIN_RankedMutex> lock(t.mutex);
        // A save under way may hold an older copy than the latest change; that
        // change has armed the timer again, so it is written here after it.
        // The last flush closes the file only once a factory reset's defaults
        // are written.
        t.saved.wait(lock, [&t] { return !t.bSaving && t.u32Resetting == 0; });
        if (t.bClosed)
            return 0;
        // Closed before the write: an expiry or flush waiting for this one
        // finds nothing left to do.
        t.bClosed = bClose;
        // A factory reset has written the defaults: the record in memory is
        // the one that must not reach the file. Closed all the same.
        if (!t.bArmed || g_bConfigSaveInhibit == 1)
            return 0;
        t.bArmed = false;
        t.bSaving = true;
    }
    // Not looked at here: g_bRunning. It holds the expiry back while the
    // services are stopped for a firmware write; this is the write that
    // stop waits for.
    auto copy = std::make_unique<CONFIG_ATTR_S>();
    MAIN_CONFIG_Snapshot(copy.get());
    const int ret = MAIN_CONFIG_Save(copy.get());
    if (ret == 0)
        MAIN_Log_Printf("[%s]: pending settings written before the stop\n");
    {
        std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
        t.bSaving = false;
    }
    t.saved.notify_all();
    t.wake.notify_one();
    return ret;
}

} // namespace

int MAIN_CONFIG_Flush(void)
{
    return flush(false);
}

int MAIN_CONFIG_FlushLast(void)
{
    return flush(true);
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
    // The defaults are never written once saving is closed (a firmware write
    // may be rewriting the partition under the file), and a flush waits for
    // them. An expiry beside them needs no turn: the store writes the later
    // of the two, and a save after the reset finds it blocked.
    SAVE_TIMER_S& t = save_timer();
    bool bClosed = false;
    {
        std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
        bClosed = t.bClosed;
        t.u32Resetting += bClosed ? 0 : 1;
    }
    if (bClosed) {
        MAIN_Log_Printf("[%s]: Config_reset refused: saving is closed\n");
        return -1;
    }
    const int ret = Config_reset(box_mac().c_str());
    {
        std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
        --t.u32Resetting;
    }
    t.saved.notify_all();
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: Config_reset failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

uint32_t MAIN_CONFIG_Generation(void)
{
    return s_u32Generation.load();
}

void MAIN_CONFIG_TestUseManualTimer(void)
{
    SAVE_TIMER_S& t = save_timer();
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    t.bManual = true;
}

void MAIN_CONFIG_TestAdvanceMs(uint32_t u32Ms)
{
    SAVE_TIMER_S& t = save_timer();
    bool fire = false;
    {
        std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
        t.u64ManualNowMs += u32Ms;
        if (t.bManual && may_expire(t) && t.u64ManualNowMs >= t.u64DeadlineMs) {
            t.bArmed = false;
            t.bSaving = true;
            fire = true;
        }
    }
    if (fire) {
        const bool bStopped = !expire_save();
        {
            std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
            expiry_done(t, bStopped);
        }
        t.saved.notify_all();
    }
}

void MAIN_CONFIG_TestBeforeWrite(void (*pfnPause)(void))
{
    s_pfnBeforeWrite = pfnPause;
}

void MAIN_CONFIG_TestBeforeLook(void (*pfnPause)(void))
{
    s_pfnBeforeLook = pfnPause;
}

int MAIN_CONFIG_SavePending(void)
{
    SAVE_TIMER_S& t = save_timer();
    std::lock_guard<MAIN_RankedMutex> lock(t.mutex);
    return t.bArmed ? 1 : 0;
}

uint32_t MAIN_CONFIG_SaveCount(void)
{
    return s_u32SaveCount;
}

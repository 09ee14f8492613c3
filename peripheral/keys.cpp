// Front keys (see keys.h).
//
// Threads: "KeyScan" and "KeyUpDownScan", each the only owner of its group's
// gesture state; the callbacks run on them. Init, attach, start, stop and
// deinit run on the caller's thread (the start-up sequence, tests) and are
// serialised per group by the thread record's mutex; the mapped bank is handed
// to the thread when it starts and unmapped only after it has ended. The
// callback pointer is atomic, so it may be replaced while the thread runs.
//
// Time comes from the panel clock, which is monotonic: with the wall clock a
// clock set back during a short press would read as a hold of years and
// reset the box to its factory settings.
#include "peripheral/keys.h"

#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "peripheral/key_menu.h"
#include "peripheral/panel_clock.h"
#include "peripheral/panel_thread.h"

#include <sys/prctl.h>

MAIN_ThreadOwner g_stKeyUpDownOwner("the values the key menu edits");

namespace {

constexpr uint32_t kPassMs = 20;
constexpr int64_t kShortMaxMs = 1000;    // released within it: a short press
constexpr int64_t kSingleLongMs = 2999;  // held longer: the single key's long press
constexpr int64_t kUpDownLongMs = 4999;  // held longer: an UP or DOWN long press
constexpr int64_t kShortWindowMs = 99;   // short presses ending within it pair up
constexpr int64_t kLongWindowMs = 249;   // long presses reached within it pair up

// One key group: its bank, callback and thread.
struct KeyGroup {
    explicit KeyGroup(const char* pszThread) : thread(pszThread) {}
    MAIN_PanelThread thread;
    volatile uint8_t* pBank = nullptr; // under the start sequence of thread (init/deinit)
    std::atomic<KEY_CALLBACK_FN> pfnCallback{nullptr};
};

KeyGroup s_stSingle("KeyScan start");
KeyGroup s_stUpDown("KeyUpDownScan start");

bool pressed(volatile uint8_t* pBank, int s32Pin)
{
    return GPIO_GetBit(pBank, s32Pin) == 0;
}

void* key_scan(void* pArg)
{
    prctl(PR_SET_NAME, "KeyScan");
    volatile uint8_t* pBank = static_cast<volatile uint8_t*>(pArg);
    KEY_PRESS_S stKey;
    while (s_stSingle.thread.Running() && g_bRunning.load()) {
        KeyScan_Pass(&stKey, MAIN_Panel_NowMs(), pressed(pBank, KEY_PIN), s_stSingle.pfnCallback.load());
        MAIN_Panel_SleepMs(kPassMs);
    }
    return nullptr;
}

void* key_updown_scan(void* pArg)
{
    prctl(PR_SET_NAME, "KeyUpDownScan");
    g_stKeyUpDownOwner.Claim();
    volatile uint8_t* pBank = static_cast<volatile uint8_t*>(pArg);
    KEY_UPDOWN_STATE_S stState;
    while (s_stUpDown.thread.Running() && g_bRunning.load()) {
        KeyUpDownScan_Pass(&stState, MAIN_Panel_NowMs(), pressed(pBank, KEY_UP_PIN), pressed(pBank, KEY_DOWN_PIN),
                           s_stUpDown.pfnCallback.load());
        MAIN_Panel_SleepMs(kPassMs);
    }
    g_stKeyUpDownOwner.Release();
    return nullptr;
}

void deliver(KEY_CALLBACK_FN pfnCallback, int32_t s32Event)
{
    if (pfnCallback != nullptr)
        pfnCallback(s32Event);
}

// An UP or DOWN key's press and release: a short press is marked pending in
// the short window, a long hold in the long window, a release after more than
// a second is delivered at once.
void updown_key(KEY_PRESS_S& key, bool& bShortPending, bool& bLongPending, int64_t s64NowMs, bool bDown,
                int32_t s32Released, KEY_CALLBACK_FN pfnCallback)
{
    if (bDown) {
        if (!key.bPressed) {
            key.bPressed = true;
            key.s64PressMs = s64NowMs;
        } else if (!key.bLongReported && s64NowMs - key.s64PressMs > kUpDownLongMs) {
            bLongPending = true;
            key.bLongReported = true;
        }
        return;
    }
    if (!key.bPressed)
        return;
    if (s64NowMs - key.s64PressMs <= kShortMaxMs)
        bShortPending = true;
    else
        deliver(pfnCallback, s32Released);
    key.bPressed = false;
    key.bLongReported = false;
}

// Opens the window when a mark is pending, and once it has been open longer
// than `s64WidthMs` delivers the pair's event or the single key's.
void window_pass(KEY_WINDOW_S& w, int64_t s64NowMs, int64_t s64WidthMs, int32_t s32Both, int32_t s32Up,
                 int32_t s32Down, KEY_CALLBACK_FN pfnCallback)
{
    if ((w.bUp || w.bDown) && !w.bOpen) {
        w.bOpen = true;
        w.s64OpenMs = s64NowMs;
    }
    if (!w.bOpen || s64NowMs - w.s64OpenMs <= s64WidthMs)
        return;
    deliver(pfnCallback, w.bUp && w.bDown ? s32Both : w.bUp ? s32Up : s32Down);
    w = KEY_WINDOW_S{};
}

// The shared part of both groups' init: map the bank once.
int map_bank(KeyGroup& group, uint32_t u32Bank, const char* pszError)
{
    if (group.pBank != nullptr)
        return 0;
    group.pBank = GPIO_Map(u32Bank);
    if (group.pBank == nullptr) {
        MAIN_Log_Output(pszError, MAIN_Log_GetTime());
        return -1;
    }
    return 0;
}

int start_group(KeyGroup& group, void* (*pfnBody)(void*))
{
    if (group.pBank == nullptr)
        return -1;
    int ret = group.thread.Start(pfnBody, const_cast<uint8_t*>(group.pBank));
    if (ret != 0)
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", static_cast<unsigned>(ret));
    return ret;
}

int deinit_group(KeyGroup& group)
{
    group.thread.Stop();
    if (group.pBank != nullptr)
        GPIO_Unmap(group.pBank);
    group.pBank = nullptr;
    return 0;
}

} // namespace

void KeyScan_Pass(KEY_PRESS_S* pstKey, int64_t s64NowMs, bool bDown, KEY_CALLBACK_FN pfnCallback)
{
    KEY_PRESS_S& key = *pstKey;
    if (bDown) {
        if (!key.bPressed) {
            key.bPressed = true;
            key.s64PressMs = s64NowMs;
        } else if (!key.bLongReported && s64NowMs - key.s64PressMs > kSingleLongMs) {
            deliver(pfnCallback, KEY_EVENT_LONG);
            key.bLongReported = true;
        }
        return;
    }
    if (!key.bPressed)
        return;
    deliver(pfnCallback, s64NowMs - key.s64PressMs > kShortMaxMs ? KEY_EVENT_UP : KEY_EVENT_DOWN);
    key = KEY_PRESS_S{};
}

void KeyUpDownScan_Pass(KEY_UPDOWN_STATE_S* pstState, int64_t s64NowMs, bool bUpDown, bool bDownDown,
                        KEY_CALLBACK_FN pfnCallback)
{
    KEY_UPDOWN_STATE_S& s = *pstState;
    updown_key(s.stUp, s.stShort.bUp, s.stLong.bUp, s64NowMs, bUpDown, KEY_UP_EVENT_UP, pfnCallback);
    updown_key(s.stDown, s.stShort.bDown, s.stLong.bDown, s64NowMs, bDownDown, KEY_DOWN_EVENT_UP, pfnCallback);
    window_pass(s.stShort, s64NowMs, kShortWindowMs, KEY_UPDOWN_EVENT_DOWN, KEY_UP_EVENT_DOWN, KEY_DOWN_EVENT_DOWN,
                pfnCallback);
    window_pass(s.stLong, s64NowMs, kLongWindowMs, KEY_UPDOWN_EVENT_DOWN_LONG, KEY_UP_EVENT_LONG, KEY_DOWN_EVENT_LONG,
                pfnCallback);
}

int KeyInit(void)
{
    return map_bank(s_stSingle, KEY_BANK, "[%s]: GPIO_INIT err!\n");
}

int KeyAttach(KEY_CALLBACK_FN pfnCallback)
{
    s_stSingle.pfnCallback = pfnCallback;
    return 0;
}

// The key line is an input that reads 1 while the key is released.
int KeyStart(void)
{
    if (s_stSingle.pBank != nullptr)
        GPIO_SetBit(GPIO_SetInput(s_stSingle.pBank, KEY_PIN), KEY_PIN, 1);
    return start_group(s_stSingle, key_scan);
}

int KeyStop(void)
{
    return s_stSingle.thread.Stop();
}

int KeyDeinit(void)
{
    return deinit_group(s_stSingle);
}

int KeyUpDownInit(void)
{
    return map_bank(s_stUpDown, KEY_UPDOWN_BANK, "[%s]: KeyUpDown GPIO_INIT err!\n");
}

int KeyUpDownAttach(KEY_CALLBACK_FN pfnCallback)
{
    s_stUpDown.pfnCallback = pfnCallback;
    return 0;
}

int KeyUpDownStart(void)
{
    if (s_stUpDown.pBank != nullptr) {
        GPIO_SetInput(s_stUpDown.pBank, KEY_UP_PIN);
        GPIO_SetInput(s_stUpDown.pBank, KEY_DOWN_PIN);
    }
    return start_group(s_stUpDown, key_updown_scan);
}

int KeyUpDownStop(void)
{
    return s_stUpDown.thread.Stop();
}

int KeyUpDownDeinit(void)
{
    return deinit_group(s_stUpDown);
}

int MAIN_KeyScan_start(void)
{
    int ret = KeyInit();
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: KeyInit failed with %#x!\n", static_cast<unsigned>(ret));
        return -1;
    }
    KeyAttach(KeyScan_Proc);
    ret = KeyStart();
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: KeyStart failed with %#x!\n", static_cast<unsigned>(ret));
        return -1;
    }
    return 0;
}

int MAIN_KeyUpDownScan_start(void)
{
    if (KeyUpDownInit() != 0)
        return -1;
    KeyUpDownAttach(KeyUpDownScan_Proc);
    return KeyUpDownStart() != 0 ? -1 : 0;
}

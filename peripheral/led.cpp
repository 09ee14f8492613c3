// The front LEDs (see led.h).
//
// Threads: "LedThread" writes the power LED's attributes (only it) and drives
// the status LED's pin; LedBlink, LedOn and LedOff run on any thread
// ("protocolServer" for "device showme" and "device factory", the key thread
// for a factory reset). The LED record g_stLed (blink count, the level a blink
// returns to, the pin) is guarded by its ranked mutex, which is taken alone
// and never held across a pause: a blink writes the pin under it, pauses
// without it and writes the pin back under it, so LedBlink never waits for a
// blink to end. The link, live-picture and board-type inputs come through
// the panel's hooks; g_bLcdOff is the display callback's atomic flag.
// Pauses and the 90-s period take the panel clock.
#include "peripheral/led.h"

#include "config/config_attr.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "peripheral/key_menu.h"
#include "peripheral/panel_clock.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/panel_thread.h"
#include "platform/host_root.h"

#include <cstdio>
#include <mutex>
#include <sys/prctl.h>

namespace {

constexpr int32_t kNone = -1;
constexpr int32_t kBlinkHalfMs = 200;
constexpr int32_t kLinkedHalfMs = 500;
constexpr int32_t kSteadyMs = 200;
constexpr int32_t kFlashMs = 500;         // the power LED's lit and dark halves
constexpr int64_t kMode2FlashMs = 89999;  // mode 2 blinks for more than this, then stays lit

enum LedMode : int32_t { LED_MODE_FLASH = 0, LED_MODE_DISPLAY = 1, LED_MODE_FLASH_THEN_ON = 2 };

struct LedRecord {
    MAIN_RankedMutex mutex{MAIN_LockRank::LED, "LED"};
    int32_t s32Blinks = 0; // under mutex
    int32_t s32State = 0;  // under mutex: the level a blink returns to
    volatile uint8_t* pStatusBank = nullptr; // set before the thread starts
    volatile uint8_t* pSpareBank = nullptr;
};
LedRecord g_stLed;
MAIN_PanelThread s_stThread("LedThread start");

// Under g_stLed.mutex (or before the thread runs).
void drive_status(int32_t s32Level)
{
    if (g_stLed.pStatusBank != nullptr)
        GPIO_SetBit(g_stLed.pStatusBank, LED_STATUS_PIN, s32Level);
}

void set_state(int32_t s32Level)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_stLed.mutex);
    drive_status(s32Level);
    g_stLed.s32State = s32Level;
}

void power(int32_t s32On, int32_t s32Off)
{
    sys_write_file(LED_DELAY_ON, s32On);
    sys_write_file(LED_DELAY_OFF, s32Off);
}

int32_t hook_value(int32_t (*pfn)(void), int32_t s32Default)
{
    return pfn != nullptr ? pfn() : s32Default;
}

// What the power LED follows between passes.
struct PowerState {
    int32_t s32Mode = kNone;    // the mode of the previous pass
    int32_t s32Applied = kNone; // the display-blank value last applied (mode 1)
    bool bTimer = false;        // mode 2's period runs
    int64_t s64TimerMs = 0;
};

void power_pass(PowerState& p, int32_t s32Mode, int32_t s32LcdOff)
{
    if (s32Mode != p.s32Mode) {
        p.bTimer = s32Mode == LED_MODE_FLASH_THEN_ON;
        p.s64TimerMs = MAIN_Panel_NowMs();
        if (s32Mode == LED_MODE_FLASH || s32Mode == LED_MODE_FLASH_THEN_ON) {
            MAIN_Log_Printf("[%s]: 1,flash\n");
            power(kFlashMs, kFlashMs);
        } else if (s32Mode == LED_MODE_DISPLAY) {
            p.s32Applied = kNone;
        } else {
            MAIN_Log_Printf("[%s]: 2,on\n");
            power(kFlashMs, 0);
        }
    }
    if (s32Mode == LED_MODE_DISPLAY && s32LcdOff != p.s32Applied) {
        if (s32LcdOff != 0) {
            MAIN_Log_Printf("[%s]: 2.1,off\n");
            power(0, kFlashMs);
            sys_write_file(LED_DELAY_ON, 0);
        } else {
            MAIN_Log_Printf("[%s]: 2.2,on\n");
            power(kFlashMs, 0);
        }
        p.s32Applied = s32LcdOff;
    }
    if (p.bTimer && MAIN_Panel_NowMs() - p.s64TimerMs > kMode2FlashMs) {
        MAIN_Log_Printf("[%s]: 3,on\n");
        power(kFlashMs, 0);
        p.bTimer = false;
    }
    p.s32Mode = s32Mode;
}

// Drives the pin to `s32First`, pauses, then to the record's state (blink)
// or to `s32Then`; the pauses are taken without the lock.
void status_pass(bool bShowLink)
{
    const MAIN_PANEL_HOOKS_S& hooks = MAIN_Panel_Hooks();
    std::unique_lock<MAIN_RankedMutex> lock(g_stLed.mutex);
    if (g_stLed.s32Blinks > 0) {
        drive_status(g_stLed.s32State == 0 ? 1 : 0);
        lock.unlock();
        MAIN_Panel_SleepMs(kBlinkHalfMs);
        lock.lock();
        drive_status(g_stLed.s32State);
        if (g_stLed.s32Blinks > 0)
            --g_stLed.s32Blinks;
        lock.unlock();
        MAIN_Panel_SleepMs(kBlinkHalfMs);
        return;
    }
    if (!bShowLink) {
        drive_status(0);
        lock.unlock();
        MAIN_Panel_SleepMs(kSteadyMs);
        return;
    }
    if (hook_value(hooks.pfnVideoLive, 0) != 0) {
        drive_status(1);
        lock.unlock();
        MAIN_Panel_SleepMs(kSteadyMs);
        return;
    }
    // Linked without a picture: dark, then lit, once a second.
    drive_status(0);
    lock.unlock();
    MAIN_Panel_SleepMs(kLinkedHalfMs);
    lock.lock();
    drive_status(1);
    lock.unlock();
    MAIN_Panel_SleepMs(kLinkedHalfMs);
}

void* led_thread(void*)
{
    prctl(PR_SET_NAME, "LedThread");
    PowerState stPower;
    while (s_stThread.Running() && g_bRunning.load()) {
        const MAIN_PANEL_HOOKS_S& hooks = MAIN_Panel_Hooks();
        // The boards without UP and DOWN keys have no way to wake the display.
        if ((hook_value(hooks.pfnBoardType, 8) & ~0x6) == 1)
            g_bLcdOff = 0;
        int32_t s32Mode;
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
            s32Mode = g_stConfigAttr.stManual.ledmode;
        }
        const int32_t s32LcdOff = g_bLcdOff.load();
        power_pass(stPower, s32Mode, s32LcdOff);
        status_pass(hook_value(hooks.pfnLinkUp, 0) != 0 && s32LcdOff == 0);
    }
    return nullptr;
}

volatile uint8_t* map_output(uint32_t u32Bank, int s32Pin)
{
    volatile uint8_t* pBank = GPIO_Map(u32Bank);
    if (pBank == nullptr) {
        MAIN_Log_Printf("[%s]: GPIO_INIT err!\n");
        return nullptr;
    }
    return GPIO_SetOutput(pBank, s32Pin);
}

} // namespace

int LedInit(void)
{
    if (g_stLed.pSpareBank == nullptr)
        g_stLed.pSpareBank = map_output(LED_SPARE_BANK, LED_SPARE_PIN);
    if (g_stLed.pStatusBank == nullptr)
        g_stLed.pStatusBank = map_output(LED_STATUS_BANK, LED_STATUS_PIN);
    set_state(0);
    if (s_stThread.Start(led_thread, nullptr) != 0) {
        MAIN_Log_Printf("[%s]: create thread failed !\n");
        return -1;
    }
    return 0;
}

int LedDeinit(void)
{
    s_stThread.Stop();
    for (volatile uint8_t** ppBank : {&g_stLed.pSpareBank, &g_stLed.pStatusBank}) {
        if (*ppBank != nullptr)
            GPIO_Unmap(*ppBank);
        *ppBank = nullptr;
    }
    return 0;
}

int LedOn(void)
{
    set_state(1);
    return 0;
}

int LedOff(void)
{
    set_state(0);
    return 0;
}

int LedBlink(int s32Count)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_stLed.mutex);
    g_stLed.s32Blinks = s32Count < 1 ? 0 : s32Count;
    return 0;
}

int sys_write_file(const char* pszPath, int32_t s32Value)
{
    HOST_FILE_PTR fp(HOST_FOpen(pszPath, "w+"));
    if (!fp) {
        MAIN_Log_Printf("[%s]: %s: open file %s failed\n", "sys_write_file", pszPath);
        return -1;
    }
    fprintf(fp.get(), "%d", s32Value);
    return 0;
}

int LedStop(void)
{
    return s_stThread.Stop();
}

int32_t LedPendingBlinks(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_stLed.mutex);
    return g_stLed.s32Blinks;
}

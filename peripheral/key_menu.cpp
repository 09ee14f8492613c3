// The key menu and the factory reset (see key_menu.h).
//
// Threads: KeyScan_Proc runs on "KeyScan", KeyUpDownScan_Proc and the menu's
// steps on "KeyUpDownScan"; MAIN_FactoryReset also on "protocolServer" (the
// "device factory" request). The menu state is an atomic word that the
// display thread sets back to home after 90 s untouched; the values being
// edited belong to "KeyUpDownScan" alone. The flags shared with the display
// and LED threads are atomic. Settings are read and written under the
// configuration lock, and the actions that reach above this folder (encoder
// stepping, output timing) go through the panel's hooks with no lock held.
#include "peripheral/key_menu.h"

#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/box_end.h"
#include "core/firmware_write.h"
#include "core/main_log.h"
#include "peripheral/keys.h"
#include "peripheral/lcd.h"
#include "peripheral/led.h"
#include "peripheral/panel_clock.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/watchdog.h"
#include "platform/host_root.h"

#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

std::atomic<int32_t> g_bKeyActive{0};
std::atomic<int32_t> g_bLcdOff{0};
std::atomic<int32_t> g_bLcdShowing{0};

namespace {

constexpr int32_t kRxIdMax = 762;
constexpr uint32_t kScaleMax = 19;
constexpr int32_t kTxIdMax = 762;
constexpr uint32_t kScaleShowMs = 500;
constexpr uint32_t kPermissionShowMs = 500;
constexpr int kFactoryBlinks = 3;

std::atomic<int32_t> s_bKeyBusy{0};
std::atomic<int32_t> s_enKeyState{MAIN_KEY_SET_STATE_INIT};
// The values being edited: "KeyUpDownScan" alone (g_stKeyUpDownOwner).
int32_t s_s32RxIdTmp = 0;
uint32_t s_u32ScaleTmp = 0;

const char* const s_apszEventNames[] = {
    "KEY_UP_EVENT_UP",   "KEY_UP_EVENT_DOWN",   "KEY_UP_EVENT_LONG",     "KEY_DOWN_EVENT_UP",
    "KEY_DOWN_EVENT_DOWN", "KEY_DOWN_EVENT_LONG", "KEY_UPDOWN_EVENT_DOWN", "KEY_UPDOWN_EVENT_DOWN_LONG",
};

struct Manual {
    int32_t s32IdRx;
    int32_t s32IdTx;
    int32_t s32Button;
    uint32_t u32Format;
};

Manual manual()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_ATTR_S& cfg = g_stConfigAttr;
    return Manual{cfg.stManual.s32ID_RX, cfg.stManual.s32ID_TX, cfg.stManual.button, cfg.stOutAttr.u32Videoformat};
}

// "%03d" or "S%02d" of a value, drawn as a static text; the display shows its
// first three characters (the values are in range: ids 1..762, formats 0..19).
void draw_id(int32_t s32Value)
{
    char azText[16];
    snprintf(azText, sizeof azText, "%03d", s32Value);
    MAIN_Display_Text(azText, 0);
}

void draw_scale(uint32_t u32Value)
{
    char azText[16];
    snprintf(azText, sizeof azText, "S%02u", u32Value);
    MAIN_Display_Text(azText, 0);
}

bool short_press(int32_t s32Event)
{
    return s32Event == KEY_UP_EVENT_DOWN || s32Event == KEY_DOWN_EVENT_DOWN;
}

void step_tx(int32_t s32Direction)
{
    if (auto pfn = MAIN_Panel_Hooks().pfnKeyStepTx)
        pfn(s32Direction);
}

// The transition table: the new state is stored before its action runs.
void transition(int32_t s32Event)
{
    g_stKeyUpDownOwner.Check();
    const int32_t enState = s_enKeyState.load();
    const bool bBoth = s32Event == KEY_UPDOWN_EVENT_DOWN_LONG;
    const bool bUp = s32Event == KEY_UP_EVENT_DOWN;
    const bool bDown = s32Event == KEY_DOWN_EVENT_DOWN;
    switch (enState) {
    case MAIN_KEY_SET_STATE_INIT:
        if (bUp || bDown) {
            step_tx(bUp ? 1 : 0);
        } else if (s32Event == KEY_UP_EVENT_LONG) {
            MAIN_Lcd_ShowIp();
        } else if (s32Event == KEY_DOWN_EVENT_LONG) {
            MAIN_Lcd_ShowId();
        } else if (bBoth) {
            s_enKeyState = MAIN_KEY_SET_STATE_CFN;
            MAIN_Lcd_ShowCfn();
        }
        break;
    case MAIN_KEY_SET_STATE_CFN:
        if (bBoth) {
            s_enKeyState = MAIN_KEY_SET_STATE_RXID_EDIT;
            const int32_t s32IdRx = manual().s32IdRx;
            s_s32RxIdTmp = s32IdRx == 0 ? 1 : s32IdRx;
            MAIN_Lcd_ShowEditRxId(&s_s32RxIdTmp);
        } else if (bUp || bDown) {
            const int32_t s32IdRx = manual().s32IdRx;
            MAIN_Lcd_ShowRxId(&s32IdRx);
        }
        break;
    case MAIN_KEY_SET_STATE_RXID_EDIT:
        if (bBoth) {
            s_enKeyState = MAIN_KEY_SET_STATE_SCALE;
            MAIN_Key_SetRxId(s_s32RxIdTmp);
            s_s32RxIdTmp = manual().s32IdRx;
        } else if (bUp || bDown) {
            MAIN_Key_StepRxId(bUp ? 1 : 0, &s_s32RxIdTmp);
        }
        break;
    case MAIN_KEY_SET_STATE_SCALE:
        if (bBoth) {
            s_enKeyState = MAIN_KEY_SET_STATE_SCALE_EDIT;
            s_u32ScaleTmp = manual().u32Format;
            MAIN_Lcd_ShowEditScaleIdx(&s_u32ScaleTmp);
        } else if (bUp || bDown) {
            const uint32_t u32Format = manual().u32Format;
            MAIN_Lcd_ShowScaleIdx(&u32Format);
        }
        break;
    case MAIN_KEY_SET_STATE_SCALE_EDIT:
        if (bBoth) {
            s_enKeyState = MAIN_KEY_SET_STATE_INIT;
            MAIN_Key_SetScaleIdx(s_u32ScaleTmp);
            s_u32ScaleTmp = manual().u32Format;
        } else if (bUp || bDown) {
            MAIN_Key_StepScaleIdx(bUp ? 1 : 0, &s_u32ScaleTmp);
        }
        break;
    default:
        s_enKeyState = MAIN_KEY_SET_STATE_INIT;
        break;
    }
}

// The configuration reaches the disk before the board goes: the save has
// synced its file, and the file system that holds it is synced as well.
void sync_configuration()
{
    HOST_Fd folder(HOST_OpenFile("/etc", O_RDONLY | O_DIRECTORY));
    if (!folder || syncfs(folder.get()) != 0)
        MAIN_Log_Printf("[%s]: %s: sync failed\n", "MAIN_FactoryReset");
}

} // namespace

int KeyScan_Proc(int32_t s32Event)
{
    g_bKeyActive = 1;
    switch (s32Event) {
    case KEY_EVENT_LONG:
        MAIN_Log_Printf("[%s]: KEY_EVENT_LONG\n");
        MAIN_FactoryReset();
        break;
    case KEY_EVENT_UP:
    case KEY_EVENT_DOWN:
        break;
    default:
        MAIN_Log_Printf("[%s]: unsupported event %d\n", s32Event);
        break;
    }
    return 0;
}

int KeyUpDownScan_Proc(int32_t s32Event)
{
    g_bKeyActive = 1;
    // A press read in the last pass before a firmware write stopped the
    // thread, or in the box's last second.
    if (MAIN_Changes_Refuse("front key") != 0)
        return 0;
    if (s_bKeyBusy.load() != 0) {
        MAIN_Log_Printf("[%s]: calling KeyUpDownScan_Proc\n");
        return 0;
    }
    if (g_bLcdShowing.load() != 0) {
        MAIN_Log_Printf("[%s]: lcd showing\n");
        return 0;
    }
    if (g_bLcdOff.load() != 0 && short_press(s32Event)) {
        MAIN_Log_Printf("[%s]: lcd off,wakeup lcd\n");
        return 0;
    }
    if (s_enKeyState.load() == MAIN_KEY_SET_STATE_INIT && manual().s32Button == 1 && short_press(s32Event)) {
        MAIN_Log_Printf("[%s]: button mode not ctrl\n");
        return 0;
    }
    s_bKeyBusy = 1;
    if (s32Event < KEY_UP_EVENT_UP || s32Event > KEY_UPDOWN_EVENT_DOWN_LONG) {
        MAIN_Log_Printf("[%s]: unsupported event %d\n", s32Event);
        s_bKeyBusy = 0;
        return 0;
    }
    MAIN_Log_Printf("[%s]: %s\n", s_apszEventNames[s32Event - 1]);
    MAIN_Log_Printf("[%s]: enKeyState=%d\n", s_enKeyState.load());
    transition(s32Event);
    s_bKeyBusy = 0;
    return 0;
}

int MAIN_FactoryReset(void)
{
    // A firmware write ends in a reset of its own, with the settings it
    // found: neither the defaults nor a reset may come between; nor may a
    // write begin between the defaults and this reset.
    if (MAIN_FirmwareWrite_RefuseEnd("factory reset") != 0)
        return -1;
    // Nor while the box goes down already: its last save is written, and
    // defaults written now would undo what it kept. From here on no door
    // takes a change: the defaults are what the box starts with.
    if (MAIN_BoxEnd_Begin(MAIN_BOX_END_RESTART) != 0) {
        MAIN_Changes_Refuse("factory reset");
        return -1;
    }
    LedBlink(kFactoryBlinks);
    MAIN_Display_Text("888", 0);
    g_bConfigSaveInhibit = 1;
    MAIN_CONFIG_Reset();
    MAIN_Display_Text(" . . .", 0);
    sync_configuration();
    // No firmware write has begun since the claim above.
    MAIN_Wdt_RebootOnRequest();
    return 0;
}

int MAIN_Lcd_ShowCfn(void)
{
    MAIN_Display_Text("CFN", 0);
    return 0;
}

int MAIN_Lcd_ShowRxId(const int32_t* ps32Value)
{
    draw_id(*ps32Value);
    LcdShow(LCD_EVENT_SHOWRXID, *ps32Value);
    return 0;
}

int MAIN_Lcd_ShowEditRxId(const int32_t* ps32Value)
{
    draw_id(*ps32Value);
    LcdShow(LCD_EVENT_BLINKRXID, *ps32Value);
    return 0;
}

int MAIN_Lcd_ShowScaleIdx(const uint32_t* pu32Value)
{
    draw_scale(*pu32Value);
    LcdShow(LCD_EVENT_SHOWSCALE, static_cast<int32_t>(*pu32Value));
    return 0;
}

int MAIN_Lcd_ShowEditScaleIdx(const uint32_t* pu32Value)
{
    draw_scale(*pu32Value);
    LcdShow(LCD_EVENT_BLINKSCALE, static_cast<int32_t>(*pu32Value));
    return 0;
}

int MAIN_Key_StepRxId(int32_t s32Direction, int32_t* ps32Value)
{
    int32_t& v = *ps32Value;
    if (s32Direction == 1)
        v = v >= kRxIdMax ? 1 : v + 1;
    else
        v = v <= 1 ? kRxIdMax : v - 1;
    return MAIN_Lcd_ShowEditRxId(ps32Value);
}

int MAIN_Key_StepScaleIdx(int32_t s32Direction, uint32_t* pu32Value)
{
    uint32_t& v = *pu32Value;
    if (s32Direction == 1)
        v = v >= kScaleMax ? 0 : v + 1;
    else
        v = v == 0 || v > kScaleMax ? kScaleMax : v - 1;
    return MAIN_Lcd_ShowEditScaleIdx(pu32Value);
}

int MAIN_Key_SetRxId(int32_t s32Id)
{
    const bool bStore = s32Id >= 1 && s32Id <= kRxIdMax;
    int32_t s32IdRx;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        if (bStore)
            g_stConfigAttr.stManual.s32ID_RX = s32Id;
        s32IdRx = g_stConfigAttr.stManual.s32ID_RX;
    }
    if (bStore)
        MAIN_CONFIG_Update();
    return MAIN_Lcd_ShowRxId(&s32IdRx);
}

int MAIN_Key_SetScaleIdx(uint32_t u32Index)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        g_stConfigAttr.stOutAttr.u32Videoformat = u32Index;
    }
    if (auto pfn = MAIN_Panel_Hooks().pfnFollowFormat)
        pfn(u32Index);
    MAIN_CONFIG_Update();
    draw_scale(u32Index);
    MAIN_Panel_SleepMs(kScaleShowMs);
    LcdShow(LCD_EVENT_SHOWTXID, manual().s32IdTx);
    return 0;
}

int MAIN_Key_StepTxId(int32_t s32Direction, int32_t* ps32Value)
{
    int32_t& v = *ps32Value;
    if (s32Direction == 1)
        v = v >= kTxIdMax || v < 0 ? 0 : v + 1;
    else
        v = v <= 0 || v > kTxIdMax ? kTxIdMax : v - 1;
    LcdShow(LCD_EVENT_EDITTXID, v);
    return 0;
}

int MAIN_Key_SetPermission(int32_t s32Permission)
{
    MAIN_Display_Text("---", 0);
    MAIN_Panel_SleepMs(kPermissionShowMs);
    const bool bStore = s32Permission >= 0 && s32Permission <= kTxIdMax;
    int32_t s32Stored;
    int32_t s32IdTx;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        if (bStore)
            g_stConfigAttr.stManual.permission = s32Permission;
        s32Stored = g_stConfigAttr.stManual.permission;
        s32IdTx = g_stConfigAttr.stManual.s32ID_TX;
    }
    MAIN_Log_Printf("[%s]: permission %d id_tx %d\n", s32Stored, s32IdTx);
    draw_id(s32IdTx);
    LcdShow(LCD_EVENT_SHOWTXID, s32IdTx);
    if (bStore)
        MAIN_CONFIG_Update();
    return 0;
}

MAIN_KEY_SET_STATE_E MAIN_Key_GetState(void)
{
    return static_cast<MAIN_KEY_SET_STATE_E>(s_enKeyState.load());
}

void MAIN_Key_ReturnHome(void)
{
    s_enKeyState = MAIN_KEY_SET_STATE_INIT;
}

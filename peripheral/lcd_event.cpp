// The display callback MAIN_Lcd_EventProc (lcd.h): one pass every 20 ms
// on "LcdShowProc" (lcd.h) carries out the current display event: the
// encoder id, the blinking values of the key menu and of "device showme",
// the address and id scrolls, and the two 90-s inactivity timers (display
// off with display mode 1; back home from any other event).
//
// Threads: "LcdShowProc" alone owns the callback's state below (checked
// against g_stLcdShowOwner), and its sleeps (up to 5 s for one scroll step)
// hold that thread, not any lock. The flags it shares with the key, IR and
// LED threads are atomic (key_menu.h);
// the settings are copied under the configuration lock; the running stream's
// encoder and the box address come through the panel's hooks.
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/key_menu.h"
#include "peripheral/lcd.h"
#include "peripheral/panel_clock.h"
#include "peripheral/panel_hooks.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr int64_t kIdleMs = 89999; // more than this without key activity: off, resp. home
constexpr uint32_t kBlinkMs = 500;
constexpr uint32_t kTxBlinkMs = 1000;
constexpr uint32_t kFlashMs = 500;   // "IP ." and blank at the start of a scroll
constexpr uint32_t kScrollMs = 1500; // each later step of a scroll
constexpr uint32_t kIdShowMs = 5000;

// A timer of the callback: running or not, and its start.
struct Timer {
    bool bRunning = false;
    int64_t s64StartMs = 0;

    void start(int64_t s64NowMs)
    {
        bRunning = true;
        s64StartMs = s64NowMs;
    }
    void stop() { bRunning = false; }
    bool expired(int64_t s64NowMs) const { return bRunning && s64NowMs - s64StartMs > kIdleMs; }
};

// "LcdShowProc" alone.
struct Display {
    int32_t s32LastEvent = -1;
    int32_t s32LcdStep = 0;
    int32_t s32TxIdTmp = -1; // the encoder id drawn last; -1 forces a redraw
    int32_t s32LcdMode = -1; // the display mode seen last
    Timer stHome;
    Timer stOff;
};
Display s_stDisplay;

struct Settings {
    int32_t s32DisplayMode;
    int32_t s32IdTx;
    int32_t s32IdRx;
};

Settings settings()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_MANUAL_ATTR_S& m = g_stConfigAttr.stManual;
    return Settings{m.lcdmode, m.s32ID_TX, m.s32ID_RX};
}

// The id the display stands for: the running stream's encoder while no
// number is selected ("All_TX" follows whichever answers), else s32ID_TX.
int32_t shown_tx_id(const Settings& s)
{
    if (s.s32IdTx == 0) {
        auto pfn = MAIN_Panel_Hooks().pfnRunningTxId;
        int32_t s32Running = pfn != nullptr ? pfn() : 0;
        if (s32Running > 0)
            return s32Running;
    }
    return s.s32IdTx;
}

void draw(const char* pszFormat, int32_t s32Value)
{
    char azText[16];
    snprintf(azText, sizeof azText, pszFormat, s32Value);
    MAIN_Display_TextOnly(azText, 0);
}

void forget_drawn(Display& d)
{
    d.s32LcdStep = 0;
    d.s32TxIdTmp = -1;
}

// The value (step 0) and a blank (step 1) in turn.
void blink(Display& d, const char* pszFormat, int32_t s32Value, uint32_t u32Ms)
{
    if (g_bLcdOff.load() != 0)
        return;
    if (d.s32LcdStep == 0) {
        draw(pszFormat, s32Value);
        d.s32LcdStep = 1;
    } else {
        MAIN_Display_TextOnly(" ", 0);
        d.s32LcdStep = 0;
    }
    MAIN_Panel_SleepMs(u32Ms);
}

// One octet of the box address for the scroll; an address that does not hold
// four numbers of 0..255 shows "---" where a number is missing.
void draw_octet(int32_t s32Index, bool bLast)
{
    char azAddr[32] = {0};
    auto pfn = MAIN_Panel_Hooks().pfnBoxAddress;
    int32_t as32Octet[4] = {-1, -1, -1, -1};
    if (pfn != nullptr && pfn(azAddr, sizeof azAddr) == 0)
        sscanf(azAddr, "%d.%d.%d.%d", &as32Octet[0], &as32Octet[1], &as32Octet[2], &as32Octet[3]);
    const int32_t v = as32Octet[s32Index];
    if (v < 0 || v > 255)
        MAIN_Display_TextOnly(bLast ? "---" : "---.", 0);
    else
        draw(bLast ? "%03d" : "%03d.", v);
}

void scroll_end(int32_t* ps32Event)
{
    *ps32Event = LCD_EVENT_SHOWTXID;
    g_bLcdShowing = 0;
}

// The head of a scroll, steps 0 to 4: the title flashes twice, then stands.
// False once the head is done (or the display is dark, which ends the scroll).
bool scroll_head(Display& d, int32_t* ps32Event, const char* pszTitle)
{
    if (g_bLcdOff.load() != 0) {
        scroll_end(ps32Event);
        return true;
    }
    g_bLcdShowing = 1;
    const int32_t step = d.s32LcdStep;
    if (step > 4)
        return false;
    MAIN_Display_TextOnly(step % 2 == 1 ? "   " : pszTitle, 0);
    MAIN_Panel_SleepMs(step < 4 ? kFlashMs : kScrollMs);
    ++d.s32LcdStep;
    return true;
}

// The address scroll: its head, then the four octets; one step per pass.
void show_ip(Display& d, int32_t* ps32Event)
{
    if (scroll_head(d, ps32Event, "IP ."))
        return;
    const int32_t step = d.s32LcdStep;
    draw_octet(step - 5, step == 8);
    MAIN_Panel_SleepMs(kScrollMs);
    if (step >= 8)
        scroll_end(ps32Event);
    else
        ++d.s32LcdStep;
}

// The id scroll: its head, then the box's id.
void show_id(Display& d, int32_t* ps32Event, const Settings& s)
{
    if (scroll_head(d, ps32Event, "Id ."))
        return;
    draw("%03d", s.s32IdRx);
    MAIN_Panel_SleepMs(kIdShowMs);
    scroll_end(ps32Event);
}

void show_tx(Display& d, const Settings& s)
{
    if (g_bLcdOff.load() != 0)
        return;
    const int32_t id = shown_tx_id(s);
    if (id == d.s32TxIdTmp)
        return;
    MAIN_Log_Printf("[%s]: show tx id\n");
    d.s32TxIdTmp = id;
    draw("%03d", id);
}

// Steps 1 to 7 of a pass: what changed, key activity and the two timers.
void timers(Display& d, int32_t* ps32Event, const Settings& s, int64_t s64NowMs)
{
    const bool bHome = *ps32Event == LCD_EVENT_SHOWTXID;
    if (bHome) {
        d.stHome.stop();
    } else if (!d.stHome.bRunning) {
        d.stHome.start(s64NowMs);
        MAIN_Log_Printf("[%s]: home start,1\n");
    }
    if (s.s32DisplayMode != d.s32LcdMode) {
        if (g_bLcdOff.exchange(0) != 0)
            forget_drawn(d);
        MAIN_Log_Printf("[%s]: s32LcdMode=%d,s32LcdDisplayMode=%d\n", d.s32LcdMode, s.s32DisplayMode);
        d.s32LcdMode = s.s32DisplayMode;
        if (d.s32LcdMode == 1)
            d.stOff.start(s64NowMs);
        else
            d.stOff.stop();
    }
    if (g_bKeyActive.exchange(0) != 0) {
        if (g_bLcdOff.exchange(0) != 0)
            forget_drawn(d);
        if (bHome) {
            d.stHome.stop();
        } else {
            d.stHome.start(s64NowMs);
            MAIN_Log_Printf("[%s]: home start,2\n");
        }
        if (d.s32LcdMode == 1) {
            MAIN_Log_Printf("[%s]: txid_tmp=%d,g_stConfigAttr.stManual.s32ID_TX=%d\n", d.s32TxIdTmp, s.s32IdTx);
            d.stOff.start(s64NowMs);
        } else {
            d.stOff.stop();
        }
    }
    if (d.stOff.expired(s64NowMs)) {
        MAIN_Log_Printf("[%s]: off LCD\n");
        d.stOff.stop();
        g_bLcdOff = 1;
        MAIN_Display_TextOnly("   ", 0);
    }
    if (d.stHome.expired(s64NowMs)) {
        MAIN_Log_Printf("[%s]: return home,LCD_EVENT_SHOWTXID,MAIN_KEY_SET_STATE_INIT\n");
        d.stHome.stop();
        *ps32Event = LCD_EVENT_SHOWTXID;
        MAIN_Key_ReturnHome();
        g_bLcdShowing = 0;
    }
}

} // namespace

int MAIN_Lcd_EventProc(int32_t* ps32Event, int32_t s32Value, int32_t* pbNewRequest)
{
    g_stLcdShowOwner.Check();
    Display& d = s_stDisplay;
    if (*ps32Event != d.s32LastEvent) {
        forget_drawn(d);
        d.s32LastEvent = *ps32Event;
    }
    if (*pbNewRequest == 1) {
        *pbNewRequest = 0;
        d.s32LcdStep = 0;
    }
    const Settings s = settings();
    timers(d, ps32Event, s, MAIN_Panel_NowMs());
    switch (*ps32Event) {
    case LCD_EVENT_RESET:
        forget_drawn(d);
        break;
    case LCD_EVENT_SHOWTXID:
        show_tx(d, s);
        break;
    case LCD_EVENT_SHOWIP:
        show_ip(d, ps32Event);
        break;
    case LCD_EVENT_SHOWID:
        show_id(d, ps32Event, s);
        break;
    case LCD_EVENT_SHOWRXID:
    case LCD_EVENT_SHOWSCALE:
        break; // the poster drew the text
    case LCD_EVENT_BLINKRXID:
        blink(d, "%03d", s32Value, kBlinkMs);
        break;
    case LCD_EVENT_BLINKSCALE:
        blink(d, "S%02d", s32Value, kBlinkMs);
        break;
    case LCD_EVENT_BLINKTXID:
        blink(d, "%03d", shown_tx_id(s), kTxBlinkMs);
        break;
    default:
        MAIN_Log_Printf("[%s]: unsupported event %d\n", *ps32Event);
        *ps32Event = LCD_EVENT_SHOWTXID;
        break;
    }
    return 0;
}

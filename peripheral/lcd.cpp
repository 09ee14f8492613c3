// The front display (see lcd.h).
//
// Threads: LcdShow is called from many threads (start-up, control protocol,
// stream playback, web bridge, key threads, USB hot keys); "LcdShowProc" runs
// the display callback. The request record is guarded by one mutex. The
// display thread copies the request out under it, runs the callback on the
// copy without holding it (the callback sleeps up to seconds while it scrolls)
// and writes back the callback's changes (event rewrite, flag cleared) only
// when no new request came in meanwhile; such a request is seen on the next
// pass, and a request overwritten before any pass saw it is simply gone.
// The 20-ms pause between passes is the panel clock's (panel_clock.h), as are
// the callback's own pauses, so tests run the display on a clock they move.
// While the display stands still (an event without blinking or scrolling)
// the pause is 250 ms, and a new request ends it at once: what the callback
// then only looks for (the display mode, key activity, its 90-s timers) needs
// no 20-ms answer.
//
// The two text routines run on their caller's thread and hand the frame to
// the MCU send channel, which serialises it with IR and command frames.
#include "peripheral/lcd.h"

#include "config/config_attr.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "peripheral/panel_clock.h"
#include "peripheral/uart.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/prctl.h>

MAIN_ThreadOwner g_stLcdShowOwner("the display callback's state");

namespace {

struct LcdChar {
    char c;
    uint8_t u8Seg;
};

// NumLcdMap: the ten digits in order, then the other characters; lookup of a
// non-digit starts at the eleventh entry, the first match wins. The blank
// entry ends the table and the point stands right before it.
const LcdChar s_astNumLcdMap[] = {
    {'0', 0x81}, {'1', 0xF3}, {'2', 0x49}, {'3', 0x61}, {'4', 0x33},          {'5', 0x25},
    {'6', 0x05}, {'7', 0xF1}, {'8', 0x01}, {'9', 0x21}, {'C', 0x8D},          {'L', 0x8F},
    {'E', 0x0D}, {'F', 0x1D}, {'H', 0x13}, {'n', 0x57}, {'N', 0x91},          {'b', 0x07},
    {'e', 0x09}, {'r', 0x5F}, {'s', 0x25}, {'S', 0x25}, {'t', 0x0F},          {'A', 0x11},
    {'I', 0x9F}, {'P', 0x19}, {'d', 0x43}, {'-', 0x7F}, {'.', LCD_SEG_POINT}, {' ', LCD_SEG_BLANK},
};
constexpr int kDigits = 10;

// Running segment, one outer segment lit at a time around the three places.
const uint8_t s_aau8BusyPattern[10][3] = {
    {0xFD, 0xFF, 0xFF}, {0xFF, 0xFD, 0xFF}, {0xFF, 0xFF, 0xFD}, {0xFF, 0xFF, 0xFB}, {0xFF, 0xFF, 0xF7},
    {0xFF, 0xFF, 0xEF}, {0xFF, 0xEF, 0xFF}, {0xEF, 0xFF, 0xFF}, {0xDF, 0xFF, 0xFF}, {0xBF, 0xFF, 0xFF},
};

struct LcdTable {
    int s32Len;
    uint8_t u8Point;
    uint8_t u8Blank;
};

const LcdTable& lcd_table()
{
    static const LcdTable table = [] {
        int n = 0;
        while (s_astNumLcdMap[n].c != ' ')
            ++n;
        ++n;
        MAIN_Log_Printf("[%s]: NumLcdMapLen=%d\n", n);
        return LcdTable{n, s_astNumLcdMap[n - 2].u8Seg, s_astNumLcdMap[n - 1].u8Seg};
    }();
    return table;
}

uint8_t segment_of(char c, const LcdTable& table)
{
    if (c >= '0' && c <= '9')
        return s_astNumLcdMap[c - '0'].u8Seg;
    for (int i = kDigits; i < table.s32Len; ++i) {
        if (s_astNumLcdMap[i].c == c)
            return s_astNumLcdMap[i].u8Seg;
    }
    return table.u8Blank;
}

void frame_fill(uint8_t* pu8Frame, const uint8_t* pu8Seg, uint8_t u8Value)
{
    pu8Frame[0] = 0x00;
    pu8Frame[1] = 0x00;
    pu8Frame[2] = 0xFF;
    pu8Frame[3] = 0xFE;
    memcpy(pu8Frame + 4, pu8Seg, 3);
    pu8Frame[7] = 0x08;
    memset(pu8Frame + 8, u8Value, 6);
    pu8Frame[14] = static_cast<uint8_t>(0 - MAIN_CheckSum8(pu8Frame, LCD_FRAME_LEN - 1));
}

// g_stLcdShow of the design.
struct LcdRequest {
    MAIN_RankedMutex mutex{MAIN_LockRank::LCD, "display request"};
    int32_t bNew = 0;
    int32_t s32Value = 0;
    int32_t s32Event = LCD_EVENT_RESET;
    uint32_t u32Generation = 0; // counts requests, so a pass can tell one came in
    LCD_EVENT_CB pfnCallback = nullptr;
    int32_t s32BusyIdx = 0;
    std::atomic<bool> bRun{false};
    bool bStarted = false; // under mutex
    pthread_t thread{};
};
LcdRequest s_stLcd;
// Woken by a request and by the stop; kept for the life of the process.
MAIN_Wake& s_Wake = *new MAIN_Wake;

constexpr uint32_t kPassMs = 20;
constexpr uint32_t kStillPassMs = 250;

// Whether the display moves under this event: it blinks or scrolls, step by
// step, one step per pass.
bool moving(int32_t s32Event)
{
    switch (s32Event) {
    case LCD_EVENT_SHOWIP:
    case LCD_EVENT_SHOWID:
    case LCD_EVENT_BLINKRXID:
    case LCD_EVENT_BLINKSCALE:
    case LCD_EVENT_BLINKTXID:
        return true;
    default:
        return false;
    }
}

// One pass; the event it leaves.
int32_t lcd_pass()
{
    int32_t s32Event;
    int32_t s32Value;
    int32_t bNew;
    uint32_t u32Generation;
    LCD_EVENT_CB pfn;
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_stLcd.mutex);
        s32Event = s_stLcd.s32Event;
        s32Value = s_stLcd.s32Value;
        bNew = s_stLcd.bNew;
        u32Generation = s_stLcd.u32Generation;
        pfn = s_stLcd.pfnCallback;
    }
    if (pfn == nullptr)
        return s32Event;
    pfn(&s32Event, s32Value, &bNew);
    std::lock_guard<MAIN_RankedMutex> lock(s_stLcd.mutex);
    if (s_stLcd.u32Generation == u32Generation) {
        s_stLcd.s32Event = s32Event;
        s_stLcd.bNew = bNew;
    }
    return s_stLcd.s32Event;
}

void* LcdShowProc(void*)
{
    prctl(PR_SET_NAME, "LcdShowProc");
    g_stLcdShowOwner.Claim();
    while (s_stLcd.bRun.load() && g_bRunning.load()) {
        // A request posted after the pass has woken the wait already.
        const int32_t s32Event = lcd_pass();
        MAIN_Panel_WaitMs(s_Wake, moving(s32Event) ? kPassMs : kStillPassMs);
    }
    g_stLcdShowOwner.Release();
    return nullptr;
}

int send_text(const char* pszText, int32_t s32Value)
{
    uint8_t au8Frame[LCD_FRAME_LEN];
    LcdBuildFrame(pszText, s32Value, au8Frame);
    MAIN_Ir_SendData(&g_stIr, au8Frame, LCD_FRAME_LEN);
    return 0;
}

} // namespace

int LcdAttach(LCD_EVENT_CB pfnCallback)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_stLcd.mutex);
    s_stLcd.pfnCallback = pfnCallback;
    return 0;
}

int LcdStart(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_stLcd.mutex);
    if (s_stLcd.bStarted)
        return 0;
    s_stLcd.bRun = true;
    int ret = pthread_create(&s_stLcd.thread, nullptr, LcdShowProc, nullptr);
    if (ret != 0) {
        s_stLcd.bRun = false;
        MAIN_Log_Printf("[%s]: LcdStart pthread_create err! s32Ret=%#x\n", ret);
        return ret;
    }
    s_stLcd.bStarted = true;
    return 0;
}

int LcdStop(void)
{
    pthread_t thread;
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_stLcd.mutex);
        if (!s_stLcd.bStarted)
            return 0;
        s_stLcd.bRun = false;
        s_stLcd.bStarted = false;
        thread = s_stLcd.thread;
    }
    s_Wake.Wake();
    pthread_join(thread, nullptr);
    return 0;
}

int LcdShow(LCD_EVENT_E enEvent, int32_t s32Value)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_stLcd.mutex);
    s_stLcd.s32Value = s32Value;
    s_stLcd.s32Event = enEvent;
    s_stLcd.bNew = 1;
    ++s_stLcd.u32Generation;
    s_Wake.Wake();
    return 0;
}

int LcdBuildFrame(const char* pszText, int32_t s32Value, uint8_t* pu8Frame)
{
    const LcdTable& table = lcd_table();
    uint8_t au8Seg[3] = {LCD_SEG_BLANK, LCD_SEG_BLANK, LCD_SEG_BLANK};
    int pos = 0;
    for (const char* p = pszText != nullptr ? pszText : ""; *p != '\0'; ++p) {
        if (*p == '.') {
            if (pos == 0) {
                au8Seg[pos++] = table.u8Point;
            } else if (au8Seg[pos - 1] != table.u8Point) {
                au8Seg[pos - 1] &= table.u8Point; // the point joins the character before it
            } else {
                if (pos == 3)
                    break;
                au8Seg[pos++] = table.u8Point;
            }
            continue;
        }
        if (pos == 3)
            break;
        au8Seg[pos++] = segment_of(*p, table);
    }
    frame_fill(pu8Frame, au8Seg, static_cast<uint8_t>(s32Value));
    return 0;
}

int LcdBuildBusyFrame(uint8_t* pu8Frame)
{
    int32_t idx;
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_stLcd.mutex);
        idx = s_stLcd.s32BusyIdx;
        s_stLcd.s32BusyIdx = (idx + 1) % 10;
    }
    frame_fill(pu8Frame, s_aau8BusyPattern[idx], 0);
    return 0;
}

int MAIN_Lcd_Start(void)
{
    LcdAttach(MAIN_Lcd_EventProc);
    int ret = LcdStart();
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: LcdStart failed with %#x!\n", ret);
        return -1;
    }
    return 0;
}

int MAIN_Lcd_ShowIp(void)
{
    LcdShow(LCD_EVENT_SHOWIP, 0);
    return 0;
}

int MAIN_Lcd_ShowId(void)
{
    int32_t s32Id = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        s32Id = g_stConfigAttr.stManual.s32ID_RX;
    }
    LcdShow(LCD_EVENT_SHOWID, s32Id);
    return 0;
}

int MAIN_Display_Text(const char* pszText, int32_t s32Value)
{
    LcdShow(LCD_EVENT_RESET, 0);
    return send_text(pszText, s32Value);
}

int MAIN_Display_TextOnly(const char* pszText, int32_t s32Value)
{
    return send_text(pszText, s32Value);
}

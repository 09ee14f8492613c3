// The three-character front display.
//
// The display hangs off the on-board MCU: a text becomes a 15-byte display
// frame that goes out through the MCU send channel. Any thread posts a display
// request with LcdShow; the thread "LcdShowProc" hands the latest request to
// the registered display callback every 20 ms.
#pragma once

#include "core/lock_order.h"

#include <cstdint>

enum LCD_EVENT_E {
    LCD_EVENT_RESET = 0,
    LCD_EVENT_SHOWTXID = 1,
    LCD_EVENT_SHOWIP = 2,
    LCD_EVENT_SHOWID = 3,
    LCD_EVENT_SHOWRXID = 4,
    LCD_EVENT_BLINKRXID = 5,
    LCD_EVENT_SHOWSCALE = 6,
    LCD_EVENT_BLINKSCALE = 7,
    LCD_EVENT_EDITTXID = 8,
    LCD_EVENT_BLINKTXID = 9,
};

// The display frame: 00 00 FF FE, the segment bytes of the left, middle and
// right characters (active low; bit 0 the decimal point, bits 1..7 segments
// a..g), 08, six value bytes and a check byte that makes all 15 bytes sum to
// 0 modulo 256.
struct LCD_FRAME_S {
    uint8_t au8Head[4];
    uint8_t au8Seg[3];
    uint8_t u8Eight;
    uint8_t au8Value[6];
    uint8_t u8Check;
};
static_assert(sizeof(LCD_FRAME_S) == 15, "the display frame is 15 bytes");
constexpr int LCD_FRAME_LEN = 15;

constexpr uint8_t LCD_SEG_BLANK = 0xFF;
constexpr uint8_t LCD_SEG_POINT = 0xFE;

// The display callback: the current event (it may rewrite it), the value
// posted with it and the new-request flag (it clears it once it has seen the
// request).
using LCD_EVENT_CB = int (*)(int32_t* ps32Event, int32_t s32Value, int32_t* pbNewRequest);

int LcdAttach(LCD_EVENT_CB pfnCallback);
// "LcdShowProc" while it runs: the owner of the display callback's state
// (lcd_event.cpp).
extern MAIN_ThreadOwner g_stLcdShowOwner;
int LcdStart(void);
int LcdStop(void);
int LcdShow(LCD_EVENT_E enEvent, int32_t s32Value);
// Fills the 15 frame bytes from a text of up to three characters (points join
// the character before them).
int LcdBuildFrame(const char* pszText, int32_t s32Value, uint8_t* pu8Frame);
// The next pattern of the running-segment animation (nothing sends it).
int LcdBuildBusyFrame(uint8_t* pu8Frame);

int MAIN_Lcd_Start(void);
// Shortcuts of the key menu: show the box's address, or its receiver id
// (read under the configuration lock).
int MAIN_Lcd_ShowIp(void);
int MAIN_Lcd_ShowId(void);
// The display callback of the key menu (lcd_event.cpp).
int MAIN_Lcd_EventProc(int32_t* ps32Event, int32_t s32Value, int32_t* pbNewRequest);
int MAIN_Display_Text(const char* pszText, int32_t s32Value);
int MAIN_Display_TextOnly(const char* pszText, int32_t s32Value);

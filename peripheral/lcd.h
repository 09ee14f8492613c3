// The three-character front display.
#pragma once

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

int LcdShow(LCD_EVENT_E enEvent, int32_t s32Value);
int MAIN_Lcd_Start(void);
int MAIN_Display_Text(const char* pszText, int32_t s32Value);
int MAIN_Display_TextOnly(const char* pszText, int32_t s32Flag);

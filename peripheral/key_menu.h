// The front panel's behaviour: the single key's factory reset, the UP and
// DOWN keys' encoder stepping and their small menu for the box's own id and
// output format, and the display callback that carries out the display
// events (steady ids, blinking edit values, the address and id scrolls, the
// inactivity timers).
#pragma once

#include <atomic>
#include <cstdint>

// Menu states.
enum MAIN_KEY_SET_STATE_E {
    MAIN_KEY_SET_STATE_INIT = 1,       // home: the encoder id
    MAIN_KEY_SET_STATE_CFN = 2,        // "CFN" shown
    MAIN_KEY_SET_STATE_RXID_EDIT = 3,  // the box's id blinks
    MAIN_KEY_SET_STATE_SCALE = 4,      // the output format shown
    MAIN_KEY_SET_STATE_SCALE_EDIT = 5, // the output format blinks
};

// Front-panel activity since the display callback last looked: raised by the
// keys, the IR remote and "device showme"; the display callback clears it,
// wakes a display gone dark and restarts its inactivity periods.
extern std::atomic<int32_t> g_bKeyActive;
// The display is blanked for inactivity (display mode 1); written by the
// display callback, cleared by the LED thread on the boards without UP and
// DOWN keys.
extern std::atomic<int32_t> g_bLcdOff;
// The display scrolls the address or the id: the UP and DOWN keys are ignored.
extern std::atomic<int32_t> g_bLcdShowing;

// The key callbacks (keys.h); 0. The display callback MAIN_Lcd_EventProc
// (lcd.h) is this menu's as well (lcd_event.cpp).
int KeyScan_Proc(int32_t s32Event);
int KeyUpDownScan_Proc(int32_t s32Event);

// Blinks, shows "888", writes the factory configuration (no save may follow),
// shows " . . .", syncs the disk and reboots; from its start no door takes a
// change (core/box_end.h). 0; -1 and nothing done while a firmware write is
// under way or the box goes down already (a reboot or stop took its last
// save).
int MAIN_FactoryReset(void);

// The menu's display steps; each draws its text with MAIN_Display_Text.
int MAIN_Lcd_ShowCfn(void);
int MAIN_Lcd_ShowRxId(const int32_t* ps32Value);
int MAIN_Lcd_ShowEditRxId(const int32_t* ps32Value);
int MAIN_Lcd_ShowScaleIdx(const uint32_t* pu32Value);
int MAIN_Lcd_ShowEditScaleIdx(const uint32_t* pu32Value);
// Step an edited value (direction 1 up, other values down) with wrap-around
// (ids 1..762, formats 0..19), draw it and let it blink.
int MAIN_Key_StepRxId(int32_t s32Direction, int32_t* ps32Value);
int MAIN_Key_StepScaleIdx(int32_t s32Direction, uint32_t* pu32Value);
// Store the edited value (an id outside 1..762 is ignored), and show it; the
// format is applied to the output, shown for 0.5 s and followed by the
// encoder id.
int MAIN_Key_SetRxId(int32_t s32Id);
int MAIN_Key_SetScaleIdx(uint32_t u32Index);

// Neither is reached from the menu. Steps an encoder id (direction 1 up,
// other values down) within 0..762 with wrap-around and posts
// LCD_EVENT_EDITTXID with it, which the display callback does not carry out.
int MAIN_Key_StepTxId(int32_t s32Direction, int32_t* ps32Value);
// Draws "---", waits 0.5 s, stores the switching permission (0 all
// encoders, else the highest encoder id; a value outside 0..762 is ignored),
// draws the encoder id, posts LCD_EVENT_SHOWTXID with it and arms the save.
int MAIN_Key_SetPermission(int32_t s32Permission);

// The menu state as it stands, and the display callback's return home (the
// edit is dropped).
MAIN_KEY_SET_STATE_E MAIN_Key_GetState(void);
void MAIN_Key_ReturnHome(void);

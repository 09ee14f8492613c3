// Front keys: the single key (every board) and the UP and DOWN keys (board
// types 0, 2, 4 and 6). Two threads, "KeyScan" and "KeyUpDownScan", read the
// keys from GPIO every 20 ms, time each press on the panel clock
// (panel_clock.h), pair near-simultaneous presses of UP and DOWN and hand
// one event per gesture to the registered callback.
#pragma once

#include "core/lock_order.h"

#include <cstdint>

// GPIO of the keys: a key reads 0 while it is pressed.
constexpr uint32_t KEY_BANK = 0x12170000;
constexpr int KEY_PIN = 3;
constexpr uint32_t KEY_UPDOWN_BANK = 0x121A0000;
constexpr int KEY_UP_PIN = 2;
constexpr int KEY_DOWN_PIN = 0;

// Events of the single key.
enum KEY_EVENT_E {
    KEY_EVENT_LONG = 1, // held 3000 ms, while still down, once per press
    KEY_EVENT_UP = 2,   // released after more than 1000 ms
    KEY_EVENT_DOWN = 3, // released within 1000 ms
};

// Events of the UP and DOWN keys.
enum KEY_UPDOWN_EVENT_E {
    KEY_UP_EVENT_UP = 1,              // UP released after more than 1000 ms
    KEY_UP_EVENT_DOWN = 2,            // UP short press, alone
    KEY_UP_EVENT_LONG = 3,            // UP held 5000 ms, alone
    KEY_DOWN_EVENT_UP = 4,            // DOWN released after more than 1000 ms
    KEY_DOWN_EVENT_DOWN = 5,          // DOWN short press, alone
    KEY_DOWN_EVENT_LONG = 6,          // DOWN held 5000 ms, alone
    KEY_UPDOWN_EVENT_DOWN = 7,        // both short, released within 100 ms of each other
    KEY_UPDOWN_EVENT_DOWN_LONG = 8,   // both reach 5000 ms within 250 ms of each other
};

// A key callback: the event number; its result is not used.
using KEY_CALLBACK_FN = int (*)(int32_t s32Event);

// "KeyUpDownScan" while it runs: the owner of what its callback, the key
// menu, edits (key_menu.cpp).
extern MAIN_ThreadOwner g_stKeyUpDownOwner;

int KeyInit(void);
int KeyAttach(KEY_CALLBACK_FN pfnCallback);
int KeyStart(void);
int KeyStop(void);
int KeyDeinit(void);
int KeyUpDownInit(void);
int KeyUpDownAttach(KEY_CALLBACK_FN pfnCallback);
int KeyUpDownStart(void);
int KeyUpDownStop(void);
int KeyUpDownDeinit(void);

// Init, attach the key menu's callback (key_menu.h), start; 0 when the thread
// runs, -1 (logged) otherwise.
int MAIN_KeyScan_start(void);
int MAIN_KeyUpDownScan_start(void);

// ---- The gesture timing of one pass, apart from the threads (tests) ----
//
// One key's press: pressed mark, press time and long-reported mark.
struct KEY_PRESS_S {
    bool bPressed = false;
    int64_t s64PressMs = 0;
    bool bLongReported = false;
};

// One combination window of the UP/DOWN pair: the pending marks of both keys.
struct KEY_WINDOW_S {
    bool bUp = false;
    bool bDown = false;
    bool bOpen = false;
    int64_t s64OpenMs = 0;
};

struct KEY_UPDOWN_STATE_S {
    KEY_PRESS_S stUp;
    KEY_PRESS_S stDown;
    KEY_WINDOW_S stShort;
    KEY_WINDOW_S stLong;
};

// One 20-ms pass at `s64NowMs` with the key down or not; calls the callback
// (when set) for each event of the pass.
void KeyScan_Pass(KEY_PRESS_S* pstKey, int64_t s64NowMs, bool bDown, KEY_CALLBACK_FN pfnCallback);
void KeyUpDownScan_Pass(KEY_UPDOWN_STATE_S* pstState, int64_t s64NowMs, bool bUpDown, bool bDownDown,
                        KEY_CALLBACK_FN pfnCallback);

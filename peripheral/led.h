// The front LEDs: the power LED, a kernel LED whose blink attributes
// "delay_on" and "delay_off" follow the configured LED mode, and the status
// LED on a GPIO pin, which shows link and live picture and can be asked to
// blink a number of times. One thread, "LedThread", drives both.
#pragma once

#include <cstdint>

constexpr const char LED_DELAY_ON[] = "/sys/devices/platform/gpio-leds/leds/led-blink/delay_on";
constexpr const char LED_DELAY_OFF[] = "/sys/devices/platform/gpio-leds/leds/led-blink/delay_off";
// The status LED: lit while the pin is 1.
constexpr uint32_t LED_STATUS_BANK = 0x12150000;
constexpr int LED_STATUS_PIN = 6;
// Made an output by LedInit; nothing drives it afterwards.
constexpr uint32_t LED_SPARE_BANK = 0x12170000;
constexpr int LED_SPARE_PIN = 1;

// Maps the banks, makes the pins outputs, darkens the status LED and starts
// "LedThread"; 0, or -1 when the thread cannot be created.
int LedInit(void);
int LedDeinit(void);
// The level a blink returns to: lit (LedOn) or dark (LedOff); 0.
int LedOn(void);
int LedOff(void);
// Sets the pending blinks of the status LED to `s32Count` (0 below 1),
// replacing any still pending; returns 0.
int LedBlink(int s32Count);
// Writes `s32Value` as decimal text into the box file `pszPath`; 0, or -1
// (logged) when the file cannot be opened.
int sys_write_file(const char* pszPath, int32_t s32Value);

// Ends "LedThread" and waits for it (tests; the box ends it with g_bRunning).
int LedStop(void);
// The blinks still pending.
int32_t LedPendingBlinks(void);

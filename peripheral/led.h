// The front LEDs.
#pragma once

int LedInit(void);
// Sets the pending blinks of the status LED to `s32Count` (0 below 1),
// replacing any still pending; returns 0.
int LedBlink(int s32Count);

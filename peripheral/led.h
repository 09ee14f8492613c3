// The front LEDs.
#pragma once

int LedInit(void);
int LedBlink(int s32Count);

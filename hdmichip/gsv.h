// Supervision of the HDMI transceiver behind the output.
#pragma once

int GSV_Init(void);
int GSV_StartThread(void);

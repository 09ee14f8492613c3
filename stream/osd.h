// The on-screen display thread and the output supervisor.
#pragma once

#include <cstdint>

// 1 while the HDMI transceiver reports a display on the output port.
extern volatile int32_t g_bHdmiConnected;

int MAIN_OSD_Start(void);

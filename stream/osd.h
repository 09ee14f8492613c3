// The on-screen display thread and the output supervisor.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the HDMI transceiver reports a display on the output port.
extern std::atomic<int32_t> g_bHdmiConnected;
inline int32_t MAIN_Get_HdmiConnected(void)
{
    return g_bHdmiConnected;
}

// Set while the no-signal picture and the address block are shown; clearing
// both makes the playback show them again on its next pass.
extern std::atomic<int32_t> g_bNoSignalPic;
extern std::atomic<int32_t> g_bShowIpInfo;

int MAIN_OSD_Start(void);

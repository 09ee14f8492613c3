// The on-screen display and the output supervisor: the thread "osdThread",
// the only one that draws on the graphics layer over the video and that
// switches the HDMI output off for a video loss or the output setting; it
// also applies the picture's mute, pause and rotation settings.
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstdint>

// 1 while the HDMI transceiver reports a display on the output port.
extern std::atomic<int32_t> g_bHdmiConnected;
inline int32_t MAIN_Get_HdmiConnected(void)
{
    return g_bHdmiConnected;
}

// Texts the stream thread hands to the on-screen display, under
// g_OsdTextMutex: the source encoder's address (shown in the address block)
// and a text shown for 5 s at the top right (the new source's name). Writers
// use the two setters; readers of the address take it under the mutex.
extern char g_azRemoteIp[32];
extern MAIN_RankedMutex g_OsdTextMutex;
void MAIN_Osd_SetRemoteIp(const char* pszIp);
void MAIN_Osd_ShowShortcut(const char* pszText);

// Opens the graphics layer `s32Index`: 0, or -1 after a log line.
int MAIN_Osd_FbStart(int32_t s32Index);
// Hides, clears and stops the layer: 0, or -1 after a log line.
int MAIN_Osd_Off(void);
// Rebuilds the layer at the output's size and draws the identity block, the
// address block with its status line and the shortcut text, each when its
// flag is not 0; then shows the layer. 0, or -1 after a log line. Texts that
// come from the network or the settings are cut to their fields: nothing
// runs off the layer or into the next line.
int MAIN_Osd_Draw(int32_t bShowId, int32_t bShowIp, int32_t bShowShortcut);

// Starts "osdThread": 0, or the thread-creation code after a log line.
int MAIN_OSD_Start(void);
// Ends the thread and waits for it (it also ends when g_bRunning is cleared).
// The layer and the output stay as they are. 0.
int MAIN_OSD_Stop(void);
void* MAIN_Osd_Thread(void* pArg);

// The application side of the live RTSP session: start and stop of the
// session, the stream callbacks (stream description, video units, states),
// the video frame path into the stream decoder, and the move of the display
// path from the no-signal picture to the stream decoder.
#pragma once

#include "stream/media_ctrl.h"
#include "stream/rtsp_live.h"

#include <atomic>
#include <cstdint>

// A live session. The stream state machine writes the URL before each start;
// start and stop keep the rest. The session of the selected source belongs to
// the stream thread.
struct MAIN_RTSP_SESSION_S {
    int32_t bStarted; // 1 while a live stream runs
    void* pHandle;    // the wrapper's handle, null after a stop
    char azUrl[128];
};

// Flags of the stream callbacks that other folders read; any thread.
extern std::atomic<int32_t> g_enTxHdcpStatus; // HDCP status of the source, 0, 1 or 2
extern std::atomic<int32_t> g_bVdecBound;     // the stream decoder feeds the display path

// Starts the live stream of the session's URL with the configured transport;
// 0, or -1 with the session left stopped. The stream description arrives on
// the calling thread before this returns.
int MAIN_Rtspclient_Start(MAIN_RTSP_SESSION_S* pstSession);
// 0 (also when nothing runs), or -1 with the session still marked started.
int MAIN_Rtspclient_Stop(MAIN_RTSP_SESSION_S* pstSession);
// Moves display group 0 from the no-signal picture's decoder to the stream
// decoder. 0 or -1.
int MAIN_Media_Vdec_Rebind(MAIN_MEDIA_ATTR_S* pstMedia);

// The wrapper's callbacks. The block argument is read only for a video loss,
// whose counters come through the wrapper's owner slot.
int MAIN_Rtspclient_onStreamInfo(MAIN_RTSP_CALLBACK_S* pstBlock, RTSP_STREAM_INFO_S* pstInfo);
void MAIN_Rtspclient_onVideoStream(MAIN_RTSP_CALLBACK_S* pstBlock, RTSP_VIDEO_FRAME_S* pstFrame);
int MAIN_Rtspclient_onState(MAIN_RTSP_CALLBACK_S* pstBlock, int s32State);

// What the system services read of the stream playback, which sits above them
// on the folder ladder: app/main.cpp fills this record at start, so that
// system/ never includes stream/. Unfilled members read as 0.
//
// The multicast group text is not here: the playback hands it down into
// system/network.h (g_azRtspMulticastUrl), where it already lives.
#pragma once

#include <cstdint>

struct MAIN_STREAM_GETTERS_S {
    // 1 while the decoder shows the encoder's live picture, 0 while the
    // no-signal picture is shown.
    int32_t (*pfnVideoLive)(void);
    // The source's HDCP status: 0 none, 1 or 2.
    int32_t (*pfnTxHdcpStatus)(void);
};

// Takes the getters (copied; null restores the empty record). Any thread.
void MAIN_StreamGetters_Set(const MAIN_STREAM_GETTERS_S* pstGetters);

int32_t MAIN_StreamGetters_VideoLive(void);
int32_t MAIN_StreamGetters_TxHdcpStatus(void);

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
    // The stream state (0 stop ... 4 run) and whether the source's stream
    // was found (1) or not (0).
    int32_t (*pfnStreamState)(void);
    int32_t (*pfnStreamOk)(void);
    // Copies the source encoder's address text (g_azRemoteIp) into `pszIp`,
    // NUL-terminated within `u32Size` bytes.
    void (*pfnRemoteIp)(char* pszIp, uint32_t u32Size);
};

// Takes the getters (copied; null restores the empty record). Any thread.
void MAIN_StreamGetters_Set(const MAIN_STREAM_GETTERS_S* pstGetters);

int32_t MAIN_StreamGetters_VideoLive(void);
int32_t MAIN_StreamGetters_TxHdcpStatus(void);
int32_t MAIN_StreamGetters_StreamState(void);
int32_t MAIN_StreamGetters_StreamOk(void);
// The encoder's address text; "" while unfilled. `u32Size` is at least 1.
void MAIN_StreamGetters_RemoteIp(char* pszIp, uint32_t u32Size);

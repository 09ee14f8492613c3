// The audio frame path of the live session: linear PCM straight into both
// audio outputs after a short pre-buffer, with the outputs' clocks trimmed
// from their queue levels; AAC and G.711 through their decoder channels.
#pragma once

#include "stream/media_ctrl.h"
#include "stream/rtsp_live.h"

#include <cstdint>
#include <memory>

// The encoder's PCM frame: channel 0 (1024 samples of 16 bits), the sample
// rate as a 32-bit little-endian word, unread bytes, channel 1.
constexpr uint32_t MAIN_PCM_FRAME_LEN = 6144;
constexpr uint32_t MAIN_PCM_RATE_OFFSET = 2048;
constexpr uint32_t MAIN_PCM_CHN1_OFFSET = 4096;
constexpr uint32_t MAIN_PCM_CHN_LEN = 2048;

// The audio clock words of output devices 0 and 1.
constexpr uint32_t MAIN_AO_CLOCK_REG[2] = {0x13040140, 0x13040148};

// The G.711 decoder channel: the one after the AAC decoder channel.
inline int32_t MAIN_Audio_G711Chn(const MAIN_MEDIA_ATTR_S* pstMedia)
{
    return pstMedia->AdecChn + 1;
}

// One pre-buffered frame in the circular list: a copy of the frame record
// whose data pointer is the node's own copy of the samples. Deleting the node
// frees both. The list head is a node without a frame.
struct AUDIO_LIST_NODE_S {
    AUDIO_LIST_NODE_S* next;
    AUDIO_LIST_NODE_S* prev;
    std::unique_ptr<RTSP_AUDIO_FRAME_S> pData;
    std::unique_ptr<uint8_t[]> pSamples;
};

// The wrapper's audio callback (the block argument is not read); runs on the
// session's receive thread.
void MAIN_Rtspclient_onAudioStream(MAIN_RTSP_CALLBACK_S* pstBlock, RTSP_AUDIO_FRAME_S* pstFrame);

// Appends a copy of the frame to the list; the caller holds the list's mutex
// (g_AudioListMutex for the pre-buffer list, stream_internal.h).
// 0, or -1 when the frame was not queued.
int Audio_SendList(const RTSP_AUDIO_FRAME_S* pstFrame, AUDIO_LIST_NODE_S* pstHead);

// Empties the pre-buffer list under its mutex with g_bAudioListFlush set
// meanwhile.
void MAIN_Audio_ListFlush(void);

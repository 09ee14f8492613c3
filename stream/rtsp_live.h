// Live RTSP session wrapper: one call starts an encoder's live stream, one
// stops it. It joins the RTSP/RTP client library's pieces (connection,
// client, media sockets, receive sink) and turns the sink's frames and states
// into the application's records and states.
#pragma once

#include <cstddef>
#include <cstdint>

struct RTSP_STREAM_INFO_S {
    uint32_t u32Reserved0;
    uint32_t u32SampleRate; // clock rate of the audio medium
    uint32_t u32ChnCnt;     // 2
    uint32_t u32Reserved3;
    uint32_t u32Reserved4;
    uint32_t u32BitWidth;     // 16
    uint32_t u32AudioBufSize; // 65536
    uint32_t u32PtNumPerFrm;  // 320 G.711/G.726, 1024 AAC/PCM
    uint32_t u32AudioType;    // application audio code
    uint32_t u32Width;        // 1920
    uint32_t u32Height;       // 1080
    uint32_t u32FrameRate;    // 30
    uint32_t u32VideoBufSize; // 4096
    uint32_t u32Reserved13;
    uint32_t u32Reserved14;
    uint32_t u32VideoPayload; // 96 H.264, 98 H.265
};

struct RTSP_VIDEO_FRAME_S {
    uint8_t* pu8Data; // 00 00 00 01 and the NAL unit
    uint32_t u32Len;
    uint64_t u64Pts; // milliseconds
    uint32_t u32Reserved;
    uint32_t bKeyFrame;
    uint32_t u32PayloadType;
    uint32_t enNaluType;
};

struct RTSP_AUDIO_FRAME_S {
    uint8_t* pu8DataPtr;
    uint32_t u32DataLen;
    uint64_t u64Pts; // milliseconds
    uint32_t u32Reserved;
    uint32_t u32AudioType;
};

// Application audio codes.
enum { RTSP_AUDIO_G711U = 0, RTSP_AUDIO_G711A = 8, RTSP_AUDIO_G726 = 97, RTSP_AUDIO_AAC = 105, RTSP_AUDIO_PCM = 108 };

// Application states reported through onState.
enum { RTSP_STATE_ERROR = 1, RTSP_STATE_WAIT_FAILED = 2, RTSP_STATE_NO_DATA = 3, RTSP_STATE_VIDEO_LOSS = 4 };

// The application's callback block, eight slots; every callback gets the
// wrapper's copy of the block as its first argument. The application fills it
// (the stream callbacks); the wrapper overwrites the owner slot of its copy.
struct MAIN_RTSP_CALLBACK_S {
    int (*onStreamInfo)(MAIN_RTSP_CALLBACK_S* block, RTSP_STREAM_INFO_S* info);
    void (*onAudioStream)(MAIN_RTSP_CALLBACK_S* block, RTSP_AUDIO_FRAME_S* frame);
    void (*onVideoStream)(MAIN_RTSP_CALLBACK_S* block, RTSP_VIDEO_FRAME_S* frame);
    void* pReserved3;
    int (*onState)(MAIN_RTSP_CALLBACK_S* block, int state);
    // Fills the user name and password (128 bytes each); 0 on success.
    int (*onCredentials)(MAIN_RTSP_CALLBACK_S* block, char* user, char* password);
    void* pReserved6;
    void* pOwner;
};

// Transport types: 1 UDP unicast, 2 TCP interleaved, 3 UDP multicast.
int RTSPCLIENT_LiveStreamStart(void** handle, const char* url, int transport, int reserved,
                               const MAIN_RTSP_CALLBACK_S* callbacks);
int RTSPCLIENT_LiveStreamStop(void* handle);

// What the video depacketiser of a running stream counted as lost: sequence
// numbers skipped, loss runs (gaps that began one) and units dropped for a gap.
struct RTSP_LOSS_STATS_S {
    uint32_t u32LostPackets;
    uint32_t u32LossRuns;
    uint32_t u32LostUnits;
};
// Fills the counters of the stream's receive sink; -1 without a sink with
// video. Safe from onState, which runs on the sink's thread.
int RTSPCLIENT_LiveStreamLoss(void* handle, RTSP_LOSS_STATS_S* pstStats);

// The status of the server's last answer, 0 when none has come, with its
// reason in `reason`: what a server that refused a request said. For the
// application's callbacks, with the block's owner word as the handle (also
// while the stream starts, before a handle is given).
int RTSPCLIENT_LiveStreamAnswer(void* handle, char* reason, size_t size);
// Whether the stream's session ended before it was stopped (its connection
// closed, out of step, or given up for an answer to a request of the
// server's that could not be written; its keep-alive failed, or was answered
// 454, which is known from the keep-alive's error, state 1, on): non-zero
// with the cause in words in `why` when it did, 0 while it plays. From the
// application's callbacks (onState with RTSP_STATE_WAIT_FAILED or
// RTSP_STATE_ERROR, on the sink's thread), with the block's owner word as
// the handle.
int RTSPCLIENT_LiveStreamEnded(void* handle, char* why, size_t size);

// A UDP socket bound to the port on the box interface's address, which no
// other socket can share (HOST_ListenSocket), with a 5 MiB receive buffer; or
// -1.
int socket_udp_bind(uint16_t port);

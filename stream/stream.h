// The stream state machine that follows the selected source.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

struct PROTOCOL_NET_CONF_S;

enum MAIN_STATE_E {
    MAIN_STATE_STOP = 1,
    MAIN_STATE_DISCOVER = 2,
    MAIN_STATE_SYNC = 3,
    MAIN_STATE_START = 4,
    MAIN_STATE_LOOP = 5,
};

// The running source's format: valid flag, interface-sync (timing) code and
// audio sample rate; filled by the stream thread when it takes a source over.
struct MAIN_SRC_INFO_S {
    int32_t valid;
    int32_t enIntfSync;
    int32_t s32SampleRate;
};
extern MAIN_SRC_INFO_S g_stSrcInfo;

// Any thread may set the state to MAIN_STATE_STOP to force a restart.
extern std::atomic<int32_t> g_enStreamState;
extern std::atomic<int32_t> g_bStreamUp;
extern std::atomic<int32_t> g_bStreamOk;

// What the on-screen display shows of the stream: 0 no encoder found, 1 an
// encoder answered, 2 its stream plays.
extern std::atomic<int32_t> g_enOsdStream;
// 1 on every pass of the stream thread while the stream plays
// (MAIN_STATE_LOOP), 0 from the start of a discovery: the output supervisor's
// video-loss time-out counts from the last 1.
extern std::atomic<int32_t> g_bPlaying;

// The selected source: flag 1 and its id as the configuration holds it, or
// flag 0 and an empty id. Written by the stream thread, read by the I-frame
// request of the output supervisor and the serial and IR data senders, all
// under g_StreamReqMutex.
struct MAIN_STREAM_REQ_S {
    int32_t bValid;
    char azId[32];
};
extern MAIN_STREAM_REQ_S g_stStreamReq;
extern std::mutex g_StreamReqMutex;

// Asks the selected source for an I frame through the control-protocol
// client: 0 without sending while the client is not started, -1 with no
// source selected; otherwise 0 when the request went out, else -1.
int MAIN_Request_IFrame(const PROTOCOL_NET_CONF_S* pstClient, const MAIN_STREAM_REQ_S* pstReq);
// Guards the video selection and the video-wall record of the configuration
// (g_stConfigAttr.stVideoMatrix, stVideoWall): the stream thread reads both
// under it on every pass, the source setters write them under it. Taken
// before g_ConfigMutex, never inside another lock.
extern std::mutex g_MatrixMutex;
// Set to 1 to make the stream thread show the source's name again; it clears
// the flag when it has.
extern std::atomic<int32_t> g_bNewDevId;

int MAIN_Stream_Start(void);

// The stream state machine that follows the selected source.
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstdint>

struct PROTOCOL_NET_CONF_S;
struct MAIN_STREAM_INFO_S;
struct MAIN_VIDEOWALL_S;
struct MEDIA_SIZE_S;
struct MEDIA_VPSS_CROP_S;

enum MAIN_STATE_E {
    MAIN_STATE_STOP = 1,
    MAIN_STATE_DISCOVER = 2,
    MAIN_STATE_SYNC = 3,
    MAIN_STATE_START = 4,
    MAIN_STATE_LOOP = 5,
};

// The running source's format: valid flag, interface-sync (timing) code and
// audio sample rate; filled by the stream thread when it takes a source over,
// read by the timing rebuilds of the output settings on other threads. Each
// word is atomic; a reader may see the valid word of one source with the
// timing of the next.
struct MAIN_SRC_INFO_S {
    std::atomic<int32_t> valid{0};
    std::atomic<int32_t> enIntfSync{0};
    std::atomic<int32_t> s32SampleRate{0};

    MAIN_SRC_INFO_S() = default;
    MAIN_SRC_INFO_S(int32_t v, int32_t sync, int32_t rate) : valid(v), enIntfSync(sync), s32SampleRate(rate) {}
    MAIN_SRC_INFO_S(const MAIN_SRC_INFO_S& o) : MAIN_SRC_INFO_S(o.valid, o.enIntfSync, o.s32SampleRate) {}
    MAIN_SRC_INFO_S& operator=(const MAIN_SRC_INFO_S& o)
    {
        valid = o.valid.load();
        enIntfSync = o.enIntfSync.load();
        s32SampleRate = o.s32SampleRate.load();
        return *this;
    }
};
extern MAIN_SRC_INFO_S g_stSrcInfo;

// Any thread may set the state to MAIN_STATE_STOP to force a restart.
extern std::atomic<int32_t> g_enStreamState;
extern std::atomic<int32_t> g_bStreamUp;
extern std::atomic<int32_t> g_bStreamOk;

// A selected source: flag 1 and its id as the configuration holds it, or flag
// 0 and an empty id. The stream thread keeps the one in force; the request
// senders take one.
struct MAIN_STREAM_REQ_S {
    int32_t bValid;
    char azId[32];
};

// Asks the selected source for an I frame through the control-protocol
// client: 0 without sending while the client is not started, -1 with no
// source selected; otherwise 0 when the request went out, else -1.
int MAIN_Request_IFrame(const PROTOCOL_NET_CONF_S* pstClient, const MAIN_STREAM_REQ_S* pstReq);
// Guards the video selection and the video-wall record of the configuration
// (g_stConfigAttr.stVideoMatrix, stVideoWall): the stream thread reads both
// under it on every pass, the source setters write them under it. Its place
// in the lock order (before g_ConfigMutex): core/lock_order.h.
extern MAIN_RankedMutex g_MatrixMutex;
// Set to 1 to make the stream thread show the source's name again; it clears
// the flag when it has.
extern std::atomic<int32_t> g_bNewDevId;

// Starts "StreamProcess" (the state machine below): 0, or the thread-creation
// code after the log line "pthread_create err! s32Ret=%#x".
int MAIN_Stream_Start(void);
// Ends the thread and waits for it; the session is stopped on the way out
// (it also ends when g_bRunning is cleared). 0.
int MAIN_Stream_Stop(void);
void* pthread_stream_process(void* pArg);

// Asks the requested source for its stream ("stream get", 3 s) into the
// record. 0 when the answer is accepted: the client block has no client yet
// (nothing asked), or an encoder answered that the request names (the
// number, a device id, "All" or "All_TX": any encoder). Under "All_TX" the
// answer's first URL must be an "rtsp://" one. -1 otherwise, and without
// asking for a request that names no source ("0", "000000000000") or is of
// no known form (Protocol/source_id.h).
int MAIN_Protocolclient_DiscoverStream(const PROTOCOL_NET_CONF_S* pstClient, const MAIN_STREAM_REQ_S* pstReq,
                                       MAIN_STREAM_INFO_S* pstInfo);

// The crop of a video-wall tile in thousandths of the decoded picture:
// the tile's share of the picture (rows and columns of 1 to 9, its position
// counted from 1, turned by the rotation mode 0 to 3; another mode counts as
// 0), less the bezels (view and outer sizes). With the source's size known
// (`pstSrc` not null) a crop that would be scaled up more than sixteen times
// to the output grows to the least size. Values outside those ranges (a count
// or an outer size of 0, a position off the wall, a view larger than its
// outer size) switch the crop off: enable 0, and -1; else enable 1 and 0.
int MAIN_VideoWall_Crop(const MAIN_VIDEOWALL_S* pstWall, int32_t s32Rotate, const MEDIA_SIZE_S* pstSrc,
                        const MEDIA_SIZE_S* pstOut, MEDIA_VPSS_CROP_S* pstCrop);

// RTP depacketisers: RTP packets of one medium in, whole frames out through
// the packet hook (H.264/H.265 NAL units without start code, AAC frames with
// an ADTS header, G.711 payloads, PCM frames of the encoders' own framing),
// each with a time stamp in milliseconds. An instance is used only by the
// receive thread of its sink; nothing is locked.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstddef>
#include <cstdint>

struct rtp_unpacker_func_t {
    // First buffer, then growth to `size` (gathered bytes kept); none on failure.
    void* (*alloc)(void* param, int size);
    void (*free)(void* param, void* buffer);
    void (*packet)(void* param, uint8_t first, const void* frame, int length, uint64_t timestamp);
};

struct rtp_unpacker_t {
    rtp_unpacker_func_t func;
    void* param;
    uint16_t seq;
    uint8_t* buffer;
    int gathered;
    int capacity;
    int started;      // a fragmented unit is being gathered
    int loss;         // H.265: loss state
    uint64_t last_us; // H.265: time of the last packet
    int discard;      // AAC: the rest of a dropped frame is skipped up to its marker
    unsigned dropped; // units dropped: too large for the cap or the format, or stale
};

struct rtp_unpacker_ops_t {
    void* (*create)(const rtp_unpacker_func_t* func, void* param);
    void (*destroy)(void* unpacker);
    // RTSP_OK when the packet was taken, RTSP_ERROR when it was refused, and
    // RTP_UNPACK_LOSS (H.265) while the depacketiser is in its loss state.
    int (*input)(void* unpacker, const void* packet, int bytes);
};

const rtp_unpacker_ops_t* rtp_h264_unpacker();
const rtp_unpacker_ops_t* rtp_mpeg4_generic_unpacker();
const rtp_unpacker_ops_t* rtp_g711_unpacker();
const rtp_unpacker_ops_t* rtp_pcm_unpacker();
const rtp_unpacker_ops_t* rtp_h265_unpacker();

// Largest unit gathered before it is dropped and counted.
enum { RTP_UNPACK_VIDEO_CAP = 8 * 1024 * 1024, RTP_UNPACK_AUDIO_CAP = 256 * 1024 };

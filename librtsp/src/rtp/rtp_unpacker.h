// RTP depacketisers: RTP packets of one medium in, whole frames out through
// the packet hook (H.264/H.265 NAL units without start code, AAC frames with
// an ADTS header, G.711 payloads, PCM frames of the encoders' own framing),
// each with a time stamp in milliseconds. An instance is used only by the
// receive thread of its sink; nothing is locked. Its counters are atomic so
// that another thread can read them.
//
// The video depacketisers follow sequence numbers: a gap drops the unit
// being gathered and puts the instance in its loss state, in which
// fragments are refused until a unit starts (a start fragment or a unit of
// its own), so no unit damaged by a loss is ever handed on. A stream joined
// in the middle of a unit (the normal case with a live encoder) starts the
// same way: the rest of that unit is refused and counted as one lost unit,
// without a loss run, since nothing was lost on the way. Each prints one
// line per loss run (and per join), never one per packet.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct rtp_unpacker_func_t {
    // First buffer, then growth to `size` (gathered bytes kept); none on failure.
    void* (*alloc)(void* param, int size);
    void (*free)(void* param, void* buffer);
    void (*packet)(void* param, uint8_t first, const void* frame, int length, uint64_t timestamp);
};

// What a depacketiser counts, as a copy. Only the video depacketisers follow
// sequence numbers; the audio ones count only the units they drop.
struct rtp_unpack_stats_t {
    uint32_t packets;       // video packets taken in
    uint32_t lost_packets;  // sequence numbers skipped
    uint32_t loss_runs;     // gaps outside the loss state: each began a loss run
    uint32_t lost_units;    // units known damaged by a gap and dropped
    uint32_t dropped_units; // units dropped for other faults: too large, no end, malformed
};

struct rtp_unpacker_t {
    rtp_unpacker_func_t func;
    void* param;
    uint16_t seq;
    uint8_t* buffer;
    int gathered;
    int capacity;
    int started;     // a fragmented unit is being gathered
    int loss;        // video: loss state, fragments are refused until a unit starts
    int in_sequence; // video: a packet was seen, so `seq` can show a gap
    // Video: the unit being gathered, and the last unit counted lost in the
    // loss state (while `skip_known`), each by its RTP time stamp and NAL
    // unit type.
    uint32_t unit_ts;
    int unit_type;
    int skip_known;
    uint32_t skip_ts;
    int skip_type;
    int loss_told;    // H.265: the loss run's first refused fragment was printed
    uint64_t last_us; // H.265: time of the last loss run's gap (the clock is read only then)
    int discard;      // AAC: the rest of a dropped frame is skipped up to its marker
    // Written only by the sink's thread, read by any (rtp_unpacker_get_stats).
    std::atomic<uint32_t> packets;
    std::atomic<uint32_t> lost_packets;
    std::atomic<uint32_t> loss_runs;
    std::atomic<uint32_t> lost_units;
    std::atomic<uint32_t> dropped;
};

struct rtp_unpacker_ops_t {
    void* (*create)(const rtp_unpacker_func_t* func, void* param);
    void (*destroy)(void* unpacker);
    // RTSP_OK when the packet was taken, RTSP_ERROR when it was refused, and
    // RTP_UNPACK_LOSS (H.264, H.265) while the depacketiser is in its loss state.
    int (*input)(void* unpacker, const void* packet, int bytes);
};

const rtp_unpacker_ops_t* rtp_h264_unpacker();
const rtp_unpacker_ops_t* rtp_mpeg4_generic_unpacker();
const rtp_unpacker_ops_t* rtp_g711_unpacker();
const rtp_unpacker_ops_t* rtp_pcm_unpacker();
const rtp_unpacker_ops_t* rtp_h265_unpacker();

// The clocks (Hz) whose RTP time stamps the depacketisers hand on in
// milliseconds (stamp * 1000 / clock of its 32 bits of ticks, so it wraps
// with them), fixed whatever the SDP names: video, AAC and PCM, G.711.
enum { RTP_UNPACK_VIDEO_CLOCK = 90000, RTP_UNPACK_AAC_PCM_CLOCK = 48000, RTP_UNPACK_G711_CLOCK = 8000 };

// Largest unit gathered before it is dropped and counted.
enum { RTP_UNPACK_VIDEO_CAP = 8 * 1024 * 1024, RTP_UNPACK_AUDIO_CAP = 256 * 1024 };

// The counters of an instance made by any of the operations above; any
// thread may ask while the instance lives.
void rtp_unpacker_get_stats(const void* unpacker, rtp_unpack_stats_t* stats);

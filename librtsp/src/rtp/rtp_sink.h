// Receive sinks: RTP of a running session in, frames and state reports out.
//
// The UDP sink runs one thread "sink_udp" per sink (unicast and multicast);
// the TCP sink runs one task on a worker pool and reads RTP interleaved in the
// RTSP connection. Each owns one depacketiser per medium and calls the
// application's callbacks on its receive thread, one at a time. The control
// calls (start, stop, play, pause) come from other threads and talk to the
// receive loop only through the run flag and the delivery state.
#pragma once

#include "librtsp/src/common/rtsp_result.h"
#include "librtsp/src/rtp/rtp_unpacker.h"

#include <cstddef>
#include <cstdint>

struct sink_udp_media_param_t {
    uint8_t present;
    int payload;
    int rtp_socket;
    int rtcp_socket; // -1 when there is none (multicast)
    int port[2];     // the SETUP answer's ports; kept, not used
    // Unicast: the medium's RTP is taken only from this address (the SETUP
    // answer's source); empty: from the sink's server.
    char sender[46];
};

struct sink_udp_param_t {
    int rtsp_socket;
    int keepalive_ms; // how often onkeepalive runs while delivering; 0: never
    char source[32];
    sink_udp_media_param_t video;
    sink_udp_media_param_t audio;
    // RTP is taken only from this sender (unicast; empty: any sender) or
    // only when sent to this group (multicast; empty: unicast).
    char server[46];
    char group[46];
};

struct sink_tcp_media_param_t {
    uint8_t present;
    int payload;
    int rtp_channel;
    int rtcp_channel;
};

struct sink_tcp_param_t {
    int rtsp_socket;
    int keepalive_ms; // how often onkeepalive runs while delivering; 0: never
    sink_tcp_media_param_t video;
    sink_tcp_media_param_t audio;
};

// States a sink reports. No data: nothing of the session's media was taken
// for a span (UDP: one wait, on the video when the session has video; TCP:
// ten waits), however often the loop woke in between; one report per span.
// Wait failed: the wait or the connection failed (UDP: a span of silence
// after the connection ended), or the session's keep-alive did; after the
// last two the sink reads nothing more until it is stopped.
enum { RTP_SINK_WAIT_FAILED = 1, RTP_SINK_NO_DATA = 2, RTP_SINK_VIDEO_LOSS = 3 };

struct rtp_sink_callback_t {
    // One whole NAL unit: 00 00 00 01, the header byte, the rest; `length`
    // counts all of it.
    void (*onvideo)(void* app, int payload, uint8_t header, const uint8_t* frame, int length, uint64_t timestamp);
    void (*onaudio)(void* app, int payload, const uint8_t* frame, int length, uint64_t timestamp);
    void (*onstate)(void* app, int code);
    // The session's keep-alive, every keepalive_ms of the parameters while
    // the sink delivers, on the receive thread and (TCP) only where the
    // connection stands at a frame boundary, so that the request's answer
    // can be read from it; none: never. Interleaved frames that come before
    // the answer go back to the sink through rtp_sink_tcp_frame. RTSP_OK
    // while the session lives; anything else ends it (wait failed). The
    // answer is awaited `within_ms` at most: the rest of the current span of
    // silence, past which the session is lost anyway, so that a server that
    // hangs is noticed in the time the silence takes.
    int (*onkeepalive)(void* app, int within_ms);
    // UDP sink: the RTSP connection has bytes waiting (or has ended) while
    // the sink delivers: the server's requests, to be answered within a
    // second. Called on the receive thread, the connection's one user while
    // the session plays; it must not wait for more than what waits.
    // RTP_SINK_PLAYING (RTSP_OK) to go on watching; otherwise the cause at
    // which the connection ended (RTP_SINK_END_CLOSED, _OUT_OF_STEP,
    // _ANSWER_UNSENT): it is no longer watched, and the session plays on
    // while its media flows (a keep-alive, where it has one, finds the end);
    // the next span of silence ends it for that cause. None: the connection
    // is not watched. The TCP sink reads the connection itself and answers
    // the server's requests there.
    int (*onconnection)(void* app);
};

// Why a sink ended its session, after which it reads nothing more until it
// is stopped (rtp_sink_end_cause); RTP_SINK_PLAYING while it has not. A UDP
// sink ends its session for the first three only once its media has gone
// silent too (onconnection).
enum {
    RTP_SINK_PLAYING = 0,
    RTP_SINK_END_CLOSED = 1,        // the server closed the connection
    RTP_SINK_END_OUT_OF_STEP = 2,   // bytes that begin no frame or message, or a message refused
    RTP_SINK_END_READ_FAILED = 3,   // reading the connection failed (TCP)
    RTP_SINK_END_KEEPALIVE = 4,     // the session's keep-alive failed
    RTP_SINK_END_ANSWER_UNSENT = 5, // an answer to a request of the server's did not go out whole in its time
};
// For the sink's callbacks (on its receive thread), or once it is stopped.
int rtp_sink_end_cause(void* sink);

struct sink_ops_t {
    void* (*create)(const void* param, const rtp_sink_callback_t* callbacks, void* app);
    void (*destroy)(void* sink);
    int (*start)(void* sink);
    int (*stop)(void* sink);
    int (*play)(void* sink);
    int (*pause)(void* sink);
};

const sink_ops_t* sink_udp_get_ops();
const sink_ops_t* sink_tcp_get_ops();

// Hands an interleaved frame that the RTSP transport read while the TCP
// sink's keep-alive waited for its answer to the sink's media, as if the sink
// had read it. Taken only from inside that keep-alive (on the sink's own
// thread); dropped at any other time.
void rtp_sink_tcp_frame(void* sink, int channel, const void* payload, size_t length);

// The video depacketiser's counters of a sink made by either kind (lost
// packets and units among them); RTSP_ERROR without video. Any thread may ask
// while the sink lives.
int rtp_sink_get_video_stats(void* sink, rtp_unpack_stats_t* stats);

// Clock and waits of the receive loops, replaceable by tests.
struct rtp_sink_timing_t {
    // The clock silence and keep-alives are timed on, in milliseconds; none:
    // the monotonic clock, which no setting of the time of day moves.
    uint64_t (*now_ms)(void);
    int wait_ms; // one wait for data (1000)
};
void rtp_sink_set_timing(const rtp_sink_timing_t* timing);

// Whether "sink_udp" asks for SCHED_RR priority 51 (the box does; a PC host
// leaves normal scheduling). A refusal is printed and not fatal.
void rtp_sink_set_realtime(int enable);

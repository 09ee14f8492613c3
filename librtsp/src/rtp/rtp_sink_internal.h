// What the two receive sinks share: one medium with its depacketiser and
// frame buffer, the buffer hooks, the process-wide timing settings, and the
// life of a sink (create, start, stop, play, pause, destroy) around the few
// steps in which a UDP and a TCP sink differ.
#pragma once

#include "librtsp/src/common/clock.h"
#include "librtsp/src/rtp/rtp_sink.h"
#include "librtsp/src/rtp/rtp_unpacker.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>

struct sink_media_t {
    int payload;
    int rtp;  // socket (UDP) or channel (TCP)
    int rtcp; // socket (UDP) or channel (TCP)
    int port[2];
    void* unpacker;
    const rtp_unpacker_ops_t* ops;
    uint8_t* block; // frame buffer block; video frames start 5 bytes in
    int size;
    const rtp_sink_callback_t* callbacks;
    void* app;
    bool video;
    uint32_t loss_runs_seen; // the depacketiser's loss runs already reported
};

// Sets up the medium and its depacketiser; false (with the message printed)
// for an unsupported payload type or a depacketiser that cannot be made.
bool sink_media_init(sink_media_t* m, bool video, int payload, const rtp_sink_callback_t* callbacks, void* app);
void sink_media_release(sink_media_t* m);
// Hands one RTP packet to the medium's depacketiser; its result.
int sink_media_input(sink_media_t* m, const void* packet, int bytes);
// Whether a loss run began since the last call: a video loss to report once.
bool sink_media_loss_began(sink_media_t* m);

uint64_t sink_now_ms();
int sink_wait_ms();
bool sink_realtime();

// The delivery state of a sink: made, then delivering after play, holding
// after pause. The receive loop reads only while delivering.
enum { SINK_STATE_MADE = 0, SINK_STATE_PLAY = 1, SINK_STATE_PAUSE = 2 };

// The part of a sink record that both sinks share; each sink derives from it.
// The control calls and the receive loop meet only in `run` and `state`, and
// every change of either is signalled on `wake` (an eventfd), which the
// receive loop waits on beside its sockets: it never sleeps to look again.
struct sink_base_t {
    uint8_t initialised;
    std::atomic<int> state;
    std::atomic<int> run;
    int wake;
    int rtsp_socket;
    int keepalive_ms;
    // Set by the receive thread while its keep-alive runs; read by whoever
    // hands a frame back (rtp_sink_tcp_frame).
    std::atomic<int> in_keepalive;
    // Why the receive loop ended the session (RTP_SINK_END_*), 0 while not.
    std::atomic<int> end_cause;
    // When the sink was last stopped, on rtsp_monotonic_ms() (0 while it
    // runs): a frame or message under way then is read until RTSP_FINISH_MS
    // after it, whatever the loop was waiting for when the stop came.
    std::atomic<uint64_t> stopped_at;
    uint8_t has_video;
    sink_media_t video;
    uint8_t has_audio;
    sink_media_t audio;
    rtp_sink_callback_t callbacks;
    void* app;
};

// One medium as a sink's parameters give it: payload type and the sockets
// (UDP) or channels (TCP) of its RTP and RTCP.
struct sink_medium_ref_t {
    uint8_t present;
    int payload;
    int rtp;
    int rtcp;
};

inline sink_medium_ref_t sink_medium_ref(const sink_udp_media_param_t& m)
{
    return {m.present, m.payload, m.rtp_socket, m.rtcp_socket};
}
inline sink_medium_ref_t sink_medium_ref(const sink_tcp_media_param_t& m)
{
    return {m.present, m.payload, m.rtp_channel, m.rtcp_channel};
}

// Sets up the shared part of a zeroed sink; false (printed) when a medium
// cannot be set up.
bool sink_base_init(sink_base_t* s, int rtsp_socket, int keepalive_ms, const sink_medium_ref_t& video,
                    const sink_medium_ref_t& audio, const rtp_sink_callback_t* callbacks, void* app);
// Releases what sink_base_init made (whether or not it succeeded).
void sink_base_release(sink_base_t* s);
// Whether the sink was made; "not init!" is printed when not.
bool sink_made(const sink_base_t* s);

// Signals a change of `run` or `state` to the receive loop.
void sink_wake(sink_base_t* s);
// Takes the signal once it has been seen (the loop found `wake` readable).
void sink_wake_clear(sink_base_t* s);
// Waits until the sink delivers or is stopped (RTSP_OK when delivering);
// the signal of the change ends the wait.
bool sink_wait_play(sink_base_t* s);
// Waits until the sink is stopped.
void sink_wait_stop(sink_base_t* s);
// The receive loop ends the session for `cause` (RTP_SINK_END_*): reported
// once as a failed wait, then nothing more is read until the sink is
// stopped.
void sink_end_session(sink_base_t* s, int cause);

// What a receive loop times, on its own stack: the silence of the media and
// the session's keep-alive, both on sink_now_ms(). Silence is the time since
// media was last taken, whatever the waits in between were (a keep-alive
// shortens them); a span of it is one report, after which the next span
// begins. Each keep-alive falls due one interval after the one before, the
// first one interval after the loop first delivers.
struct sink_watch_t {
    uint64_t span_ms = 0;
    uint64_t quiet_since = 0;  // media last taken, or the last report
    uint64_t keepalive_at = 0; // 0 until the loop first delivers
};
// The loop (again) delivers at `now`: silence counts from here.
void sink_watch_resume(const sink_base_t* s, sink_watch_t* w, uint64_t now, uint64_t span_ms);
// Media was taken at `now`.
inline void sink_watch_media(sink_watch_t* w, uint64_t now)
{
    w->quiet_since = now;
}
// The next wait: `wait_ms`, or less when a span of silence ends or (with
// `keepalive`) the keep-alive falls due sooner; 0 when one is due.
int sink_watch_wait(const sink_watch_t* w, uint64_t now, int wait_ms, bool keepalive);
// When the loop must next look at the clock: the end of the span of
// silence, or (with `keepalive`) the keep-alive's time where that is sooner.
// A loop that takes a flood of data looks up at it, so that no flood holds
// the checks.
uint64_t sink_watch_due(const sink_watch_t* w, bool keepalive);
// Whether a span of silence has ended by `now`; if so the next one begins.
bool sink_watch_silent(sink_watch_t* w, uint64_t now);
// Whether the keep-alive is due at `now`.
inline bool sink_watch_keepalive_due(const sink_watch_t* w, uint64_t now)
{
    return w->keepalive_at != 0 && now >= w->keepalive_at;
}
// Runs the keep-alive when it is due, after sink_watch_silent of the same
// pass, and then takes the time anew into `now` (the request may have
// waited); false when it failed (the session is lost).
bool sink_watch_keepalive(sink_base_t* s, sink_watch_t* w, uint64_t* now);
// The six operations of a sink kind. What differs between the kinds is
// given: `Setup`, the kind's own part of create (false fails the create);
// `Begin`, which starts the receive loop once the run flag is set (RTSP_OK,
// or RTSP_ERROR with the reason printed); `End`, which waits for the loop to
// end once the run flag is cleared.
template <typename Sink, typename Param, bool (*Setup)(Sink*, const Param*), int (*Begin)(Sink*), void (*End)(Sink*)>
struct sink_kind_t {
    static void* create(const void* param, const rtp_sink_callback_t* callbacks, void* app)
    {
        if (!param || !callbacks) {
            printf("prarm err!\n");
            return nullptr;
        }
        auto* s = static_cast<Sink*>(calloc(1, sizeof(Sink)));
        if (!s) {
            printf("malloc err!\n");
            return nullptr;
        }
        // Read through the shared part by rtp_sink_get_video_stats.
        assert(static_cast<void*>(static_cast<sink_base_t*>(s)) == static_cast<void*>(s));
        const auto* p = static_cast<const Param*>(param);
        if (!sink_base_init(s, p->rtsp_socket, p->keepalive_ms, sink_medium_ref(p->video), sink_medium_ref(p->audio),
                            callbacks, app) ||
            !Setup(s, p)) {
            release(s);
            return nullptr;
        }
        return s;
    }

    static void destroy(void* sink)
    {
        auto* s = static_cast<Sink*>(sink);
        if (!s)
            return;
        stop(s);
        release(s);
    }

    static int start(void* sink)
    {
        auto* s = static_cast<Sink*>(sink);
        if (!sink_made(s))
            return RTSP_ERROR;
        if (s->run)
            return RTSP_OK;
        s->stopped_at = 0;
        s->run = 1;
        if (Begin(s) != RTSP_OK) {
            s->run = 0;
            return RTSP_ERROR;
        }
        return RTSP_OK;
    }

    static int stop(void* sink)
    {
        auto* s = static_cast<Sink*>(sink);
        if (!sink_made(s))
            return RTSP_ERROR;
        if (!s->run)
            return RTSP_OK;
        s->stopped_at = rtsp_monotonic_ms();
        s->run = 0;
        sink_wake(s);
        End(s);
        return RTSP_OK;
    }

    static int play(void* sink) { return set_state(static_cast<Sink*>(sink), SINK_STATE_PLAY); }
    static int pause(void* sink) { return set_state(static_cast<Sink*>(sink), SINK_STATE_PAUSE); }

    static constexpr sink_ops_t ops = {create, destroy, start, stop, play, pause};

  private:
    // A started sink only: "not start!" (printed) and RTSP_ERROR otherwise.
    static int set_state(Sink* s, int state)
    {
        if (!sink_made(s))
            return RTSP_ERROR;
        if (!s->run) {
            printf("not start!\n");
            return RTSP_ERROR;
        }
        s->state = state;
        sink_wake(s);
        return RTSP_OK;
    }

    static void release(Sink* s)
    {
        sink_media_release(&s->video);
        sink_media_release(&s->audio);
        sink_base_release(s);
        free(s);
    }
};

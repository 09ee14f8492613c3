// One medium of a sink: the depacketiser chosen by payload type and the
// buffer hooks that keep its frame buffer. Video buffers have 5 spare bytes
// in front, into which the start code and the NAL header byte are written
// when a unit is handed on, so no frame is copied on its way out. Used only
// by the sink's receive thread after creation. Also the shared part of a
// sink's create, the wake-up of its receive loop and the process-wide timing
// settings.
#include "librtsp/src/rtp/rtp_sink_internal.h"

#include "librtsp/src/common/clock.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr int kSpare = 5;

// Set by the control side, read by every receive loop.
std::atomic<uint64_t (*)(void)> s_now_ms{rtsp_monotonic_ms};
std::atomic<int> s_wait_ms{1000};
std::atomic<int> s_realtime{1};

void* video_alloc(void* param, int size)
{
    auto* m = static_cast<sink_media_t*>(param);
    if (!m || size <= 0) {
        printf("param err!\n");
        return nullptr;
    }
    // On failure the old block stays as it was: the depacketiser keeps using it.
    void* b = realloc(m->block, static_cast<size_t>(size) + kSpare);
    if (!b)
        return nullptr;
    m->block = static_cast<uint8_t*>(b);
    m->size = size;
    return m->block + kSpare;
}

void* audio_alloc(void* param, int size)
{
    auto* m = static_cast<sink_media_t*>(param);
    if (!m || size <= 0) {
        printf("param err!\n");
        return nullptr;
    }
    if (m->block && m->size >= size)
        return m->block;
    void* b = realloc(m->block, static_cast<size_t>(size));
    if (!b)
        return nullptr;
    m->block = static_cast<uint8_t*>(b);
    m->size = size;
    return m->block;
}

void media_free(void* param, void*)
{
    auto* m = static_cast<sink_media_t*>(param);
    if (!m)
        return;
    free(m->block);
    m->block = nullptr;
    m->size = 0;
}

void video_packet(void* param, uint8_t header, const void*, int length, uint64_t timestamp)
{
    auto* m = static_cast<sink_media_t*>(param);
    if (!m || !m->block) {
        printf("param err!\n");
        return;
    }
    assert(length >= 0 && length <= m->size);
    uint8_t* f = m->block;
    f[0] = 0;
    f[1] = 0;
    f[2] = 0;
    f[3] = 1;
    f[4] = header;
    if (m->callbacks && m->callbacks->onvideo)
        m->callbacks->onvideo(m->app, m->payload, header, f, length + kSpare, timestamp);
}

void audio_packet(void* param, uint8_t, const void* data, int length, uint64_t timestamp)
{
    auto* m = static_cast<sink_media_t*>(param);
    if (!m || length <= 0) {
        printf("param err!\n");
        return;
    }
    if (m->callbacks && m->callbacks->onaudio)
        m->callbacks->onaudio(m->app, m->payload, static_cast<const uint8_t*>(data), length, timestamp);
}

const rtp_unpacker_func_t kVideoHooks = {video_alloc, media_free, video_packet};
const rtp_unpacker_func_t kAudioHooks = {audio_alloc, media_free, audio_packet};

} // namespace

bool sink_media_init(sink_media_t* m, bool video, int payload, const rtp_sink_callback_t* callbacks, void* app)
{
    m->payload = payload;
    m->block = nullptr;
    m->size = 0;
    m->callbacks = callbacks;
    m->app = app;
    m->video = video;
    m->unpacker = nullptr;
    m->ops = nullptr;
    if (video) {
        if (payload == 96)
            m->ops = rtp_h264_unpacker();
        else if (payload == 98)
            m->ops = rtp_h265_unpacker();
        else {
            printf("Not supported video payload(%d) type!\n", payload);
            return false;
        }
    } else {
        if (payload == 0 || payload == 8)
            m->ops = rtp_g711_unpacker();
        else if (payload == 97)
            m->ops = rtp_mpeg4_generic_unpacker();
        else if (payload == 108)
            m->ops = rtp_pcm_unpacker();
        else if (payload == 23)
            return true; // G.726: accepted, no depacketiser; its packets are dropped
        else {
            printf("Not supported audio payload(%d) type!\n", payload);
            return false;
        }
    }
    m->unpacker = m->ops->create(video ? &kVideoHooks : &kAudioHooks, m);
    if (!m->unpacker) {
        printf("create unpacker(%d) err!\n", payload);
        return false;
    }
    return true;
}

namespace {

// One medium of the sink as its parameters give it. The medium keeps a
// pointer to the sink's own copy of the callbacks.
bool base_medium_init(sink_base_t* s, sink_media_t* m, bool video, const sink_medium_ref_t& ref)
{
    if (!sink_media_init(m, video, ref.payload, &s->callbacks, s->app))
        return false;
    m->rtp = ref.rtp;
    m->rtcp = ref.rtcp;
    return true;
}

} // namespace

bool sink_base_init(sink_base_t* s, int rtsp_socket, int keepalive_ms, const sink_medium_ref_t& video,
                    const sink_medium_ref_t& audio, const rtp_sink_callback_t* callbacks, void* app)
{
    s->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wake < 0) {
        printf("eventfd err!\n");
        return false;
    }
    s->callbacks = *callbacks;
    s->app = app;
    if ((video.present && !base_medium_init(s, &s->video, true, video)) ||
        (audio.present && !base_medium_init(s, &s->audio, false, audio)))
        return false;
    s->has_video = video.present;
    s->has_audio = audio.present;
    s->rtsp_socket = rtsp_socket;
    s->keepalive_ms = s->callbacks.onkeepalive && keepalive_ms > 0 ? keepalive_ms : 0;
    s->state = SINK_STATE_MADE;
    s->initialised = 1;
    return true;
}

void sink_base_release(sink_base_t* s)
{
    if (s->wake >= 0)
        close(s->wake);
    s->wake = -1;
}

void sink_wake(sink_base_t* s)
{
    const uint64_t one = 1;
    // A full counter (never reached) still leaves the descriptor readable.
    ssize_t r = write(s->wake, &one, sizeof(one));
    (void)r;
}

void sink_wake_clear(sink_base_t* s)
{
    uint64_t count;
    ssize_t r = read(s->wake, &count, sizeof(count));
    (void)r;
}

namespace {

// Until the condition holds; each change of `run` or `state` is signalled.
template <typename Done> void wait_wake(sink_base_t* s, Done done)
{
    while (!done()) {
        struct pollfd p {
            s->wake, POLLIN, 0
        };
        if (poll(&p, 1, -1) > 0)
            sink_wake_clear(s);
    }
}

} // namespace

bool sink_wait_play(sink_base_t* s)
{
    wait_wake(s, [s] { return !s->run || s->state == SINK_STATE_PLAY; });
    return s->run != 0;
}

void sink_wait_stop(sink_base_t* s)
{
    wait_wake(s, [s] { return !s->run; });
}

void sink_end_session(sink_base_t* s, int cause)
{
    s->end_cause = cause;
    if (s->run && s->callbacks.onstate)
        s->callbacks.onstate(s->app, RTP_SINK_WAIT_FAILED);
    sink_wait_stop(s);
}

int rtp_sink_end_cause(void* sink)
{
    auto* s = static_cast<sink_base_t*>(sink);
    return s && s->initialised ? s->end_cause.load() : RTP_SINK_PLAYING;
}

void sink_watch_resume(const sink_base_t* s, sink_watch_t* w, uint64_t now, uint64_t span_ms)
{
    w->span_ms = span_ms;
    w->quiet_since = now;
    if (w->keepalive_at == 0 && s->keepalive_ms > 0)
        w->keepalive_at = now + static_cast<uint64_t>(s->keepalive_ms);
}

namespace {

// Milliseconds from `now` to `at`, at most `most`; 0 when it has come.
int until(uint64_t at, uint64_t now, int most)
{
    if (at <= now)
        return 0;
    const uint64_t left = at - now;
    return left < static_cast<uint64_t>(most) ? static_cast<int>(left) : most;
}

} // namespace

int sink_watch_wait(const sink_watch_t* w, uint64_t now, int wait_ms, bool keepalive)
{
    int wait = until(w->quiet_since + w->span_ms, now, wait_ms);
    if (keepalive && w->keepalive_at != 0)
        wait = until(w->keepalive_at, now, wait);
    return wait;
}

uint64_t sink_watch_due(const sink_watch_t* w, bool keepalive)
{
    const uint64_t silence = w->quiet_since + w->span_ms;
    return keepalive && w->keepalive_at != 0 && w->keepalive_at < silence ? w->keepalive_at : silence;
}

bool sink_watch_silent(sink_watch_t* w, uint64_t now)
{
    if (now < w->quiet_since + w->span_ms)
        return false;
    w->quiet_since = now;
    return true;
}

bool sink_watch_keepalive(sink_base_t* s, sink_watch_t* w, uint64_t* at)
{
    const uint64_t now = *at;
    if (!sink_watch_keepalive_due(w, now))
        return true;
    // On the cadence; a round that came late does not push the next ones.
    const uint64_t every = static_cast<uint64_t>(s->keepalive_ms);
    w->keepalive_at += every;
    if (w->keepalive_at <= now)
        w->keepalive_at = now + every;
    // Called after the silence check of the same pass: a span is still open.
    const uint64_t end = w->quiet_since + w->span_ms;
    assert(end > now);
    s->in_keepalive = 1;
    const int r = s->callbacks.onkeepalive(s->app, static_cast<int>(end - now));
    s->in_keepalive = 0;
    *at = sink_now_ms();
    return r == RTSP_OK;
}

bool sink_made(const sink_base_t* s)
{
    if (!s || !s->initialised) {
        printf("not init!\n");
        return false;
    }
    return true;
}

void sink_media_release(sink_media_t* m)
{
    if (m->ops && m->unpacker)
        m->ops->destroy(m->unpacker);
    m->unpacker = nullptr;
    free(m->block);
    m->block = nullptr;
    m->size = 0;
}

int sink_media_input(sink_media_t* m, const void* packet, int bytes)
{
    if (!m->ops || !m->unpacker)
        return RTSP_OK;
    return m->ops->input(m->unpacker, packet, bytes);
}

bool sink_media_loss_began(sink_media_t* m)
{
    if (!m->unpacker)
        return false;
    // Written by this thread only: a plain read of the counter.
    uint32_t runs = static_cast<rtp_unpacker_t*>(m->unpacker)->loss_runs.load(std::memory_order_relaxed);
    if (runs == m->loss_runs_seen)
        return false;
    m->loss_runs_seen = runs;
    return true;
}

int rtp_sink_get_video_stats(void* sink, rtp_unpack_stats_t* stats)
{
    auto* s = static_cast<sink_base_t*>(sink);
    if (!stats)
        return RTSP_ERROR;
    *stats = {};
    if (!s || !s->initialised || !s->has_video)
        return RTSP_ERROR;
    rtp_unpacker_get_stats(s->video.unpacker, stats);
    return RTSP_OK;
}

void rtp_sink_set_timing(const rtp_sink_timing_t* timing)
{
    if (!timing)
        return;
    s_now_ms = timing->now_ms ? timing->now_ms : rtsp_monotonic_ms;
    s_wait_ms = timing->wait_ms > 0 ? timing->wait_ms : 1000;
}

void rtp_sink_set_realtime(int enable)
{
    s_realtime = enable ? 1 : 0;
}

uint64_t sink_now_ms()
{
    return s_now_ms.load()();
}
int sink_wait_ms()
{
    return s_wait_ms;
}
bool sink_realtime()
{
    return s_realtime != 0;
}

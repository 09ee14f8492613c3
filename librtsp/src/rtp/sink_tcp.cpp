// TCP receive sink: one task on a pool of one worker ("pool_worker") reads
// RTP interleaved in the RTSP connection ('$', channel, 16-bit length,
// payload). The 4-byte header is gathered exactly, whatever the reads give;
// bytes that do not start a frame are skipped one at a time until a '$'
// comes, and every length up to 65535 is taken, so the framing is never lost.
// The end of the connection or a read error is reported once as a failure
// and the task then idles until it is stopped. Asked to stop in the middle of
// a frame, the task first reads that frame to its end (for a short while at
// most), so that the RTSP transport finds the connection at a frame boundary
// when it reads the TEARDOWN answer.
#include "librtsp/src/rtp/rtp_sink_internal.h"
#include "librtsp/src/rtp/thread_pool.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

// Room for the longest frame the 16-bit length can give.
constexpr int kFrameSize = 65535;
static_assert(kFrameSize == 0xFFFF, "every frame length fits the buffer");
constexpr int kEmptyWaits = 10;
constexpr int kFinishMs = 500; // longest time spent finishing a frame at stop

struct sink_tcp_t : sink_base_t {
    sink_tcp_param_t param;
    thread_pool_t* pool;
};

void report(sink_tcp_t* s, int code)
{
    if (s->callbacks.onstate)
        s->callbacks.onstate(s->app, code);
}

// One read; its count, or -1 at the end of the connection or on an error.
int read_some(int fd, uint8_t* p, int n)
{
    for (;;) {
        ssize_t r = recv(fd, p, static_cast<size_t>(n), 0);
        if (r > 0)
            return static_cast<int>(r);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r < 0)
            printf("read err!\n");
        return -1;
    }
}

void dispatch(sink_tcp_t* s, int channel, const uint8_t* frame, int length)
{
    if (s->has_video && channel == s->video.rtp)
        sink_media_input(&s->video, frame, length);
    else if (s->has_audio && channel == s->audio.rtp)
        sink_media_input(&s->audio, frame, length);
}

void tcp_task(void* arg)
{
    auto* s = static_cast<sink_tcp_t*>(arg);
    auto* frame = static_cast<uint8_t*>(malloc(kFrameSize));
    if (!frame)
        return;
    uint8_t header[4];
    int have = 0;     // header bytes gathered
    int length = -1;  // body length, -1 while a header is expected
    int gathered = 0; // body bytes gathered
    int empty = 0;
    bool closed = false;
    const int fd = s->rtsp_socket;
    int finishing = 0; // ms spent finishing a frame after the stop
    for (;;) {
        bool midFrame = have > 0 || length >= 0;
        if (!s->run) {
            if (!midFrame || closed || finishing >= kFinishMs)
                break;
        } else if (s->state != SINK_STATE_PLAY || closed) {
            sink_sleep_ms(20);
            continue;
        }
        int wait = s->run ? sink_wait_ms() : 20;
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        int r = poll(&pfd, 1, wait);
        if (!s->run)
            finishing += r == 0 ? wait : 1;
        if (r < 0) {
            if (errno != EINTR)
                report(s, RTP_SINK_WAIT_FAILED);
            continue;
        }
        if (r == 0) {
            if (s->run && ++empty >= kEmptyWaits) {
                report(s, RTP_SINK_NO_DATA);
                empty = 0;
            }
            continue;
        }
        // The header is gathered exactly; a body only up to its length.
        assert(length < 0 ? have < 4 : gathered < length);
        int n =
            length < 0 ? read_some(fd, header + have, 4 - have) : read_some(fd, frame + gathered, length - gathered);
        if (n < 0) {
            report(s, RTP_SINK_WAIT_FAILED);
            closed = true;
            continue;
        }
        empty = 0;
        if (length < 0) {
            have += n;
            while (have > 0 && header[0] != '$') {
                memmove(header, header + 1, static_cast<size_t>(have - 1));
                have--;
            }
            if (have < 4)
                continue;
            length = (header[2] << 8) | header[3];
            gathered = 0;
            have = 0;
            if (length == 0)
                length = -1;
            continue;
        }
        gathered += n;
        if (gathered == length) {
            dispatch(s, header[1], frame, length);
            length = -1;
        }
    }
    free(frame);
}

bool tcp_setup(sink_tcp_t* s, const sink_tcp_param_t* p)
{
    s->param = *p;
    return true;
}

int tcp_begin(sink_tcp_t* s)
{
    s->pool = thread_pool_create(1, 1, 64);
    if (!s->pool) {
        printf("thread_pool_create err!\n");
        return RTSP_ERROR;
    }
    if (thread_pool_push(s->pool, tcp_task, s) != RTSP_OK) {
        printf("thread_pool_push err!\n");
        thread_pool_destroy(s->pool);
        s->pool = nullptr;
        return RTSP_ERROR;
    }
    return RTSP_OK;
}

void tcp_end(sink_tcp_t* s)
{
    thread_pool_destroy(s->pool);
    s->pool = nullptr;
}

using tcp_kind_t = sink_kind_t<sink_tcp_t, sink_tcp_param_t, tcp_setup, tcp_begin, tcp_end>;

} // namespace

const sink_ops_t* sink_tcp_get_ops()
{
    return &tcp_kind_t::ops;
}

// TCP receive sink: one task on a pool of one worker ("pool_worker") reads
// RTP interleaved in the RTSP connection ('$', channel, 16-bit length,
// payload). Reads take whatever waits into a 256 KiB buffer, out of which
// the whole frames are cut and handed to the depacketisers where they lie,
// so a burst of packets costs one wait and one read; a frame split between
// reads stays in the buffer until its rest comes, and every length up to
// 65535 is taken. An RTSP message between frames (a keep-alive's answer
// that came after its request stopped waiting, a request of the server's
// own) is read whole: its bytes go to an RTSP parser as they come, which
// takes only the message's own bytes as the transport's does (bare-LF
// lines, its body by Content-Length or chunks), so no byte of it is taken
// for a frame and the frames behind it are cut at once. A request of the
// server's is answered at once, as the transport answers one
// (rtsp_transport_answer_request): this task is the connection's one writer
// while the session plays, its keep-alive included, so the answer never
// falls inside a request of the client's. Filler between messages (line
// ends, spaces, tabs, NULs) is passed over. Bytes that begin neither a
// frame nor a message, or a message the parser refuses, leave the
// connection out of step, and an answer that did not go out whole in its
// time (the server stopped reading) leaves part of it there: like the end
// of the connection or a read error, either gives the connection up and
// ends the session (reported once as a failure, with its cause kept, which
// tells its user to write nothing more there) and the task then idles until
// it is stopped. Asked to stop in the middle of a frame or a message, the
// task first reads exactly its rest (until 500 ms after the stop at most,
// however the bytes trickle, and also where the stop found it finishing
// that frame or message for a keep-alive), so that the RTSP transport finds
// the connection at a boundary when it reads the TEARDOWN answer; no
// keep-alive goes out once the task is stopped.
//
// Silence is the time since a frame of the session's media was last taken
// (RTCP frames and RTSP messages are no sign of the stream); ten waits of it
// are one report. Reads go on while they fill the buffer, but never past
// the time of the silence check or the keep-alive: however fast the server
// sends, both run on the clock.
//
// The session's keep-alive, when the server asked for one, runs on this task
// too, and only where the connection stands at a frame boundary (nothing of
// a frame held; when it falls due inside one, exactly the rest of that frame
// or message is read first, for 500 ms at most, and handed on): its request
// then reads the answer from the connection, and
// the frames that come before the answer are handed back to this sink
// (rtp_sink_tcp_frame) while the task waits in the request. The transport
// reads a frame it has begun to its end whatever the request's deadline, so
// the connection stands at a boundary again when the keep-alive returns,
// or the keep-alive fails (the transport gave the connection up). One that
// fails ends the session as the end of the connection does. A stop that
// finds the task in the keep-alive cannot reach it through the run flag:
// the session's user tells the transport first
// (rtsp_client_tcp_transport_stopping), which from then on reads a frame or
// message begun for the same 500 ms at most.
#include "librtsp/src/common/clock.h"
#include "librtsp/src/rtp/rtp_sink_internal.h"
#include "librtsp/src/rtp/thread_pool.h"
#include "librtsp/src/rtsp/rtsp_parser.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

// The longest frame is its 4-byte header and a 16-bit length of body.
constexpr int kMaxFrame = 4 + 0xFFFF;
// Reads go into this much room: a burst of frames is taken in one call.
constexpr int kBuffer = 256 * 1024;
static_assert(kBuffer >= 2 * kMaxFrame, "a partial frame moved to the front leaves room for a whole one");
constexpr int kEmptyWaits = 10;
// Longest time spent finishing a frame or message, at stop or before a
// keep-alive: as long as the transport finishes one at a stop.
constexpr int kFinishMs = RTSP_FINISH_MS;

struct sink_tcp_t : sink_base_t {
    sink_tcp_param_t param;
    thread_pool_t* pool;
    bool taken; // a medium took a frame since the task last looked
};

// The bytes read and not yet cut into frames: [begin, end) of data. A
// message between frames is not kept: its bytes go to the parser as they
// come (inMessage), and the parser tells where it ends.
struct tcp_buffer_t {
    uint8_t* data;
    int begin;
    int end;
    rtsp_parser_t* message; // made when the first message comes
    bool inMessage;

    int held() const { return end - begin; }
};

void report(sink_tcp_t* s, int code)
{
    if (s->callbacks.onstate)
        s->callbacks.onstate(s->app, code);
}

void dispatch(sink_tcp_t* s, int channel, const uint8_t* frame, int length)
{
    if (s->has_video && channel == s->video.rtp) {
        s->taken = true;
        sink_media_input(&s->video, frame, length);
        if (sink_media_loss_began(&s->video))
            report(s, RTP_SINK_VIDEO_LOSS);
    } else if (s->has_audio && channel == s->audio.rtp) {
        s->taken = true;
        sink_media_input(&s->audio, frame, length);
    }
}

// A message the parser holds whole: a request of the server's is answered
// (RFC 2326 12.17), anything else passed over. RTP_SINK_PLAYING, or
// RTP_SINK_END_ANSWER_UNSENT when the answer did not go out whole (part of
// it may have).
int message_done(sink_tcp_t* s, tcp_buffer_t* b)
{
    b->inMessage = false;
    return *rtsp_get_method(b->message) == '\0' || rtsp_transport_answer_request(s->rtsp_socket, b->message) == RTSP_OK
               ? RTP_SINK_PLAYING
               : RTP_SINK_END_ANSWER_UNSENT;
}

// Feeds the RTSP parser, which takes only the message's own bytes as the
// transport's does (CRLF or bare LF lines, Content-Length, a chunked body)
// and refuses bytes that begin neither an answer nor a request at once.
// Every byte held is taken while the message is not complete; a message
// that ends is answered where it asks one and passed over.
// RTP_SINK_PLAYING, or the cause at which the connection is given up: out
// of step (no message, or one the parser refuses) or the answer unsent.
int take_message(sink_tcp_t* s, tcp_buffer_t* b)
{
    if (!b->inMessage) {
        if (!b->message)
            b->message = rtsp_parser_create(RTSP_PARSER_MESSAGE);
        if (!b->message)
            return RTP_SINK_END_OUT_OF_STEP;
        rtsp_parser_clear(b->message);
        b->inMessage = true;
    }
    size_t left = static_cast<size_t>(b->held());
    const int r = rtsp_parser_input(b->message, b->data + b->begin, &left);
    if (r == RTSP_PARSER_MORE) {
        b->begin = b->end;
        return RTP_SINK_PLAYING;
    }
    b->inMessage = false;
    if (r != RTSP_OK)
        return RTP_SINK_END_OUT_OF_STEP;
    b->begin = b->end - static_cast<int>(left);
    return message_done(s, b);
}

// Cuts the whole frames out of the buffer and hands them on where they lie,
// and takes whole RTSP messages and the filler between them. What is left
// is the start of one frame (or nothing), moved to the front when the room
// behind it could not hold the rest of a frame. RTP_SINK_PLAYING, or the
// cause at which the connection is given up (take_message).
int cut_frames(sink_tcp_t* s, tcp_buffer_t* b)
{
    while (b->held() > 0) {
        const uint8_t* p = b->data + b->begin;
        if (b->inMessage || p[0] != '$') {
            if (!b->inMessage && rtsp_parser_is_filler(p[0])) {
                b->begin++;
                continue;
            }
            const int cause = take_message(s, b);
            if (cause != RTP_SINK_PLAYING)
                return cause;
            continue;
        }
        if (b->held() < 4)
            break;
        const int length = (p[2] << 8) | p[3];
        if (b->held() < 4 + length)
            break;
        if (length > 0)
            dispatch(s, p[1], p + 4, length);
        b->begin += 4 + length;
    }
    if (b->begin == b->end) {
        b->begin = b->end = 0;
    } else if (kBuffer - b->begin < kMaxFrame) {
        memmove(b->data, b->data + b->begin, static_cast<size_t>(b->held()));
        b->end -= b->begin;
        b->begin = 0;
    }
    return RTP_SINK_PLAYING;
}

// Bytes still missing from the frame the buffer begins, or 1 inside a
// message; 0 at a boundary.
int frame_rest(const tcp_buffer_t* b)
{
    if (b->inMessage)
        return 1;
    if (b->held() == 0)
        return 0;
    const uint8_t* p = b->data + b->begin;
    assert(p[0] == '$');
    if (b->held() < 4)
        return 4 - b->held();
    return 4 + ((p[2] << 8) | p[3]) - b->held();
}

// What a read without waiting came to, beside the count of bytes it took.
enum { kReadEnd = -1, kReadFailed = -2 };

// One read without waiting into the buffer's room, at most `most` bytes:
// the count, 0 when nothing waits, kReadEnd at the end of the connection,
// kReadFailed on an error.
int read_some(int fd, tcp_buffer_t* b, int most)
{
    for (;;) {
        ssize_t r = recv(fd, b->data + b->end, static_cast<size_t>(most), MSG_DONTWAIT);
        if (r > 0) {
            b->end += static_cast<int>(r);
            return static_cast<int>(r);
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (r == 0)
            return kReadEnd;
        printf("read err!\n");
        return kReadFailed;
    }
}

// Inside a message: what waits is peeked and fed to the parser, and only
// what the parser takes is read, so nothing behind the message is; a
// message that ends is answered where it asks one. RTP_SINK_PLAYING, or the
// cause at which the connection ended there.
int finish_message(sink_tcp_t* s, tcp_buffer_t* b)
{
    const int fd = s->rtsp_socket;
    uint8_t* scratch = b->data + b->end;
    ssize_t n;
    do {
        n = recv(fd, scratch, static_cast<size_t>(kBuffer - b->end), MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return RTP_SINK_PLAYING;
    if (n <= 0)
        return n == 0 ? RTP_SINK_END_CLOSED : RTP_SINK_END_READ_FAILED;
    size_t left = static_cast<size_t>(n);
    const int r = rtsp_parser_input(b->message, scratch, &left);
    if (r != RTSP_OK && r != RTSP_PARSER_MORE) {
        b->inMessage = false;
        return RTP_SINK_END_OUT_OF_STEP;
    }
    for (size_t take = static_cast<size_t>(n) - left; take > 0;) {
        const ssize_t got = recv(fd, scratch, take, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 ? RTP_SINK_END_CLOSED : RTP_SINK_END_READ_FAILED;
        take -= static_cast<size_t>(got);
    }
    return r == RTSP_PARSER_MORE ? RTP_SINK_PLAYING : message_done(s, b);
}

// In the middle of a frame or a message: reads exactly its rest (never past
// it) until `until` of real time (rtsp_monotonic_ms) at most, however the
// bytes trickle, and once the sink is stopped no longer than kFinishMs from
// the stop; a frame finished stays in the buffer, whole (frame_rest tells
// whether it was). RTP_SINK_PLAYING, or the cause at which the connection
// ended there.
int finish_frame(sink_tcp_t* s, tcp_buffer_t* b, uint64_t until)
{
    const int fd = s->rtsp_socket;
    for (;;) {
        const int rest = frame_rest(b);
        const uint64_t now = rtsp_monotonic_ms();
        const uint64_t stop = s->stopped_at;
        const uint64_t end = stop != 0 && stop + kFinishMs < until ? stop + kFinishMs : until;
        if (rest == 0 || now >= end)
            return RTP_SINK_PLAYING;
        struct pollfd pfd {
            fd, POLLIN, 0
        };
        const int r = poll(&pfd, 1, static_cast<int>(end - now));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return r == 0 ? RTP_SINK_PLAYING : RTP_SINK_END_READ_FAILED;
        if (b->inMessage) {
            const int cause = finish_message(s, b);
            if (cause != RTP_SINK_PLAYING)
                return cause;
            continue;
        }
        const int n = read_some(fd, b, rest);
        if (n < 0)
            return n == kReadEnd ? RTP_SINK_END_CLOSED : RTP_SINK_END_READ_FAILED;
    }
}

void tcp_task(void* arg)
{
    auto* s = static_cast<sink_tcp_t*>(arg);
    tcp_buffer_t b{static_cast<uint8_t*>(malloc(kBuffer)), 0, 0, nullptr, false};
    if (!b.data)
        return;
    struct Release {
        tcp_buffer_t* b;
        ~Release()
        {
            free(b->data);
            rtsp_parser_destroy(b->message);
        }
    } release{&b};
    const int fd = s->rtsp_socket;
    sink_watch_t watch;
    bool delivering = false;
    uint64_t now = 0;
    for (;;) {
        if (!s->run)
            break;
        if (s->state != SINK_STATE_PLAY) {
            sink_wait_play(s);
            delivering = false;
            continue;
        }
        const int full = sink_wait_ms();
        if (!delivering) {
            delivering = true;
            now = sink_now_ms();
            sink_watch_resume(s, &watch, now, static_cast<uint64_t>(kEmptyWaits) * static_cast<uint64_t>(full));
        }
        // With part of a frame held, the keep-alive waits for its rest.
        struct pollfd pfds[2] = {{fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
        int r = poll(pfds, 2, sink_watch_wait(&watch, now, full, frame_rest(&b) == 0));
        now = sink_now_ms();
        if (r < 0) {
            if (errno != EINTR)
                report(s, RTP_SINK_WAIT_FAILED);
            continue;
        }
        if (r > 0 && (pfds[1].revents & POLLIN))
            sink_wake_clear(s);
        if (r > 0 && (pfds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            // Whatever waits is taken; a read that fills the room may have
            // left more behind it, but the clock's checks come first once
            // they fall due.
            const uint64_t due = sink_watch_due(&watch, s->keepalive_ms > 0);
            int n, room;
            int cause = RTP_SINK_PLAYING;
            do {
                room = kBuffer - b.end;
                n = read_some(fd, &b, room);
                if (n > 0)
                    cause = cut_frames(s, &b);
            } while (n == room && cause == RTP_SINK_PLAYING && s->run && s->state == SINK_STATE_PLAY &&
                     sink_now_ms() < due);
            if (n < 0 || cause != RTP_SINK_PLAYING) {
                sink_end_session(s, cause != RTP_SINK_PLAYING ? cause
                                    : n == kReadEnd           ? RTP_SINK_END_CLOSED
                                                              : RTP_SINK_END_READ_FAILED);
                return;
            }
            now = sink_now_ms();
        }
        if (s->taken) {
            s->taken = false;
            sink_watch_media(&watch, now);
        }
        if (sink_watch_silent(&watch, now))
            report(s, RTP_SINK_NO_DATA);
        if (frame_rest(&b) != 0 && sink_watch_keepalive_due(&watch, now)) {
            // The keep-alive needs the connection at a boundary: the frame
            // or message begun is finished first and handed on.
            int cause = finish_frame(s, &b, rtsp_monotonic_ms() + kFinishMs);
            if (cause == RTP_SINK_PLAYING)
                cause = cut_frames(s, &b);
            if (cause != RTP_SINK_PLAYING) {
                sink_end_session(s, cause);
                return;
            }
        }
        // None once the sink is stopped (the stop may have come while a
        // frame was finished for it): its answer would hold the stop.
        if (s->run && frame_rest(&b) == 0 && !sink_watch_keepalive(s, &watch, &now)) {
            sink_end_session(s, RTP_SINK_END_KEEPALIVE);
            return;
        }
    }
    // Half a second from the stop, not from here: the stop may have found
    // the loop finishing the same frame or message for a keep-alive.
    finish_frame(s, &b, s->stopped_at + kFinishMs);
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

void rtp_sink_tcp_frame(void* sink, int channel, const void* payload, size_t length)
{
    auto* s = static_cast<sink_tcp_t*>(sink);
    if (!s || !s->initialised || !s->in_keepalive || length == 0 || length > 0xFFFF)
        return;
    dispatch(s, channel, static_cast<const uint8_t*>(payload), static_cast<int>(length));
}

const sink_ops_t* sink_tcp_get_ops()
{
    return &tcp_kind_t::ops;
}

// RTSP TCP transport.
//
// Each request is sent with one send() and answered by the receive loop on
// the caller's thread. The loop peeks at the socket and takes from it only
// the bytes that belong to the answer or to interleaved frames before it, so
// whatever the server sends behind the answer (the first RTP frames after a
// PLAY answer in TCP mode) stays in the socket for the receive sink. The reply
// handler may send the next request through the same transport from inside
// the loop (the client nests its requests), so the bytes of an answer are
// taken from the socket before the handler runs.
//
// Each request has one deadline, the answer time-out counted from the send
// (or the user's sooner one, rtsp_client_tcp_transport_answer_by), by which
// its answer must begin: interleaved frames, the server's own requests and
// empty lines before the answer do not extend it, so a server that keeps
// streaming and never answers (a TEARDOWN in TCP mode) cannot hold the
// caller. A socket with bytes waiting passes every wait, so past the
// deadline only an answer begun is taken; anything else ends the wait at the
// boundary in front of it. The send itself is bounded by the same deadline.
//
// A server may send requests of its own (RFC 2326 lets it send OPTIONS,
// GET_PARAMETER, SET_PARAMETER, ANNOUNCE, REDIRECT): one is read whole, its
// head and its body by Content-Length, and answered (RFC 2326 12.17 gives
// every request a response with its CSeq): 200 to OPTIONS and GET_PARAMETER,
// with which servers ping their clients and drop a session that does not
// answer, 501 to any other. The answer is written whole between two requests
// of the client's own, never inside one: the connection has one writer at a
// time, and a request of the client's has gone out whole before its answer
// is read. Filler between messages (line ends, spaces, tabs, the NUL behind
// an answer sent as a C string) is passed over. Anything else in front of
// the answer (bytes that begin neither a frame, an answer nor a request, an
// answer or request the parser refuses, one past its size cap) leaves no
// way to tell where the next frame or message begins: the connection is out
// of step.
//
// Between the client's requests, while the session plays, the connection's
// user hands what waits on it to rtsp_client_tcp_transport_serve, which
// takes it as a request's wait would (the server's requests answered, late
// answers and filler passed over) without waiting for more: a message of
// which part has come stays in the parser for the next call or the next
// request, and its rest must come within the payload time-out of its start
// all the same. As no one else reads the connection then
// (rtsp_client_tcp_transport_sole_reader), a request whose time ends inside
// such a message leaves its rest to the next call too: a request of the
// server's that trickles in holds no keep-alive (and no stop behind it)
// past the keep-alive's deadline.
//
// Otherwise the connection is never left inside a frame or a message: one
// begun is read to its end on time-outs of its own (a frame's head within the
// header time-out, its payload and a message's rest within the payload
// time-out), whatever the request's deadline, because whoever reads next (the
// TCP sink while the session plays, the next request) would take payload
// bytes for frame heads. Where that fails, or a request went out only in
// part, the connection is out of step for good: it counts as ended
// (rtsp_client_tcp_transport_ended), and its user leaves the session and
// starts a new one as for a closed connection. Requests on it fail at once.
// So does an answer to a request of the server's that does not go out whole
// in its time (a server that stopped reading; told apart,
// rtsp_client_tcp_transport_answer_unsent). The TCP sink, which reads the
// connection while the session plays, gives it up on its own for the same
// reasons; its user then tells the transport
// (rtsp_client_tcp_transport_give_up), and nothing more is written there:
// a TEARDOWN behind an answer written in part would be read as its rest. A
// TEARDOWN is the connection's last request (its users close the connection
// after it, at a stop or a source switch): nothing of it is waited for past
// its deadline, as no one reads the connection again.
//
// The user stops a session from another thread than the one that reads the
// connection (the receive thread, in a keep-alive or a serve), and says so
// first (rtsp_client_tcp_transport_stopping): from then on a frame or
// message begun is read for RTSP_FINISH_MS at most, as the TCP sink finishes
// its own at a stop, however its bytes trickle; one that does not end by
// then leaves the connection out of step. The stop's time is a cut that the
// waits take beside their own deadlines (socket_cut_t), and its eventfd wakes
// a wait in progress. So the receive thread comes back in time for the
// TEARDOWN, whose own deadline is all that bounds it. The wait for an answer
// keeps its deadline: a keep-alive that meets the stop is answered as before,
// and a frame or message that begins during that wait, after the stop, has
// RTSP_FINISH_MS from its start (a frame whose rest the network sends a
// moment behind its head is not cut). A serve, which has no deadline, begins
// nothing more once the stop has come.
//
// A request whose wait ended without its answer (its time ran out, a frame
// too long for the buffer came first) is given up on, and its CSeq kept
// among the last few such: an answer that carries one of them is the
// late answer of that request (a keep-alive the server answered late), taken
// from the socket and passed over, and the wait goes on for the request's
// own. Any other answer is the request's, whatever its CSeq: servers that
// echo a constant or wrong CSeq are met in the field, and they play.
#include "librtsp/src/socket/rtsp_transport_tcp.h"

#include "librtsp/src/common/url.h"
#include "librtsp/src/rtsp/rtsp_parser.h"
#include "librtsp/src/socket/socket_util.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kReadSize = 1453;
// A frame must fit one read with room to spare: 1448 bytes of payload.
constexpr size_t kMaxFrame = kReadSize - 5;
static_assert(kMaxFrame == 1448, "the largest interleaved frame of an answer");
// Late answers are looked for from this many requests given up on: a
// server answers late within a round or two, not many rounds on.
constexpr int kGivenUpKept = 4;
// One serve takes at most about this much, so that a server that never
// pauses does not hold the caller (the receive thread of a session).
constexpr size_t kServeMost = 64 * 1024;
// An answer to a server's request: its status line, CSeq and Session.
constexpr size_t kAnswerSize = 96 + 128;

// Set by the control side (tests), read by every request.
struct {
    std::atomic<int> answer_ms{1000};
    std::atomic<int> header_ms{5000};
    std::atomic<int> payload_ms{10000};
    std::atomic<int> connect_ms{2000};
} s_timeouts;
std::atomic<int (*)(void)> s_aborted{nullptr};

} // namespace

struct rtsp_client_tcp_transport_t {
    int socket;
    char host[RTSP_HOST_SIZE];
    int port;
    rtsp_parser_t* parser; // the answer, or a request of the server's before it
    void* param;
    rtsp_interleaved_hook_t hook;
    uint8_t* large;    // a frame longer than kMaxFrame for the hook (made when first needed)
    uint64_t answerBy; // 0, or when every answer must have begun
    // The parser holds part of a message, whose rest must come by restBy.
    bool inMessage;
    socket_deadline_t restBy;
    // Between requests the transport is the connection's only reader
    // (serve): a request may leave a message begun for the next call.
    bool soleReader;
    // A frame or answer begun was not finished, or a request went out in
    // part: the connection is out of step and counts as ended.
    bool outOfStep;
    // Of those, an answer to a request of the server's that did not go out
    // whole.
    bool answerUnsent;
    // The other reader of the connection (the TCP sink) gave it up: it
    // counts as ended, and nothing more is written on it.
    bool abandoned;
    // The CSeqs of the last requests whose answers were no longer waited
    // for (0: none), the next slot to fill.
    unsigned long givenUp[kGivenUpKept];
    int givenUpNext;
    // Set when the session stops (rtsp_client_tcp_transport_stopping, any
    // thread): from then on, a frame or message begun is read until then at
    // most.
    socket_cut_t stop;
};

void rtsp_transport_set_timeouts(const rtsp_transport_timeouts_t* timeouts)
{
    if (timeouts) {
        s_timeouts.answer_ms = timeouts->answer_ms;
        s_timeouts.header_ms = timeouts->header_ms;
        s_timeouts.payload_ms = timeouts->payload_ms;
        s_timeouts.connect_ms = timeouts->connect_ms;
    }
}

void rtsp_transport_set_abort(int (*aborted)(void))
{
    s_aborted = aborted;
}

int rtsp_url_parse_transport(const char* url, char host[RTSP_HOST_SIZE], int* port)
{
    url_t* u = url_parse(url);
    if (!u)
        return RTSP_ERROR;
    const char* h = url_gethost(u);
    if (!h || !*h) {
        url_free(u);
        return RTSP_ERROR;
    }
    snprintf(host, RTSP_HOST_SIZE, "%s", h);
    if (port)
        *port = url_getport(u) > 0 ? url_getport(u) : 554;
    url_free(u);
    return RTSP_OK;
}

rtsp_client_tcp_transport_t* rtsp_client_tcp_transport_create(rtsp_interleaved_hook_t hook, void* param)
{
    auto* t = static_cast<rtsp_client_tcp_transport_t*>(calloc(1, sizeof(rtsp_client_tcp_transport_t)));
    if (!t)
        return nullptr;
    t->socket = -1;
    t->hook = hook;
    t->param = param;
    t->stop.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (t->stop.fd < 0) {
        free(t);
        return nullptr;
    }
    return t;
}

namespace {

// Non-blocking connect bounded by the connect time-out; the socket or -1.
int connect_one(const struct addrinfo* ai)
{
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0) {
        if (errno != EINPROGRESS) {
            close(fd);
            return -1;
        }
        struct pollfd pfd {};
        pfd.fd = fd;
        pfd.events = POLLOUT;
        do {
            r = poll(&pfd, 1, s_timeouts.connect_ms);
        } while (r < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof(err);
        if (r <= 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            close(fd);
            return -1;
        }
    }
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

} // namespace

int rtsp_client_tcp_transport_connect(rtsp_client_tcp_transport_t* t, const char* url)
{
    if (!t)
        return RTSP_ERROR;
    char host[RTSP_HOST_SIZE];
    int port = 0;
    if (rtsp_url_parse_transport(url, host, &port) != RTSP_OK)
        return RTSP_ERROR;
    if (t->socket >= 0) {
        if (strcasecmp(host, t->host) == 0 && port == t->port)
            return t->socket;
        return RTSP_ERROR;
    }
    char service[16];
    snprintf(service, sizeof(service), "%d", port);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0 || !list)
        return RTSP_ERROR;
    int fd = -1;
    for (struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next)
        fd = connect_one(ai);
    freeaddrinfo(list);
    if (fd < 0)
        return RTSP_ERROR;
    t->parser = rtsp_parser_create(RTSP_PARSER_MESSAGE);
    if (!t->parser) {
        close(fd);
        return RTSP_ERROR;
    }
    t->socket = fd;
    t->port = port;
    snprintf(t->host, sizeof(t->host), "%s", host);
    return fd;
}

int rtsp_client_tcp_transport_socket(const rtsp_client_tcp_transport_t* t)
{
    return t ? t->socket : -1;
}

void rtsp_client_tcp_transport_answer_by(rtsp_client_tcp_transport_t* transport, uint64_t byMs)
{
    if (transport)
        transport->answerBy = byMs;
}

int rtsp_client_tcp_transport_disconnect(rtsp_client_tcp_transport_t* t)
{
    if (!t)
        return RTSP_ERROR;
    if (t->socket >= 0)
        close(t->socket);
    t->socket = -1;
    t->host[0] = '\0';
    t->port = 0;
    rtsp_parser_destroy(t->parser);
    t->parser = nullptr;
    t->outOfStep = false;
    t->answerUnsent = false;
    t->abandoned = false;
    t->inMessage = false;
    t->soleReader = false;
    memset(t->givenUp, 0, sizeof(t->givenUp));
    t->givenUpNext = 0;
    // The next connection's session has not stopped.
    if (t->stop.at_ms.exchange(0) != 0) {
        uint64_t count;
        ssize_t r = read(t->stop.fd, &count, sizeof(count));
        (void)r;
    }
    return RTSP_OK;
}

int rtsp_client_tcp_transport_destroy(rtsp_client_tcp_transport_t* t)
{
    if (!t)
        return RTSP_ERROR;
    rtsp_client_tcp_transport_disconnect(t);
    close(t->stop.fd);
    free(t->large);
    free(t);
    return RTSP_OK;
}

namespace {

// Takes exactly `n` bytes that were peeked before.
bool consume(int fd, size_t n)
{
    char sink[kReadSize];
    while (n > 0) {
        ssize_t r = recv(fd, sink, n < sizeof(sink) ? n : sizeof(sink), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A deadline `ms` from now, or `bound` where that is sooner, asking the
// transport's abort hook, and brought forward by `cut` once that is set, to
// no sooner than RTSP_FINISH_MS from now: a frame or message that begins
// after the stop (while a keep-alive still waits for its answer) is read as
// long as one begun at the stop, so that its rest, split from it by the
// network, does not leave the connection out of step.
socket_deadline_t deadline_in(int ms, const socket_deadline_t* bound, const socket_cut_t* cut)
{
    const uint64_t now = socket_clock_ms();
    socket_deadline_t d = {now + static_cast<uint64_t>(ms), s_aborted.load(), cut, now + RTSP_FINISH_MS};
    if (bound && bound->at_ms < d.at_ms)
        d.at_ms = bound->at_ms;
    return d;
}

// What became of an interleaved frame at the front of the socket.
enum frame_result_t {
    kFrameTaken,
    kFrameOversized, // read and dropped; the reply handler must hear of it
    kFrameCut,       // the connection ended or stalled inside the frame
};

// Reads the frame to its end on time-outs of its own, whatever the
// request's deadline: a frame cut in two would leave whoever reads the
// connection next (the TCP sink, the next request) inside it, taking payload
// bytes for frame heads. Its head's rest must come within the header
// time-out, its payload within the payload time-out after that, and both by
// `bound` where one is given (the connection's last request) and by `cut`
// once that is set (the session stops).
frame_result_t take_frame(rtsp_client_tcp_transport_t* t, const socket_deadline_t* bound, const socket_cut_t* cut)
{
    uint8_t header[4];
    const socket_deadline_t headerBy = deadline_in(s_timeouts.header_ms, bound, cut);
    if (socket_recv_all_until(t->socket, header, 4, s_timeouts.header_ms, &headerBy) != 4)
        return kFrameCut;
    const size_t len = (static_cast<size_t>(header[2]) << 8) | header[3];
    socket_deadline_t payloadBy = deadline_in(s_timeouts.payload_ms, bound, cut);
    // The stop's half second counts from the frame's start, its head too.
    payloadBy.cut_floor_ms = headerBy.cut_floor_ms;
    // A frame someone takes (the media of a session that plays while its
    // keep-alive waits for an answer) is taken at any length a server may
    // send; without a taker the answer's read buffer sets the limit, and a
    // longer frame is read only to be dropped.
    uint8_t small[kMaxFrame];
    uint8_t* payload = small;
    if (len > kMaxFrame) {
        if (t->hook && !t->large)
            t->large = static_cast<uint8_t*>(malloc(0xFFFF));
        if (!t->hook || !t->large) {
            for (size_t left = len; left > 0;) {
                const size_t n = left < sizeof(small) ? left : sizeof(small);
                if (socket_recv_all_until(t->socket, small, n, s_timeouts.payload_ms, &payloadBy) !=
                    static_cast<int>(n))
                    return kFrameCut;
                left -= n;
            }
            return kFrameOversized;
        }
        payload = t->large;
    }
    if (len > 0 &&
        socket_recv_all_until(t->socket, payload, len, s_timeouts.payload_ms, &payloadBy) != static_cast<int>(len))
        return kFrameCut;
    if (t->hook)
        t->hook(t->param, header[1], payload, len);
    return kFrameTaken;
}

// The CSeq of a request text of `length` bytes, 0 when it has none.
unsigned long request_cseq(const char* request, size_t length)
{
    static const char kName[] = "\r\nCSeq:";
    const size_t n = sizeof(kName) - 1;
    for (size_t i = 0; i + n < length; i++) {
        if (strncasecmp(request + i, kName, n) == 0) {
            size_t at = i + n;
            while (at < length && (request[at] == ' ' || request[at] == '\t'))
                at++;
            unsigned long v = 0;
            for (; at < length && request[at] >= '0' && request[at] <= '9'; at++)
                v = v * 10 + static_cast<unsigned long>(request[at] - '0');
            return v;
        }
    }
    return 0;
}

void remember_given_up(rtsp_client_tcp_transport_t* t, unsigned long cseq)
{
    if (cseq == 0)
        return;
    t->givenUp[t->givenUpNext] = cseq;
    t->givenUpNext = (t->givenUpNext + 1) % kGivenUpKept;
}

// Whether the parsed answer is the late one of a request given up on; that
// request is then forgotten, as it has had its answer.
bool answers_given_up(rtsp_client_tcp_transport_t* t)
{
    const char* v = rtsp_get_header_by_name(t->parser, "CSeq");
    if (!v)
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long got = strtoul(v, &end, 10);
    if (end == v || errno != 0 || got == 0)
        return false;
    for (unsigned long& cseq : t->givenUp) {
        if (cseq == got) {
            cseq = 0;
            return true;
        }
    }
    return false;
}

// Whether every character of `text` is printable ASCII (spaces included).
bool printable(const char* text)
{
    for (; *text; text++) {
        if (*text < 0x20 || *text > 0x7E)
            return false;
    }
    return true;
}

// The server's request that the parser holds, answered as
// rtsp_transport_answer_request does; false when the answer did not go out
// whole (the connection is then out of step).
bool answer_server(rtsp_client_tcp_transport_t* t)
{
    if (rtsp_transport_answer_request(t->socket, t->parser) == RTSP_OK)
        return true;
    t->outOfStep = true;
    t->answerUnsent = true;
    return false;
}

// What became of a request's wait for its answer (or of a serve).
enum answer_result_t {
    kAnswered,   // the parser holds the request's answer
    kUnanswered, // its time ran out before its answer began (serve: nothing more waits)
    kFailed,     // no answer: the connection ended, or fell out of step
    kCut,        // a frame was cut: the request fails without its reply handler
};

// Takes what comes on the connection: with a `deadline`, until the answer
// of the request just sent, by that deadline; without one (a serve), what
// waits, without waiting for more. Frames go to the hook, the server's
// requests are answered, late answers and filler passed over. With
// `closing` (the connection's last request), a frame or message begun is
// not waited for past the deadline either, and only the deadline bounds
// it; otherwise the stop of the session does too, once it has come.
answer_result_t take(rtsp_client_tcp_transport_t* t, const socket_deadline_t* deadline, bool closing)
{
    const bool serving = deadline == nullptr;
    const socket_deadline_t* bound = closing ? deadline : nullptr;
    const socket_cut_t* cut = closing ? nullptr : &t->stop;
    if (bound && t->inMessage) {
        t->restBy.cut = nullptr;
        if (bound->at_ms < t->restBy.at_ms)
            t->restBy.at_ms = bound->at_ms;
    }
    size_t taken = 0;
    char buf[kReadSize];
    for (;;) {
        int w;
        if (serving) {
            // Once the session stops, a serve finishes what it is in and
            // begins nothing more: frames that follow each other without a
            // pause at a boundary would hold it, and the stop behind it.
            if (taken >= kServeMost || (!t->inMessage && t->stop.at_ms.load() != 0))
                return kUnanswered;
            w = socket_wait_read(t->socket, 0);
            if (w == 0 && t->inMessage && socket_clock_ms() >= t->restBy.at_ms) {
                // The rest of a message begun never came in its time.
                t->outOfStep = true;
                return kFailed;
            }
            if (w == 0)
                return kUnanswered;
        } else if (t->inMessage && t->soleReader) {
            // No one else reads the connection after the request: the rest
            // of the message is left to the next call (by its own deadline
            // all the same) where the request's time ends first, so a
            // message that trickles holds the request no longer than that.
            if (socket_clock_ms() >= deadline->at_ms)
                return kUnanswered;
            const bool restFirst = socket_deadline_ms(&t->restBy) <= deadline->at_ms;
            w = socket_wait_read_until(t->socket, s_timeouts.payload_ms, restFirst ? &t->restBy : deadline);
            // The session's stop leaves the rest as the request's deadline does.
            if (w == 0 && (!restFirst || socket_clock_ms() < t->restBy.at_ms))
                return kUnanswered;
            if (w == 0)
                t->outOfStep = true;
        } else if (t->inMessage) {
            // Once a message has begun, its rest must come by its own
            // deadline, whatever the request's: it is finished as a frame is,
            // for whoever reads the connection next (the TCP sink), or by
            // the session's stop.
            w = socket_wait_read_until(t->socket, s_timeouts.payload_ms, &t->restBy);
            if (w == 0)
                t->outOfStep = true;
        } else {
            w = socket_wait_read_until(t->socket, s_timeouts.answer_ms, deadline);
            if (w == 0)
                return kUnanswered;
        }
        if (w <= 0)
            return kFailed;
        ssize_t n = recv(t->socket, buf, sizeof(buf), MSG_PEEK);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return kFailed;
        taken += static_cast<size_t>(n);
        // Past the deadline only an answer is still taken: a ready socket
        // passes every wait, so a server that sends frames, requests or
        // filler without a pause would otherwise hold the caller for ever.
        if (!serving && !t->inMessage && socket_clock_ms() >= deadline->at_ms &&
            !rtsp_parser_may_begin_answer(buf, static_cast<size_t>(n)))
            return kUnanswered;
        if (!t->inMessage && buf[0] == '$') {
            frame_result_t r = take_frame(t, bound, cut);
            if (r == kFrameCut) {
                t->outOfStep = true;
                return kCut;
            }
            if (r == kFrameOversized)
                return kFailed;
            continue;
        }
        if (!t->inMessage && rtsp_parser_is_filler(static_cast<unsigned char>(buf[0]))) {
            size_t filler = 1;
            while (filler < static_cast<size_t>(n) && rtsp_parser_is_filler(static_cast<unsigned char>(buf[filler])))
                filler++;
            if (!consume(t->socket, filler))
                return kFailed;
            continue;
        }
        if (!t->inMessage) {
            rtsp_parser_clear(t->parser);
            t->inMessage = true;
            t->restBy = deadline_in(s_timeouts.payload_ms, bound, cut);
        }
        size_t left = static_cast<size_t>(n);
        const int r = rtsp_parser_input(t->parser, buf, &left);
        if (r != RTSP_OK && r != RTSP_PARSER_MORE) {
            // Where what was refused ends is not known.
            t->inMessage = false;
            t->outOfStep = true;
            return kFailed;
        }
        if (!consume(t->socket, static_cast<size_t>(n) - left))
            return kFailed;
        if (r == RTSP_PARSER_MORE)
            continue;
        t->inMessage = false;
        if (*rtsp_get_method(t->parser) != '\0') {
            if (!answer_server(t))
                return kFailed;
            continue;
        }
        // The late answer of a request given up on, or one that no request
        // waits for (a serve), is passed over.
        if (serving || answers_given_up(t))
            continue;
        return kAnswered;
    }
}

} // namespace

int rtsp_client_tcp_transport_request(void* transport, const char* uri, const char* request, size_t length,
                                      rtsp_client_t* client, rtsp_reply_handler_t handler)
{
    auto* t = static_cast<rtsp_client_tcp_transport_t*>(transport);
    if (!t || !handler)
        return RTSP_ERROR;
    char host[RTSP_HOST_SIZE];
    int port = 0;
    if (t->socket < 0 || !t->parser || t->outOfStep || t->abandoned ||
        rtsp_url_parse_transport(uri, host, &port) != RTSP_OK || strcasecmp(host, t->host) != 0 || port != t->port)
        return handler(client, RTSP_ERROR, nullptr);
    // The answer time-out bounds the send and the wait until the answer
    // begins.
    uint64_t end = socket_clock_ms() + static_cast<uint64_t>(s_timeouts.answer_ms);
    if (t->answerBy != 0 && t->answerBy < end)
        end = t->answerBy;
    const socket_deadline_t deadline = {end, s_aborted.load()};
    if (socket_send_all_until(t->socket, request, length, &deadline) != static_cast<int>(length)) {
        // Part of it may have gone: the server would read the next request
        // as this one's rest.
        t->outOfStep = true;
        return RTSP_ERROR;
    }
    const bool closing = length > 9 && strncmp(request, "TEARDOWN ", 9) == 0;
    const answer_result_t r = take(t, &deadline, closing);
    if (r == kAnswered)
        return handler(client, RTSP_OK, t->parser);
    // Whatever ended the wait, an answer that still comes is a late one.
    remember_given_up(t, request_cseq(request, length));
    return r == kCut ? RTSP_ERROR : handler(client, RTSP_ERROR, nullptr);
}

bool rtsp_client_tcp_transport_out_of_step(const rtsp_client_tcp_transport_t* t)
{
    return t && t->outOfStep;
}

bool rtsp_client_tcp_transport_answer_unsent(const rtsp_client_tcp_transport_t* t)
{
    return t && t->answerUnsent;
}

void rtsp_client_tcp_transport_give_up(rtsp_client_tcp_transport_t* t)
{
    if (t)
        t->abandoned = true;
}

bool rtsp_client_tcp_transport_ended(const rtsp_client_tcp_transport_t* t)
{
    if (!t || t->socket < 0 || t->outOfStep || t->abandoned)
        return true;
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(t->socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
        return true;
    char c;
    ssize_t r;
    do {
        r = recv(t->socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void rtsp_client_tcp_transport_sole_reader(rtsp_client_tcp_transport_t* t)
{
    if (t)
        t->soleReader = true;
}

void rtsp_client_tcp_transport_stopping(rtsp_client_tcp_transport_t* t)
{
    if (t)
        socket_cut_set(&t->stop, socket_clock_ms() + RTSP_FINISH_MS);
}

int rtsp_client_tcp_transport_serve(rtsp_client_tcp_transport_t* t)
{
    if (!t || t->socket < 0 || !t->parser || t->outOfStep || t->abandoned)
        return RTSP_ERROR;
    const answer_result_t r = take(t, nullptr, false);
    return r == kUnanswered ? RTSP_OK : RTSP_ERROR;
}

int rtsp_transport_answer_request(int socket, const rtsp_parser_t* request)
{
    const char* method = rtsp_get_method(request);
    const bool known = strcmp(method, "OPTIONS") == 0 || strcmp(method, "GET_PARAMETER") == 0;
    char text[kAnswerSize];
    int n = snprintf(text, sizeof(text), "RTSP/1.0 %s\r\n", known ? "200 OK" : "501 Not Implemented");
    // Echoed only as a plain number and a plain token: nothing of the
    // server's can add a line of its own to the answer.
    const char* cseq = rtsp_get_header_by_name(request, "CSeq");
    if (cseq && *cseq && strspn(cseq, "0123456789") == strlen(cseq) && strlen(cseq) <= 10)
        n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "CSeq: %s\r\n", cseq);
    const char* session = known ? rtsp_get_header_by_name(request, "Session") : nullptr;
    if (session && *session && strlen(session) <= 128 && printable(session))
        n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "Session: %s\r\n", session);
    n += snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "\r\n");
    const socket_deadline_t by = deadline_in(s_timeouts.answer_ms, nullptr, nullptr);
    return socket_send_all_until(socket, text, static_cast<size_t>(n), &by) == n ? RTSP_OK : RTSP_ERROR;
}

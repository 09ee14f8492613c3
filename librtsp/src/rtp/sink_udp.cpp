// UDP receive sink: one thread "sink_udp" per sink waits on the media's RTP
// and RTCP sockets, feeds RTP to the depacketisers and drops RTCP. Datagrams
// from anyone but the medium's sender (unicast: the session's server, or the
// source its SETUP answer named), or not sent to the joined group
// (multicast), are dropped. While not delivering, the thread does not read:
// datagrams wait in the sockets' 5 MiB buffers, and the thread sleeps until
// the state changes.
//
// Silence is the time since an RTP datagram of the watched medium (the
// video, or the audio of a session without video) was last taken: a dropped
// datagram or an RTCP one wakes the thread but is no sign of the stream.
//
// The session's keep-alive, when the server asked for one, runs on this
// thread between two waits; the RTSP connection is no one else's while the
// sink delivers. One that fails ends the session: reported once, after which
// the thread reads nothing more until the sink is stopped. The thread also
// waits on the RTSP connection beside the media (when the application
// watches it, onconnection): a server may send requests of its own there at
// any time and drop a session that does not answer them, and nothing else
// reads the connection between two keep-alives. Once the connection has
// ended (the application says why), it is left out of the waits; the media
// may still flow (RTSP 1.0 does not tie a session to its connection), and
// the session plays on while it does, but a span of silence after that ends
// the session for the connection's cause, as a failed keep-alive does.
//
// A socket found readable is drained before the thread waits again, up to
// 32 datagrams per recvmmsg() call, so that a picture's burst of packets
// costs one wait and a few calls rather than two calls per packet; a drain
// ends at the time of the silence check or the keep-alive, however fast the
// datagrams come.
//
// The RTP sockets also take datagrams the kernel has coalesced (UDP_GRO):
// where the network driver merges a flow's datagrams of one size, a burst
// reaches the sink as a few buffers, each cut here into its datagrams at the
// segment size the kernel reports. The kernel's own work per datagram (its
// queueing, the copy out, the freeing) is most of what a datagram costs the
// receive thread; coalesced, a buffer pays it once. Loopback and kernels
// without it deliver every datagram on its own, as before.
#include "librtsp/src/common/log_limit.h"
#include "librtsp/src/rtp/rtp_sink_internal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {

// Datagrams taken per call. Each has a slot of the largest UDP payload, so
// none is ever cut; only the pages a datagram fills are touched.
constexpr int kBatch = 32;
constexpr int kSlot = 65536;
constexpr int kPriority = 51;

// The sockets the thread waits on, in the order they are served, and the
// sink's wake-up last.
enum { kVideoRtp, kVideoRtcp, kAudioRtp, kAudioRtcp, kSockets, kRtsp = kSockets, kWake, kWaits };

// Where a medium's RTP must come from (unicast).
struct sender_check_t {
    bool check;
    struct in_addr address;
};

struct sink_udp_t : sink_base_t {
    sink_udp_param_t param;
    pthread_t thread;
    sender_check_t sender[2]; // video, audio
    bool check_group;
    struct in_addr group;
};

// The receive thread's batch: the message records of recvmmsg() and what
// they point at.
struct udp_batch_t {
    uint8_t* data; // kBatch slots of kSlot bytes
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    struct sockaddr_in from[kBatch];
    char control[kBatch][CMSG_SPACE(sizeof(struct in_pktinfo)) + CMSG_SPACE(sizeof(int))];
};

void report(sink_udp_t* s, int code)
{
    if (s->run && s->callbacks.onstate)
        s->callbacks.onstate(s->app, code);
}

// The size of the datagrams that message i of the batch holds (the kernel
// reports it for coalesced ones; otherwise the message is one datagram), or
// 0 when they are not to be taken: they must come from the medium's sender
// (unicast) or have been sent to the joined group (multicast).
int segment_of(const sink_udp_t* s, const sender_check_t& sender, udp_batch_t* b, int i)
{
    const struct sockaddr_in& from = b->from[i];
    if (sender.check && (from.sin_family != AF_INET || from.sin_addr.s_addr != sender.address.s_addr))
        return 0;
    int segment = static_cast<int>(b->msgs[i].msg_len);
    bool toGroup = false;
    struct msghdr* msg = &b->msgs[i].msg_hdr;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            struct in_pktinfo info;
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            toGroup = info.ipi_addr.s_addr == s->group.s_addr;
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size;
            memcpy(&size, CMSG_DATA(c), sizeof(size));
            if (size > 0)
                segment = size;
        }
    }
    return !s->check_group || toGroup ? segment : 0;
}

// Takes every datagram waiting on one socket, a batch per call, feeding the
// RTP ones to the medium, until `due` on the sink's clock; false on a read
// error. `taken` is set when the medium took a datagram.
bool drain(sink_udp_t* s, udp_batch_t* b, int fd, int which, uint64_t due, bool* taken)
{
    sink_media_t* m = which == kVideoRtp ? &s->video : which == kAudioRtp ? &s->audio : nullptr;
    const sender_check_t& sender = s->sender[which == kVideoRtp ? 0 : 1];
    for (;;) {
        for (int i = 0; i < kBatch; i++) {
            b->msgs[i].msg_hdr.msg_namelen = sizeof(b->from[i]);
            b->msgs[i].msg_hdr.msg_controllen = sizeof(b->control[i]);
        }
        int n = recvmmsg(fd, b->msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        for (int i = 0; m && i < n; i++) {
            const int segment = segment_of(s, sender, b, i);
            if (segment > 0)
                *taken = true;
            const uint8_t* data = b->data + static_cast<size_t>(i) * kSlot;
            const int length = static_cast<int>(b->msgs[i].msg_len);
            // Coalesced datagrams all have the segment size but the last.
            for (int at = 0; segment > 0 && at < length; at += segment) {
                sink_media_input(m, data + at, std::min(segment, length - at));
                if (m == &s->video && sink_media_loss_began(m))
                    report(s, RTP_SINK_VIDEO_LOSS);
            }
        }
        // A short batch emptied the socket; a full one may have left more.
        if (n < kBatch || !s->run || s->state != SINK_STATE_PLAY || sink_now_ms() >= due)
            return true;
    }
}

bool batch_init(udp_batch_t* b)
{
    b->data = static_cast<uint8_t*>(malloc(static_cast<size_t>(kBatch) * kSlot));
    if (!b->data)
        return false;
    for (int i = 0; i < kBatch; i++) {
        b->iov[i] = {b->data + static_cast<size_t>(i) * kSlot, kSlot};
        struct msghdr& h = b->msgs[i].msg_hdr;
        h = {};
        h.msg_name = &b->from[i];
        h.msg_iov = &b->iov[i];
        h.msg_iovlen = 1;
        h.msg_control = b->control[i];
    }
    return true;
}

void* udp_thread(void* arg)
{
    auto* s = static_cast<sink_udp_t*>(arg);
    pthread_setname_np(pthread_self(), "sink_udp");
    auto* batch = static_cast<udp_batch_t*>(calloc(1, sizeof(udp_batch_t)));
    if (!batch || !batch_init(batch)) {
        printf("malloc err!\n");
        free(batch);
        return nullptr;
    }
    const int fds[kSockets] = {s->has_video ? s->video.rtp : -1, s->has_video ? s->video.rtcp : -1,
                               s->has_audio ? s->audio.rtp : -1, s->has_audio ? s->audio.rtcp : -1};
    // The medium whose silence counts; none: every span is silent.
    const int watched = s->has_video ? kVideoRtp : s->has_audio ? kAudioRtp : -1;
    sink_watch_t watch;
    bool delivering = false;
    uint64_t now = 0;
    bool watchRtsp = s->callbacks.onconnection && s->rtsp_socket >= 0;
    // Why the connection ended, once it has: the session plays on while its
    // media flows, and the next span of silence ends it.
    int connectionEnd = RTP_SINK_PLAYING;
    while (s->run) {
        if (s->state != SINK_STATE_PLAY) {
            sink_wait_play(s);
            delivering = false;
            continue;
        }
        const int full = sink_wait_ms();
        if (!delivering) {
            delivering = true;
            now = sink_now_ms();
            sink_watch_resume(s, &watch, now, static_cast<uint64_t>(full));
        }
        // poll() rather than select(): no limit on descriptor numbers.
        struct pollfd pfds[kWaits];
        for (int i = 0; i < kSockets; i++)
            pfds[i] = {fds[i], POLLIN, 0};
        pfds[kRtsp] = {watchRtsp ? s->rtsp_socket : -1, POLLIN, 0};
        pfds[kWake] = {s->wake, POLLIN, 0};
        int r = poll(pfds, kWaits, sink_watch_wait(&watch, now, full, true));
        now = sink_now_ms();
        if (r < 0) {
            if (errno != EINTR)
                report(s, RTP_SINK_WAIT_FAILED);
            continue;
        }
        if (r > 0 && (pfds[kWake].revents & POLLIN))
            sink_wake_clear(s);
        if (r > 0 && watchRtsp && (pfds[kRtsp].revents & (POLLIN | POLLERR | POLLHUP))) {
            connectionEnd = s->callbacks.onconnection(s->app);
            watchRtsp = connectionEnd == RTP_SINK_PLAYING;
        }
        const uint64_t due = sink_watch_due(&watch, true);
        for (int i = 0; r > 0 && i < kSockets; i++) {
            if (fds[i] < 0 || !(pfds[i].revents & (POLLIN | POLLERR)))
                continue;
            bool taken = false;
            if (!drain(s, batch, fds[i], i, due, &taken)) {
                RTSP_PRINTF_LIMITED("recvfrom err!\n");
                break;
            }
            if (taken && i == watched)
                sink_watch_media(&watch, now);
        }
        if (sink_watch_silent(&watch, now)) {
            if (connectionEnd != RTP_SINK_PLAYING) {
                sink_end_session(s, connectionEnd);
                break;
            }
            report(s, RTP_SINK_NO_DATA);
        }
        // None once the sink is stopped: its answer would hold the stop.
        if (s->run && !sink_watch_keepalive(s, &watch, &now)) {
            sink_end_session(s, RTP_SINK_END_KEEPALIVE);
            break;
        }
    }
    free(batch->data);
    free(batch);
    return nullptr;
}

// create's own part: the ports, and the check of the sender (unicast) or of
// the group the datagrams were sent to (multicast).
bool udp_setup(sink_udp_t* s, const sink_udp_param_t* p)
{
    s->param = *p;
    const int rtpSockets[] = {p->video.present ? p->video.rtp_socket : -1, p->audio.present ? p->audio.rtp_socket : -1};
    for (int fd : rtpSockets) {
        // Refused by a kernel without it: the datagrams then come one by one.
        int on = 1;
        if (fd >= 0)
            setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
    }
    if (p->video.present)
        memcpy(s->video.port, p->video.port, sizeof(s->video.port));
    if (p->audio.present)
        memcpy(s->audio.port, p->audio.port, sizeof(s->audio.port));
    if (p->group[0]) {
        bool ok = inet_pton(AF_INET, p->group, &s->group) == 1;
        s->check_group = ok;
        int on = 1;
        for (int fd : rtpSockets) {
            if (ok && fd >= 0)
                ok = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
        }
        return ok;
    }
    // Each medium's RTP from its own sender where the answer named one,
    // else from the server.
    const sink_udp_media_param_t* media[2] = {&p->video, &p->audio};
    for (int i = 0; i < 2; i++) {
        const char* from = media[i]->sender[0] ? media[i]->sender : p->server;
        if (!from[0])
            continue;
        s->sender[i].check = inet_pton(AF_INET, from, &s->sender[i].address) == 1;
        if (!s->sender[i].check)
            return false;
    }
    return true;
}

int udp_begin(sink_udp_t* s)
{
    int r = -1;
    if (sink_realtime()) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_RR);
        struct sched_param sp {};
        sp.sched_priority = kPriority;
        pthread_attr_setschedparam(&attr, &sp);
        r = pthread_create(&s->thread, &attr, udp_thread, s);
        pthread_attr_destroy(&attr);
        if (r != 0)
            printf("sink_udp: SCHED_RR %d refused (%s), normal scheduling\n", kPriority, strerror(r));
    }
    if (r != 0)
        r = pthread_create(&s->thread, nullptr, udp_thread, s);
    if (r != 0) {
        printf("pthread_create err!\n");
        return RTSP_ERROR;
    }
    return RTSP_OK;
}

void udp_end(sink_udp_t* s)
{
    pthread_join(s->thread, nullptr);
}

using udp_kind_t = sink_kind_t<sink_udp_t, sink_udp_param_t, udp_setup, udp_begin, udp_end>;

} // namespace

const sink_ops_t* sink_udp_get_ops()
{
    return &udp_kind_t::ops;
}

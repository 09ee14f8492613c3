// UDP receive sink: one thread "sink_udp" per sink waits on the media's RTP
// and RTCP sockets, feeds RTP to the depacketisers and drops RTCP. Datagrams
// from anyone but the session's server (unicast), or not sent to the joined
// group (multicast), are dropped. While not delivering, the thread does not
// read: datagrams wait in the sockets' 5 MiB buffers.
#include "librtsp/src/common/log_limit.h"
#include "librtsp/src/rtp/rtp_sink_internal.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {

constexpr int kRecvSize = 65536;
constexpr int kPriority = 51;

// The sockets the thread waits on, in the order they are served.
enum { kVideoRtp, kVideoRtcp, kAudioRtp, kAudioRtcp, kSockets };

struct sink_udp_t : sink_base_t {
    sink_udp_param_t param;
    pthread_t thread;
    bool check_server;
    struct in_addr server;
    bool check_group;
    struct in_addr group;
};

void report(sink_udp_t* s, int code)
{
    if (s->run && s->callbacks.onstate)
        s->callbacks.onstate(s->app, code);
}

// Reads one datagram; its length when it is to be taken, 0 when dropped by
// the sender or group check, -1 on a read error.
int read_datagram(sink_udp_t* s, int fd, uint8_t* buf)
{
    struct sockaddr_in from {};
    char control[CMSG_SPACE(sizeof(struct in_pktinfo))];
    struct iovec iov {
        buf, kRecvSize
    };
    struct msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0)
        return -1;
    if (s->check_server && (from.sin_family != AF_INET || from.sin_addr.s_addr != s->server.s_addr))
        return 0;
    if (s->check_group) {
        bool toGroup = false;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo info;
                memcpy(&info, CMSG_DATA(c), sizeof(info));
                toGroup = info.ipi_addr.s_addr == s->group.s_addr;
            }
        }
        if (!toGroup)
            return 0;
    }
    return static_cast<int>(n);
}

void* udp_thread(void* arg)
{
    auto* s = static_cast<sink_udp_t*>(arg);
    pthread_setname_np(pthread_self(), "sink_udp");
    auto* buf = static_cast<uint8_t*>(malloc(kRecvSize));
    if (!buf)
        return nullptr;
    bool woken = false;
    uint64_t lastVideo = 0;
    int lastResult = 0;
    const int fds[kSockets] = {s->has_video ? s->video.rtp : -1, s->has_video ? s->video.rtcp : -1,
                               s->has_audio ? s->audio.rtp : -1, s->has_audio ? s->audio.rtcp : -1};
    while (s->run) {
        if (s->state != SINK_STATE_PLAY) {
            sink_sleep_ms(10);
            continue;
        }
        // poll() rather than select(): no limit on descriptor numbers.
        struct pollfd pfds[kSockets];
        for (int i = 0; i < kSockets; i++)
            pfds[i] = {fds[i], POLLIN, 0};
        int r = poll(pfds, kSockets, sink_wait_ms());
        if (r < 0) {
            if (errno != EINTR)
                report(s, RTP_SINK_WAIT_FAILED);
            continue;
        }
        if (r == 0) {
            report(s, RTP_SINK_NO_DATA);
            continue;
        }
        uint64_t now = sink_now_ms();
        if (!woken) {
            woken = true;
            lastVideo = now;
        }
        // Video silence means something only when the session has video.
        if (s->has_video && now - lastVideo > 999)
            report(s, RTP_SINK_NO_DATA);
        for (int i = 0; i < kSockets; i++) {
            if (fds[i] < 0 || !(pfds[i].revents & (POLLIN | POLLERR)))
                continue;
            if (i == kVideoRtp)
                lastVideo = now;
            int n = read_datagram(s, fds[i], buf);
            if (n < 0) {
                RTSP_PRINTF_LIMITED("recvfrom err!\n");
                break;
            }
            if (n == 0 || i == kVideoRtcp || i == kAudioRtcp)
                continue;
            if (i == kVideoRtp) {
                int result = sink_media_input(&s->video, buf, n);
                if (result == RTP_UNPACK_LOSS && lastResult != RTP_UNPACK_LOSS)
                    report(s, RTP_SINK_VIDEO_LOSS);
                lastResult = result;
            } else {
                sink_media_input(&s->audio, buf, n);
            }
        }
    }
    free(buf);
    return nullptr;
}

// create's own part: the ports, and the check of the sender (unicast) or of
// the group the datagrams were sent to (multicast).
bool udp_setup(sink_udp_t* s, const sink_udp_param_t* p)
{
    s->param = *p;
    if (p->video.present)
        memcpy(s->video.port, p->video.port, sizeof(s->video.port));
    if (p->audio.present)
        memcpy(s->audio.port, p->audio.port, sizeof(s->audio.port));
    if (p->group[0]) {
        bool ok = inet_pton(AF_INET, p->group, &s->group) == 1;
        s->check_group = ok;
        int on = 1;
        for (int fd : {p->video.present ? p->video.rtp_socket : -1, p->audio.present ? p->audio.rtp_socket : -1}) {
            if (ok && fd >= 0)
                ok = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
        }
        return ok;
    }
    if (p->server[0]) {
        s->check_server = inet_pton(AF_INET, p->server, &s->server) == 1;
        return s->check_server;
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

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

struct sink_udp_t {
    uint8_t initialised;
    std::atomic<int> state;
    int rtsp_socket;
    uint8_t has_video;
    sink_media_t video;
    uint8_t has_audio;
    sink_media_t audio;
    rtp_sink_callback_t callbacks;
    sink_udp_param_t param;
    std::atomic<int> run;
    pthread_t thread;
    void* app;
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
    const int fds[4] = {s->has_video ? s->video.rtp : -1, s->has_video ? s->video.rtcp : -1,
                        s->has_audio ? s->audio.rtp : -1, s->has_audio ? s->audio.rtcp : -1};
    while (s->run) {
        if (s->state != 1) {
            sink_sleep_ms(10);
            continue;
        }
        // poll() rather than select(): no limit on descriptor numbers.
        struct pollfd pfds[4];
        for (int i = 0; i < 4; i++)
            pfds[i] = {fds[i], POLLIN, 0};
        int r = poll(pfds, 4, sink_wait_ms());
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
        for (int i = 0; i < 4; i++) {
            if (fds[i] < 0 || !(pfds[i].revents & (POLLIN | POLLERR)))
                continue;
            if (i == 0)
                lastVideo = now;
            int n = read_datagram(s, fds[i], buf);
            if (n < 0) {
                RTSP_PRINTF_LIMITED("recvfrom err!\n");
                break;
            }
            if (n == 0 || i == 1 || i == 3)
                continue;
            if (i == 0) {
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

void* udp_create(const void* param, const rtp_sink_callback_t* callbacks, void* app)
{
    if (!param || !callbacks) {
        printf("prarm err!\n");
        return nullptr;
    }
    auto* p = static_cast<const sink_udp_param_t*>(param);
    auto* s = static_cast<sink_udp_t*>(calloc(1, sizeof(sink_udp_t)));
    if (!s) {
        printf("malloc err!\n");
        return nullptr;
    }
    s->callbacks = *callbacks;
    s->param = *p;
    s->app = app;
    bool ok = true;
    if (p->video.present) {
        ok = sink_media_init(&s->video, true, p->video.payload, &s->callbacks, app);
        s->video.rtp = p->video.rtp_socket;
        s->video.rtcp = p->video.rtcp_socket;
        memcpy(s->video.port, p->video.port, sizeof(s->video.port));
    }
    if (ok && p->audio.present) {
        ok = sink_media_init(&s->audio, false, p->audio.payload, &s->callbacks, app);
        s->audio.rtp = p->audio.rtp_socket;
        s->audio.rtcp = p->audio.rtcp_socket;
        memcpy(s->audio.port, p->audio.port, sizeof(s->audio.port));
    }
    if (ok && p->group[0]) {
        ok = inet_pton(AF_INET, p->group, &s->group) == 1;
        s->check_group = ok;
        int on = 1;
        for (int fd : {p->video.present ? p->video.rtp_socket : -1, p->audio.present ? p->audio.rtp_socket : -1}) {
            if (ok && fd >= 0)
                ok = setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) == 0;
        }
    } else if (ok && p->server[0]) {
        ok = inet_pton(AF_INET, p->server, &s->server) == 1;
        s->check_server = ok;
    }
    if (!ok) {
        sink_media_release(&s->video);
        sink_media_release(&s->audio);
        free(s);
        return nullptr;
    }
    s->has_video = p->video.present;
    s->has_audio = p->audio.present;
    s->rtsp_socket = p->rtsp_socket;
    s->state = 0;
    s->initialised = 1;
    return s;
}

int udp_start(void* sink)
{
    auto* s = static_cast<sink_udp_t*>(sink);
    if (!s || !s->initialised) {
        printf("not init!\n");
        return RTSP_ERROR;
    }
    if (s->run)
        return RTSP_OK;
    s->run = 1;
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
        s->run = 0;
        return RTSP_ERROR;
    }
    return RTSP_OK;
}

int udp_stop(void* sink)
{
    auto* s = static_cast<sink_udp_t*>(sink);
    if (!s || !s->initialised) {
        printf("not init!\n");
        return RTSP_ERROR;
    }
    if (!s->run)
        return RTSP_OK;
    s->run = 0;
    pthread_join(s->thread, nullptr);
    return RTSP_OK;
}

int udp_play(void* sink)
{
    return sink_set_state<sink_udp_t>(sink, 1);
}
int udp_pause(void* sink)
{
    return sink_set_state<sink_udp_t>(sink, 2);
}

void udp_destroy(void* sink)
{
    sink_destroy<sink_udp_t>(sink, udp_stop);
}

const sink_ops_t kOps = {udp_create, udp_destroy, udp_start, udp_stop, udp_play, udp_pause};

} // namespace

const sink_ops_t* sink_udp_get_ops()
{
    return &kOps;
}

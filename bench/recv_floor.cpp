// recv_floor: the least a receiver of an RTSP stream can cost, for the
// receive comparison (bench/recv_vs_ffmpeg.py). It opens the session as the
// decoder does (the RTSP client and its TCP connection, the same UDP port
// pairs with their 5 MiB buffers) and then only drains the video: over UDP
// with blocking batched receives (recvmmsg, up to 32 datagrams a call, a
// call returning once one has come), over TCP with reads of up to 256 KiB
// from the RTSP connection. Nothing is parsed, cut apart or written: the CPU
// it takes is the kernel's own cost of delivering the stream plus one call
// per wake-up.
//
//   recv_floor URL [--transport udp|tcp] [--seconds N]
//
// Prints the datagrams (UDP) or bytes it drained. Ends after --seconds (10)
// or on SIGINT or SIGTERM, with TEARDOWN. One thread: the signal only sets a
// flag, which ends a blocking receive through EINTR or its 200 ms time-out.
#include "librtsp/src/rtp/rtp_socket.h"
#include "librtsp/src/rtsp/client/rtsp_client.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"
#include "librtsp/src/socket/socket_util.h"

#include <atomic>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBatch = 32;
constexpr int kSlot = 65536;
constexpr size_t kRead = 256 * 1024;

std::atomic<bool> s_stop{false};

void on_signal(int)
{
    s_stop = true;
}

struct Session {
    bool tcp = false;
    int pair[2][2] = {{-1, -1}, {-1, -1}}; // UDP pairs offered, by medium - 1
    uint16_t ports[2][2] = {};
    int video = -1; // UDP: the video RTP socket
};

int choose_transport(void* param, int media, rtsp_rtpport_t* port)
{
    auto* s = static_cast<Session*>(param);
    memset(port, 0, sizeof(*port));
    if (media < 1 || media > 2)
        return -1;
    if (s->tcp) {
        port->transport = RTSP_RTPPORT_TCP;
        port->rtp_channel = (media - 1) * 2;
        port->rtcp_channel = port->rtp_channel + 1;
        return 0;
    }
    if (rtp_socket_create(nullptr, s->pair[media - 1], s->ports[media - 1]) != RTSP_OK)
        return -1;
    port->transport = RTSP_RTPPORT_UDP;
    port->rtp_port = s->ports[media - 1][0];
    port->rtcp_port = s->ports[media - 1][1];
    return 0;
}

int setup_done(void* param, const rtsp_stream_desc_t* streams, int count)
{
    auto* s = static_cast<Session*>(param);
    for (int i = 0; i < count && !s->tcp; i++) {
        for (int m = 0; m < 2; m++)
            if (streams[i].kind == RTSP_MEDIA_VIDEO && s->ports[m][0] == streams[i].client_rtp)
                s->video = s->pair[m][0];
    }
    return 0;
}

int ignore_credentials(void*, char*, char*)
{
    return 0;
}
int teardown_done(void*, int, rtsp_parser_t*)
{
    return 0;
}
int play_done(void*, const uint64_t*, const uint64_t*, const double*, const rtsp_rtpinfo_entry_t*, int)
{
    return 0;
}
int pause_done(void*)
{
    return 0;
}
int report_error(void*, int code)
{
    fprintf(stderr, "recv_floor: RTSP error %d\n", code);
    return 0;
}

const rtsp_client_hooks_t kHooks = {rtsp_client_tcp_transport_request,
                                    choose_transport,
                                    setup_done,
                                    ignore_credentials,
                                    teardown_done,
                                    play_done,
                                    pause_done,
                                    report_error};

bool stopped(uint64_t endMs)
{
    return s_stop || socket_clock_ms() >= endMs;
}

uint64_t drain_udp(int fd, uint64_t endMs)
{
    std::vector<uint8_t> data(static_cast<size_t>(kBatch) * kSlot);
    struct mmsghdr msgs[kBatch] = {};
    struct iovec iov[kBatch];
    for (int i = 0; i < kBatch; i++) {
        iov[i] = {data.data() + static_cast<size_t>(i) * kSlot, kSlot};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t datagrams = 0;
    while (!stopped(endMs)) {
        int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (n > 0)
            datagrams += static_cast<uint64_t>(n);
    }
    return datagrams;
}

uint64_t drain_tcp(int fd, uint64_t endMs)
{
    std::vector<uint8_t> buffer(kRead);
    uint64_t bytes = 0;
    while (!stopped(endMs)) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n > 0)
            bytes += static_cast<uint64_t>(n);
    }
    return bytes;
}

int usage()
{
    fprintf(stderr, "usage: recv_floor URL [--transport udp|tcp] [--seconds N]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc % 2 != 0 || argv[1][0] == '-')
        return usage();
    Session session;
    double seconds = 10;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        std::string v = argv[i + 1];
        if (a == "--transport" && (v == "udp" || v == "tcp"))
            session.tcp = v == "tcp";
        else if (a == "--seconds" && atof(v.c_str()) > 0)
            seconds = atof(v.c_str());
        else
            return usage();
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal; // no SA_RESTART: a blocking receive ends with EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    rtsp_client_tcp_transport_t* transport = rtsp_client_tcp_transport_create(nullptr, nullptr);
    if (!transport || rtsp_client_tcp_transport_connect(transport, argv[1]) < 0) {
        fprintf(stderr, "recv_floor: cannot connect\n");
        return 1;
    }
    rtsp_client_t* client = rtsp_client_create(&kHooks, transport, &session);
    int status = 1;
    if (client && rtsp_client_open(client, argv[1]) == 0 && rtsp_client_play(client, nullptr, nullptr) == 0) {
        const int fd = session.tcp ? rtsp_client_tcp_transport_socket(transport) : session.video;
        struct timeval tv {
            0, 200 * 1000
        };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const uint64_t endMs = socket_clock_ms() + static_cast<uint64_t>(seconds * 1000);
        if (session.tcp)
            printf("recv_floor: %" PRIu64 " bytes\n", drain_tcp(fd, endMs));
        else if (fd >= 0)
            printf("recv_floor: %" PRIu64 " datagrams\n", drain_udp(fd, endMs));
        status = fd >= 0 ? 0 : 1;
        rtsp_client_close(client);
    } else {
        fprintf(stderr, "recv_floor: cannot open the stream\n");
    }
    if (client)
        rtsp_client_destroy(client);
    rtsp_client_tcp_transport_disconnect(transport);
    rtsp_client_tcp_transport_destroy(transport);
    for (auto& pair : session.pair)
        for (int fd : pair)
            rtp_socket_close(fd);
    return status;
}

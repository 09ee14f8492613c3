// Live RTSP session wrapper.
//
// Start and Stop run on the stream playback's thread; the client's handlers
// (transport choice, setup done, play done, teardown, errors) run inside them
// on that thread. The frame and state callbacks run on the sink's receive
// thread ("sink_udp", or the one "pool_worker" for TCP); the parameter-set
// flag is only touched there. The record owns the URL copy, the RTSP
// connection and client, the media sockets and the sink. One live stream runs
// at a time; nothing is locked.
//
// Keep-alive: a server that announces a session time-out gets a keep-alive
// request at half of it. It runs on the sink's receive thread, which is the
// only user of the RTSP connection while the session plays (Start has
// returned, Stop stops the sink before it sends TEARDOWN), so the client and
// the connection still have one user at a time. In TCP mode the frames that
// reach the connection before the keep-alive's answer go back to the sink
// through the transport's frame hook. A keep-alive never ends a session
// whose media flows: an answer that is late or missing, or an error answer
// to OPTIONS (after GET_PARAMETER was refused), is told once per session and
// the next round goes out on the cadence, while a server that has hung is
// left by the sink's silence rule. A keep-alive fails only on 454 Session
// Not Found or when the RTSP connection has ended (closed by the server, or
// given up by the transport when a frame or an answer it had begun never
// came whole, which leaves the TCP stream out of step); that is a client error
// like the others (state 1) and ends the session: the sink, whose thread ran
// it, reports its wait failed (state 2), on which the application restarts
// the stream, and reads nothing more until it is stopped. Why is kept from
// the error on (a 454 with the request and the server's answer), so that
// the application, hearing of the error first, already knows the session
// lost. A keep-alive that a frame or message trickling in holds when the
// session stops reads it for the transport's finish time at most
// (rtsp_client_tcp_transport_stopping), as the TCP sink does its own, and
// the TEARDOWN follows within its own deadline.
//
// The server's own requests are answered (RFC 2326 12.17): a server may ping
// its client with OPTIONS or GET_PARAMETER and drop a session that does not
// answer within seconds. Over TCP the sink reads them between frames and
// answers them; in UDP mode the sink's thread watches the RTSP connection
// beside the media and hands what comes to the transport
// (RTSPCLIENT_onConnection), so the connection keeps one reader and one
// writer at a time while the session plays; a connection that ends there
// (closed, out of step, an answer that could not be written) leaves the
// session playing while its media flows, and its next silence ends it. Why
// a sink ended a session is kept for the application
// (RTSPCLIENT_LiveStreamEnded). A connection that has ended, or that the
// sink gave up, carries no TEARDOWN at the stop: after an answer written in
// part it would be read as that answer's rest, and the stop's TEARDOWN
// fails as one left unanswered, which the application hears of (state 1).
//
// Parameter sets from the SDP go in front of the first key unit: H.264's two
// (SPS and PPS), and H.265's VPS, SPS and PPS lists, which a server may send
// nowhere else. An H.265 key unit is any random-access picture (BLA, IDR and
// CRA, types 16 to 21): an open-GOP encoder sends CRA alone.
//
// Where a media socket is closed while a sink exists, the sink is destroyed
// first, so that its thread never waits on a descriptor that is gone.
//
// Unicast media is taken only from the sender the SETUP answer names as its
// source (RFC 2326 12.39), else from the RTSP connection's peer.
//
// Unicast ports: the pair found for each medium's SETUP offer stays open and
// becomes that medium's RTP and RTCP sockets, so no other socket can take the
// ports between the offer and the answer, and the two media never get the
// same pair. The client refuses an answer that names other client ports.
// Multicast: the group and port joined are those the SETUP answer names
// (the client fills in the SDP's group and the offered ports where it names
// none), and only a multicast group is joined. The group is joined on the
// box interface when RX_IFACE names one, and otherwise on the interface of
// the session's own RTSP connection (where the encoder is), never on every
// interface.
#include "stream/rtsp_live.h"

#include "librtsp/src/common/base64.h"
#include "librtsp/src/common/url.h"
#include "librtsp/src/rtp/rtp_sink.h"
#include "librtsp/src/rtp/rtp_socket.h"
#include "librtsp/src/rtsp/client/rtsp_client.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"
#include "librtsp/src/socket/socket_util.h"
#include "platform/host_net.h"
#include "platform/host_sched.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum { kUdp = 1, kTcp = 2, kMulticast = 3 };

// The box's network interface, which multicast joins are pinned to.
constexpr char kBoxInterface[] = "eth0";

// The port pair offered in one medium's SETUP, open until its answer.
struct OfferedPair {
    int sockets[2];
    uint16_t ports[2];
};

// H.265 parameter sets of the SDP, each behind its start code, in the order
// they are handed on.
struct ParamSetList {
    static constexpr int kMaxSets = 8;
    uint8_t bytes[2048];
    int offset[kMaxSets];
    int length[kMaxSets];
    int count;
    int used;
};

struct RTSP_CLIENT_APP_S {
    char* url;
    int rtspSocket;
    int paramPending;
    int transport;
    MAIN_RTSP_CALLBACK_S callbacks;
    RTSP_STREAM_INFO_S info;
    int reserved;
    rtsp_client_t* client;
    rtsp_client_tcp_transport_t* tcp;
    int videoRtp;
    int videoRtcp;
    int audioRtp;
    int audioRtcp;
    const sink_ops_t* sinkOps;
    void* sink;
    uint8_t sps[512];
    int spsLen;
    uint8_t pps[128];
    int ppsLen;
    ParamSetList h265Sets;
    OfferedPair offered[2]; // by medium number - 1 (unicast)
    // A keep-alive round was left unanswered, or answered with an error that
    // keeps the session, and that was told (once per session; sink thread).
    int keepaliveUnansweredTold;
    int keepaliveRefusedTold;
    // Why the keep-alive lost the session, "" while it has not (sink thread;
    // read by others once it has stopped).
    char keepaliveLost[128];
    // The client told the TEARDOWN's failure (the stopping thread alone).
    int teardownFailureTold;
};

const uint8_t kStartCode[4] = {0, 0, 0, 1};

const char kAnswerUnsent[] = "an answer to a request of the server's could not be written";

void close_socket(int* fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void destroy_sink(RTSP_CLIENT_APP_S* app)
{
    if (app->sink && app->sinkOps)
        app->sinkOps->destroy(app->sink);
    app->sink = nullptr;
}

void close_offered(OfferedPair* pair)
{
    close_socket(&pair->sockets[0]);
    close_socket(&pair->sockets[1]);
}

void close_media(RTSP_CLIENT_APP_S* app)
{
    close_socket(&app->videoRtp);
    close_socket(&app->videoRtcp);
    close_socket(&app->audioRtp);
    close_socket(&app->audioRtcp);
    for (OfferedPair& pair : app->offered)
        close_offered(&pair);
}

void release_media(RTSP_CLIENT_APP_S* app)
{
    destroy_sink(app);
    close_media(app);
}

void call_state(RTSP_CLIENT_APP_S* app, int state)
{
    if (app->callbacks.onState && app->callbacks.onState(&app->callbacks, state) != 0)
        printf("Function onState err!\n");
}

// Client handlers -----------------------------------------------------------

int RTSPCLIENT_onRtpPort(void* param, int media, rtsp_rtpport_t* port)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    memset(port, 0, sizeof(*port));
    if (app->transport == kTcp) {
        port->transport = RTSP_RTPPORT_TCP;
        port->rtp_channel = media == 1 ? 0 : 2;
        port->rtcp_channel = media == 1 ? 1 : 3;
        return 0;
    }
    if (app->transport == kUdp || app->transport == kMulticast) {
        if (media < 1 || media > 2)
            return -1;
        OfferedPair* pair = &app->offered[media - 1];
        close_offered(pair);
        if (rtp_socket_create(nullptr, pair->sockets, pair->ports) != 0)
            return -1;
        // Multicast arrives on the group's port that the answer names.
        if (app->transport == kMulticast)
            close_offered(pair);
        port->transport = RTSP_RTPPORT_UDP;
        port->multicast = app->transport == kMulticast ? 1 : 0;
        port->rtp_port = pair->ports[0];
        port->rtcp_port = pair->ports[1];
        return 0;
    }
    printf("Transport type(%d) err!\n", app->transport);
    return -1;
}

// The RTSP connection's peer, the only sender whose RTP is taken (unicast).
void server_address(int socket, char* out, size_t size)
{
    out[0] = '\0';
    struct sockaddr_in peer {};
    socklen_t len = sizeof(peer);
    if (getpeername(socket, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET)
        inet_ntop(AF_INET, &peer.sin_addr, out, static_cast<socklen_t>(size));
}

// The sender the SETUP answer names (its source=), as the sink takes it:
// `out` is empty without one; false for one that is no IPv4 address, which
// is not taken (the RTSP peer's media then is).
bool source_address(const char* source, char* out, size_t size)
{
    out[0] = '\0';
    if (!source || !*source)
        return true;
    struct in_addr a {};
    if (inet_pton(AF_INET, source, &a) != 1)
        return false;
    inet_ntop(AF_INET, &a, out, static_cast<socklen_t>(size));
    return true;
}

// The receive buffer a burst of RTP needs.
void size_receive_buffer(int fd)
{
    int size = RTP_SOCKET_RCVBUF;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        fprintf(stderr, "SO_RCVBUF failed: %s\n", strerror(errno));
}

// A UDP socket on the group's port, joined to the group on the interface the
// host layer picks for the session's connection `rtspSocket`. Other receivers
// of the same user on this host may take the group beside it, each its own
// copy; no one can take what is sent to the box's own address.
int multicast_socket(const char* group, int port, int rtspSocket)
{
    int fd = HOST_GroupSocket(kBoxInterface, group, static_cast<uint16_t>(port), rtspSocket);
    if (fd < 0) {
        printf("socket_multicast_join err!\n");
        printf("socket_udp_multicast_create err!\n");
        return -1;
    }
    size_receive_buffer(fd);
    return fd;
}

// Decodes one base64 parameter set behind a start code; an empty buffer when
// it does not fit.
int decode_parameter_set(const char* text, size_t n, uint8_t* out, size_t size)
{
    uint8_t tmp[BASE64_DECODED_MAX(512)];
    if (n > 512)
        return 0;
    size_t got = base64_decode_rtsp(tmp, text, n);
    if (got + sizeof(kStartCode) > size) {
        printf("parameter set of %zu bytes skipped\n", got);
        return 0;
    }
    memcpy(out, kStartCode, sizeof(kStartCode));
    memcpy(out + sizeof(kStartCode), tmp, got);
    return static_cast<int>(got + sizeof(kStartCode));
}

// The H.265 lists ("vps,...,sps,...,pps,...") decoded one set after the
// other; a set that does not fit is left out (and said so).
void take_h265_sets(ParamSetList* list, const char* text)
{
    for (const char* p = text; p && *p;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (n > 0 && list->count < ParamSetList::kMaxSets) {
            int len = decode_parameter_set(p, n, list->bytes + list->used, sizeof(list->bytes) - list->used);
            if (len > static_cast<int>(sizeof(kStartCode))) {
                list->offset[list->count] = list->used;
                list->length[list->count] = len;
                list->count++;
                list->used += len;
            }
        } else if (n > 0) {
            printf("parameter set beyond %d skipped\n", ParamSetList::kMaxSets);
        }
        p = comma ? comma + 1 : nullptr;
    }
}

bool audio_code(int payload, uint32_t* code, uint32_t* samples)
{
    switch (payload) {
    case 0:
        *code = RTSP_AUDIO_G711U;
        *samples = 320;
        return true;
    case 8:
        *code = RTSP_AUDIO_G711A;
        *samples = 320;
        return true;
    case 23:
        *code = RTSP_AUDIO_G726;
        *samples = 320;
        return true;
    case 97:
        *code = RTSP_AUDIO_AAC;
        *samples = 1024;
        return true;
    case 108:
        *code = RTSP_AUDIO_PCM;
        *samples = 1024;
        return true;
    default:
        return false;
    }
}

bool setup_entry(RTSP_CLIENT_APP_S* app, const rtsp_stream_desc_t* d, sink_udp_param_t* udp, sink_tcp_param_t* tcp)
{
    bool video = d->kind == RTSP_MEDIA_VIDEO;
    if (app->transport == kUdp) {
        // The pair offered for this medium; the client made sure the answer
        // names its ports.
        OfferedPair* pair = nullptr;
        for (OfferedPair& p : app->offered) {
            if (p.sockets[0] >= 0 && p.ports[0] == d->client_rtp && p.ports[1] == d->client_rtcp)
                pair = &p;
        }
        if (!pair) {
            printf("client_port %d-%d not offered\n", d->client_rtp, d->client_rtcp);
            return false;
        }
        if (d->source && *d->source)
            snprintf(udp->source, sizeof(udp->source), "%.31s", d->source);
        sink_udp_media_param_t* part = video ? &udp->video : &udp->audio;
        *part = {1, d->payload, pair->sockets[0], pair->sockets[1], {d->server_rtp, d->server_rtcp}, {}};
        if (!source_address(d->source, part->sender, sizeof(part->sender)))
            printf("source %.64s is no address: media taken from the server\n", d->source);
        int* slot = video ? &app->videoRtp : &app->audioRtp;
        int* slot2 = video ? &app->videoRtcp : &app->audioRtcp;
        close_socket(slot);
        close_socket(slot2);
        *slot = pair->sockets[0];
        *slot2 = pair->sockets[1];
        pair->sockets[0] = pair->sockets[1] = -1;
    } else if (app->transport == kTcp) {
        sink_tcp_media_param_t* part = video ? &tcp->video : &tcp->audio;
        *part = {1, d->payload, d->rtp_channel, d->rtcp_channel};
    } else {
        if (!d->destination || !*d->destination) {
            printf("multicast ip null\n");
            return false;
        }
        if (!rtsp_ipv4_group(d->destination)) {
            printf("multicast ip %s refused\n", d->destination);
            return false;
        }
        int fd = multicast_socket(d->destination, d->server_rtp, app->rtspSocket);
        if (fd < 0)
            return false;
        printf("multicast %s:%d joined\n", d->destination, d->server_rtp);
        snprintf(udp->group, sizeof(udp->group), "%s", d->destination);
        sink_udp_media_param_t* part = video ? &udp->video : &udp->audio;
        *part = {1, d->payload, fd, -1, {d->server_rtp, d->server_rtcp}, {}};
        int* slot = video ? &app->videoRtp : &app->audioRtp;
        close_socket(slot);
        *slot = fd;
    }
    RTSP_STREAM_INFO_S* info = &app->info;
    if (video) {
        const char* comma = d->sprop ? strchr(d->sprop, ',') : nullptr;
        if (d->payload == 98) {
            app->h265Sets = {};
            take_h265_sets(&app->h265Sets, d->sprop);
        } else if (comma) {
            app->spsLen =
                decode_parameter_set(d->sprop, static_cast<size_t>(comma - d->sprop), app->sps, sizeof(app->sps));
            app->ppsLen = decode_parameter_set(comma + 1, strlen(comma + 1), app->pps, sizeof(app->pps));
        }
        info->u32Width = 1920;
        info->u32Height = 1080;
        info->u32FrameRate = 30;
        info->u32VideoBufSize = 4096;
        info->u32Reserved13 = 0;
        info->u32Reserved14 = 0;
        if (d->payload != 96 && d->payload != 98) {
            printf("onvideo payload(%d) err\n", d->payload);
            return false;
        }
        info->u32VideoPayload = static_cast<uint32_t>(d->payload);
    } else {
        info->u32ChnCnt = 2;
        info->u32Reserved3 = 0;
        info->u32Reserved4 = 0;
        info->u32BitWidth = 16;
        info->u32AudioBufSize = 65536;
        uint32_t code, samples;
        if (!audio_code(d->payload, &code, &samples)) {
            printf("onaudio payload(%d) err\n", d->payload);
            return false;
        }
        info->u32SampleRate = static_cast<uint32_t>(d->rate);
        info->u32PtNumPerFrm = samples;
        info->u32AudioType = code;
    }
    return true;
}

void RTSPCLIENT_onVideo(void* param, int payload, uint8_t header, const uint8_t* frame, int length, uint64_t timestamp);
void RTSPCLIENT_onAudio(void* param, int payload, const uint8_t* frame, int length, uint64_t timestamp);
void RTSPCLIENT_onSinkState(void* param, int code);

int RTSPCLIENT_onKeepAlive(void* param, int withinMs);
int RTSPCLIENT_onConnection(void* param);

const rtp_sink_callback_t kSinkCallbacks = {RTSPCLIENT_onVideo, RTSPCLIENT_onAudio, RTSPCLIENT_onSinkState,
                                            RTSPCLIENT_onKeepAlive, RTSPCLIENT_onConnection};

int RTSPCLIENT_onSetup(void* param, const rtsp_stream_desc_t* streams, int count)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    if (count > 2) {
        printf("count(%d) err!\n", count);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        int want = app->transport == kTcp ? 2 : 1;
        int wantMulticast = app->transport == kMulticast ? 1 : 0;
        if (app->transport < kUdp || app->transport > kMulticast) {
            printf("Transport type(%d) err!\n", app->transport);
            return -1;
        }
        if (streams[i].transport != want || streams[i].multicast != wantMulticast) {
            printf("multicast(%d)/transport(%d) err!\n", streams[i].multicast, streams[i].transport);
            return -1;
        }
    }
    sink_udp_param_t udp{};
    sink_tcp_param_t tcp{};
    udp.rtsp_socket = app->rtspSocket;
    tcp.rtsp_socket = app->rtspSocket;
    udp.keepalive_ms = tcp.keepalive_ms = rtsp_client_keepalive_ms(app->client);
    udp.video.rtp_socket = udp.video.rtcp_socket = -1;
    udp.audio.rtp_socket = udp.audio.rtcp_socket = -1;
    if (app->transport == kUdp)
        server_address(app->rtspSocket, udp.server, sizeof(udp.server));
    for (int i = 0; i < count; i++) {
        if (!setup_entry(app, &streams[i], &udp, &tcp)) {
            close_media(app);
            return -1;
        }
    }
    if (count == 0) {
        printf("Transport (tcp udp) err!\n");
        return -1;
    }
    app->sinkOps = app->transport == kTcp ? sink_tcp_get_ops() : sink_udp_get_ops();
    if (!app->sink) {
        app->sink =
            app->sinkOps->create(app->transport == kTcp ? static_cast<const void*>(&tcp) : &udp, &kSinkCallbacks, app);
        if (!app->sink) {
            printf("create sink err!\n");
            close_media(app);
            return -1;
        }
        if (app->sinkOps->start(app->sink) != 0) {
            printf("start sink err!\n");
            release_media(app);
            return -1;
        }
    }
    return 0;
}

int RTSPCLIENT_onPlay(void* param, const uint64_t*, const uint64_t*, const double*, const rtsp_rtpinfo_entry_t*, int)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    if (!app->sink)
        return 0;
    if (app->callbacks.onStreamInfo && app->callbacks.onStreamInfo(&app->callbacks, &app->info) != 0) {
        printf("Function onStreamInfo err!\n");
        release_media(app);
        return -1;
    }
    // In UDP mode nothing but the transport reads the connection from here
    // on: the sink's thread hands it what comes (RTSPCLIENT_onConnection).
    if (app->transport != kTcp)
        rtsp_client_tcp_transport_sole_reader(app->tcp);
    if (app->sinkOps->play(app->sink) != 0) {
        printf("play sink err!\n");
        release_media(app);
        return -1;
    }
    return 0;
}

int RTSPCLIENT_onTeardown(void* param, int, rtsp_parser_t*)
{
    release_media(static_cast<RTSP_CLIENT_APP_S*>(param));
    return 0;
}

int RTSPCLIENT_onPause(void* param)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    if (!app->sink || app->sinkOps->pause(app->sink) != 0) {
        printf("pause sink err!\n");
        return -1;
    }
    return 0;
}

int RTSPCLIENT_onError(void* param, int code)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    printf("code %d\n", code);
    // The keep-alive lost the session: the server no longer knows it (454),
    // unless the keep-alive said otherwise before. The application may ask
    // why (RTSPCLIENT_LiveStreamEnded) as soon as it hears of the error.
    if (code == RTSP_ERROR_KEEPALIVE && !app->keepaliveLost[0]) {
        char reason[64];
        const int status = rtsp_client_last_answer(app->client, reason, sizeof(reason));
        snprintf(app->keepaliveLost, sizeof(app->keepaliveLost), "the keep-alive %s was answered %d %s",
                 rtsp_client_keepalive_method(app->client), status, reason);
    }
    if (code == RTSP_ERROR_TEARDOWN)
        app->teardownFailureTold = 1;
    if (code >= 6 && code <= 8)
        release_media(app);
    if ((code >= 4 && code <= 8) || code == RTSP_ERROR_KEEPALIVE)
        call_state(app, RTSP_STATE_ERROR);
    return 0;
}

int RTSPCLIENT_onAuthenticate(void* param, char* user, char* password)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    if (app->callbacks.onCredentials)
        return app->callbacks.onCredentials(&app->callbacks, user, password);
    return 0;
}

const rtsp_client_hooks_t kClientHooks = {rtsp_client_tcp_transport_request,
                                          RTSPCLIENT_onRtpPort,
                                          RTSPCLIENT_onSetup,
                                          RTSPCLIENT_onAuthenticate,
                                          RTSPCLIENT_onTeardown,
                                          RTSPCLIENT_onPlay,
                                          RTSPCLIENT_onPause,
                                          RTSPCLIENT_onError};

// Sink callbacks --------------------------------------------------------------

// On the sink's thread, while the session plays. Its answer is awaited
// `withinMs` at most. Only a session the server no longer knows (454) or an
// ended connection fails it, which reaches onError and ends the session; a
// round left unanswered or answered with an error is told once per session
// and the session goes on: if the server has hung, its media stops too, and
// the sink's silence rule ends the session.
int RTSPCLIENT_onKeepAlive(void* param, int withinMs)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    rtsp_client_tcp_transport_answer_by(app->tcp, socket_clock_ms() + static_cast<uint64_t>(withinMs));
    const int r = rtsp_client_keepalive(app->client);
    rtsp_client_tcp_transport_answer_by(app->tcp, 0);
    switch (r) {
    case RTSP_OK:
        return RTSP_OK;
    case RTSP_KEEPALIVE_UNANSWERED:
        if (rtsp_client_tcp_transport_ended(app->tcp)) {
            printf("keep-alive: the RTSP connection has ended\n");
            snprintf(app->keepaliveLost, sizeof(app->keepaliveLost), "%s",
                     rtsp_client_tcp_transport_answer_unsent(app->tcp) ? kAnswerUnsent
                     : rtsp_client_tcp_transport_out_of_step(app->tcp)
                         ? "the keep-alive found the RTSP connection out of step"
                         : "the keep-alive found the RTSP connection closed");
            RTSPCLIENT_onError(app, RTSP_ERROR_KEEPALIVE);
            return RTSP_ERROR;
        }
        if (!app->keepaliveUnansweredTold) {
            app->keepaliveUnansweredTold = 1;
            printf("keep-alive: no answer in time; the session goes on while its media flows\n");
        }
        return RTSP_OK;
    case RTSP_KEEPALIVE_REFUSED:
        if (!app->keepaliveRefusedTold) {
            app->keepaliveRefusedTold = 1;
            char reason[64];
            const int status = rtsp_client_last_answer(app->client, reason, sizeof(reason));
            printf("keep-alive: answered %d %s; the session goes on while its media flows\n", status, reason);
        }
        return RTSP_OK;
    default:
        // A 454 was told (RTSPCLIENT_onError) with the request and its answer.
        if (!app->keepaliveLost[0])
            snprintf(app->keepaliveLost, sizeof(app->keepaliveLost), "the keep-alive failed");
        return RTSP_ERROR;
    }
}

// UDP mode, on the sink's thread while the session plays: what the server
// sent on the RTSP connection between two keep-alives, its requests
// answered. An ended connection is no longer watched, and its cause goes to
// the sink: the session plays on while its media flows (the next
// keep-alive, where it has one, finds the end), and the next span of
// silence ends it for that cause.
int RTSPCLIENT_onConnection(void* param)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    if (rtsp_client_tcp_transport_serve(app->tcp) == RTSP_OK)
        return RTP_SINK_PLAYING;
    return rtsp_client_tcp_transport_answer_unsent(app->tcp) ? RTP_SINK_END_ANSWER_UNSENT
           : rtsp_client_tcp_transport_out_of_step(app->tcp) ? RTP_SINK_END_OUT_OF_STEP
                                                             : RTP_SINK_END_CLOSED;
}

// A frame the transport read while a request waited for its answer: during a
// keep-alive in TCP mode it belongs to the playing session's sink, which
// takes it only then.
void RTSPCLIENT_onInterleaved(void* param, int channel, const void* payload, size_t length)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    if (app->transport == kTcp && app->sink)
        rtp_sink_tcp_frame(app->sink, channel, payload, length);
}

void RTSPCLIENT_onSinkState(void* param, int code)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    switch (code) {
    case RTP_SINK_WAIT_FAILED:
        call_state(app, RTSP_STATE_WAIT_FAILED);
        break;
    case RTP_SINK_NO_DATA:
        call_state(app, RTSP_STATE_NO_DATA);
        break;
    case RTP_SINK_VIDEO_LOSS:
        call_state(app, RTSP_STATE_VIDEO_LOSS);
        break;
    default:
        break;
    }
}

void send_video(RTSP_CLIENT_APP_S* app, const uint8_t* data, int length, uint64_t timestamp, int payload, int key,
                int type)
{
    RTSP_VIDEO_FRAME_S f{};
    f.pu8Data = const_cast<uint8_t*>(data);
    f.u32Len = static_cast<uint32_t>(length);
    f.u64Pts = timestamp;
    f.bKeyFrame = static_cast<uint32_t>(key);
    f.u32PayloadType = static_cast<uint32_t>(payload);
    f.enNaluType = static_cast<uint32_t>(type);
    app->callbacks.onVideoStream(&app->callbacks, &f);
}

// H.265 NAL unit types handed on with their own number; any other is 40.
bool h265_type_kept(int t)
{
    return t == 1 || t == 2 || (t >= 16 && t <= 21) || t == 32 || t == 33 || t == 34 || t == 39;
}

// The parameter sets of the SDP, in front of the first key unit.
void send_parameter_sets(RTSP_CLIENT_APP_S* app, int payload, uint64_t timestamp)
{
    if (payload == 96) {
        send_video(app, app->sps, app->spsLen, timestamp, payload, 0, 7);
        send_video(app, app->pps, app->ppsLen, timestamp, payload, 0, 8);
        return;
    }
    const ParamSetList& l = app->h265Sets;
    for (int i = 0; i < l.count; i++) {
        const uint8_t* set = l.bytes + l.offset[i];
        int t = (set[sizeof(kStartCode)] >> 1) & 0x3F;
        send_video(app, set, l.length[i], timestamp, payload, 0, h265_type_kept(t) ? t : 40);
    }
}

void RTSPCLIENT_onVideo(void* param, int payload, uint8_t header, const uint8_t* frame, int length, uint64_t timestamp)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    int type, key = 0;
    if (payload == 96) {
        int t = header & 0x1F;
        type = (t == 0 || t == 1 || t == 6 || t == 7 || t == 8 || t == 5 || t == 2) ? t : 9;
        key = (t == 5 || t == 2) ? 1 : 0;
    } else if (payload == 98) {
        int t = (header >> 1) & 0x3F;
        // Every random-access picture is a key unit: BLA (16-18), IDR (19,
        // 20; encoders without leading pictures send 20) and CRA (21, all an
        // open-GOP encoder sends).
        type = h265_type_kept(t) ? t : 40;
        key = (t >= 16 && t <= 21) ? 1 : 0;
    } else {
        printf("onvideo payload(%d) err\n", payload);
        return;
    }
    if (key && app->paramPending) {
        if (app->callbacks.onVideoStream)
            send_parameter_sets(app, payload, timestamp);
        app->paramPending = 0;
    }
    if (app->callbacks.onVideoStream)
        send_video(app, frame, length, timestamp, payload, key, type);
}

uint8_t sampling_index(uint32_t rate)
{
    switch (rate) {
    case 8000:
        return 11;
    case 11025:
        return 10;
    case 16000:
        return 8;
    case 22050:
        return 7;
    case 24000:
        return 6;
    case 32000:
        return 5;
    case 44100:
        return 4;
    default:
        return 3;
    }
}

void RTSPCLIENT_onAudio(void* param, int payload, const uint8_t* frame, int length, uint64_t timestamp)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(param);
    uint32_t code, samples;
    if (!audio_code(payload, &code, &samples)) {
        printf("onaudio payload(%d) err\n", payload);
        return;
    }
    // The frame is the sink's own buffer, handed over for this call.
    auto* data = const_cast<uint8_t*>(frame);
    if (payload == 97 && length >= 3)
        data[2] = static_cast<uint8_t>((data[2] & ~0x3C) | (sampling_index(app->info.u32SampleRate) << 2));
    if (!app->callbacks.onAudioStream)
        return;
    RTSP_AUDIO_FRAME_S f{};
    f.pu8DataPtr = data;
    f.u32DataLen = static_cast<uint32_t>(length);
    f.u64Pts = timestamp;
    f.u32AudioType = code;
    app->callbacks.onAudioStream(&app->callbacks, &f);
}

void free_app(RTSP_CLIENT_APP_S* app)
{
    release_media(app);
    free(app->url);
    free(app);
}

} // namespace

int socket_udp_bind(uint16_t port)
{
    int fd = HOST_ListenSocket(kBoxInterface, SOCK_DGRAM, port);
    if (fd >= 0)
        size_receive_buffer(fd);
    return fd;
}

int RTSPCLIENT_LiveStreamLoss(void* handle, RTSP_LOSS_STATS_S* pstStats)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(handle);
    rtp_unpack_stats_t st{};
    if (!app || !pstStats || !app->sink || rtp_sink_get_video_stats(app->sink, &st) != RTSP_OK)
        return -1;
    *pstStats = {st.lost_packets, st.loss_runs, st.lost_units};
    return 0;
}

int RTSPCLIENT_LiveStreamAnswer(void* handle, char* reason, size_t size)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(handle);
    if (reason && size > 0)
        reason[0] = '\0';
    return app && app->client ? rtsp_client_last_answer(app->client, reason, size) : 0;
}

int RTSPCLIENT_LiveStreamEnded(void* handle, char* why, size_t size)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(handle);
    if (why && size > 0)
        why[0] = '\0';
    int cause = app && app->sink ? rtp_sink_end_cause(app->sink) : RTP_SINK_PLAYING;
    // Told before the sink ends the session (a 454 reaches onState first).
    if (cause == RTP_SINK_PLAYING && app && app->keepaliveLost[0])
        cause = RTP_SINK_END_KEEPALIVE;
    const char* text = "";
    switch (cause) {
    case RTP_SINK_PLAYING:
        return 0;
    case RTP_SINK_END_CLOSED:
        text = "the server closed the RTSP connection";
        break;
    case RTP_SINK_END_OUT_OF_STEP:
        text = "the RTSP connection fell out of step (bytes that begin no frame or message)";
        break;
    case RTP_SINK_END_READ_FAILED:
        text = "reading the RTSP connection failed";
        break;
    case RTP_SINK_END_ANSWER_UNSENT:
        text = kAnswerUnsent;
        break;
    default:
        text = app->keepaliveLost[0] ? app->keepaliveLost : "the keep-alive failed";
        break;
    }
    if (why && size > 0)
        snprintf(why, size, "%s", text);
    return cause;
}

int RTSPCLIENT_LiveStreamStart(void** handle, const char* url, int transport, int reserved,
                               const MAIN_RTSP_CALLBACK_S* callbacks)
{
    if (!url || transport > 4 || !handle) {
        printf("RTSPCLIENT_LiveStreamStart param err!\n");
        return -1;
    }
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(calloc(1, sizeof(RTSP_CLIENT_APP_S)));
    if (!app) {
        printf("malloc(RTSP_CLIENT_APP_S) err!\n");
        return -1;
    }
    app->url = strdup(url);
    app->rtspSocket = -1;
    app->paramPending = 1;
    app->videoRtp = app->videoRtcp = app->audioRtp = app->audioRtcp = -1;
    for (OfferedPair& pair : app->offered)
        pair.sockets[0] = pair.sockets[1] = -1;
    app->transport = transport;
    app->reserved = reserved;
    if (callbacks)
        app->callbacks = *callbacks;
    app->callbacks.pOwner = app;
    if (!app->url) {
        free(app);
        printf("malloc(RTSP_CLIENT_APP_S) err!\n");
        return -1;
    }
    rtp_sink_set_realtime(HOST_RealtimeThreads() ? 1 : 0);

    app->tcp = rtsp_client_tcp_transport_create(RTSPCLIENT_onInterleaved, app);
    if (!app->tcp) {
        printf("rtsp_client_tcp_transport_create err!\n");
        free_app(app);
        return -1;
    }
    app->rtspSocket = rtsp_client_tcp_transport_connect(app->tcp, url);
    if (app->rtspSocket < 0) {
        char masked[512];
        uri_mask_userinfo(url, masked, sizeof(masked));
        printf("connect url(%s) err!\n", masked);
        rtsp_client_tcp_transport_destroy(app->tcp);
        free_app(app);
        return -1;
    }
    app->client = rtsp_client_create(&kClientHooks, app->tcp, app);
    bool ok = app->client != nullptr;
    if (!ok)
        printf("rtsp_client_create err!\n");
    if (ok && rtsp_client_open(app->client, url) != 0) {
        printf("rtsp_client_open err!\n");
        ok = false;
    } else if (ok && rtsp_client_play(app->client, nullptr, nullptr) != 0) {
        printf("rtsp_client_play err!\n");
        ok = false;
    }
    if (!ok) {
        // The sink must not read the connection while TEARDOWN waits for its answer.
        if (app->sink && app->sinkOps)
            app->sinkOps->stop(app->sink);
        if (app->client) {
            rtsp_client_close(app->client);
            rtsp_client_destroy(app->client);
        }
        rtsp_client_tcp_transport_disconnect(app->tcp);
        rtsp_client_tcp_transport_destroy(app->tcp);
        free_app(app);
        return -1;
    }
    *handle = app;
    return 0;
}

int RTSPCLIENT_LiveStreamStop(void* handle)
{
    auto* app = static_cast<RTSP_CLIENT_APP_S*>(handle);
    if (!app)
        return 0;
    // The sink's thread may be reading the connection in a keep-alive (or,
    // in UDP mode, taking the server's requests) held by a frame or message
    // that trickles: it has the transport's finish time from here on, so that
    // the stop is not held past the TEARDOWN's own deadline.
    rtsp_client_tcp_transport_stopping(app->tcp);
    if (app->sink && app->sinkOps->stop(app->sink) != 0)
        printf("pause sink err!\n");
    // A connection that has ended, or that the sink gave up (out of step, an
    // answer written in part), carries nothing more: the TEARDOWN is not
    // written (behind half a message it would be read as its rest, and on a
    // reset connection the send fails without a word), and it fails as one
    // whose answer never came, which the application is told.
    const int ended = app->sink ? rtp_sink_end_cause(app->sink) : RTP_SINK_PLAYING;
    if ((ended != RTP_SINK_PLAYING && ended != RTP_SINK_END_KEEPALIVE) || rtsp_client_tcp_transport_ended(app->tcp))
        rtsp_client_tcp_transport_give_up(app->tcp);
    // A TEARDOWN that failed without a word from the client (its answer cut
    // off by a frame that stalls at the stop) failed all the same: the
    // application hears of it as of any other.
    if (rtsp_client_close(app->client) != 0) {
        printf("rtsp_client_close err!\n");
        if (!app->teardownFailureTold)
            call_state(app, RTSP_STATE_ERROR);
    }
    int r = rtsp_client_tcp_transport_disconnect(app->tcp);
    r |= rtsp_client_tcp_transport_destroy(app->tcp);
    r |= rtsp_client_destroy(app->client);
    if (r != 0)
        printf("rtsp_client_tcp_transport_destroy err!\n");
    free_app(app);
    return 0;
}

// RTSP 1.0 client: DESCRIBE, SETUP of at most one video and one audio medium,
// PLAY, the session's keep-alive and TEARDOWN. It owns no socket and no
// thread: every request leaves through the send_request hook and every
// outcome comes back through the other hooks, on the thread of the call. The
// calls come from one thread at a time (open and play from one, the
// keep-alive then from the receive thread while the session plays, close
// after that thread has ended).
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstddef>
#include <cstdint>

struct rtsp_client_t;
struct rtsp_parser_t;

// Receives (client, RTSP_OK with a complete answer or RTSP_ERROR with none,
// parser).
typedef int (*rtsp_reply_handler_t)(rtsp_client_t* client, int code, rtsp_parser_t* parser);

enum { RTSP_RTPPORT_UDP = 1, RTSP_RTPPORT_TCP = 2 };

struct rtsp_rtpport_t {
    int transport;
    int multicast;
    int rtp_port;
    int rtcp_port;
    int rtp_channel;
    int rtcp_channel;
};

enum { RTSP_MEDIA_VIDEO = 1, RTSP_MEDIA_AUDIO = 2 };

struct rtsp_stream_desc_t {
    int kind;
    int payload;
    int rate;
    int transport;
    int multicast;
    int client_rtp;
    int client_rtcp;
    int server_rtp; // multicast: the group's RTP port
    int server_rtcp;
    const char* destination;
    const char* source;
    int ttl;
    int rtp_channel;
    int rtcp_channel;
    const char* sprop; // video: the parameter-set text
};

struct rtsp_rtpinfo_entry_t {
    const char* url;
    uint32_t seq;
    uint32_t rtptime;
};

struct rtsp_client_hooks_t {
    int (*send_request)(void* transport, const char* uri, const char* request, size_t length, rtsp_client_t* client,
                        rtsp_reply_handler_t handler);
    int (*choose_transport)(void* param, int media, rtsp_rtpport_t* port);
    int (*setup_done)(void* param, const rtsp_stream_desc_t* streams, int count);
    int (*get_credentials)(void* param, char* user, char* password);
    int (*teardown_done)(void* param, int code, rtsp_parser_t* parser);
    int (*play_done)(void* param, const uint64_t* start, const uint64_t* end, const double* scale,
                     const rtsp_rtpinfo_entry_t* entries, int count);
    int (*pause_done)(void* param);
    int (*report_error)(void* param, int code);
};

enum { RTSP_CREDENTIAL_SIZE = 128 };

enum {
    RTSP_ERROR_DESCRIBE = 4,
    RTSP_ERROR_SETUP = 5,
    RTSP_ERROR_PLAY = 6,
    RTSP_ERROR_TEARDOWN = 8,
    RTSP_ERROR_KEEPALIVE = 9,
};

enum { RTSP_INIT = 1, RTSP_DESCRIBE = 2, RTSP_SETUP = 3, RTSP_PLAY = 4, RTSP_TEARDWON = 6 };

rtsp_client_t* rtsp_client_create(const rtsp_client_hooks_t* hooks, void* transport, void* param);
int rtsp_client_open(rtsp_client_t* client, const char* url);
int rtsp_client_play(rtsp_client_t* client, const uint64_t* startMs, const float* speed);
int rtsp_client_close(rtsp_client_t* client);
int rtsp_client_destroy(rtsp_client_t* client);
int rtsp_client_media_count(rtsp_client_t* client);

// How often the playing session must be kept alive: half the time-out the
// server announced in its SETUP answers (the shortest), in milliseconds; 0
// when it announced none, and then nothing is sent.
int rtsp_client_keepalive_ms(const rtsp_client_t* client);
// One keep-alive of the playing session: GET_PARAMETER with its Session
// header and no body; a server that answers it with an error (4xx or 5xx)
// other than 454 gets OPTIONS at once and in every later round of the
// session. RTSP_OK on a 200 answer; RTSP_ERROR on 454 Session Not Found,
// reported as RTSP_ERROR_KEEPALIVE: the session is lost;
// RTSP_KEEPALIVE_REFUSED on any other answer (an error answer to OPTIONS)
// and RTSP_KEEPALIVE_UNANSWERED when no answer came (late, lost, or the
// connection ended: the caller, who owns the connection, tells these
// apart): neither is reported, and the session may well go on.
int rtsp_client_keepalive(rtsp_client_t* client);
// The method of the session's keep-alive: "GET_PARAMETER", or "OPTIONS"
// once the server answered that with an error.
const char* rtsp_client_keepalive_method(const rtsp_client_t* client);

// The status of the server's last answer, 0 when none has come, with its
// reason copied into `reason` (cut to fit; may be none).
int rtsp_client_last_answer(const rtsp_client_t* client, char* reason, size_t size);

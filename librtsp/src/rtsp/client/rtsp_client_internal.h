// The client record and the routines the client's source files share.
// Everything here runs on the caller's thread; nothing is locked.
#pragma once

#include "librtsp/src/rtsp/client/rtsp_client.h"
#include "librtsp/src/rtsp/rtsp_header.h"
#include "librtsp/src/rtsp/rtsp_parser.h"
#include "librtsp/src/rtsp/sdp.h"

#include <cstdarg>

enum { RTSP_URI_SIZE = 256, RTSP_SESSION_MAX = 128, RTSP_INLINE_MEDIA = 5, RTSP_MAX_FORMATS = 3 };

// The parameter sets of a video format, as comma-separated base64: H.264's
// sprop-parameter-sets (at most 511 characters), H.265's sprop-vps,
// sprop-sps and sprop-pps joined in that order.
enum { RTSP_SPROP_SIZE = 3 * SDP_H265_SPROP_SIZE };

struct rtsp_format_t {
    int payload;
    int rate;
    char encoding[32];
    char sprop[RTSP_SPROP_SIZE];
};

enum { RTSP_GROUP_SIZE = 46 };

struct rtsp_media_t {
    char uri[RTSP_URI_SIZE];
    char session[RTSP_SESSION_MAX + 1];
    rtsp_header_transport_t transport;
    int format_count;
    rtsp_format_t formats[RTSP_MAX_FORMATS];
    // The multicast group the SDP names for the medium (its own c= line or
    // the session's), empty when it names none, and the port of its m= line
    // (0: none). A multicast SETUP offers that port and the next; the group
    // stands for a SETUP answer that names none.
    char group[RTSP_GROUP_SIZE];
    int sdp_port;
};

enum { RTSP_AUTH_BASIC = 1, RTSP_AUTH_DIGEST = 2 };

struct rtsp_client_t {
    rtsp_client_hooks_t hooks;
    void* transport;
    void* param;
    int status;
    int progress;
    char user[RTSP_CREDENTIAL_SIZE];
    char password[RTSP_CREDENTIAL_SIZE];
    int auth_known;
    int auth_scheme;
    char realm[128];
    char nonce[128];
    int auth_tries;
    unsigned cseq;
    char session[RTSP_SESSION_MAX + 1];
    int timeout_s; // the shortest session time-out a SETUP answer announced; 0: none
    // The server refused GET_PARAMETER: the session is kept with OPTIONS.
    int keepalive_options;
    // What the current keep-alive round came to (rtsp_client_keepalive).
    int keepalive_result;
    int media_count;
    rtsp_media_t media[RTSP_INLINE_MEDIA];
    rtsp_media_t* media_extra;
    int aggregate;
    int play_per_media;
    int reported;
    char aggregate_uri[RTSP_URI_SIZE];
    char range[64];
    char speed[32];
    char req[1024];
    char url[RTSP_URI_SIZE];
    char content_base[RTSP_URI_SIZE];
    char content_location[RTSP_URI_SIZE];
    // The server's last answer: its status (0 before any) and reason.
    int answer_status;
    char answer_reason[RTSP_PARSER_MAX_REASON + 1];
};

rtsp_media_t* rtsp_client_media(rtsp_client_t* client, int index);

// Notes the status and reason of an answer (every reply handler, first thing).
void rtsp_client_answer(rtsp_client_t* client, const rtsp_parser_t* parser);

// Calls report_error once per exchange.
void rtsp_client_report(rtsp_client_t* client, int code);

// The User-Agent of every request.
inline constexpr char RTSP_USER_AGENT[] = "RTSP Lib";

// Room for "Authorization: <value>\r\n" with a value of at most 511 characters.
enum { RTSP_AUTH_LINE_SIZE = 600 };
static_assert(RTSP_AUTH_LINE_SIZE >= sizeof("Authorization: \r\n") + 511, "the longest Authorization line fits");

// Writes the request into the request buffer and hands it to send_request
// for `uri`, with `handler` for the answer: RTSP_ERROR when it does not fit
// the buffer, else what send_request gives.
int rtsp_client_request(rtsp_client_t* client, const char* uri, rtsp_reply_handler_t handler, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// "Authorization: <value>\r\n" for the method and URI once a scheme is
// known, "" before; false when the value cannot be built.
bool rtsp_client_auth_line(rtsp_client_t* client, const char* method, const char* uri, char* out, size_t size);

// Authentication (reading the challenge, writing the value).
int rtsp_client_www_authenticate(rtsp_client_t* client, rtsp_parser_t* parser);
int rtsp_client_authorization(rtsp_client_t* client, const char* method, const char* uri, char* out, size_t size);

// Media from the SDP: RTSP_OK, or RTSP_ERROR when the media cannot be taken.
int rtsp_client_sdp(rtsp_client_t* client, const sdp_t* sdp);

int rtsp_client_setup(rtsp_client_t* client);
int rtsp_client_describe(rtsp_client_t* client);

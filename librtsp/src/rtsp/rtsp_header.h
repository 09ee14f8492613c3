// Readers of the RTSP headers Transport, Range, RTP-Info and Session. Re-entrant; a
// parse that fails part-way leaves the fields it already set.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstdint>

enum { RTSP_TRANSPORT_RTP_UDP = 1, RTSP_TRANSPORT_RTP_TCP = 2, RTSP_TRANSPORT_RAW = 3 };
enum { RTSP_TRANSPORT_PLAY = 1, RTSP_TRANSPORT_RECORD = 2 };

struct rtsp_header_transport_t {
    int transport;
    int multicast;
    char destination[65];
    char source[65];
    int layers;
    int mode;
    int append;
    int interleaved[2];
    uint16_t client_port[2];
    int ttl;
    uint16_t port[2]; // server ports (unicast) or multicast ports
    uint32_t ssrc;
};

int rtsp_header_transport(const char* value, rtsp_header_transport_t* record);

enum { RTSP_RANGE_SMPTE = 1, RTSP_RANGE_SMPTE_25 = 2, RTSP_RANGE_NPT = 3, RTSP_RANGE_CLOCK = 4 };
enum { RTSP_RANGE_TIME_NORMAL = 1, RTSP_RANGE_TIME_NOW = 2, RTSP_RANGE_TIME_NONE = 3 };

struct rtsp_header_range_t {
    int type;
    int from_value;
    int to_value;
    uint64_t from;
    uint64_t to;
};

int rtsp_header_range(const char* value, rtsp_header_range_t* record);

struct rtsp_header_rtp_info_t {
    char url[256];
    uint64_t seq;
    uint64_t rtptime;
};

int rtsp_header_rtp_info(const char* entry, rtsp_header_rtp_info_t* record);

// The time-out a Session header announces ("<id>;timeout=<seconds>", RFC
// 2326 12.37) in seconds, at most RTSP_SESSION_TIMEOUT_MAX; 0 when it names
// none or one that cannot be read.
enum { RTSP_SESSION_TIMEOUT_MAX = 86400 };
int rtsp_header_session_timeout(const char* value);

// Results of the library's operations. Most give RTSP_OK or RTSP_ERROR; the
// few that give a further result which their callers tell apart name it here.
// The numbers are the ones the callers have always seen.
#pragma once

enum {
    RTSP_OK = 0,
    RTSP_ERROR = -1,
    // rtsp_parser_input: the message is not complete yet; feed more bytes.
    RTSP_PARSER_MORE = 1,
    // rtsp_parser_input: memory ran out (the number of ENOMEM).
    RTSP_PARSER_NO_MEMORY = 12,
    // rtsp_get_header: no header at that index (the number of EINVAL).
    RTSP_PARSER_BAD_INDEX = 22,
    // socket_recv_all, socket_send_all_until: a wait timed out (the negated
    // number of ETIMEDOUT).
    RTSP_SOCKET_TIMED_OUT = -110,
    // rtsp_client_keepalive: no answer came in time, or the request could
    // not be sent; the session's user tells a hung server from an ended
    // connection.
    RTSP_KEEPALIVE_UNANSWERED = 2,
    // rtsp_client_keepalive: an error answer that leaves the session alive
    // (OPTIONS refused otherwise than with 454, or a status that is neither
    // success nor error).
    RTSP_KEEPALIVE_REFUSED = 3,
    // The H.265 depacketiser's input while it is in its loss state.
    RTP_UNPACK_LOSS = -2,
};

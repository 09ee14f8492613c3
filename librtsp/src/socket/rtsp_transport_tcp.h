// The RTSP connection: a TCP transport that sends the client's requests and
// reads until each answer is complete, handing the parsed answer to the
// request's reply handler. Used by one thread at a time.
#pragma once

#include "librtsp/src/rtsp/client/rtsp_client.h"

#include <cstddef>
#include <cstdint>

enum { RTSP_HOST_SIZE = 46 };

// Interleaved RTP/RTCP frame that arrives while an answer is awaited. With a
// hook, frames of every length are taken and handed to it; without one, a
// frame longer than 1448 bytes fails the request.
typedef void (*rtsp_interleaved_hook_t)(void* param, int channel, const void* payload, size_t length);

struct rtsp_client_tcp_transport_t;

// Host (at most 45 characters) and port (554 when the URL names none).
int rtsp_url_parse_transport(const char* url, char host[RTSP_HOST_SIZE], int* port);

rtsp_client_tcp_transport_t* rtsp_client_tcp_transport_create(rtsp_interleaved_hook_t hook, void* param);
int rtsp_client_tcp_transport_connect(rtsp_client_tcp_transport_t* transport, const char* url);
// Sends the request and hands its answer to `handler`. Frames before the
// answer go to the hook, the server's own requests are read and answered.
// A TEARDOWN is taken for the connection's last request: a frame or message
// begun is not waited for past its deadline (which leaves the connection out
// of step where one is cut).
int rtsp_client_tcp_transport_request(void* transport, const char* uri, const char* request, size_t length,
                                      rtsp_client_t* client, rtsp_reply_handler_t handler);
int rtsp_client_tcp_transport_disconnect(rtsp_client_tcp_transport_t* transport);
int rtsp_client_tcp_transport_destroy(rtsp_client_tcp_transport_t* transport);
// The connected socket, or -1.
int rtsp_client_tcp_transport_socket(const rtsp_client_tcp_transport_t* transport);
// Takes what waits on the connection between the client's requests while
// the session plays, without waiting for more: the server's requests are
// answered (rtsp_transport_answer_request), late answers and filler passed
// over, frames handed to the hook; part of a message stays for the next call
// or request, and its rest must come within the payload time-out. Takes at
// most about 64 KiB a call. RTSP_OK while the connection lives; RTSP_ERROR
// once it has ended (rtsp_client_tcp_transport_ended then tells so). For
// the connection's one user at the time, as a request.
int rtsp_client_tcp_transport_serve(rtsp_client_tcp_transport_t* transport);
// From now until the connection is closed, no one but the transport reads
// the connection (its user hands it what waits between requests, serve): a
// request whose time ends inside a message of the server's then leaves the
// message's rest to the next call, rather than waiting for it up to the
// payload time-out, which it must meet all the same. Until called, a
// message begun is read to its end first, for the reader that takes the
// connection after the request (the TCP sink).
void rtsp_client_tcp_transport_sole_reader(rtsp_client_tcp_transport_t* transport);
// How long a frame or message begun is still read once its reader has to be
// done with it (the session stops, a keep-alive needs a boundary), in real
// time, however its bytes trickle.
enum { RTSP_FINISH_MS = 500 };
// The session on the connection stops: from now on, until the connection is
// closed, a frame or message begun is read for RTSP_FINISH_MS at most from
// the stop, or from its start where it begins later (one that does not end
// by then leaves the connection out of step), in a request or serve in
// progress on another thread as in those after it; a serve begins no frame
// or message more. A TEARDOWN has its own deadline alone. Any thread may
// call it, before it stops the reader that takes the connection (the sink).
void rtsp_client_tcp_transport_stopping(rtsp_client_tcp_transport_t* transport);
// Answers a request of the server's, parsed whole in `request`, on `socket`:
// "RTSP/1.0 200 OK" with its CSeq (and its Session when it named one) to
// OPTIONS and GET_PARAMETER, "RTSP/1.0 501 Not Implemented" with its CSeq to
// any other method. Written whole within the answer time-out: RTSP_OK, or
// RTSP_ERROR when it did not go out whole (part of it may have: the
// connection is then out of step). Only between requests of the client's
// own, by the connection's one writer at the time.
int rtsp_transport_answer_request(int socket, const rtsp_parser_t* request);
// Whether the connection has ended: the server closed or reset it, it was
// never made, it fell out of step (a frame or message begun was never
// finished, a request or an answer to one of the server's went out in part
// or not at all, bytes came that begin neither a frame, an answer nor a
// request, or a message the parser refused) and was given up, or its other
// reader gave it up (rtsp_client_tcp_transport_give_up). Looks without
// taking anything; what waits to be read does not count. For the
// connection's one user, after a request went unanswered.
bool rtsp_client_tcp_transport_ended(const rtsp_client_tcp_transport_t* transport);
// Whether the connection was given up for falling out of step.
bool rtsp_client_tcp_transport_out_of_step(const rtsp_client_tcp_transport_t* transport);
// Of those, whether for an answer to a request of the server's that could
// not be written whole in its time (the server stopped reading).
bool rtsp_client_tcp_transport_answer_unsent(const rtsp_client_tcp_transport_t* transport);
// The connection's other reader (the TCP sink) gave it up: it left it inside
// a frame or a message, or part of an answer went out. From now until the
// connection is closed it counts as ended, and nothing more is written on
// it: every request fails at once, its reply handler told (a TEARDOWN would
// follow half a message). For the connection's one user at the time, once
// that reader has stopped.
void rtsp_client_tcp_transport_give_up(rtsp_client_tcp_transport_t* transport);
// Until called again with 0, the answers of the transport's requests must
// begin by `byMs` on socket_clock_ms() (where that is sooner than the answer
// time-out): a request that waits past it fails as one whose time ran out.
// A frame or message begun is still read to its end (on the header and
// payload time-outs).
void rtsp_client_tcp_transport_answer_by(rtsp_client_tcp_transport_t* transport, uint64_t byMs);

// Time-outs of a request, replaceable by tests.
struct rtsp_transport_timeouts_t {
    int answer_ms;  // the exchange from the send to the start of the answer (1000)
    int header_ms;  // rest of an interleaved header once its '$' is taken (5000)
    int payload_ms; // rest of an interleaved payload after its header, or of a message begun (10000)
    int connect_ms; // connect in progress (2000)
};
void rtsp_transport_set_timeouts(const rtsp_transport_timeouts_t* timeouts);

// A hook asked while a request waits (at least every 100 ms); when it returns
// non-zero the request ends as if its time ran out. None by default; a tool
// sets it to end on its stop flag. Set before any request runs.
void rtsp_transport_set_abort(int (*aborted)(void));

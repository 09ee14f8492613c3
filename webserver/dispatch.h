// Dispatch of parsed requests (dispatch.cpp): the access walk and the
// request-body rule that the connection loop applies before a request
// starts. httpd_request_begin and vhost_map are declared in httpd.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct httpd_conn;

// Access walk over `path` (relative to the served tree): 1 authorised, 0 not
// protected, -1 refused with a response queued (414 for a path longer than
// the walk holds).
int auth_dir_walk(httpd_conn* hc, const std::string& path);

// The request body, which the loop reads whole before the request starts: 0
// complete (or none), 1 more bytes are to come (the read buffer now holds
// room for them), -1 refused with a 400 queued (a Content-Length that is not
// a number, negative, or too big for the buffer the request's handler
// uses).
int webd_body_state(httpd_conn* hc);
// The client ended its side before its body was complete: queues the answer.
void webd_body_cut(httpd_conn* hc);

// Buffers a request may use, head and body together: the read buffer, and
// the firmware upload's buffer of the in-process CGI.
constexpr size_t WEBD_BODY_READ_MAX = 50100;
constexpr size_t WEBD_BODY_UPLOAD_MAX = 525312;

// The kill timers of external CGI programs: SIGINT after the first, SIGKILL
// after the second more. Tests shorten them.
extern std::atomic<int32_t> g_s32WebdCgiKillMs;
extern std::atomic<int32_t> g_s32WebdCgiHardKillMs;

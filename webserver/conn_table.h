// The main loop's connection table and the steps that drive each connection
// (conn.cpp), as webd_main.cpp calls them. Server thread only.
#pragma once

#include "webserver/httpd.h"
#include "webserver/support.h"

#include <cstdint>
#include <memory>
#include <sys/time.h>

// CNST_RELAYING: a CGI program on a TLS connection; the loop waits for the
// next piece of its output on the connection's relay pair.
enum { CNST_FREE = 0, CNST_READING, CNST_SENDING, CNST_PAUSING, CNST_LINGERING, CNST_RELAYING };

constexpr int WEBD_MAXTHROTTLENUMS = 10;
// The table never grows beyond this, whatever the descriptor limit.
constexpr int WEBD_MAX_CONNECTS = 1014;
// One client address holds at most this many connections; more are closed
// at once, so that one host cannot take the table.
constexpr int WEBD_MAX_CONNECTS_PER_ADDRESS = 64;
// Deadlines: the head complete after accept (shorter while the table is at
// least three quarters full), a stalled download, the TLS handshake, the
// lingering close.
constexpr long WEBD_IDLE_READ_LIMIT_S = 60;
constexpr long WEBD_IDLE_READ_CROWDED_S = 10;
constexpr long WEBD_IDLE_SEND_LIMIT_S = 300;
constexpr long WEBD_HANDSHAKE_LIMIT_MS = 10000;
// While every TLS session is taken, a new client gets one from: a handshake
// that has made no progress for WEBD_HANDSHAKE_STALL_MS; else an address
// that holds more than half the pool (its longest idle session); else the
// session idle longest, once it moved no byte either way for
// WEBD_TLS_IDLE_MS; else the session waiting longest for its request head,
// once the head is still not complete WEBD_TLS_HEAD_STALL_MS after the
// handshake ended (a head that trickles in a byte at a time is no progress).
// An address holding half the pool already takes only from itself; with
// nothing to take the new client is closed at once. A session whose head is
// complete is taken only by the first three rules.
constexpr long WEBD_HANDSHAKE_STALL_MS = 2000;
constexpr long WEBD_TLS_IDLE_MS = 3000;
constexpr long WEBD_TLS_HEAD_STALL_MS = 2000;
// While the pool is at least three quarters full, a TLS request head must be
// complete this long after the handshake ended.
constexpr long WEBD_TLS_HEAD_CROWDED_MS = 10000;
constexpr long WEBD_LINGER_TIME_MS = 500;
constexpr long WEBD_IDLE_TIMER_MS = 5000;
constexpr long WEBD_THROTTLE_TIME_MS = 2000;
constexpr long WEBD_OCCASIONAL_TIME_MS = 120000;

struct connecttab {
    int conn_state = CNST_FREE;
    int next_free_connect = -1;
    std::unique_ptr<httpd_conn> hc;
    int tnums[WEBD_MAXTHROTTLENUMS] = {};
    int numtnums = 0;
    long max_limit = -1;
    long min_limit = -1;
    time_t started_at = 0;
    time_t active_at = 0;
    Timer* wakeup_timer = nullptr;
    Timer* linger_timer = nullptr;
    Timer* handshake_timer = nullptr;
    long wouldblock_delay = 0;
    off_t end_byte_index = 0;
    off_t next_byte_index = 0;
    int64_t tls_io_ms = 0;      // TLS: when bytes last moved either way (server clock, ms)
    int64_t tls_step_ms = 0;    // TLS: when the handshake last moved on
    int64_t tls_done_ms = 0;    // TLS: when the handshake ended
    int watched = -1;           // direction watched now, -1 when not watched
    bool relay_watched = false; // the relay pair is watched (never beside the socket)
};

struct throttletab {
    std::string pattern;
    long max_limit = 0;
    long min_limit = 0;
    long rate = 0;
    long bytes_since_avg = 0;
    int num_sending = 0;
};

// Sets up the table for `max` connections (capped at WEBD_MAX_CONNECTS).
void conn_table_init(httpd_server* hs, int max);
// Closes every connection and frees the table and throttles.
void conn_table_free(struct timeval* tvP);
int conn_accept_new(struct timeval* tvP, int listen_fd, int https);
// Runs the step of a ready connection by its state.
void conn_handle(connecttab* c, struct timeval* tvP);
int conn_count(void);
// Reads the throttle file (a host path). 0, or -1 (logged).
int read_throttlefile(const char* path);
bool throttles_exist(void);
// The listeners (-1: none yet): each new one is watched, unless the accept
// step has paused them while the table is full.
void conn_set_listeners(int http_fd, int https_fd);

TimerProc idle;
TimerProc update_throttles;
TimerProc wakeup_connection;
TimerProc linger_clear_connection;

// Statistics of the loop.
struct WEBD_STATS_S {
    long connect_count = 0;
    int max_connect_count = 0;
    long long bytes_sent = 0;
    int httpd_conn_count = 0;
};
extern WEBD_STATS_S g_stWebdStats;

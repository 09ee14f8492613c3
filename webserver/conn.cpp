// Connection handling: the fixed table of connection slots, and the accept,
// read, send and linger steps the main loop runs by each slot's state, with
// the idle, throttle, wake-up, linger and handshake timers.
//
// Server thread only; no locks. Owns the slots (their connection records are
// made once and reused; their buffers live only as long as a connection) and
// the throttle table. Sockets are non-blocking and a TLS connection's
// handshake runs step by step from here, so no peer can hold the loop: one
// that stalls meets its deadline (10 s for a handshake, 60 s from accept for
// a complete request head, 10 s while the table is three quarters full, 300 s
// for a stalled download). A queued response is sent by the send step like a
// file.
//
// Hostile hosts: one address holds at most 64 connections, and while every
// TLS session is taken a new client gets one from a stalled handshake, an
// address holding more than half the pool, the session idle longest, or a
// session whose request head is still not complete 2 s after its handshake
// (conn_table.h), so a few connections cannot take the web interface away.
// While the pool is three quarters full a TLS request head must be complete
// 10 s after the handshake: bytes that keep coming are no proof of a client
// that will ever ask for something.
//
// A CGI program on a TLS connection is relayed by its own thread into a
// socket pair instead of the socket: the session stays here, the loop reads
// the pair's next piece, queues it and sends it through the session like any
// queued response, then reads the next, until the relay closes its end.
#include "webserver/conn_table.h"

#include "webserver/dispatch.h"

#include "core/main_log.h"
#include "webserver/tls_adapter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

WEBD_STATS_S g_stWebdStats;

namespace {

// Room asked of the read buffer before each read of a request head.
constexpr size_t kReadRoom = 512;
constexpr off_t kMaxSlice = 1000000000;

httpd_server* s_hs;
std::vector<connecttab> s_connects;
int s_max_connects;
int s_num_connects;
int s_first_free_connect;
std::vector<throttletab> s_throttles;
int s_listen_http = -1;
int s_listen_https = -1;
bool s_listeners_paused;
// Open connections by client address (network order).
std::unordered_map<uint32_t, int> s_per_address;
// Connections refused in one accept step before the loop serves the others.
constexpr int kRefusalsPerStep = 32;

int64_t ms_of(const struct timeval* tvP)
{
    return static_cast<int64_t>(tvP->tv_sec) * 1000 + tvP->tv_usec / 1000;
}

uint32_t address_of(const connecttab* c)
{
    return c->hc->client_addr.sin_addr.s_addr;
}

// A TLS session through its handshake whose request head has not come whole
// (a body still being read follows a complete head).
bool tls_head_pending(const connecttab* c)
{
    return c->conn_state == CNST_READING && c->hc->ssl != nullptr && c->hc->tls_ready && !c->hc->body_wait;
}

void watch(connecttab* c, int rw)
{
    if (c->watched == rw)
        return;
    if (c->watched != -1)
        fdpoll_del_fd(c->hc->conn_fd);
    fdpoll_add_fd(c->hc->conn_fd, c, rw);
    c->watched = rw;
}

void unwatch(connecttab* c)
{
    if (c->watched == -1)
        return;
    fdpoll_del_fd(c->hc->conn_fd);
    c->watched = -1;
}

void drop_timer(Timer** t)
{
    if (*t != nullptr) {
        tmr_drop(*t);
        *t = nullptr;
    }
}

void resume_listeners()
{
    if (!s_listeners_paused)
        return;
    s_listeners_paused = false;
    if (s_listen_http >= 0)
        fdpoll_add_fd(s_listen_http, nullptr, FDW_READ);
    if (s_listen_https >= 0)
        fdpoll_add_fd(s_listen_https, nullptr, FDW_READ);
}

void pause_listeners()
{
    if (s_listeners_paused)
        return;
    s_listeners_paused = true;
    if (s_listen_http >= 0)
        fdpoll_del_fd(s_listen_http);
    if (s_listen_https >= 0)
        fdpoll_del_fd(s_listen_https);
}

// The reply of the in-process CGI is out (or will never be): what its
// command left to do runs now, once.
void run_after_reply(httpd_conn* hc)
{
    if (!hc->icgi_answered)
        return;
    hc->icgi_answered = 0;
    if (WEBD_AFTER_REPLY_FN proc = g_pfnAfterReply.load())
        proc();
}

void relay_watch(connecttab* c, bool on)
{
    if (c->relay_watched == on)
        return;
    if (on)
        fdpoll_add_fd(c->hc->relay_fd, c, FDW_READ);
    else
        fdpoll_del_fd(c->hc->relay_fd);
    c->relay_watched = on;
}

void relay_close(connecttab* c)
{
    if (c->hc->relay_fd < 0)
        return;
    relay_watch(c, false);
    close(c->hc->relay_fd);
    c->hc->relay_fd = -1;
}

// The queue is empty: wait for the program's next piece.
void relay_resume(connecttab* c)
{
    unwatch(c);
    c->conn_state = CNST_RELAYING;
    relay_watch(c, true);
}

void really_clear_connection(connecttab* c, struct timeval* tvP)
{
    const auto it = s_per_address.find(address_of(c));
    if (it != s_per_address.end() && --it->second <= 0)
        s_per_address.erase(it);
    run_after_reply(c->hc.get());
    relay_close(c);
    g_stWebdStats.bytes_sent += c->hc->bytes_sent;
    unwatch(c);
    httpd_conn_close(c->hc.get(), tvP);
    for (int i = 0; i < c->numtnums; ++i)
        --s_throttles[static_cast<size_t>(c->tnums[i])].num_sending;
    c->numtnums = 0;
    drop_timer(&c->linger_timer);
    drop_timer(&c->wakeup_timer);
    drop_timer(&c->handshake_timer);
    c->conn_state = CNST_FREE;
    c->next_free_connect = s_first_free_connect;
    s_first_free_connect = static_cast<int>(c - s_connects.data());
    --s_num_connects;
    resume_listeners();
}

void clear_connection(connecttab* c, struct timeval* tvP)
{
    run_after_reply(c->hc.get());
    drop_timer(&c->wakeup_timer);
    drop_timer(&c->handshake_timer);
    if (c->conn_state == CNST_LINGERING) {
        drop_timer(&c->linger_timer);
        c->conn_state = CNST_FREE;
        c->hc->should_linger = 0;
    }
    if (c->hc->should_linger) {
        if (c->conn_state != CNST_PAUSING)
            unwatch(c);
        c->conn_state = CNST_LINGERING;
        if (c->hc->ssl == nullptr && !c->hc->taken_over)
            shutdown(c->hc->conn_fd, SHUT_WR);
        watch(c, FDW_READ);
        if (c->linger_timer != nullptr)
            MAIN_Log_Printf("[%s]: replacing non-null linger_timer!\n");
        drop_timer(&c->linger_timer);
        ClientData cd;
        cd.p = c;
        c->linger_timer = tmr_create(tvP, linger_clear_connection, cd, WEBD_LINGER_TIME_MS, 0);
        if (c->linger_timer == nullptr) {
            MAIN_Log_Printf("[%s]: tmr_create(linger_clear_connection) failed\n");
            really_clear_connection(c, tvP);
        }
        return;
    }
    really_clear_connection(c, tvP);
}

// A response produced without a mapped file went out whole: its body counts
// as sent (for the statistics and the access log).
void response_done(httpd_conn* hc)
{
    if (hc->file_address == nullptr && hc->bytes_to_send > hc->bytes_sent)
        hc->bytes_sent = hc->bytes_to_send;
}

// Ends the request: what is queued goes out first (the send step sends what
// the socket does not take now), then the connection is cleared.
void finish_connection(connecttab* c, struct timeval* tvP)
{
    httpd_conn* hc = c->hc.get();
    if (!hc->response.empty() && !hc->taken_over && hc->conn_fd >= 0)
        httpd_response_flush(hc);
    if (!hc->response.empty() && !hc->taken_over && hc->conn_fd >= 0) {
        c->next_byte_index = c->end_byte_index = 0;
        if (hc->file_address != nullptr) {
            mapcache_unmap(hc->file_address, &hc->sb, tvP);
            hc->file_address = nullptr;
        }
        c->conn_state = CNST_SENDING;
        c->started_at = tvP->tv_sec;
        c->active_at = tvP->tv_sec;
        c->wouldblock_delay = 0;
        watch(c, FDW_WRITE);
        return;
    }
    if (hc->response.empty() && !hc->taken_over)
        response_done(hc);
    clear_connection(c, tvP);
}

void error_and_finish(connecttab* c, int status, const char* form, struct timeval* tvP)
{
    httpd_error_reply(c->hc.get(), status, httpd_status_title(status), "", form, c->hc->encodedurl);
    finish_connection(c, tvP);
}

bool check_throttles(connecttab* c)
{
    c->numtnums = 0;
    c->max_limit = c->min_limit = -1;
    for (size_t tnum = 0; tnum < s_throttles.size() && c->numtnums < WEBD_MAXTHROTTLENUMS; ++tnum) {
        throttletab& t = s_throttles[tnum];
        if (!pattern_match(t.pattern.c_str(), c->hc->expnfilename.c_str()))
            continue;
        if (t.rate > 2 * t.max_limit || t.rate < t.min_limit)
            return false;
        if (t.num_sending < 0) {
            MAIN_Log_Printf("[%s]: throttle sending count was negative - shouldn't happen!\n");
            t.num_sending = 0;
        }
        c->tnums[c->numtnums++] = static_cast<int>(tnum);
        ++t.num_sending;
        const long l = t.max_limit / t.num_sending;
        if (c->max_limit == -1 || l < c->max_limit)
            c->max_limit = l;
        if (c->min_limit == -1 || t.min_limit > c->min_limit)
            c->min_limit = t.min_limit;
    }
    return true;
}

void add_throttle_bytes(connecttab* c, long bytes)
{
    for (int i = 0; i < c->numtnums; ++i)
        s_throttles[static_cast<size_t>(c->tnums[i])].bytes_since_avg += bytes;
}

void begin_request(connecttab* c, struct timeval* tvP);

void start_request(connecttab* c, struct timeval* tvP)
{
    httpd_conn* hc = c->hc.get();
    if (httpd_parse_request(hc) < 0) {
        finish_connection(c, tvP);
        return;
    }
    // The whole body is read before the request starts, so that no handler
    // waits on the socket.
    const int body = webd_body_state(hc);
    if (body < 0) {
        finish_connection(c, tvP);
        return;
    }
    if (body > 0) {
        hc->body_wait = 1;
        return;
    }
    begin_request(c, tvP);
}

void begin_request(connecttab* c, struct timeval* tvP)
{
    httpd_conn* hc = c->hc.get();
    hc->body_wait = 0;
    if (!check_throttles(c)) {
        error_and_finish(c, 503, "The requested URL '%.80s' is temporarily overloaded.  Please try again later.\n",
                         tvP);
        return;
    }
    if (httpd_request_begin(hc, tvP) < 0) {
        finish_connection(c, tvP);
        return;
    }
    if (hc->relay_fd >= 0) {
        c->started_at = tvP->tv_sec;
        c->active_at = tvP->tv_sec;
        relay_resume(c);
        return;
    }
    if (hc->got_range) {
        c->next_byte_index = hc->first_byte_index;
        c->end_byte_index = hc->last_byte_index + 1;
    } else {
        c->next_byte_index = 0;
        c->end_byte_index = hc->bytes_to_send < 0 ? 0 : hc->bytes_to_send;
    }
    if (hc->file_address == nullptr) {
        add_throttle_bytes(c, static_cast<long>(hc->bytes_sent));
        c->next_byte_index = hc->bytes_sent;
        finish_connection(c, tvP);
        return;
    }
    if (c->next_byte_index >= c->end_byte_index && hc->response.empty()) {
        finish_connection(c, tvP);
        return;
    }
    c->conn_state = CNST_SENDING;
    c->started_at = tvP->tv_sec;
    c->wouldblock_delay = 0;
    watch(c, FDW_WRITE);
}

void handle_handshake(connecttab* c, struct timeval* tvP)
{
    const int r = ssl_adpt_handshake(c->hc->ssl);
    if (r == SSL_ADPT_WANT_READ) {
        watch(c, FDW_READ);
        return;
    }
    if (r == SSL_ADPT_WANT_WRITE) {
        watch(c, FDW_WRITE);
        return;
    }
    if (r != SSL_ADPT_DONE) {
        MAIN_Log_Limited("[%s]: ssl handshake with %s failed: %d\n", httpd_peer_text(&c->hc->client_addr).c_str(), r);
        really_clear_connection(c, tvP);
        return;
    }
    c->hc->tls_ready = 1;
    c->tls_done_ms = ms_of(tvP);
    drop_timer(&c->handshake_timer);
    watch(c, FDW_READ);
}

void handle_read(connecttab* c, struct timeval* tvP)
{
    httpd_conn* hc = c->hc.get();
    if (!hc->tls_ready) {
        handle_handshake(c, tvP);
        if (c->conn_state != CNST_READING || !hc->tls_ready)
            return;
    }
    // While the head is read the buffer grows with it; while a body is read
    // it is already sized for the body, and texts of the parsed head point
    // into it.
    if (!hc->body_wait && !httpd_read_room(hc, kReadRoom)) {
        error_and_finish(c, 400, "Your request has bad syntax or is inherently impossible to satisfy.\n", tvP);
        return;
    }
    if (hc->ssl != nullptr) {
        size_t got = 0;
        while (hc->read_idx < hc->read_size) {
            const int r = ssl_adpt_read(hc->ssl, hc->read_buf.data() + hc->read_idx, hc->read_size - hc->read_idx);
            if (r == SSL_ADPT_WANT_READ || r == SSL_ADPT_WANT_WRITE)
                break;
            if (r <= 0) {
                // A TLS peer that goes away is dropped without a response.
                really_clear_connection(c, tvP);
                return;
            }
            hc->read_idx += static_cast<size_t>(r);
            got += static_cast<size_t>(r);
            if (ssl_adpt_pending(hc->ssl) == 0)
                break;
            if (!hc->body_wait)
                httpd_read_room(hc, kReadRoom);
        }
        if (got == 0)
            return;
    } else {
        const ssize_t sz = read(hc->conn_fd, hc->read_buf.data() + hc->read_idx, hc->read_size - hc->read_idx);
        if (sz == 0 && hc->body_wait) {
            webd_body_cut(hc);
            finish_connection(c, tvP);
            return;
        }
        if (sz == 0) {
            error_and_finish(c, 400, "Your request has bad syntax or is inherently impossible to satisfy.\n", tvP);
            return;
        }
        if (sz < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            error_and_finish(c, 400, "Your request has bad syntax or is inherently impossible to satisfy.\n", tvP);
            return;
        }
        hc->read_idx += static_cast<size_t>(sz);
    }
    hc->read_buf[hc->read_idx] = '\0';
    c->active_at = tvP->tv_sec;

    if (WEBD_REQUEST_FILTER_FN filter = g_pfnRequestFilter.load()) {
        if (filter(hc->conn_fd, hc->read_buf.data(), static_cast<int>(hc->read_idx)) != 200) {
            hc->taken_over = 1;
            really_clear_connection(c, tvP);
            return;
        }
    }
    if (hc->body_wait) {
        if (webd_body_state(hc) == 0)
            begin_request(c, tvP);
        return;
    }
    switch (httpd_got_request(hc)) {
    case GR_NO_REQUEST:
        return;
    case GR_BAD_REQUEST:
        error_and_finish(c, 400, "Your request has bad syntax or is inherently impossible to satisfy.\n", tvP);
        return;
    default:
        break;
    }
    start_request(c, tvP);
}

void pause_connection(connecttab* c, long msecs, struct timeval* tvP)
{
    c->conn_state = CNST_PAUSING;
    unwatch(c);
    if (c->wakeup_timer != nullptr) {
        MAIN_Log_Printf("[%s]: replacing non-null wakeup_timer!\n");
        drop_timer(&c->wakeup_timer);
    }
    ClientData cd;
    cd.p = c;
    c->wakeup_timer = tmr_create(tvP, wakeup_connection, cd, msecs, 0);
    if (c->wakeup_timer == nullptr) {
        MAIN_Log_Printf("[%s]: tmr_create(wakeup_connection) failed\n");
        really_clear_connection(c, tvP);
    }
}

void handle_send(connecttab* c, struct timeval* tvP)
{
    httpd_conn* hc = c->hc.get();
    off_t max_bytes = c->max_limit == -1 ? kMaxSlice : std::max<off_t>(1, c->max_limit / 4);
    struct iovec iv[2];
    int n = 0;
    const size_t head = hc->response.size();
    if (head > 0) {
        iv[n].iov_base = const_cast<char*>(hc->response.data());
        iv[n].iov_len = head;
        ++n;
    }
    if (hc->file_address != nullptr && c->next_byte_index < c->end_byte_index) {
        iv[n].iov_base = hc->file_address + c->next_byte_index;
        iv[n].iov_len = static_cast<size_t>(std::min(max_bytes, c->end_byte_index - c->next_byte_index));
        ++n;
    }
    if (n == 0) {
        if (hc->relay_fd >= 0)
            relay_resume(c);
        else
            clear_connection(c, tvP);
        return;
    }
    ssize_t sz;
    if (hc->ssl != nullptr) {
        sz = ssl_adpt_writev(hc->ssl, iv, n);
        if (sz == 0) {
            errno = EAGAIN;
            sz = -1;
        } else if (sz < 0) {
            errno = EPIPE;
        }
    } else {
        struct msghdr msg {};
        msg.msg_iov = iv;
        msg.msg_iovlen = static_cast<size_t>(n);
        sz = sendmsg(hc->conn_fd, &msg, MSG_NOSIGNAL);
    }
    if (sz < 0 && errno == EINTR)
        return;
    if (sz == 0 || (sz < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        c->wouldblock_delay += 100;
        pause_connection(c, c->wouldblock_delay, tvP);
        return;
    }
    if (sz < 0) {
        if (errno != EPIPE && errno != EINVAL && errno != ECONNRESET)
            MAIN_Log_Limited("[%s]: write - %s sending %.80s\n", strerror(errno), hc->encodedurl);
        clear_connection(c, tvP);
        return;
    }
    c->active_at = tvP->tv_sec;
    off_t filebytes;
    if (head > 0) {
        if (static_cast<size_t>(sz) < head) {
            hc->response.erase(0, static_cast<size_t>(sz));
            filebytes = 0;
        } else {
            hc->response.clear();
            filebytes = sz - static_cast<off_t>(head);
        }
    } else {
        filebytes = sz;
    }
    c->next_byte_index += filebytes;
    hc->bytes_sent += filebytes;
    add_throttle_bytes(c, static_cast<long>(filebytes));
    if (hc->response.empty() && hc->relay_fd >= 0) {
        relay_resume(c);
        return;
    }
    if (hc->response.empty() && (hc->file_address == nullptr || c->next_byte_index >= c->end_byte_index)) {
        response_done(hc);
        clear_connection(c, tvP);
        return;
    }
    if (c->wouldblock_delay > 100)
        c->wouldblock_delay -= 100;
    if (c->max_limit > 0) {
        const time_t elapsed = std::max<time_t>(1, tvP->tv_sec - c->started_at);
        if (hc->bytes_sent / elapsed > c->max_limit) {
            long coast = static_cast<long>(hc->bytes_sent / c->max_limit - elapsed) * 1000L;
            if (coast < 1000L)
                coast = 500L;
            pause_connection(c, coast, tvP);
        }
    }
}

// The program's next piece becomes the queued response; its end ends the
// connection.
void handle_relay(connecttab* c, struct timeval* tvP)
{
    httpd_conn* hc = c->hc.get();
    char buf[16384];
    const ssize_t n = read(hc->relay_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (n <= 0) {
        relay_close(c);
        clear_connection(c, tvP);
        return;
    }
    c->active_at = tvP->tv_sec;
    hc->response.append(buf, static_cast<size_t>(n));
    relay_watch(c, false);
    c->conn_state = CNST_SENDING;
    c->wouldblock_delay = 0;
    watch(c, FDW_WRITE);
}

void handle_linger(connecttab* c, struct timeval* tvP)
{
    char buf[4096];
    ssize_t r;
    if (c->hc->ssl != nullptr) {
        r = ssl_adpt_read(c->hc->ssl, buf, sizeof buf);
        if (r == SSL_ADPT_WANT_READ || r == SSL_ADPT_WANT_WRITE)
            return;
    } else {
        r = read(c->hc->conn_fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            return;
    }
    if (r <= 0)
        really_clear_connection(c, tvP);
}

void handshake_expired(ClientData client_data, struct timeval* nowP)
{
    connecttab* c = static_cast<connecttab*>(client_data.p);
    c->handshake_timer = nullptr;
    if (c->conn_state == CNST_READING && !c->hc->tls_ready) {
        MAIN_Log_Limited("[%s]: %.80s TLS handshake timed out\n", httpd_peer_text(&c->hc->client_addr).c_str());
        really_clear_connection(c, nowP);
    }
}

void conn_step(connecttab* c, struct timeval* tvP)
{
    switch (c->conn_state) {
    case CNST_READING:
        handle_read(c, tvP);
        // Decrypted bytes a TLS session holds wake no poll: serve them now
        // (a head that outgrew the buffer is refused on the way).
        while (c->conn_state == CNST_READING && c->hc->ssl != nullptr && c->hc->tls_ready &&
               ssl_adpt_pending(c->hc->ssl) > 0) {
            const size_t before = c->hc->read_idx;
            handle_read(c, tvP);
            if (c->hc->read_idx == before)
                break;
        }
        break;
    case CNST_SENDING:
        handle_send(c, tvP);
        break;
    case CNST_LINGERING:
        handle_linger(c, tvP);
        break;
    default:
        break;
    }
}

// Every TLS session is taken and `c` (accepted, not yet bound) wants one:
// give it the session the rules of conn_table.h pick, when there is one.
void tls_make_room(connecttab* c, struct timeval* tvP)
{
    if (ssl_adpt_session_count() < SSL_ADPT_SESSIONS)
        return;
    std::vector<connecttab*> tls;
    std::unordered_map<uint32_t, int> held;
    for (connecttab& t : s_connects) {
        if (t.conn_state != CNST_FREE && t.hc && t.hc->ssl != nullptr) {
            tls.push_back(&t);
            ++held[address_of(&t)];
        }
    }
    const int64_t now = ms_of(tvP);
    const uint32_t who = address_of(c);
    constexpr int half = SSL_ADPT_SESSIONS / 2;
    const bool atQuota = held[who] >= half;
    connecttab* victim = nullptr;
    int victimRank = 4;
    int64_t victimSince = 0;
    for (connecttab* t : tls) {
        const uint32_t a = address_of(t);
        const bool stalled = !t->hc->tls_ready && now - t->tls_step_ms >= WEBD_HANDSHAKE_STALL_MS;
        const bool idle = now - t->tls_io_ms >= WEBD_TLS_IDLE_MS;
        const bool headLate = tls_head_pending(t) && now - t->tls_done_ms >= WEBD_TLS_HEAD_STALL_MS;
        int rank;
        if (atQuota && a != who)
            continue;
        if (stalled)
            rank = 0;
        else if (!atQuota && held[a] > half)
            rank = 1;
        else if (idle)
            rank = 2;
        else if (headLate)
            rank = 3;
        else
            continue;
        const int64_t since = rank == 0 ? t->tls_step_ms : rank == 3 ? t->tls_done_ms : t->tls_io_ms;
        if (rank < victimRank || (rank == victimRank && since < victimSince)) {
            victim = t;
            victimRank = rank;
            victimSince = since;
        }
    }
    if (victim == nullptr)
        return;
    MAIN_Log_Limited("[%s]: %.80s gives its TLS session up to %.80s\n",
                     httpd_peer_text(&victim->hc->client_addr).c_str(), httpd_peer_text(&c->hc->client_addr).c_str());
    really_clear_connection(victim, tvP);
}

} // namespace

void conn_table_init(httpd_server* hs, int max)
{
    s_hs = hs;
    s_max_connects = std::max(1, std::min(max, WEBD_MAX_CONNECTS));
    s_connects.clear();
    s_connects.resize(static_cast<size_t>(s_max_connects));
    for (int i = 0; i < s_max_connects; ++i)
        s_connects[static_cast<size_t>(i)].next_free_connect = i + 1 < s_max_connects ? i + 1 : -1;
    s_first_free_connect = 0;
    s_num_connects = 0;
    s_listeners_paused = false;
    g_stWebdStats = WEBD_STATS_S{};
}

void conn_set_listeners(int http_fd, int https_fd)
{
    for (auto [now, fd] : {std::pair<int*, int>{&s_listen_http, http_fd}, {&s_listen_https, https_fd}}) {
        if (fd >= 0 && fd != *now && !s_listeners_paused)
            fdpoll_add_fd(fd, nullptr, FDW_READ);
        *now = fd;
    }
}

void conn_table_free(struct timeval* tvP)
{
    for (connecttab& c : s_connects)
        if (c.conn_state != CNST_FREE)
            really_clear_connection(&c, tvP);
    for (connecttab& c : s_connects)
        if (c.hc)
            httpd_conn_free(c.hc.get());
    s_connects.clear();
    s_connects.shrink_to_fit();
    s_throttles.clear();
    s_per_address.clear();
    s_num_connects = 0;
    s_listeners_paused = false;
    s_listen_http = s_listen_https = -1;
}

int conn_count(void)
{
    return s_num_connects;
}

int conn_accept_new(struct timeval* tvP, int listen_fd, int https)
{
    int refused = 0;
    for (;;) {
        if (s_num_connects >= s_max_connects) {
            // Left in the listener's queue; the listeners are watched again
            // once a slot frees, so the loop does not spin on them meanwhile.
            MAIN_Log_Limited("[%s]: too many connections!\n");
            pause_listeners();
            tmr_fire_due(tvP);
            return 0;
        }
        if (s_first_free_connect == -1 ||
            s_connects[static_cast<size_t>(s_first_free_connect)].conn_state != CNST_FREE) {
            MAIN_Log_Printf("[%s]: the connects free list is messed up\n");
            return 0;
        }
        connecttab* c = &s_connects[static_cast<size_t>(s_first_free_connect)];
        if (!c->hc) {
            c->hc = std::make_unique<httpd_conn>();
            ++g_stWebdStats.httpd_conn_count;
        }
        switch (httpd_conn_accept(s_hs, listen_fd, c->hc.get(), https)) {
        case GC_FAIL:
            tmr_fire_due(tvP);
            return 0;
        case GC_NO_MORE:
            return 1;
        default:
            break;
        }
        c->conn_state = CNST_READING;
        s_first_free_connect = c->next_free_connect;
        c->next_free_connect = -1;
        ++s_num_connects;
        c->active_at = tvP->tv_sec;
        c->tls_io_ms = c->tls_step_ms = c->tls_done_ms = ms_of(tvP);
        c->wakeup_timer = nullptr;
        c->linger_timer = nullptr;
        c->handshake_timer = nullptr;
        c->next_byte_index = 0;
        c->numtnums = 0;
        c->watched = -1;
        c->relay_watched = false;
        ++g_stWebdStats.connect_count;
        g_stWebdStats.max_connect_count = std::max(g_stWebdStats.max_connect_count, s_num_connects);
        bool ok = ++s_per_address[address_of(c)] <= WEBD_MAX_CONNECTS_PER_ADDRESS;
        if (!ok) {
            MAIN_Log_Limited("[%s]: %.80s: too many connections from one address\n",
                             httpd_peer_text(&c->hc->client_addr).c_str());
        } else if (https) {
            tls_make_room(c, tvP);
            ok = httpd_conn_bind_tls(c->hc.get()) == 0;
        }
        if (!ok) {
            // Closed at once; a refused host that reconnects at once does
            // not keep the loop from the other connections.
            really_clear_connection(c, tvP);
            if (++refused >= kRefusalsPerStep) {
                tmr_fire_due(tvP);
                return 0;
            }
            continue;
        }
        watch(c, FDW_READ);
        if (https) {
            ClientData cd;
            cd.p = c;
            c->handshake_timer = tmr_create(tvP, handshake_expired, cd, WEBD_HANDSHAKE_LIMIT_MS, 0);
        }
    }
}

void conn_handle(connecttab* c, struct timeval* tvP)
{
    if (c->conn_state == CNST_RELAYING) {
        if (fdpoll_check_fd(c->hc->relay_fd))
            handle_relay(c, tvP);
        return;
    }
    if (!fdpoll_check_fd(c->hc->conn_fd)) {
        clear_connection(c, tvP);
        return;
    }
    // What a TLS session did in this step: bytes either way, a handshake
    // that moved on (the pool's rules ask for both).
    SSL_ADPT_SESSION_S* const ssl = c->hc->ssl;
    const unsigned long io = ssl_adpt_io_count(ssl);
    const int step = ssl_adpt_handshake_step(ssl);
    conn_step(c, tvP);
    if (ssl != nullptr && c->conn_state != CNST_FREE && c->hc->ssl == ssl) {
        if (ssl_adpt_io_count(ssl) != io)
            c->tls_io_ms = ms_of(tvP);
        if (ssl_adpt_handshake_step(ssl) != step)
            c->tls_step_ms = ms_of(tvP);
    }
}

void idle(ClientData /*client_data*/, struct timeval* nowP)
{
    // A table that fills up (many hosts holding connections without a
    // request) gets its slots back sooner.
    const long readLimit = s_num_connects * 4 >= s_max_connects * 3 ? WEBD_IDLE_READ_CROWDED_S : WEBD_IDLE_READ_LIMIT_S;
    // So does a TLS pool that fills up with sessions whose head never ends.
    const bool poolCrowded = ssl_adpt_session_count() * 4 >= SSL_ADPT_SESSIONS * 3;
    const int64_t now = ms_of(nowP);
    for (connecttab& c : s_connects) {
        switch (c.conn_state) {
        case CNST_READING:
            if (!c.hc->tls_ready)
                break;
            if (nowP->tv_sec - c.hc->accepted_at.tv_sec >= readLimit ||
                (poolCrowded && tls_head_pending(&c) && now - c.tls_done_ms >= WEBD_TLS_HEAD_CROWDED_MS)) {
                MAIN_Log_Limited("[%s]: %.80s connection timed out reading\n",
                                 httpd_peer_text(&c.hc->client_addr).c_str());
                error_and_finish(&c, 408, "No request appeared within a reasonable time period.\n", nowP);
            }
            break;
        case CNST_SENDING:
        case CNST_PAUSING:
        case CNST_RELAYING:
            if (nowP->tv_sec - c.active_at >= WEBD_IDLE_SEND_LIMIT_S) {
                MAIN_Log_Limited("[%s]: %.80s connection timed out sending\n",
                                 httpd_peer_text(&c.hc->client_addr).c_str());
                c.hc->should_linger = 0;
                clear_connection(&c, nowP);
            }
            break;
        default:
            break;
        }
    }
}

void wakeup_connection(ClientData client_data, struct timeval* /*nowP*/)
{
    connecttab* c = static_cast<connecttab*>(client_data.p);
    c->wakeup_timer = nullptr;
    if (c->conn_state == CNST_PAUSING) {
        c->conn_state = CNST_SENDING;
        watch(c, FDW_WRITE);
    }
}

void linger_clear_connection(ClientData client_data, struct timeval* nowP)
{
    connecttab* c = static_cast<connecttab*>(client_data.p);
    c->linger_timer = nullptr;
    really_clear_connection(c, nowP);
}

void update_throttles(ClientData /*client_data*/, struct timeval* /*nowP*/)
{
    for (size_t tnum = 0; tnum < s_throttles.size(); ++tnum) {
        throttletab& t = s_throttles[tnum];
        t.rate = (2 * t.rate + t.bytes_since_avg / 2) / 3;
        t.bytes_since_avg = 0;
        if (t.num_sending > 0) {
            if (t.rate > 2 * t.max_limit)
                MAIN_Log_Printf("[%s]: throttle #%d '%.80s' rate %ld greatly exceeding limit %ld; %d sending\n",
                                static_cast<int>(tnum), t.pattern.c_str(), t.rate, t.max_limit, t.num_sending);
            else if (t.rate > t.max_limit)
                MAIN_Log_Printf("[%s]: throttle #%d '%.80s' rate %ld exceeding limit %ld; %d sending\n",
                                static_cast<int>(tnum), t.pattern.c_str(), t.rate, t.max_limit, t.num_sending);
            if (t.rate < t.min_limit)
                MAIN_Log_Printf("[%s]: throttle #%d '%.80s' rate %ld lower than minimum %ld; %d sending\n",
                                static_cast<int>(tnum), t.pattern.c_str(), t.rate, t.min_limit, t.num_sending);
        }
    }
    for (connecttab& c : s_connects) {
        if (c.conn_state != CNST_SENDING && c.conn_state != CNST_PAUSING && c.conn_state != CNST_RELAYING)
            continue;
        c.max_limit = -1;
        for (int i = 0; i < c.numtnums; ++i) {
            const throttletab& t = s_throttles[static_cast<size_t>(c.tnums[i])];
            const long l = t.max_limit / std::max(1, t.num_sending);
            if (c.max_limit == -1 || l < c.max_limit)
                c.max_limit = l;
        }
    }
}

bool throttles_exist(void)
{
    return !s_throttles.empty();
}

int read_throttlefile(const char* path)
{
    FILE* fp = fopen(path, "re");
    if (fp == nullptr) {
        MAIN_Log_Printf("[%s]: %.80s - %s\n", path, strerror(errno));
        return -1;
    }
    char line[5000];
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (char* hash = strchr(line, '#'))
            *hash = '\0';
        size_t l = strlen(line);
        while (l > 0 && strchr(" \t\r\n", line[l - 1]) != nullptr)
            line[--l] = '\0';
        if (l == 0)
            continue;
        std::vector<char> pattern(4901);
        long max_limit = 0, min_limit = 0;
        if (sscanf(line, " %4900[^ \t] %ld-%ld", pattern.data(), &min_limit, &max_limit) == 3) {
        } else if (sscanf(line, " %4900[^ \t] %ld", pattern.data(), &max_limit) == 2) {
            min_limit = 0;
        } else {
            MAIN_Log_Printf("[%s]: unparsable line in %.80s - %.80s\n", path, line);
            continue;
        }
        std::string p = pattern.data();
        if (!p.empty() && p[0] == '/')
            p.erase(0, 1);
        for (size_t pos; (pos = p.find("|/")) != std::string::npos;)
            p.erase(pos + 1, 1);
        throttletab t;
        t.pattern = p;
        t.max_limit = max_limit;
        t.min_limit = min_limit;
        s_throttles.push_back(t);
    }
    fclose(fp);
    return 0;
}

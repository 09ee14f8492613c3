// The protocol layer of the web server: the server and connection records,
// accepting, the request-head check, parsing, response header blocks, error
// pages, redirects, challenges, the access log and closing.
//
// Server thread only ("webdmain"); the records live in the connection table
// of the main loop (conn.cpp) and are reused for every later connection of
// their slot. Texts marked "in the read buffer" point into `read_buf` and are
// valid until the record is reset for the next connection.
#pragma once

#include "webserver/webd.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <vector>

struct SSL_ADPT_SESSION_S;

struct httpd_server {
    std::string binding_hostname;
    std::string server_hostname;
    uint16_t port = WEBD_DEFAULT_PORT;
    uint16_t https_port = WEBD_HTTPS_PORT;
    std::string cgi_pattern; // without a leading "/"; empty: none
    int cgi_limit = 0;
    int cgi_count = 0;
    std::string charset;
    std::string p3p;
    int max_age = -1;
    std::string cwd; // absolute host path of the served tree, ending in "/"
    int listen4_fd = -1;
    int listen6_fd = -1;
    int listen4_https_fd = -1;
    int listen6_https_fd = -1;
    int no_log = 0;
    FILE* logfp = nullptr;
    int no_symlink_check = 0;
    int vhost = 0;
    int global_passwd = 0;
    std::string url_pattern;
    std::string local_pattern;
    int no_empty_referrers = 0;
    int tls_ok = 0; // the TLS adapter has a key: HTTPS can be served
};

enum { METHOD_UNKNOWN = 0, METHOD_GET = 1, METHOD_HEAD = 2, METHOD_POST = 3 };
enum { GC_FAIL = 0, GC_OK = 1, GC_NO_MORE = 2 };
enum { GR_NO_REQUEST = 0, GR_GOT_REQUEST = 1, GR_BAD_REQUEST = 2 };

// Read buffer: made small at accept and grown with the request head up to
// 50100 bytes (the capacity a 50000-byte ask gives); a head that has not
// ended within that is refused. It is given back when the connection ends,
// so idle slots hold no buffer.
constexpr size_t HTTPD_READ_ASK = 50000;
constexpr size_t HTTPD_READ_CAPACITY = 50100;
constexpr size_t HTTPD_READ_START = 1024;

struct httpd_conn {
    int initialized = 0;
    httpd_server* hs = nullptr;
    struct sockaddr_in client_addr {};
    std::vector<char> read_buf; // size() is the capacity (plus the NUL byte)
    size_t read_size = 0;       // capacity
    size_t read_idx = 0;        // bytes read
    size_t checked_idx = 0;     // first byte not examined; after parsing, the body
    int checked_state = 0;
    int method = METHOD_UNKNOWN;
    int status = 0;
    off_t bytes_to_send = 0;
    off_t bytes_sent = 0;
    const char* encodedurl = ""; // in the read buffer
    const char* methodtext = ""; // in the read buffer
    std::string decodedurl;
    const char* protocol = "UNKNOWN";
    std::string origfilename;
    std::string expnfilename; // relative to the served tree
    std::string encodings;
    std::string pathinfo;
    std::string query;
    const char* referrer = "";
    const char* useragent = "";
    std::string accept;
    std::string accepte;
    const char* acceptl = "";
    const char* cookie = "";
    const char* contenttype = "";
    std::string reqhost;
    const char* hdrhost = "";
    std::string hdrhost_buf; // owns the Host: value without its port
    std::string hostdir;
    const char* authorization = "";
    std::string remoteuser;
    std::string response; // queued response bytes not yet written
    time_t if_modified_since = -1;
    time_t range_if = -1;
    long long contentlength = -1; // -2: a value that is no plain decimal number
    int body_wait = 0;            // the head is parsed; the body is still being read
    const char* type = "";
    const char* hostname = nullptr;
    int mime_flag = 1;
    int one_one = 0;
    int got_range = 0;
    int tildemapped = 0;
    off_t first_byte_index = 0;
    off_t last_byte_index = -1;
    int keep_alive = 0;
    int should_linger = 0;
    struct stat sb {};
    int conn_fd = -1;
    SSL_ADPT_SESSION_S* ssl = nullptr;
    int https = 0;
    char* file_address = nullptr;
    int taken_over = 0;
    int relay_fd = -1;             // the loop's end of a TLS connection's CGI relay pair, or -1
    int icgi_answered = 0;         // the in-process CGI answered: the after-reply procedure is due
    int tls_ready = 0;             // the TLS handshake is done (always 1 for plain)
    struct timeval accepted_at {}; // start of the request's one deadline
};

// Accepts into `hc` (GC_OK, GC_NO_MORE or GC_FAIL). A connection of the
// HTTPS listener gets its TLS session from httpd_conn_bind_tls afterwards.
int httpd_conn_accept(httpd_server* hs, int listen_fd, httpd_conn* hc, int https);
// Binds a TLS session to the accepted connection: 0, or -1 when none could
// be had (the socket is then closed and conn_fd is -1).
int httpd_conn_bind_tls(httpd_conn* hc);
// Makes room for at least `room` more bytes in the read buffer while the
// request head is read, growing it up to HTTPD_READ_CAPACITY; false when the
// buffer is full at that limit (the head did not end within it).
bool httpd_read_room(httpd_conn* hc, size_t room);
int httpd_got_request(httpd_conn* hc);
int httpd_parse_request(httpd_conn* hc);
void httpd_error_reply(httpd_conn* hc, int status, const char* title, const char* extraheads, const char* form,
                       const char* arg);
void reply_headers(httpd_conn* hc, int status, const char* title, const char* encodings, const char* extraheads,
                   const char* type, off_t length, time_t mod);
void response_append(httpd_conn* hc, const char* str);
void response_append_bytes(httpd_conn* hc, const char* bytes, size_t len);
void response_prepend(httpd_conn* hc, const char* str);
// Writes what of the queued response the socket takes now and drops it from
// the queue; the main loop sends the rest. In a child process it writes all.
void httpd_response_flush(httpd_conn* hc);
void httpd_conn_close(httpd_conn* hc, struct timeval* nowP);
void httpd_conn_free(httpd_conn* hc);
// Blocking full reads and writes with one deadline (10 s) for the whole
// transfer, for child processes and tools; never called on the server thread.
ssize_t httpd_read_fully(httpd_conn* hc, int fd, void* buf, size_t nbytes);
ssize_t httpd_write_fully(httpd_conn* hc, int fd, const void* buf, size_t nbytes);
void httpd_str_grow(std::string* buf, size_t* capacity, size_t size);
std::string httpd_peer_text(const struct sockaddr_in* sa);
const char* httpd_method_name(int method);
void url_unescape(std::string* to, const char* from);
void httpd_set_nonblocking(int fd);
void httpd_set_blocking(int fd);
void reply_dir_redirect(httpd_conn* hc);
void reply_auth_challenge(httpd_conn* hc, const char* realm);
int HI_WEBD_CgiPrintf(httpd_conn* hc, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text put into a page: &, <, > and quotes as entities.
std::string httpd_html_escape(const char* text);
// The title text of a status ("Something" for one the server does not use).
const char* httpd_status_title(int status);
void httpd_logstats(long secs);

// ---- Implemented with dispatch (declared here, built elsewhere) ----
// Starts a parsed request: >= 0 a response was queued or produced (a mapped
// file is left to the send loop), -1 the connection is to be ended.
int httpd_request_begin(httpd_conn* hc, struct timeval* nowP);
// Virtual-host mapping (virtual hosting on): 0, or -1 (then 500).
int vhost_map(httpd_conn* hc);
// The system's in-process CGI procedure, registered by Webserver_Start.
int Webserver_IcgiProc(httpd_conn* hc, WEBD_CGI_PRINT_FN print, ICGI_RESULT_S* result, int https);

// ---- Symbolic links (links.cpp) ----
enum { LINK_OK = 0, LINK_FAILED = -1, LINK_OUTSIDE = -2 };
// Resolves the links of `path` (relative to the served tree `tree`) within
// the tree: `*existing` is the part that exists ("." when none), `*pathinfo`
// the rest. A path holding "cgi-bin/" keeps its rest in the expanded name.
// LINK_OUTSIDE when a link leads out of the tree, LINK_FAILED on a read error
// or more than 32 links.
int path_resolve_links(const std::string& tree, const std::string& path, std::string* existing, std::string* pathinfo);

// ---- Children (webd_main.cpp): the server reaps only its own ----
// A child the server forked; the loop reaps it by its pid and lowers the CGI
// count then. Children of other parts of the process are left alone.
void webd_child_add(pid_t pid);
// 1 in a child process forked by the server.
extern int webd_is_child;

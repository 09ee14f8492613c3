// HTTP request handling: accepting into a connection record, the request-head
// check, parsing and normalising, response header blocks, error pages,
// redirects, challenges, the access log and closing.
//
// Server thread only (a forked child works on its own copy). The records are
// the main loop's (conn.cpp); this file owns nothing beyond them. Texts a
// client sent are HTML-escaped before they go into a page, and a response is
// never written with a blocking wait on the server thread: what the socket
// does not take at once stays queued for the loop's send step.
#include "webserver/httpd.h"

#include "core/main_log.h"
#include "webserver/support.h"
#include "webserver/tls_adapter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Nonzero in a forked child: httpd_response_flush then switches the socket to blocking and writes
// the whole queued response at once, instead of one non-blocking send that leaves the rest queued.
int webd_is_child = 0;

namespace {

// Link target of the address line at the foot of every built-in error page.
constexpr const char kErrFormHome[] = "/";
// A Content-Length value: a plain decimal number, or -2 for anything else
// (a sign, other characters, or more digits than a length can have), which
// the dispatch refuses.
long long content_length(const char* v)
{
    // Only leading digits count, then trailing blanks, and the value must end there: "1234  "
    // gives 1234, "12a" and "" give -2, and a 16th digit gives -2 before n could overflow, since
    // 15 digits stay far below the long long range.
    long long n = 0;
    int digits = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        if (++digits > 15)
            return -2;
        n = n * 10 + (*v - '0');
    }
    while (*v == ' ' || *v == '\t')
        ++v;
    return digits == 0 || *v != '\0' ? -2 : n;
}

// Each form holds at most one "%.80s"; form_text fills it, so a form is never used as a printf
// format with a client's text.
constexpr const char kForm400[] = "Your request has bad syntax or is inherently impossible to satisfy.\n";
constexpr const char kForm403Outside[] =
    "The requested URL '%.80s' resolves to a file outside the permitted web server directory tree.\n";
constexpr const char kForm500[] = "There was an unusual problem serving the requested URL '%.80s'.\n";
constexpr const char kForm501[] = "The requested method '%.80s' is not implemented by this server.\n";
// Limit on the joined Accept and Accept-Encoding texts; the check comes before appending, so a
// text can pass it by one value, and later header lines of that kind are then dropped and logged.
constexpr size_t kAcceptMax = 5000;
// One budget for the whole of an httpd_read_fully or httpd_write_fully call: every wait inside the
// call counts against the same deadline.
constexpr int kFullIoDeadlineMs = 10000;

bool is_ws(char c)
{
    return c == ' ' || c == '\t';
}

// The next line of the head from checked_idx: its end (CR, LF or CR LF) is
// replaced by NULs. Null when no line end is in the bytes read.
char* next_line(httpd_conn* hc)
{
    // Each call starts at checked_idx and leaves it past the line end, so repeated calls walk the
    // head in place: "GET / HTTP/1.0\r\nHost: a\r\n\r\n" yields "GET / HTTP/1.0", then "Host: a",
    // then "", and the empty line is what ends the header loop.
    char* buf = hc->read_buf.data();
    const size_t start = hc->checked_idx;
    for (size_t i = start; i < hc->read_idx; ++i) {
        if (buf[i] == '\n' || buf[i] == '\r') {
            // CR LF is eaten as one end only when the LF is already among the bytes read; a CR
            // alone still ends a line.
            const bool crlf = buf[i] == '\r' && i + 1 < hc->read_idx && buf[i + 1] == '\n';
            buf[i] = '\0';
            if (crlf)
                buf[++i] = '\0';
            hc->checked_idx = i + 1;
            return buf + start;
        }
    }
    return nullptr;
}

const char* skip_ws(const char* cp)
{
    while (is_ws(*cp))
        ++cp;
    return cp;
}

// Header name match without regard to case; returns the value or null.
const char* header_value(const char* line, const char* name)
{
    // The name passed includes its colon, so "Accept:" does not match an "Accept-Encoding:" line;
    // "host:   a" matched against "Host:" returns "a".
    const size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0)
        return nullptr;
    return skip_ws(line + n);
}

void append_joined(std::string* to, const char* value, const char* what, const char* encodedurl)
{
    if (to->size() > kAcceptMax) {
        MAIN_Log_Limited("[%s]: %.80s way too much %s: data\n", encodedurl, what);
        return;
    }
    if (!to->empty())
        to->append(", ");
    to->append(value);
}

// Collapses "//", drops "./" and "/./", folds "seg/../" and leading "../",
// and a trailing "seg/..".
void normalise(std::string* name)
{
    // Worked example: "a//b/./c/../d" becomes "a/b/./c/../d", then "a/b/c/../d", then "a/b/d".
    std::string& f = *name;
    for (size_t p; (p = f.find("//")) != std::string::npos;)
        f.erase(p, 1);
    while (f.compare(0, 2, "./") == 0)
        f.erase(0, 2);
    for (size_t p; (p = f.find("/./")) != std::string::npos;)
        f.erase(p, 2);
    for (;;) {
        // Leading "../" is stripped on every round because folding can expose a new one:
        // "a/../../x" folds to "../x", which the next round turns into "x".
        while (f.compare(0, 3, "../") == 0)
            f.erase(0, 3);
        const size_t p = f.find("/../");
        if (p == std::string::npos)
            break;
        // The segment before "/../" starts after the previous slash; with none, or with "/../" at
        // the very start, everything up to and including "/../" is erased.
        const size_t seg = f.rfind('/', p == 0 ? 0 : p - 1);
        const size_t from = (seg == std::string::npos || p == 0) ? 0 : seg + 1;
        f.erase(from, p + 4 - from);
    }
    // "a/b/.." becomes "a" and "a/.." becomes ""; a bare ".." is left for the caller to refuse.
    while (f.size() > 3 && f.compare(f.size() - 3, 3, "/..") == 0) {
        const size_t cut = f.size() - 3;
        const size_t seg = cut == 0 ? std::string::npos : f.rfind('/', cut - 1);
        f.erase(seg == std::string::npos ? 0 : seg);
    }
}

// Returns -1 for a non-hex character, which url_unescape uses to leave a malformed "%" escape as
// it stands.
int hexit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Formats `form` with `arg` in place of its one "%.80s" (the argument cut at
// 80 characters and escaped), without handing a client's text to printf.
std::string form_text(const char* form, const char* arg)
{
    // Only the first "%.80s" is replaced; for example kForm501 with "FOO<" gives "The requested
    // method 'FOO&lt;' is not implemented by this server.".
    std::string out(form);
    const size_t p = out.find("%.80s");
    if (p != std::string::npos) {
        const std::string cut = std::string(arg != nullptr ? arg : "").substr(0, 80);
        // The cut at 80 comes before escaping, so the inserted text can be longer than 80 bytes
        // once characters such as "&" become entities.
        out.replace(p, 5, httpd_html_escape(cut.c_str()));
    }
    // Keeps the text within 995 bytes whatever the form and argument.
    if (out.size() > 995)
        out.resize(995);
    return out;
}

// The type with the server's character set in place of its "%s".
std::string type_text(const char* type, const std::string& charset)
{
    // "text/html; charset=%s" with the charset "UTF-8" gives "text/html; charset=UTF-8"; only the
    // first "%s" is replaced, and the result is kept under 500 bytes.
    std::string out(type != nullptr ? type : "");
    const size_t p = out.find("%s");
    if (p != std::string::npos)
        out.replace(p, 2, charset);
    if (out.size() > 499)
        out.resize(499);
    return out;
}

void http_time(time_t t, char* buf, size_t len)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, len, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

ssize_t plain_send(int fd, const void* buf, size_t len)
{
    // MSG_NOSIGNAL makes a write to a peer that has closed fail with EPIPE instead of raising
    // SIGPIPE in the process.
    return send(fd, buf, len, MSG_NOSIGNAL);
}

// Waits for `fd` to be ready in `events` until the deadline; false on time-out.
bool wait_ready(int fd, short events, const struct timespec& deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Milliseconds left: with the deadline at 5.2 s and now at 4.9 s this is 300; zero or less
    // means the budget is spent.
    const long ms = (deadline.tv_sec - now.tv_sec) * 1000L + (deadline.tv_nsec - now.tv_nsec) / 1000000L;
    if (ms <= 0)
        return false;
    struct pollfd p {
        fd, events, 0
    };
    const int r = poll(&p, 1, static_cast<int>(ms));
    // An interrupted poll counts as ready, so the caller retries its read or write and comes back
    // here with less time left.
    return r > 0 || (r < 0 && errno == EINTR);
}

struct timespec deadline_in(int ms)
{
    struct timespec d;
    clock_gettime(CLOCK_MONOTONIC, &d);
    // Adds whole seconds and the remaining milliseconds as nanoseconds, carrying an overflow: 1500
    // ms on a clock at 0.8 s past the second gives 1.3 s of nanoseconds, carried to one more
    // second and 0.3 s.
    d.tv_sec += ms / 1000;
    d.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (d.tv_nsec >= 1000000000L) {
        ++d.tv_sec;
        d.tv_nsec -= 1000000000L;
    }
    return d;
}

// The version of a status line: the request's own when it named an HTTP
// version; "HTTP/1.0" for an answer given before the request line was
// parsed (the record's protocol is "UNKNOWN" then) or when the client named
// something else, so that every status line reads as HTTP.
const char* status_version(const httpd_conn* hc)
{
    // Only the first five characters are checked, so "HTTP/" followed by anything is echoed as the
    // client sent it.
    return strncmp(hc->protocol, "HTTP/", 5) == 0 ? hc->protocol : "HTTP/1.0";
}

// Sets every per-request field to its "nothing yet" value: -1 for absent dates, lengths and range
// end, empty texts, and pointer texts to a literal "" so they can be read as C strings before
// parsing fills them.
void reset_for_request(httpd_conn* hc, int https)
{
    hc->read_idx = 0;
    hc->checked_idx = 0;
    hc->checked_state = 0;
    hc->method = METHOD_UNKNOWN;
    hc->status = 0;
    hc->bytes_to_send = -1;
    hc->bytes_sent = 0;
    hc->encodedurl = "";
    hc->methodtext = "";
    hc->decodedurl.clear();
    hc->protocol = "UNKNOWN";
    hc->origfilename.clear();
    hc->expnfilename.clear();
    hc->encodings.clear();
    hc->pathinfo.clear();
    hc->query.clear();
    hc->referrer = "";
    hc->useragent = "";
    hc->accept.clear();
    hc->accepte.clear();
    hc->acceptl = "";
    hc->cookie = "";
    hc->contenttype = "";
    hc->reqhost.clear();
    hc->hdrhost = "";
    hc->hdrhost_buf.clear();
    hc->hostdir.clear();
    hc->authorization = "";
    hc->remoteuser.clear();
    hc->response.clear();
    hc->if_modified_since = -1;
    hc->range_if = -1;
    hc->contentlength = -1;
    hc->body_wait = 0;
    hc->type = "";
    hc->hostname = nullptr;
    hc->mime_flag = 1;
    hc->one_one = 0;
    hc->got_range = 0;
    hc->tildemapped = 0;
    hc->first_byte_index = 0;
    hc->last_byte_index = -1;
    hc->keep_alive = 0;
    hc->should_linger = 0;
    hc->sb = {};
    hc->file_address = nullptr;
    hc->taken_over = 0;
    hc->icgi_answered = 0;
    hc->relay_fd = -1;
    hc->https = https;
    hc->ssl = nullptr;
    // A plain connection counts as ready at once; a TLS one stays 0 until its handshake finishes.
    hc->tls_ready = https ? 0 : 1;
    hc->read_buf[0] = '\0';
}

// Gives back what the connection's texts hold, so that a slot between two
// connections keeps no buffer (a flood of large heads must not leave the
// server larger). The texts that pointed into the read buffer are emptied.
void release_buffers(httpd_conn* hc)
{
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<char>().swap(hc->read_buf);
    hc->read_size = 0;
    hc->read_idx = 0;
    hc->checked_idx = 0;
    for (std::string* text :
         {&hc->decodedurl, &hc->origfilename, &hc->expnfilename, &hc->encodings, &hc->pathinfo, &hc->query, &hc->accept,
          &hc->accepte, &hc->reqhost, &hc->hdrhost_buf, &hc->hostdir, &hc->remoteuser, &hc->response})
        std::string().swap(*text);
    // Pointer texts get a literal "" rather than null because callers such as httpd_parse_request
    // read them as C strings, for example hdrhost[0].
    for (const char** text : {&hc->encodedurl, &hc->methodtext, &hc->referrer, &hc->useragent, &hc->acceptl,
                              &hc->cookie, &hc->contenttype, &hc->hdrhost, &hc->authorization, &hc->type})
        *text = "";
    hc->protocol = "UNKNOWN";
    hc->hostname = nullptr;
}

} // namespace

// Escapes the five characters that matter inside HTML text and attribute values: "<a href='x'>"
// becomes "&lt;a href=&#39;x&#39;&gt;".
std::string httpd_html_escape(const char* text)
{
    std::string out;
    for (const char* cp = text; *cp != '\0'; ++cp) {
        switch (*cp) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += *cp;
            break;
        }
    }
    return out;
}

// Any status not listed gets the title "Something".
const char* httpd_status_title(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Temporarily Overloaded";
    case 504:
        return "Gateway Timeout";
    default:
        return "Something";
    }
}

// Grows only when needed, by doubling or to a quarter above the need: capacity 0 and size 50 give
// 200, capacity 200 and size 300 give 400; the extra byte reserved leaves room for a terminator.
void httpd_str_grow(std::string* buf, size_t* capacity, size_t size)
{
    if (*capacity == 0)
        *capacity = std::max<size_t>(200, size + 100);
    else if (*capacity < size)
        *capacity = std::max(*capacity * 2, size * 5 / 4);
    else
        return;
    buf->reserve(*capacity + 1);
}

// Empty text when the address cannot be formatted, because the buffer starts empty.
std::string httpd_peer_text(const struct sockaddr_in* sa)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    return text;
}

const char* httpd_method_name(int method)
{
    switch (method) {
    case METHOD_GET:
        return "GET";
    case METHOD_HEAD:
        return "HEAD";
    case METHOD_POST:
        return "POST";
    default:
        return "UNKNOWN";
    }
}

// A "%" needs two hex digits after it to be decoded: "%41b%2" gives "Ab%2". When cp[1] is the
// terminating NUL, hexit fails and the && stops before cp[2] is read. "%00" yields a NUL byte,
// which httpd_parse_request refuses.
void url_unescape(std::string* to, const char* from)
{
    to->clear();
    for (const char* cp = from; *cp != '\0'; ++cp) {
        if (*cp == '%' && hexit(cp[1]) >= 0 && hexit(cp[2]) >= 0) {
            to->push_back(static_cast<char>(hexit(cp[1]) * 16 + hexit(cp[2])));
            cp += 2;
        } else {
            to->push_back(*cp);
        }
    }
}

// Changes the flags only when the mode differs; if F_GETFL fails the descriptor is left as it is.
void httpd_set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) == 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void httpd_set_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_NONBLOCK) != 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The record is marked initialized even when accept fails. GC_NO_MORE means no connection is
// pending; an aborted connection fails without a log line; only IPv4 peers are kept.
int httpd_conn_accept(httpd_server* hs, int listen_fd, httpd_conn* hc, int https)
{
    hc->initialized = 1;
    struct sockaddr_in sa {};
    socklen_t sz = sizeof sa;
    // The accepted socket is non-blocking from the start, so no read or write on it can stall the
    // server thread.
    const int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&sa), &sz, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN)
            return GC_NO_MORE;
        if (errno != ECONNABORTED)
            MAIN_Log_Limited("[%s]: accept - %s\n", strerror(errno));
        return GC_FAIL;
    }
    if (sa.sin_family != AF_INET) {
        MAIN_Log_Limited("[%s]: unknown sockaddr family\n");
        close(fd);
        return GC_FAIL;
    }
    hc->hs = hs;
    hc->client_addr = sa;
    hc->conn_fd = fd;
    hc->read_size = HTTPD_READ_START;
    // One byte more than read_size, so a NUL can always follow the bytes read.
    hc->read_buf.assign(HTTPD_READ_START + 1, '\0');
    reset_for_request(hc, https);
    webd_gettimeofday(&hc->accepted_at);
    return GC_OK;
}

int httpd_conn_bind_tls(httpd_conn* hc)
{
    // On failure the record's descriptor is set to -1, so httpd_conn_close does not close or shut
    // it down.
    hc->ssl = ssl_adpt_bind(&hc->conn_fd);
    if (hc->ssl == nullptr) {
        MAIN_Log_Limited("[%s]: ssl bind faild\n");
        hc->conn_fd = -1;
        return -1;
    }
    return 0;
}

// True when room bytes are free, or when the buffer is already at HTTPD_READ_CAPACITY and any
// space is left; false once the bytes read fill the capped buffer. Otherwise grows to twice the
// size or to what the request needs, whichever is larger, up to the cap: size 1024, 1000 used,
// room 100 gives 2048.
bool httpd_read_room(httpd_conn* hc, size_t room)
{
    if (hc->read_size - hc->read_idx >= room || (hc->read_size >= HTTPD_READ_CAPACITY && hc->read_idx < hc->read_size))
        return true;
    if (hc->read_idx >= HTTPD_READ_CAPACITY)
        return false;
    // read_buf keeps one byte beyond read_size for the terminating NUL.
    const size_t size = std::min(HTTPD_READ_CAPACITY, std::max(hc->read_size * 2, hc->read_idx + room));
    hc->read_buf.resize(size + 1);
    hc->read_size = size;
    return true;
}

// Scans only bytes not yet checked and keeps its state in checked_state, so a head that arrives
// over many reads is scanned once. "GET / HTTP/1.0\r\n\r\n" runs through the word states, then CR,
// CRLF and CRLFCR, and the last LF gives GR_GOT_REQUEST.
int httpd_got_request(httpd_conn* hc)
{
    enum {
        CHST_FIRSTWORD,
        CHST_FIRSTWS,
        CHST_SECONDWORD,
        CHST_SECONDWS,
        CHST_THIRDWORD,
        CHST_THIRDWS,
        CHST_LINE,
        CHST_LF,
        CHST_CR,
        CHST_CRLF,
        CHST_CRLFCR,
        CHST_BOGUS
    };
    for (; hc->checked_idx < hc->read_idx; ++hc->checked_idx) {
        const char c = hc->read_buf[hc->checked_idx];
        const bool ws = is_ws(c);
        const bool lf = c == '\n';
        const bool cr = c == '\r';
        int& st = hc->checked_state;
        switch (st) {
        case CHST_FIRSTWORD:
            st = ws ? CHST_FIRSTWS : (lf || cr) ? CHST_BOGUS : st;
            break;
        case CHST_FIRSTWS:
            // A line end before the second word makes the request bogus: a method alone is not a
            // request.
            st = ws ? st : (lf || cr) ? CHST_BOGUS : CHST_SECONDWORD;
            break;
        case CHST_SECONDWORD:
            if (ws)
                st = CHST_SECONDWS;
            else if (lf || cr)
                return GR_GOT_REQUEST; // two words: HTTP/0.9
            break;
        case CHST_SECONDWS:
            st = ws ? st : (lf || cr) ? CHST_BOGUS : CHST_THIRDWORD;
            break;
        case CHST_THIRDWORD:
            st = ws ? CHST_THIRDWS : lf ? CHST_LF : cr ? CHST_CR : st;
            break;
        case CHST_THIRDWS:
            // Anything after the protocol word other than blanks and a line end, such as a fourth
            // word, makes the request bogus.
            st = ws ? st : lf ? CHST_LF : cr ? CHST_CR : CHST_BOGUS;
            break;
        case CHST_LINE:
            st = lf ? CHST_LF : cr ? CHST_CR : st;
            break;
        case CHST_LF:
            if (lf)
                return GR_GOT_REQUEST;
            st = cr ? CHST_CR : CHST_LINE;
            break;
        case CHST_CR:
            if (cr)
                return GR_GOT_REQUEST;
            st = lf ? CHST_CRLF : CHST_LINE;
            break;
        case CHST_CRLF:
            if (lf)
                return GR_GOT_REQUEST;
            st = cr ? CHST_CRLFCR : CHST_LINE;
            break;
        case CHST_CRLFCR:
            if (lf || cr)
                return GR_GOT_REQUEST;
            st = CHST_LINE;
            break;
        default:
            return GR_BAD_REQUEST;
        }
        if (st == CHST_BOGUS)
            return GR_BAD_REQUEST;
    }
    // GR_NO_REQUEST tells the caller to read more; the state is kept for the next call.
    return hc->checked_state == CHST_BOGUS ? GR_BAD_REQUEST : GR_NO_REQUEST;
}

int httpd_parse_request(httpd_conn* hc)
{
    // Restarts from the start of the buffer because httpd_got_request moved checked_idx. The
    // method, target, protocol and header values all point into read_buf, so they stay valid only
    // until release_buffers frees it.
    hc->checked_idx = 0;
    char* line = next_line(hc);
    if (line == nullptr) {
        httpd_error_reply(hc, 400, httpd_status_title(400), "", kForm400, "");
        return -1;
    }
    // Method, target, protocol.
    char* save = nullptr;
    char* method = strtok_r(line, " \t\r\n", &save);
    char* url = method != nullptr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    char* protocol = url != nullptr ? strtok_r(nullptr, " \t\r\n", &save) : nullptr;
    if (method == nullptr || url == nullptr) {
        httpd_error_reply(hc, 400, httpd_status_title(400), "", kForm400, "");
        return -1;
    }
    hc->methodtext = method;
    // Without a protocol word the request is HTTP/0.9: mime_flag 0 skips the header loop below,
    // and reply_headers writes no header block.
    if (protocol == nullptr) {
        hc->protocol = "HTTP/0.9";
        hc->mime_flag = 0;
    } else {
        hc->protocol = protocol;
        // Any protocol other than HTTP/1.0 is treated as 1.1, which then requires a host.
        if (strcasecmp(protocol, "HTTP/1.0") != 0)
            hc->one_one = 1;
    }
    hc->encodedurl = url;
    if (strncasecmp(url, "http://", 7) == 0) {
        const char* host = url + 7;
        const char* slash = strchr(host, '/');
        if (!hc->one_one || slash == nullptr || *host == '.') {
            hc->encodedurl = "";
            httpd_error_reply(hc, 400, httpd_status_title(400), "", kForm400, "");
            return -1;
        }
        hc->reqhost.assign(host, static_cast<size_t>(slash - host));
        hc->encodedurl = slash;
    } else if (*url != '/') {
        httpd_error_reply(hc, 400, httpd_status_title(400), "", kForm400, "");
        return -1;
    }

    // Method names match regardless of case; an unknown one gets 501 with its name escaped into
    // the page.
    if (strcasecmp(method, "GET") == 0)
        hc->method = METHOD_GET;
    else if (strcasecmp(method, "HEAD") == 0)
        hc->method = METHOD_HEAD;
    else if (strcasecmp(method, "POST") == 0)
        hc->method = METHOD_POST;
    else {
        httpd_error_reply(hc, 501, httpd_status_title(501), "", kForm501, method);
        return -1;
    }

    // The name is decoded from the whole target, query included; the query itself is kept still
    // encoded. A "?" in the decoded name cuts it there, including one decoded from "%3F".
    url_unescape(&hc->decodedurl, hc->encodedurl);
    hc->origfilename = hc->decodedurl.substr(1);
    if (const char* q = strchr(hc->encodedurl, '?'))
        hc->query = q + 1;
    const size_t qpos = hc->origfilename.find('?');
    if (qpos != std::string::npos)
        hc->origfilename.erase(qpos);
    // A target of "/" leaves an empty name, which becomes "." for the root of the tree.
    if (hc->origfilename.empty())
        hc->origfilename = ".";
    normalise(&hc->origfilename);
    // A NUL decoded from "%00" would cut every later use of the name short.
    if (hc->origfilename.empty())
        hc->origfilename = ".";
    // Refuses names that could reach outside the tree after normalising: absolute, "..", a leading
    // "../", or holding a NUL.
    if (hc->origfilename[0] == '/' || hc->origfilename == ".." || hc->origfilename.compare(0, 3, "../") == 0 ||
        hc->origfilename.find('\0') != std::string::npos) {
        httpd_error_reply(hc, 400, httpd_status_title(400), "", kForm400, "");
        return -1;
    }

    if (hc->mime_flag) {
        while ((line = next_line(hc)) != nullptr && *line != '\0') {
            const char* v;
            // Both spellings of the referrer header are accepted; a later header line of the same
            // kind replaces the earlier value.
            if ((v = header_value(line, "Referer:")) != nullptr || (v = header_value(line, "Referrer:")) != nullptr)
                hc->referrer = v;
            else if ((v = header_value(line, "User-Agent:")) != nullptr)
                hc->useragent = v;
            else if ((v = header_value(line, "Host:")) != nullptr) {
                // The Host value is copied because the port is cut off: "Host: a.b:8080" leaves
                // "a.b", and hdrhost points into this copy.
                hc->hdrhost_buf = v;
                const size_t colon = hc->hdrhost_buf.find(':');
                if (colon != std::string::npos)
                    hc->hdrhost_buf.erase(colon);
                if (hc->hdrhost_buf.find('/') != std::string::npos || hc->hdrhost_buf.compare(0, 1, ".") == 0) {
                    httpd_error_reply(hc, 400, httpd_status_title(400), "", kForm400, "");
                    return -1;
                }
                hc->hdrhost = hc->hdrhost_buf.c_str();
            } else if ((v = header_value(line, "Accept:")) != nullptr)
                append_joined(&hc->accept, v, "Accept", hc->encodedurl);
            else if ((v = header_value(line, "Accept-Encoding:")) != nullptr)
                append_joined(&hc->accepte, v, "Accept-Encoding", hc->encodedurl);
            else if ((v = header_value(line, "Accept-Language:")) != nullptr)
                hc->acceptl = v;
            else if ((v = header_value(line, "If-Modified-Since:")) != nullptr) {
                // An unparsable date gives -1, the same as no header, and is logged.
                hc->if_modified_since = http_date_parse(v);
                if (hc->if_modified_since == static_cast<time_t>(-1))
                    MAIN_Log_Limited("[%s]: unparsable time: %.80s\n", v);
            } else if ((v = header_value(line, "Cookie:")) != nullptr)
                hc->cookie = v;
            else if ((v = header_value(line, "Range:")) != nullptr) {
                // Only the single-range form "bytes=N-" or "bytes=N-M" is taken; a list or a
                // suffix range "bytes=-N" is ignored. "bytes=100-199" gives first 100 and last
                // 199; "bytes=500-" leaves last at -1.
                const char* eq = strchr(v, '=');
                if (strchr(v, ',') == nullptr && eq != nullptr) {
                    const char* dash = strchr(eq + 1, '-');
                    if (dash != nullptr && dash != eq + 1) {
                        hc->got_range = 1;
                        hc->first_byte_index = std::max<long long>(0, atoll(eq + 1));
                        if (isdigit(static_cast<unsigned char>(dash[1]))) {
                            const long long last = atoll(dash + 1);
                            hc->last_byte_index = last < 0 ? -1 : last;
                        }
                    }
                }
            } else if ((v = header_value(line, "Range-If:")) != nullptr ||
                       (v = header_value(line, "If-Range:")) != nullptr)
                hc->range_if = http_date_parse(v);
            else if ((v = header_value(line, "Content-Type:")) != nullptr)
                hc->contenttype = v;
            else if ((v = header_value(line, "Content-Length:")) != nullptr)
                hc->contentlength = content_length(v);
            else if ((v = header_value(line, "Authorization:")) != nullptr)
                hc->authorization = v;
            else if ((v = header_value(line, "Connection:")) != nullptr) {
                // Only a value of exactly "keep-alive", in any case, sets keep_alive.
                if (strcasecmp(v, "keep-alive") == 0)
                    hc->keep_alive = 1;
            }
        }
    }

    // A 1.1 request must name its host, in the absolute target or in a Host header.
    if (hc->one_one && hc->reqhost.empty() && hc->hdrhost[0] == '\0') {
        httpd_error_reply(hc, 400, httpd_status_title(400), "", kForm400, "");
        return -1;
    }
    // Only plain keep-alive requests are marked to linger; the reply header still says
    // "Connection: close".
    if (hc->keep_alive && !hc->https)
        hc->should_linger = 1;

    hc->expnfilename = hc->origfilename;
    // With virtual hosts on, the mapping runs before link resolution.
    if (hc->hs->vhost && vhost_map(hc) < 0) {
        printf("\n vhost_map erro on 'httpd_parse_request'");
        httpd_error_reply(hc, 500, httpd_status_title(500), "", kForm500, hc->encodedurl);
        return -1;
    }
    std::string existing;
    // Splits the name into the part that exists in the tree and the trailing pathinfo; a name
    // leading outside the tree gets 403, any other failure 500.
    const int r = path_resolve_links(hc->hs->cwd, hc->expnfilename, &existing, &hc->pathinfo);
    if (r == LINK_OUTSIDE) {
        MAIN_Log_Limited("[%s]: %.80s URL \"%.80s\" goes outside the web tree\n",
                         httpd_peer_text(&hc->client_addr).c_str(), hc->encodedurl);
        httpd_error_reply(hc, 403, httpd_status_title(403), "", kForm403Outside, hc->encodedurl);
        return -1;
    }
    if (r != LINK_OK) {
        httpd_error_reply(hc, 500, httpd_status_title(500), "", kForm500, hc->encodedurl);
        return -1;
    }
    hc->expnfilename = existing;
    // Removes the pathinfo from the end of origfilename so it names only the file: "a/b/extra"
    // with pathinfo "extra" becomes "a/b/", then "a/b".
    if (!hc->pathinfo.empty()) {
        const std::string& o = hc->origfilename;
        const size_t n = hc->pathinfo.size();
        if (o.size() >= n && o.compare(o.size() - n, n, hc->pathinfo) == 0) {
            hc->origfilename.erase(o.size() - n);
            if (hc->origfilename.size() > 1 && hc->origfilename.back() == '/')
                hc->origfilename.pop_back();
        }
    }
    return 0;
}

void reply_headers(httpd_conn* hc, int status, const char* title, const char* encodings, const char* extraheads,
                   const char* type, off_t length, time_t mod)
{
    // Status and length are recorded even for HTTP/0.9, which gets a body with no header block.
    hc->status = status;
    hc->bytes_to_send = length;
    if (!hc->mime_flag)
        return;
    // 206 is chosen only for a 200 reply with a valid range that is not the whole file: length
    // 1000 with 100-199 gives "Content-Range: bytes 100-199/1000" and "Content-Length: 100", while
    // 0-999 stays 200. While last_byte_index is still -1 the check fails and the full body is
    // sent.
    if (status == 200 && hc->got_range && hc->last_byte_index >= hc->first_byte_index &&
        (hc->last_byte_index != length - 1 || hc->first_byte_index != 0) &&
        (hc->range_if == static_cast<time_t>(-1) || hc->range_if == hc->sb.st_mtime)) {
        status = 206;
        hc->status = 206;
        title = httpd_status_title(206);
    } else {
        // Clearing got_range tells the body sender to send the whole file.
        hc->got_range = 0;
    }
    struct timeval now;
    webd_gettimeofday(&now);
    // A modification time of 0 is taken as now.
    if (mod == 0)
        mod = now.tv_sec;
    char nowbuf[100], modbuf[100];
    http_time(now.tv_sec, nowbuf, sizeof nowbuf);
    http_time(mod, modbuf, sizeof modbuf);
    const std::string fixed = type_text(type, hc->hs->charset);
    // Each piece is formatted through this 1000-byte buffer, so a longer piece is cut to fit.
    char buf[1000];
    std::string block;
    snprintf(buf, sizeof buf,
             "%.20s %d %s\r\nServer: %s\r\nContent-Type: %s\r\nDate: %s\r\nLast-Modified: %s\r\n"
             "Accept-Ranges: bytes\r\nConnection: close\r\n",
             status_version(hc), status, title, WEBD_SERVER_SOFTWARE, fixed.c_str(), nowbuf, modbuf);
    block += buf;
    block += "Cache-Control: no-cache,no-store\r\n";
    if (encodings != nullptr && encodings[0] != '\0') {
        snprintf(buf, sizeof buf, "Content-Encoding: %s\r\n", encodings);
        block += buf;
    }
    if (status == 206) {
        snprintf(buf, sizeof buf, "Content-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n",
                 static_cast<long long>(hc->first_byte_index), static_cast<long long>(hc->last_byte_index),
                 static_cast<long long>(length),
                 static_cast<long long>(hc->last_byte_index - hc->first_byte_index + 1));
        block += buf;
    } else if (length >= 0) {
        snprintf(buf, sizeof buf, "Content-Length: %lld\r\n", static_cast<long long>(length));
        block += buf;
    }
    if (!hc->hs->p3p.empty()) {
        snprintf(buf, sizeof buf, "P3P: %s\r\n", hc->hs->p3p.c_str());
        block += buf;
    }
    // When a max-age is set, a second Cache-Control line follows the no-cache one, with an Expires
    // date that many seconds from now.
    if (hc->hs->max_age >= 0) {
        char expbuf[100];
        http_time(now.tv_sec + hc->hs->max_age, expbuf, sizeof expbuf);
        snprintf(buf, sizeof buf, "Cache-Control: max-age=%d\r\nExpires: %s\r\n", hc->hs->max_age, expbuf);
        block += buf;
    }
    if (extraheads != nullptr)
        block += extraheads;
    block += "\r\n";
    // Prepending puts the header block ahead of anything already queued in the response.
    response_prepend(hc, block.c_str());
}

void response_append(httpd_conn* hc, const char* str)
{
    hc->response.append(str);
}

void response_append_bytes(httpd_conn* hc, const char* bytes, size_t len)
{
    hc->response.append(bytes, len);
}

void response_prepend(httpd_conn* hc, const char* str)
{
    hc->response.insert(0, str);
}

namespace {

// The error page from "errors/errNNN.html" of the served tree (or of the
// virtual host's folder first); false when there is none.
bool error_file(httpd_conn* hc, int status, const char* title, const char* extraheads)
{
    // The virtual host's page comes first, then the tree's own. O_NOFOLLOW refuses a symbolic link
    // as the last part of the path, O_NONBLOCK keeps the open of a FIFO from hanging, and anything
    // that is not a regular file is skipped.
    std::vector<std::string> names;
    char name[64];
    if (hc->hs->vhost && !hc->hostdir.empty()) {
        snprintf(name, sizeof name, "/errors/err%d.html", status);
        names.push_back(hc->hostdir + name);
    }
    snprintf(name, sizeof name, "errors/err%d.html", status);
    names.push_back(name);
    for (const std::string& n : names) {
        const std::string path = hc->hs->cwd + n;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            continue;
        }
        std::string body;
        char chunk[999];
        ssize_t r;
        // The whole file is read into memory before the header is built, so Content-Length matches
        // the body.
        while ((r = read(fd, chunk, sizeof chunk)) > 0)
            body.append(chunk, static_cast<size_t>(r));
        close(fd);
        reply_headers(hc, status, title, "", extraheads, "text/html; charset=%s", static_cast<off_t>(body.size()), 0);
        response_append_bytes(hc, body.data(), body.size());
        return true;
    }
    return false;
}

} // namespace

// A page from the tree wins over the built-in page; the title is copied into the page unescaped,
// and only the form argument goes through form_text.
void httpd_error_reply(httpd_conn* hc, int status, const char* title, const char* extraheads, const char* form,
                       const char* arg)
{
    if (error_file(hc, status, title, extraheads))
        return;
    char buf[2100];
    std::string body;
    snprintf(buf, sizeof buf,
             "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
             "\"http://www.w3.org/TR/html4/loose.dtd\">\n"
             "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\n"
             "<title>%d %s</title>\n</head>\n"
             "<body bgcolor=\"#cc9999\" text=\"#000000\" link=\"#2020ff\" vlink=\"#4040cc\">\n"
             "<h2>%d %s</h2>\n",
             status, title, status, title);
    body += buf;
    body += form_text(form, arg);
    if (pattern_match("**MSIE**", hc->useragent)) {
        body += "<!--\n";
        for (int i = 0; i < 6; ++i)
            body += "Padding so that MSIE deigns to show this error instead of its own canned one.\n";
        body += "-->\n";
    }
    // The footer links to kErrFormHome and names the server software.
    snprintf(buf, sizeof buf, "<hr>\n\n<address><a href=\"%s\">%s</a></address>\n\n</body>\n\n</html>\n", kErrFormHome,
             WEBD_SERVER_SOFTWARE);
    body += buf;
    reply_headers(hc, status, title, "", extraheads, "text/html; charset=%s", static_cast<off_t>(body.size()), 0);
    response_append_bytes(hc, body.data(), body.size());
}

// Adds the slash before any query: "/docs?x=1" redirects to "/docs/?x=1". The Location is built
// from the encoded target, so no decoded bytes reach the header.
void reply_dir_redirect(httpd_conn* hc)
{
    std::string url = hc->encodedurl;
    std::string location;
    const size_t q = url.find('?');
    if (q != std::string::npos) {
        const std::string query = url.substr(q + 1);
        url.erase(q);
        location = url + "/?" + query;
    } else {
        location = url + "/";
    }
    const std::string header = "Location: " + location + "\r\n";
    httpd_error_reply(hc, 302, httpd_status_title(302), header.c_str(), "The actual URL is '%.80s'.\n",
                      location.c_str());
}

void reply_auth_challenge(httpd_conn* hc, const char* realm)
{
    // The realm is a path of the tree; a quote or line end in it would break
    // the header, so such bytes are left out.
    std::string clean;
    for (const char* cp = realm; *cp != '\0'; ++cp)
        if (*cp != '"' && *cp != '\r' && *cp != '\n' && *cp != '\\')
            clean += *cp;
    const std::string header = "WWW-Authenticate: Basic realm=\"" + clean + "\"\r\n";
    httpd_error_reply(hc, 401, httpd_status_title(401), header.c_str(), "Authorization required for the URL '%.80s'.\n",
                      hc->encodedurl);
    // A POST answered with a challenge is marked to linger.
    if (hc->method == METHOD_POST)
        hc->should_linger = 1;
}

// The text is formatted into 2048 bytes, so at most 2047 are queued; the return value is what
// vsnprintf reports.
int HI_WEBD_CgiPrintf(httpd_conn* hc, const char* fmt, ...)
{
    if (fmt == nullptr) {
        printf("----------pszfmt is null---------\n");
        return -1;
    }
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    const int len = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (len < 0)
        return -1;
    // Longer text is cut at the buffer: the caller learns the full length.
    response_append_bytes(hc, buf, std::min<size_t>(static_cast<size_t>(len), sizeof buf - 1));
    return len;
}

// On the server thread one non-blocking send is tried; whatever it does not take, and all of it on
// failure, stays in response for a later flush.
void httpd_response_flush(httpd_conn* hc)
{
    if (hc->response.empty())
        return;
    if (webd_is_child) {
        httpd_set_blocking(hc->conn_fd);
        httpd_write_fully(hc, hc->conn_fd, hc->response.data(), hc->response.size());
        hc->response.clear();
        return;
    }
    ssize_t w;
    if (hc->ssl != nullptr)
        w = ssl_adpt_write(hc->ssl, hc->response.data(), hc->response.size());
    else
        w = plain_send(hc->conn_fd, hc->response.data(), hc->response.size());
    if (w > 0)
        hc->response.erase(0, static_cast<size_t>(w));
}

// Loops until nbytes are read, the peer ends the stream, or the deadline passes, then returns the
// count so far; only a hard error returns a negative value. The TLS path waits for whichever
// direction the library asks for.
ssize_t httpd_read_fully(httpd_conn* hc, int fd, void* buf, size_t nbytes)
{
    const struct timespec deadline = deadline_in(kFullIoDeadlineMs);
    size_t nread = 0;
    char* p = static_cast<char*>(buf);
    while (nread < nbytes) {
        ssize_t r;
        if (hc != nullptr && hc->ssl != nullptr) {
            r = ssl_adpt_read(hc->ssl, p + nread, nbytes - nread);
            if (r == SSL_ADPT_WANT_READ || r == SSL_ADPT_WANT_WRITE) {
                if (!wait_ready(fd, r == SSL_ADPT_WANT_READ ? POLLIN : POLLOUT, deadline))
                    break;
                continue;
            }
            if (r < 0)
                return r;
        } else {
            r = read(fd, p + nread, nbytes - nread);
            // EAGAIN is waited out with poll, so the call works on a non-blocking descriptor too.
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (!wait_ready(fd, POLLIN, deadline))
                    break;
                continue;
            }
            if (r < 0)
                return r;
        }
        if (r == 0)
            break;
        nread += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(nread);
}

// Like httpd_read_fully, returns the count written when the deadline passes or nothing more is
// taken. The TLS path runs only when the record is https and bound; a zero from the TLS write is
// waited out as "try again".
ssize_t httpd_write_fully(httpd_conn* hc, int fd, const void* buf, size_t nbytes)
{
    const struct timespec deadline = deadline_in(kFullIoDeadlineMs);
    size_t nwritten = 0;
    const char* p = static_cast<const char*>(buf);
    while (nwritten < nbytes) {
        ssize_t r;
        if (hc != nullptr && hc->https && hc->ssl != nullptr) {
            r = ssl_adpt_write(hc->ssl, p + nwritten, nbytes - nwritten);
            if (r < 0)
                return r;
            if (r == 0) {
                if (!wait_ready(fd, POLLOUT, deadline))
                    break;
                continue;
            }
        } else {
            r = plain_send(fd, p + nwritten, nbytes - nwritten);
            // A descriptor that is not a socket, such as a pipe or file, makes send fail with
            // ENOTSOCK and is written with write instead.
            if (r < 0 && errno == ENOTSOCK)
                r = write(fd, p + nwritten, nbytes - nwritten);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
                if (!wait_ready(fd, POLLOUT, deadline))
                    break;
                continue;
            }
            if (r < 0)
                return r;
            if (r == 0)
                break;
        }
        nwritten += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(nwritten);
}

void httpd_conn_close(httpd_conn* hc, struct timeval* nowP)
{
    httpd_server* hs = hc->hs;
    // A line is logged only when a status was set, so a connection closed before any reply leaves
    // no entry.
    if (hs != nullptr && hs->logfp != nullptr && !hs->no_log && hc->status != 0) {
        char date[100];
        struct tm tm;
        const time_t now = nowP != nullptr ? nowP->tv_sec : time(nullptr);
        localtime_r(&now, &tm);
        // The offset becomes a +hhmm or -hhmm text: -18000 s gives -300 min, then "-0500"; +19800
        // s gives 330 min, then "+0330".
        long zone = tm.tm_gmtoff / 60L;
        const char sign = zone < 0 ? '-' : '+';
        zone = labs(zone);
        zone = zone / 60 * 100 + zone % 60;
        char stamp[64];
        strftime(stamp, sizeof stamp, "%d/%b/%Y:%H:%M:%S", &tm);
        snprintf(date, sizeof date, "%s %c%04ld", stamp, sign, zone);
        char url[305];
        if (hs->vhost)
            snprintf(url, sizeof url, "/%.100s%.200s",
                     hc->hostname != nullptr ? hc->hostname : hs->server_hostname.c_str(), hc->encodedurl);
        else
            snprintf(url, sizeof url, "%.200s", hc->encodedurl);
        char bytes[40];
        // A negative count is logged as "-".
        if (hc->bytes_sent >= 0)
            snprintf(bytes, sizeof bytes, "%lld", static_cast<long long>(hc->bytes_sent));
        else
            snprintf(bytes, sizeof bytes, "-");
        fprintf(hs->logfp, "%.80s - %.80s [%s] \"%.80s %.300s %.80s\" %d %s \"%.200s\" \"%.200s\"\n",
                httpd_peer_text(&hc->client_addr).c_str(), hc->remoteuser.empty() ? "-" : hc->remoteuser.c_str(), date,
                httpd_method_name(hc->method), url, hc->protocol, hc->status, bytes, hc->referrer, hc->useragent);
        fflush(hs->logfp);
    }
    // The mapped file goes back to the map cache before the record's buffers are released.
    if (hc->file_address != nullptr) {
        mapcache_unmap(hc->file_address, &hc->sb, nowP);
        hc->file_address = nullptr;
    }
    release_buffers(hc);
    // Another owner holds the descriptor now, so it is only forgotten, not closed.
    if (hc->taken_over) {
        hc->conn_fd = -1;
        return;
    }
    if (hc->conn_fd >= 0) {
        // The TLS close notice is sent before the socket is shut down and closed, and the TLS
        // state is freed last.
        if (hc->ssl != nullptr) {
            ssl_adpt_close_notify(hc->ssl);
            shutdown(hc->conn_fd, SHUT_RDWR);
            close(hc->conn_fd);
            ssl_adpt_free(hc->ssl);
            hc->ssl = nullptr;
        } else {
            close(hc->conn_fd);
        }
        hc->conn_fd = -1;
    }
}

// Releases the buffers and marks the slot free; it does not close the socket, which
// httpd_conn_close does.
void httpd_conn_free(httpd_conn* hc)
{
    if (hc == nullptr)
        return;
    release_buffers(hc);
    hc->initialized = 0;
}

// Does nothing; the argument is ignored.
void httpd_logstats(long /*secs*/) {}

// Request dispatch of the web server: what answers a parsed request.
//
// In order: the snapshot-only mode, the redirect to HTTPS, the in-process CGI
// for every "cgi-bin/" path, and the served tree's files, index files,
// directory listings and external CGI programs; the access levels of the one
// ".htpasswd" file at the top of the tree are walked before any of them is
// served. Also the virtual-host mapping that the parser calls.
//
// Server thread ("webdmain") only; stateless between requests apart from the
// two switches, which other threads write and this reads once per request.
//
// Files the box keeps in its working directory beside the served pages (the
// TLS key and certificate, the password file, the web pipes) are never
// served: their names, and anything that is neither a regular file nor a
// directory, are refused before anything is opened, so a pipe can never
// block the server.
#include "webserver/dispatch.h"

#include <algorithm>

#include "core/main_log.h"
#include "system/housekeeping.h"
#include "webserver/httpd.h"
#include "webserver/icgi.h"
#include "webserver/listing_cgi.h"
#include "webserver/mime.h"
#include "webserver/support.h"

#include <arpa/inet.h>
#include <cctype>
#include <functional>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first of these names that exists in a requested directory is served in place of a listing,
// so the order here is the order of preference; "index.cgi" is tried last.
constexpr const char* kIndexNames[] = {"index.html", "index.htm", "index.xhtml", "index.xht", "Default.htm",
                                       "index.cgi"};
// Only the file of this name at the top of the served tree is read by the access walk, and no
// request may fetch a file of this name anywhere in the tree.
constexpr const char kAuthFile[] = ".htpasswd";
// Names in the box's working directory that are no pages.
constexpr const char* kPrivateNames[] = {"cacert.pem", "privkey.pem", "passwd", kAuthFile};
// The access walk holds paths of up to 259 characters; "cgi-bin/" names are
// cut at 255 before it.
constexpr size_t kWalkPathMax = 259;
// A "cgi-bin/" name longer than this is closed with no reply, before any access check runs.
constexpr size_t kCgiNameMax = 255;
// Each access line is cut to this many characters, and a decoded Basic credential is limited to
// the same size.
constexpr size_t kAuthLineMax = 499;
// Reading stops at the first read after the text reaches this size, so up to one 4096-byte read
// more may be kept.
constexpr size_t kAuthFileMax = 64 * 1024;
// "https://" and the host within 127 characters.
constexpr size_t kRedirectHostMax = 127 - 8;

// In each of these forms the URL is cut to 80 characters by the "%.80s" conversion; the error
// reply fills it in.
constexpr const char kForm403NotReadable[] =
    "The requested URL '%.80s' resolves to a file that is not world-readable.\n";
constexpr const char kForm403Index[] =
    "The requested URL '%.80s' resolves to an index file that is not world-readable.\n";
constexpr const char kForm403NoIndexing[] =
    "The requested URL '%.80s' resolves to a directory that has indexing disabled.\n";
constexpr const char kForm403AuthFile[] =
    "The requested URL '%.80s' is an authorization file, retrieving it is not permitted.\n";
constexpr const char kForm403PathInfo[] = "The requested URL '%.80s' resolves to a file plus CGI-style pathinfo, "
                                          "but the file is not a valid CGI file.\n";
constexpr const char kForm403AuthOpen[] = "The requested URL '%.80s' is protected by an authentication file, but "
                                          "the authentication file cannot be opened.\n";
constexpr const char kForm403Referrer[] = "You must supply a local referrer to get URL '%.80s' from this server.\n";
constexpr const char kForm404[] = "The requested URL '%.80s' was not found on this server.\n";
constexpr const char kForm414[] = "The requested URL is longer than this server can check.\n";
constexpr const char kForm400[] = "Your request has bad syntax or is inherently impossible to satisfy.\n";
constexpr const char kForm500[] = "There was an unusual problem serving the requested URL '%.80s'.\n";
constexpr const char kForm501[] = "The requested method '%.80s' is not implemented by this server.\n";
constexpr const char kForm503[] =
    "The requested URL '%.80s' is temporarily overloaded.  Please try again later.\n";

// Fills `form` with the request's encoded URL and takes the title from the status, so every error
// page shows the URL the client sent.
void error(httpd_conn* hc, int status, const char* form)
{
    httpd_error_reply(hc, status, httpd_status_title(status), "", form, hc->encodedurl);
}

// The host path of a name relative to the served tree ("." is the tree).
std::string host_path(const httpd_conn* hc, const std::string& name)
{
    // The tree's host path and the name are joined by plain concatenation, with no separator added
    // here.
    return name == "." ? hc->hs->cwd : hc->hs->cwd + name;
}

const char* last_component(const std::string& name)
{
    const size_t slash = name.rfind('/');
    // For "a/b/c.html" this points at "c.html"; a name with no slash is returned whole. The
    // pointer lives in `name`'s buffer and is valid only while that string is unchanged.
    return name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

bool is_private_name(const std::string& name)
{
    // Only the last component is compared, so a private name is refused in any subdirectory as
    // well as at the top.
    const char* base = last_component(name);
    for (const char* p : kPrivateNames)
        if (strcmp(base, p) == 0)
            return true;
    return false;
}

bool world_readable(const struct stat& sb)
{
    // Either the read bit or the execute bit for others is enough to pass this test.
    return (sb.st_mode & (S_IROTH | S_IXOTH)) != 0;
}

// ---- HTTPS redirect ----

// Only a plain host name or address goes into a Location header.
bool redirect_host_ok(const char* host)
{
    const size_t len = strlen(host);
    if (len == 0 || len > kRedirectHostMax)
        return false;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        // Only letters, digits, '.' and '-' pass, so a host with a port (":8080"), a path or any
        // header-breaking character gets a 400 instead of a redirect.
        if (!isalnum(c) && c != '.' && c != '-')
            return false;
    }
    return true;
}

int redirect_to_https(httpd_conn* hc)
{
    if (!redirect_host_ok(hc->hdrhost)) {
        MAIN_Log_Limited("[%s]: %.80s: no redirect to an unfit host\n", httpd_peer_text(&hc->client_addr).c_str());
        error(hc, 400, kForm400);
        return -1;
    }
    printf("%s: http return hostname1 %s\n", "really_start_request", hc->hdrhost);
    // The redirect is built from the encoded URL; the request path is not
    // kept. The decoded URL is no longer needed and holds the new text, so
    // the access log names it as well.
    hc->decodedurl = std::string("https://") + hc->hdrhost;
    if (!hc->query.empty())
        hc->decodedurl += "?" + hc->query;
    // encodedurl now points into decodedurl's buffer, so decodedurl must not be changed again
    // while the connection still uses encodedurl.
    hc->encodedurl = hc->decodedurl.c_str();
    reply_dir_redirect(hc);
    // Returns -1 even though a reply is queued; the redirect is the whole answer.
    return -1;
}

// ---- access walk ----

int base64_value(unsigned char c)
{
    // Standard alphabet: 'A'..'Z' give 0..25, 'a'..'z' give 26..51, '0'..'9' give 52..61, then '+'
    // 62 and '/' 63; anything else gives -1.
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Characters outside the alphabet are skipped; at most `max` bytes result.
std::string base64_decode_lenient(const char* text, size_t max)
{
    // Six bits are added per valid character and a byte is emitted whenever eight are held;
    // padding '=' and whitespace are simply skipped.
    std::string out;
    unsigned int acc = 0;
    int bits = 0;
    for (const char* p = text; *p != '\0' && out.size() < max; ++p) {
        const int v = base64_value(static_cast<unsigned char>(*p));
        if (v < 0)
            continue;
        // Worked example "QQ==": 'Q' is 16, so after two characters acc is 16<<6|16 = 1040 with 12
        // bits; bits drops to 4 and (1040>>4)&0xFF gives 65, 'A'. The '=' signs are skipped.
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Only the low eight bits of the shift are taken, so the bits already emitted in acc
            // never reach a later byte.
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The lines of the access file, read once per walk: 1 read, 0 none there,
// -1 it is there but cannot be read.
int read_auth_file(const httpd_conn* hc, std::vector<std::string>* lines)
{
    const std::string path = hc->hs->cwd + kAuthFile;
    struct stat sb {};
    // Only a missing file means "not protected"; any other lstat failure falls through to the
    // open, which then decides.
    if (lstat(path.c_str(), &sb) != 0 && errno == ENOENT)
        return 0;
    // O_NOFOLLOW makes a symbolic link fail the open, and O_NONBLOCK keeps the open from waiting
    // on a pipe; both end in -1, the 403 case.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        // errno is kept across the close so that the caller's log names the real cause, with
        // EINVAL for a file that opened but is not regular.
        const int e = fd < 0 ? errno : EINVAL;
        if (fd >= 0)
            close(fd);
        errno = e;
        return -1;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // The size test comes after the read, so once the cap is reached the last chunk read is
        // dropped and the loop ends.
        if (n <= 0 || text.size() >= kAuthFileMax)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Each line keeps at most kAuthLineMax characters; a last line with no newline still
        // counts as a line.
        std::string line = text.substr(start, std::min(end - start, kAuthLineMax));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines->push_back(line);
        // Moving past the newline: on the last line end equals the size, so start moves beyond it
        // and the loop ends.
        start = end + 1;
    }
    return 1;
}

// One prefix against the access lines: 1 authorised, 0 not protected, -1
// refused with the challenge queued.
int auth_check(httpd_conn* hc, const std::vector<std::string>& lines, const std::string& prefix)
{
    // The first line whose pattern matches the prefix decides, whether or not the credential then
    // passes; later lines are not consulted.
    for (const std::string& line : lines) {
        // The level follows the last colon, so the pattern itself may hold colons; atoi gives 0
        // for a level that is not a number.
        const size_t colon = line.rfind(':');
        if (colon == std::string::npos)
            continue;
        const std::string pattern = line.substr(0, colon);
        if (!pattern_match(pattern.c_str(), prefix.c_str()))
            continue;
        const int level = atoi(line.c_str() + colon + 1);
        // Without a "Basic " credential, a matching line always ends in the challenge.
        if (strncmp(hc->authorization, "Basic ", 6) == 0) {
            const std::string cred = base64_decode_lenient(hc->authorization + 6, kAuthLineMax);
            const size_t sep = cred.find(':');
            if (sep != std::string::npos) {
                const std::string user = cred.substr(0, sep);
                std::string password = cred.substr(sep + 1);
                // The password is cut at a second colon: "user:pw:x" checks "pw".
                const size_t second = password.find(':');
                if (second != std::string::npos)
                    password.erase(second);
                // The check function is loaded once per attempt and may be replaced by another
                // thread; with none set, every request to a protected prefix is challenged.
                const WEBD_AUTH_PROC_FN check = g_pfnAuthProc.load();
                if (!user.empty() && !password.empty() && check != nullptr) {
                    if (check(user.c_str(), password.c_str(), level) == 0) {
                        // The accepted user name is kept for the access log and the CGI's
                        // REMOTE_USER.
                        hc->remoteuser = user;
                        return 1;
                    }
                    printf("you haven't this path' authentication");
                }
            }
        }
        // Reached for every refused case: no credential, bad encoding, an empty user or password,
        // no check function, or a failed check.
        reply_auth_challenge(hc, prefix.c_str());
        return -1;
    }
    return 0;
}

// ---- referrer check (active only with a URL pattern) ----

bool really_check_referrer(httpd_conn* hc)
{
    // A referrer with no "//" counts as empty; it is refused only when empty referrers are barred
    // and the file matches the URL pattern.
    const httpd_server* hs = hc->hs;
    const char* cp1 = strstr(hc->referrer, "//");
    if (cp1 == nullptr) {
        return !(hs->no_empty_referrers && pattern_match(hs->url_pattern.c_str(), hc->origfilename.c_str()));
    }
    cp1 += 2;
    std::string host;
    for (; *cp1 != '\0' && *cp1 != '/' && *cp1 != ':'; ++cp1)
        host += static_cast<char>(tolower(static_cast<unsigned char>(*cp1)));
    std::string local = hs->local_pattern;
    if (local.empty()) {
        // With no local pattern the server's own name stands in: the virtual host's name when
        // virtual hosting is on, else the configured host name.
        local = hs->vhost && hc->hostname != nullptr ? hc->hostname : hs->server_hostname;
        if (local.empty())
            return true;
    }
    // A foreign referrer is refused only for files that match the URL pattern; other files are
    // served to anyone.
    if (!pattern_match(local.c_str(), host.c_str()) &&
        pattern_match(hs->url_pattern.c_str(), hc->origfilename.c_str())) {
        return false;
    }
    return true;
}

bool check_referrer(httpd_conn* hc)
{
    // With no URL pattern configured the check is off and every request passes.
    if (hc->hs->url_pattern.empty() || really_check_referrer(hc))
        return true;
    MAIN_Log_Limited("[%s]: %.80s non-local referrer \"%.80s%.80s\" \"%.80s\"\n",
                     httpd_peer_text(&hc->client_addr).c_str(), "", hc->encodedurl, hc->referrer);
    error(hc, 403, kForm403Referrer);
    return false;
}

// ---- listings and programs ----

int list_directory(httpd_conn* hc, const struct stat& sb)
{
    // HEAD answers headers only, with no length (-1) and the directory's modification time.
    if (hc->method == METHOD_HEAD) {
        reply_headers(hc, 200, httpd_status_title(200), "", "", "text/html; charset=%s", -1, sb.st_mtime);
        return 0;
    }
    if (hc->method != METHOD_GET) {
        printf("<webd>ls_ext error. wrong method type: %d\n", hc->method);
        httpd_error_reply(hc, 501, httpd_status_title(501), "", kForm501, httpd_method_name(hc->method));
        return -1;
    }
    std::string page;
    // The listing is built in memory in full before any header is queued, so a failed directory
    // read can still answer 500.
    if (webd_ls_build(host_path(hc, hc->expnfilename).c_str(), hc->encodedurl, hc->origfilename.c_str(), &page) !=
        0) {
        MAIN_Log_Limited("[%s]: opendir %.80s - %s\n", hc->expnfilename.c_str(), strerror(errno));
        error(hc, 500, kForm500);
        return -1;
    }
    reply_headers(hc, 200, httpd_status_title(200), "", "", "text/html; charset=%s", -1, sb.st_mtime);
    // The page follows the headers in the response buffer; the length was sent as unknown (-1).
    response_append_bytes(hc, page.data(), page.size());
    return 0;
}

void add_env(std::vector<std::string>* env, const char* name, const std::string& value)
{
    // Empty values are left out, so a variable is present only when the request supplied it.
    if (!value.empty())
        env->push_back(std::string(name) + "=" + value);
}

// The program's environment: exactly the classic CGI list, nothing of the
// decoder's own.
std::vector<std::string> cgi_environment(const httpd_conn* hc)
{
    const httpd_server* hs = hc->hs;
    std::vector<std::string> env;
    // PATH is fixed here and not taken from the server's own environment.
    env.push_back("PATH=/usr/local/bin:/usr/ucb:/bin:/usr/bin");
    add_env(&env, "SERVER_SOFTWARE", WEBD_SERVER_SOFTWARE);
    // The server name falls back in turn to the Host header, the host from the request line and
    // the configured server name.
    std::string server = hs->vhost && hc->hostname != nullptr ? hc->hostname : "";
    if (server.empty())
        server = hc->hdrhost[0] != '\0' ? hc->hdrhost : hc->reqhost;
    if (server.empty())
        server = hs->server_hostname;
    add_env(&env, "SERVER_NAME", server);
    env.push_back("GATEWAY_INTERFACE=CGI/1.1");
    add_env(&env, "SERVER_PROTOCOL", hc->protocol);
    add_env(&env, "SERVER_PORT", std::to_string(hs->port));
    add_env(&env, "REQUEST_METHOD", httpd_method_name(hc->method));
    if (!hc->pathinfo.empty()) {
        env.push_back("PATH_INFO=/" + hc->pathinfo);
        env.push_back("PATH_TRANSLATED=" + hs->cwd + hc->pathinfo);
    }
    // The tree's top (".") appears as "/" and any other file as "/" plus its relative name.
    env.push_back("SCRIPT_NAME=/" + (hc->origfilename == "." ? std::string() : hc->origfilename));
    if (!hc->query.empty()) {
        std::string decoded;
        url_unescape(&decoded, hc->query.c_str());
        // The query is URL-decoded and cut to 1023 characters before it goes to the program.
        add_env(&env, "QUERY_STRING", decoded.substr(0, 1023));
    }
    add_env(&env, "REMOTE_ADDR", httpd_peer_text(&hc->client_addr));
    add_env(&env, "HTTP_REFERER", hc->referrer);
    add_env(&env, "HTTP_REFERRER", hc->referrer);
    add_env(&env, "HTTP_USER_AGENT", hc->useragent);
    add_env(&env, "HTTP_ACCEPT", hc->accept);
    add_env(&env, "HTTP_ACCEPT_ENCODING", hc->accepte);
    add_env(&env, "HTTP_ACCEPT_LANGUAGE", hc->acceptl);
    add_env(&env, "HTTP_COOKIE", hc->cookie);
    add_env(&env, "CONTENT_TYPE", hc->contenttype);
    add_env(&env, "HTTP_HOST", hc->hdrhost);
    // CONTENT_LENGTH appears only when the request carried a length header (-1 means none).
    if (hc->contentlength != -1)
        env.push_back("CONTENT_LENGTH=" + std::to_string(static_cast<unsigned long>(hc->contentlength)));
    add_env(&env, "REMOTE_USER", hc->remoteuser);
    if (hc->authorization[0] != '\0')
        env.push_back("AUTH_TYPE=Basic");
    // TZ is the one variable passed on from the server's own environment.
    if (const char* tz = getenv("TZ"))
        add_env(&env, "TZ", tz);
    add_env(&env, "CGI_PATTERN", hs->cgi_pattern);
    return env;
}

int cgi_spawn(httpd_conn* hc)
{
    // Only GET and POST may run a program; HEAD and others get 501.
    if (hc->method != METHOD_GET && hc->method != METHOD_POST) {
        httpd_error_reply(hc, 501, httpd_status_title(501), "", kForm501, httpd_method_name(hc->method));
        return -1;
    }
    // A limit of 0 means no limit; otherwise a request beyond the running count answers 503
    // without starting anything.
    if (hc->hs->cgi_limit != 0 && webd_cgi_running() >= hc->hs->cgi_limit) {
        error(hc, 503, kForm503);
        return -1;
    }
    WEBD_CGI_JOB_S job;
    job.program = host_path(hc, hc->expnfilename);
    // The working directory is the program's host path up to its last slash, so the program runs
    // beside its own file.
    const std::string::size_type slash = job.program.rfind('/');
    job.workDir = job.program.substr(0, slash);
    const char* base = last_component(hc->expnfilename);
    job.argv.push_back(base);
    // A query with no '=' becomes command-line arguments split on '+', each URL-decoded: "a+b%20c"
    // gives "a" and "b c". A trailing '+' gives one empty argument, since the loop runs while
    // start equals the size.
    if (!hc->query.empty() && hc->query.find('=') == std::string::npos) {
        size_t start = 0;
        while (start <= hc->query.size()) {
            size_t end = hc->query.find('+', start);
            if (end == std::string::npos)
                end = hc->query.size();
            std::string arg;
            url_unescape(&arg, hc->query.substr(start, end - start).c_str());
            job.argv.push_back(arg);
            start = end + 1;
        }
    }
    job.env = cgi_environment(hc);
    // Only body bytes already read past the head are handed on, at most the declared length; the
    // body reader has gathered them before dispatch.
    if (hc->method == METHOD_POST && hc->contentlength > 0)
        job.body.assign(hc->read_buf.data() + hc->checked_idx,
                        std::min(hc->read_idx - hc->checked_idx, static_cast<size_t>(hc->contentlength)));
    // A name starting "nph-" or an HTTP/0.9 request gets the program's output unchanged, with no
    // headers added by the relay.
    job.bRawOutput = strncmp(base, "nph-", 4) == 0 || strcmp(hc->protocol, "HTTP/0.9") == 0;
    // Both deadlines are read once per spawn, so a change by another thread affects only later
    // programs.
    job.s32KillMs = g_s32WebdCgiKillMs.load();
    job.s32HardKillMs = g_s32WebdCgiHardKillMs.load();
    // On a plain connection the relay speaks to the socket itself. A TLS
    // session stays with the server thread: the relay speaks to a socket pair
    // whose other end the loop reads and sends through the session.
    int relayFd = -1;
    if (hc->ssl != nullptr) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            error(hc, 500, kForm500);
            return -1;
        }
        // The body is fed by the relay; a program reading on finds the end.
        shutdown(pair[0], SHUT_WR);
        // The server end is non-blocking because the main loop reads it alongside other
        // connections.
        httpd_set_nonblocking(pair[0]);
        relayFd = pair[0];
        job.s32Sock = pair[1];
    } else {
        // The duplicate is placed at descriptor 3 or above and closes on exec; the original stays
        // with the connection.
        job.s32Sock = fcntl(hc->conn_fd, F_DUPFD_CLOEXEC, 3);
        if (job.s32Sock < 0) {
            error(hc, 500, kForm500);
            return -1;
        }
    }
    // The program's end is blocking, since the relay reads and writes it outside the main loop.
    httpd_set_blocking(job.s32Sock);
    int pid = -1;
    if (webd_cgi_start(std::move(job), &pid) != 0) {
        // On failure only the server end is closed here; the other end went with the job.
        if (relayFd >= 0)
            close(relayFd);
        error(hc, 500, kForm500);
        return -1;
    }
    // -1 on a plain connection; on TLS the loop watches this descriptor and forwards what arrives
    // through the session.
    hc->relay_fd = relayFd;
    MAIN_Log_Printf("[%s]: spawned CGI process %d for file '%.200s'\n", pid, hc->expnfilename.c_str());
    // The relay answers; the server's own copy of the connection ends now.
    hc->status = 200;
    hc->bytes_sent = 25000;
    // No lingering close: the connection's own reply is complete and the relay owns the answer.
    hc->should_linger = 0;
    return 0;
}

// Serves the file `hc->expnfilename` (stat-ed into `hc->sb`).
int serve_file(httpd_conn* hc, struct timeval* nowP)
{
    // The walk runs before the name checks, so a protected prefix is challenged before anything
    // about the file is revealed.
    if (auth_dir_walk(hc, hc->expnfilename) < 0)
        return -1;
    if (strcmp(last_component(hc->expnfilename), kAuthFile) == 0) {
        MAIN_Log_Limited("[%s]: %.80s URL \"%.80s\" tried to retrieve an auth file\n",
                         httpd_peer_text(&hc->client_addr).c_str(), hc->encodedurl);
        error(hc, 403, kForm403AuthFile);
        return -1;
    }
    if (!check_referrer(hc))
        return -1;
    // A file runs as a program only when a CGI pattern is set, it is a regular file, others may
    // execute it and its name matches the pattern.
    if (!hc->hs->cgi_pattern.empty() && (hc->sb.st_mode & S_IXOTH) != 0 && S_ISREG(hc->sb.st_mode) &&
        pattern_match(hc->hs->cgi_pattern.c_str(), hc->expnfilename.c_str()))
        return cgi_spawn(hc);
    // Extra path after a file is allowed only for programs; for a plain file it is refused with
    // 403.
    if (!hc->pathinfo.empty()) {
        MAIN_Log_Limited("[%s]: %.80s URL \"%.80s\" has pathinfo but isn't CGI\n",
                         httpd_peer_text(&hc->client_addr).c_str(), hc->encodedurl);
        error(hc, 403, kForm403PathInfo);
        return -1;
    }
    const off_t size = hc->sb.st_size;
    // An open-ended or overlong range ends at the last byte: for a 1000-byte file, "bytes=500-" or
    // "500-5000" gives last index 999.
    if (hc->got_range && (hc->last_byte_index == -1 || hc->last_byte_index >= size))
        hc->last_byte_index = size - 1;
    hc->type = webd_figure_mime(hc->expnfilename.c_str(), &hc->encodings);
    // HEAD gets the full length and modification time but no mapping of the file.
    if (hc->method == METHOD_HEAD) {
        reply_headers(hc, 200, httpd_status_title(200), hc->encodings.c_str(), "", hc->type, size,
                      hc->sb.st_mtime);
        return 0;
    }
    // Only an exact match of the modification time gives 304; an older or newer date serves the
    // file in full.
    if (hc->if_modified_since != static_cast<time_t>(-1) && hc->if_modified_since == hc->sb.st_mtime) {
        reply_headers(hc, 304, httpd_status_title(304), hc->encodings.c_str(), "", hc->type, -1,
                      hc->if_modified_since);
        return 0;
    }
    // An empty file is never mapped; the reply is its headers alone.
    if (size > 0) {
        // The mapping comes from the shared cache keyed by host path and stat data; a null result
        // answers 500.
        hc->file_address =
            static_cast<char*>(mapcache_acquire(host_path(hc, hc->expnfilename).c_str(), &hc->sb, nowP));
        if (hc->file_address == nullptr) {
            error(hc, 500, kForm500);
            return -1;
        }
    }
    // The body is not copied here; the send step takes it from file_address.
    reply_headers(hc, 200, httpd_status_title(200), hc->encodings.c_str(), "", hc->type, size, hc->sb.st_mtime);
    return 0;
}

// Checks run in a fixed order, and each refusal queues its reply and returns -1 before anything
// after it is opened.
int really_start_request(httpd_conn* hc, struct timeval* nowP)
{
    // Snapshot-only mode: the connection closes without a byte.
    if (g_webAccessEnabled.load() == 0 && strstr(hc->encodedurl, "snap.jpg") == nullptr)
        return -1;
    // Plain requests move to HTTPS only when the HTTPS switch is on and TLS is ready on the
    // server; snapshot URLs are exempt, as in the line above.
    if (!hc->https && WEBD_HttpsOn() == 1 && hc->hs->tls_ok && strstr(hc->encodedurl, "snap.jpg") == nullptr)
        return redirect_to_https(hc);
    // Methods other than GET, HEAD and POST get 501 with the method text as sent.
    if (hc->method != METHOD_GET && hc->method != METHOD_HEAD && hc->method != METHOD_POST) {
        httpd_error_reply(hc, 501, httpd_status_title(501), "", kForm501, hc->methodtext);
        return -1;
    }
    // "cgi-bin/" anywhere in the path selects the in-process commands; no file of the tree is
    // looked at for such a path.
    if (hc->expnfilename.find("cgi-bin/") != std::string::npos) {
        if (hc->expnfilename.size() > kCgiNameMax)
            return -1;
        if (auth_dir_walk(hc, hc->expnfilename) < 0)
            return -1;
        return webd_icgi_run(hc);
    }
    // Private names are refused before the stat, so their existence is never tested.
    if (is_private_name(hc->expnfilename)) {
        MAIN_Log_Limited("[%s]: %.80s URL \"%.80s\" tried to retrieve a private file\n",
                         httpd_peer_text(&hc->client_addr).c_str(), hc->encodedurl);
        error(hc, 403, strcmp(last_component(hc->expnfilename), kAuthFile) == 0 ? kForm403AuthFile
                                                                                : kForm403NotReadable);
        return -1;
    }
    // A missing file answers 500 here, not 404.
    if (stat(host_path(hc, hc->expnfilename).c_str(), &hc->sb) != 0) {
        error(hc, 500, kForm500);
        return -1;
    }
    // Pipes, sockets and devices are refused before any open, so none can stall the server thread.
    if (!S_ISREG(hc->sb.st_mode) && !S_ISDIR(hc->sb.st_mode)) {
        error(hc, 403, kForm403NotReadable);
        return -1;
    }
    if (!world_readable(hc->sb)) {
        MAIN_Log_Limited("[%s]: %.80s URL \"%.80s\" resolves to a non world-readable file\n",
                         httpd_peer_text(&hc->client_addr).c_str(), hc->encodedurl);
        error(hc, 403, kForm403NotReadable);
        return -1;
    }
    if (!S_ISDIR(hc->sb.st_mode))
        return serve_file(hc, nowP);

    if (!hc->pathinfo.empty()) {
        error(hc, 404, kForm404);
        return -1;
    }
    const std::string& orig = hc->origfilename;
    // A directory URL without a trailing slash is redirected to the same path with one, so
    // relative links in its pages resolve against it.
    if (!orig.empty() && orig != "." && orig.back() != '/') {
        reply_dir_redirect(hc);
        return -1;
    }
    for (const char* index : kIndexNames) {
        // At the top of the tree the index name stands alone; elsewhere it is joined with a slash.
        const std::string name = hc->expnfilename == "." ? index : hc->expnfilename + "/" + index;
        struct stat sb {};
        if (stat(host_path(hc, name).c_str(), &sb) != 0)
            continue;
        std::string existing;
        std::string rest;
        // Links are resolved inside the tree; anything left unresolved means the found index did
        // not fully resolve, which answers 500.
        if (path_resolve_links(hc->hs->cwd, name, &existing, &rest) != LINK_OK || !rest.empty()) {
            error(hc, 500, kForm500);
            return -1;
        }
        hc->expnfilename = existing;
        // The resolved target is checked again, since a link may lead to a private, non-regular or
        // unreadable file.
        if (is_private_name(existing) || stat(host_path(hc, existing).c_str(), &hc->sb) != 0 ||
            !S_ISREG(hc->sb.st_mode) || !world_readable(hc->sb)) {
            MAIN_Log_Limited("[%s]: %.80s URL \"%.80s\" resolves to a non-world-readable index file\n",
                             httpd_peer_text(&hc->client_addr).c_str(), hc->encodedurl);
            error(hc, 403, kForm403Index);
            return -1;
        }
        return serve_file(hc, nowP);
    }
    // With no index file, a listing needs the directory to be readable by others.
    if ((hc->sb.st_mode & S_IROTH) == 0) {
        MAIN_Log_Limited("[%s]: %.80s URL \"%.80s\" tried to index a directory with indexing disabled\n",
                         httpd_peer_text(&hc->client_addr).c_str(), hc->encodedurl);
        error(hc, 403, kForm403NoIndexing);
        return -1;
    }
    // The walk and the referrer check run for listings here, as serve_file runs them for files.
    if (auth_dir_walk(hc, hc->expnfilename) < 0 || !check_referrer(hc))
        return -1;
    return list_directory(hc, hc->sb);
}

// Grows the read buffer to `size` bytes of room, moving the parsed texts
// that point into it along with it.
void grow_read_buffer(httpd_conn* hc, size_t size)
{
    // The old base and length are taken before the resize, which may move the storage.
    const char* oldBase = hc->read_buf.data();
    const size_t oldLen = hc->read_buf.size();
    // One extra byte leaves room for a terminating zero after `size` bytes of data.
    hc->read_buf.resize(size + 1);
    const char* newBase = hc->read_buf.data();
    for (const char** text : {&hc->encodedurl, &hc->methodtext, &hc->protocol, &hc->referrer, &hc->useragent,
                              &hc->acceptl, &hc->cookie, &hc->contenttype, &hc->hdrhost, &hc->authorization,
                              &hc->type, &hc->hostname}) {
        const char* p = *text;
        // std::less gives a total order over pointers, so comparing with an unrelated pointer is
        // well defined; only texts inside the old buffer are moved to the same offset in the new
        // one.
        if (p != nullptr && std::less_equal<const char*>()(oldBase, p) && std::less<const char*>()(p, oldBase + oldLen))
            *text = newBase + (p - oldBase);
    }
    // read_size records the room for data, one less than the vector's length.
    hc->read_size = size;
}

} // namespace

// Program deadlines in milliseconds, atomic because other threads may set them; each spawn reads
// both once.
std::atomic<int32_t> g_s32WebdCgiKillMs{30000};
std::atomic<int32_t> g_s32WebdCgiHardKillMs{5000};

// 1 authorised, 0 not protected, -1 refused with a reply queued.
int auth_dir_walk(httpd_conn* hc, const std::string& path)
{
    // Paths over kWalkPathMax characters answer 414 before the access file is read.
    if (path.size() > kWalkPathMax) {
        httpd_error_reply(hc, 414, "Request-URI Too Long", "", kForm414, "");
        return -1;
    }
    std::vector<std::string> lines;
    const int r = read_auth_file(hc, &lines);
    if (r == 0)
        return 0;
    if (r < 0) {
        perror("open authentication file fail");
        MAIN_Log_Limited("[%s]: %.80s auth file %.80s could not be opened - %s\n",
                         httpd_peer_text(&hc->client_addr).c_str(), kAuthFile, strerror(errno));
        error(hc, 403, kForm403AuthOpen);
        return -1;
    }
    std::string prefix = path;
    // With one password file for all virtual hosts, the walk starts at the host's directory
    // instead of the requested path.
    if (hc->hs->global_passwd && hc->hs->vhost && !hc->hostdir.empty()) {
        printf("the top dir is %s\n", hc->hostdir.c_str());
        prefix = hc->hostdir;
    }
    for (;;) {
        // The walk goes from the path up to the top: "a/b/c.html" checks "a/b/c.html", "a/b", "a",
        // then "."; the first prefix with a matching line decides.
        const int c = auth_check(hc, lines, prefix);
        if (c != 0)
            return c;
        if (prefix == ".")
            return 0;
        const size_t slash = prefix.rfind('/');
        // A name with no slash, or one whose only slash is leading, steps straight to ".".
        prefix = slash == std::string::npos ? std::string(".") : prefix.substr(0, slash);
        if (prefix.empty())
            prefix = ".";
    }
}

// Returns 0 when there is no body or it is fully read, 1 when more must be read, -1 when it is
// refused with a reply queued.
int webd_body_state(httpd_conn* hc)
{
    if (hc->contentlength == -1)
        return 0;
    // Only the in-process upload command gets the larger limit.
    const bool bUpload = hc->expnfilename.find("cgi-bin/") != std::string::npos &&
                         webd_icgi_command(hc->origfilename.c_str()) == WEBD_ICGI_UPDATE_SOC;
    const size_t max = bUpload ? WEBD_BODY_UPLOAD_MAX : WEBD_BODY_READ_MAX;
    // Head and body together must fit; the parser marks a text that is no
    // plain decimal number as below -1.
    if (hc->contentlength < 0 || static_cast<unsigned long long>(hc->contentlength) > max ||
        hc->checked_idx + static_cast<size_t>(hc->contentlength) > max) {
        MAIN_Log_Limited("[%s]: %.80s: request body of %lld bytes refused\n",
                         httpd_peer_text(&hc->client_addr).c_str(), hc->contentlength);
        error(hc, 400, kForm400);
        return -1;
    }
    const size_t need = hc->checked_idx + static_cast<size_t>(hc->contentlength);
    if (hc->read_idx >= need)
        return 0;
    if (hc->read_size < need)
        grow_read_buffer(hc, need);
    return 1;
}

void webd_body_cut(httpd_conn* hc)
{
    // A command of the in-process CGI answers its own 400, without a page.
    if (hc->expnfilename.find("cgi-bin/") != std::string::npos) {
        // Only headers are queued, with no length and time 0.
        reply_headers(hc, 400, "badrequest Error", "", "", "text/html; charset=%s", -1, 0);
        return;
    }
    error(hc, 400, kForm400);
}

int httpd_request_begin(httpd_conn* hc, struct timeval* nowP)
{
    return really_start_request(hc, nowP);
}

int vhost_map(httpd_conn* hc)
{
    // The host from the request line wins over the Host header; with neither, the local address of
    // the socket is used.
    std::string host = !hc->reqhost.empty() ? hc->reqhost : hc->hdrhost;
    if (host.empty()) {
        struct sockaddr_in sa {};
        socklen_t len = sizeof sa;
        if (getsockname(hc->conn_fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) {
            MAIN_Log_Printf("[%s]: getsockname - %s\n", strerror(errno));
            return -1;
        }
        host = httpd_peer_text(&sa);
    }
    for (char& ch : host)
        ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    hc->hostdir = host;
    // hostname points into hostdir, so it is valid only while hostdir is unchanged.
    hc->hostname = hc->hostdir.c_str();
    // The requested name is now looked up under the host's own directory.
    hc->expnfilename = hc->hostdir + "/" + hc->expnfilename;
    return 0;
}

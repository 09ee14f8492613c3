// Test peers for the RTSP tests. The scripted server runs one thread that
// accepts connections on loopback one after the other and answers each
// request with what the test's handler returns. The duplex server's thread
// reads and answers one connection while the test sends on it from its own.
#include "tests/rtsp_support.h"

#include "tests/support/emulation.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Binding with port 0 on loopback lets the kernel pick a free port, which getsockname reads back;
// the thread starts only after port_ is known.
ScriptedRtspServer::ScriptedRtspServer(Handler handler, int pieceGapMs)
    : handler_(std::move(handler)), pieceGapMs_(pieceGapMs)
{
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listen_, 4);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

// Run polls with a 20 ms timeout, so setting stop_ ends it within about that time; joining before
// closing keeps the thread from polling a closed descriptor.
ScriptedRtspServer::~ScriptedRtspServer()
{
    stop_ = true;
    thread_.join();
    close(listen_);
}

std::string ScriptedRtspServer::url(const std::string& path) const
{
    return "rtsp://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy taken under the mutex, since Run appends from its own thread.
std::vector<std::string> ScriptedRtspServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

// Serves one connection at a time; index keeps counting across connections, so after two requests
// on one connection the first request of the next connection gets index 2.
void ScriptedRtspServer::Run()
{
    int index = 0;
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Partial input is kept per connection and dropped when that connection closes.
        std::string pending;
        bool open = true;
        while (open && !stop_) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 20) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // Zero means the client closed, a negative value an error; both end this connection
            // and return to accepting.
            if (n <= 0)
                break;
            pending.append(buf, static_cast<size_t>(n));
            size_t end;
            // Only text up to the blank line is split off; body bytes that follow stay in pending
            // and become the start of the next request text.
            while (open && (end = pending.find("\r\n\r\n")) != std::string::npos) {
                std::string request = pending.substr(0, end + 4);
                pending.erase(0, end + 4);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                // The handler's pieces go out in order before any further input is read, so
                // requests that arrive meanwhile wait in the socket.
                for (const std::string& piece : handler_(request, index++)) {
                    if (piece == "<reset>") {
                        // Linger on with a zero timeout makes the close below send a reset instead
                        // of a normal close; the check that follows then ends the connection.
                        const linger reset = {1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    }
                    // A long script ends when the client has gone.
                    if (piece == "<close>" || piece == "<reset>" || stop_ ||
                        send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) {
                        open = false;
                        break;
                    }
                    // Counts only pieces actually sent; the gap follows every piece, the last one
                    // included.
                    sent_++;
                    usleep(static_cast<useconds_t>(pieceGapMs_) * 1000);
                }
            }
        }
        close(fd);
    }
}

DuplexServer::DuplexServer(std::function<std::string(const std::string&)> answer, int receiveBuffer)
    : answer_(std::move(answer))
{
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set on the listening socket before listen so the accepted connection takes the smaller
    // buffer from it; port_ stays 0 if any setup step fails.
    if (receiveBuffer > 0)
        setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 1) == 0 &&
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

// stop_ is set under mutex_ so a Run waiting on listening_ sees it when notified; Run leaves the
// connection open, so it is closed here after the join.
DuplexServer::~DuplexServer()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        stop_ = true;
    }
    listening_.notify_all();
    thread_.join();
    if (fd_ >= 0)
        close(fd_);
    close(listen_);
}

bool DuplexServer::Send(const std::string& bytes)
{
    // A negative ms means no deadline; true only when every byte went out.
    return Offer(bytes.data(), bytes.size(), -1) == static_cast<ssize_t>(bytes.size());
}

// The sending_ mutex keeps the test thread's sends and Run's replies from interleaving their
// bytes.
ssize_t DuplexServer::Offer(const char* bytes, size_t n, int ms)
{
    std::lock_guard<std::mutex> l(sending_);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    size_t sent = 0;
    // Before a connection is accepted fd_ is -1, so nothing is sent and -1 comes back.
    while (sent < n && fd_ >= 0 && !stop_ && (ms < 0 || Clock::now() < end)) {
        pollfd p{fd_, POLLOUT, 0};
        // Nonblocking sends after a 20 ms poll let stop_ and the deadline be checked again; EAGAIN
        // and EINTR add nothing and retry.
        if (poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t k = send(fd_, bytes + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno != EAGAIN && errno != EINTR)
            return -1;
        sent += k > 0 ? static_cast<size_t>(k) : 0;
    }
    // At the deadline the partial count is returned, e.g. whatever the kernel buffers took of a
    // flood the client is not reading.
    return fd_ >= 0 ? static_cast<ssize_t>(sent) : -1;
}

void DuplexServer::Listen(bool on)
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        reading_ = on;
    }
    // Wakes Run if it is waiting for reading to resume.
    listening_.notify_all();
}

bool DuplexServer::came(const std::string& start, Clock::time_point* at, std::string* text)
{
    std::lock_guard<std::mutex> l(mutex_);
    for (const Message& m : messages_) {
        // A prefix match on the first message in arrival order; the client's own replies, which
        // start with "RTSP/", are searched too.
        if (m.text.rfind(start, 0) == 0) {
            if (at)
                *at = m.at;
            if (text)
                *text = m.text;
            return true;
        }
    }
    return false;
}

std::string DuplexServer::received()
{
    std::lock_guard<std::mutex> l(mutex_);
    return received_;
}

void DuplexServer::Run()
{
    int fd = -1;
    // Waits for the one connection or for stop; fd_ is then published for Offer.
    while (fd < 0 && !stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    fd_ = fd;
    std::string pending;
    char buf[65536];
    while (fd >= 0) {
        {
            std::unique_lock<std::mutex> l(mutex_);
            // While reading is off, unread bytes stay in the kernel, so with a small receive
            // buffer the client's sends back up.
            listening_.wait(l, [this] { return reading_ || stop_; });
            if (stop_)
                return;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // End of stream or an error stops reading for good; the connection stays open for Offer.
        if (n <= 0) {
            ended_ = true;
            return;
        }
        std::vector<std::string> requests;
        {
            std::lock_guard<std::mutex> l(mutex_);
            received_.append(buf, static_cast<size_t>(n));
            pending.append(buf, static_cast<size_t>(n));
            for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                // Each message is stamped when its blank line arrives; received_ keeps every byte,
                // partial messages included.
                messages_.push_back({Clock::now(), pending.substr(0, end + 4)});
                pending.erase(0, end + 4);
                // Messages starting with "RTSP/" are the client's responses to the server's own
                // requests; only the rest go to answer_.
                if (messages_.back().text.rfind("RTSP/", 0) != 0)
                    requests.push_back(messages_.back().text);
            }
        }
        // answer_ and Send run outside mutex_, so a send blocked on a full connection does not
        // hold up came or received.
        for (const std::string& request : requests) {
            const std::string reply = answer_(request);
            if (!reply.empty())
                Send(reply);
        }
    }
}

// Returns the first line whose name matches case-insensitively with ':' right after it, leading
// spaces of the value skipped; "cseq: 3" gives "3" for "CSeq".
std::string RequestHeader(const std::string& request, const std::string& name)
{
    std::istringstream in(request);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
            line[name.size()] == ':') {
            size_t v = line.find_first_not_of(' ', name.size() + 1);
            return v == std::string::npos ? "" : line.substr(v);
        }
    }
    return "";
}

std::string Answer(const std::string& request, const std::string& status, const std::string& headers,
                   const std::string& body)
{
    // Content-Length is always written, 0 for an empty body.
    return "RTSP/1.0 " + status + "\r\nCSeq: " + RequestHeader(request, "CSeq") + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ServerRequest(const std::string& method, const std::string& url, int cseq, const std::string& body)
{
    // Content headers appear only with a body; the blank line always ends the head.
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
           (body.empty() ? ""
                         : "Content-Type: text/parameters\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
           "\r\n" + body;
}

std::string FrameHead(int channel, size_t length)
{
    // The length is big-endian in two bytes: 300 gives 0x01 0x2C; values above 65535 lose their
    // high bits.
    return {'$', static_cast<char>(channel), static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)};
}

std::string ServerRequestFlood()
{
    std::string requests;
    // Each request is 170 bytes, and whole requests are added until at least 65536: 386 requests,
    // 65620 bytes.
    while (requests.size() < 65536)
        requests += "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\nSession: " + std::string(128, 's') + "\r\n\r\n";
    return requests;
}

bool GstRtspServer::Start(const std::vector<std::string>& args, std::string* why,
                          const std::vector<std::string>& prefix)
{
    // TestEmulated decides whether the server may run here, leaving its reason in why.
    if (TestEmulated(why))
        return false;
    if (access("/usr/bin/python3", X_OK) != 0) {
        *why = "/usr/bin/python3 is missing";
        return false;
    }
    static int started = 0;
    // The counter gives each launch its own log file.
    log_ = TempPath("gst_server" + std::to_string(started++) + ".log");
    // The prefix goes first so the interpreter runs under it.
    std::vector<std::string> argv = prefix;
    argv.push_back("/usr/bin/python3");
    argv.push_back(std::string(RX_SOURCE_DIR) + "/tools/" + script_);
    argv.insert(argv.end(), args.begin(), args.end());
    if (!process_.Start(argv, log_)) {
        *why = "cannot start the test server";
        return false;
    }
    bool ready = WaitFor(
        [&] {
            std::string out = output();
            size_t p = out.find("READY ");
            if (p == std::string::npos)
                return !process_.Running();
            // The port is the number right after "READY ".
            port_ = atoi(out.c_str() + p + 6);
            return true;
        },
        60000);
    if (!ready || port_ <= 0) {
        *why = "the test server did not come up: " + output();
        return false;
    }
    return true;
}

std::string GstRtspServer::url(const std::string& host) const
{
    return "rtsp://" + host + ":" + std::to_string(port_) + "/live";
}

void GstRtspServer::Freeze(bool frozen)
{
    // The server's process group: the interpreter and whatever it started.
    if (process_.pid() > 0)
        kill(-process_.pid(), frozen ? SIGSTOP : SIGCONT);
}

std::string GstRtspServer::output() const
{
    // Reads the whole log on each call; a missing file gives "".
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool RtspSessionPeer::Start(const GstRtspServer& upstream, const std::string& host,
                            const std::vector<std::string>& args, std::string* why,
                            const std::vector<std::string>& prefix, const std::string& address)
{
    static int started = 0;
    // The peer listens on host_ but reaches the upstream server at host.
    host_ = address.empty() ? host : address;
    record_ = TempPath("session_peer" + std::to_string(started++) + ".record");
    std::vector<std::string> all = {"--address", host_,  "--upstream", host + ":" + std::to_string(upstream.port()),
                                    "--record",  record_};
    all.insert(all.end(), args.begin(), args.end());
    return peer_.Start(all, why, prefix);
}

std::vector<RtspSessionPeer::Request> RtspSessionPeer::Record() const
{
    std::vector<Request> out;
    std::ifstream in(record_);
    std::string line;
    // Each line is time, method and session separated by tabs, then the transport; lines with
    // fewer fields are skipped.
    while (std::getline(in, line)) {
        std::stringstream s(line);
        Request r;
        std::string time;
        if (std::getline(s, time, '\t') && std::getline(s, r.method, '\t') && std::getline(s, r.session, '\t') &&
            std::getline(s, r.transport)) {
            r.time = atof(time.c_str());
            out.push_back(r);
        }
    }
    return out;
}

std::string TempPath(const std::string& name)
{
    // The directory is made once per process and removed at exit; made is static so the
    // captureless lambda given to atexit can reach it, and if mkdtemp fails paths fall under /tmp
    // and nothing is removed.
    static std::string dir = [] {
        char tmpl[] = "/tmp/rx_rtsp_XXXXXX";
        const char* d = mkdtemp(tmpl);
        static std::string made = d ? d : "";
        if (!made.empty())
            atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(made, ec);
            });
        return made.empty() ? std::string("/tmp") : made;
    }();
    return dir + "/" + name;
}

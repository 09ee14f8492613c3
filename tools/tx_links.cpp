// A simulated encoder's end of the extension links (see tx_links.h).
#include "tools/tx_links.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns each byte into two lower-case hex digits, high half first, so bytes {0x1f, 0xa0} give
// "1fa0"; record lines stay plain text that a test can join per port.
std::string hex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Reads the text two characters at a time as hex bytes and appends them to out, so "1fa0" appends
// 0x1f and 0xa0. An odd length is refused before anything is appended. A pair that strtol does not
// consume completely returns false, and the bytes already appended stay in out.
bool unhex(const std::string& text, std::vector<uint8_t>* out)
{
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string two = text.substr(i, 2);
        long v = strtol(two.c_str(), &end, 16);
        if (end != two.c_str() + 2)
            return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

} // namespace

// Closes every accepted connection and every listener, then the control FIFO. Ports enter ports_
// only with a working listener, and control_ stays -1 when no FIFO was opened.
TxLinks::~TxLinks()
{
    for (Port& p : ports_) {
        close_all(p);
        if (p.listener >= 0)
            close(p.listener);
    }
    if (control_ >= 0)
        close(control_);
}

// Opens one nonblocking listener per port, in the order given, and stops at the first failure with
// why set. Listeners already in ports_ stay open until the destructor. The record file and its
// mutex are only stored here; record() uses them later from Run's thread.
bool TxLinks::Open(const std::string& ip, const std::vector<uint16_t>& ports, const std::string& controlPath,
                   FILE* record, std::mutex* recordMutex, std::string* why)
{
    record_ = record;
    recordMutex_ = recordMutex;
    for (uint16_t port : ports) {
        Port p;
        p.port = port;
        p.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int on = 1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // The setup steps short-circuit in order, so the message is built right after the first
        // step that fails. SO_REUSEADDR lets a restarted simulator bind the same port while old
        // connections are still in TIME_WAIT.
        if (p.listener < 0 || setsockopt(p.listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
            bind(p.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(p.listener, 8) != 0) {
            *why = "links: listen on " + ip + ":" + std::to_string(port) + ": " + strerror(errno);
            if (p.listener >= 0)
                close(p.listener);
            return false;
        }
        ports_.push_back(p);
    }
    if (!controlPath.empty()) {
        // An existing path (EEXIST) is kept and opened as it is; any other mkfifo failure ends
        // Open.
        if (mkfifo(controlPath.c_str(), 0600) != 0 && errno != EEXIST) {
            *why = "links: " + controlPath + ": " + strerror(errno);
            return false;
        }
        // Read and write: the FIFO never reads its end while writers come and go.
        control_ = open(controlPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (control_ < 0) {
            *why = "links: " + controlPath + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// Does nothing without a record file. Otherwise it writes and flushes one line under the caller's
// mutex, so this thread's lines and the caller's never interleave, and a reader sees each event at
// once.
void TxLinks::record(const std::string& line)
{
    if (record_ == nullptr)
        return;
    std::lock_guard<std::mutex> lock(*recordMutex_);
    fprintf(record_, "%s\n", line.c_str());
    fflush(record_);
}

TxLinks::Port* TxLinks::find(uint16_t port)
{
    for (Port& p : ports_)
        if (p.port == port)
            return &p;
    return nullptr;
}

// Only the accepted connections are closed. The listener keeps accepting new ones, and the stalled
// flag is left as it is.
void TxLinks::close_all(Port& p)
{
    for (int fd : p.conns)
        close(fd);
    p.conns.clear();
}

// Parses "VERB PORT [HEX]" with field widths that fit the buffers. n counts the converted fields,
// so a line without a port number is refused before the verb is checked. For example, "send 7888
// 0d0a" writes 0x0d 0x0a to each connection of port 7888.
void TxLinks::command(const std::string& line)
{
    char verb[16] = {0};
    unsigned port = 0;
    char arg[8192] = {0};
    int n = sscanf(line.c_str(), "%15s %u %8191s", verb, &port, arg);
    Port* p = n >= 2 ? find(static_cast<uint16_t>(port)) : nullptr;
    if (p == nullptr) {
        fprintf(stderr, "tx_sim: links: bad command '%s'\n", line.c_str());
        return;
    }
    const std::string v = verb;
    std::vector<uint8_t> bytes;
    // A failed or short send is only reported on stderr; the connection stays in conns.
    if (v == "send" && n == 3 && unhex(arg, &bytes)) {
        for (int fd : p->conns)
            if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                fprintf(stderr, "tx_sim: links: send on %u: %s\n", port, strerror(errno));
    } else if (v == "stall") {
        // None of the three commands clears this flag. Run then polls the port's connections with
        // no events and skips reading them.
        p->stalled = true;
    } else if (v == "close") {
        close_all(*p);
        // One "closed" line per command, whether it closed several connections or none.
        record("link " + std::to_string(port) + " closed");
    } else {
        fprintf(stderr, "tx_sim: links: bad command '%s'\n", line.c_str());
    }
}

void TxLinks::Run()
{
    struct Entry {
        Port* port;
        int fd;
        bool listener;
    };
    // The poll set is rebuilt every round because connections come and go. fds[i] matches
    // entries[i] for each socket. The FIFO, when open, is pushed last without an entry. The 200 ms
    // timeout bounds how long a Stop() waits to be noticed.
    while (stop_.load() == 0) {
        std::vector<pollfd> fds;
        std::vector<Entry> entries;
        for (Port& p : ports_) {
            fds.push_back(pollfd{p.listener, POLLIN, 0});
            entries.push_back(Entry{&p, p.listener, true});
            for (int fd : p.conns) {
                fds.push_back(pollfd{fd, static_cast<short>(p.stalled ? 0 : POLLIN), 0});
                entries.push_back(Entry{&p, fd, false});
            }
        }
        if (control_ >= 0)
            fds.push_back(pollfd{control_, POLLIN, 0});
        // A timeout or a poll error such as EINTR just goes back to the stop check.
        if (poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        for (size_t i = 0; i < entries.size(); ++i) {
            Port& p = *entries[i].port;
            const int fd = entries[i].fd;
            if (fds[i].revents == 0)
                continue;
            if (entries[i].listener) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                int conn = accept4(fd, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
                if (conn < 0)
                    continue;
                int on = 1;
                setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                char text[INET_ADDRSTRLEN] = {0};
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                // Growing conns here is harmless: entries hold descriptors and Port pointers, and
                // ports_ never grows while Run is working, so those pointers stay valid.
                p.conns.push_back(conn);
                record("link " + std::to_string(p.port) + " accept " + text);
                continue;
            }
            // Closed by a command meanwhile.
            bool open = false;
            for (int c : p.conns)
                open = open || c == fd;
            // A stalled port is skipped even when poll reports a hangup, so its closed connections
            // stay in conns until a close command.
            if (!open || p.stalled)
                continue;
            uint8_t buf[4096];
            // Reads at most 4096 bytes per round, so a larger burst is recorded as several lines
            // in order.
            ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                record("link " + std::to_string(p.port) + " " + hex(buf, static_cast<size_t>(r)));
            } else if (!(r < 0 && (errno == EAGAIN || errno == EINTR))) {
                close(fd);
                std::vector<int> keep;
                for (int c : p.conns)
                    if (c != fd)
                        keep.push_back(c);
                p.conns = keep;
                record("link " + std::to_string(p.port) + " closed");
            }
        }
        // fds.back() is the FIFO only because the FIFO was pushed last. It is read once per round,
        // at most 16384 bytes.
        if (control_ >= 0 && fds.back().revents != 0) {
            char buf[16384];
            ssize_t r = read(control_, buf, sizeof buf);
            if (r > 0)
                pending_.append(buf, static_cast<size_t>(r));
            // Complete lines are cut from pending_ and run in order, and empty ones are dropped.
            // For example, reading "stall 7889\nclo" runs "stall 7889" and keeps "clo" until the
            // rest arrives.
            for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!line.empty())
                    command(line);
            }
        }
    }
}

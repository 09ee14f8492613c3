// The sending end of the upgrade TCP server (see upload_peer.h).
#include "tools/upload_peer.h"

#include "tools/tool_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Connects by the deadline; "" when connected, else why not, in the words a
// user looks for ("connection refused", "no route to host", "timed out").
std::string connect_by(int fd, const sockaddr_in& to, Clock::time_point deadline)
{
    // An immediate connect returns "". On EINPROGRESS it polls for writability until the deadline,
    // retrying after EINTR, then reads the outcome from SO_ERROR. A poll that ends without the
    // socket ready gives "timed out". Other errors become strerror text with a lower-case first
    // letter, so "Connection refused" becomes "connection refused".
    int err = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
        return "";
    if (errno != EINPROGRESS) {
        err = errno;
    } else {
        pollfd p{fd, POLLOUT, 0};
        int r;
        while ((r = poll(&p, 1, TOOL_LeftMs(deadline))) < 0 && errno == EINTR) {
        }
        if (r != 1)
            return "timed out";
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
    }
    if (err == 0)
        return "";
    if (err == ETIMEDOUT)
        return "timed out";
    std::string text = strerror(err);
    if (!text.empty())
        text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// Reads what the box has said so far; false when the connection ended or failed.
bool read_reply(int fd, std::string* pReply)
{
    // One nonblocking recv of up to 256 bytes, appended to the reply. EAGAIN, EWOULDBLOCK and
    // EINTR mean still open with nothing new. End of stream or any other error returns false.
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
        pReply->append(buf, static_cast<size_t>(n));
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

bool ends_with(const std::string& text, const char* end)
{
    const size_t n = strlen(end);
    return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

bool reply_complete(const std::string& reply)
{
    // The reply is over only once its text ends with one of the two markers; until then bytes keep
    // accumulating.
    return ends_with(reply, "finish!") || ends_with(reply, "failed!");
}

// Writes one framed piece, reading any early reply while the socket is full.
bool send_piece(int fd, uint8_t u8Type, const uint8_t* pData, size_t len, Clock::time_point deadline,
                std::string* pReply)
{
    // The frame is '$', the type byte, the length low byte first, then the data. For example, 300
    // bytes give length bytes 0x2c, 0x01.
    uint8_t frame[4 + UPLOAD_PIECE_MAX];
    frame[0] = '$';
    frame[1] = u8Type;
    frame[2] = static_cast<uint8_t>(len & 0xFF);
    frame[3] = static_cast<uint8_t>(len >> 8);
    memcpy(frame + 4, pData, len);
    size_t done = 0;
    // Loops until the whole frame is sent. It polls for reading too, so a box that answers early
    // is read instead of blocking the send. A complete reply, a closed connection or the deadline
    // ends it with false, and the reply text is kept.
    while (done < len + 4) {
        pollfd p{fd, POLLOUT | POLLIN, 0};
        if (poll(&p, 1, TOOL_LeftMs(deadline)) != 1)
            return false;
        if ((p.revents & POLLIN) != 0 && (!read_reply(fd, pReply) || reply_complete(*pReply)))
            return false;
        if ((p.revents & POLLOUT) == 0)
            continue;
        const ssize_t n = send(fd, frame + done, len + 4 - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// UNREACHED covers a bad address, socket failure and connect failure. Otherwise the reply's ending
// decides: FINISHED, REFUSED, or FAILED for anything else. One deadline covers connecting, sending
// and waiting, and connecting gets at most UPLOAD_CONNECT_MS of it.
UPLOAD_RESULT_E Upload_Send(const char* pszAddr, uint16_t u16Port, uint8_t u8Kind, const uint8_t* pData, size_t len,
                            int s32TimeoutMs, std::string* pReply)
{
    pReply->clear();
    // Fewer than two bytes cannot be split into a first and a last piece.
    if (len < 2) {
        *pReply = "a transfer needs at least two bytes";
        return UPLOAD_FAILED;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(u16Port);
    if (inet_pton(AF_INET, pszAddr, &to.sin_addr) != 1) {
        *pReply = "not an IPv4 address";
        return UPLOAD_UNREACHED;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(s32TimeoutMs);
    ToolFd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        *pReply = std::string("socket: ") + strerror(errno);
        return UPLOAD_UNREACHED;
    }
    *pReply =
        connect_by(sock.get(), to, std::min(deadline, Clock::now() + std::chrono::milliseconds(UPLOAD_CONNECT_MS)));
    if (!pReply->empty())
        return UPLOAD_UNREACHED;
    // A file that fits one piece still goes as two: a first piece alone never
    // ends a transfer.
    const size_t piece = len <= UPLOAD_PIECE_MAX ? (len + 1) / 2 : UPLOAD_PIECE_MAX;
    bool bSent = true;
    for (size_t at = 0; at < len && bSent; at += piece) {
        const size_t n = std::min(piece, len - at);
        // at == 0 is tested first, so the first piece never carries LAST; middle pieces carry only
        // u8Kind.
        const uint8_t u8Type = static_cast<uint8_t>(u8Kind | (at == 0         ? UPLOAD_FIRST
                                                              : at + n == len ? UPLOAD_LAST
                                                                              : 0));
        // pReply collects any early reply; the first piece that fails to go out stops the loop.
        bSent = send_piece(sock.get(), u8Type, pData + at, n, deadline, pReply);
    }
    // The reply, or what arrived before the connection ended.
    while (!reply_complete(*pReply)) {
        pollfd p{sock.get(), POLLIN, 0};
        if (poll(&p, 1, TOOL_LeftMs(deadline)) != 1 || !read_reply(sock.get(), pReply))
            break;
    }
    // An empty reply is replaced by text saying whether every piece went out.
    if (pReply->empty())
        *pReply = bSent ? "no reply" : "the connection failed";
    return ends_with(*pReply, "finish!")   ? UPLOAD_FINISHED
           : ends_with(*pReply, "failed!") ? UPLOAD_REFUSED
                                           : UPLOAD_FAILED;
}

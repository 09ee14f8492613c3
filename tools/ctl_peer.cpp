// The controller's end of the control protocol (see ctl_peer.h).
#include "tools/ctl_peer.h"

#include "Protocol/base64.h"
#include "Protocol/protocol_msg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CtlPeer::~CtlPeer()
{
    // fd_ starts at -1, so an object that never opened a socket closes nothing.
    if (fd_ >= 0)
        close(fd_);
}

namespace {

// Builds the message from errno, so it must run before anything else changes errno; it always
// returns false, so callers can return its result.
bool fail(std::string* why, const std::string& what)
{
    if (why)
        *why = what + ": " + strerror(errno);
    return false;
}

} // namespace

bool CtlPeer::Bind(uint16_t port, const std::string& address, int option, std::string* why)
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return fail(why, "socket");
    int on = 1;
    // `option` is SO_REUSEADDR from Open or SO_REUSEPORT from OpenGroup, and its result is
    // ignored; IP_PKTINFO makes recvmsg hand over each datagram's destination, which Receive reads
    // into CtlReply::to.
    setsockopt(fd_, SOL_SOCKET, option, &on, sizeof on);
    setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // An empty address keeps the zeroed wildcard; inet_pton sets no errno when it rejects text, so
    // EINVAL is set for fail's message.
    if (!address.empty() && inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        errno = EINVAL;
        return fail(why, "address " + address);
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return fail(why, "bind");
    socklen_t len = sizeof local;
    // Reads back the port the kernel chose when `port` was 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
    return true;
}

bool CtlPeer::Join(const std::string& group, const std::string& ifname, std::string* why)
{
    ip_mreqn mreq{};
    if (!ifname.empty()) {
        mreq.imr_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        // if_nametoindex gives 0 for an unknown name, which is rejected before it could reach the
        // socket option.
        if (mreq.imr_ifindex == 0 || setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0)
            return fail(why, "interface " + ifname);
    }
    if (!group.empty()) {
        // The membership reuses mreq, so it carries the interface index set above; with no
        // interface name the index stays 0 and the kernel picks.
        if (inet_pton(AF_INET, group.c_str(), &mreq.imr_multiaddr) != 1 ||
            setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
            return fail(why, "join " + group);
    }
    return true;
}

bool CtlPeer::Open(uint16_t port, const std::string& group, const std::string& ifname, std::string* why)
{
    // Join runs only when the bind succeeded.
    return Bind(port, "", SO_REUSEADDR, why) && Join(group, ifname, why);
}

bool CtlPeer::OpenGroup(uint16_t port, const std::string& group, const std::string& ifname, std::string* why)
{
    return Bind(port, group, SO_REUSEPORT, why) && Join(group, ifname, why);
}

bool CtlPeer::Send(const std::string& addr, uint16_t port, const std::string& json)
{
    // Room for the base64 of the text plus the zero bytes after it: a 300-byte text gets 416
    // bytes, while 301 to 304 bytes encode to 404 to 408 characters.
    std::string out(4 * json.size() / 3 + 16, '\0');
    int n = base64_encode_message(&out[0], out.size(), json.data(), json.size());
    // An encoding failure sends nothing.
    if (n < 0)
        return false;
    out.resize(static_cast<size_t>(n));
    return SendRaw(addr, port, out);
}

bool CtlPeer::SendRaw(const std::string& addr, uint16_t port, const std::string& payload)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Only a dotted IPv4 address is taken; no names are looked up.
    if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1)
        return false;
    // A partial send counts as failure.
    return sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(payload.size());
}

std::string CtlPeer::Ask(const std::string& addr, uint16_t port, const std::string& json, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // What waits already answers an earlier question: an earlier Ask's
    // request sent twice to a slow box is answered twice, and the second
    // answer, perhaps of a box that has gone since, is not this one's.
    char stale[PROTOCOL_CLIENT_BUF_LEN];
    // Reads without blocking until the queue is empty, so only datagrams already waiting are
    // dropped.
    while (recv(fd_, stale, sizeof stale, MSG_DONTWAIT) >= 0) {
    }
    // The do-while sends at least once, even with a timeout of 0 or less; each round waits up to
    // 200 ms, so 1000 ms gives about five sends.
    do {
        // A failed send is not checked; that round just waits for nothing.
        Send(addr, port, json);
        // The first datagram that decodes is taken, from whoever sent it; it is not matched to
        // addr or seq.
        const std::vector<CtlReply> replies = Receive(200, 1);
        if (!replies.empty())
            return replies[0].text;
    } while (std::chrono::steady_clock::now() < end);
    return std::string();
}

bool CtlPeer::SetAlias(const std::string& addr, uint16_t port, const std::string& name, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The set is sent once; only the query repeats.
    if (!Send(addr, port, CtlRequest("config set alias", "All", "\"alias\": {\"name\": \"" + name + "\"}")))
        return false;
    // The reply matches when the quoted name appears anywhere in it: name tv1 looks for "tv1" with
    // its quotes.
    const std::string shown = "\"" + name + "\"";
    do {
        // Each Ask may take up to 1000 ms and the deadline is checked only between them, so the
        // whole can run about a second past timeoutMs.
        if (Ask(addr, port, CtlRequest("config get rx params", "All"), 1000).find(shown) != std::string::npos)
            return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

std::vector<CtlReply> CtlPeer::Receive(int timeoutMs, size_t count)
{
    std::vector<CtlReply> replies;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (replies.size() < count) {
        // The wait left is recomputed each round, so poll never waits past the overall deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd_, POLLIN, 0};
        // A timeout or poll error ends the collection with what has arrived.
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buf[PROTOCOL_CLIENT_BUF_LEN] = {0};
        char ctl[256];
        sockaddr_in from{};
        // One byte less than the buffer is read, so its last byte stays zero.
        iovec iov{buf, sizeof buf - 1};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = sizeof ctl;
        ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0)
            break;
        CtlReply reply;
        char addr[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        reply.from = addr;
        reply.fromPort = ntohs(from.sin_port);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                // Copied out rather than read in place, since the ancillary data need not be
                // aligned.
                memcpy(&info, CMSG_DATA(c), sizeof info);
                inet_ntop(AF_INET, &info.ipi_addr, addr, sizeof addr);
                reply.to = addr;
            }
        }
        char text[PROTOCOL_CLIENT_BUF_LEN] = {0};
        // A datagram that does not decode is dropped and does not count toward `count`.
        if (base64_decode_message(text, sizeof text, buf, static_cast<size_t>(n)) < 0)
            continue;
        reply.text = text;
        replies.push_back(reply);
    }
    return replies;
}

std::string CtlRequest(const std::string& cmd, const std::string& target, const std::string& body,
                       const std::string& hostid, int seq)
{
    // Fields go in as given, unescaped; the head closes the "request" object, so body members
    // become its siblings: CtlRequest("config get rx params", "All") gives
    // {"request":{"cmd":"config get rx
    // params","hostid":"ctl000000001","seq":1,"device":[{"id":"All"}]}}.
    std::string text = "{\"request\":{\"cmd\":\"" + cmd + "\",\"hostid\":\"" + hostid +
                       "\",\"seq\":" + std::to_string(seq) + ",\"device\":[{\"id\":\"" + target + "\"}]}";
    if (!body.empty())
        text += "," + body;
    return text + "}";
}

uint16_t CtlFreePortPair()
{
    // Each attempt binds port 0 to learn a free port, then tries port + 1 on a second socket; both
    // are closed again, so the pair was free only when checked.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        uint16_t port = ntohs(a.sin_port);
        int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
        a.sin_port = htons(static_cast<uint16_t>(port + 1));
        // Port 65535 is refused, since its next port would wrap to 0.
        bool nextFree = port < 65535 && bind(fd2, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        close(fd2);
        if (nextFree)
            return port;
    }
    // Twenty attempts without a free pair give 0.
    return 0;
}

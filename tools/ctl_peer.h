// A controller's end of the control protocol, for the rx_ctl tool and the
// tests: one UDP socket that sends requests (JSON text in, base64 datagram
// out) and collects the decoded replies with where they were sent to, so that
// a reply to the group can be told from one to the sender.
//
// One object per thread; it owns its socket.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CtlReply {
    std::string from;     // sender's address
    uint16_t fromPort = 0;
    std::string to;       // the datagram's destination address (the group for group replies)
    std::string text;     // the decoded JSON text
};

class CtlPeer {
public:
    CtlPeer() = default;
    ~CtlPeer();
    CtlPeer(const CtlPeer&) = delete;
    CtlPeer& operator=(const CtlPeer&) = delete;

    // Binds the wildcard address at `port` (0: any free port). With `group`
    // the socket joins it on interface `ifname` (the kernel's choice when
    // empty), and multicast requests leave through that interface.
    bool Open(uint16_t port, const std::string& group, const std::string& ifname, std::string* why);
    // Binds the group's address at `port` and joins it on `ifname`: takes the
    // group's datagrams only, beside the sockets of the same user that take
    // the same group (SO_REUSEPORT), as the boxes' own group sockets do.
    bool OpenGroup(uint16_t port, const std::string& group, const std::string& ifname, std::string* why);
    uint16_t port() const { return port_; }

    // Sends one request text as the protocol encodes it (1 to 4 zero bytes
    // after the text, base64).
    bool Send(const std::string& addr, uint16_t port, const std::string& json);
    // Sends the bytes as they stand.
    bool SendRaw(const std::string& addr, uint16_t port, const std::string& payload);

    // Collects replies until `count` arrived or `timeoutMs` passed.
    std::vector<CtlReply> Receive(int timeoutMs, size_t count);
    // Sends the request again every 200 ms until a reply comes (a box still
    // starting answers nothing): the first reply's text, "" when none came
    // within `timeoutMs`. Replies that were waiting before it asked are
    // dropped.
    std::string Ask(const std::string& addr, uint16_t port, const std::string& json, int timeoutMs);
    // Sends "config set alias" with `name` to one box, then asks "config get
    // rx params" until the box tells that name: a set has no reply, so this
    // is how a controller knows it was made. False when it did not within
    // `timeoutMs`.
    bool SetAlias(const std::string& addr, uint16_t port, const std::string& name, int timeoutMs);

private:
    bool Bind(uint16_t port, const std::string& address, int option, std::string* why);
    bool Join(const std::string& group, const std::string& ifname, std::string* why);

    int fd_ = -1;
    uint16_t port_ = 0;
};

// A request object's text: the head {"cmd", "hostid", "seq", "device": [{"id"}]}
// for one target, followed by the body members given as JSON text (without
// braces, e.g. "\"osd\": 2").
std::string CtlRequest(const std::string& cmd, const std::string& target, const std::string& body = "",
                       const std::string& hostid = "ctl000000001", int seq = 1);

// A UDP port that nothing holds now and whose next one is free too (a server's
// port and its clients' port above it); 0 when none was found.
uint16_t CtlFreePortPair();

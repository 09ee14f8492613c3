// A simulated encoder's end of the control protocol (see tx_peer.h).
#include "tools/tx_peer.h"

#include "Protocol/protocol_msg.h"
#include "Protocol/source_id.h"
#include "core/main_common.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// How a request's text begins in cJSON's formatted and unformatted prints.
const char kFormatted[] = "{\n\t\"request\"";
// Next checks these prefixes as a quick filter before parsing the head. The unformatted prefix
// also requires the request member to be an object.
const char kPlain[] = "{\"request\":{";

// Reads the interface's MAC from sysfs and drops the colons, so "02:42:ac:11:00:02" gives
// "0242ac110002". An interface that cannot be read gives "".
std::string interface_mac(const std::string& iface)
{
    std::ifstream in("/sys/class/net/" + iface + "/address");
    std::string mac;
    std::getline(in, mac);
    std::string id;
    for (char c : mac)
        if (c != ':')
            id += c;
    return id;
}

// Asks the kernel for the interface's IPv4 address with SIOCGIFADDR on a short-lived datagram
// socket. Returns "" when the socket or the ioctl fails, for instance when the interface has no
// address.
std::string interface_ip(const std::string& iface)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    ifreq req{};
    strncpy(req.ifr_name, iface.c_str(), IFNAMSIZ - 1);
    std::string ip;
    if (ioctl(fd, SIOCGIFADDR, &req) == 0) {
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr, text, sizeof text);
        ip = text;
    }
    close(fd);
    return ip;
}

// Whether the host and port of an "rtsp://" URL take a TCP connection now.
bool stream_up(const std::string& url)
{
    char host[32] = {0};
    int32_t port = 0;
    if (MAIN_Parse_RtspUrl(url.c_str(), host, &port) != 0 || port <= 0 || port > 65535)
        return false;
    // Only a dotted IPv4 host passes inet_pton, so a host name counts as down. On Linux
    // SO_SNDTIMEO limits the blocking connect to half a second. The probe connection is closed at
    // once.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1)
        return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    timeval limit{0, 500000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return up;
}

} // namespace

// The configuration is copied first, so the device id and address filled in from the interface
// live in config_, where Answer and config() find them. A value the interface cannot give stays
// empty.
bool TxSim::Open(const TxConfig& config, std::string* why)
{
    config_ = config;
    if (config_.deviceid.empty())
        config_.deviceid = interface_mac(config_.iface);
    if (config_.ip.empty())
        config_.ip = interface_ip(config_.iface);
    return peer_.OpenGroup(config_.port, config_.group, config_.iface, why);
}

// Every pass waits only for what is left of the one deadline, so skipped datagrams never lengthen
// the wait. Receive is asked for at most one datagram, and false means the deadline passed or
// nothing came.
bool TxSim::Next(int timeoutMs, TxRequest* request)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        std::vector<CtlReply> got = peer_.Receive(static_cast<int>(left.count()), 1);
        if (got.empty())
            return false;
        const std::string& text = got[0].text;
        if (text.compare(0, strlen(kFormatted), kFormatted) != 0 && text.compare(0, strlen(kPlain), kPlain) != 0)
            continue;
        PROTOCOL_REQUEST_HEAD_S head{};
        if (request_head_parse(&head, text.c_str()) != 0)
            continue;
        *request = TxRequest{};
        request->text = text;
        request->from = got[0].from;
        request->fromPort = got[0].fromPort;
        request->cmd = head.cmd;
        request->hostid = head.hostid;
        request->seq = head.seq;
        // The device entries are scanned until one names this encoder by its device id or TX id.
        // After that, a request whose hostid is this encoder's own device id is unmarked.
        for (int32_t i = 0; i < head.count && !request->addressed; ++i)
            request->addressed =
                Protocol_NamesDevice(head.devices[i].id, config_.deviceid.c_str(), PROTOCOL_SOURCE_ANY_TX, config_.id);
        request->addressed = request->addressed && request->hostid != config_.deviceid;
        request_head_free(&head);
        return true;
    }
}

// Only addressed "stream get" and "ip get" requests get an answer. The ack echoes cmd, hostid and
// seq so the asker can match it. "ip get" adds id and ip. "stream get" adds one entry per URL in
// order, with fixed video values, and an empty array when there are no URLs.
std::string TxSim::Answer(const TxRequest& request) const
{
    if (!request.addressed || (request.cmd != "stream get" && request.cmd != "ip get"))
        return "";
    PROTOCOL_ACK_HEAD_S ack{};
    snprintf(ack.cmd, sizeof ack.cmd, "%s", request.cmd.c_str());
    snprintf(ack.status, sizeof ack.status, "success");
    snprintf(ack.hostid, sizeof ack.hostid, "%s", request.hostid.c_str());
    snprintf(ack.deviceid, sizeof ack.deviceid, "%s", config_.deviceid.c_str());
    ack.seq = request.seq;
    json_ptr root(cJSON_CreateObject());
    cJSON_AddItemToObject(root.get(), "ack", reponse_head_createjson(&ack));
    if (request.cmd == "ip get") {
        cJSON_AddNumberToObject(root.get(), "id", config_.id);
        cJSON_AddStringToObject(root.get(), "ip", config_.ip.c_str());
    } else {
        cJSON* streams = cJSON_AddArrayToObject(root.get(), "stream");
        for (const std::string& url : config_.urls) {
            cJSON* entry = cJSON_CreateObject();
            cJSON_AddItemToArray(streams, entry);
            cJSON_AddNumberToObject(entry, "id", config_.id);
            // Without checkStreams every stream is "true". With it, each URL is probed while the
            // answer is built, and each probe can wait up to half a second.
            cJSON_AddStringToObject(entry, "status", !config_.checkStreams || stream_up(url) ? "true" : "false");
            cJSON_AddStringToObject(entry, "width", "1920");
            cJSON_AddStringToObject(entry, "height", "1080");
            cJSON_AddStringToObject(entry, "vsync", "12");
            cJSON_AddStringToObject(entry, "async", "48000");
            cJSON_AddStringToObject(entry, "url", url.c_str());
            cJSON_AddNumberToObject(entry, "hdcp", 0);
            cJSON_AddStringToObject(entry, "alias", config_.alias.c_str());
        }
    }
    // An empty string when printing fails; main then sends nothing.
    json_text text(cJSON_Print(root.get()));
    return text ? std::string(text.get()) : std::string();
}

bool TxSim::Reply(const TxRequest& request, const std::string& json)
{
    return peer_.Send(request.from, request.fromPort, json);
}

// Parses the stored text again and prints it unformatted, which puts a formatted request on one
// line. Returns "" when the text does not parse.
std::string TxSim::RecordLine(const TxRequest& request)
{
    json_ptr root(cJSON_Parse(request.text.c_str()));
    json_text text(root ? cJSON_PrintUnformatted(root.get()) : nullptr);
    return text ? std::string(text.get()) : std::string();
}

// rx_ctl: sends one control-protocol request and prints the decoded replies.
//
//   rx_ctl [--to ADDR] [--port N] [--bind N] [--iface NAME] [--wait MS]
//          [--count N] [--pretty] [--encode] JSON
//
// The request goes to ADDR:N (default the group 239.255.255.250 at 8002, which
// every box of the LAN takes) from local port --bind (default 8003, where the
// boxes' group replies arrive; the socket joins the group on --iface). Where
// the request went and where each reply came from is told on standard error;
// standard output holds only the replies, one JSON text a line (--pretty:
// indented). The boxes' own command table tells whether a request is
// answered at all: one that is not ("matrix set") is sent, said so, and not
// waited for. --encode only prints the datagram that would be sent.
#include "Protocol/base64.h"
#include "Protocol/protocol_dispatch.h"
#include "tools/ctl_peer.h"
#include "tools/tool_args.h"

#include <cjson/cJSON.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <net/if.h>
#include <string>

namespace {

constexpr const char* kGroup = "239.255.255.250";

struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The request's command word, "" when it names none.
std::string command_of(const cJSON* request)
{
    const cJSON* head = cJSON_GetObjectItemCaseSensitive(request, "request");
    const cJSON* cmd = cJSON_GetObjectItemCaseSensitive(head, "cmd");
    return cJSON_IsString(cmd) ? cmd->valuestring : "";
}

// The reply as one line of JSON, or indented; a text that is no JSON as it came.
std::string shown(const std::string& text, bool pretty)
{
    JsonPtr reply(cJSON_Parse(text.c_str()));
    if (!reply) {
        fprintf(stderr, "rx_ctl: the reply below is not JSON\n");
        return text;
    }
    std::unique_ptr<char, decltype(&free)> out(pretty ? cJSON_Print(reply.get()) : cJSON_PrintUnformatted(reply.get()),
                                               free);
    return out ? out.get() : text;
}

} // namespace

int main(int argc, char** argv)
{
    ToolArgs args(
        "rx_ctl", "[OPTION]... JSON",
        "Sends one control-protocol request, the JSON text, to decoders and prints their\n"
        "replies, one JSON text a line. Without --to the request goes to the LAN's group\n"
        "239.255.255.250:8002, which every box on the LAN takes; with --to only that box gets\n"
        "it. Standard error tells where the request went and where each reply came from.\n"
        "A request the boxes never answer (\"matrix set\", \"config set ...\": the box only\n"
        "acts) is sent and said so, without waiting. Exits 0 when replies came (or none is\n"
        "due), 1 when none came within the wait, 2 on a wrong command line or a request\n"
        "that is not JSON (nothing is sent then).\n"
        "\n"
        "Example: rx_ctl --to 10.77.0.2 --bind 0 \\\n"
        "  '{\"request\":{\"cmd\":\"matrix "
        "get\",\"hostid\":\"aabbccddeeff\",\"seq\":1,\"device\":[{\"id\":\"All\"}]}}'",
        {
            {"--to", TOOL_TEXT, "ADDR", "send to the box at this IPv4 address (default: the group, every box)"},
            {"--port", TOOL_NUMBER, "N", "the boxes' control port (default 8002)", 1, 65535},
            {"--bind", TOOL_NUMBER, "N",
             "local port to send from and take replies on (default 8003, where the\n"
             "boxes answer to the group; 0: any free port, e.g. beside a box on this host)",
             0, 65535},
            {"--iface", TOOL_TEXT, "NAME",
             "interface on which to join the group and send to it (default: the route's)"},
            {"--wait", TOOL_NUMBER, "MS", "how long to wait for replies (default 1000)", 0, 600000},
            {"--count", TOOL_NUMBER, "N",
             "stop after N replies (default 1 with --to; all that come within the wait\n"
             "for the group)",
             1, 100000},
            {"--pretty", TOOL_SWITCH, nullptr, "print each reply indented over several lines"},
            {"--encode", TOOL_SWITCH, nullptr, "print the datagram that would be sent (base64) and send nothing"},
        });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    if (args.Operands().size() != 1)
        return args.Fail(args.Operands().empty() ? "no request: the JSON text is missing" : "one request at a time");
    const std::string json = args.Operands()[0];
    const std::string to = args.Text("--to", kGroup);
    if (!TOOL_Ipv4(to))
        return args.Fail("--to " + to + ": not an IPv4 address");
    const int port = static_cast<int>(args.Number("--port", 8002));
    const int bindPort = static_cast<int>(args.Number("--bind", 8003));
    const int waitMs = static_cast<int>(args.Number("--wait", 1000));
    const bool group = TOOL_Ipv4Group(to);
    const size_t count = static_cast<size_t>(args.Number("--count", group ? 100000 : 1));
    const std::string iface = args.Text("--iface");

    std::string why;
    if (!TOOL_Json(json, &why))
        return args.Fail("the request is not JSON: " + why);
    // A named interface that is not there is the command line's fault, not
    // a taken port's.
    if (!iface.empty() && if_nametoindex(iface.c_str()) == 0)
        return args.Fail("--iface " + iface + ": no such interface");
    JsonPtr request(cJSON_Parse(json.c_str()));
    if (args.Given("--encode")) {
        std::string out(4 * json.size() / 3 + 16, '\0');
        if (base64_encode_message(&out[0], out.size(), json.data(), json.size()) < 0)
            return args.Error("the request cannot be encoded");
        printf("%s\n", out.c_str());
        return 0;
    }

    // Whether and where the boxes answer, from their own command table.
    const std::string cmd = command_of(request.get());
    const PROTOCOL_COMMAND_S* row = cmd.empty() ? nullptr : Protocol_FindCommand(cmd.c_str());
    const PROTOCOL_REPLY_E reply = row != nullptr ? row->enReply : PROTOCOL_REPLY_SENDER;

    CtlPeer peer;
    const bool joinGroup = group || reply == PROTOCOL_REPLY_GROUP;
    if (!peer.Open(static_cast<uint16_t>(bindPort), joinGroup ? kGroup : std::string(), iface, &why))
        return args.Error(why + (bindPort != 0
                                     ? " (port " + std::to_string(bindPort) + " is taken: --bind 0 takes any free port)"
                                     : ""));
    const std::string dest = to + ":" + std::to_string(port);
    if (!peer.Send(to, static_cast<uint16_t>(port), json))
        return args.Error(std::string("cannot send to ") + dest + ": " + strerror(errno));
    if (group)
        fprintf(stderr, "rx_ctl: sent to the group %s (every box on the LAN%s) from port %u\n", dest.c_str(),
                iface.empty() ? "" : (" of " + iface).c_str(), peer.port());
    else
        fprintf(stderr, "rx_ctl: sent to %s from port %u\n", dest.c_str(), peer.port());
    if (reply == PROTOCOL_REPLY_NONE) {
        fprintf(stderr, "rx_ctl: \"%s\" has no reply by design: the box acts on it without answering\n", cmd.c_str());
        return 0;
    }
    if (reply == PROTOCOL_REPLY_GROUP && peer.port() != port + 1)
        fprintf(stderr, "rx_ctl: boxes answer \"%s\" to the group %s:%d, which only a socket on port %d takes\n",
                cmd.c_str(), kGroup, port + 1, port + 1);

    const std::vector<CtlReply> replies = peer.Receive(waitMs, count);
    if (replies.empty()) {
        fprintf(stderr, "rx_ctl: no reply from %s within %d ms\n", dest.c_str(), waitMs);
        return 1;
    }
    for (const CtlReply& r : replies) {
        fprintf(stderr, "rx_ctl: reply from %s:%u%s\n", r.from.c_str(), r.fromPort,
                TOOL_Ipv4Group(r.to) ? (" to the group " + r.to).c_str() : "");
        printf("%s\n", shown(r.text, args.Given("--pretty")).c_str());
        fflush(stdout);
    }
    return 0;
}

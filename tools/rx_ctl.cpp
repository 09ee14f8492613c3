// rx_ctl: sends one control-protocol request and prints the decoded replies.
//
//   rx_ctl [--to ADDR] [--port N] [--bind N] [--iface NAME] [--wait MS] [--count N] JSON
//   rx_ctl --encode JSON
//
// The request goes to ADDR:N (default the group 239.255.255.250 at 8002) from
// local port --bind (default 8003, where the boxes' group replies arrive; the
// socket joins the group on --iface). Each reply is printed as a line
// "reply from ADDR:PORT to DEST" followed by its JSON text. --encode only
// prints the datagram that would be sent.
#include "Protocol/base64.h"
#include "tools/ctl_peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    fprintf(stderr, "usage: rx_ctl [--to ADDR] [--port N] [--bind N] [--iface NAME] [--wait MS] [--count N] JSON\n"
                    "       rx_ctl --encode JSON\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string to = "239.255.255.250";
    std::string iface;
    int port = 8002;
    int bindPort = 8003;
    int waitMs = 1000;
    int count = 1000;
    bool encodeOnly = false;
    std::string json;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--encode")
            encodeOnly = true;
        else if (arg == "--to" && hasValue)
            to = argv[++i];
        else if (arg == "--iface" && hasValue)
            iface = argv[++i];
        else if (arg == "--port" && hasValue)
            port = atoi(argv[++i]);
        else if (arg == "--bind" && hasValue)
            bindPort = atoi(argv[++i]);
        else if (arg == "--wait" && hasValue)
            waitMs = atoi(argv[++i]);
        else if (arg == "--count" && hasValue)
            count = atoi(argv[++i]);
        else if (arg.rfind("--", 0) != 0 && json.empty())
            json = arg;
        else
            return usage();
    }
    if (json.empty())
        return usage();
    if (encodeOnly) {
        std::string out(4 * json.size() / 3 + 16, '\0');
        if (base64_encode_message(&out[0], out.size(), json.data(), json.size()) < 0)
            return 1;
        printf("%s\n", out.c_str());
        return 0;
    }
    CtlPeer peer;
    std::string why;
    bool isGroup = atoi(to.c_str()) >= 224 && atoi(to.c_str()) <= 239;
    if (!peer.Open(static_cast<uint16_t>(bindPort), isGroup ? to : std::string(), iface, &why)) {
        fprintf(stderr, "rx_ctl: %s\n", why.c_str());
        return 1;
    }
    if (!peer.Send(to, static_cast<uint16_t>(port), json)) {
        fprintf(stderr, "rx_ctl: send to %s:%d failed\n", to.c_str(), port);
        return 1;
    }
    for (const CtlReply& r : peer.Receive(waitMs, static_cast<size_t>(count)))
        printf("reply from %s:%u to %s\n%s\n", r.from.c_str(), r.fromPort, r.to.c_str(), r.text.c_str());
    return 0;
}

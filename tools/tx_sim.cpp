// tx_sim: a simulated encoder on a test LAN.
//
//   tx_sim [--iface NAME] [--group ADDR] [--port N] [--id N] [--deviceid HEX]
//          [--alias TEXT] [--ip ADDR] [--record FILE] [--check]
//          [--links [--control FIFO]] [URL...]
//
// Joins the group (default 239.255.255.250) on port N (8002) of the interface
// (eth0), answers "stream get" with one stream per URL and "ip get" with its
// id and address, when a request names it (its device id, "All", "All_TX" or
// its id). Every request datagram it takes is appended to the record file as
// one line of JSON. With --check a stream counts as available only while its
// RTSP server takes connections. With --links it also listens on the
// extension-link ports 7888-7890 of its address, appends what each link
// brings to the record file and takes "send", "stall" and "close" from the
// control FIFO (tx_links.h). Prints "tx_sim: ready DEVICEID ADDRESS" once it
// listens; ends on SIGTERM or SIGINT.
#include "tools/tool_args.h"
#include "tools/tx_links.h"
#include "tools/tx_peer.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<int> s_stop{0};

void on_signal(int)
{
    s_stop = 1;
}

} // namespace

int main(int argc, char** argv)
{
    ToolArgs args(
        "tx_sim", "[OPTION]... [URL]...",
        "A simulated encoder for a test LAN (run it inside a network namespace: it joins\n"
        "the control protocol's group on its interface). It answers \"stream get\" with\n"
        "one stream per URL (rtsp://HOST[:PORT]/PATH) and \"ip get\" with its id and\n"
        "address, when a request names it (its device id, \"All\", \"All_TX\" or its id),\n"
        "prints \"tx_sim: ready DEVICEID ADDRESS\" once it listens and runs until SIGTERM\n"
        "or SIGINT (Ctrl-C). Exits 0 after a stop, 1 when it cannot start, 2 on a wrong\n"
        "command line.",
        {
            {"--iface", TOOL_TEXT, "NAME", "the interface to join the group on (default eth0)"},
            {"--group", TOOL_TEXT, "ADDR", "the control group (default 239.255.255.250)"},
            {"--port", TOOL_NUMBER, "N", "the control port (default 8002)", 1, 65535},
            {"--id", TOOL_NUMBER, "N", "the encoder's TX id, the \"txid\" a decoder follows (default 1)", 1, 762},
            {"--deviceid", TOOL_TEXT, "HEX", "the device id, 12 hex digits (default: the interface's MAC)"},
            {"--alias", TOOL_TEXT, "TEXT", "the encoder's name in its answers"},
            {"--ip", TOOL_TEXT, "ADDR", "the address answered to \"ip get\" (default: the interface's)"},
            {"--record", TOOL_TEXT, "FILE", "append every request taken to FILE, one JSON line each"},
            {"--check", TOOL_SWITCH, nullptr,
             "report a stream as available only while its RTSP server takes connections"},
            {"--links", TOOL_SWITCH, nullptr,
             "also listen on the extension-link ports 7888-7890 of its address and\n"
             "append what each link brings to the record file"},
            {"--control", TOOL_TEXT, "FIFO", "with --links: take \"send\", \"stall\" and \"close\" lines from FIFO"},
        });
    const int parsed = args.Parse(argc, argv);
    if (parsed >= 0)
        return parsed;
    TxConfig config;
    config.iface = args.Text("--iface", config.iface);
    config.group = args.Text("--group", config.group);
    config.port = static_cast<uint16_t>(args.Number("--port", config.port));
    config.id = static_cast<int32_t>(args.Number("--id", config.id));
    config.deviceid = args.Text("--deviceid");
    config.alias = args.Text("--alias");
    config.ip = args.Text("--ip");
    config.checkStreams = args.Given("--check");
    config.urls = args.Operands();
    const std::string recordPath = args.Text("--record");
    const std::string controlPath = args.Text("--control");
    const bool links = args.Given("--links");
    if (!TOOL_Ipv4Group(config.group))
        return args.Fail("--group " + config.group + ": not an IPv4 multicast group");
    if (args.Given("--deviceid") && (config.deviceid.size() != 12 ||
                                     config.deviceid.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos))
        return args.Fail("--deviceid " + config.deviceid + ": not 12 hex digits");
    if (args.Given("--ip") && !TOOL_Ipv4(config.ip))
        return args.Fail("--ip " + config.ip + ": not an IPv4 address");
    if (args.Given("--control") && !links)
        return args.Fail("--control works with --links only");
    for (const std::string& url : config.urls) {
        std::string why;
        if (!TOOL_RtspUrl(url, &why))
            return args.Fail(url + ": " + why);
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    FILE* record = nullptr;
    if (!recordPath.empty() && (record = fopen(recordPath.c_str(), "a")) == nullptr)
        return args.Error("--record " + recordPath + ": " + strerror(errno));
    TxSim sim;
    std::string why;
    if (!sim.Open(config, &why)) {
        fprintf(stderr, "tx_sim: %s\n", why.c_str());
        return 1;
    }
    std::mutex recordMutex;
    TxLinks linkEnd;
    std::thread linkThread;
    if (links) {
        if (!linkEnd.Open(sim.config().ip, {7888, 7889, 7890}, controlPath, record, &recordMutex, &why)) {
            fprintf(stderr, "tx_sim: %s\n", why.c_str());
            return 1;
        }
        linkThread = std::thread([&linkEnd] { linkEnd.Run(); });
    }
    printf("tx_sim: ready %s %s\n", sim.config().deviceid.c_str(), sim.config().ip.c_str());
    fflush(stdout);
    while (s_stop == 0) {
        TxRequest request;
        if (!sim.Next(200, &request))
            continue;
        if (record != nullptr) {
            std::lock_guard<std::mutex> lock(recordMutex);
            fprintf(record, "%s\n", TxSim::RecordLine(request).c_str());
            fflush(record);
        }
        std::string answer = sim.Answer(request);
        if (!answer.empty())
            sim.Reply(request, answer);
    }
    linkEnd.Stop();
    if (linkThread.joinable())
        linkThread.join();
    if (record != nullptr)
        fclose(record);
    return 0;
}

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
#include "tools/tx_links.h"
#include "tools/tx_peer.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<int> s_stop{0};

void on_signal(int)
{
    s_stop = 1;
}

int usage()
{
    fprintf(stderr, "usage: tx_sim [--iface NAME] [--group ADDR] [--port N] [--id N] [--deviceid HEX]\n"
                    "              [--alias TEXT] [--ip ADDR] [--record FILE] [--check]\n"
                    "              [--links [--control FIFO]] [URL...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    TxConfig config;
    std::string recordPath;
    std::string controlPath;
    bool links = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg.rfind("--", 0) != 0)
            config.urls.push_back(arg);
        else if (arg == "--check")
            config.checkStreams = true;
        else if (arg == "--links")
            links = true;
        else if (!hasValue)
            return usage();
        else if (arg == "--iface")
            config.iface = argv[++i];
        else if (arg == "--group")
            config.group = argv[++i];
        else if (arg == "--port")
            config.port = static_cast<uint16_t>(atoi(argv[++i]));
        else if (arg == "--id")
            config.id = atoi(argv[++i]);
        else if (arg == "--deviceid")
            config.deviceid = argv[++i];
        else if (arg == "--alias")
            config.alias = argv[++i];
        else if (arg == "--ip")
            config.ip = argv[++i];
        else if (arg == "--record")
            recordPath = argv[++i];
        else if (arg == "--control")
            controlPath = argv[++i];
        else
            return usage();
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    FILE* record = nullptr;
    if (!recordPath.empty() && (record = fopen(recordPath.c_str(), "a")) == nullptr) {
        perror(recordPath.c_str());
        return 1;
    }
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

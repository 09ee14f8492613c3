// A simulated encoder's end of the control protocol, for the tx_sim program,
// the tests and the benchmarks: it joins the group on the servers' port (bound
// to the group's address, so a box on the same host keeps its own port),
// takes every request datagram sent to the group, and answers "stream get" and "ip get" the way an
// encoder does, to the asker's address and port, when the request names it.
//
// One object per thread; it owns its socket (through CtlPeer).
#pragma once

#include "tools/ctl_peer.h"

#include <cstdint>
#include <string>
#include <vector>

struct TxConfig {
    std::string iface = "eth0";
    std::string group = "239.255.255.250";
    uint16_t port = 8002;
    std::string deviceid;          // empty: the interface's MAC as 12 lower-case hex digits
    int32_t id = 1;                // the encoder's TX id
    std::vector<std::string> urls; // one stream each
    std::string alias;
    std::string ip; // answered to "ip get"; empty: the interface's address
    // Report a stream as available ("status" "true") only while its RTSP
    // server takes connections, as an encoder whose stream is down does.
    bool checkStreams = false;
};

struct TxRequest {
    std::string text; // the decoded JSON text
    std::string from;
    uint16_t fromPort = 0;
    std::string cmd;
    std::string hostid;
    int32_t seq = 0;
    bool addressed = false; // one device entry names this encoder, and it is not its own request
};

class TxSim {
  public:
    // Joins the group at the port on the interface; fills in the device id
    // and address from the interface where the configuration leaves them out.
    bool Open(const TxConfig& config, std::string* why);
    const TxConfig& config() const { return config_; }

    // Waits up to `timeoutMs` for one datagram that begins as a request does
    // (the two prefixes servers accept) and holds a readable head.
    bool Next(int timeoutMs, TxRequest* request);

    // The answer this encoder gives (formatted JSON), or "" when it gives none.
    std::string Answer(const TxRequest& request) const;
    // Sends a JSON text to the asker.
    bool Reply(const TxRequest& request, const std::string& json);

    // The request object printed on one line, members in the order received.
    static std::string RecordLine(const TxRequest& request);

  private:
    CtlPeer peer_;
    TxConfig config_;
};

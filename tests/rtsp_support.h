// Peers for the RTSP tests: a scripted RTSP server on loopback (answers made
// by the test, sent in pieces when asked) and the GStreamer test server of
// tools/ started as a separate process.
#pragma once

#include "tests/support/process.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ScriptedRtspServer {
  public:
    // Gets each request (headers and nothing else) and its index from 0;
    // returns the pieces to send, `pieceGapMs` (20) apart. An empty list sends nothing;
    // the piece "<close>" closes the connection, and so does a piece that
    // cannot be sent (the client has gone). Requests that arrive while pieces
    // are being sent wait until they are all out.
    using Handler = std::function<std::vector<std::string>(const std::string& request, int index)>;

    explicit ScriptedRtspServer(Handler handler, int pieceGapMs = 20);
    ~ScriptedRtspServer();
    ScriptedRtspServer(const ScriptedRtspServer&) = delete;
    ScriptedRtspServer& operator=(const ScriptedRtspServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/live") const;
    std::vector<std::string> requests();
    // Pieces sent so far.
    int pieces_sent() const { return sent_; }

  private:
    void Run();

    Handler handler_;
    int pieceGapMs_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The value of a header of a request text ("" when absent).
std::string RequestHeader(const std::string& request, const std::string& name);
// "RTSP/1.0 <status>\r\nCSeq: <cseq of request>\r\n<headers>Content-Length: n\r\n\r\n<body>"
std::string Answer(const std::string& request, const std::string& status, const std::string& headers,
                   const std::string& body = "");
// A request of the server's own to the client, as RFC 2326 lets a server
// send them (GET_PARAMETER, SET_PARAMETER, OPTIONS, ...): "<method> <url>
// RTSP/1.0", its CSeq and, with a body, its Content-Length.
std::string ServerRequest(const std::string& method, const std::string& url, int cseq, const std::string& body = "");
// The head of an interleaved frame: '$', the channel and the 16-bit length.
std::string FrameHead(int channel, size_t length);

class GstRtspServer {
  public:
    GstRtspServer() = default;
    // Another Python peer of tools/ that prints "READY <port>" as the server does.
    explicit GstRtspServer(std::string script) : script_(std::move(script)) {}

    // Starts tools/rtsp_test_server.py with `args`, inside namespace `prefix`
    // when given (e.g. TestLan::ExecPrefix), and waits until its stream is
    // built. False with `why` when the server cannot run here.
    bool Start(const std::vector<std::string>& args, std::string* why, const std::vector<std::string>& prefix = {});
    int port() const { return port_; }
    std::string url(const std::string& host = "127.0.0.1") const;
    std::string output() const;
    // Freezes the server (SIGSTOP) as a server that hangs, or lets it run on.
    void Freeze(bool frozen);

  private:
    std::string script_ = "rtsp_test_server.py";
    TestProcess process_;
    std::string log_;
    int port_ = 0;
};

// tools/rtsp_session_peer.py in front of a running test server: a server as
// careful as real ones (it refuses a SETUP that names a destination) that
// enforces the session time-out it announces, names a multicast group in its
// SDP, answers some requests late or with a status of its own, and records
// every request it gets.
class RtspSessionPeer {
  public:
    // Starts it for `upstream` (a started server reached at `host`) with the
    // peer's options `args`, listening on `address` (default: `host`); false
    // with `why` when it cannot run.
    bool Start(const GstRtspServer& upstream, const std::string& host, const std::vector<std::string>& args,
               std::string* why, const std::vector<std::string>& prefix = {}, const std::string& address = "");
    std::string url() const { return peer_.url(host_); }

    struct Request {
        double time; // monotonic, seconds
        std::string method, session, transport;
    };
    std::vector<Request> Record() const;
    // What the peer printed.
    std::string output() const { return peer_.output(); }

  private:
    GstRtspServer peer_{"rtsp_session_peer.py"};
    std::string host_;
    std::string record_;
};

// Writes bytes to a temporary file name under the test's directory.
std::string TempPath(const std::string& name);

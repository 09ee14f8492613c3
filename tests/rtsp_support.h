// Peers for the RTSP tests: a scripted RTSP server on loopback (answers made
// by the test, sent in pieces when asked), one that reads while it sends
// (its reading stopped and resumed by the test), and the GStreamer test
// server of tools/ started as a separate process.
#pragma once

#include "tests/support/process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

class ScriptedRtspServer {
  public:
    // Gets each request (headers and nothing else) and its index from 0;
    // returns the pieces to send, `pieceGapMs` (20) apart. An empty list sends nothing;
    // the piece "<close>" closes the connection, "<reset>" resets it, and a
    // piece that cannot be sent (the client has gone) closes it too. Requests that arrive while pieces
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
// Some 64 KiB of requests of the server's own, each asking an answer of
// some 170 bytes (OPTIONS * with a Session of 128 characters): a flood that
// fills a connection whose server does not read.
std::string ServerRequestFlood();

// A server on loopback whose two directions run apart, as a real server's
// do: a thread reads the client's messages, stamps each once it is whole and
// answers the client's requests with what `answer` gives ("" for none),
// while the test sends what else it likes from its own thread (Send,
// Offer); the test may leave the client's messages unread for a while
// (Listen). One connection; every message of the client's ends at an empty
// line.
class DuplexServer {
  public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        Clock::time_point at;
        std::string text;
    };

    // With `receiveBuffer`, the connection keeps no more than about that
    // much of what the client sends unread.
    explicit DuplexServer(std::function<std::string(const std::string&)> answer, int receiveBuffer = 0);
    ~DuplexServer();
    DuplexServer(const DuplexServer&) = delete;
    DuplexServer& operator=(const DuplexServer&) = delete;

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live"; }
    // Sends all of `bytes`; false once the client has gone.
    bool Send(const std::string& bytes);
    // Sends what the client takes of `n` bytes within `ms` (-1: until it
    // has taken them all): the count, or -1 once the client has gone.
    ssize_t Offer(const char* bytes, size_t n, int ms);
    // Reads the client's messages (as it does from the start), or leaves
    // them unread.
    void Listen(bool on);
    // Whether a message that begins with `start` came: when the first such
    // came, and its text.
    bool came(const std::string& start, Clock::time_point* at = nullptr, std::string* text = nullptr);
    // Every byte read from the client.
    std::string received();
    // Whether the client's end of the connection has been read.
    bool ended() const { return ended_; }

  private:
    void Run();

    std::function<std::string(const std::string&)> answer_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int> fd_{-1};
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex sending_;
    std::mutex mutex_;
    std::condition_variable listening_;
    bool reading_ = true;
    std::vector<Message> messages_;
    std::string received_;
    std::thread thread_;
};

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

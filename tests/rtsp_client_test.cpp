// RTSP client over the real TCP transport, against a scripted server that
// gives the answers a real server will not: 401 with a new nonce, 459,
// chunked bodies, interleaved frames split across reads, oversized frames,
// long sessions, bare line feeds, a constant CSeq, frames and answers that
// stall part-way.
#include "librtsp/src/rtsp/client/rtsp_client.h"
#include "librtsp/src/rtsp/rtsp_parser.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"
#include "tests/rtsp_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string method_of(const std::string& request)
{
    return request.substr(0, request.find(' '));
}

std::string uri_of(const std::string& request)
{
    size_t a = request.find(' ') + 1;
    return request.substr(a, request.find(' ', a) - a);
}

const std::string kAvSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
                           "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                           "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IA,aM48\r\na=control:trackID=0\r\n"
                           "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";

struct Desc {
    int kind, payload, rate, transport, multicast, client_rtp, server_rtp, rtp_channel, ttl;
    std::string sprop, destination;
};

// Hooks that record what the client reports.
struct Recorder {
    int transport = RTSP_RTPPORT_UDP;
    std::vector<int> errors;
    std::vector<int> choose;
    std::vector<Desc> descs;
    int setupResult = 0;
    int plays = 0;
    bool hadStart = false, hadEnd = false, hadScale = false;
    uint64_t start = 0;
    std::vector<std::string> rtpinfo;
    int teardowns = 0;
    int credentialCalls = 0;

    static Recorder* of(void* p) { return static_cast<Recorder*>(p); }
};

int hook_choose(void* p, int media, rtsp_rtpport_t* port)
{
    Recorder* r = Recorder::of(p);
    r->choose.push_back(media);
    port->transport = r->transport;
    port->rtp_port = 30000 + 2 * media;
    port->rtcp_port = 30001 + 2 * media;
    port->rtp_channel = 2 * (media - 1);
    port->rtcp_channel = 2 * (media - 1) + 1;
    return 0;
}

int hook_setup(void* p, const rtsp_stream_desc_t* d, int count)
{
    Recorder* r = Recorder::of(p);
    for (int i = 0; i < count; i++)
        r->descs.push_back({d[i].kind, d[i].payload, d[i].rate, d[i].transport, d[i].multicast, d[i].client_rtp,
                            d[i].server_rtp, d[i].rtp_channel, d[i].ttl, d[i].sprop ? d[i].sprop : "",
                            d[i].destination ? d[i].destination : ""});
    return r->setupResult;
}

int hook_credentials(void* p, char* user, char* password)
{
    Recorder::of(p)->credentialCalls++;
    strcpy(user, "user");
    strcpy(password, "secret");
    return 0;
}

int hook_teardown(void* p, int, rtsp_parser_t*)
{
    Recorder::of(p)->teardowns++;
    return 0;
}

int hook_play(void* p, const uint64_t* start, const uint64_t* end, const double* scale,
              const rtsp_rtpinfo_entry_t* entries, int count)
{
    Recorder* r = Recorder::of(p);
    r->plays++;
    r->hadStart = start != nullptr;
    r->start = start ? *start : 0;
    r->hadEnd = end != nullptr;
    r->hadScale = scale != nullptr;
    for (int i = 0; i < count; i++)
        r->rtpinfo.push_back(std::string(entries[i].url) + "/" + std::to_string(entries[i].seq) + "/" +
                             std::to_string(entries[i].rtptime));
    return 0;
}

int hook_error(void* p, int code)
{
    Recorder::of(p)->errors.push_back(code);
    return 0;
}

const rtsp_client_hooks_t kHooks = {rtsp_client_tcp_transport_request,
                                    hook_choose,
                                    hook_setup,
                                    hook_credentials,
                                    hook_teardown,
                                    hook_play,
                                    nullptr,
                                    hook_error};

// A connected transport and a client on it.
struct Session {
    Recorder rec;
    rtsp_client_tcp_transport_t* tcp = nullptr;
    rtsp_client_t* client = nullptr;

    explicit Session(const std::string& url)
    {
        tcp = rtsp_client_tcp_transport_create(nullptr, nullptr);
        EXPECT_GE(rtsp_client_tcp_transport_connect(tcp, url.c_str()), 0);
        client = rtsp_client_create(&kHooks, tcp, &rec);
    }
    ~Session()
    {
        rtsp_client_destroy(client);
        rtsp_client_tcp_transport_destroy(tcp);
    }
};

// Answers DESCRIBE with `sdp`, SETUP with sessions "S1;timeout=60", PLAY and
// TEARDOWN with 200.
std::vector<std::string> plain_server(const std::string& req, const std::string& sdp, const std::string& session,
                                      const std::string& extraDescribe = "")
{
    std::string m = method_of(req);
    if (m == "DESCRIBE")
        return {Answer(req, "200 OK", "Content-Type: application/sdp\r\n" + extraDescribe, sdp)};
    if (m == "SETUP") {
        std::string t = RequestHeader(req, "Transport");
        return {Answer(req, "200 OK",
                       "Session: " + session + ";timeout=60\r\nTransport: " + t + ";server_port=6970-6971\r\n")};
    }
    return {Answer(req, "200 OK", "Session: " + session + "\r\n")};
}

TEST(RtspClient, DescribeSetupPlayTeardownOverUdp)
{
    ScriptedRtspServer server([](const std::string& req, int) { return plain_server(req, kAvSdp, "S1"); });
    Session s(server.url());
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    ASSERT_EQ(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK);
    EXPECT_EQ(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK); // already playing
    ASSERT_EQ(rtsp_client_close(s.client), RTSP_OK);
    EXPECT_EQ(rtsp_client_close(s.client), RTSP_OK); // a second close sends nothing

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 5u);
    const char* methods[] = {"DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"};
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_EQ(method_of(reqs[i]), methods[i]);
        EXPECT_EQ(RequestHeader(reqs[i], "CSeq"), std::to_string(i + 1));
        EXPECT_EQ(RequestHeader(reqs[i], "User-Agent"), "RTSP Lib");
        EXPECT_EQ(RequestHeader(reqs[i], "Authorization"), "");
    }
    EXPECT_EQ(reqs[0], "DESCRIBE " + server.url() +
                           " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: RTSP Lib\r\n"
                           "Accept: application/sdp\r\n\r\n");
    // Video listed first: audio is set up first, as medium 1.
    EXPECT_EQ(s.rec.choose, (std::vector<int>{1, 2}));
    EXPECT_EQ(uri_of(reqs[1]), server.url() + "trackID=1");
    EXPECT_EQ(RequestHeader(reqs[1], "Transport"), "RTP/AVP;unicast;client_port=30002-30003");
    EXPECT_EQ(RequestHeader(reqs[1], "Session"), "");
    EXPECT_EQ(uri_of(reqs[2]), server.url() + "trackID=0");
    EXPECT_EQ(RequestHeader(reqs[2], "Session"), "S1");
    EXPECT_EQ(RequestHeader(reqs[3], "Range"), "npt=0.000-");
    EXPECT_EQ(RequestHeader(reqs[3], "Session"), "S1");
    EXPECT_EQ(RequestHeader(reqs[4], "Session"), "S1");

    ASSERT_EQ(s.rec.descs.size(), 2u);
    EXPECT_EQ(s.rec.descs[0].kind, RTSP_MEDIA_AUDIO);
    EXPECT_EQ(s.rec.descs[0].payload, 8);
    EXPECT_EQ(s.rec.descs[0].rate, 8000);
    EXPECT_EQ(s.rec.descs[0].client_rtp, 30002);
    EXPECT_EQ(s.rec.descs[0].server_rtp, 6970);
    EXPECT_EQ(s.rec.descs[0].transport, 1);
    EXPECT_EQ(s.rec.descs[1].kind, RTSP_MEDIA_VIDEO);
    EXPECT_EQ(s.rec.descs[1].payload, 96);
    EXPECT_EQ(s.rec.descs[1].sprop, "Z0IA,aM48");
    EXPECT_EQ(s.rec.plays, 1);
    EXPECT_FALSE(s.rec.hadStart || s.rec.hadEnd || s.rec.hadScale);
    EXPECT_TRUE(s.rec.rtpinfo.empty());
    EXPECT_EQ(s.rec.teardowns, 1);
    EXPECT_TRUE(s.rec.errors.empty());
}

TEST(RtspClient, InterleavedSetupAndPlayAnswerHeaders)
{
    const std::string sdp = "v=0\r\ns=x\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        if (method_of(req) == "PLAY")
            return {Answer(req, "200 OK",
                           "Session: S\r\nRange: npt=12.5-20\r\nScale: 1.0\r\n"
                           "RTP-Info: url=a;seq=1;rtptime=2,url=b;seq=3;rtptime=4\r\n")};
        if (method_of(req) == "SETUP")
            return {Answer(req, "200 OK", "Session: S\r\nTransport: " + RequestHeader(req, "Transport") + "\r\n")};
        return plain_server(req, sdp, "S");
    });
    Session s(server.url());
    s.rec.transport = RTSP_RTPPORT_TCP;
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    uint64_t start = 1500;
    ASSERT_EQ(rtsp_client_play(s.client, &start, nullptr), RTSP_OK);
    auto reqs = server.requests();
    // Audio listed first: video is set up first, on channels 0 and 1.
    EXPECT_EQ(RequestHeader(reqs[1], "Transport"), "RTP/AVP/TCP;interleaved=0-1");
    EXPECT_EQ(RequestHeader(reqs[3], "Range"), "npt=1.500-");
    ASSERT_EQ(s.rec.descs.size(), 2u);
    EXPECT_EQ(s.rec.descs[0].kind, RTSP_MEDIA_VIDEO);
    EXPECT_EQ(s.rec.descs[0].transport, 2);
    EXPECT_EQ(s.rec.descs[1].payload, 97);
    EXPECT_EQ(s.rec.descs[1].rtp_channel, 2);
    EXPECT_TRUE(s.rec.hadStart && s.rec.hadEnd && s.rec.hadScale);
    EXPECT_EQ(s.rec.start, 12500u);
    EXPECT_EQ(s.rec.rtpinfo, (std::vector<std::string>{"a/1/2", "b/3/4"}));
}

TEST(RtspClient, DigestIsPreferredAndTheNewNonceIsUsed)
{
    ScriptedRtspServer server([](const std::string& req, int index) -> std::vector<std::string> {
        if (index == 0)
            return {Answer(req, "401 Unauthorized",
                           "WWW-Authenticate: Basic realm=\"cam\"\r\n"
                           "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n2\", stale=FALSE\r\n")};
        return plain_server(req, kAvSdp, "S1");
    });
    Session s(server.url());
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    auto reqs = server.requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(s.rec.credentialCalls, 1);
    EXPECT_EQ(RequestHeader(reqs[1], "CSeq"), "2");
    std::string auth = RequestHeader(reqs[1], "Authorization");
    EXPECT_EQ(
        auth.rfind("Digest username=\"user\", realm=\"cam\", nonce=\"n2\", uri=\"" + server.url() + "\", response=\"",
                   0),
        0u)
        << auth;
    // Once known, the credentials go with every request, for its own URI.
    std::string setupAuth = RequestHeader(reqs[2], "Authorization");
    EXPECT_NE(setupAuth.find("uri=\"" + uri_of(reqs[2]) + "\""), std::string::npos) << setupAuth;
}

TEST(RtspClient, BasicChallengeGivesBasicCredentials)
{
    ScriptedRtspServer server([](const std::string& req, int index) -> std::vector<std::string> {
        if (index == 0)
            return {Answer(req, "401 Unauthorized", "WWW-Authenticate: Basic realm=\"Digest\"\r\n")};
        return plain_server(req, kAvSdp, "S1");
    });
    Session s(server.url());
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    EXPECT_EQ(RequestHeader(server.requests()[1], "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

TEST(RtspClient, OneAuthenticatedRetryOnly)
{
    ScriptedRtspServer server([](const std::string& req, int) -> std::vector<std::string> {
        return {Answer(req, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"x\"\r\n")};
    });
    Session s(server.url());
    EXPECT_NE(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(s.rec.errors, (std::vector<int>{RTSP_ERROR_DESCRIBE}));
}

TEST(RtspClient, DescribeFailures)
{
    struct Case {
        const char* name;
        std::string answer;
    };
    const Case cases[] = {
        {"not found", "404 Not Found\r\n"},
        {"wrong type", "200 OK\r\nContent-Type: text/plain\r\n"},
        {"no challenge", "401 Unauthorized\r\n"},
        {"no medium", "200 OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string status = c.answer.substr(0, c.answer.find("\r\n"));
        std::string headers = c.answer.substr(c.answer.find("\r\n") + 2);
        std::string body = std::string(c.name) == "no medium" ? "v=0\r\nm=video 0 RTP/AVP 33\r\n" : "";
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            return {Answer(req, status, headers, body)};
        });
        Session s(server.url());
        EXPECT_NE(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
        EXPECT_EQ(s.rec.errors, (std::vector<int>{RTSP_ERROR_DESCRIBE}));
    }
}

TEST(RtspClient, ChunkedBareLineFeedAndSplitInterleavedAnswers)
{
    // The DESCRIBE answer: an interleaved frame split after its channel
    // byte, then a chunked body, all lines ending in a bare LF.
    ScriptedRtspServer server([](const std::string& req, int) -> std::vector<std::string> {
        if (method_of(req) != "DESCRIBE")
            return plain_server(req, kAvSdp, "S1");
        std::string head = "RTSP/1.0 200 OK\nCSeq: 1\nContent-Type: application/sdp\nTransfer-Encoding: chunked\n\n";
        std::string sdp1 = kAvSdp.substr(0, 40), sdp2 = kAvSdp.substr(40);
        char h1[16], h2[16];
        snprintf(h1, sizeof(h1), "%zx\r\n", sdp1.size());
        snprintf(h2, sizeof(h2), "%zX;x\r\n", sdp2.size());
        return {std::string("$\x01", 2),
                std::string("\x00\x03"
                            "abc",
                            5),
                head + h1 + sdp1 + "\r\n", h2 + sdp2 + "\r\n0\r\nX-Trailer: 1\r\n\r\n"};
    });
    Session s(server.url());
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    EXPECT_EQ(s.rec.descs.size(), 2u);
}

// A frame longer than the transport's buffer, with no one to take it, fails
// the request.
TEST(RtspClient, OversizedInterleavedFrameFailsTheRequest)
{
    for (int len : {1448, 1449}) {
        SCOPED_TRACE(len);
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            if (method_of(req) != "DESCRIBE")
                return plain_server(req, kAvSdp, "S1");
            std::string frame = "$";
            frame += '\0';
            frame += static_cast<char>(len >> 8);
            frame += static_cast<char>(len & 0xFF);
            frame += std::string(static_cast<size_t>(len), 'x');
            return {frame + Answer(req, "200 OK", "Content-Type: application/sdp\r\n", kAvSdp)};
        });
        Session s(server.url());
        int r = rtsp_client_open(s.client, server.url().c_str());
        if (len == 1448) {
            EXPECT_EQ(r, RTSP_OK);
        } else {
            EXPECT_NE(r, RTSP_OK);
            EXPECT_EQ(s.rec.errors, (std::vector<int>{RTSP_ERROR_DESCRIBE}));
            // The frame was read to its end and the DESCRIBE given up on:
            // its answer, still to come, is passed over, and the next
            // request takes its own.
            EXPECT_FALSE(rtsp_client_tcp_transport_ended(s.tcp));
            static std::string cseq;
            cseq.clear();
            auto handler = [](rtsp_client_t*, int code, rtsp_parser_t* p) {
                cseq = code == RTSP_OK ? rtsp_get_header_by_name(p, "CSeq") : "none";
                return 0;
            };
            const std::string req = "OPTIONS " + server.url() + " RTSP/1.0\r\nCSeq: 9\r\n\r\n";
            EXPECT_EQ(rtsp_client_tcp_transport_request(s.tcp, server.url().c_str(), req.c_str(), req.size(), nullptr,
                                                        handler),
                      RTSP_OK);
            EXPECT_EQ(cseq, "9");
        }
    }
}

TEST(RtspClient, SetupAnswerMustKeepTheOfferedClientPorts)
{
    struct Case {
        const char* name;
        std::string clientPort; // "<offer>" repeats the request's ports
        bool ok;
    };
    const Case cases[] = {{"echoed", "<offer>", true},
                          {"absent", "", true},
                          {"the control protocol's port", "8002-8003", false},
                          {"other RTCP port", "30002-30009", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            if (method_of(req) != "SETUP")
                return plain_server(req, kAvSdp, "S1");
            std::string offer = RequestHeader(req, "Transport");
            offer = offer.substr(offer.find("client_port=") + 12);
            std::string ports = c.clientPort == "<offer>" ? offer : c.clientPort;
            return {Answer(req, "200 OK",
                           "Session: S1\r\nTransport: RTP/AVP;unicast;" +
                               (ports.empty() ? "" : "client_port=" + ports + ";") + "server_port=6970-6971\r\n")};
        });
        Session s(server.url());
        int r = rtsp_client_open(s.client, server.url().c_str());
        if (!c.ok) {
            EXPECT_NE(r, RTSP_OK);
            EXPECT_EQ(s.rec.errors, (std::vector<int>{RTSP_ERROR_SETUP}));
            EXPECT_TRUE(s.rec.descs.empty()) << "nothing is set up on ports the server chose";
            continue;
        }
        ASSERT_EQ(r, RTSP_OK);
        ASSERT_EQ(s.rec.descs.size(), 2u);
        EXPECT_EQ(s.rec.descs[0].client_rtp, 30002);
        EXPECT_EQ(s.rec.descs[1].client_rtp, 30004);
    }
}

TEST(RtspClient, SessionLengthLimit)
{
    for (size_t len : {128u, 129u}) {
        SCOPED_TRACE(len);
        std::string session(len, 's');
        ScriptedRtspServer server([&](const std::string& req, int) { return plain_server(req, kAvSdp, session); });
        Session s(server.url());
        int r = rtsp_client_open(s.client, server.url().c_str());
        if (len == 128) {
            EXPECT_EQ(r, RTSP_OK);
            EXPECT_EQ(RequestHeader(server.requests()[2], "Session"), session);
        } else {
            EXPECT_NE(r, RTSP_OK);
            EXPECT_EQ(s.rec.errors, (std::vector<int>{RTSP_ERROR_SETUP}));
        }
    }
}

// The keep-alive is GET_PARAMETER with the session and no body. A server
// that answers it with an error but 454 (405, 501 and 551 refuse the method,
// 451 and 400 the empty body) gets OPTIONS in the same round and in every
// later round of the session, while a new session asks with GET_PARAMETER
// again. 454 alone loses the session; an error answer to OPTIONS, or an
// answer that is neither success nor error, is told to the caller and
// reported to no one.
TEST(RtspClient, KeepaliveIsGetParameterAndOptionsWhereThatIsRefused)
{
    const std::vector<std::string> kGet2 = {"GET_PARAMETER", "GET_PARAMETER"};
    const std::vector<std::string> kThenOptions = {"GET_PARAMETER", "OPTIONS", "OPTIONS"};
    struct Row {
        const char* getParameter; // the server's answer to GET_PARAMETER
        const char* options;      // ... and to OPTIONS
        std::vector<std::string> methods;
        std::vector<int> results, errors;
    } rows[] = {
        {"200 OK", "200 OK", kGet2, {RTSP_OK, RTSP_OK}, {}},
        {"405 Method Not Allowed", "200 OK", kThenOptions, {RTSP_OK, RTSP_OK}, {}},
        {"501 Not Implemented", "200 OK", kThenOptions, {RTSP_OK, RTSP_OK}, {}},
        {"551 Option not supported", "200 OK", kThenOptions, {RTSP_OK, RTSP_OK}, {}},
        {"451 Parameter Not Understood", "200 OK", kThenOptions, {RTSP_OK, RTSP_OK}, {}},
        {"400 Bad Request", "200 OK", kThenOptions, {RTSP_OK, RTSP_OK}, {}},
        {"503 Service Unavailable", "200 OK", kThenOptions, {RTSP_OK, RTSP_OK}, {}},
        {"454 Session Not Found",
         "200 OK",
         kGet2,
         {RTSP_ERROR, RTSP_ERROR},
         {RTSP_ERROR_KEEPALIVE, RTSP_ERROR_KEEPALIVE}},
        {"405 Method Not Allowed",
         "454 Session Not Found",
         kThenOptions,
         {RTSP_ERROR, RTSP_ERROR},
         {RTSP_ERROR_KEEPALIVE, RTSP_ERROR_KEEPALIVE}},
        {"451 Parameter Not Understood",
         "400 Bad Request",
         kThenOptions,
         {RTSP_KEEPALIVE_REFUSED, RTSP_KEEPALIVE_REFUSED},
         {}},
        {"302 Moved Temporarily", "200 OK", kGet2, {RTSP_KEEPALIVE_REFUSED, RTSP_KEEPALIVE_REFUSED}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.getParameter) + " / " + row.options);
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            if (method_of(req) == "GET_PARAMETER")
                return {Answer(req, row.getParameter, "Session: S1\r\n")};
            if (method_of(req) == "OPTIONS")
                return {Answer(req, row.options, "Session: S1\r\n")};
            return plain_server(req, kAvSdp, "S1");
        });
        {
            Session s(server.url());
            ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
            ASSERT_EQ(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK);
            std::vector<int> results;
            for (int round = 0; round < 2; round++)
                results.push_back(rtsp_client_keepalive(s.client));
            EXPECT_EQ(results, row.results);
            EXPECT_EQ(s.rec.errors, row.errors);
            auto reqs = server.requests();
            ASSERT_EQ(reqs.size(), 4 + row.methods.size());
            for (size_t i = 0; i < row.methods.size(); i++) {
                const std::string& req = reqs[4 + i];
                EXPECT_EQ(method_of(req), row.methods[i]);
                EXPECT_EQ(req, row.methods[i] + " " + server.url() + " RTSP/1.0\r\nCSeq: " + std::to_string(5 + i) +
                                   "\r\nSession: S1\r\nUser-Agent: RTSP Lib\r\n\r\n");
            }
        }
        // The next session of the same server starts with GET_PARAMETER.
        Session s(server.url());
        ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
        ASSERT_EQ(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK);
        const size_t before = server.requests().size();
        rtsp_client_keepalive(s.client);
        EXPECT_EQ(method_of(server.requests().at(before)), "GET_PARAMETER");
    }
}

TEST(RtspClient, AggregateNotAllowedPlaysEachMedium)
{
    ScriptedRtspServer server([](const std::string& req, int) -> std::vector<std::string> {
        if (method_of(req) == "PLAY" && uri_of(req).find("track") == std::string::npos)
            return {Answer(req, "459 Aggregate Operation Not Allowed", "")};
        return plain_server(req, kAvSdp, "S1");
    });
    Session s(server.url());
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    ASSERT_EQ(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    EXPECT_EQ(uri_of(reqs[4]), server.url() + "trackID=1");
    EXPECT_EQ(uri_of(reqs[5]), server.url() + "trackID=0");
    EXPECT_EQ(s.rec.plays, 1);
}

TEST(RtspClient, AbsoluteControlsStandAsTheyAre)
{
    std::string base; // set once the server's port is known
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        const std::string sdp = "v=0\r\na=control:" + base +
                                "/agg\r\nm=video 0 RTP/AVP 96\r\n"
                                "a=rtpmap:96 H264/90000\r\na=control:" +
                                base + "/abs/v\r\n";
        if (method_of(req) == "PLAY")
            return {Answer(req, "459 Aggregate Operation Not Allowed", "")};
        return plain_server(req, sdp, "S1", "Content-Base: " + base + "/base/\r\n");
    });
    base = "rtsp://127.0.0.1:" + std::to_string(server.port());
    Session s(server.url());
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    EXPECT_EQ(uri_of(server.requests()[1]), base + "/abs/v");
    // With a session-level control, 459 ends the play.
    EXPECT_NE(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK);
    EXPECT_EQ(uri_of(server.requests()[2]), base + "/agg");
    EXPECT_EQ(s.rec.errors, (std::vector<int>{RTSP_ERROR_PLAY}));
}

TEST(RtspClient, RelativeControlsFollowTheUrlDirectly)
{
    const std::string sdp = "v=0\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n"
                            "a=fmtp:96 sprop-parameter-sets=Z0IA,aM48\r\na=control:trackID=1\r\n";
    ScriptedRtspServer server([&](const std::string& req, int) { return plain_server(req, sdp, "S1"); });
    Session s(server.url());
    ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
    EXPECT_EQ(uri_of(server.requests()[1]), server.url() + "trackID=1");
    ASSERT_EQ(s.rec.descs.size(), 1u);
    // Written h264: still video, but its fmtp is not read.
    EXPECT_EQ(s.rec.descs[0].payload, 96);
    EXPECT_EQ(s.rec.descs[0].sprop, "");
}

// A round whose answer does not come in time is unanswered, and reported to
// no one. Late answers are passed over when the next request reads the
// connection, which then takes its own answer (here a late 454 would have
// lost the session); so does the TEARDOWN. A connection the server closed
// leaves the round unanswered too, and the transport tells it has ended.
TEST(RtspClient, KeepaliveLateOrMissingAnswers)
{
    for (bool teardown : {false, true}) {
        SCOPED_TRACE(teardown ? "TEARDOWN after a late answer" : "keep-alives after late answers");
        rtsp_transport_timeouts_t quick = {300, 5000, 10000, 2000};
        rtsp_transport_set_timeouts(&quick);
        std::atomic<int> keepalives{0};
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            if (method_of(req) != "GET_PARAMETER")
                return plain_server(req, kAvSdp, "S1");
            // Two rounds answered a second late, the third at once; then the server closes.
            const int n = keepalives++;
            if (n == 2)
                return {Answer(req, "200 OK", "Session: S1\r\n")};
            if (n == 3)
                return {"<close>"};
            std::vector<std::string> pieces(50, "");
            pieces.push_back(Answer(req, "454 Session Not Found", "Session: S1\r\n"));
            return pieces;
        });
        Session s(server.url());
        ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
        ASSERT_EQ(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK);
        EXPECT_EQ(rtsp_client_keepalive(s.client), RTSP_KEEPALIVE_UNANSWERED);
        EXPECT_FALSE(rtsp_client_tcp_transport_ended(s.tcp));
        rtsp_transport_timeouts_t patient = {10000, 5000, 10000, 2000};
        if (teardown) {
            rtsp_transport_set_timeouts(&patient);
            ASSERT_EQ(rtsp_client_close(s.client), RTSP_OK);
            EXPECT_EQ(s.rec.teardowns, 1);
            EXPECT_TRUE(s.rec.errors.empty());
            continue;
        }
        EXPECT_EQ(rtsp_client_keepalive(s.client), RTSP_KEEPALIVE_UNANSWERED);
        // Both late answers wait in the connection.
        ASSERT_TRUE(WaitFor([&] { return server.pieces_sent() >= 4 + 2 * 51; }, 10000));
        EXPECT_FALSE(rtsp_client_tcp_transport_ended(s.tcp));
        rtsp_transport_set_timeouts(&patient);
        EXPECT_EQ(rtsp_client_keepalive(s.client), RTSP_OK);
        EXPECT_EQ(rtsp_client_keepalive(s.client), RTSP_KEEPALIVE_UNANSWERED);
        EXPECT_TRUE(rtsp_client_tcp_transport_ended(s.tcp)) << "the server closed";
        EXPECT_TRUE(s.rec.errors.empty());
    }
}

// Servers met in the field echo a constant CSeq in every answer (1, or 0):
// their answers are the requests' own, and such a server plays. Only an
// answer carrying the CSeq of a request given up on is passed over
// (KeepaliveLateOrMissingAnswers).
TEST(RtspClient, AnswersWithAConstantCSeqAreTheRequestsOwn)
{
    rtsp_transport_timeouts_t timeouts = {5000, 5000, 10000, 2000};
    rtsp_transport_set_timeouts(&timeouts);
    for (const std::string cseq : {"1", "0"}) {
        SCOPED_TRACE("CSeq: " + cseq);
        ScriptedRtspServer server([&](const std::string& req, int) {
            std::vector<std::string> pieces = plain_server(req, kAvSdp, "S1");
            for (std::string& piece : pieces) {
                const size_t at = piece.find("CSeq: ") + 6;
                piece.replace(at, piece.find("\r\n", at) - at, cseq);
            }
            return pieces;
        });
        Session s(server.url());
        ASSERT_EQ(rtsp_client_open(s.client, server.url().c_str()), RTSP_OK);
        ASSERT_EQ(rtsp_client_play(s.client, nullptr, nullptr), RTSP_OK);
        EXPECT_EQ(rtsp_client_keepalive(s.client), RTSP_OK);
        EXPECT_EQ(rtsp_client_keepalive(s.client), RTSP_OK);
        EXPECT_EQ(rtsp_client_close(s.client), RTSP_OK);
        EXPECT_EQ(s.rec.descs.size(), 2u);
        EXPECT_EQ(s.rec.plays, 1);
        EXPECT_EQ(s.rec.teardowns, 1);
        EXPECT_TRUE(s.rec.errors.empty());
    }
}

// A multicast SETUP is "RTP/AVP;multicast;port=P-Q" and never names a
// destination: the pair is the SDP's m= port and the next where the SDP
// names one, else the one chosen. The group and ports are the answer's;
// where it names no group, the SDP's (a multicast group only); where it
// names no ports, the pair offered.
TEST(RtspClient, MulticastSetupAndItsAnswer)
{
    struct Row {
        const char* name;
        std::string media; // the SDP's c= and m= lines
        std::string answer;
        std::string offered, destination;
        int port, ttl;
    } rows[] = {
        {"no group or port in the SDP", "m=video 0 RTP/AVP 96\r\n",
         "RTP/AVP;multicast;destination=224.3.0.1;port=5000-5001;ttl=16", "port=30002-30003", "224.3.0.1", 5000, 16},
        {"the SDP's group and port, answered as careful servers answer",
         "c=IN IP4 239.255.12.1/255\r\nm=video 5006 RTP/AVP 96\r\n",
         "RTP/AVP/UDP;destination=239.255.12.1;port=5006-5007;ttl=1;mode=play", "port=5006-5007", "239.255.12.1", 5006,
         1},
        {"an answer of other ports and group", "c=IN IP4 239.255.12.1/255\r\nm=video 5006 RTP/AVP 96\r\n",
         "RTP/AVP;multicast;destination=239.255.12.9;port=5010-5011", "port=5006-5007", "239.255.12.9", 5010, 0},
        {"an answer without group or ports", "c=IN IP4 239.255.12.1/255\r\nm=video 5006 RTP/AVP 96\r\n",
         "RTP/AVP;multicast;ttl=1", "port=5006-5007", "239.255.12.1", 5006, 1},
        {"a unicast address in the SDP is no group", "c=IN IP4 10.0.0.1\r\nm=video 5006 RTP/AVP 96\r\n",
         "RTP/AVP;multicast", "port=5006-5007", "", 5006, 0},
        {"a bare answer to an SDP without either", "m=video 0 RTP/AVP 96\r\n", "RTP/AVP;multicast", "port=30002-30003",
         "", 30002, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string sdp = "v=0\r\n" + row.media + "a=rtpmap:96 H264/90000\r\n";
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            if (method_of(req) == "SETUP")
                return {Answer(req, "200 OK", "Session: M\r\nTransport: " + row.answer + "\r\n")};
            return plain_server(req, sdp, "M");
        });
        Session s(server.url());
        rtsp_client_hooks_t hooks = kHooks;
        hooks.choose_transport = [](void* p, int media, rtsp_rtpport_t* port) {
            hook_choose(p, media, port);
            port->multicast = 1;
            return 0;
        };
        rtsp_client_t* c = rtsp_client_create(&hooks, s.tcp, &s.rec);
        ASSERT_EQ(rtsp_client_open(c, server.url().c_str()), RTSP_OK);
        EXPECT_EQ(RequestHeader(server.requests()[1], "Transport"), "RTP/AVP;multicast;" + row.offered);
        ASSERT_EQ(s.rec.descs.size(), 1u);
        EXPECT_EQ(s.rec.descs[0].multicast, 1);
        EXPECT_EQ(s.rec.descs[0].destination, row.destination);
        EXPECT_EQ(s.rec.descs[0].server_rtp, row.port);
        EXPECT_EQ(s.rec.descs[0].ttl, row.ttl);
        EXPECT_EQ(s.rec.descs[0].client_rtp, 0);
        rtsp_client_destroy(c);
    }
}

TEST(RtspTransport, ConnectionReuseAndUriChecks)
{
    ScriptedRtspServer server([](const std::string& req, int) { return plain_server(req, kAvSdp, "S1"); });
    rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(nullptr, nullptr);
    std::string url = "rtsp://localhost:" + std::to_string(server.port()) + "/live";
    std::string upper = "rtsp://LOCALHOST:" + std::to_string(server.port()) + "/x";
    int fd = rtsp_client_tcp_transport_connect(t, url.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rtsp_client_tcp_transport_connect(t, upper.c_str()), fd);
    char host[RTSP_HOST_SIZE];
    int port = 0;
    ASSERT_EQ(rtsp_url_parse_transport("rtsp://cam/live", host, &port), RTSP_OK);
    EXPECT_EQ(port, 554);
    EXPECT_EQ(rtsp_url_parse_transport("/no/host", host, &port), RTSP_ERROR);

    static int handlerCode;
    handlerCode = 0;
    auto handler = [](rtsp_client_t*, int code, rtsp_parser_t*) -> int {
        handlerCode = code;
        return RTSP_ERROR;
    };
    std::string other = "rtsp://localhost:" + std::to_string(server.port() + 1) + "/live";
    EXPECT_EQ(rtsp_client_tcp_transport_request(t, other.c_str(), "X", 1, nullptr, handler), RTSP_ERROR);
    EXPECT_EQ(handlerCode, RTSP_ERROR);
    EXPECT_TRUE(server.requests().empty());
    rtsp_client_tcp_transport_destroy(t);
}

} // namespace

namespace {

// The reply handler's code, or the answer's status.
int s_outcome;
int record_outcome(rtsp_client_t*, int code, rtsp_parser_t* p)
{
    s_outcome = code == RTSP_OK ? rtsp_get_status_code(p) : code;
    return code == 0 ? 0 : -1;
}

// The frames a transport handed to its hook, as "channel:payload".
std::vector<std::string> s_frames;
void record_frame(void*, int channel, const void* payload, size_t length)
{
    s_frames.push_back(std::to_string(channel) + ":" + std::string(static_cast<const char*>(payload), length));
}

// OPTIONS with CSeq `cseq` through the transport: its result, and the
// outcome in s_outcome.
int request_options(rtsp_client_tcp_transport_t* t, const std::string& url, int cseq)
{
    const std::string req = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n";
    s_outcome = 0;
    return rtsp_client_tcp_transport_request(t, url.c_str(), req.c_str(), req.size(), nullptr, record_outcome);
}

TEST(RtspTransport, InterleavedFramesBeforeTheAnswerGoToTheHook)
{
    ScriptedRtspServer server([](const std::string& req, int) -> std::vector<std::string> {
        std::string frame1("$\x02\x00\x03"
                           "abc",
                           7);
        std::string frame2("$\x03\x00\x00", 4);
        return {frame1.substr(0, 3), frame1.substr(3) + frame2 + Answer(req, "200 OK", "Session: 1\r\n")};
    });
    s_frames.clear();
    rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(record_frame, nullptr);
    ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
    EXPECT_EQ(request_options(t, server.url(), 1), RTSP_OK);
    EXPECT_EQ(s_outcome, 200);
    EXPECT_EQ(s_frames, (std::vector<std::string>{"2:abc", "3:"}));
    rtsp_client_tcp_transport_destroy(t);
}

TEST(RtspTransport, WhatComesBeforeTheAnswerIsBounded)
{
    struct Case {
        const char* name;
        int answerMs;
        std::vector<std::string> before; // sent 20 ms apart, then the answer
    };
    const std::string frame("$\x00\x00\x01x", 5);
    const Case cases[] = {
        // 2 s of trickle: each piece is within any per-read wait, not within the answer's time.
        {"stray bytes trickled", 300, std::vector<std::string>(100, "?")},
        {"frames trickled", 300, std::vector<std::string>(100, frame)},
        // Skipped bytes count against the answer's size cap.
        {"a flood of stray bytes", 10000, {std::string(RTSP_PARSER_MAX_MESSAGE + 1, '?')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtsp_transport_timeouts_t timeouts = {c.answerMs, 5000, 10000, 2000};
        rtsp_transport_set_timeouts(&timeouts);
        ScriptedRtspServer server([&](const std::string& req, int) {
            std::vector<std::string> pieces = c.before;
            pieces.push_back(Answer(req, "200 OK", ""));
            return pieces;
        });
        rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(nullptr, nullptr);
        ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
        EXPECT_EQ(request_options(t, server.url(), 1), RTSP_ERROR);
        EXPECT_EQ(s_outcome, RTSP_ERROR);
        if (c.before.size() > 1) {
            EXPECT_LT(server.pieces_sent(), static_cast<int>(c.before.size())) << "the trickle was waited out";
        }
        rtsp_client_tcp_transport_destroy(t);
    }
}

// A server on loopback that takes one request and then sends `unit` again
// and again without a pause, until the client goes or 30 s have passed, and
// only then its answer. It reads what the client sends meanwhile (the
// answers to its own requests) as a server does.
class FloodServer {
  public:
    explicit FloodServer(std::string unit) : unit_(std::move(unit))
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 1) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~FloodServer()
    {
        quit_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/live"; }
    // Ends the flood (the client is done).
    void Quit() { quit_ = true; }

  private:
    void Run()
    {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        char request[4096];
        const ssize_t n = recv(fd, request, sizeof request, 0);
        std::string block;
        while (block.size() < 65536)
            block += unit_;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (n > 0 && !quit_ && std::chrono::steady_clock::now() < until) {
            // Bounded, so that a client that stopped reading cannot hold it.
            pollfd p{fd, POLLOUT | POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char answers[4096];
            if ((p.revents & POLLIN) && recv(fd, answers, sizeof answers, MSG_DONTWAIT) == 0)
                break;
            if ((p.revents & POLLOUT) && send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                break;
        }
        if (n > 0) {
            const std::string answer = Answer(std::string(request, static_cast<size_t>(n)), "200 OK", "");
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        close(fd);
    }

    std::string unit_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// A server that never pauses: its own requests, empty lines or frames back
// to back, and the answer only after 30 s. A ready socket passes every wait,
// so only the request's deadline (1 s) may end the wait: the request fails
// within a few seconds, also a TEARDOWN, and the connection is left at a
// boundary (not ended). Before, each of them held the request for as long as
// the flood lasted.
TEST(RtspTransport, AServerThatNeverPausesHoldsNoRequestPastItsDeadline)
{
    struct Case {
        const char* name;
        std::string unit;
        bool teardown;
    };
    const std::string url = "rtsp://127.0.0.1/live";
    const Case cases[] = {
        {"its own requests", ServerRequest("GET_PARAMETER", url, 1), false},
        {"its own requests before a TEARDOWN's answer", ServerRequest("GET_PARAMETER", url, 1), true},
        {"empty lines", "\r\n", false},
        {"frames", FrameHead(2, 200) + std::string(200, 'f'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtsp_transport_timeouts_t timeouts = {1000, 5000, 10000, 2000};
        rtsp_transport_set_timeouts(&timeouts);
        FloodServer server(c.unit);
        // No taker of the frames: a second's flood of them would fill the memory.
        rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(nullptr, nullptr);
        ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
        const auto start = std::chrono::steady_clock::now();
        const std::string teardown = "TEARDOWN " + server.url() + " RTSP/1.0\r\nCSeq: 1\r\nSession: S\r\n\r\n";
        s_outcome = 0;
        const int r = c.teardown ? rtsp_client_tcp_transport_request(t, server.url().c_str(), teardown.c_str(),
                                                                     teardown.size(), nullptr, record_outcome)
                                 : request_options(t, server.url(), 1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(r, RTSP_ERROR);
        EXPECT_LT(took, std::chrono::seconds(10)) << "held past the deadline";
        EXPECT_FALSE(rtsp_client_tcp_transport_ended(t));
        server.Quit();
        rtsp_client_tcp_transport_destroy(t);
    }
}

// A frame or an answer once begun is read to its end on time-outs of its
// own, whatever the request's deadline (300 ms), since a reader left inside
// it would take its rest for frames. The server stalls 40 bytes into a
// frame of 100, or inside an answer's head. Finished late, the frame goes to
// the hook whole (the answer is taken) and the next request finds the
// connection at a boundary: the hook gets each frame the server sent, as
// sent. Never finished (the rest comes after the payload time-out), the
// connection is given up: it counts as ended and takes no more requests.
TEST(RtspTransport, AFrameOrAnswerBegunIsReadToItsEndOrTheConnectionGivenUp)
{
    std::string payload;
    for (int i = 0; i < 100; i++)
        payload += static_cast<char>('a' + i % 26);
    const std::string frame = std::string("$\x01\x00\x64", 4) + payload;
    const std::string after("$\x02\x00\x03"
                            "abc",
                            7);
    const std::string next("$\x03\x00\x03"
                           "xyz",
                           7);
    struct Case {
        const char* name;
        bool inAnswer;   // the stall is inside the answer, else inside the frame
        int stallPieces; // of 20 ms
        int payloadMs;
        bool finished;
    };
    const Case cases[] = {
        {"a frame's rest 600 ms later", false, 30, 10000, true},
        {"a frame's rest later than the payload time-out", false, 60, 500, false},
        {"an answer's rest 600 ms later", true, 30, 10000, true},
        {"an answer's rest later than the payload time-out", true, 60, 500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_frames.clear();
        rtsp_transport_timeouts_t timeouts = {300, 5000, c.payloadMs, 2000};
        rtsp_transport_set_timeouts(&timeouts);
        ScriptedRtspServer server([&](const std::string& req, int index) -> std::vector<std::string> {
            if (index > 0)
                return {next + Answer(req, "200 OK", "")};
            const std::string whole = c.inAnswer ? Answer(req, "200 OK", "Session: 1\r\n") : frame + after;
            const size_t cut = c.inAnswer ? 20 : 4 + 40;
            std::vector<std::string> pieces = {whole.substr(0, cut)};
            pieces.resize(1 + static_cast<size_t>(c.stallPieces));
            pieces.push_back(whole.substr(cut));
            return pieces;
        });
        rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(record_frame, nullptr);
        ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
        auto request = [&](int cseq) { return request_options(t, server.url(), cseq); };
        const int first = request(1);
        if (!c.finished) {
            EXPECT_EQ(first, RTSP_ERROR);
            // A cut frame fails the request without its reply handler.
            EXPECT_EQ(s_outcome, c.inAnswer ? RTSP_ERROR : 0);
            EXPECT_TRUE(s_frames.empty());
            EXPECT_TRUE(rtsp_client_tcp_transport_ended(t));
            EXPECT_EQ(request(2), RTSP_ERROR);
            EXPECT_EQ(s_outcome, RTSP_ERROR);
            EXPECT_EQ(server.requests().size(), 1u) << "a request on a connection given up";
        } else {
            // The answer is taken once it began in time; the frame's request
            // had no answer in time.
            EXPECT_EQ(s_outcome, c.inAnswer ? 200 : RTSP_ERROR);
            EXPECT_FALSE(rtsp_client_tcp_transport_ended(t));
            EXPECT_EQ(request(2), RTSP_OK);
            EXPECT_EQ(s_outcome, 200);
            if (c.inAnswer)
                EXPECT_EQ(s_frames, (std::vector<std::string>{"3:xyz"}));
            else
                EXPECT_EQ(s_frames, (std::vector<std::string>{"1:" + payload, "2:abc", "3:xyz"}));
        }
        rtsp_client_tcp_transport_destroy(t);
    }
}

// A server's own requests before an answer (RFC 2326 lets a server send
// GET_PARAMETER, SET_PARAMETER and others to the client) are read whole and
// passed over, a frame head in a body included; no answer to them is sent.
// Over TCP they come between frames, which reach the hook as sent, and an
// empty line behind a message is passed over; in UDP mode the connection
// carries only them and the answer. Each request takes its own answer, and
// the connection stays in step.
TEST(RtspTransport, TheServersRequestsBeforeTheAnswerArePassedOver)
{
    rtsp_transport_timeouts_t timeouts = {5000, 5000, 10000, 2000};
    rtsp_transport_set_timeouts(&timeouts);
    const std::string frame1 = FrameHead(2, 3) + "abc";
    const std::string frame2 = FrameHead(3, 0);
    const std::string frame3 = FrameHead(2, 4) + "wxyz";
    // The body's frame head would swallow the rest of the body and the
    // frame behind it.
    const std::string tail = "x: 1\r\n";
    const std::string body = FrameHead(2, tail.size() + frame3.size()) + tail;
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "between frames (TCP)" : "alone (UDP)");
        s_frames.clear();
        ScriptedRtspServer server([&](const std::string& req, int index) -> std::vector<std::string> {
            const std::string get = ServerRequest("GET_PARAMETER", server.url(), 1);
            const std::string set = ServerRequest("SET_PARAMETER", server.url(), 2, body);
            const std::string answer = Answer(req, "200 OK", "");
            if (index > 0)
                return {(tcp ? frame1 : "") + answer};
            if (!tcp)
                return {get.substr(0, 9), get.substr(9) + set.substr(0, set.size() - 3), set.substr(set.size() - 3),
                        answer};
            return {frame1 + get.substr(0, 9), get.substr(9) + frame2 + set.substr(0, set.size() - 3),
                    set.substr(set.size() - 3) + "\r\n" + frame3, answer};
        });
        rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(record_frame, nullptr);
        ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
        for (int cseq : {1, 2}) {
            EXPECT_EQ(request_options(t, server.url(), cseq), RTSP_OK);
            EXPECT_EQ(s_outcome, 200);
        }
        EXPECT_FALSE(rtsp_client_tcp_transport_ended(t));
        if (tcp)
            EXPECT_EQ(s_frames, (std::vector<std::string>{"2:abc", "3:", "2:wxyz", "2:abc"}));
        else
            EXPECT_TRUE(s_frames.empty());
        rtsp_client_tcp_transport_destroy(t);
    }
}

// Bytes that begin neither a frame, an answer nor a request, an answer or a
// request the parser refuses, and an answer past the size cap leave no way
// to tell where the next frame begins: the request fails at once, nothing
// behind them is read (the frame behind reaches no one, the answer two
// seconds later is not waited for), and the connection counts as ended and
// takes no more requests.
TEST(RtspTransport, WhatIsNeitherFrameNorMessageEndsTheConnection)
{
    const std::string frame1 = FrameHead(2, 3) + "abc";
    const std::string frame2 = FrameHead(2, 3) + "xyz";
    struct Case {
        const char* name;
        std::string bad;
    };
    const Case cases[] = {
        {"stray bytes", "xy\x01"},
        {"an answer the parser refuses", "RTSP/1.0 2x0 OK\r\nCSeq: 1\r\n\r\n"},
        {"a request the parser refuses", "GET_PARAMETER rtsp://127.0.0.1/live\r\n\r\n"},
        {"an answer past the cap", "RTSP/1.0 200 OK\r\nX: " + std::string(RTSP_PARSER_MAX_MESSAGE, 'a') + "\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_frames.clear();
        rtsp_transport_timeouts_t timeouts = {10000, 5000, 10000, 2000};
        rtsp_transport_set_timeouts(&timeouts);
        ScriptedRtspServer server([&](const std::string& req, int) {
            std::vector<std::string> pieces = {frame1, c.bad, frame2};
            pieces.resize(pieces.size() + 100);
            pieces.push_back(Answer(req, "200 OK", ""));
            return pieces;
        });
        rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(record_frame, nullptr);
        ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
        EXPECT_EQ(request_options(t, server.url(), 1), RTSP_ERROR);
        EXPECT_EQ(s_outcome, RTSP_ERROR);
        EXPECT_LT(server.pieces_sent(), 103) << "the answer was waited for";
        EXPECT_TRUE(rtsp_client_tcp_transport_ended(t));
        EXPECT_EQ(s_frames, std::vector<std::string>{"2:abc"});
        EXPECT_EQ(request_options(t, server.url(), 2), RTSP_ERROR);
        EXPECT_EQ(server.requests().size(), 1u) << "a request on a connection out of step";
        rtsp_client_tcp_transport_destroy(t);
    }
}

// A TEARDOWN is the connection's last request: a frame or an answer that
// stalls part-way (a frame's head and 10 of its 1000 bytes, an answer's
// status line, then nothing for 30 s) is not waited for past the request's
// deadline (1 s), where another request would wait for its rest on the
// payload time-out (20 s here). The connection is then out of step.
TEST(RtspTransport, ATeardownIsNotHeldByAFrameOrAnswerThatStalls)
{
    struct Case {
        const char* name;
        std::string begun;
    };
    const Case cases[] = {
        {"a frame", FrameHead(0, 1000) + std::string(10, 'p')},
        {"the answer", "RTSP/1.0 200 OK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rtsp_transport_timeouts_t timeouts = {1000, 20000, 20000, 2000};
        rtsp_transport_set_timeouts(&timeouts);
        ScriptedRtspServer server([&](const std::string&, int) {
            std::vector<std::string> pieces = {c.begun};
            pieces.resize(1500);
            return pieces;
        });
        rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(nullptr, nullptr);
        ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
        const std::string req = "TEARDOWN " + server.url() + " RTSP/1.0\r\nCSeq: 5\r\nSession: S1\r\n\r\n";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rtsp_client_tcp_transport_request(t, server.url().c_str(), req.c_str(), req.size(), nullptr,
                                                    record_outcome),
                  RTSP_ERROR);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(10)) << "the stalled rest was waited for";
        EXPECT_TRUE(rtsp_client_tcp_transport_ended(t));
        rtsp_client_tcp_transport_destroy(t);
    }
}

// The session stops, from another thread, while a request reads a frame
// begun (its head and 10 of its 1000 bytes): the frame is read for the
// finish time of the stop (500 ms) at most. A trickle (a byte every 20 ms)
// ends the request then and leaves the connection out of step, where the
// frame would be read for the payload time-out (20 s here). A rest that
// comes 100 ms after the stop is read, the frame handed on whole, and the
// connection stays in step. So is a frame that begins a second after the
// stop, while the request still waits for its answer, and whose rest comes
// 100 ms later (a frame split between two segments of the network): it has
// the finish time from its own start, where the stop's has passed. A
// TEARDOWN after the stop has its own deadline alone: a frame in front of
// its answer whose rest comes a second after it was sent is read whole and
// the answer taken.
TEST(RtspTransport, AStopBoundsAFrameBegunByItsFinishTimeAndLeavesTheTeardownItsOwn)
{
    const std::string payload(1000, 'p');
    const std::string begun = FrameHead(1, payload.size()) + payload.substr(0, 10);
    struct Case {
        const char* name;
        bool teardown;  // sent after the stop, else a request the stop meets
        int leadPieces; // of 20 ms, between the stop and the frame's start
        int gapPieces;  // of 20 ms, between the frame's start and its rest
        bool trickle;   // the rest a byte a piece, else in one piece
    };
    const Case cases[] = {
        {"a trickle at the stop", false, 0, 0, true},
        {"the rest 100 ms after the stop", false, 0, 5, false},
        {"a frame begun a second after the stop", false, 50, 5, false},
        {"a TEARDOWN after the stop", true, 0, 50, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_frames.clear();
        rtsp_transport_timeouts_t timeouts = {5000, 20000, 20000, 2000};
        rtsp_transport_set_timeouts(&timeouts);
        ScriptedRtspServer server([&](const std::string& req, int) {
            // The stop comes once the first piece is out.
            std::vector<std::string> pieces(static_cast<size_t>(c.leadPieces));
            pieces.push_back(begun);
            pieces.resize(pieces.size() + static_cast<size_t>(c.gapPieces));
            if (c.trickle)
                pieces.insert(pieces.end(), payload.size() - 10, "p");
            else
                pieces.push_back(payload.substr(10));
            pieces.push_back(Answer(req, "200 OK", ""));
            return pieces;
        });
        rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(record_frame, nullptr);
        ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
        using Clock = std::chrono::steady_clock;
        Clock::time_point stop;
        int r;
        if (c.teardown) {
            stop = Clock::now();
            rtsp_client_tcp_transport_stopping(t);
            const std::string req = "TEARDOWN " + server.url() + " RTSP/1.0\r\nCSeq: 1\r\nSession: S1\r\n\r\n";
            s_outcome = 0;
            r = rtsp_client_tcp_transport_request(t, server.url().c_str(), req.c_str(), req.size(), nullptr,
                                                  record_outcome);
        } else {
            auto request = std::async(std::launch::async, [&] { return request_options(t, server.url(), 1); });
            ASSERT_TRUE(WaitFor([&] { return server.pieces_sent() >= 1; }, 30000));
            stop = Clock::now();
            rtsp_client_tcp_transport_stopping(t);
            r = request.get();
        }
        const auto took = Clock::now() - stop;
        if (c.trickle) {
            EXPECT_EQ(r, RTSP_ERROR);
            EXPECT_LT(took, std::chrono::seconds(5)) << "the trickle was read past the stop's finish time";
            EXPECT_TRUE(rtsp_client_tcp_transport_ended(t));
            EXPECT_TRUE(s_frames.empty());
        } else {
            EXPECT_EQ(r, RTSP_OK);
            EXPECT_EQ(s_outcome, 200);
            EXPECT_FALSE(rtsp_client_tcp_transport_ended(t));
            EXPECT_EQ(s_frames, std::vector<std::string>{"1:" + payload});
        }
        rtsp_client_tcp_transport_destroy(t);
    }
}

// What a serve takes (between requests, in UDP mode) once the session
// stops: a server sends frames without a pause at any boundary, each one's
// rest 100 ms after its head and the next frame's head with it. The stop
// meets a serve inside the chain: the serve finishes the frame it is in,
// begins no other, and returns with the connection in step, where reading
// on would hold the stop for the whole chain (10 s).
TEST(RtspTransport, AServeTheStopMeetsBeginsNoFurtherFrame)
{
    const std::string payload(1000, 'p');
    const std::string head = FrameHead(1, payload.size()) + payload.substr(0, 10);
    const std::string rest = payload.substr(10);
    rtsp_transport_timeouts_t timeouts = {5000, 20000, 20000, 2000};
    rtsp_transport_set_timeouts(&timeouts);
    ScriptedRtspServer server([&](const std::string& req, int) {
        std::vector<std::string> pieces = {Answer(req, "200 OK", ""), head};
        for (int i = 0; i < 100; i++) {
            pieces.resize(pieces.size() + 4);
            pieces.push_back(rest + head);
        }
        return pieces;
    });
    rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(nullptr, nullptr);
    ASSERT_GE(rtsp_client_tcp_transport_connect(t, server.url().c_str()), 0);
    ASSERT_EQ(request_options(t, server.url(), 1), RTSP_OK);
    ASSERT_TRUE(WaitFor([&] { return server.pieces_sent() >= 2; }, 30000));
    auto serve = std::async(std::launch::async, [&] { return rtsp_client_tcp_transport_serve(t); });
    ASSERT_TRUE(WaitFor([&] { return server.pieces_sent() >= 12; }, 30000));
    using Clock = std::chrono::steady_clock;
    const Clock::time_point stop = Clock::now();
    rtsp_client_tcp_transport_stopping(t);
    EXPECT_EQ(serve.get(), RTSP_OK);
    EXPECT_LT(Clock::now() - stop, std::chrono::seconds(5)) << "the serve read on past the stop";
    EXPECT_FALSE(rtsp_client_tcp_transport_ended(t));
    rtsp_client_tcp_transport_destroy(t);
}

TEST(RtspTransport, SendToAPeerThatNeverReadsEnds)
{
    // A listener that never accepts: the connection is made by the kernel and
    // nothing is ever read from it.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/live";

    rtsp_transport_timeouts_t quick = {300, 5000, 10000, 2000};
    rtsp_transport_set_timeouts(&quick);
    rtsp_client_tcp_transport_t* t = rtsp_client_tcp_transport_create(nullptr, nullptr);
    int fd = rtsp_client_tcp_transport_connect(t, url.c_str());
    ASSERT_GE(fd, 0);
    // Fill the way to the peer until the kernel takes no more.
    std::string filler(65536, 'x');
    while (send(fd, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    std::string req = "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    s_outcome = 0;
    auto request = std::async(std::launch::async, [&] {
        return rtsp_client_tcp_transport_request(t, url.c_str(), req.c_str(), req.size(), nullptr, record_outcome);
    });
    // Only tells a blocked send from a slow machine; the shutdown frees a
    // blocked one so that the test can end.
    bool ended = request.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the send blocked";
    if (!ended)
        shutdown(fd, SHUT_RDWR);
    EXPECT_EQ(request.get(), RTSP_ERROR);
    EXPECT_EQ(s_outcome, 0) << "a failed send does not call the reply handler";
    rtsp_client_tcp_transport_destroy(t);
    close(listener);
}

} // namespace

// The started box against RTSP servers that stray from the standard in ways
// met in the field, on a test LAN: rx_main in the box's host and, in an
// encoder's host, the GStreamer test server, a session peer in front of it
// that strays as asked, and tx_sim naming the peer's URL. Skipped where
// network namespaces cannot be made or the test server cannot run.
#include "tests/rtsp_support.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

const char kBox[] = "10.77.0.2";
const char kEncoder[] = "10.77.0.11";

// The head of the answer to `request`, sent to `ip`:`port` from the calling
// thread's host; "" when none came within 10 s.
std::string AnswerHead(const std::string& ip, int port, const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        WaitFor(
            [&] {
                pollfd p{fd, POLLIN, 0};
                char buf[2048];
                ssize_t n = poll(&p, 1, 100) == 1 ? recv(fd, buf, sizeof buf, 0) : 0;
                if (n > 0)
                    got.append(buf, static_cast<size_t>(n));
                return got.find("\r\n\r\n") != std::string::npos || n < 0 || (n == 0 && p.revents != 0);
            },
            10000);
    }
    close(fd);
    return got.substr(0, got.find("\r\n\r\n"));
}

class ServerQuirks : public LanTest {
  protected:
    void SetUp() override
    {
        LanTest::SetUp();
        if (IsSkipped())
            return;
        box = AddHost("box", std::string(kBox) + "/24");
        enc = AddHost("enc1", std::string(kEncoder) + "/24");
        if (HasFailure())
            return;
        std::string out;
        ASSERT_EQ(RunProgram({RX_BINARY_DIR "/rx_mkroot", root.dir()}, &out), 0) << out;
    }
    void TearDown() override
    {
        rx.Stop();
        tx.Stop();
        peer.reset();
        server.reset();
        LanTest::TearDown();
    }

    // Encoder 1: its test server, the session peer with `peerArgs` in front
    // of it and tx_sim naming the peer; false (with `skip`) where the server
    // cannot run.
    bool StartEncoder(const std::vector<std::string>& peerArgs)
    {
        server = std::make_unique<GstRtspServer>();
        if (!server->Start({"--address", kEncoder, "--port", "8554", "--pattern", "smpte100", "--gop", "25"}, &skip,
                           lan->ExecPrefix(enc)))
            return false;
        peer = std::make_unique<RtspSessionPeer>();
        std::string why;
        EXPECT_TRUE(peer->Start(*server, kEncoder, peerArgs, &why, lan->ExecPrefix(enc))) << why;
        std::vector<std::string> argv = lan->ExecPrefix(enc);
        for (const std::string& a : {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::string("1"),
                                     std::string("--check"), peer->url()})
            argv.push_back(a);
        const std::string log = root.dir() + "/tx1.txt";
        EXPECT_TRUE(tx.Start(argv, log));
        EXPECT_TRUE(WaitFor([&] { return ReadFileText(log).find("tx_sim: ready") != std::string::npos; }, 30000))
            << ReadFileText(log);
        return true;
    }

    // rx_main in the box's host, playing encoder 1 over `transportType`
    // (1 UDP, 2 TCP).
    void StartBox(int transportType)
    {
        root.write("/etc/app.ini", std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
                                       "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n"
                                       "[matrixattr]\nvideomatrixid = \"1\"\n[miscattr]\ntransporttype = \"" +
                                       std::to_string(transportType) + "\"\n");
        std::vector<std::string> argv = lan->ExecPrefix(box);
        argv.push_back(RX_MAIN_PATH);
        ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
    }
    std::string Out() const { return root.read("/out.txt"); }

    // Waits until video reaches the decoder and the box has kept its
    // session alive twice after PLAY (a round every 2 s; with `asked`, only
    // rounds whose GET_PARAMETER the peer met with its own requests before
    // the answer count), then checks that the box played that one session
    // all along: each keep-alive answered in time, no stream error, one
    // PLAY, no TEARDOWN, no session expired.
    void ExpectOneSessionKeptAlive(bool asked)
    {
        auto keptAlive = [&] {
            int rounds = 0;
            bool played = false;
            std::string last;
            for (const auto& r : peer->Record()) {
                // The box's answers to the peer's requests come at any time.
                if (r.method == "ANSWER")
                    continue;
                played = played || r.method == "PLAY";
                rounds +=
                    played && (asked ? last == "GET_PARAMETER" && r.method == "ASKED" : r.method == "GET_PARAMETER");
                last = r.method;
            }
            return rounds;
        };
        EXPECT_TRUE(WaitFor(
            [&] {
                const std::string out = Out();
                const size_t at = out.find(std::string(": url rtsp://") + kEncoder + ":");
                return at != std::string::npos && out.find("lastpts ", at) != std::string::npos && keptAlive() >= 2;
            },
            60000))
            << Out() << "\nthe session peer's record:\n"
            << RecordText() << "\nthe session peer:\n"
            << peer->output();
        const std::string out = Out();
        EXPECT_EQ(out.find("keep-alive: no answer in time"), std::string::npos) << out;
        EXPECT_EQ(CountOf(out, ": rtsp err"), 0u) << out;
        int plays = 0;
        for (const auto& r : peer->Record()) {
            plays += r.method == "PLAY";
            EXPECT_NE(r.method, "TEARDOWN") << RecordText();
            EXPECT_NE(r.method, "EXPIRED") << RecordText();
            EXPECT_NE(r.method, "DROPPED") << RecordText();
        }
        EXPECT_EQ(plays, 1) << RecordText();
    }

    // Each of the peer's requests (pings with `pinged`, its own requests
    // otherwise) that is a second old was answered with its CSeq and
    // `status` (501 to SET_PARAMETER), and there were `atLeast` of those. The
    // box writes each answer within a second; the newer ones may still be on
    // their way back (the peer may ask twice in a moment: before a
    // keep-alive's answer and between frames), so the record is read again
    // until the older ones are all there.
    void ExpectEachRequestAnswered(bool pinged, const std::string& status, size_t atLeast)
    {
        std::string missing;
        auto answeredOnce = [&] {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const double old = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9 - 1.0;
            std::vector<std::string> sent, answered;
            int asked = 0;
            for (const auto& r : peer->Record()) {
                if (r.method == "PINGED" && r.time <= old)
                    sent.push_back(r.transport.substr(r.transport.find('=') + 1));
                // Each ASKED is a GET_PARAMETER (200) and a SET_PARAMETER (501).
                if (r.method == "ASKED" && !pinged) {
                    ++asked;
                    if (r.time <= old) {
                        sent.push_back(std::to_string(2 * asked - 1));
                        sent.push_back(std::to_string(2 * asked));
                    }
                }
                if (r.method == "ANSWER")
                    answered.push_back(r.transport);
            }
            missing = sent.size() < atLeast ? "only " + std::to_string(sent.size()) + " requests a second old" : "";
            for (const std::string& cseq : sent) {
                const std::string want =
                    "CSeq=" + cseq + " " + (pinged || std::stoi(cseq) % 2 == 1 ? status : std::string("501"));
                if (std::find(answered.begin(), answered.end(), want) == answered.end())
                    missing += "no answer " + want + "\n";
            }
            return missing.empty();
        };
        EXPECT_TRUE(WaitFor(answeredOnce, 30000)) << missing << RecordText();
    }

    // The box plays encoder 1 over `transportType` behind a peer that pings
    // it every second and drops the session when a ping goes unanswered.
    void PlayThroughPings(int transportType)
    {
        if (!StartEncoder({"--ping", "1", "--timeout", "4", "--relay"}))
            GTEST_SKIP() << skip;
        StartBox(transportType);
        ExpectOneSessionKeptAlive(false);
        ExpectEachRequestAnswered(true, "200", 2);
    }

    // The peer's record as text, one request a line.
    std::string RecordText() const
    {
        std::string text;
        for (const auto& r : peer->Record())
            text += std::to_string(r.time) + " " + r.method + " " + r.session + " " + r.transport + "\n";
        return text;
    }

    TestRunRoot root;
    std::string box, enc;
    std::unique_ptr<GstRtspServer> server;
    std::unique_ptr<RtspSessionPeer> peer;
    TestProcess tx, rx;
    std::string skip;
};

} // namespace

// A server that answers every request with CSeq 1, whatever the request's:
// the box takes each answer as its request's own, plays the stream and keeps
// the one session alive, each keep-alive answered in time.
TEST_F(ServerQuirks, AServerThatAnswersEveryRequestWithCSeq1Plays)
{
    if (!StartEncoder({"--cseq", "1", "--timeout", "4"}))
        GTEST_SKIP() << skip;
    const std::string url = peer->url();
    const int port = std::stoi(url.substr(url.rfind(':') + 1));
    std::string head;
    lan->RunIn(enc, [&] { head = AnswerHead(kEncoder, port, "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 7\r\n\r\n"); });
    EXPECT_NE(head.find("\r\nCSeq: 1"), std::string::npos) << "the peer's answer:\n" << head;

    StartBox(2);
    ExpectOneSessionKeptAlive(false);
}

// A server that sends requests of its own to the box (a GET_PARAMETER, and
// a SET_PARAMETER whose body begins with a frame head), right before each
// keep-alive's answer and, over TCP, between frames once a second: the box
// answers each (200 and 501, with its CSeq) and plays on, each keep-alive
// answered in time, the one session never restarted.
TEST_F(ServerQuirks, AServerThatSendsRequestsOfItsOwnPlaysOnOverTcp)
{
    if (!StartEncoder({"--ask", "--timeout", "4"}))
        GTEST_SKIP() << skip;
    StartBox(2);
    ExpectOneSessionKeptAlive(true);
    ExpectEachRequestAnswered(false, "200", 4);
}

// The same over UDP, where the RTSP connection carries only the answers and
// the server's requests (the media reaches the box's host through the peer).
TEST_F(ServerQuirks, AServerThatSendsRequestsOfItsOwnPlaysOnOverUdp)
{
    if (!StartEncoder({"--ask", "--timeout", "4", "--relay"}))
        GTEST_SKIP() << skip;
    StartBox(1);
    ExpectOneSessionKeptAlive(true);
    ExpectEachRequestAnswered(false, "200", 2);
}

// A server that pings its client with "OPTIONS *" every second and drops a
// session whose ping goes unanswered for 2 s: the box answers each ping
// with its CSeq, over TCP (between frames) and UDP (where nothing else
// reads the connection between keep-alives), and plays the one session on.
TEST_F(ServerQuirks, APingingServerKeepsTheSessionOverTcp)
{
    PlayThroughPings(2);
}

TEST_F(ServerQuirks, APingingServerKeepsTheSessionOverUdp)
{
    PlayThroughPings(1);
}

// rtsp_dump as a person uses it: record the GStreamer test stream and check
// that ffprobe and ffmpeg take the files without a single error; record a
// multicast stream on a test LAN with no box interface named; record from
// servers that behave as others do (H.265 parameter sets in the SDP alone
// from an open-GOP encoder, an enforced session time-out renewed only by
// GET_PARAMETER or with GET_PARAMETER refused, answered late or with 451 or
// 400, a careful server's multicast group named in the SDP, media from the
// source its SETUP answer names) without a gap; fail a session that delivers
// nothing; tell a refusal with the server's status; stop it while a server
// holds its first request open.
#include "tests/rtsp_support.h"
#include "tests/support/process.h"
#include "tests/support/rtp_build.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_lan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

struct Case {
    const char* video;
    const char* audio;
    const char* transport;
    const char* videoCodec;
    const char* audioCodec;
    std::vector<std::string> audioInput; // how ffmpeg reads the raw audio
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.video << "+" << c.audio << " over " << c.transport;
}

class RtspDump : public ::testing::TestWithParam<Case> {};

TEST_P(RtspDump, RecordingDecodesWithoutErrors)
{
    const Case& c = GetParam();
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0)
        GTEST_SKIP() << "ffmpeg is missing";
    GstRtspServer server;
    std::string why;
    if (!server.Start({"--video", c.video, "--audio", c.audio}, &why))
        GTEST_SKIP() << why;
    std::string video = TempPath("dump.video"), audio = TempPath("dump.audio"), out;
    // The test server starts its encoders at every PLAY; on a loaded
    // machine that can outlast the tool's reply time, so an open that fails
    // is tried again for a minute (a few tries can all meet a busy spell).
    // A recording that opens must decode the first time.
    int status = 1;
    WaitFor(
        [&] {
            out.clear();
            status = RunProgram({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--transport", c.transport,
                                 "--seconds", "2.5", "--video", video, "--audio", audio},
                                &out, 60000);
            return out.find("rtsp_dump: cannot open") == std::string::npos;
        },
        60000);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("video: "), std::string::npos) << out;
    EXPECT_NE(out.find("audio: "), std::string::npos) << out;

    std::string probe;
    ASSERT_EQ(
        RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", video}, &probe),
        0);
    EXPECT_EQ(probe, std::string(c.videoCodec) + "\n");
    std::string errors;
    EXPECT_EQ(RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", video, "-f", "null", "-"}, &errors), 0);
    EXPECT_EQ(errors, "") << "video decode errors";

    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), c.audioInput.begin(), c.audioInput.end());
    argv.insert(argv.end(), {"-i", audio, "-f", "null", "-"});
    errors.clear();
    EXPECT_EQ(RunProgram(argv, &errors), 0);
    EXPECT_EQ(errors, "") << "audio decode errors";
    if (c.audioInput.empty()) {
        probe.clear();
        RunProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", audio}, &probe);
        EXPECT_EQ(probe, std::string(c.audioCodec) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RtspDump,
    ::testing::Values(Case{"h264", "aac", "udp", "h264", "aac", {}},
                      Case{"h265", "pcma", "tcp", "hevc", "", {"-f", "alaw", "-ar", "8000", "-ac", "1"}},
                      Case{"h264", "pcmu", "tcp", "h264", "", {"-f", "mulaw", "-ar", "8000", "-ac", "1"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.video) + "_" + info.param.audio + "_" + info.param.transport;
    });

// The decoder's host of a test LAN, with no RX_IFACE: the group is joined on
// the interface that reaches the server, eth0, although the host's multicast
// route points at lo (where a join on the default box interface, or by the
// route, would wait for ever).
TEST(RtspDumpMulticast, RecordsOnTheSessionsInterfaceWithNoBoxInterfaceNamed)
{
    std::string why;
    if (!TestLan::Available(&why))
        GTEST_SKIP() << why;
    unsetenv("RX_IFACE");
    TestLan lan;
    const std::string encoder = lan.AddHost("enc", "10.77.0.1/24");
    const std::string decoder = lan.AddHost("dec", "10.77.0.2/24");
    ASSERT_FALSE(encoder.empty() || decoder.empty());
    ASSERT_EQ(RunProgram({"ip", "-n", decoder, "route", "replace", "224.0.0.0/4", "dev", "lo"}), 0);
    GstRtspServer server;
    if (!server.Start({"--address", "10.77.0.1", "--video", "h264", "--multicast", "224.3.0.9"}, &why,
                      lan.ExecPrefix(encoder)))
        GTEST_SKIP() << why;
    std::vector<std::string> argv = lan.ExecPrefix(decoder);
    const std::string video = TempPath("dump_mc.video");
    for (const std::string& a :
         {std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url("10.77.0.1"), std::string("--transport"),
          std::string("multicast"), std::string("--seconds"), std::string("2.5"), std::string("--video"), video})
        argv.push_back(a);
    std::string out;
    ASSERT_EQ(RunProgram(argv, &out, 60000), 0) << out;
    EXPECT_NE(out.find("video: H.264"), std::string::npos) << out;
    EXPECT_EQ(out.find("video: H.264 (Annex B), 0 units"), std::string::npos) << out;
    // The group and the first port of the server's pool, as its answer names
    // them: the offer named a pair of the client's own.
    EXPECT_NE(out.find("multicast 224.3.0.9:5000 joined"), std::string::npos) << out;
}

// Servers that behave as others do where the test server does not, each
// recorded by rtsp_dump and decoded by ffmpeg.
struct PeerCase {
    const char* name;
    std::vector<std::string> server; // test server options
    std::vector<std::string> peer;   // session peer options; none: rtsp_dump talks to the server itself
    const char* transport;
    double seconds;
    bool lan;            // server and rtsp_dump in two namespaces of a test LAN
    int keepaliveWithin; // ms between the session's requests at most; 0: no request between PLAY and TEARDOWN
    const char* setup;   // what each SETUP's Transport holds
    // The method of the first keep-alive and of those after it.
    const char* firstKeepalive;
    const char* laterKeepalives;
    const char* peerHost;    // where the session peer listens; "": where the server does
    const char* joined = ""; // "GROUP:PORT" a multicast session joins; "": none
    size_t pings = 0;        // the peer's pings (--ping) at least
};

void PrintTo(const PeerCase& c, std::ostream* os)
{
    *os << c.name;
}

// One recording of a case: its servers and rtsp_dump are started, and the
// recording and the peer's record are checked once rtsp_dump has ended.
class PeerRun {
  public:
    enum Started { STARTED, SKIPPED, FAILED };

    explicit PeerRun(const PeerCase& c) : c_(c) {}
    // FAILED and SKIPPED with `why`.
    Started Start(std::string* why);
    // Plays without a gap: the pictures ffmpeg decodes are those the
    // recording's time stamps span (a gap would leave a span without
    // pictures), and the span covers the run but for its start, which may
    // lose up to one GOP.
    void Check();

  private:
    const PeerCase& c_;
    std::unique_ptr<TestLan> lan_;
    GstRtspServer server_;
    RtspSessionPeer peer_;
    TestProcess tool_;
    std::string video_, out_;
};

PeerRun::Started PeerRun::Start(std::string* why)
{
    const PeerCase& c = c_;
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0) {
        *why = "ffmpeg is missing";
        return SKIPPED;
    }
    std::string host = "127.0.0.1", encoder, decoder;
    if (c.lan) {
        if (!TestLan::Available(why))
            return SKIPPED;
        unsetenv("RX_IFACE");
        lan_ = std::make_unique<TestLan>();
        host = "10.77.0.1";
        encoder = lan_->AddHost("enc", host + "/24");
        decoder = lan_->AddHost("dec", "10.77.0.2/24");
        if (encoder.empty() || decoder.empty()) {
            *why = "the test LAN's hosts were not made";
            return FAILED;
        }
    }
    const std::vector<std::string> encPrefix = lan_ ? lan_->ExecPrefix(encoder) : std::vector<std::string>{};
    std::vector<std::string> serverArgs = {"--address", host};
    serverArgs.insert(serverArgs.end(), c.server.begin(), c.server.end());
    if (!server_.Start(serverArgs, why, encPrefix))
        return SKIPPED;
    if (!c.peer.empty() && !peer_.Start(server_, host, c.peer, why, encPrefix, c.peerHost))
        return FAILED;
    const std::string url = c.peer.empty() ? server_.url(host) : peer_.url();

    video_ = TempPath(std::string(c.name) + ".video");
    out_ = TempPath(std::string(c.name) + ".out");
    std::vector<std::string> argv = lan_ ? lan_->ExecPrefix(decoder) : std::vector<std::string>{};
    for (const std::string& a :
         {std::string(RX_BINARY_DIR) + "/rtsp_dump", url, std::string("--transport"), std::string(c.transport),
          std::string("--seconds"), std::to_string(c.seconds), std::string("--video"), video_})
        argv.push_back(a);
    if (!tool_.Start(argv, out_)) {
        *why = "rtsp_dump did not start";
        return FAILED;
    }
    return STARTED;
}

void PeerRun::Check()
{
    const PeerCase& c = c_;
    int status = 0;
    const bool ended = tool_.Wait(static_cast<int>(c.seconds * 1000) + 60000, &status);
    const std::string out = ReadFileText(out_);
    ASSERT_TRUE(ended) << "rtsp_dump is still running\n" << out;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    // "video: <kind>, <units> units, <bytes> bytes, first <ms> ms, last <ms> ms"
    const size_t at = out.find("video: ");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t first = out.find("first ", at), last = out.find("last ", at);
    ASSERT_TRUE(first != std::string::npos && last != std::string::npos) << out;
    // The times are the RTP clock's (90 kHz) in ms, which wraps every 2^32
    // ticks; a server picks its first time stamp at random, so a minute's
    // recording may cross the wrap, which rtsp_dump counts on across.
    const double spanMs = atof(out.c_str() + last + 5) - atof(out.c_str() + first + 6);
    std::string errors;
    EXPECT_EQ(RunProgram({"ffmpeg", "-nostdin", "-v", "error", "-i", video_, "-f", "null", "-"}, &errors), 0);
    EXPECT_EQ(errors, "") << "video decode errors";
    std::string count;
    ASSERT_EQ(RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", video_},
                         &count),
              0);
    const int decoded = atoi(count.c_str());
    // 25 pictures a second; one GOP (a second) and the session's set-up may
    // be missing at the start.
    EXPECT_GE(spanMs, (c.seconds - 2.5) * 1000) << out;
    EXPECT_NEAR(decoded, spanMs / 40 + 1, 5) << out;

    if (c.peer.empty())
        return;
    if (c.joined[0]) {
        EXPECT_NE(out.find(std::string("multicast ") + c.joined + " joined"), std::string::npos) << out;
    }
    const std::vector<RtspSessionPeer::Request> all = peer_.Record();
    std::string text;
    for (const auto& r : all)
        text += std::to_string(r.time) + " " + r.method + " " + r.session + " " + r.transport + "\n";
    // The client's requests; the peer's own pings and the client's answers
    // to them are checked apart.
    std::vector<RtspSessionPeer::Request> record;
    std::vector<std::string> pinged, answered;
    for (const auto& r : all) {
        EXPECT_NE(r.method, "DROPPED") << "a ping went unanswered\n" << text;
        if (r.method == "PINGED")
            pinged.push_back("CSeq=" + r.transport.substr(r.transport.find('=') + 1) + " 200");
        else if (r.method == "ANSWER")
            answered.push_back(r.transport);
        else
            record.push_back(r);
    }
    // Each ping but the last, which may still be on its way back, was
    // answered 200 with its CSeq.
    for (size_t i = 0; i + 1 < pinged.size(); i++)
        EXPECT_NE(std::find(answered.begin(), answered.end(), pinged[i]), answered.end()) << pinged[i] << "\n" << text;
    EXPECT_GE(pinged.size(), c.pings) << text;
    int describes = 0, plays = 0;
    for (const auto& r : record) {
        EXPECT_NE(r.method, "EXPIRED") << text;
        EXPECT_EQ(r.transport.find("destination="), std::string::npos) << "a SETUP names no destination\n" << text;
        describes += r.method == "DESCRIBE";
        plays += r.method == "PLAY";
    }
    EXPECT_EQ(describes, 1) << "one session from start to end\n" << text;
    EXPECT_EQ(plays, 1) << text;
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.back().method, "TEARDOWN") << text;
    // From PLAY to TEARDOWN, a request on the session at least every half
    // time-out, and those between are the keep-alives; none without a time-out.
    size_t play = 0;
    while (play < record.size() && record[play].method != "PLAY")
        play++;
    ASSERT_LT(play, record.size()) << text;
    // The pictures the server sent from PLAY until the recording ended (25 a
    // second, each PLAY starting on a key frame) are all decoded, within one
    // GOP. The recording ends at the stop, which the TEARDOWN follows at
    // once, unless a keep-alive was waiting for its answer then (up to a
    // second): the stop came between the two, and over UDP, where the
    // keep-alive holds the receive thread, nothing after the keep-alive went
    // out is recorded. So the end lies between the request before the
    // TEARDOWN, where that came less than 1.5 s before it, and the TEARDOWN.
    const double teardown = record.back().time;
    const double before = record[record.size() - 2].time;
    const double earliest = record.size() - 2 > play && teardown - before < 1.5 ? before : teardown;
    EXPECT_GE(decoded, (earliest - record[play].time) * 25 - 25) << out << text;
    EXPECT_LE(decoded, (teardown - record[play].time) * 25 + 25) << out << text;
    int keepalives = 0;
    for (size_t i = play + 1; i + 1 < record.size(); i++) {
        EXPECT_EQ(record[i].method, keepalives == 0 ? c.firstKeepalive : c.laterKeepalives) << text;
        EXPECT_EQ(record[i].session, record[play].session) << text;
        keepalives++;
    }
    if (c.keepaliveWithin > 0) {
        // The first round falls one interval after the receiver first takes
        // media, which a loaded machine may put a moment after the PLAY.
        for (size_t i = play + 1; i < record.size(); i++)
            EXPECT_LE((record[i].time - record[i - 1].time) * 1000, c.keepaliveWithin + (i == play + 1 ? 1000 : 0))
                << text;
        EXPECT_GE(keepalives, 4) << text;
    } else {
        EXPECT_EQ(keepalives, 0) << text;
    }
    for (const auto& r : record) {
        if (r.method == "SETUP") {
            EXPECT_NE(r.transport.find(c.setup), std::string::npos) << text;
        }
    }
}

class RtspDumpPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(RtspDumpPeer, PlaysWithoutAGap)
{
    PeerRun run(GetParam());
    std::string why;
    switch (run.Start(&why)) {
    case PeerRun::SKIPPED:
        GTEST_SKIP() << why;
    case PeerRun::FAILED:
        FAIL() << why;
    case PeerRun::STARTED:
        break;
    }
    run.Check();
}

// The time-out is scaled down from a minute-long session with a 10 s
// time-out: 4 s makes a keep-alive every 2 s, six rounds in 14 s, which a
// session without them outlives three times over. The servers renew the
// session on GET_PARAMETER alone, or refuse GET_PARAMETER (405) and renew it
// on OPTIONS.
INSTANTIATE_TEST_SUITE_P(Servers, RtspDumpPeer,
                         ::testing::Values(PeerCase{"h265_sdp_parameter_sets_open_gop",
                                                    {"--video", "h265", "--open-gop", "--config-interval", "0",
                                                     "--live"},
                                                    {},
                                                    "udp",
                                                    5,
                                                    false,
                                                    0,
                                                    "",
                                                    "",
                                                    "",
                                                    ""},
                                           PeerCase{"session_kept_by_get_parameter_udp",
                                                    {"--video", "h264"},
                                                    {"--timeout", "4", "--refresh", "GET_PARAMETER"},
                                                    "udp",
                                                    14,
                                                    false,
                                                    2500,
                                                    "client_port=",
                                                    "GET_PARAMETER",
                                                    "GET_PARAMETER",
                                                    ""},
                                           PeerCase{"session_kept_by_get_parameter_tcp",
                                                    {"--video", "h264"},
                                                    {"--timeout", "4", "--refresh", "GET_PARAMETER"},
                                                    "tcp",
                                                    14,
                                                    false,
                                                    2500,
                                                    "interleaved=",
                                                    "GET_PARAMETER",
                                                    "GET_PARAMETER",
                                                    ""},
                                           PeerCase{"get_parameter_refused_udp",
                                                    {"--video", "h264"},
                                                    {"--timeout", "4", "--refuse", "GET_PARAMETER"},
                                                    "udp",
                                                    14,
                                                    false,
                                                    2500,
                                                    "client_port=",
                                                    "GET_PARAMETER",
                                                    "OPTIONS",
                                                    ""},
                                           PeerCase{"get_parameter_refused_tcp",
                                                    {"--video", "h264"},
                                                    {"--timeout", "4", "--refuse", "GET_PARAMETER"},
                                                    "tcp",
                                                    14,
                                                    false,
                                                    2500,
                                                    "interleaved=",
                                                    "GET_PARAMETER",
                                                    "OPTIONS",
                                                    ""},
                                           PeerCase{"no_timeout_no_keepalive",
                                                    {"--video", "h264"},
                                                    {"--timeout", "0"},
                                                    "udp",
                                                    4,
                                                    false,
                                                    0,
                                                    "client_port=",
                                                    "",
                                                    "",
                                                    ""},
                                           // The RTSP connection goes to 127.0.0.2; the media comes from the
                                           // server's 127.0.0.1, which the SETUP answer names.
                                           PeerCase{"media_from_its_source_address",
                                                    {"--video", "h264"},
                                                    {"--timeout", "0", "--source", "127.0.0.1"},
                                                    "udp",
                                                    4,
                                                    false,
                                                    0,
                                                    "client_port=",
                                                    "",
                                                    "",
                                                    "127.0.0.2"},
                                           // A careful server: the SETUP names the SDP's port pair and no
                                           // destination; the answer names the group without "multicast".
                                           PeerCase{"multicast_group_of_the_sdp",
                                                    {"--video", "h264", "--multicast", "239.255.12.1"},
                                                    {"--group", "239.255.12.1:5000"},
                                                    "multicast",
                                                    6,
                                                    true,
                                                    0,
                                                    "RTP/AVP;multicast;port=5000-5001",
                                                    "",
                                                    "",
                                                    "",
                                                    "239.255.12.1:5000"},
                                           // A server that pings its client every second ("OPTIONS *") and
                                           // drops a session whose ping goes unanswered for 2 s.
                                           PeerCase{"pinging_server_udp",
                                                    {"--video", "h264"},
                                                    {"--timeout", "0", "--ping", "1"},
                                                    "udp",
                                                    8,
                                                    false,
                                                    0,
                                                    "client_port=",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    5},
                                           PeerCase{"pinging_server_tcp",
                                                    {"--video", "h264"},
                                                    {"--timeout", "0", "--ping", "1"},
                                                    "tcp",
                                                    8,
                                                    false,
                                                    0,
                                                    "interleaved=",
                                                    "",
                                                    "",
                                                    "",
                                                    "",
                                                    5}),
                         [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

// A minute with a 10 s time-out, a keep-alive every 5 s, against servers that
// answer GET_PARAMETER 2 s late (past the time the client waits; the next
// request passes the late answer over) or with an error that is not about
// the session (451, 400: the session is then kept with OPTIONS). The stream
// plays the minute through in one session.
PeerCase KeepaliveCase(const char* name, const char* transport, std::vector<std::string> peer, const char* later)
{
    std::vector<std::string> args = {"--timeout", "10"};
    args.insert(args.end(), peer.begin(), peer.end());
    return PeerCase{name,
                    {"--video", "h264"},
                    args,
                    transport,
                    60,
                    false,
                    6000,
                    std::string(transport) == "tcp" ? "interleaved=" : "client_port=",
                    "GET_PARAMETER",
                    later,
                    ""};
}

// The table's sessions play their minute at the same time: each is a
// session of its own with servers of its own, and a minute each one after
// the other would hold the suite six minutes for what is mostly waiting.
TEST(RtspDumpKeepalive, EachCasePlaysAMinuteWithoutAGap)
{
    const PeerCase cases[] = {
        KeepaliveCase("get_parameter_answered_2s_late_udp", "udp", {"--late", "GET_PARAMETER=2"}, "GET_PARAMETER"),
        KeepaliveCase("get_parameter_answered_2s_late_tcp", "tcp", {"--late", "GET_PARAMETER=2"}, "GET_PARAMETER"),
        KeepaliveCase("get_parameter_answered_451_udp", "udp",
                      {"--answer", "GET_PARAMETER=451 Parameter Not Understood"}, "OPTIONS"),
        KeepaliveCase("get_parameter_answered_451_tcp", "tcp",
                      {"--answer", "GET_PARAMETER=451 Parameter Not Understood"}, "OPTIONS"),
        KeepaliveCase("get_parameter_answered_400_udp", "udp", {"--answer", "GET_PARAMETER=400 Bad Request"},
                      "OPTIONS"),
        KeepaliveCase("get_parameter_answered_400_tcp", "tcp", {"--answer", "GET_PARAMETER=400 Bad Request"},
                      "OPTIONS"),
    };
    std::vector<std::unique_ptr<PeerRun>> runs;
    for (const PeerCase& c : cases) {
        runs.push_back(std::make_unique<PeerRun>(c));
        std::string why;
        switch (runs.back()->Start(&why)) {
        case PeerRun::SKIPPED:
            GTEST_SKIP() << why;
        case PeerRun::FAILED:
            FAIL() << c.name << ": " << why;
        case PeerRun::STARTED:
            break;
        }
    }
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].name);
        runs[i]->Check();
    }
}

// H.264 over a scripted server: the RTP packets of `count` pictures from
// time stamp `ts0` on, 40 ms (3600 ticks) apart, one packet each: the first
// behind its parameter sets, as the interleaved frames of channel 0, one
// piece a picture. With `bPictures`, in the order an encoder sends I P B B:
// each P picture (three pictures on) before the two B pictures it follows,
// so the stamps step back twice in every three (`count` is one more than a
// multiple of three).
std::vector<std::string> PictureFrames(int count, uint32_t ts0, bool bPictures = false)
{
    std::vector<std::string> pieces;
    uint16_t seq = 0;
    for (int i = 0; i < count; i++) {
        // The picture's place in display order.
        const int step = (i - 1) % 3;
        const int shown = !bPictures || i == 0 ? i : step == 0 ? i + 2 : i - 1;
        const uint32_t ts = ts0 + static_cast<uint32_t>(shown) * 3600u;
        std::vector<std::vector<uint8_t>> units = {{0x41, 0x9A, static_cast<uint8_t>(i)}};
        if (i == 0)
            units = {{0x67, 0x42, 0x00, 0x1E}, {0x68, 0xCE, 0x38, 0x80}, {0x65, 0x88, 0x84}};
        std::string piece;
        for (const auto& unit : units) {
            const std::vector<uint8_t> rtp = TestRtpPacket(seq++, ts, unit, true);
            piece += FrameHead(0, rtp.size()) + std::string(rtp.begin(), rtp.end());
        }
        pieces.push_back(piece);
    }
    return pieces;
}

// The SDP of one H.264 medium, which names its parameter sets.
const char kVideoSdp[] = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAHg==,aM44gA==\r\n"
                         "a=control:track1\r\n";

// A scripted server's answers to DESCRIBE (`sdp`), SETUP and PLAY of one
// medium (and to any other request), each followed by `behind`; the PLAY
// answer by `media` too. The SETUP answer names the session `session`.
ScriptedRtspServer::Handler SessionScript(const std::string& behind, std::vector<std::string> media,
                                          const std::string& session = "D1", const std::string& sdp = kVideoSdp)
{
    return [behind, media, session, sdp](const std::string& req, int) -> std::vector<std::string> {
        const std::string method = req.substr(0, req.find(' '));
        if (method == "DESCRIBE")
            return {Answer(req, "200 OK", "Content-Type: application/sdp\r\n", sdp) + behind};
        if (method == "SETUP") {
            const std::string transport = RequestHeader(req, "Transport");
            const std::string ports =
                transport.find("client_port") != std::string::npos ? ";server_port=7000-7001" : "";
            return {Answer(req, "200 OK", "Session: " + session + "\r\nTransport: " + transport + ports + "\r\n") +
                    behind};
        }
        if (method.rfind("RTSP/", 0) == 0)
            return {};
        std::vector<std::string> pieces = {Answer(req, "200 OK", "Session: D1\r\n") + behind};
        if (method == "PLAY")
            pieces.insert(pieces.end(), media.begin(), media.end());
        return pieces;
    };
}

// rtsp_dump on `url` for `seconds` over `transport`: its exit status, with
// what it printed in `out`.
int RunDump(const std::string& url, const char* transport, const char* seconds, std::string* out)
{
    return RunProgram({std::string(RX_BINARY_DIR) + "/rtsp_dump", url, "--transport", transport, "--seconds", seconds,
                       "--video", TempPath(std::string("dump_script_") + transport + ".video")},
                      out, 60000);
}

// The units rtsp_dump says it recorded of the video, -1 when it says none.
long RecordedUnits(const std::string& out)
{
    const size_t at = out.find("video: H.264 (Annex B), ");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 24);
}

// The pictures of a UDP session with a scripted server, sent once its PLAY
// came, `gapMs` apart, to the port its SETUP offered, from the server's
// address (loopback); each frame of a picture as one datagram.
class UdpPictures {
  public:
    UdpPictures(ScriptedRtspServer& server, std::vector<std::string> pictures, int gapMs)
        : thread_([this, &server, pictures, gapMs] { Send(server, pictures, gapMs); })
    {
    }
    ~UdpPictures()
    {
        done_ = true;
        thread_.join();
    }
    UdpPictures(const UdpPictures&) = delete;
    UdpPictures& operator=(const UdpPictures&) = delete;

  private:
    void Send(ScriptedRtspServer& server, const std::vector<std::string>& pictures, int gapMs)
    {
        std::string setup;
        if (!WaitFor(
                [&] {
                    for (const std::string& r : server.requests()) {
                        if (r.rfind("SETUP", 0) == 0)
                            setup = r;
                        if (r.rfind("PLAY", 0) == 0)
                            return true;
                    }
                    return done_.load();
                },
                30000) ||
            setup.empty())
            return;
        const std::string transportText = RequestHeader(setup, "Transport");
        const int port = atoi(transportText.c_str() + transportText.find("client_port=") + 12);
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const std::string& piece : pictures) {
            for (size_t at = 0; at < piece.size() && !done_;) {
                const size_t n = (static_cast<uint8_t>(piece[at + 2]) << 8) | static_cast<uint8_t>(piece[at + 3]);
                sendto(fd, piece.data() + at + 4, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                at += 4 + n;
            }
            usleep(static_cast<useconds_t>(gapMs) * 1000);
        }
        close(fd);
    }

    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A scripted server's answer as one piece, for a DuplexServer.
std::function<std::string(const std::string&)> WholeAnswers(const ScriptedRtspServer::Handler& script)
{
    return [script](const std::string& req) {
        std::string reply;
        for (const std::string& piece : script(req, 0))
            reply += piece;
        return reply;
    };
}

// A server that sends its answers as C strings, each with its terminating
// NUL behind it: the NUL is filler and the session plays, over TCP (the
// pictures behind the PLAY answer) and UDP (sent to the client's port).
TEST(RtspDumpScripted, AnswersFollowedByANulPlay)
{
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const bool tcp = std::string(transport) == "tcp";
        ScriptedRtspServer server(
            SessionScript(std::string(1, '\0'), tcp ? PictureFrames(50, 1000) : std::vector<std::string>{}));
        std::unique_ptr<UdpPictures> media;
        if (!tcp)
            media = std::make_unique<UdpPictures>(server, PictureFrames(50, 1000), 20);
        std::string out;
        const int status = RunDump(server.url(), transport, "2.5", &out);
        media.reset();
        EXPECT_EQ(status, 0) << out;
        EXPECT_GT(RecordedUnits(out), 10) << out;
    }
}

// The span of the `medium` ("video", "audio") rtsp_dump says it recorded,
// its last time less its first, in ms; -1 when it says none.
double RecordedSpanMs(const std::string& out, const std::string& medium = "video")
{
    const size_t at = out.find(medium + ": ");
    const size_t first = out.find("first ", at), last = out.find("last ", at);
    if (at == std::string::npos || first == std::string::npos || last == std::string::npos)
        return -1;
    return atof(out.c_str() + last + 5) - atof(out.c_str() + first + 6);
}

// A recording whose RTP time stamps wrap a second in: its first and last
// times span the recording (75 pictures, 2960 ms), not the stamp's range;
// also where B pictures step back across the wrap and the P picture after
// them forward again (76 pictures in I P B B order, 3000 ms). Before, such a
// step back and the step forward after it counted a wrap each, and the span
// came out twice the stamp's range.
TEST(RtspDumpScripted, FirstAndLastTimesFollowTheStampsWrap)
{
    struct Case {
        const char* name;
        int pictures;
        uint32_t ts0;
        bool bPictures;
        double spanMs;
    } cases[] = {{"in order", 75, 0xFFFFFFFFu - 90000u + 1u, false, 2960},
                 // The wrap falls between the P picture 27 pictures on and
                 // the two B pictures that follow it.
                 {"I P B B", 76, 0xFFFFFFFFu - 27u * 3600u + 1u, true, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRtspServer server(SessionScript("", PictureFrames(c.pictures, c.ts0, c.bPictures)));
        std::string out;
        EXPECT_EQ(RunDump(server.url(), "tcp", "3.5", &out), 0) << out;
        // The pictures' units (the first has three) and the SDP's two
        // parameter sets in front of the first.
        EXPECT_EQ(RecordedUnits(out), c.pictures + 4) << out;
        EXPECT_NEAR(RecordedSpanMs(out), c.spanMs, 2) << out;
    }
}

// The same with AAC whose SDP names a clock of 44.1 kHz, which is not the
// one the depacketiser counts its milliseconds on (48 kHz for AAC, whatever
// the SDP says): 75 frames of 1024 ticks, the stamps wrapping a second in,
// span 74 * 1024 ticks at 48 kHz. Before, the wrap was counted at the SDP's
// clock and the span came out some 2.2 hours long.
TEST(RtspDumpScripted, AudioTimesFollowTheStampsWrapOnTheDepacketisersClock)
{
    std::vector<std::string> frames;
    for (uint16_t i = 0; i < 75; i++) {
        // One access unit of 8 bytes behind its AU-header section (a 16-bit
        // length in bits, one 16-bit header: 13 bits of size, 3 of index).
        const std::vector<uint8_t> payload = {0x00, 0x10, 0x00, 8 << 3, 0x21, 0x10, 0x05, 0x00, 0xA0, 0x1B, 0xFF, 0xC0};
        const std::vector<uint8_t> rtp = TestRtpPacket(i, 0xFFFFFFFFu - 48000u + 1u + i * 1024u, payload, true, 97);
        frames.push_back(FrameHead(0, rtp.size()) + std::string(rtp.begin(), rtp.end()));
    }
    const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n"
                            "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1210;sizelength=13;"
                            "indexlength=3;indexdeltalength=3\r\na=control:track1\r\n";
    ScriptedRtspServer server(SessionScript("", frames, "D1", sdp));
    std::string out;
    EXPECT_EQ(RunDump(server.url(), "tcp", "3.5", &out), 0) << out;
    EXPECT_NE(out.find("audio: AAC (ADTS), 75 units"), std::string::npos) << out;
    EXPECT_NEAR(RecordedSpanMs(out, "audio"), 74 * 1024 / 48.0, 2) << out;
}

// A server request the client cannot read (a tab in its request line) ends
// the TCP session out of step: rtsp_dump says so and fails, though the
// recording got what came before it.
TEST(RtspDumpScripted, ASessionEndedOutOfStepIsToldAndFails)
{
    std::vector<std::string> media = PictureFrames(150, 1000);
    media.insert(media.begin() + 50, "OPTIONS\t* RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    ScriptedRtspServer server(SessionScript("", media));
    std::string out;
    EXPECT_EQ(RunDump(server.url(), "tcp", "6", &out), 1) << out;
    EXPECT_NE(out.find("rtsp_dump: the session ended early: the RTSP connection fell out of step"), std::string::npos)
        << out;
    EXPECT_GT(RecordedUnits(out), 10) << out;
}

// In UDP mode, a server that ends its RTSP connection 0.8 s into the
// recording: closed, with its media stopped then, the session ended early,
// told as such with its cause, and the run fails; reset, with its media
// going on, the recording runs its time, and the TEARDOWN that cannot go
// out is told, and the run fails. Before, the receive thread only stopped
// watching the connection: 0.8 s were recorded and the run passed, and the
// TEARDOWN's send failed without a word.
TEST(RtspDumpScripted, AUdpSessionWhoseServerEndsTheConnectionFails)
{
    struct Case {
        const char* name;
        const char* end;
        int pictures; // 40 ms apart
        const char* seconds;
        const char* said;
    } cases[] = {
        {"closed, its media stopped", "<close>", 20, "5",
         "rtsp_dump: the session ended early: the server closed the RTSP connection\n"},
        {"reset, its media going on", "<reset>", 200, "3", "rtsp_dump: the TEARDOWN at the stop failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto script = SessionScript("", {});
        ScriptedRtspServer server([&](const std::string& req, int index) {
            std::vector<std::string> pieces = script(req, index);
            if (req.rfind("PLAY ", 0) == 0) {
                // 0.8 s of pieces of nothing, 20 ms apart, then the end.
                pieces.resize(pieces.size() + 40);
                pieces.push_back(c.end);
            }
            return pieces;
        });
        UdpPictures media(server, PictureFrames(c.pictures, 1000), 40);
        std::string out;
        EXPECT_EQ(RunDump(server.url(), "udp", c.seconds, &out), 1) << out;
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        EXPECT_GT(RecordedUnits(out), 10) << out;
    }
}

// A keep-alive answered 454 Session Not Found while the session plays, over
// TCP and in UDP mode: the session ended early, told with the request and
// the server's answer. Before, it was told as a refusal, as if of a request
// of the open.
TEST(RtspDumpScripted, AKeepaliveAnswered454IsToldAsTheSessionEndedEarly)
{
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const bool tcp = std::string(transport) == "tcp";
        const auto script =
            SessionScript("", tcp ? PictureFrames(50, 1000) : std::vector<std::string>{}, "D1;timeout=2");
        ScriptedRtspServer server([&](const std::string& req, int index) {
            if (req.rfind("GET_PARAMETER ", 0) == 0)
                return std::vector<std::string>{Answer(req, "454 Session Not Found", "")};
            return script(req, index);
        });
        std::unique_ptr<UdpPictures> media;
        if (!tcp)
            media = std::make_unique<UdpPictures>(server, PictureFrames(200, 1000), 40);
        std::string out;
        EXPECT_EQ(RunDump(server.url(), transport, "6", &out), 1) << out;
        EXPECT_NE(out.find("rtsp_dump: the session ended early: the keep-alive GET_PARAMETER was answered 454 "
                           "Session Not Found\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("the server answered"), std::string::npos) << out;
    }
}

// Over TCP, a server that stops reading while its requests go on coming (as
// fast as the connection takes them, each asking an answer of some 170
// bytes): once an answer cannot be written in its time, the session ends,
// told as such, and the run fails. Before, it was told as the connection out
// of step (bytes that begin no frame or message), which no byte was.
TEST(RtspDumpScripted, AnAnswerThatCannotBeWrittenIsToldAsSuch)
{
    DuplexServer server(WholeAnswers(SessionScript("", PictureFrames(20, 1000))), 4096);
    TestProcess tool;
    const std::string out = TempPath("dump_deaf.out");
    ASSERT_TRUE(tool.Start({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--transport", "tcp", "--seconds",
                            "60", "--video", TempPath("dump_deaf.video")},
                           out));
    ASSERT_TRUE(WaitFor([&] { return server.came("PLAY "); }, 30000)) << ReadFileText(out);
    server.Listen(false);
    // Until the client has gone.
    const std::string requests = ServerRequestFlood();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t at = 0; std::chrono::steady_clock::now() < end;) {
        const ssize_t n = server.Offer(requests.data() + at, requests.size() - at, 100);
        if (n < 0)
            break;
        at = (at + static_cast<size_t>(n)) % requests.size();
    }
    int status = 0;
    ASSERT_TRUE(tool.Wait(60000, &status)) << "rtsp_dump is still running";
    const std::string said = ReadFileText(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << said;
    EXPECT_NE(said.find("rtsp_dump: the session ended early: an answer to a request of the server's could not be "
                        "written\n"),
              std::string::npos)
        << said;
}

// The pieces of a trickle behind `head`: 10 bytes of a body of 1000, then
// the rest a byte a piece (a byte every 10 ms from a scripted server with
// that gap).
std::vector<std::string> Trickle(const std::string& head)
{
    std::vector<std::string> pieces = {head + std::string(10, 'p')};
    for (int i = 0; i < 990; i++)
        pieces.push_back("p");
    return pieces;
}

// The head of a SET_PARAMETER of the server's whose body has 1000 bytes.
const char kTricklingRequest[] = "SET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 3\r\nContent-Type: "
                                 "text/parameters\r\nContent-Length: 1000\r\n\r\n";

// RunDump, and the milliseconds it took.
std::pair<long, std::string> TimedDump(const std::string& url, const char* transport, const char* seconds)
{
    using Clock = std::chrono::steady_clock;
    std::string out;
    const auto start = Clock::now();
    RunDump(url, transport, seconds, &out);
    return {static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
            out};
}

// A frame, or a request of the server's whose body, trickles in at the stop
// (10 bytes of 1000, then a byte every 10 ms): the stop is held no more than
// 2 s longer than a plain one, whatever the rate of the bytes. Before, each
// wait of the sink's finish that found a byte counted 1 ms against its
// 500 ms, and the stop waited 10 s.
TEST(RtspDumpScripted, ATrickleAtTheStopIsBoundedInTime)
{
    auto timed = [](const std::vector<std::string>& tail) {
        std::vector<std::string> media = PictureFrames(50, 1000);
        media.insert(media.end(), tail.begin(), tail.end());
        ScriptedRtspServer server(SessionScript("", media), 10);
        return TimedDump(server.url(), "tcp", "3");
    };
    const auto plain = timed({});
    for (const std::string& head : {FrameHead(0, 1000), std::string(kTricklingRequest)}) {
        SCOPED_TRACE(head.substr(0, 14));
        const auto run = timed(Trickle(head));
        EXPECT_LT(run.first, plain.first + 2000) << "ms; a plain stop took " << plain.first << " ms\n" << run.second;
        EXPECT_GT(RecordedUnits(run.second), 10) << run.second;
    }
}

// The same trickle met by a keep-alive (a second after the play) and going
// on past the stop, the keep-alive's answer behind it: the stop is held no
// more than 2 s longer than a plain one (whose keep-alives are answered at
// once), over TCP, where the sink waits in the keep-alive, and in UDP mode,
// where the receive thread does; every picture that came whole before the
// trickle is recorded. (A request of the server's that trickles in UDP mode
// is left to the next call at the keep-alive's deadline, below.) Before, the
// keep-alive read the frame or message to its end or to the payload
// time-out (10 s), and the stop waited for it.
TEST(RtspDumpScripted, ATrickleInAKeepaliveAtTheStopIsBoundedInTime)
{
    auto timed = [](const char* transport, const std::string& head) {
        const bool tcp = std::string(transport) == "tcp";
        const auto script =
            SessionScript("", tcp ? PictureFrames(50, 1000) : std::vector<std::string>{}, "D1;timeout=2");
        std::atomic<bool> trickled{head.empty()};
        ScriptedRtspServer server(
            [&](const std::string& req, int index) {
                if (req.rfind("GET_PARAMETER ", 0) != 0 || trickled.exchange(true))
                    return script(req, index);
                std::vector<std::string> pieces = Trickle(head);
                pieces.push_back(Answer(req, "200 OK", "Session: D1\r\n"));
                return pieces;
            },
            10);
        std::unique_ptr<UdpPictures> media;
        if (!tcp)
            media = std::make_unique<UdpPictures>(server, PictureFrames(200, 1000), 40);
        return TimedDump(server.url(), transport, "3");
    };
    for (const char* transport : {"tcp", "udp"}) {
        const auto plain = timed(transport, "");
        const std::vector<std::string> heads = {FrameHead(0, 1000), kTricklingRequest};
        for (const std::string& head : heads) {
            // A request that trickles in UDP mode never held the stop.
            if (std::string(transport) == "udp" && head[0] != '$')
                continue;
            SCOPED_TRACE(std::string(transport) + (head[0] == '$' ? ", a frame" : ", a request"));
            const auto run = timed(transport, head);
            EXPECT_LT(run.first, plain.first + 2000) << "ms; a plain stop took " << plain.first << " ms\n"
                                                     << run.second;
            EXPECT_GT(RecordedUnits(run.second), 10) << run.second;
        }
    }
}

// Over TCP, a request of the server's whose body trickles in (10 bytes of
// 1000, then a byte every 10 ms) from the answer to the first keep-alive on,
// so that the next keep-alive falls due inside it, and a stop (SIGTERM) just
// after it fell due, while the sink finishes the request for it: the
// request has half a second from the stop, and the TEARDOWN goes out then,
// some 2.5 s after the PLAY. Before, the keep-alive's wait went on to its
// own end and the stop then gave the request a fresh half second: the
// TEARDOWN went out a second after the keep-alive fell due.
//
// Measured from the PLAY, which the server reads before the sink first
// delivers: the keep-alives fall due one and two seconds after that, so a
// stop that waits for the keep-alive's finish cannot send its TEARDOWN
// sooner than three seconds after the PLAY, however the machine runs (the
// tool's clock only ever fires late), while a loaded machine that makes the
// tool or the stop late has the half second in between before it fails the
// test. The stop comes a second after the first keep-alive reached the
// server, when the second is due whatever the first one's delay; the one
// keep-alive the server got shows that the trickle held the second.
TEST(RtspDumpStop, AStopBehindATrickleWithAKeepaliveDueEndsWithinItsHalfSecond)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    const auto answers = WholeAnswers(SessionScript("", PictureFrames(10, 1000), "D1;timeout=2"));
    // The keep-alive's answer goes out with the trickle, from the test; the
    // TEARDOWN's would fall inside the request.
    DuplexServer server([&](const std::string& req) {
        return req.rfind("GET_PARAMETER ", 0) == 0 || req.rfind("TEARDOWN ", 0) == 0 ? "" : answers(req);
    });
    TestProcess tool;
    const std::string out = TempPath("dump_trickle_stop.out");
    ASSERT_TRUE(tool.Start({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--transport", "tcp", "--seconds",
                            "600", "--video", TempPath("dump_trickle_stop.video")},
                           out));
    std::string keepalive;
    Clock::time_point play, first;
    ASSERT_TRUE(WaitFor([&] { return server.came("GET_PARAMETER ", &first, &keepalive); }, 30000)) << ReadFileText(out);
    ASSERT_TRUE(server.came("PLAY ", &play));
    ASSERT_TRUE(server.Send(Answer(keepalive, "200 OK", "Session: D1\r\n") + kTricklingRequest + std::string(10, 'p')));
    Clock::time_point stopped;
    for (int i = 0; i < 990 && !server.came("TEARDOWN ") && server.Send("p"); i++) {
        if (stopped == Clock::time_point() && Clock::now() >= first + milliseconds(1020)) {
            stopped = Clock::now();
            ASSERT_TRUE(tool.Signal(SIGTERM));
        }
        usleep(10000);
    }
    ASSERT_NE(stopped, Clock::time_point()) << "the trickle ended before the stop";
    int status = 0;
    ASSERT_TRUE(tool.Wait(60000, &status)) << "rtsp_dump is still running";
    Clock::time_point teardown;
    ASSERT_TRUE(server.came("TEARDOWN ", &teardown)) << ReadFileText(out);
    const std::string received = server.received();
    size_t keepalives = 0;
    for (size_t at = received.find("GET_PARAMETER "); at != std::string::npos;
         at = received.find("GET_PARAMETER ", at + 1))
        keepalives++;
    EXPECT_EQ(keepalives, 1u) << "the trickle did not hold the second keep-alive\n" << ReadFileText(out);
    // Three seconds, less what the tool's clock in whole milliseconds may
    // take off them.
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
    EXPECT_LT(ms(teardown - play), 2950) << "ms from the PLAY to the TEARDOWN, which came " << ms(teardown - stopped)
                                         << " ms after the stop\n"
                                         << ReadFileText(out);
    EXPECT_GT(RecordedUnits(ReadFileText(out)), 10) << ReadFileText(out);
}

// A stop (SIGTERM) as the first keep-alive goes out, to a server over TCP
// that leaves the keep-alive unanswered and sends pictures meanwhile, each
// frame in two pieces 20 ms apart, as a network splits frames between its
// segments: the frames that begin more than half a second after the stop,
// while the keep-alive still waits, are read whole, and the TEARDOWN goes
// out and is answered. Before, the wait for such a frame's rest ended at
// once, past the stop's half second: the connection was given up as out of
// step, no TEARDOWN was sent, and rtsp_dump failed.
TEST(RtspDumpScripted, FramesSplitByTheNetworkAfterTheStopLeaveTheTeardown)
{
    // Ten pictures behind the PLAY answer, twenty more split behind the
    // keep-alive (0.8 s): they end before the keep-alive's second is up, so
    // that nothing holds the TEARDOWN's answer.
    const std::vector<std::string> pictures = PictureFrames(30, 1000);
    const auto script = SessionScript("", {pictures.begin(), pictures.begin() + 10}, "D1;timeout=2");
    std::vector<std::string> split;
    for (auto p = pictures.begin() + 10; p != pictures.end(); ++p) {
        split.push_back(p->substr(0, 10));
        split.push_back(p->substr(10));
    }
    std::atomic<bool> asked{false};
    ScriptedRtspServer server([&](const std::string& req, int index) {
        if (req.rfind("GET_PARAMETER ", 0) != 0 || asked.exchange(true))
            return script(req, index);
        return split;
    });
    TestProcess tool;
    const std::string out = TempPath("dump_split.out");
    ASSERT_TRUE(tool.Start({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--transport", "tcp", "--seconds",
                            "600", "--video", TempPath("dump_split.video")},
                           out));
    ASSERT_TRUE(WaitFor([&] { return asked.load(); }, 30000)) << ReadFileText(out);
    ASSERT_TRUE(tool.Signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(tool.Wait(60000, &status)) << "rtsp_dump is still running";
    const std::string said = ReadFileText(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    const std::vector<std::string> requests = server.requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        return r.rfind("TEARDOWN ", 0) == 0;
    })) << said;
}

// In UDP mode, a request of the server's whose body trickles in behind the
// PLAY answer (10 bytes of 1000, then a byte every 10 ms) while the session
// keeps itself alive (a keep-alive a second, which the server answers only
// once the request is out) holds neither the media nor the stop: each
// keep-alive's wait ends at its deadline, and the request's rest is taken as
// it comes on the receive thread, which takes the media between. The stop
// may find a keep-alive waiting (a second) and its TEARDOWN the request
// unfinished (a second more). Before, the first keep-alive waited for the
// request's rest for up to 10 s: no picture was taken from then on, and the
// stop waited for it.
TEST(RtspDumpScripted, ARequestThatTricklesInUdpModeHoldsNeitherTheMediaNorTheStop)
{
    auto timed = [](const std::vector<std::string>& behindPlay) {
        ScriptedRtspServer server(SessionScript("", behindPlay, "D1;timeout=2"), 10);
        // 25 pictures a second, as their time stamps say, for longer than
        // the run.
        UdpPictures media(server, PictureFrames(200, 1000), 40);
        return TimedDump(server.url(), "udp", "5");
    };
    const auto plain = timed({});
    const auto run = timed(Trickle(kTricklingRequest));
    EXPECT_LT(run.first, plain.first + 3000) << "ms; a plain stop took " << plain.first << " ms\n" << run.second;
    // The pictures of the run's first seconds, not only of the one before
    // the first keep-alive.
    EXPECT_GT(RecordedSpanMs(run.second), 2000) << run.second << "\na plain run:\n" << plain.second;
}

// A server that answers every request but sends no media: the run fails.
TEST(RtspDumpNoMedia, ASessionThatDeliveredNothingFails)
{
    ScriptedRtspServer server([](const std::string& req, int) -> std::vector<std::string> {
        const std::string method = req.substr(0, req.find(' '));
        if (method == "DESCRIBE")
            return {Answer(req, "200 OK", "Content-Type: application/sdp\r\n",
                           "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n")};
        if (method == "SETUP")
            return {
                Answer(req, "200 OK",
                       "Session: N1\r\nTransport: " + RequestHeader(req, "Transport") + ";server_port=7000-7001\r\n")};
        return {Answer(req, "200 OK", "Session: N1\r\n")};
    });
    std::string out;
    EXPECT_EQ(RunProgram({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--transport", "udp", "--seconds",
                          "1", "--video", TempPath("dump_none.video")},
                         &out, 60000),
              1)
        << out;
    EXPECT_NE(out.find("rtsp_dump: no media received"), std::string::npos) << out;
    EXPECT_EQ(access(TempPath("dump_none.video").c_str(), F_OK), -1) << "an empty recording is left";
}

// A refusal is told with the server's own status, also where the TEARDOWN
// that follows it is refused as well.
TEST(RtspDumpRefused, PrintsTheServersStatus)
{
    for (const char* refused : {"DESCRIBE", "SETUP"}) {
        SCOPED_TRACE(refused);
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            const std::string method = req.substr(0, req.find(' '));
            if (method == refused)
                return {Answer(req, method == "SETUP" ? "551 Option not supported" : "404 Not Found", "")};
            if (method == "DESCRIBE")
                return {Answer(req, "200 OK", "Content-Type: application/sdp\r\n",
                               "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n")};
            return {Answer(req, "454 Session Not Found", "")};
        });
        std::string out;
        EXPECT_EQ(RunProgram({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--seconds", "5"}, &out, 60000),
                  1);
        const std::string said = std::string("the server answered ") +
                                 (std::string(refused) == "SETUP" ? "551 Option not supported" : "404 Not Found");
        EXPECT_NE(out.find(said), std::string::npos) << out;
        EXPECT_EQ(out.find("(stopped)"), std::string::npos) << out;
    }
}

// A server that trickles its answer's head for a minute, a header line
// at a time: the end of --seconds and Ctrl-C both end the program.
TEST(RtspDumpStop, EndsWhileAServerHoldsARequestOpen)
{
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "Ctrl-C" : "--seconds");
        ScriptedRtspServer server([](const std::string&, int) {
            std::vector<std::string> pieces(3000, "X-Wait: 1\r\n");
            pieces[0] = "RTSP/1.0 200 OK\r\n";
            return pieces;
        });
        TestProcess tool;
        std::string out = TempPath("dump_stop.out");
        ASSERT_TRUE(tool.Start({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--seconds",
                                interrupt ? "600" : "1", "--video", TempPath("dump_stop.video")},
                               out));
        if (interrupt) {
            ASSERT_TRUE(WaitFor([&] { return !server.requests().empty(); }, 30000));
            kill(tool.pid(), SIGINT);
        }
        int status = 0;
        ASSERT_TRUE(tool.Wait(30000, &status)) << "rtsp_dump is still running";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << "nothing was recorded";
    }
}

// A server over TCP that meets the TEARDOWN with a frame that stalls
// part-way (its head and 10 of its 1000 bytes, then nothing for 30 s): the
// stop does not wait for its rest (the payload time-out, 10 s), only for the
// TEARDOWN's own time, and the recording is kept. The TEARDOWN that got no
// answer is told, as one met by silence is (before, this one exited 0).
TEST(RtspDumpStop, ATeardownMetByAFrameThatStallsDoesNotHoldTheStop)
{
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> teardownAt{0};
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        const std::string method = req.substr(0, req.find(' '));
        if (method == "DESCRIBE")
            return {Answer(req, "200 OK", "Content-Type: application/sdp\r\n",
                           "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n")};
        if (method == "SETUP")
            return {Answer(req, "200 OK", "Session: T1\r\nTransport: " + RequestHeader(req, "Transport") + "\r\n")};
        if (method == "TEARDOWN") {
            teardownAt = Clock::now().time_since_epoch().count();
            std::vector<std::string> pieces = {FrameHead(0, 1000) + std::string(10, 'p')};
            pieces.resize(1500);
            return pieces;
        }
        std::vector<std::string> pieces = {Answer(req, "200 OK", "Session: T1\r\n")};
        for (uint16_t seq = 0; seq < 5; seq++) {
            const std::vector<uint8_t> rtp = TestRtpPacket(seq, seq * 3000u, {0x41, 0xAB, static_cast<uint8_t>(seq)});
            pieces.push_back(FrameHead(0, rtp.size()) + std::string(rtp.begin(), rtp.end()));
        }
        return pieces;
    });
    TestProcess tool;
    const std::string out = TempPath("dump_teardown.out");
    ASSERT_TRUE(tool.Start({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--transport", "tcp", "--seconds",
                            "1", "--video", TempPath("dump_teardown.video")},
                           out));
    int status = 0;
    ASSERT_TRUE(tool.Wait(60000, &status)) << "rtsp_dump is still running";
    const Clock::duration stop = Clock::now() - Clock::time_point(Clock::duration(teardownAt.load()));
    ASSERT_NE(teardownAt.load(), 0) << ReadFileText(out);
    EXPECT_LT(stop, std::chrono::seconds(9)) << "the stop waited for the stalled frame";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << ReadFileText(out);
    EXPECT_NE(ReadFileText(out).find("rtsp_dump: the TEARDOWN at the stop failed\n"), std::string::npos)
        << ReadFileText(out);
}

} // namespace

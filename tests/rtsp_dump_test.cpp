// rtsp_dump as a person uses it: record the GStreamer test stream and check
// that ffprobe and ffmpeg take the files without a single error; record a
// multicast stream on a test LAN with no box interface named; fail a session
// that delivers nothing; stop it while a server holds its first request open.
#include "tests/rtsp_support.h"
#include "tests/support/process.h"
#include "tests/support/test_lan.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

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
    int status = RunProgram({std::string(RX_BINARY_DIR) + "/rtsp_dump", server.url(), "--transport", c.transport,
                             "--seconds", "2.5", "--video", video, "--audio", audio},
                            &out, 60000);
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
}

// A server that trickles bytes for a minute instead of answering: the end of
// --seconds and Ctrl-C both end the program.
TEST(RtspDumpStop, EndsWhileAServerHoldsARequestOpen)
{
    for (bool interrupt : {false, true}) {
        SCOPED_TRACE(interrupt ? "Ctrl-C" : "--seconds");
        ScriptedRtspServer server([](const std::string&, int) { return std::vector<std::string>(3000, "?"); });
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

} // namespace

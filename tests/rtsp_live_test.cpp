// The live-session wrapper end to end: against the GStreamer test server over
// UDP, TCP and (between two test namespaces) multicast, and against scripted
// servers for what GStreamer does not send (the encoders' PCM framing,
// refused multicast groups, a TEARDOWN without answer, a frame that stalls
// while a keep-alive waits).
#include "librtsp/src/rtp/rtp_sink.h"
#include "librtsp/src/rtp/rtp_socket.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"
#include "stream/rtsp_live.h"
#include "tests/rtsp_support.h"
#include "tests/support/rtp_build.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_lan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct VideoUnit {
    int type;
    int key;
    int payload;
    uint64_t pts;
    std::vector<uint8_t> data;
};

struct AudioUnit {
    int type;
    uint64_t pts;
    std::vector<uint8_t> data;
};

// What the application callbacks saw; one live stream per test process.
struct Seen {
    std::mutex m;
    int infos = 0;
    RTSP_STREAM_INFO_S info{};
    std::vector<VideoUnit> video;
    std::vector<AudioUnit> audio;
    std::vector<int> states;
    std::vector<RTSP_LOSS_STATS_S> losses; // the counters at each video-loss state
    std::string user = "user", password = "secret";
} g_seen;

int on_info(MAIN_RTSP_CALLBACK_S*, RTSP_STREAM_INFO_S* info)
{
    std::lock_guard<std::mutex> l(g_seen.m);
    g_seen.infos++;
    g_seen.info = *info;
    return 0;
}

void on_video(MAIN_RTSP_CALLBACK_S*, RTSP_VIDEO_FRAME_S* f)
{
    std::lock_guard<std::mutex> l(g_seen.m);
    if (g_seen.video.size() < 2000)
        g_seen.video.push_back({static_cast<int>(f->enNaluType), static_cast<int>(f->bKeyFrame),
                                static_cast<int>(f->u32PayloadType), f->u64Pts,
                                std::vector<uint8_t>(f->pu8Data, f->pu8Data + f->u32Len)});
}

void on_audio(MAIN_RTSP_CALLBACK_S*, RTSP_AUDIO_FRAME_S* f)
{
    std::lock_guard<std::mutex> l(g_seen.m);
    if (g_seen.audio.size() < 2000)
        g_seen.audio.push_back({static_cast<int>(f->u32AudioType), f->u64Pts,
                                std::vector<uint8_t>(f->pu8DataPtr, f->pu8DataPtr + f->u32DataLen)});
}

int on_state(MAIN_RTSP_CALLBACK_S* block, int state)
{
    std::lock_guard<std::mutex> l(g_seen.m);
    g_seen.states.push_back(state);
    RTSP_LOSS_STATS_S loss{};
    if (state == RTSP_STATE_VIDEO_LOSS && RTSPCLIENT_LiveStreamLoss(block->pOwner, &loss) == 0)
        g_seen.losses.push_back(loss);
    return 0;
}

int on_credentials(MAIN_RTSP_CALLBACK_S*, char* user, char* password)
{
    snprintf(user, RTSP_CREDENTIAL_SIZE, "%s", g_seen.user.c_str());
    snprintf(password, RTSP_CREDENTIAL_SIZE, "%s", g_seen.password.c_str());
    return 0;
}

const MAIN_RTSP_CALLBACK_S kBlock = {on_info, on_audio, on_video, nullptr, on_state, on_credentials, nullptr, nullptr};

size_t video_count()
{
    std::lock_guard<std::mutex> l(g_seen.m);
    return g_seen.video.size();
}

size_t audio_count()
{
    std::lock_guard<std::mutex> l(g_seen.m);
    return g_seen.audio.size();
}

bool has_key()
{
    std::lock_guard<std::mutex> l(g_seen.m);
    for (const auto& v : g_seen.video) {
        // H.265 random-access pictures (IDR and CRA, 16 to 21) count too.
        int h265 = (v.data[4] >> 1) & 0x3F;
        if (v.type == 5 || (v.payload == 98 && h265 >= 16 && h265 <= 21))
            return true;
    }
    return false;
}

int open_fds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}

// A scripted encoder with one H.264 medium: its answer to any request, the
// SETUP answer echoing the offered transport.
std::string video_encoder_answer(const std::string& req)
{
    std::string m = req.substr(0, req.find(' '));
    if (m == "DESCRIBE")
        return Answer(req, "200 OK", "", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n");
    if (m == "SETUP")
        return Answer(req, "200 OK", "Session: X\r\nTransport: " + RequestHeader(req, "Transport") + "\r\n");
    return Answer(req, "200 OK", "Session: X\r\n");
}

class RtspLive : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Tests must not change the host's scheduling.
        rtp_sink_set_realtime(0);
    }

    // Starts the GStreamer server or skips the test.
    bool Serve(GstRtspServer* server, const std::vector<std::string>& args, const std::vector<std::string>& prefix = {})
    {
        std::string why;
        if (!server->Start(args, &why, prefix)) {
            skip_ = why;
            return false;
        }
        // The server's answers can take a while on a loaded machine; what
        // is tested here is not the product's answer time-out.
        rtsp_transport_timeouts_t patient = {15000, 5000, 10000, 2000};
        rtsp_transport_set_timeouts(&patient);
        return true;
    }

    // Plays the stream until `enough` holds, then stops it.
    void Play(const std::string& url, int transport, const std::function<bool()>& enough)
    {
        void* handle = nullptr;
        ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, url.c_str(), transport, 1500, &kBlock), 0);
        EXPECT_EQ(g_seen.infos, 1) << "the stream description comes before any frame, inside Start";
        EXPECT_TRUE(WaitFor(enough, 15000));
        EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
    }

    std::string skip_;
};

#define SERVE_OR_SKIP(server, ...)                                                                                     \
    do {                                                                                                               \
        if (!Serve(&(server), __VA_ARGS__)) {                                                                          \
            GTEST_SKIP() << skip_;                                                                                     \
        }                                                                                                              \
    } while (0)

void expect_annexb_h264_with_parameter_sets_first()
{
    std::lock_guard<std::mutex> l(g_seen.m);
    ASSERT_GE(g_seen.video.size(), 3u);
    for (const auto& v : g_seen.video) {
        ASSERT_GE(v.data.size(), 5u);
        EXPECT_EQ((std::vector<uint8_t>(v.data.begin(), v.data.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));
        EXPECT_EQ(v.payload, 96);
    }
    // The SDP's SPS and PPS go right before the first key frame, with its time stamp.
    size_t key = 0;
    while (key < g_seen.video.size() && !g_seen.video[key].key)
        key++;
    ASSERT_LT(key, g_seen.video.size());
    ASSERT_GE(key, 2u);
    EXPECT_EQ(g_seen.video[key].type, 5);
    const VideoUnit& sps = g_seen.video[key - 2];
    const VideoUnit& pps = g_seen.video[key - 1];
    EXPECT_EQ(sps.type, 7);
    EXPECT_EQ(sps.data[4] & 0x1F, 7);
    EXPECT_EQ(pps.type, 8);
    EXPECT_EQ(pps.data[4] & 0x1F, 8);
    EXPECT_EQ(sps.pts, g_seen.video[key].pts);
    EXPECT_EQ(pps.pts, g_seen.video[key].pts);
    for (const auto& v : g_seen.video) {
        int t = v.data[4] & 0x1F;
        EXPECT_EQ(v.type, (t <= 2 || (t >= 5 && t <= 8)) ? t : 9);
    }
}

void expect_adts(int samplingIndex)
{
    std::lock_guard<std::mutex> l(g_seen.m);
    ASSERT_FALSE(g_seen.audio.empty());
    for (const auto& a : g_seen.audio) {
        ASSERT_GE(a.data.size(), 8u);
        EXPECT_EQ(a.data[0], 0xFF);
        EXPECT_EQ(a.data[1], 0xF1);
        EXPECT_EQ((a.data[2] >> 2) & 0xF, samplingIndex);
        int len = ((a.data[3] & 3) << 11) | (a.data[4] << 3) | (a.data[5] >> 5);
        EXPECT_EQ(static_cast<size_t>(len), a.data.size());
        EXPECT_EQ(a.type, RTSP_AUDIO_AAC);
    }
    // 1024 samples at 48 kHz are 21.33 ms apart.
    if (g_seen.audio.size() > 10) {
        uint64_t span = g_seen.audio[10].pts - g_seen.audio[0].pts;
        EXPECT_NEAR(static_cast<double>(span), 213.0, 2.0);
    }
}

TEST_F(RtspLive, H264AndAacOverUdp)
{
    GstRtspServer server;
    SERVE_OR_SKIP(server, {"--video", "h264", "--audio", "aac"});
    Play(server.url(), 1, [] { return has_key() && video_count() > 20 && audio_count() > 20; });
    EXPECT_EQ(g_seen.info.u32VideoPayload, 96u);
    EXPECT_EQ(g_seen.info.u32SampleRate, 48000u);
    EXPECT_EQ(g_seen.info.u32AudioType, static_cast<uint32_t>(RTSP_AUDIO_AAC));
    EXPECT_EQ(g_seen.info.u32PtNumPerFrm, 1024u);
    EXPECT_EQ(g_seen.info.u32Width, 1920u);
    expect_annexb_h264_with_parameter_sets_first();
    expect_adts(3);
}

TEST_F(RtspLive, H264AndPcmaOverTcp)
{
    GstRtspServer server;
    SERVE_OR_SKIP(server, {"--video", "h264", "--audio", "pcma"});
    Play(server.url(), 2, [] { return has_key() && video_count() > 20 && audio_count() > 20; });
    expect_annexb_h264_with_parameter_sets_first();
    std::lock_guard<std::mutex> l(g_seen.m);
    EXPECT_EQ(g_seen.info.u32AudioType, static_cast<uint32_t>(RTSP_AUDIO_G711A));
    EXPECT_EQ(g_seen.info.u32PtNumPerFrm, 320u);
    EXPECT_EQ(g_seen.info.u32SampleRate, 8000u);
    for (const auto& a : g_seen.audio)
        EXPECT_EQ(a.type, RTSP_AUDIO_G711A);
    // The sink left the connection at a frame boundary: TEARDOWN was answered.
    EXPECT_EQ(std::count(g_seen.states.begin(), g_seen.states.end(), RTSP_STATE_ERROR), 0);
}

// A running stream of an open-GOP encoder (CRA key frames) whose parameter
// sets a joining client finds in the SDP alone.
TEST_F(RtspLive, H265AndPcmuOverUdp)
{
    GstRtspServer server;
    SERVE_OR_SKIP(server, {"--video", "h265", "--open-gop", "--config-interval", "0", "--live", "--audio", "pcmu"});
    // Until a CRA key frame has come (one GOP in at most).
    auto cra = [] {
        std::lock_guard<std::mutex> l(g_seen.m);
        return std::any_of(g_seen.video.begin(), g_seen.video.end(),
                           [](const VideoUnit& v) { return v.type == 21 && v.key; });
    };
    Play(server.url(), 1, [&] { return cra() && audio_count() > 10; });
    EXPECT_TRUE(cra());
    std::lock_guard<std::mutex> l(g_seen.m);
    EXPECT_EQ(g_seen.info.u32VideoPayload, 98u);
    EXPECT_EQ(g_seen.info.u32AudioType, static_cast<uint32_t>(RTSP_AUDIO_G711U));
    size_t firstKey = g_seen.video.size();
    for (size_t i = 0; i < g_seen.video.size(); i++) {
        const VideoUnit& v = g_seen.video[i];
        const int type = (v.data[4] >> 1) & 0x3F;
        EXPECT_EQ(v.key, type >= 16 && type <= 21 ? 1 : 0) << "random-access pictures are key frames";
        EXPECT_EQ(v.payload, 98);
        EXPECT_EQ(type, v.type == 40 ? type : v.type);
        if (v.key && firstKey == g_seen.video.size())
            firstKey = i;
    }
    // The SDP's parameter sets go in front of the first key frame.
    ASSERT_GE(firstKey, 3u);
    ASSERT_LT(firstKey, g_seen.video.size());
    for (size_t i = 0; i < 3; i++) {
        const VideoUnit& v = g_seen.video[firstKey - 3 + i];
        EXPECT_EQ(v.type, 32 + static_cast<int>(i));
        EXPECT_EQ(v.pts, g_seen.video[firstKey].pts);
    }
}

TEST_F(RtspLive, AudioOnlyAacAt44100GetsItsSamplingIndex)
{
    GstRtspServer server;
    SERVE_OR_SKIP(server, {"--video", "none", "--audio", "aac", "--rate", "44100"});
    Play(server.url(), 1, [] { return audio_count() > 60; });
    EXPECT_EQ(g_seen.info.u32SampleRate, 44100u);
    EXPECT_EQ(g_seen.info.u32VideoPayload, 0u);
    {
        std::lock_guard<std::mutex> l(g_seen.m);
        for (int s : g_seen.states)
            EXPECT_NE(s, RTSP_STATE_NO_DATA) << "audio only: no video-silence reports";
    }
    std::lock_guard<std::mutex> l(g_seen.m);
    for (const auto& a : g_seen.audio)
        EXPECT_EQ((a.data[2] >> 2) & 0xF, 4);
}

TEST_F(RtspLive, BasicAndDigestAuthentication)
{
    for (const char* scheme : {"basic", "digest"}) {
        SCOPED_TRACE(scheme);
        GstRtspServer server;
        SERVE_OR_SKIP(server, {"--video", "h264", "--auth", scheme, "--user", "user", "--password", "secret"});
        g_seen.video.clear();
        g_seen.infos = 0;
        g_seen.password = "secret";
        Play(server.url(), 1, [] { return has_key(); });
        void* handle = nullptr;
        g_seen.password = "wrong";
        EXPECT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 2, 1500, &kBlock), -1);
    }
}

TEST_F(RtspLive, MulticastBetweenTwoNamespaces)
{
    std::string why;
    if (!TestLan::Available(&why))
        GTEST_SKIP() << why;
    TestLan lan;
    std::string encoder = lan.AddHost("enc", "10.77.0.1/24");
    std::string decoder = lan.AddHost("dec", "10.77.0.2/24");
    ASSERT_FALSE(encoder.empty() || decoder.empty());
    // The decoder's box interface is its eth0, while its routes send
    // multicast elsewhere: only a join pinned to the box interface gets the
    // stream.
    setenv("RX_IFACE", "eth0", 1);
    ASSERT_EQ(RunProgram({"ip", "-n", decoder, "route", "replace", "224.0.0.0/4", "dev", "lo"}), 0);
    GstRtspServer server;
    SERVE_OR_SKIP(server, {"--address", "10.77.0.1", "--video", "h264", "--audio", "aac", "--multicast", "224.3.0.7"},
                  lan.ExecPrefix(encoder));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(lan.RunIn(decoder, [&] {
        Play(server.url("10.77.0.1"), 3, [] { return has_key() && video_count() > 20 && audio_count() > 10; });
    }));
    fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    expect_annexb_h264_with_parameter_sets_first();
    expect_adts(3);
    // The group and ports of the server's answer (the first two pairs of its
    // pool), not the pairs the client offered.
    EXPECT_NE(log.find("multicast 224.3.0.7:5000 joined"), std::string::npos) << log;
    EXPECT_NE(log.find("multicast 224.3.0.7:5002 joined"), std::string::npos) << log;
}

// A scripted encoder: one audio medium of the encoders' PCM (WAV, 108) over
// UDP, sent by the test after PLAY.
TEST_F(RtspLive, PcmFramesFromTheEncodersOwnFraming)
{
    std::atomic<int> clientPort{0};
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        std::string m = req.substr(0, req.find(' '));
        if (m == "DESCRIBE")
            return {Answer(req, "200 OK", "Content-Type: application/sdp\r\n",
                           "v=0\r\nm=audio 0 RTP/AVP 108\r\na=rtpmap:108 WAV/48000/2\r\na=control:track1\r\n")};
        if (m == "SETUP") {
            std::string t = RequestHeader(req, "Transport");
            clientPort = atoi(t.c_str() + t.find("client_port=") + 12);
            return {Answer(req, "200 OK", "Session: P1\r\nTransport: " + t + ";server_port=7000-7001\r\n")};
        }
        return {Answer(req, "200 OK", "Session: P1\r\n")};
    });
    void* handle = nullptr;
    ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 1, 1500, &kBlock), 0);
    EXPECT_EQ(g_seen.info.u32AudioType, static_cast<uint32_t>(RTSP_AUDIO_PCM));
    EXPECT_EQ(g_seen.info.u32PtNumPerFrm, 1024u);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(clientPort.load()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // One 4096-byte frame in three pieces, then a frame in one piece.
    const int sizes[] = {1400, 1400, 1296, 4096};
    const uint8_t flags[] = {0x10, 0x00, 0x80, 0x90};
    for (int i = 0; i < 4; i++) {
        std::vector<uint8_t> p = {0x80,     108,  0,   static_cast<uint8_t>(i + 1), 0, 0, 0x12, 0xC0, 9, 9, 9, 9, 0,
                                  flags[i], 0x10, 0x00};
        p.resize(p.size() + static_cast<size_t>(sizes[i]), static_cast<uint8_t>(i));
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    EXPECT_TRUE(WaitFor([] { return audio_count() == 2; }, 10000));
    close(fd);
    EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
    std::lock_guard<std::mutex> l(g_seen.m);
    ASSERT_EQ(g_seen.audio.size(), 2u);
    EXPECT_EQ(g_seen.audio[0].data.size(), 4096u);
    EXPECT_EQ(g_seen.audio[0].data[4095], 2);
    EXPECT_EQ(g_seen.audio[0].pts, 100u);
    EXPECT_EQ(g_seen.audio[0].type, RTSP_AUDIO_PCM);
}

// Video and audio over UDP: each medium receives on the pair it offered,
// held from the offer on, and the two pairs differ.
TEST_F(RtspLive, TwoMediaOverUdpKeepTheirOwnOfferedPorts)
{
    std::mutex m;
    std::vector<int> offered;
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        std::string method = req.substr(0, req.find(' '));
        if (method == "DESCRIBE")
            return {Answer(req, "200 OK", "",
                           "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
                           "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:a\r\n")};
        if (method == "SETUP") {
            std::string t = RequestHeader(req, "Transport");
            int rtp = 0, rtcp = 0;
            sscanf(t.c_str() + t.find("client_port=") + 12, "%d-%d", &rtp, &rtcp);
            std::lock_guard<std::mutex> l(m);
            offered.insert(offered.end(), {rtp, rtcp});
            return {Answer(req, "200 OK", "Session: U\r\nTransport: " + t + "\r\n")};
        }
        return {Answer(req, "200 OK", "Session: U\r\n")};
    });
    void* handle = nullptr;
    ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 1, 1500, &kBlock), 0);
    std::vector<int> ports;
    {
        std::lock_guard<std::mutex> l(m);
        ports = offered;
    }
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(std::set<int>(ports.begin(), ports.end()).size(), 4u) << "the media share a port";
    for (int port : ports) {
        int other = rtp_socket_bind(nullptr, static_cast<uint16_t>(port));
        EXPECT_LT(other, 0) << "port " << port << " is free for anyone";
        rtp_socket_close(other);
    }
    // Audio was set up first (slot order): its RTP port is the first offered.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto send_to = [&](int port, const std::vector<uint8_t>& packet) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    };
    send_to(ports[0], TestRtpPacket(1, 8000, std::vector<uint8_t>(160, 0xD5), false, 8));
    send_to(ports[2], TestRtpPacket(1, 9000, {0x41, 0xAB}));
    EXPECT_TRUE(WaitFor([] { return audio_count() == 1 && video_count() == 1; }, 10000));
    close(fd);
    EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
}

// A scripted H.264 encoder over UDP: what is injected before the first key
// frame for a given sprop-parameter-sets value, and how NAL types are mapped.
TEST_F(RtspLive, ParameterSetsFromTheSdpAndNalTypes)
{
    struct Case {
        std::string sprop;
        size_t spsLen, ppsLen; // with the start code; 0 when nothing is kept
    };
    // The fmtp text holds at most 511 characters, so only the PPS (124 bytes
    // of room) can decode to more than its buffer holds: 200 characters give 150.
    std::string bigPps(200, 'A');
    rtp_sink_timing_t quick = {nullptr, 100};
    rtp_sink_set_timing(&quick);
    for (const Case& c : {Case{"Z0IA,aM48", 7, 7}, Case{"Z0IAaM48", 0, 0}, Case{"Z0IA," + bigPps, 7, 0}}) {
        SCOPED_TRACE(c.sprop.substr(0, 12));
        {
            std::lock_guard<std::mutex> l(g_seen.m);
            g_seen.video.clear();
        }
        std::atomic<int> clientPort{0};
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            std::string m = req.substr(0, req.find(' '));
            if (m == "DESCRIBE")
                return {Answer(req, "200 OK", "",
                               "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                               "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
                                   c.sprop + "\r\n")};
            if (m == "SETUP") {
                std::string t = RequestHeader(req, "Transport");
                clientPort = atoi(t.c_str() + t.find("client_port=") + 12);
                return {Answer(req, "200 OK", "Session: V\r\nTransport: " + t + "\r\n")};
            }
            return {Answer(req, "200 OK", "Session: V\r\n")};
        });
        void* handle = nullptr;
        ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 1, 1500, &kBlock), 0);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(clientPort.load()));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        // An AUD, a type-12 filler, an IDR slice, another IDR slice.
        const uint8_t nals[] = {0x09, 0x0C, 0x65, 0x65};
        for (int i = 0; i < 4; i++) {
            std::vector<uint8_t> p = {0x80, 96,      0,   static_cast<uint8_t>(i + 1), 0, 0, 0x23, 0x28, 9, 9, 9,
                                      9,    nals[i], 0xAB};
            sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
        EXPECT_TRUE(WaitFor([] { return video_count() == 6; }, 10000));
        close(fd);
        EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
        std::lock_guard<std::mutex> l(g_seen.m);
        ASSERT_EQ(g_seen.video.size(), 6u);
        const int types[] = {9, 9, 7, 8, 5, 5};
        const int keys[] = {0, 0, 0, 0, 1, 1};
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(g_seen.video[static_cast<size_t>(i)].type, types[i]) << i;
            EXPECT_EQ(g_seen.video[static_cast<size_t>(i)].key, keys[i]) << i;
            EXPECT_EQ(g_seen.video[static_cast<size_t>(i)].pts, 100u);
        }
        EXPECT_EQ(g_seen.video[2].data.size(), c.spsLen);
        EXPECT_EQ(g_seen.video[3].data.size(), c.ppsLen);
        EXPECT_EQ(g_seen.video[4].data, (std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0xAB}));
    }
}

TEST_F(RtspLive, TransportTypesAndMulticastGroupsAreChecked)
{
    struct Case {
        int transport;
        std::string destination;
    };
    for (const Case& c : {Case{5, ""}, Case{0, ""}, Case{4, ""}, Case{3, ""}, Case{3, "10.1.2.3"}}) {
        SCOPED_TRACE(std::to_string(c.transport) + " " + c.destination);
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            std::string m = req.substr(0, req.find(' '));
            if (m == "DESCRIBE")
                return {Answer(req, "200 OK", "", "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n")};
            if (m == "SETUP")
                return {Answer(req, "200 OK",
                               "Session: X\r\nTransport: RTP/AVP;multicast;" +
                                   (c.destination.empty() ? "" : "destination=" + c.destination + ";") +
                                   "port=5000-5001\r\n")};
            return {Answer(req, "200 OK", "")};
        });
        int before = open_fds();
        void* handle = nullptr;
        EXPECT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), c.transport, 1500, &kBlock), -1);
        // The scripted server closes its end of the connection shortly after.
        EXPECT_TRUE(WaitFor([&] { return open_fds() == before; }, 10000)) << "nothing is left open";
        size_t sent = server.requests().size();
        if (c.transport == 5) {
            EXPECT_EQ(sent, 0u);
        } else if (c.transport != 3) {
            ASSERT_EQ(sent, 2u);
            EXPECT_EQ(server.requests()[1].substr(0, 8), "TEARDOWN") << "the transport choice fails the open";
        }
    }
}

TEST_F(RtspLive, VideoLossReachesTheApplicationWithItsCountersAndAShortBufferIsToldOnce)
{
    std::atomic<int> clientPort{0};
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        if (req.compare(0, 6, "SETUP ") == 0) {
            std::string t = RequestHeader(req, "Transport");
            clientPort = atoi(t.c_str() + t.find("client_port=") + 12);
        }
        return {video_encoder_answer(req)};
    });
    void* handle = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 1, 1500, &kBlock), 0);
    fflush(stdout);
    const std::string log = testing::internal::GetCapturedStdout();
    // Two sockets bound; the kernel's limit decides whether either falls short.
    const long limit = atol(ReadFileText("/proc/sys/net/core/rmem_max").c_str());
    size_t told = 0;
    for (size_t at = log.find("raise net.core.rmem_max"); at != std::string::npos;
         at = log.find("raise net.core.rmem_max", at + 1))
        told++;
    EXPECT_EQ(told, limit < RTP_SOCKET_RCVBUF ? 1u : 0u) << log;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(clientPort.load()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Whole units numbered 1, 2, 5, 6, 9: two gaps, two loss runs.
    for (uint16_t seq : {1, 2, 5, 6, 9}) {
        std::vector<uint8_t> p = TestRtpPacket(seq, 0, {0x41, 0xAB});
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // A loss run is reported after the unit that revealed it is handed on.
    EXPECT_TRUE(WaitFor(
        [] {
            std::lock_guard<std::mutex> l(g_seen.m);
            return g_seen.video.size() == 5 && g_seen.losses.size() == 2;
        },
        10000));
    close(fd);
    EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
    std::lock_guard<std::mutex> l(g_seen.m);
    ASSERT_EQ(g_seen.losses.size(), 2u);
    EXPECT_EQ(g_seen.losses[0].u32LostPackets, 2u);
    EXPECT_EQ(g_seen.losses[1].u32LostPackets, 4u);
    EXPECT_EQ(g_seen.losses[1].u32LossRuns, 2u);
    EXPECT_EQ(g_seen.losses[1].u32LostUnits, 0u) << "whole units lost leave nothing to drop";
}

TEST_F(RtspLive, StopWithoutTeardownAnswerReleasesEverything)
{
    rtsp_transport_timeouts_t t = {200, 500, 500, 500};
    rtsp_transport_set_timeouts(&t);
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        if (req.compare(0, 9, "TEARDOWN ") == 0)
            return {};
        return {video_encoder_answer(req)};
    });
    int before = open_fds();
    void* handle = nullptr;
    ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 1, 1500, &kBlock), 0);
    EXPECT_GT(open_fds(), before);
    EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
    EXPECT_TRUE(WaitFor([&] { return open_fds() == before; }, 10000));
    std::lock_guard<std::mutex> l(g_seen.m);
    EXPECT_NE(std::find(g_seen.states.begin(), g_seen.states.end(), RTSP_STATE_ERROR), g_seen.states.end());
}

// Over TCP, a server that stops reading while its requests go on coming:
// once an answer cannot be written in its time, the sink ends the session,
// and the connection is given up with it. The server then reads again, all
// the client wrote before the stop and all after it until the connection
// closes: no TEARDOWN, which would have followed an answer written in part.
// Before, the transport was not told, and the stop wrote a TEARDOWN there.
TEST_F(RtspLive, AConnectionTheSinkGaveUpCarriesNoRequestAfterIt)
{
    using Clock = std::chrono::steady_clock;
    DuplexServer server([](const std::string& req) { return video_encoder_answer(req); }, 4096);
    rtsp_transport_timeouts_t patient = {15000, 5000, 10000, 2000};
    rtsp_transport_set_timeouts(&patient);
    void* handle = nullptr;
    ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 2, 1500, &kBlock), 0);
    // The answers to the server's requests have 300 ms to go out.
    rtsp_transport_timeouts_t quick = {300, 5000, 10000, 2000};
    rtsp_transport_set_timeouts(&quick);
    auto ended = [] {
        std::lock_guard<std::mutex> l(g_seen.m);
        return std::find(g_seen.states.begin(), g_seen.states.end(), RTSP_STATE_WAIT_FAILED) != g_seen.states.end();
    };
    server.Listen(false);
    const std::string requests = ServerRequestFlood();
    const Clock::time_point flooding = Clock::now();
    for (size_t at = 0; !ended() && Clock::now() - flooding < std::chrono::seconds(30);) {
        const ssize_t n = server.Offer(requests.data() + at, requests.size() - at, 100);
        ASSERT_GE(n, 0) << "the client has gone";
        at = (at + static_cast<size_t>(n)) % requests.size();
    }
    ASSERT_TRUE(ended()) << "the session went on";
    server.Listen(true);
    // What the client wrote before the stop is read first: the stop finds
    // room on the connection.
    size_t read = 0;
    Clock::time_point grown = Clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            const size_t now = server.received().size();
            if (now != read) {
                read = now;
                grown = Clock::now();
            }
            return Clock::now() - grown > std::chrono::milliseconds(300);
        },
        20000));
    rtsp_transport_set_timeouts(&patient);
    EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
    ASSERT_TRUE(WaitFor([&] { return server.ended(); }, 20000));
    EXPECT_EQ(server.received().find("TEARDOWN "), std::string::npos);
}

// A server that streams over the RTSP connection and reads the TEARDOWN only
// when its stream ends (20 s later): the stop must not wait for that.
TEST_F(RtspLive, TcpStopWhileTheServerKeepsStreaming)
{
    const int kFrames = 1000;
    ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
        std::vector<std::string> pieces = {video_encoder_answer(req)};
        if (req.compare(0, 5, "PLAY ") != 0)
            return pieces;
        for (int i = 0; i < kFrames; i++) {
            std::vector<uint8_t> rtp = TestRtpPacket(static_cast<uint16_t>(i), 0, {0x41, 0xAB});
            std::string frame = {'$', 0, 0, static_cast<char>(rtp.size())};
            pieces.push_back(frame + std::string(rtp.begin(), rtp.end()));
        }
        return pieces;
    });
    void* handle = nullptr;
    ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 2, 1500, &kBlock), 0);
    ASSERT_TRUE(WaitFor([] { return video_count() >= 5; }, 10000));
    EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
    EXPECT_LT(server.pieces_sent(), kFrames + 1) << "the stop waited for the stream to end";
    std::lock_guard<std::mutex> l(g_seen.m);
    EXPECT_NE(std::find(g_seen.states.begin(), g_seen.states.end(), RTSP_STATE_ERROR), g_seen.states.end());
}

} // namespace

namespace {

// The NAL unit of video packet `seq`: non-IDR, numbered, `size` bytes.
std::vector<uint8_t> numbered_unit(int seq, size_t size)
{
    std::vector<uint8_t> nal(size);
    nal[0] = 0x41;
    for (size_t i = 1; i < size; i++)
        nal[i] = static_cast<uint8_t>(seq * 31 + static_cast<int>(i));
    return nal;
}

std::string interleaved(const std::vector<uint8_t>& packet)
{
    return std::string{'$', 0, static_cast<char>(packet.size() >> 8), static_cast<char>(packet.size())} +
           std::string(packet.begin(), packet.end());
}

// The units 0 to 12 of 40 bytes that a row of a test sends, once what the
// callbacks saw of the row before is forgotten.
std::vector<std::vector<uint8_t>> next_row_units()
{
    {
        std::lock_guard<std::mutex> l(g_seen.m);
        g_seen.video.clear();
        g_seen.states.clear();
    }
    std::vector<std::vector<uint8_t>> units;
    for (int seq = 0; seq <= 12; seq++)
        units.push_back(numbered_unit(seq, 40));
    return units;
}

} // namespace

// A server over TCP that stalls 40 bytes into a frame of 100 while the
// session's keep-alive waits for its answer (300 ms). The frame's rest
// begins with bytes that a reader left inside it would take for a frame of
// its own (a 56-byte H.264 unit). With the rest 600 ms later, the session is
// given the whole frame and every frame behind it exactly as sent, and goes
// on. With the rest later than the payload time-out, the connection is
// given up and the session ends, having been given nothing of the frame.
TEST_F(RtspLive, AKeepaliveThatWaitsInsideAFrameNeverLeavesTheStreamOutOfStep)
{
    struct Row {
        const char* name;
        int stallPieces; // of 20 ms
        int answerMs, payloadMs;
        bool whole;
    } rows[] = {
        {"the rest 600 ms later", 30, 300, 10000, true},
        // The answer's time leaves the server time to begin the frame
        // however loaded the machine.
        {"the rest later than the payload time-out", 100, 1500, 700, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The units the server sends, in order: 0 to 4 after PLAY, the
        // stalled one (5), 6 to 9 behind it, 10 to 12 after the next
        // keep-alive's answer.
        std::vector<std::vector<uint8_t>> units = next_row_units();
        const std::string lure = interleaved(TestRtpPacket(6, 6 * 3000, std::vector<uint8_t>(44, 0xEE)));
        ASSERT_EQ(lure.size(), 60u);
        // 12 bytes of RTP header and 28 of the unit, then the rest.
        units[5] = numbered_unit(5, 28);
        units[5].insert(units[5].end(), lure.begin(), lure.end());
        auto packet = [&](int seq) {
            return interleaved(TestRtpPacket(static_cast<uint16_t>(seq), static_cast<uint32_t>(seq) * 3000,
                                             units[static_cast<size_t>(seq)]));
        };
        std::atomic<int> keepalives{0};
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            const std::string m = req.substr(0, req.find(' '));
            if (m == "SETUP")
                return {Answer(req, "200 OK",
                               "Session: X;timeout=2\r\nTransport: " + RequestHeader(req, "Transport") + "\r\n")};
            std::vector<std::string> pieces;
            if (m == "PLAY") {
                pieces.push_back(video_encoder_answer(req));
                for (int seq = 0; seq <= 4; seq++)
                    pieces.push_back(packet(seq));
            } else if (m == "GET_PARAMETER" && keepalives++ == 0) {
                const std::string stalled = packet(5);
                pieces.push_back(stalled.substr(0, 4 + 40));
                pieces.resize(pieces.size() + static_cast<size_t>(row.stallPieces));
                std::string rest = stalled.substr(4 + 40);
                for (int seq = 6; seq <= 9; seq++)
                    rest += packet(seq);
                pieces.push_back(rest);
            } else if (m == "GET_PARAMETER") {
                pieces.push_back(video_encoder_answer(req));
                for (int seq = 10; seq <= 12; seq++)
                    pieces.push_back(packet(seq));
            } else {
                pieces.push_back(video_encoder_answer(req));
            }
            return pieces;
        });
        rtsp_transport_timeouts_t patient = {15000, 5000, 10000, 2000};
        rtsp_transport_set_timeouts(&patient);
        void* handle = nullptr;
        ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), 2, 1500, &kBlock), 0);
        // The first keep-alive goes a second after the play.
        rtsp_transport_timeouts_t quick = {row.answerMs, 5000, row.payloadMs, 2000};
        rtsp_transport_set_timeouts(&quick);
        auto has_state = [](int state) {
            std::lock_guard<std::mutex> l(g_seen.m);
            return std::find(g_seen.states.begin(), g_seen.states.end(), state) != g_seen.states.end();
        };
        if (row.whole)
            EXPECT_TRUE(WaitFor([&] { return video_count() >= units.size() || has_state(RTSP_STATE_ERROR); }, 20000));
        else
            EXPECT_TRUE(WaitFor([&] { return has_state(RTSP_STATE_WAIT_FAILED); }, 20000));
        EXPECT_EQ(has_state(RTSP_STATE_ERROR), !row.whole);
        {
            std::lock_guard<std::mutex> l(g_seen.m);
            std::vector<std::vector<uint8_t>> seen;
            for (const VideoUnit& v : g_seen.video)
                seen.emplace_back(v.data.begin() + 4, v.data.end());
            const size_t given = row.whole ? units.size() : 5;
            EXPECT_EQ(seen, std::vector<std::vector<uint8_t>>(units.begin(), units.begin() + given));
        }
        rtsp_transport_set_timeouts(&patient);
        EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
    }
}

// A server that sends requests of its own (a GET_PARAMETER, and a
// SET_PARAMETER whose body holds a frame head that would swallow the frame
// behind it) between frames and right before its answer to the session's
// keep-alive. Over TCP every unit is delivered as sent; over TCP and UDP the
// keep-alive takes its answer: a 451 to GET_PARAMETER, on which the same
// round asks again with OPTIONS (no OPTIONS goes out unless the answer was
// read). The session goes on without a failure.
TEST_F(RtspLive, TheServersRequestsBetweenFramesAndBeforeAKeepaliveAnswerCostNothing)
{
    // Waits of 5 s: a UDP session's keep-alive then has seconds for its
    // answer however loaded the machine (it has the rest of one wait).
    rtp_sink_timing_t timing = {nullptr, 5000};
    rtp_sink_set_timing(&timing);
    for (int transport : {2, 1}) {
        SCOPED_TRACE(transport == 2 ? "TCP" : "UDP");
        // 0 to 6 after PLAY, 7 to 9 before the first keep-alive's answer,
        // 10 to 12 after the answer to its OPTIONS.
        const std::vector<std::vector<uint8_t>> units = next_row_units();
        std::atomic<int> clientPort{0};
        int media = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Unit `seq`: interleaved over TCP; over UDP sent at once to the
        // client's port, leaving an empty piece.
        auto unit = [&](int seq) -> std::string {
            const std::vector<uint8_t> packet =
                TestRtpPacket(static_cast<uint16_t>(seq), static_cast<uint32_t>(seq), units[static_cast<size_t>(seq)]);
            if (transport == 2)
                return interleaved(packet);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(clientPort.load()));
            inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
            sendto(media, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            return "";
        };
        std::atomic<int> keepalives{0};
        ScriptedRtspServer server([&](const std::string& req, int) -> std::vector<std::string> {
            const std::string m = req.substr(0, req.find(' '));
            const std::string get = ServerRequest("GET_PARAMETER", server.url(), 1);
            // The body's frame head would swallow the rest of the body and
            // the next unit's frame (its 4-byte head and 52 bytes).
            const std::string tail = "volume: 1\r\n";
            const std::string set =
                ServerRequest("SET_PARAMETER", server.url(), 2, FrameHead(0, tail.size() + 56) + tail);
            if (m == "SETUP") {
                const std::string t = RequestHeader(req, "Transport");
                if (transport == 1)
                    clientPort = atoi(t.c_str() + t.find("client_port=") + 12);
                return {Answer(req, "200 OK", "Session: X;timeout=2\r\nTransport: " + t + "\r\n")};
            }
            if (m == "PLAY")
                return {
                    video_encoder_answer(req), unit(0), unit(1), get, unit(2), unit(3), set, unit(4), unit(5), unit(6)};
            if (m == "GET_PARAMETER" && keepalives++ == 0)
                return {unit(7), get, unit(8), set + unit(9), Answer(req, "451 Parameter Not Understood", "")};
            if (m == "OPTIONS" && keepalives == 1) {
                keepalives++;
                return {Answer(req, "200 OK", "Session: X\r\n"), unit(10), unit(11), unit(12)};
            }
            return {video_encoder_answer(req)};
        });
        void* handle = nullptr;
        ASSERT_EQ(RTSPCLIENT_LiveStreamStart(&handle, server.url().c_str(), transport, 1500, &kBlock), 0);
        // The client's requests; its answers to the server's, "RTSP/1.0 ...",
        // apart, with their CSeqs.
        std::vector<std::string> answers;
        auto methods = [&] {
            std::vector<std::string> out;
            answers.clear();
            for (const std::string& r : server.requests()) {
                if (r.rfind("RTSP/", 0) == 0)
                    answers.push_back(r.substr(0, r.find('\r')) + " " + RequestHeader(r, "CSeq"));
                else
                    out.push_back(r.substr(0, r.find(' ')));
            }
            return out;
        };
        EXPECT_TRUE(WaitFor([&] { return video_count() >= units.size() && keepalives >= 2; }, 20000))
            << video_count() << " units";
        EXPECT_EQ(RTSPCLIENT_LiveStreamStop(handle), 0);
        close(media);
        const std::vector<std::string> asked = methods();
        const auto get = std::find(asked.begin(), asked.end(), "GET_PARAMETER");
        ASSERT_NE(get, asked.end());
        ASSERT_NE(get + 1, asked.end());
        EXPECT_EQ(*(get + 1), "OPTIONS") << "the keep-alive's answer was not read";
        // Each of the server's requests (two behind the PLAY answer, two
        // before the keep-alive's answer) was answered with its CSeq:
        // GET_PARAMETER 200, SET_PARAMETER 501.
        const std::vector<std::string> want = {"RTSP/1.0 200 OK 1", "RTSP/1.0 501 Not Implemented 2",
                                               "RTSP/1.0 200 OK 1", "RTSP/1.0 501 Not Implemented 2"};
        EXPECT_EQ(answers, want);
        std::lock_guard<std::mutex> l(g_seen.m);
        std::vector<std::vector<uint8_t>> seen;
        for (const VideoUnit& v : g_seen.video)
            seen.emplace_back(v.data.begin() + 4, v.data.end());
        EXPECT_EQ(seen, units);
        EXPECT_EQ(std::count(g_seen.states.begin(), g_seen.states.end(), RTSP_STATE_ERROR), 0);
        EXPECT_EQ(std::count(g_seen.states.begin(), g_seen.states.end(), RTSP_STATE_WAIT_FAILED), 0);
    }
}

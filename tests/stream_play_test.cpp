// Stream playback end to end: the pipeline as the start-up builds it, a live
// session started with MAIN_Rtspclient_Start against the GStreamer test
// server, decoded onto the screen and both audio outputs. The screen is
// compared with ffmpeg's decode of the same stream; the recordings of both
// outputs hold the server's 440 Hz tone.
#include "config/main_config.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "stream/audio_path.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream_internal.h"
#include "tests/rtsp_support.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/stream_support.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

// Output-format index 10: 640 x 480, twice the server's picture, so that
// the two scalers (the processing group's and ffmpeg's) differ little.
constexpr uint32_t kOutFormat = 10;
constexpr int kOutW = 640;
constexpr int kOutH = 480;
// Both decode the same encoder's still picture: all but equal.
constexpr double kMinPsnrDb = 40;
constexpr double kToneHz = 440;
// The test server's default: pictures from one key frame to the next.
constexpr int kServerGop = 25;

class Play : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_stConfigAttr = CONFIG_ATTR_S{};
        // The server's answers can take a while on a loaded machine.
        rtsp_transport_timeouts_t patient = {15000, 5000, 10000, 2000};
        rtsp_transport_set_timeouts(&patient);
    }
    void TearDown() override { HOST_Media_Reset(); }

    // Plays the server's stream over `transport` until the screen has shown
    // two seconds of pictures and both outputs have played a second.
    void PlayStream(const GstRtspServer& server, int32_t transport, uint32_t rate)
    {
        g_stConfigAttr.stMisc.s32TransportType = transport;
        g_stConfigAttr.stOutAttr.u32Videoformat = kOutFormat;
        StreamPipelineUp();
        for (int32_t dev : {0, 1})
            ASSERT_EQ(HOST_Media_AoRecord(dev, true), 0);
        snprintf(g_stRtspSession.azUrl, sizeof g_stRtspSession.azUrl, "%s", server.url().c_str());
        ASSERT_EQ(MAIN_Rtspclient_Start(&g_stRtspSession), 0);
        EXPECT_EQ(g_stRtspSession.bStarted, 1);
        EXPECT_TRUE(WaitFor(
            [&] {
                HOST_Media_ScreenGrab(0, &screen);
                return screen.u32Pictures >= 50 && HOST_Media_AoState(0).astChn[0].u64Samples >= rate &&
                       HOST_Media_AoState(1).astChn[0].u64Samples >= rate;
            },
            60000))
            << screen.u32Pictures << " pictures";
        EXPECT_EQ(MAIN_Rtspclient_Stop(&g_stRtspSession), 0);
        EXPECT_EQ(g_stRtspSession.bStarted, 0);
        HOST_Media_ScreenGrab(0, &screen);
    }

    // ffmpeg's own decode of the stream, scaled to the output, over the
    // transport the box used: the test server's shared stream can be left
    // refusing every DESCRIBE (503) when a viewer of the other transport
    // follows the box's session. The last of more pictures than a GOP: a
    // viewer of a live stream (or of a loaded server that did not restart
    // it) joins between key frames, and ffmpeg's H.265 decoder shows the
    // pictures before the first key frame grey.
    std::vector<uint8_t> FfmpegPicture(const GstRtspServer& server, int32_t transport)
    {
        std::string scale = "scale=" + std::to_string(kOutW) + ":" + std::to_string(kOutH) + ":flags=bilinear";
        return FfmpegLastFrameRgb({"-rtsp_transport", transport == 1 ? "udp" : "tcp", "-i", server.url(), "-an",
                                   "-frames:v", std::to_string(kServerGop + 15)},
                                  root.dir() + "/ffmpeg.rgb", scale, kOutW, kOutH);
    }

    void ExpectTone(int32_t dev, uint32_t rate)
    {
        EXPECT_EQ(HOST_Media_AoRecord(dev, false), 0);
        Wav w = ReadWav(HOST_RecordPath(("ao" + std::to_string(dev) + ".wav").c_str()));
        EXPECT_EQ(w.u32Rate, rate) << dev;
        std::vector<int16_t> left = Channel(w.samples, w.u32Chans, 0);
        ASSERT_GE(left.size(), rate / 2) << dev;
        // The last half second, long after the decoder settled.
        std::vector<int16_t> tail(left.end() - rate / 2, left.end());
        EXPECT_NEAR(ToneHz(tail, rate), kToneHz, 3) << dev;
        int16_t peak = 0;
        for (int16_t s : tail)
            peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
        EXPECT_GT(peak, 1000) << dev << ": a tone, not silence";
    }

    TestRunRoot root;
    LogCapture log{root};
    HOST_SCREEN_S screen{};
};

#define SERVE_OR_SKIP(server, args)                                                                                    \
    do {                                                                                                               \
        std::string why;                                                                                               \
        if (!(server).Start(args, &why))                                                                               \
            GTEST_SKIP() << why;                                                                                       \
    } while (0)

} // namespace

TEST_F(Play, H264AndAacOverUdpReachScreenAndBothOutputs)
{
    GstRtspServer server;
    SERVE_OR_SKIP(server, (std::vector<std::string>{"--video", "h264", "--audio", "aac", "--pattern", "smpte100"}));
    PlayStream(server, 1, 48000);
    EXPECT_EQ(HOST_Media_VdecState(0).stAttr.enType, static_cast<uint32_t>(MPI_PT_H264));
    EXPECT_TRUE(HOST_Media_AdecState(0).bExists);
    ASSERT_EQ(screen.u32Width, static_cast<uint32_t>(kOutW));
    std::vector<uint8_t> ref = FfmpegPicture(server, 1);
    EXPECT_GE(PsnrDb(screen.rgb, ref), kMinPsnrDb);
    for (int32_t dev : {0, 1})
        ExpectTone(dev, 48000);
}

// A live stream, as an encoder sends it: the box and the reference join
// wherever its GOP stands.
TEST_F(Play, H265AndG711OverTcpReachScreenAndBothOutputs)
{
    GstRtspServer server;
    SERVE_OR_SKIP(server,
                  (std::vector<std::string>{"--video", "h265", "--audio", "pcmu", "--pattern", "smpte100", "--live"}));
    PlayStream(server, 2, 8000);
    EXPECT_EQ(HOST_Media_VdecState(0).stAttr.enType, static_cast<uint32_t>(MPI_PT_H265));
    EXPECT_TRUE(HOST_Media_AdecState(MAIN_Audio_G711Chn(&g_stMediaAttr)).bExists);
    ASSERT_EQ(screen.u32Width, static_cast<uint32_t>(kOutW));
    std::vector<uint8_t> ref = FfmpegPicture(server, 2);
    EXPECT_GE(PsnrDb(screen.rgb, ref), kMinPsnrDb);
    for (int32_t dev : {0, 1})
        ExpectTone(dev, 8000);
}

// The stream callbacks and the video frame path over the whole pipeline:
// real H.264 from ffmpeg shows on the screen with the presentation times the
// path gives it; synthetic units against a held decoder show what is sent,
// dropped and reset; the session's states, the rebind and the codec switch.
#include "Media/hi_media.h"
#include "config/main_config.h"
#include "platform/media/host_media.h"
#include "stream/audio_path.h"
#include "stream/nosignal.h"
#include "stream/osd.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/stream_support.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kH264 = 96;
constexpr uint32_t kH265 = 98;

// The NAL unit type as the live-session wrapper reports it.
uint32_t wrapper_type(const std::string& unit, uint32_t payload)
{
    uint8_t header = static_cast<uint8_t>(unit[unit.find('\x01') + 1]);
    if (payload == kH264) {
        uint32_t t = header & 0x1F;
        return (t <= 2 || (t >= 5 && t <= 8)) ? t : 9;
    }
    uint32_t t = (header >> 1) & 0x3F;
    return (t == 1 || t == 2 || t == 19 || t == 32 || t == 33 || t == 34 || t == 39) ? t : 40;
}

// One picture of a stream: its units, the slice last.
using Picture = std::vector<std::string>;

std::vector<Picture> pictures_of(const std::string& stream)
{
    std::vector<Picture> out(1);
    for (const std::string& unit : SplitAnnexB(stream)) {
        out.back().push_back(unit);
        if (IsVclUnit(unit, false))
            out.emplace_back();
    }
    out.pop_back();
    return out;
}

RTSP_STREAM_INFO_S stream_info(uint32_t payload, uint32_t audio = 0, uint32_t rate = 0)
{
    RTSP_STREAM_INFO_S info{};
    info.u32VideoPayload = payload;
    info.u32AudioType = audio;
    info.u32SampleRate = rate;
    return info;
}

class VideoPath : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_stConfigAttr = CONFIG_ATTR_S{};
        StreamPipelineUp();
    }
    void TearDown() override { HOST_Media_Reset(); }

    int StreamInfo(uint32_t payload)
    {
        RTSP_STREAM_INFO_S info = stream_info(payload);
        return MAIN_Rtspclient_onStreamInfo(&g_stRtspCallback, &info);
    }

    // A unit as the wrapper delivers it.
    void Send(const std::string& unit, uint32_t payload, uint32_t type, uint64_t pts)
    {
        RTSP_VIDEO_FRAME_S f{};
        f.pu8Data = reinterpret_cast<uint8_t*>(const_cast<char*>(unit.data()));
        f.u32Len = static_cast<uint32_t>(unit.size());
        f.u64Pts = pts;
        f.u32PayloadType = payload;
        f.enNaluType = type;
        MAIN_Rtspclient_onVideoStream(&g_stRtspCallback, &f);
    }
    // A made-up unit of a type: start code, header, filler.
    void SendType(uint32_t payload, uint32_t type, uint64_t pts = 0)
    {
        uint8_t header = static_cast<uint8_t>(payload == kH264 ? (0x60 | type) : type << 1);
        Send(std::string("\0\0\0\1", 4) + static_cast<char>(header) + std::string(12, '\x55'), payload, type, pts);
    }
    void SendPicture(const Picture& p, uint64_t pts)
    {
        for (const std::string& unit : p)
            Send(unit, kH264, wrapper_type(unit, kH264), pts);
    }

    // Units waiting in the stream decoder, which takes none meanwhile.
    void HoldDecoder()
    {
        ASSERT_TRUE(WaitFor([] { return HI_Media_Vdec_GetLeftStreamFrames(0) == 0; }, 20000));
        HOST_Media_VdecHold(0, true);
    }
    static uint32_t Waiting() { return HI_Media_Vdec_GetLeftStreamFrames(0); }

    // Lets the decoder show all it has and returns the time stamp (us) of the
    // picture the screen shows then.
    int64_t Shown()
    {
        HOST_Media_VdecHold(0, false);
        const MEDIA_VDEC_STREAM_S end{nullptr, 0, 0, 0, 1};
        HI_Media_Vdec_SendStream(0, &end);
        HOST_SCREEN_S screen;
        bool shown = WaitFor(
            [&] {
                HOST_Media_ScreenGrab(0, &screen);
                return Waiting() == 0 && screen.u32Pictures >= pictures_ + sent_pictures_ &&
                       HOST_Media_VdecState(0).stStatus.u32DecodedFrames == decoded_ + sent_pictures_;
            },
            20000);
        EXPECT_TRUE(shown);
        pictures_ = screen.u32Pictures;
        decoded_ = HOST_Media_VdecState(0).stStatus.u32DecodedFrames;
        sent_pictures_ = 0;
        return screen.s64Pts;
    }
    void Counted(uint32_t n) { sent_pictures_ += n; }

    std::string MakeH264(int frames, int gop, bool repeatHeaders)
    {
        std::string path = root.dir() + "/video.h264";
        std::vector<std::string> args = {"-f",        "lavfi",
                                         "-i",        "testsrc2=size=160x120:rate=25",
                                         "-frames:v", std::to_string(frames),
                                         "-c:v",      "libx264",
                                         "-bf",       "0",
                                         "-g",        std::to_string(gop),
                                         "-pix_fmt",  "yuv420p"};
        if (repeatHeaders)
            args.insert(args.end(), {"-x264-params", "repeat-headers=1"});
        args.insert(args.end(), {"-f", "h264", path});
        EXPECT_TRUE(RunFfmpeg(args));
        return ReadFileText(path);
    }

    TestRunRoot root;
    LogCapture log{root};
    uint32_t pictures_ = 0;
    uint32_t decoded_ = 0;
    uint32_t sent_pictures_ = 0;
};

} // namespace

TEST_F(VideoPath, StreamInfoFollowsTheCodecAndArmsTheSession)
{
    ASSERT_EQ(HOST_Media_VdecState(0).stAttr.enType, static_cast<uint32_t>(MPI_PT_H265));
    struct Step {
        uint32_t payload;
        uint32_t platformType;
        int32_t rotateReset; // the decoder was made anew
    } steps[] = {{kH264, MPI_PT_H264, 1}, {kH264, MPI_PT_H264, 0}, {kH265, MPI_PT_H265, 1}, {kH264, MPI_PT_H264, 1}};
    for (const Step& s : steps) {
        g_bRotateReset = 0;
        g_bPtsReset = g_bWaitSpsVps = g_bAudioHold = 0;
        ASSERT_EQ(StreamInfo(s.payload), 0);
        HOST_VDEC_STATE_S st = HOST_Media_VdecState(0);
        EXPECT_TRUE(st.bExists && st.bReceiving) << s.payload;
        EXPECT_EQ(st.stAttr.enType, s.platformType) << s.payload;
        EXPECT_EQ(g_bRotateReset, s.rotateReset) << s.payload;
        EXPECT_EQ(g_bPtsReset + g_bWaitSpsVps + g_bAudioHold, 3) << s.payload;
    }

    // A decoder that cannot be made again fails the session start; the next
    // session with the same codec does not try again.
    HOST_Media_FailCall("HI_MPI_VDEC_CreateChn", 0xA0058010, 1);
    log.Mark();
    EXPECT_EQ(StreamInfo(kH265), -1);
    EXPECT_NE(log.Text().find("]: HI_Media_Vdec_CreateChn failed with 0xa0058010!\n"), std::string::npos);
    EXPECT_EQ(StreamInfo(kH265), 0);
    EXPECT_FALSE(HOST_Media_VdecState(0).bExists);
}

TEST_F(VideoPath, ParameterSetWaitAndRebuildDropUnits)
{
    ASSERT_EQ(StreamInfo(kH264), 0);
    HoldDecoder();
    SendType(kH264, 8); // PPS
    SendType(kH264, 6); // SEI
    EXPECT_EQ(Waiting(), 0u) << "dropped until the SPS";
    SendType(kH264, 7);
    SendType(kH264, 8);
    EXPECT_EQ(Waiting(), 2u);
    EXPECT_EQ(g_bWaitSpsVps, 0);

    g_bWaitSpsVps = 1;
    SendType(kH265, 33); // an H.265 SPS does not end the wait, the VPS does
    SendType(kH265, 32);
    EXPECT_EQ(Waiting(), 3u);

    g_bVoRebuilding = 1;
    SendType(kH264, 7);
    SendType(kH264, 5);
    EXPECT_EQ(Waiting(), 3u) << "nothing reaches the decoder while the output is rebuilt";
    g_bVoRebuilding = 0;

    for (std::atomic<int32_t>* flag : {&g_bVideoPause, &g_bVideoMute}) {
        *flag = 1;
        SendType(kH264, 1);
        EXPECT_EQ(Waiting(), 3u);
        *flag = 0;
    }
    SendType(kH264, 1);
    EXPECT_EQ(Waiting(), 4u);
}

// Units flow on a receive thread while the output is rebuilt again and again
// at alternating timings, with the rebuild's rests taking no time: from the
// rebuild's first call on the pipeline (the no-signal decoder's stop) to its
// last (the stream decoder receiving again) no unit reaches the decoder.
TEST_F(VideoPath, NoUnitReachesAnOutputBeingRebuilt)
{
    ASSERT_EQ(StreamInfo(kH264), 0);
    StreamTestClock clock;
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> units{0};
    std::thread receive([&] {
        for (uint64_t pts = 0; !stop; pts += 40) {
            SendType(kH264, 7, pts); // SPS: ends the wait after each rebuild
            for (int i = 0; i < 8; ++i)
                SendType(kH264, 1, pts);
            units += 9;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return units > 0; }, 20000));
    int inside = 0;
    int sent = 0;
    const uint32_t before = units;
    for (int i = 0; i < 30; ++i) {
        HOST_Media_TraceCalls(true);
        MAIN_Media_VO_Rebuild(&g_stMediaAttr, i % 2 == 0 ? 15 : 14);
        const std::vector<std::string> trace = HOST_Media_CallTrace();
        const auto first = std::find(trace.begin(), trace.end(), "HI_MPI_VDEC_StopRecvStream");
        const auto last = std::find(trace.rbegin(), trace.rend(), "HI_MPI_VDEC_StartRecvStream");
        ASSERT_TRUE(first != trace.end() && last != trace.rend()) << i;
        inside += static_cast<int>(std::count(first, last.base(), std::string("HI_MPI_VDEC_SendStream")));
        sent += static_cast<int>(std::count(trace.begin(), trace.end(), std::string("HI_MPI_VDEC_SendStream")));
    }
    HOST_Media_TraceCalls(false);
    const uint32_t during = units - before;
    stop = true;
    receive.join();
    EXPECT_EQ(inside, 0) << "units sent while the output was rebuilt (of " << sent << " sent beside the rebuilds)";
    EXPECT_GT(during, 0u) << "the units flowed while the rebuilds ran";
}

TEST_F(VideoPath, HdcpMarkerSetsTheSourceStatusAndIsNotDecoded)
{
    ASSERT_EQ(StreamInfo(kH264), 0);
    g_bWaitSpsVps = 0;
    HoldDecoder();
    const std::string sc("\0\0\0\1", 4);
    struct Case {
        uint32_t payload;
        uint32_t type;
        std::string unit;
        int32_t status; // afterwards
        bool decoded;
        const char* line;
    } cases[] = {
        {kH264, 6, sc + "\x06\xFF\xA5\x10\x02", 1, false, "H264,enTxHdcpStatus 1\n"},
        {kH264, 6, sc + "\x06\xFF\xA5\x10\x03", 2, false, "H264,enTxHdcpStatus 2\n"},
        {kH264, 6, sc + "\x06\xFF\xA5\x10\x05", 0, false, "]hdcp_state 5,use default 0\n"},
        {kH265, 39, sc + "\x4E\x01\xFF\xA5\x10\x02", 1, false, "H265,enTxHdcpStatus 1\n"},
        // Too short for the state byte, or without the tag: an ordinary SEI.
        {kH264, 6, sc + "\x06\xFF\xA5\x10", 1, true, ""},
        {kH264, 6, sc + "\x06\x05\x10\x10\x03", 1, true, ""},
        {kH265, 39, sc + "\x4E\x01\xFF\xA5\x10", 1, true, ""},
    };
    for (const Case& c : cases) {
        log.Mark();
        uint32_t before = Waiting();
        Send(c.unit, c.payload, c.type, 0);
        EXPECT_EQ(g_enTxHdcpStatus, c.status) << testing::PrintToString(c.unit);
        EXPECT_EQ(Waiting(), before + (c.decoded ? 1 : 0)) << testing::PrintToString(c.unit);
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    }
}

TEST_F(VideoPath, PresentationTimeRunsOnAcrossSessionsAndTheRtpWrap)
{
    // Every picture a key frame with its parameter sets, so that each one
    // decodes on its own.
    std::vector<Picture> pics = pictures_of(MakeH264(10, 1, true));
    ASSERT_EQ(pics.size(), 10u);
    struct Step {
        bool newSession;
        uint64_t pts;  // the encoder's, ms
        int64_t shown; // the presentation time on the screen, ms; -1: not shown (muted)
    } steps[] = {
        {true, 0, 0},
        {false, 2500, 2500},
        {false, 5000, -1}, // muted: not decoded, the clock runs on
        {false, 7500, -1},
        {false, 10000, 10000},
        // A new session starts 30 ms behind the last time given.
        {true, 500, 9970},
        {false, 540, 10010},
        // The encoder's 90 kHz stamp wraps (2^32 / 90 ms) within a step of 40 ms.
        {true, 47721838, 9980},
        {false, 19, 10019},
        // A jump of 20 s is a new time base.
        {false, 20019, 9989},
    };
    for (size_t i = 0; i < pics.size(); ++i) {
        const Step& s = steps[i];
        if (s.newSession) {
            ASSERT_EQ(StreamInfo(kH264), 0);
        }
        g_bVideoMute = s.shown < 0 ? 1 : 0;
        SendPicture(pics[i], s.pts);
        if (s.shown < 0)
            continue;
        Counted(1);
        EXPECT_EQ(Shown(), s.shown * 1000) << "picture " << i;
    }
    EXPECT_NE(log.Text().find("]: lastpts 10000MS, newpts 500MS\n"), std::string::npos);
}

TEST_F(VideoPath, LaggingDecoderLosesOneFramePeriodAtTheEndOfAGop)
{
    // Three GOPs of six pictures, 40 ms apart.
    std::vector<Picture> pics = pictures_of(MakeH264(18, 6, true));
    ASSERT_EQ(pics.size(), 18u);
    ASSERT_EQ(StreamInfo(kH264), 0);
    // The first GOP gives the length; in the second, two units wait at its
    // last picture; in the third, three do.
    struct Gop {
        size_t holdFrom; // the picture before which the decoder stops taking units
        int64_t lastShown;
    } gops[] = {{5, 200}, {9, 440}, {14, 640}};
    size_t next = 0;
    for (const Gop& g : gops) {
        size_t end = next + 6;
        for (; next < end; ++next) {
            if (next == g.holdFrom)
                HoldDecoder();
            SendPicture(pics[next], 1000 + 40 * next);
        }
        Counted(6);
        EXPECT_EQ(Shown(), g.lastShown * 1000) << "GOP ending at " << end;
    }
    EXPECT_NE(log.Text().find("]h264 loss frame  u32LeftStreamFrames=3   s_s32GopFrm=6   s_s32Gop=6  pts=1680\n"),
              std::string::npos)
        << log.Text();
}

TEST_F(VideoPath, KeyFrameAfterThirteenWaitingUnitsResetsDecoderAndDisplay)
{
    // H.264's IDR; H.265's CRA, the key frame of an open-GOP encoder.
    const struct {
        uint32_t codec, key;
        const char* prefix;
    } codecs[] = {{kH264, 5, "h264 "}, {kH265, 21, ""}};
    for (const auto& c : codecs) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(StreamInfo(c.codec), 0);
        g_bWaitSpsVps = 0;
        for (uint32_t waiting : {12u, 13u}) {
            HoldDecoder();
            uint32_t vdecResets = HOST_Media_VdecState(0).u32Resets;
            uint32_t grpResets[2] = {HOST_Media_VpssState(0).u32Resets, HOST_Media_VpssState(1).u32Resets};
            for (uint32_t i = 0; i < waiting; ++i)
                SendType(c.codec, 1);
            SendType(c.codec, c.key);
            bool reset = waiting == 13;
            EXPECT_EQ(Waiting(), reset ? 1u : waiting + 1) << "the key frame is sent after the reset";
            EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, vdecResets + (reset ? 1 : 0)) << waiting;
            EXPECT_EQ(HOST_Media_VpssState(0).u32Resets, grpResets[0] + (reset ? 1 : 0)) << waiting;
            EXPECT_EQ(HOST_Media_VpssState(1).u32Resets, grpResets[1] + (reset ? 1 : 0)) << waiting;
            // Garbage that the decoder may refuse; only the counts matter.
            HOST_Media_VdecHold(0, false);
            HI_Media_Vdec_ResetChn(0);
        }
        EXPECT_NE(log.Text().find(std::string("]") + c.prefix + "reset vdec chn u32LeftStreamFrames=13  pts=0\n"),
                  std::string::npos);
        EXPECT_NE(log.Text().find(std::string("]: ") + c.prefix + "reset grp 1 ret 0\n"), std::string::npos);
        log.Mark();
    }
}

TEST_F(VideoPath, PauseWaitLetsExactlyOneFreshIFrameThrough)
{
    ASSERT_EQ(StreamInfo(kH265), 0);
    g_bWaitSpsVps = 0;
    HoldDecoder();
    struct Step {
        uint32_t type; // 0: the episode's random-access picture
        bool sent;
        int32_t wait; // g_bPauseWait afterwards
    } steps[] = {
        {1, false, 1},                // P frame
        {40, true, 1},                // a unit of a type handed on as 40: no picture, goes on
        {0, true, 2},                 // the fresh I frame
        {34, true, 2}, {0, false, 2}, // a second I frame
        {1, false, 2},
    };
    g_bPauseWait = 1;
    // IDR, then CRA (all an open-GOP encoder sends), then BLA.
    for (uint32_t irap : {19u, 21u, 16u}) {
        SCOPED_TRACE(irap);
        for (Step s : steps) {
            s.type = s.type ? s.type : irap;
            uint32_t before = Waiting();
            SendType(kH265, s.type);
            EXPECT_EQ(Waiting(), before + (s.sent ? 1 : 0)) << s.type;
            EXPECT_EQ(g_bPauseWait, s.wait) << s.type;
        }
        // The supervisor has paused the output; the next pause starts afresh.
        g_bPauseWait = 0;
        SendType(kH265, 1);
        g_bPauseWait = 1;
    }
    EXPECT_NE(log.Text().find("pause_wait,h265 get first I frame\n"), std::string::npos);
    EXPECT_NE(log.Text().find("pause_wait,h265 skip second and later I frame\n"), std::string::npos);
}

TEST_F(VideoPath, SessionStatesRaiseTheFlagsOfTheStateMachine)
{
    struct Case {
        int state;
        int32_t waitSps;
        int32_t rtspErr, streamOk, needIFrame;
        bool decoderReset;
    } cases[] = {
        {1, 0, 0, 1, 0, false}, {2, 0, 1, 0, 0, true},  {3, 0, 1, 0, 0, true},
        {4, 0, 0, 1, 1, false}, {4, 1, 0, 1, 0, false}, {9, 0, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        g_bRtspErr = 0;
        g_bStreamOk = 1;
        g_bNeedIFrame = 0;
        g_bWaitSpsVps = c.waitSps;
        uint32_t resets = HOST_Media_VdecState(0).u32Resets;
        EXPECT_EQ(MAIN_Rtspclient_onState(&g_stRtspCallback, c.state), 0);
        EXPECT_EQ(g_bRtspErr, c.rtspErr) << c.state;
        EXPECT_EQ(g_bStreamOk, c.streamOk) << c.state;
        EXPECT_EQ(g_bNeedIFrame, c.needIFrame) << c.state << "," << c.waitSps;
        EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, resets + (c.decoderReset ? 1 : 0)) << c.state;
    }
}

TEST_F(VideoPath, RebindMovesTheDisplayFromTheNoSignalPicture)
{
    const MPI_BIND_CHN_S grp0{MPI_MOD_VPSS, 0, 0};
    // Without the no-signal picture bound, the unbind fails: -1, the flags stay.
    g_bNoSignalPic = 1;
    g_bShowIpInfo = 1;
    EXPECT_EQ(MAIN_Media_Vdec_Rebind(&g_stMediaAttr), -1);
    EXPECT_EQ(g_bVdecBound, 1);
    EXPECT_EQ(g_bNoSignalPic, 1);

    // The no-signal picture as the display shows it.
    ASSERT_EQ(HI_Media_Vdec_UnBindVpss(0, 0), 0);
    ASSERT_EQ(HI_Media_Vdec_CreateChn(1, &g_stMediaAttr.stJpegVdecAttr), 0);
    ASSERT_EQ(HI_Media_Vdec_BindVpss(1, 0), 0);
    g_bVdecBound = 0;
    EXPECT_EQ(MAIN_Media_Vdec_Rebind(&g_stMediaAttr), 0);
    MPI_BIND_CHN_S src{};
    ASSERT_TRUE(HOST_Media_BindSource(grp0, &src));
    EXPECT_EQ(src.enModId, MPI_MOD_VDEC);
    EXPECT_EQ(src.s32ChnId, 0);
    EXPECT_FALSE(HOST_Media_VdecState(1).bExists);
    EXPECT_EQ(g_bVdecBound, 1);
    EXPECT_EQ(g_bNoSignalPic, 0);
    EXPECT_EQ(g_bShowIpInfo, 0);
}

TEST_F(VideoPath, StartAndStopKeepTheSessionRecord)
{
    // Nothing runs: the stop only logs.
    log.Mark();
    EXPECT_EQ(MAIN_Rtspclient_Stop(&g_stRtspSession), 0);
    EXPECT_NE(log.Text().find("MAIN_Rtspclient_Stop:"), std::string::npos);
    EXPECT_EQ(log.Text().find("MAIN_Rtspclient_Stop:", log.Text().find("MAIN_Rtspclient_Stop:") + 1),
              std::string::npos);

    // No server: the start fails and leaves the record stopped.
    snprintf(g_stRtspSession.azUrl, sizeof g_stRtspSession.azUrl, "rtsp://127.0.0.1:1/live");
    g_stConfigAttr.stMisc.s32TransportType = 2;
    EXPECT_EQ(MAIN_Rtspclient_Start(&g_stRtspSession), -1);
    EXPECT_EQ(g_stRtspSession.bStarted, 0);
    EXPECT_NE(log.Text().find("]: RTSPCLIENT_LiveStreamStart err!\n"), std::string::npos);
    EXPECT_EQ(g_stRtspCallback.onVideoStream, MAIN_Rtspclient_onVideoStream);
    EXPECT_EQ(g_stRtspCallback.onAudioStream, MAIN_Rtspclient_onAudioStream);
    EXPECT_EQ(g_stRtspCallback.onCredentials, nullptr);
}

// The decode and display path for real: test-pattern streams made by ffmpeg
// go unit by unit through the media layer into decoder channel 0, display
// group 0 and output 0, and the screen is compared with ffmpeg's own decode
// of the same picture, scaled (and cropped or turned) the same way.
#include "Media/hi_media.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

constexpr int kSrcW = 320;
constexpr int kSrcH = 240;
constexpr int kFrames = 5;
constexpr int64_t kFrameUs = 40000;
// The output runs at code 8, 1280 x 720.
constexpr VO_INTF_SYNC_E kSync = 8;
constexpr int kOutW = 1280;
constexpr int kOutH = 720;
constexpr double kMinPsnrDb = 30;

class Picture : public ::testing::Test {
  protected:
    // Each test starts from a fresh media layer brought up here, and TearDown resets the host
    // media state so no channel, binding or screen carries over to the next test.
    void SetUp() override { MediaBringUp(); }
    void TearDown() override { HOST_Media_Reset(); }

    // Builds the path from decoder channel 0 through display group 0 to output 0. Both bindings
    // come after the three parts exist, and the group is the meeting point: the output takes its
    // pictures from it and the decoder feeds it.
    void StartDisplay(uint32_t codec)
    {
        const MEDIA_VPSS_ATTR_S grp{1920, 1920, 0};
        ASSERT_EQ(HI_Media_Vpss_Start(0, 1, &grp), 0);
        const MEDIA_VDEC_ATTR_S dec{codec, 1920, 1200};
        ASSERT_EQ(HI_Media_Vdec_CreateChn(0, &dec), 0);
        const MEDIA_VO_ATTR_S out{0, kSync, 48000, 1};
        ASSERT_EQ(HI_Media_Vo_Start(0, &out), 0);
        ASSERT_EQ(HI_Media_VO_BindVpss(0, 0, 0, 0), 0);
        ASSERT_EQ(HI_Media_Vdec_BindVpss(0, 0), 0);
    }

    // Sends the stream one NAL unit at a time, time-stamped by picture, then
    // the end of the stream; returns the last picture's time stamp.
    int64_t Feed(const std::string& path, bool bH265)
    {
        std::string stream = ReadFileText(path);
        int64_t pts = 0;
        int pictures = 0;
        for (const std::string& unit : SplitAnnexB(stream)) {
            // The stamp is taken before the count rises, so parameter units share the stamp of the
            // picture they lead. A picture's own unit gets its index times 40000. With five
            // pictures the last is stamped 4 × 40000 = 160000.
            pts = pictures * kFrameUs;
            if (IsVclUnit(unit, bH265))
                ++pictures;
            const MEDIA_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>(unit.data()),
                                          static_cast<uint32_t>(unit.size()), static_cast<uint64_t>(pts), 0, 0};
            EXPECT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
        }
        EXPECT_EQ(pictures, kFrames);
        EndStream();
        return pts;
    }

    void EndStream()
    {
        // A packet with no data, zero length and the last field set to 1 is the end-of-stream
        // marker. It lets the decoder flush pictures it still holds.
        const MEDIA_VDEC_STREAM_S end{nullptr, 0, 0, 0, 1};
        EXPECT_EQ(HI_Media_Vdec_SendStream(0, &end), 0);
    }

    // Waits until the screen shows a new picture with time stamp `pts`.
    HOST_SCREEN_S Shown(int64_t pts)
    {
        HOST_SCREEN_S screen;
        bool shown = WaitFor(
            [&] {
                HOST_Media_ScreenGrab(0, &screen);
                // Matching the time stamp alone is not enough, because feeding the same stream
                // again ends at the same stamp. The picture counter must also pass the count from
                // the previous call, so a stale screen is never taken as new.
                return screen.s64Pts == pts && screen.u32Pictures > seen_;
            },
            20000);
        // Recorded even after a timeout, so the next call waits for a picture newer than whatever
        // is on screen now.
        seen_ = screen.u32Pictures;
        EXPECT_TRUE(shown) << "the screen shows " << screen.s64Pts << ", not " << pts;
        EXPECT_EQ(screen.u32Width, static_cast<uint32_t>(kOutW));
        EXPECT_EQ(screen.u32Height, static_cast<uint32_t>(kOutH));
        return screen;
    }

    std::string Scale() const
    {
        // Every reference is scaled bilinearly to the 1280 x 720 output. Crop and turn filters are
        // placed before it, each ending in a comma so ffmpeg chains them.
        return "scale=" + std::to_string(kOutW) + ":" + std::to_string(kOutH) + ":flags=bilinear";
    }

    TestRunRoot root;
    // Picture count last seen by Shown; it starts at 0 so the first picture counts as new.
    uint32_t seen_ = 0;
};

struct Codec {
    const char* kind;
    uint32_t codec;
    // Lets gtest print a parameter by its kind rather than as raw bytes.
    friend void PrintTo(const Codec& c, std::ostream* os) { *os << c.kind; }
};

class Stream : public Picture, public ::testing::WithParamInterface<Codec> {};

} // namespace

TEST_P(Stream, AppearsOnTheScreenAsFfmpegDecodesIt)
{
    const Codec& c = GetParam();
    std::string path = MakeTestStream(root, c.kind, kSrcW, kSrcH, kFrames);
    ASSERT_FALSE(path.empty());
    StartDisplay(c.codec);
    int64_t last = Feed(path, c.codec == MEDIA_VDEC_H265);
    HOST_SCREEN_S screen = Shown(last);
    std::vector<uint8_t> ref = FfmpegLastFrameRgb(path, Scale(), kOutW, kOutH);
    EXPECT_GE(PsnrDb(screen.rgb, ref), kMinPsnrDb);
    // All five pictures were decoded, and the end-of-stream packet left nothing queued.
    EXPECT_EQ(HOST_Media_VdecState(0).stStatus.u32DecodedFrames, static_cast<uint32_t>(kFrames));
    EXPECT_EQ(HI_Media_Vdec_GetLeftStreamFrames(0), 0u);

    // A person on a PC sees the same picture in the run root; the file is
    // renewed at most once a second, so it may show an earlier one first.
    std::string png = HOST_RecordPath("screen.png");
    auto png_shows_it = [&] {
        if (access(png.c_str(), R_OK) != 0 ||
            !RunFfmpeg({"-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", png + ".rgb"}))
            return false;
        std::string raw = ReadFileText(png + ".rgb");
        // The PNG is lossless, so anything above 90 dB means the same pixels as the grab. An
        // earlier picture scores far lower.
        return PsnrDb(screen.rgb, std::vector<uint8_t>(raw.begin(), raw.end())) > 90;
    };
    EXPECT_TRUE(WaitFor(png_shows_it, 20000)) << "screen.png shows the last picture";
}

INSTANTIATE_TEST_SUITE_P(Codecs, Stream,
                         ::testing::Values(Codec{"h264", MEDIA_VDEC_H264}, Codec{"h265", MEDIA_VDEC_H265}),
                         [](const auto& info) { return std::string(info.param.kind); });

TEST_F(Picture, JpegPictureIsShownWhole)
{
    std::string path = MakeTestStream(root, "jpeg", 640, 360, 1);
    ASSERT_FALSE(path.empty());
    StartDisplay(MEDIA_VDEC_JPEG);
    std::string file = ReadFileText(path);
    // The whole JPEG file goes in as one packet with an arbitrary stamp of 123000, which Shown
    // then looks for.
    const MEDIA_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>(file.data()), static_cast<uint32_t>(file.size()),
                                  123000, 0, 0};
    ASSERT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
    HOST_SCREEN_S screen = Shown(123000);
    EXPECT_GE(PsnrDb(screen.rgb, FfmpegLastFrameRgb(path, Scale(), kOutW, kOutH)), kMinPsnrDb);
}

TEST_F(Picture, VideoWallCropShowsItsTile)
{
    std::string path = MakeTestStream(root, "h264", kSrcW, kSrcH, kFrames);
    ASSERT_FALSE(path.empty());
    StartDisplay(MEDIA_VDEC_H264);
    // The bottom-right tile of a 2 x 2 wall.
    const MEDIA_VPSS_CROP_S tile{1, 500, 500, 500, 500};
    ASSERT_EQ(HI_Media_Vpss_SetCrop(0, &tile), 0);
    HOST_SCREEN_S screen = Shown(Feed(path, false));
    // The reference takes the 160 x 120 lower-right quarter of the 320 x 240 source, starting at x
    // = 160, y = 120, then scales it to the output.
    std::vector<uint8_t> ref = FfmpegLastFrameRgb(path, "crop=160:120:160:120," + Scale(), kOutW, kOutH);
    EXPECT_GE(PsnrDb(screen.rgb, ref), kMinPsnrDb);
    // A low score against the full-picture reference shows the crop really took effect, instead of
    // both matching a flat image.
    EXPECT_LT(PsnrDb(screen.rgb, FfmpegLastFrameRgb(path, Scale(), kOutW, kOutH)), 20) << "not the whole picture";
}

TEST_F(Picture, RotationTurnsThePicture)
{
    std::string path = MakeTestStream(root, "h264", kSrcW, kSrcH, kFrames);
    ASSERT_FALSE(path.empty());
    StartDisplay(MEDIA_VDEC_H264);
    struct Case {
        uint32_t mode;
        const char* filter;
    } cases[] = {{1, "transpose=clock,"}, {2, "hflip,vflip,"}, {3, "transpose=cclock,"}};
    for (const Case& c : cases) {
        ASSERT_EQ(HI_Media_Vdec_SetRotate(0, 0, c.mode), 0);
        // The reset lets the same stream be decoded again from its start under the new rotation.
        // Every pass ends at stamp 160000, so Shown relies on the picture counter to tell the
        // passes apart.
        ASSERT_EQ(HI_Media_Vdec_Reset(0), 0);
        HOST_SCREEN_S screen = Shown(Feed(path, false));
        std::vector<uint8_t> ref = FfmpegLastFrameRgb(path, c.filter + Scale(), kOutW, kOutH);
        EXPECT_GE(PsnrDb(screen.rgb, ref), kMinPsnrDb) << c.mode;
        // Clears the channel so the next mode's picture is not mistaken for this one.
        ASSERT_EQ(HI_Media_Vo_ClearChn(0, 0), 0);
    }
}

TEST_F(Picture, PauseFreezesAndClearEmptiesTheScreen)
{
    std::string path = MakeTestStream(root, "jpeg", kSrcW, kSrcH, 1);
    ASSERT_FALSE(path.empty());
    StartDisplay(MEDIA_VDEC_JPEG);
    std::string file = ReadFileText(path);
    auto send = [&](uint64_t pts) {
        const MEDIA_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>(file.data()), static_cast<uint32_t>(file.size()),
                                      pts, 0, 0};
        EXPECT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
    };
    send(1000);
    Shown(1000);

    ASSERT_EQ(HI_Media_VoPause(0, 0), 0);
    send(2000);
    // Waiting for the second decode proves the 2000 picture reached the pipeline. The screen still
    // holding 1000 therefore comes from the pause, not from slow decoding.
    ASSERT_TRUE(WaitFor([] { return HOST_Media_VdecState(0).stStatus.u32DecodedFrames == 2; }, 20000));
    HOST_SCREEN_S screen;
    HOST_Media_ScreenGrab(0, &screen);
    EXPECT_EQ(screen.s64Pts, 1000) << "the paused channel keeps its picture";
    ASSERT_EQ(HI_Media_VoResume(0, 0), 0);
    send(3000);
    Shown(3000);

    // The keep variant drops queued pictures but leaves the shown one on screen. Plain clearing
    // then leaves only the black background.
    ASSERT_EQ(HI_Media_Vo_ClearChnKeep(0, 0), 0);
    EXPECT_TRUE(HOST_Media_VoState(0).astChn[0].bShowing) << "the shown picture stays";
    ASSERT_EQ(HI_Media_Vo_ClearChn(0, 0), 0);
    HOST_Media_ScreenGrab(0, &screen);
    EXPECT_EQ(screen.rgb, std::vector<uint8_t>(screen.rgb.size(), 0)) << "black: the background colour";

    // A rebuild (stop and start) comes back black too.
    send(4000);
    Shown(4000);
    const MEDIA_VO_ATTR_S out{0, kSync, 48000, 1};
    ASSERT_EQ(HI_Media_Vo_Stop(0), 0);
    HOST_Media_ScreenGrab(0, &screen);
    // A stopped output has no screen, so the grab reports zero width.
    EXPECT_EQ(screen.u32Width, 0u) << "nothing while the output is off";
    ASSERT_EQ(HI_Media_Vo_Start(0, &out), 0);
    HOST_Media_ScreenGrab(0, &screen);
    EXPECT_EQ(screen.rgb, std::vector<uint8_t>(screen.rgb.size(), 0));
}

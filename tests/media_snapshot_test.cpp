// The JPEG snapshot encoder through the media layer: a picture decoded onto
// the screen is scaled by the snapshot group, encoded by the stand-in's JPEG
// encoder, handed to the snapshot callback and published as "/tmp/snap.jpg";
// the waits, refusals and failures of the way there; and the file's writer
// on its own.
#include "Media/jpeg_snap.h"
#include "Media/media_mpi.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "stream/snapshot.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The snapshot is square, so the decoded file must hold kSnap × kSnap × 3 = 240 × 240 × 3 = 172800
// RGB24 bytes.
constexpr int kSnap = 240;
// The screen grab must report this width, and "1280x720" built from both constants tells ffmpeg
// how to read the raw grab.
constexpr int kOutW = 1280; // output timing code 8
constexpr int kOutH = 720;

class Snapshot : public ::testing::Test {
  protected:
    // Each test starts with the snapshot flag cleared and this pipeline built, and TearDown resets
    // the media layer so channels, states and scripted failures do not carry into the next test.
    void SetUp() override
    {
        // Cleared before bring-up so a test can tell whether a save in this test set the flag to
        // 1.
        g_bSnapValid = 0;
        MediaBringUp();
        const MEDIA_VPSS_ATTR_S grp{1920, 1920, 0};
        // Each channel is created or started before any of the bind calls that follow name it.
        ASSERT_EQ(HI_Media_Vpss_Start(0, 1, &grp), 0);
        const MEDIA_VDEC_ATTR_S dec{MEDIA_VDEC_JPEG, 1920, 1200};
        ASSERT_EQ(HI_Media_Vdec_CreateChn(0, &dec), 0);
        ASSERT_EQ(HI_Media_Vpss_StartSnap(1, 1, &grp), 0);
        ASSERT_EQ(HI_Media_VEnc_CreateChn(0), 0);
        // With this callback an encoded picture reaches /tmp/snap.jpg; the third test shows that
        // without a callback no file appears.
        ASSERT_EQ(HI_MEDIA_Venc_RegisterNotify(MAIN_Media_SnapCallback), 0);
        ASSERT_EQ(HI_Media_Venc_BindVdec(0, 1, 0), 0);
        const MEDIA_VO_ATTR_S out{0, 8, 48000, 1};
        // The second field is the timing code that kOutW and kOutH describe.
        ASSERT_EQ(HI_Media_Vo_Start(0, &out), 0);
        ASSERT_EQ(HI_Media_VO_BindVpss(0, 0, 0, 0), 0);
        ASSERT_EQ(HI_Media_Vdec_BindVpss(0, 0), 0);
        // As the snapshot thread does for each picture it takes.
        ASSERT_EQ(HI_Media_Vdec_BindVpss(0, 1), 0);
        // A single 640 × 360 JPEG picture made under the run root, sent by FeedWhenAsked once the
        // encoder asks for a picture.
        picture_ = MakeTestStream(root, "jpeg", 640, 360, 1);
        ASSERT_FALSE(picture_.empty());
    }
    // Resets the media layer after every test, whatever its outcome.
    void TearDown() override { HOST_Media_Reset(); }

    // Sends the picture once the encoder has been asked for one, as a live
    // stream would deliver its next picture. A picture of an earlier request
    // still on its way through the decoder may answer the request first:
    // then nothing is sent.
    std::thread FeedWhenAsked(const std::atomic<bool>& bAnswered)
    {
        // bAnswered is captured by reference, so the caller must keep it alive until it joins the
        // thread, as SnapWithPicture does.
        return std::thread([this, &bAnswered] {
            // An ASSERT inside the thread only returns from the lambda; it fails the test after 20
            // s if neither the encoder starts receiving nor the caller marks the request answered.
            ASSERT_TRUE(WaitFor([&] { return HOST_Media_VencState(0).bReceiving != 0 || bAnswered; }, 20000));
            // Checked again because the wait may have ended through bAnswered alone, and then no
            // picture is sent.
            if (HOST_Media_VencState(0).bReceiving == 0)
                return;
            // The whole file goes to decoder 0 as one packet, with the packet's other fields zero.
            std::string jpeg = ReadFileText(picture_);
            const MEDIA_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>(jpeg.data()),
                                          static_cast<uint32_t>(jpeg.size()), 0, 0, 0};
            EXPECT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
        });
    }

    int SnapWithPicture()
    {
        std::atomic<bool> bAnswered{false};
        std::thread feeder = FeedWhenAsked(bAnswered);
        int s32Ret = HI_Media_SnapShot(0);
        // Set only after HI_Media_SnapShot returns, so the feeder stops waiting even when the
        // request failed or timed out without ever receiving.
        bAnswered = true;
        // Joined before returning so the thread never outlives bAnswered on this stack frame.
        feeder.join();
        return s32Ret;
    }

    // root is declared before log, so it is constructed first, as log's initializer needs.
    TestRunRoot root;
    LogCapture log{root};
    std::string picture_;
};

// lstat reports a link's own mode rather than its target's; on failure the path is reported and
// the zeroed mode returned.
mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

} // namespace

TEST_F(Snapshot, PublishesTheScreensPictureAsA240SquareJpeg)
{
    ASSERT_EQ(SnapWithPicture(), 0);
    EXPECT_EQ(g_bSnapValid.load(), 1);
    // The work file is gone, so the picture was published by renaming /tmp/snaptmp.jpg.
    EXPECT_FALSE(root.exists("/tmp/snaptmp.jpg")) << "published by rename";
    std::string snap = root.read("/tmp/snap.jpg");
    HOST_VENC_STATE_S venc = HOST_Media_VencState(0);
    ASSERT_FALSE(venc.lastJpeg.empty());
    // The published file matches the encoder's last JPEG byte for byte.
    EXPECT_EQ(snap, std::string(venc.lastJpeg.begin(), venc.lastJpeg.end())) << "both packs, each from its offset";
    mode_t mode = mode_of(root.path("/tmp/snap.jpg"));
    EXPECT_TRUE(S_ISREG(mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits in the comparison, so only a
    // plain 0644 passes.
    EXPECT_EQ(mode & 07777, 0644u) << "readable by all, written by the program alone";
    EXPECT_FALSE(venc.bReceiving) << "the request ends with the reception stopped";
    // Nothing taken or ready remains, so the stream was released back to the encoder.
    EXPECT_EQ(venc.u32Taken + venc.u32Ready, 0u) << "the picture went back";

    // ffmpeg reads it as a 240 x 240 picture of what the screen shows.
    HOST_SCREEN_S screen;
    // Waits up to 20 s for the screen to have shown at least one picture before grabbing it.
    ASSERT_TRUE(WaitFor([&] { return HOST_Media_ScreenGrab(0, &screen) == 0 && screen.u32Pictures > 0; }, 20000));
    ASSERT_EQ(screen.u32Width, static_cast<uint32_t>(kOutW));
    std::string shot = root.path("/tmp/snap.jpg");
    // ffmpeg decodes the snapshot to raw RGB24 next to the published file.
    ASSERT_TRUE(RunFfmpeg({"-i", shot, "-f", "rawvideo", "-pix_fmt", "rgb24", shot + ".rgb"}));
    std::string rgb = ReadFileText(shot + ".rgb");
    ASSERT_EQ(rgb.size(), static_cast<size_t>(kSnap * kSnap * 3));
    std::string screenRaw = root.dir() + "/screen.rgb";
    std::ofstream(screenRaw, std::ios::binary)
        .write(reinterpret_cast<const char*>(screen.rgb.data()), static_cast<std::streamsize>(screen.rgb.size()));
    std::string size = std::to_string(kOutW) + "x" + std::to_string(kOutH);
    // The raw grab is scaled bilinearly to 240 × 240 as the reference picture.
    ASSERT_TRUE(RunFfmpeg({"-f", "rawvideo", "-pix_fmt", "rgb24", "-s", size, "-i", screenRaw, "-vf",
                           "scale=240:240:flags=bilinear", "-f", "rawvideo", "-pix_fmt", "rgb24", screenRaw + ".240"}));
    std::string ref = ReadFileText(screenRaw + ".240");
    // A floor of 25 dB allows for the differences between the two scalers and for the JPEG loss.
    EXPECT_GE(PsnrDb(std::vector<uint8_t>(rgb.begin(), rgb.end()), std::vector<uint8_t>(ref.begin(), ref.end())), 25);
}

TEST_F(Snapshot, NoPictureTimesOutAndTheNextRequestResetsTheChannel)
{
    auto t0 = std::chrono::steady_clock::now();
    // No picture is fed, so the request waits and then gives up.
    EXPECT_EQ(HI_Media_SnapShot(0), -1);
    // The request took at least 1.9 s before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
    EXPECT_NE(log.Text().find("snap time out!\n"), std::string::npos);
    EXPECT_FALSE(root.exists("/tmp/snap.jpg"));
    EXPECT_EQ(g_bSnapValid.load(), 0);
    // After the time-out the encoder channel is still receiving.
    EXPECT_TRUE(HOST_Media_VencState(0).bReceiving) << "left receiving";

    log.Mark();
    EXPECT_EQ(HI_Media_SnapShot(0), -1);
    // The second request's start is refused with the same code a double start gets in
    // EncoderChannelOrderAndItsDescriptor, because the channel is still receiving.
    EXPECT_NE(log.Text().find("HI_MPI_VENC_StartRecvPic faild with0xa0088009!\n"), std::string::npos);
    HOST_VENC_STATE_S venc = HOST_Media_VencState(0);
    EXPECT_FALSE(venc.bReceiving) << "stopped";
    // That refusal stopped the channel and reset it once.
    EXPECT_EQ(venc.u32Resets, 1u) << "and reset";

    // After the reset the third request succeeds once a picture is fed.
    EXPECT_EQ(SnapWithPicture(), 0) << "the next request starts afresh";
    EXPECT_EQ(g_bSnapValid.load(), 1);
    EXPECT_TRUE(root.exists("/tmp/snap.jpg"));

    // The wrapper without a snapshot behind it does the same first steps.
    const MPI_VENC_RECV_PIC_PARAM_S one{1};
    // Starts reception directly so that the wrapper's next start meets an already receiving
    // channel.
    ASSERT_EQ(HI_MPI_VENC_StartRecvPicEx(0, &one), 0);
    // The first call returns the refusal code and leaves the channel stopped.
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_Venc_StartRecvOnce()), 0xA0088009u);
    EXPECT_FALSE(HOST_Media_VencState(0).bReceiving);
    // The second call starts from a stopped channel and succeeds.
    EXPECT_EQ(HI_Media_Venc_StartRecvOnce(), 0);
}

TEST_F(Snapshot, EachFailingStepIsLoggedAndLaterRequestsRecover)
{
    struct Case {
        const char* call;
        const char* line;
    } cases[] = {
        {"HI_MPI_VENC_GetFd", "HI_MPI_VENC_GetFd faild with0xa0088010!\n"},
        {"HI_MPI_VENC_Query", "HI_MPI_VENC_Query failed with 0xa0088010!\n"},
        {"HI_MPI_VENC_GetStream", "HI_MPI_VENC_GetStream failed with 0xa0088010!\n"},
        {"HI_MPI_VENC_GetStreamBufInfo", "HI_MPI_VENC_GetStreamBufInfo failed with 0xa0088010!\n"},
        {"HI_MPI_VENC_ReleaseStream", "HI_MPI_VENC_ReleaseStream failed with 0xa0088010!\n"},
        {"HI_MPI_VENC_StopRecvPic", "HI_MPI_VENC_StopRecvPic failed with 0xa0088010!\n"},
    };
    // Each case scripts a failure of one encoder call with 0xA0088010; the request fails and logs
    // that call's line.
    for (const Case& c : cases) {
        log.Mark();
        HOST_Media_FailCall(c.call, 0xA0088010);
        // HI_Media_SnapShot's -1 is returned, and the feeder is joined whether or not it sent a
        // picture.
        EXPECT_EQ(SnapWithPicture(), -1) << c.call;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.call << ": " << log.Text();
        // The next request finds the channel receiving, stops and resets it.
        EXPECT_EQ(HI_Media_SnapShot(0), -1) << c.call;
    }
    // After every case a fed request succeeds again.
    EXPECT_EQ(SnapWithPicture(), 0);

    // Without a callback the picture is taken, given back and not kept.
    ASSERT_EQ(HI_MEDIA_Venc_RegisterNotify(nullptr), 0);
    // Removed so that the check below can tell that nothing new was written.
    ASSERT_EQ(unlink(root.path("/tmp/snap.jpg").c_str()), 0);
    uint32_t encoded = HOST_Media_VencState(0).u32Encoded;
    EXPECT_EQ(SnapWithPicture(), 0);
    HOST_VENC_STATE_S venc = HOST_Media_VencState(0);
    // The picture was still encoded once more, and with nothing taken or ready it was released.
    EXPECT_EQ(venc.u32Encoded, encoded + 1);
    EXPECT_EQ(venc.u32Taken + venc.u32Ready, 0u);
    EXPECT_FALSE(root.exists("/tmp/snap.jpg"));

    // A callback's failure is only logged.
    ASSERT_EQ(HI_MEDIA_Venc_RegisterNotify([](int32_t, VENC_STREAM_S*) { return -1; }), 0);
    log.Mark();
    // The request still returns 0 although the callback failed.
    EXPECT_EQ(SnapWithPicture(), 0);
    EXPECT_NE(log.Text().find("VENCStreamCallBack failed!\n"), std::string::npos);
}

TEST_F(Snapshot, EncoderChannelOrderAndItsDescriptor)
{
    // SetUp already created channel 0, so this second create is refused with 0xA0088004 and
    // logged.
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_VEnc_CreateChn(0)), 0xA0088004u);
    EXPECT_NE(log.Text().find("HI_MPI_VENC_CreateChn [0] faild with 0xa0088004!\n"), std::string::npos);
    HOST_VENC_STATE_S venc = HOST_Media_VencState(0);
    EXPECT_EQ(venc.stAttr.enType, 26u);
    const MPI_VENC_ATTR_JPEG_S& j = venc.stAttr.stJpeg;
    // The channel's JPEG attributes are compared field by field, in declaration order.
    EXPECT_EQ(std::vector<uint32_t>({j.u32MaxPicWidth, j.u32MaxPicHeight, j.u32BufSize, j.u32Word3, j.u32PicWidth,
                                     j.u32PicHeight, j.u32Word6}),
              std::vector<uint32_t>({240, 240, 115200, 1, 240, 240, 0}));

    // The descriptor works with select() as well as poll(): readable exactly
    // while a picture waits.
    int fd = HI_MPI_VENC_GetFd(0);
    ASSERT_GE(fd, 0);
    // FD_SET on a descriptor at or above FD_SETSIZE is undefined, so the bound is asserted before
    // the lambda uses it.
    ASSERT_LT(fd, FD_SETSIZE);
    auto readable = [fd](int ms) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // Milliseconds become seconds and microseconds, for example 20000 gives {20, 0} and 1500
        // gives {1, 500000}.
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        // select returns the number of ready descriptors, so 1 with fd still in the set means fd
        // alone is readable.
        return select(fd + 1, &set, nullptr, nullptr, &tv) == 1 && FD_ISSET(fd, &set);
    };
    // A zero timeout polls once: nothing is readable before any reception starts.
    EXPECT_FALSE(readable(0));
    const MPI_VENC_RECV_PIC_PARAM_S one{1};
    ASSERT_EQ(HI_MPI_VENC_StartRecvPicEx(0, &one), 0);
    // A second start on a receiving channel is refused with 0xA0088009.
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VENC_StartRecvPicEx(0, &one)), 0xA0088009u);
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VENC_ResetChn(0)), 0xA0088009u) << "not while receiving";
    // bNever stays false, so the feeder waits only for reception, which is already on, then sends
    // the picture and ends.
    const std::atomic<bool> bNever{false};
    std::thread feeder = FeedWhenAsked(bNever);
    feeder.join();
    // Becomes readable once the picture has been encoded, within 20 s.
    EXPECT_TRUE(readable(20000));
    MPI_VENC_CHN_STAT_S stat{};
    ASSERT_EQ(HI_MPI_VENC_Query(0, &stat), 0);
    // One frame waits, in two packs.
    EXPECT_EQ(stat.u32CurPacks, 2u);
    EXPECT_EQ(stat.u32LeftStreamFrames, 1u);

    MPI_VENC_PACK_S packs[2];
    VENC_STREAM_S stream{packs, 1, 0};
    // u32PackCount gives room for one pack, fewer than the two waiting, so the read is refused
    // with 0xA0088003.
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VENC_GetStream(0, &stream, 0)), 0xA0088003u) << "room for one pack only";
    stream.u32PackCount = 2;
    ASSERT_EQ(HI_MPI_VENC_GetStream(0, &stream, 0), 0);
    EXPECT_FALSE(readable(0)) << "nothing more waits";
    // Both packs share one buffer, the second starting where the first ends.
    EXPECT_EQ(packs[1].pu8Addr, packs[0].pu8Addr);
    EXPECT_EQ(packs[1].u32Offset, packs[0].u32Len) << "the scan follows the header";
    // A read with nothing waiting is refused with 0xA008800E.
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VENC_GetStream(0, &stream, 0)), 0xA008800Eu) << "empty";
    VENC_STREAM_S other = stream;
    other.u32Seq += 1;
    // A release whose u32Seq differs from the read stream is refused.
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VENC_ReleaseStream(0, &other)), 0xA0088003u);
    EXPECT_EQ(HI_MPI_VENC_ReleaseStream(0, &stream), 0);
    EXPECT_EQ(HI_MPI_VENC_StopRecvPic(0), 0);
    // With the stream released and reception stopped, the channel can be destroyed.
    EXPECT_EQ(HI_MPI_VENC_DestroyChn(0), 0);
    // Once destroyed, the channel has no descriptor and GetFd returns 0xA0088005.
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VENC_GetFd(0)), 0xA0088005u);
}

// ---- the file's writer on its own ----

namespace {

// One picture of two packs: the header, and the whole file with the
// header's length as its offset, as the encoder gives them.
struct TwoPacks {
    // packs and stream point into this object's own members, so a copy would still point at the
    // original's buffer and packs.
    explicit TwoPacks(std::string text) : bytes(std::move(text))
    {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        // The header pack covers the first 6 bytes, for example "HEADER" of
        // "HEADER-and-the-scan-data".
        packs[0] = MPI_VENC_PACK_S{p, 6, 0, 0};
        // For the 24-byte text this pack has length 24 and offset 6, so the writer adds the 18
        // bytes from offset 6 and the file equals the text.
        packs[1] = MPI_VENC_PACK_S{p, static_cast<uint32_t>(bytes.size()), 6, 0};
    }
    std::string bytes;
    MPI_VENC_PACK_S packs[2];
    VENC_STREAM_S stream{packs, 2, 0};
};

} // namespace

TEST_F(Snapshot, SaveReplacesThePublishedFileOnlyWhenTheNewOneIsWhole)
{
    TwoPacks pic("HEADER-and-the-scan-data");
    ASSERT_EQ(MAIN_Snap_SaveJpeg(&pic.stream), 0);
    // The first save publishes the whole text and marks the snapshot valid.
    EXPECT_EQ(root.read("/tmp/snap.jpg"), pic.bytes);
    EXPECT_EQ(g_bSnapValid.load(), 1);

    TestFolder outside;
    std::string victim = outside.path("victim");
    // The victim lies outside the run root, so a link at the work file must not let the write
    // reach it.
    std::ofstream(victim) << "outside";
    struct Case {
        const char* what;
        void (*prepare)(const TestRunRoot&, const std::string& victim);
        const char* line;
    } cases[] = {
        {"a folder at the work file",
         [](const TestRunRoot& r, const std::string&) {
             // A folder at the work file's name makes the open fail.
             ASSERT_EQ(mkdir(r.path("/tmp/snaptmp.jpg").c_str(), 0755), 0);
         },
         "open /tmp/snaptmp.jpg fail\n"},
        {"a link at the work file",
         [](const TestRunRoot& r, const std::string& v) {
             // A link at the work file's name, pointing to the victim, must also make the open
             // fail.
             ASSERT_EQ(symlink(v.c_str(), r.path("/tmp/snaptmp.jpg").c_str()), 0);
         },
         "open /tmp/snaptmp.jpg fail\n"},
        {"a disk that fills up",
         [](const TestRunRoot&, const std::string&) {
             // With SIGXFSZ ignored, a write past the file-size limit fails with an error instead
             // of ending the process.
             signal(SIGXFSZ, SIG_IGN);
             rlimit lim{};
             getrlimit(RLIMIT_FSIZE, &lim);
             // The 4096-byte soft limit lies well below the 65536-byte picture, so the write is
             // cut short.
             lim.rlim_cur = 4096;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
         },
         nullptr},
    };
    TwoPacks big(std::string(65536, 'x'));
    for (const Case& c : cases) {
        // Cleared each time so every case shows that a failed save leaves the flag at 0.
        g_bSnapValid = 0;
        c.prepare(root, victim);
        log.Mark();
        EXPECT_EQ(MAIN_Snap_SaveJpeg(&big.stream), -1) << c.what;
        // The hard maximum is restored right after the save so the checks that follow can read and
        // write files again.
        rlimit lim{};
        getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_FSIZE, &lim);
        // The full-disk case has no log line to look for.
        if (c.line != nullptr) {
            EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.what;
        }
        // The first picture stays published whichever step failed.
        EXPECT_EQ(root.read("/tmp/snap.jpg"), pic.bytes) << c.what << ": the published picture stays";
        EXPECT_EQ(g_bSnapValid.load(), 0) << c.what;
        EXPECT_EQ(ReadFileText(victim), "outside") << c.what;
        std::string tmp = root.path("/tmp/snaptmp.jpg");
        // rmdir clears the folder case, and unlink clears a link or a partial work file.
        if (rmdir(tmp.c_str()) != 0)
            unlink(tmp.c_str());
    }

    // A folder in the published file's place: the rename fails.
    ASSERT_EQ(unlink(root.path("/tmp/snap.jpg").c_str()), 0);
    ASSERT_EQ(mkdir(root.path("/tmp/snap.jpg").c_str(), 0755), 0);
    // The folder is left non-empty so that renaming the work file over it fails.
    root.write("/tmp/snap.jpg/keep", "x");
    log.Mark();
    EXPECT_EQ(MAIN_Snap_SaveJpeg(&pic.stream), -1);
    EXPECT_NE(log.Text().find("rename fail\n"), std::string::npos);
    EXPECT_EQ(g_bSnapValid.load(), 0);
}

TEST_F(Snapshot, SaveWaitsForAReaderHoldingTheMutex)
{
    TwoPacks old("HEADER-old");
    ASSERT_EQ(MAIN_Snap_SaveJpeg(&old.stream), 0);
    TwoPacks next("HEADER-the-next-picture");
    std::thread writer;
    {
        // Holding g_SnapMutex as a reader would makes the writer finish the work file and then
        // wait for the lock.
        std::lock_guard<MAIN_RankedMutex> reading(g_SnapMutex);
        writer = std::thread([&] { EXPECT_EQ(MAIN_Snap_SaveJpeg(&next.stream), 0); });
        // The work file is written before the writer waits for the lock.
        ASSERT_TRUE(WaitFor([&] { return root.read("/tmp/snaptmp.jpg") == next.bytes; }, 20000));
        EXPECT_EQ(root.read("/tmp/snap.jpg"), old.bytes) << "the reader still sees the old picture";
    }
    // Once the lock is released, the writer publishes by rename and returns 0.
    writer.join();
    EXPECT_EQ(root.read("/tmp/snap.jpg"), next.bytes);
    EXPECT_FALSE(root.exists("/tmp/snaptmp.jpg"));
}

// The media layer over the platform stand-in: bring-up and pools, decoder
// channels and binds, processing groups, the output and its timings, and the
// stand-in's errors for calls made in a wrong order.
#include "Media/media_mpi.h"
#include "platform/media/host_media.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Checks the media layer against the platform model. It covers bring-up of pools and system,
// decoder channels and stream sending, binds, processing groups with pre-scale and crop, the
// timing-code table, and output start and stop, including a user timing that writes a register
// through /dev/mem. Tests read return values, state through the HOST_Media_*State accessors and
// the captured log; HOST_Media_FailCall arms a failure of a named platform call. err spells
// expected codes from module and error number through MPI_ERR_CODE. TearDown resets the model
// after each test. The last test calls the platform directly in wrong orders.
constexpr uint32_t err(uint32_t mod, uint32_t e)
{
    return MPI_ERR_CODE(mod, e);
}

class MediaLayer : public ::testing::Test {
  protected:
    void TearDown() override { HOST_Media_Reset(); }
    // This reads the 4 bytes at byte offset `addr` of the root's /dev/mem file. It is how the test
    // sees register writes, such as the one at 0x1204000C.
    uint32_t reg(uint32_t addr) const
    {
        uint32_t v = 0;
        int fd = open(root.path("/dev/mem").c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, sizeof v, addr), static_cast<ssize_t>(sizeof v));
        close(fd);
        return v;
    }

    TestRunRoot root;
    LogCapture log{root};
};

} // namespace

TEST_F(MediaLayer, BringUpConfiguresPoolsThenSystem)
{
    const MEDIA_VB_TABLE_S common{2, {{4608000, 1}, {115200, 1}}};
    // The common table goes through HI_Media_Init, and the decoder's private pools go through
    // HI_Media_vdecInit afterwards.
    ASSERT_EQ(HI_Media_Init(&common), 0);
    const MEDIA_VB_TABLE_S vdec{2, {{3516672, 8}, {153600, 4}}};
    EXPECT_EQ(HI_Media_vdecInit(&vdec), 0);
    HOST_VB_STATE_S st = HOST_Media_VbState();
    EXPECT_TRUE(st.bVbInit && st.bSysInit);
    EXPECT_EQ(st.stSysConf.u32AlignWidth, 16u);
    EXPECT_EQ(st.stConf.u32PoolCnt, 2u);
    EXPECT_EQ(st.stConf.astPool[0].u32BlkSize, 4608000u);
    EXPECT_EQ(st.stConf.astPool[1].u32BlkCnt, 1u);
    EXPECT_EQ(st.stConf.astPool[2].u32BlkSize, 0u) << "entries past the count stay zero";
    EXPECT_TRUE(st.abModInit[MPI_VB_USER_VDEC]);
    EXPECT_EQ(st.astModConf[MPI_VB_USER_VDEC].astPool[0].u32BlkCnt, 8u);

    // A second bring-up releases the first: its units go, the pools are new.
    const MEDIA_VDEC_ATTR_S attr{MEDIA_VDEC_H264, 1920, 1200};
    // The channel created here shows that the next bring-up destroys units made under the first
    // one.
    ASSERT_EQ(HI_Media_Vdec_CreateChn(0, &attr), 0);
    const MEDIA_VB_TABLE_S empty{0, {}};
    ASSERT_EQ(HI_Media_Init(&empty), 0) << "a table with no pools is passed on as such";
    EXPECT_FALSE(HOST_Media_VdecState(0).bExists);
    st = HOST_Media_VbState();
    EXPECT_EQ(st.stConf.u32PoolCnt, 0u);
    EXPECT_FALSE(st.abModInit[MPI_VB_USER_VDEC]) << "the decoder's pools went with the first bring-up";

    // The platform refuses a private table without pools; the caller hears 0.
    EXPECT_EQ(HI_Media_vdecInit(&empty), 0);
    // The call above still returned 0 even though the platform kept no decoder pools. Only the
    // later channel creation shows the missing pools, with ENOBUF.
    EXPECT_FALSE(HOST_Media_VbState().abModInit[MPI_VB_USER_VDEC]);
    EXPECT_EQ(HI_Media_Vdec_CreateChn(0, &attr), static_cast<int>(err(MPI_MOD_VDEC, MPI_ENOBUF)))
        << "no decoder channel without the decoder's pools";
}

TEST_F(MediaLayer, PoolTableAboveSixteenIsClamped)
{
    MEDIA_VB_TABLE_S big{20, {}};
    for (MEDIA_VB_POOL_S& p : big.astPool)
        p = {1024, 2};
    ASSERT_EQ(HI_Media_Init(&big), 0);
    // A count of 20 is cut to 16, and those 16 pools are configured.
    EXPECT_EQ(HOST_Media_VbState().stConf.u32PoolCnt, 16u);
}

TEST_F(MediaLayer, BringUpFailuresAreLoggedAndEndIt)
{
    // A null table is refused. The system step then logs -1 printed as 0xffffffff.
    EXPECT_EQ(HI_Media_Init(nullptr), -1);
    EXPECT_NE(log.Text().find("input parameter is null, it is invaild!\n"), std::string::npos);
    EXPECT_NE(log.Text().find("Media_Sys_Init failed with 0xffffffff!\n"), std::string::npos);

    struct Case {
        const char* call;
        const char* line;
    } cases[] = {{"HI_MPI_VB_SetConf", "HI_MPI_VB_SetConf failed!\n"},
                 {"HI_MPI_VB_Init", "HI_MPI_VB_Init failed!\n"},
                 {"HI_MPI_SYS_SetConf", "HI_MPI_SYS_SetConf failed\n"},
                 {"HI_MPI_SYS_Init", "HI_MPI_SYS_Init failed!\n"}};
    const MEDIA_VB_TABLE_S common{1, {{4096, 1}}};
    for (const Case& c : cases) {
        log.Mark();
        // Each of the four bring-up calls is made to fail in turn. Each failure ends the bring-up
        // with -1 and leaves the system uninitialised.
        HOST_Media_FailCall(c.call, 0xA0018003);
        EXPECT_EQ(HI_Media_Init(&common), -1) << c.call;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.call;
        EXPECT_FALSE(HOST_Media_VbState().bSysInit) << c.call;
    }
    // After every failure mode, a normal bring-up still succeeds, so a failed attempt leaves
    // nothing behind that blocks it.
    EXPECT_EQ(HI_Media_Init(&common), 0) << "a clean bring-up after the failures";
}

TEST_F(MediaLayer, DecoderChannelAttributesPerCodec)
{
    MediaBringUp();
    struct Case {
        uint32_t codec;
        uint32_t payload;
        uint32_t words[3];
    } cases[] = {{MEDIA_VDEC_H264, 96, {2, 1, 0}}, {MEDIA_VDEC_H265, 265, {2, 1, 1}}, {MEDIA_VDEC_JPEG, 26, {1, 1, 0}}};
    for (const Case& c : cases) {
        const MEDIA_VDEC_ATTR_S attr{c.codec, 1920, 1200};
        ASSERT_EQ(HI_Media_Vdec_CreateChn(3, &attr), 0);
        HOST_VDEC_STATE_S st = HOST_Media_VdecState(3);
        EXPECT_EQ(st.stAttr.enType, c.payload);
        EXPECT_EQ(st.stAttr.u32BufSize, 4608000u);
        EXPECT_EQ(st.stAttr.u32Word2, 1u);
        EXPECT_EQ(st.stAttr.u32PicWidth, 1920u);
        EXPECT_EQ(st.stAttr.u32PicHeight, 1200u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(st.stAttr.au32TypeWords[i], c.words[i]) << c.codec << " word " << 5 + i;
        EXPECT_EQ(st.u32DisplayMode, 1u);
        EXPECT_TRUE(st.bReceiving);
        // Destroying the channel at the end of each case lets the next case reuse index 3.
        EXPECT_EQ(HI_Media_Vdec_DestroyChn(3), 0);
        EXPECT_FALSE(HOST_Media_VdecState(3).bExists);
    }
}

TEST_F(MediaLayer, DecoderChannelsThatExistOrNot)
{
    MediaBringUp();
    const MEDIA_VDEC_ATTR_S bad{3, 1920, 1200};
    // Codec value 3 is not in the layer's list, so nothing is created.
    EXPECT_EQ(HI_Media_Vdec_CreateChn(1, &bad), -1);
    EXPECT_NE(log.Text().find("err type \n"), std::string::npos);
    EXPECT_FALSE(HOST_Media_VdecState(1).bExists);

    EXPECT_EQ(HI_Media_Vdec_CheckChn(1), -1) << "absent";
    const MEDIA_VDEC_ATTR_S jpeg{MEDIA_VDEC_JPEG, 1920, 1200};
    ASSERT_EQ(HI_Media_Vdec_CreateChn(1, &jpeg), 0);
    EXPECT_EQ(HI_Media_Vdec_CheckChn(1), 0);
    log.Mark();
    // Creating a channel that already exists returns the platform's code instead of -1, and the
    // code is logged.
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_Vdec_CreateChn(1, &jpeg)), 0xA0058004u) << "exists";
    EXPECT_NE(log.Text().find("HI_MPI_VDEC_CreateChn failed errno 0xa0058004 \n"), std::string::npos);

    HOST_Media_FailCall("HI_MPI_VDEC_Query", 0xA0058010);
    // CheckChn returns -1 only when the channel does not exist. Any other failed query counts as
    // present.
    EXPECT_EQ(HI_Media_Vdec_CheckChn(7), 0) << "any other failure counts as present";

    EXPECT_EQ(HI_Media_Vdec_DestroyChn(1), 0);
    log.Mark();
    // Both the stop and the destroy fail on the absent channel and are logged, but the result is
    // still 0.
    EXPECT_EQ(HI_Media_Vdec_DestroyChn(1), 0) << "destroying an absent channel still gives 0";
    std::string text = log.Text();
    EXPECT_NE(text.find("HI_MPI_VDEC_StopRecvStream failed errno 0xa0058005 \n"), std::string::npos);
    EXPECT_NE(text.find("HI_MPI_VDEC_DestroyChn failed errno 0xa0058005 \n"), std::string::npos);

    // A start that fails leaves the channel made but not receiving.
    HOST_Media_FailCall("HI_MPI_VDEC_StartRecvStream", 0xA0058010);
    // The returned value is the start's code. The channel remains created but is not receiving.
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_Vdec_CreateChn(2, &jpeg)), 0xA0058010u);
    EXPECT_TRUE(HOST_Media_VdecState(2).bExists);
    EXPECT_FALSE(HOST_Media_VdecState(2).bReceiving);
}

TEST_F(MediaLayer, ResetsAndTheLoggedForm)
{
    MediaBringUp();
    const MEDIA_VDEC_ATTR_S attr{MEDIA_VDEC_H264, 1920, 1200};
    ASSERT_EQ(HI_Media_Vdec_CreateChn(0, &attr), 0);
    // Both reset forms count one platform reset each, and the channel is receiving again
    // afterwards.
    EXPECT_EQ(HI_Media_Vdec_ResetChn(0), 0);
    EXPECT_EQ(HI_Media_Vdec_Reset(0), 0);
    EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, 2u);
    EXPECT_TRUE(HOST_Media_VdecState(0).bReceiving);

    // Each step runs whatever the one before gave; the result is the restart's.
    log.Mark();
    HOST_Media_FailCall("HI_MPI_VDEC_StopRecvStream", 0xA0058010);
    // Reset runs stop, reset and start without checking the steps in between. With the stop
    // failing, the platform refuses the reset of a channel that is still receiving, as the last
    // test shows. The reset count stays at 2.
    EXPECT_EQ(HI_Media_Vdec_Reset(0), 0) << "the restart succeeded, though the channel did not stop to reset";
    std::string text = log.Text();
    EXPECT_NE(text.find("HI_MPI_VDEC_StopRecvStream failed errno 0xa0058010 \n"), std::string::npos);
    EXPECT_NE(text.find("HI_MPI_VDEC_ResetChn failed errno 0xa0058009 \n"), std::string::npos);
    EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, 2u);

    log.Mark();
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_Vdec_Reset(9)), 0xA0058005u);
    // The silent form returns 0 for an absent channel and logs nothing. Only one copy of the line,
    // the one from Reset(9), is in the log.
    EXPECT_EQ(HI_Media_Vdec_ResetChn(9), 0);
    EXPECT_EQ(log.Text().find("HI_MPI_VDEC_ResetChn failed errno 0xa0058005 \n"),
              log.Text().rfind("HI_MPI_VDEC_ResetChn failed errno 0xa0058005 \n"))
        << "the silent form logs nothing";

    EXPECT_EQ(HI_Media_VDEC_StopRecvStream(0), 0);
    EXPECT_FALSE(HOST_Media_VdecState(0).bReceiving);
    EXPECT_EQ(HI_Media_VDEC_StartRecvStream(0), 0);
    EXPECT_TRUE(HOST_Media_VdecState(0).bReceiving);
    log.Mark();
    // The stop's failure is logged with the caller's name, but 0 is returned.
    EXPECT_EQ(HI_Media_VDEC_StopRecvStream(9), 0);
    EXPECT_NE(log.Text().find("HI_Media_VDEC_StopRecvStream: HI_MPI_VDEC_StopRecvStream failed errno 0xa0058005 \n"),
              std::string::npos);
}

TEST_F(MediaLayer, FullStreamBufferRefusesAtOnceAndQueryCountsWhatWaits)
{
    MediaBringUp();
    // The buffer is 64 * 64 * 2 = 8192 bytes. With the channel held, eight 1000-byte units (8000
    // bytes) fit and a ninth does not.
    const MEDIA_VDEC_ATTR_S attr{MEDIA_VDEC_H264, 64, 64}; // an 8192-byte stream buffer
    ASSERT_EQ(HI_Media_Vdec_CreateChn(0, &attr), 0);
    HOST_Media_VdecHold(0, true);
    std::vector<uint8_t> unit(1000, 0x55);
    unit[0] = unit[1] = unit[2] = 0;
    unit[3] = 1;
    MEDIA_VDEC_STREAM_S pkt{unit.data(), static_cast<uint32_t>(unit.size()), 0, 0, 0};
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
    EXPECT_EQ(HI_Media_Vdec_GetLeftStreamFrames(0), 8u);

    MPI_VDEC_STREAM_S raw{unit.data(), 1000, 0, 0, 0};
    // The raw call returns the buffer-full code, both at once and after a 20 ms wait.
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VDEC_SendStream(0, &raw, 0)), err(MPI_MOD_VDEC, MPI_EBUF_FULL));
    EXPECT_EQ(static_cast<uint32_t>(HI_MPI_VDEC_SendStream(0, &raw, 20)), err(MPI_MOD_VDEC, MPI_EBUF_FULL))
        << "a time-out waits for room, then gives up";
    log.Mark();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0) << "refused, yet 0";
    std::string text = log.Text();
    size_t first = text.find("HI_MPI_VDEC_SendStream failed errno 0xa005800f \n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("HI_MPI_VDEC_SendStream failed", first + 1), std::string::npos)
        << "a burst of refusals is logged once";
    EXPECT_EQ(HOST_Media_VdecState(0).stStatus.u32RecvFrames, 8u);

    EXPECT_EQ(HI_Media_Vdec_Reset(0), 0);
    EXPECT_EQ(HI_Media_Vdec_GetLeftStreamFrames(0), 0u) << "a reset empties the buffer";
    HOST_Media_VdecHold(0, false);
    ASSERT_EQ(HI_Media_Vdec_SendStream(0, &pkt), 0);
    // With the hold released, the platform consumes the unit within the 10 s limit.
    EXPECT_TRUE(WaitFor([] { return HI_Media_Vdec_GetLeftStreamFrames(0) == 0; }, 10000));
    EXPECT_EQ(HI_Media_Vdec_GetLeftStreamFrames(5), 0u) << "no channel, nothing waits";
}

TEST_F(MediaLayer, BindsNameTheirEndsAndFailWithMinusOne)
{
    MediaBringUp();
    // Decoder 0 becomes the source of group 1, and the bind record names the ends by module and
    // channel.
    ASSERT_EQ(HI_Media_Vdec_BindVpss(0, 1), 0);
    MPI_BIND_CHN_S src{};
    ASSERT_TRUE(HOST_Media_BindSource(MPI_BIND_CHN_S{MPI_MOD_VPSS, 1, 0}, &src));
    EXPECT_EQ(src.enModId, MPI_MOD_VDEC);
    EXPECT_EQ(src.s32ChnId, 0);

    log.Mark();
    // The group already has a source, so decoder 1 is refused. Unbinding a pair that was never
    // bound is refused too. Both return -1 and log the platform code.
    EXPECT_EQ(HI_Media_Vdec_BindVpss(1, 1), -1) << "a group takes one source";
    EXPECT_NE(log.Text().find("HI_MPI_SYS_Bind failed with 0xa0028004!\n"), std::string::npos);
    EXPECT_EQ(HI_Media_Vdec_UnBindVpss(1, 1), -1);
    EXPECT_NE(log.Text().find("HI_MPI_SYS_UnBind failed with 0xa0028005!\n"), std::string::npos);

    log.Mark();
    // These calls only log: the source found for the group and an unbind line whose number depends
    // on the arguments.
    HI_Media_Get_Vdec_BindVpss(5, 1);
    EXPECT_NE(log.Text().find("stSrcChnOut.enModId 5,stSrcChnOut.s32DevId 0,stSrcChnOut.s32ChnId 0\n"),
              std::string::npos);
    EXPECT_NE(log.Text().find("[HI_Media_Get_Vdec_BindVpss]unbind,2\n"), std::string::npos);
    log.Mark();
    HI_Media_Get_Vdec_BindVpss(0, 3);
    EXPECT_NE(log.Text().find("[HI_Media_Get_Vdec_BindVpss]unbind,1\n"), std::string::npos);

    EXPECT_EQ(HI_Media_Vdec_UnBindVpss(0, 1), 0);
    EXPECT_FALSE(HOST_Media_BindSource(MPI_BIND_CHN_S{MPI_MOD_VPSS, 1, 0}, &src));

    // Group 1 becomes the source of encoder 0, with the group number in the device field.
    EXPECT_EQ(HI_Media_Venc_BindVdec(0, 1, 0), 0);
    ASSERT_TRUE(HOST_Media_BindSource(MPI_BIND_CHN_S{MPI_MOD_VENC, 0, 0}, &src));
    EXPECT_EQ(src.enModId, MPI_MOD_VPSS);
    EXPECT_EQ(src.s32DevId, 1);
    log.Mark();
    // Encoder 0 already has a source, so the decoder bind is refused. The log line carries only
    // the code.
    EXPECT_EQ(HI_Media_Vdec_BindVenc(0, 0), -1);
    EXPECT_NE(log.Text().find("]: failed with 0xa0028004!\n"), std::string::npos);
    EXPECT_EQ(HI_Media_Vdec_BindVo(2, 0, 1), 0);
    EXPECT_EQ(HI_Media_Vdec_UnBindVo(2, 0, 1), 0);
}

TEST_F(MediaLayer, ProcessingGroupsAndTheirChannels)
{
    MediaBringUp();
    const MEDIA_VPSS_ATTR_S attr{1920, 1920, 0};
    ASSERT_EQ(HI_Media_Vpss_Start(0, 1, &attr), 0);
    // The snapshot group's channel 0 gets mode 1 and a fixed 240 x 240 size, whatever the
    // attributes give.
    ASSERT_EQ(HI_Media_Vpss_StartSnap(1, 1, &attr), 0);
    HOST_VPSS_STATE_S disp = HOST_Media_VpssState(0);
    EXPECT_TRUE(disp.bStarted);
    EXPECT_EQ(disp.stAttr.enPixFmt, 23u);
    EXPECT_TRUE(disp.astChn[0].bEnabled);
    EXPECT_EQ(disp.astChn[0].stMode.enChnMode, 0u);
    EXPECT_EQ(disp.astChn[0].stMode.u32Width, 1920u);
    EXPECT_EQ(disp.astChn[0].stMode.u32Height, 1920u);
    EXPECT_EQ(disp.astChn[0].stMode.enPixelFormat, 23u);
    EXPECT_FALSE(disp.astChn[1].bEnabled);
    HOST_VPSS_STATE_S snap = HOST_Media_VpssState(1);
    EXPECT_EQ(snap.astChn[0].stMode.enChnMode, 1u);
    EXPECT_EQ(snap.astChn[0].stMode.u32Width, 240u);
    EXPECT_EQ(snap.astChn[0].stMode.u32Height, 240u);

    // Format 0 gives pixel format 23 and format 1 gives 22, for both the group and its channels.
    const MEDIA_VPSS_ATTR_S yuv422{1920, 1920, 1};
    ASSERT_EQ(HI_Media_Vpss_Start(2, 2, &yuv422), 0);
    EXPECT_EQ(HOST_Media_VpssState(2).stAttr.enPixFmt, 22u);
    EXPECT_EQ(HOST_Media_VpssState(2).astChn[1].stMode.enPixelFormat, 22u);

    // A count of zero starts the group and enables none of its channels.
    ASSERT_EQ(HI_Media_Vpss_Start(3, 0, &attr), 0) << "no channels";
    EXPECT_TRUE(HOST_Media_VpssState(3).bStarted);
    EXPECT_FALSE(HOST_Media_VpssState(3).astChn[0].bEnabled);

    log.Mark();
    // Creating an existing group fails twice: the platform code is logged, and then the wrapper's
    // -1 is logged.
    EXPECT_EQ(HI_Media_Vpss_Start(3, 1, &attr), -1) << "the group exists";
    EXPECT_NE(log.Text().find("HI_MPI_VPSS_CreateGrp failed with 0xa0078004!\n"), std::string::npos);
    EXPECT_NE(log.Text().find("Media_Vpss_CreateGrp failed with 0xffffffff\n"), std::string::npos);

    // A failed read returns the platform's code, without a line.
    struct Read {
        const char* call;
        int32_t grp;
    } reads[] = {{"HI_MPI_VPSS_GetChnAttr", 5}, {"HI_MPI_VPSS_GetChnMode", 6}};
    for (const Read& r : reads) {
        log.Mark();
        HOST_Media_FailCall(r.call, 0xA0078010);
        // A failed channel read ends the start with the platform's code and writes no log line.
        EXPECT_EQ(static_cast<uint32_t>(HI_Media_Vpss_Start(r.grp, 1, &attr)), 0xA0078010u);
        EXPECT_EQ(log.Text(), "") << r.call;
    }
    HOST_Media_FailCall("HI_MPI_VPSS_EnableChn", 0xA0078010);
    EXPECT_EQ(HI_Media_Vpss_Start(7, 1, &attr), -1);
    EXPECT_NE(log.Text().find("Media_Vpss_EnableChn failed with 0xffffffff\n"), std::string::npos);

    // A group that will not stop stays; one that stops goes.
    HOST_Media_FailCall("HI_MPI_VPSS_StopGrp", 0xA0078012);
    // The stop is refused, so the destroy stops there and the group remains.
    EXPECT_EQ(Media_Vpss_DestroyGrp(3), -1);
    EXPECT_TRUE(HOST_Media_VpssState(3).bExists);
    EXPECT_EQ(HI_Media_Vpss_Stop(2, 2), 0);
    EXPECT_FALSE(HOST_Media_VpssState(2).bExists);
    // Group 2 is already gone, so disabling its channel fails and Stop returns -1.
    EXPECT_EQ(HI_Media_Vpss_Stop(2, 1), -1);
    EXPECT_NE(log.Text().find("Media_Vpss_DisableChn failed with 0xffffffff\n"), std::string::npos);

    // This call leaves pre-scale off. The Ex form switches it on with the given size.
    EXPECT_EQ(Media_Vpss_SetPreScale(0, 960, 540), 0);
    EXPECT_EQ(HOST_Media_VpssState(0).stPreScale.bPreScale, 0u);
    const MEDIA_SIZE_S size{1280, 720};
    EXPECT_EQ(Media_Vpss_SetPreScaleEx(0, &size), 0);
    EXPECT_EQ(HOST_Media_VpssState(0).stPreScale.bPreScale, 1u);
    EXPECT_EQ(HOST_Media_VpssState(0).stPreScale.u32Width, 1280u);
}

TEST_F(MediaLayer, CropIsInThousandthsAndEnableZeroSwitchesItOff)
{
    MediaBringUp();
    const MEDIA_VPSS_ATTR_S attr{1920, 1920, 0};
    ASSERT_EQ(HI_Media_Vpss_Start(0, 1, &attr), 0);
    const MEDIA_VPSS_CROP_S tile{1, 333, 500, 333, 500};
    // The values are passed on unchanged with coordinate mode 0.
    ASSERT_EQ(HI_Media_Vpss_SetCrop(0, &tile), 0);
    MPI_VPSS_CROP_S set = HOST_Media_VpssState(0).stCrop;
    EXPECT_EQ(set.bEnable, 1u);
    EXPECT_EQ(set.enCoordinate, 0u);
    EXPECT_EQ(set.s32X, 333);
    EXPECT_EQ(set.u32Height, 500u);
    MEDIA_VPSS_CROP_S back{};
    ASSERT_EQ(HI_Media_Vpss_GetCrop(0, &back), 0);
    EXPECT_EQ(back.u32Width, 333u);

    const MEDIA_VPSS_CROP_S off{0, 5000, -1, 0, 77};
    // Enable 0 switches the crop off, however invalid the remaining fields are.
    EXPECT_EQ(HI_Media_Vpss_SetCrop(0, &off), 0) << "with enable 0 the rest does not matter";
    EXPECT_EQ(HOST_Media_VpssState(0).stCrop.bEnable, 0u);

    log.Mark();
    const MEDIA_VPSS_CROP_S empty{1, 0, 0, 0, 500};
    // The platform refuses a zero width, and the call returns -1 after logging the code.
    EXPECT_EQ(HI_Media_Vpss_SetCrop(0, &empty), -1);
    EXPECT_NE(log.Text().find("HI_MPI_VPSS_SetGrpCrop failed with 0xa0078003\n"), std::string::npos);
    EXPECT_EQ(HI_Media_Vpss_SetCrop(4, &tile), -1) << "no such group";
    EXPECT_EQ(HI_Media_Vpss_GetCrop(4, &back), -1);
}

TEST_F(MediaLayer, TimingTable)
{
    struct Case {
        uint32_t code;
        uint32_t w, h, rate; // w 0: no size
        int fmt;             // -1: none
        bool logged;         // the format lookup logs the code as unknown
    } cases[] = {
        {0, 720, 576, 25, 11, false},    {1, 720, 480, 30, 14, false},    {2, 0, 0, 0, -1, true},
        {3, 0, 0, 0, -1, true},          {4, 1920, 1080, 24, 4, false},   {5, 1920, 1080, 25, 3, false},
        {6, 1920, 1080, 30, 2, false},   {7, 1280, 720, 50, 8, false},    {8, 1280, 720, 60, 7, false},
        {9, 1920, 1080, 50, 6, false},   {10, 1920, 1080, 60, 5, false},  {11, 1920, 1080, 50, 1, false},
        {12, 1920, 1080, 60, 0, false},  {13, 720, 576, 50, 9, false},    {14, 720, 480, 60, 10, false},
        {15, 640, 480, 60, 19, false},   {16, 800, 600, 60, 20, false},   {17, 1024, 768, 60, 21, false},
        {18, 1280, 1024, 60, 24, false}, {19, 1366, 768, 60, 25, false},  {20, 1440, 900, 60, 26, false},
        {21, 1280, 800, 60, 23, false},  {22, 1680, 1050, 60, 30, false}, {23, 1920, 2160, 30, -1, true},
        {24, 1600, 1200, 60, 29, false}, {25, 1920, 1200, 60, 32, false}, {26, 2560, 1440, 30, -1, false},
        {28, 0, 0, 0, -1, true},         {32, 0, 0, 0, -1, true},         {33, 1920, 1536, 60, 48, false},
        {34, 0, 0, 0, -1, true},         {1000, 0, 0, 0, -1, true},
    };
    for (const Case& c : cases) {
        log.Mark();
        // The sentinels 7 and 777 show which outputs the lookups left untouched.
        uint32_t w = 7, h = 7, r = 7, fmt = 777;
        EXPECT_EQ(Media_VO_GetWH(c.code, &w, &h, &r), c.w != 0 ? 0 : -1) << c.code;
        EXPECT_EQ(w, c.w != 0 ? c.w : 7u) << c.code;
        EXPECT_EQ(h, c.w != 0 ? c.h : 7u) << c.code;
        EXPECT_EQ(r, c.w != 0 ? c.rate : 7u) << c.code;
        EXPECT_EQ(log.Text().find("vo enIntfSync not support!\n") != std::string::npos, c.w == 0) << c.code;
        log.Mark();
        Media_Hdmi_GetFmt(c.code, &fmt);
        EXPECT_EQ(fmt, c.fmt >= 0 ? static_cast<uint32_t>(c.fmt) : 777u) << c.code;
        EXPECT_EQ(log.Text().find("Unkonw VO_INTF_SYNC_E value!\n") != std::string::npos, c.logged) << c.code;
    }
}

TEST_F(MediaLayer, OutputStartsAtTheTimingOfItsCode)
{
    MediaBringUp();
    const MEDIA_VO_ATTR_S at12{0x102030, 12, 48000, 1};
    // Code 12 gives a 1920 x 1080 layer at 60, pixel format 23 and HDMI format 0. The background
    // colour passes through unchanged. The sync info stays zero and the register is not written.
    ASSERT_EQ(HI_Media_Vo_Start(0, &at12), 0);
    HOST_VO_STATE_S vo = HOST_Media_VoState(0);
    EXPECT_TRUE(vo.bEnabled && vo.bLayerEnabled && vo.astChn[0].bEnabled);
    EXPECT_EQ(vo.stPub.u32BgColor, 0x102030u);
    EXPECT_EQ(vo.stPub.enIntfType, 0x20u);
    EXPECT_EQ(vo.stPub.enIntfSync, 12u);
    EXPECT_EQ(vo.stPub.stSyncInfo.u16HAct, 0) << "no raster of its own";
    EXPECT_EQ(vo.stLayer.stDispRect.u32Width, 1920u);
    EXPECT_EQ(vo.stLayer.stImageSize.u32Height, 1080u);
    EXPECT_EQ(vo.stLayer.u32DispFrmRt, 60u);
    EXPECT_EQ(vo.stLayer.enPixFormat, 23u);
    EXPECT_EQ(vo.astChn[0].stAttr.stRect.u32Width, 1920u);
    EXPECT_EQ(g_enHdmiVideoFmt.load(), 0u);
    EXPECT_EQ(g_u32HdmiSampleRate.load(), 48000u);
    EXPECT_EQ(g_u32HdmiBitDepth.load(), 16u);
    EXPECT_TRUE(HOST_Media_HdmiState().bOpen);
    EXPECT_EQ(reg(0x1204000C), 0u) << "no register write";
    EXPECT_NE(log.Text().find("HI_Media_Vo_Start: resolution 12\n"), std::string::npos);

    // A second start on a started device reaches the platform and is refused.
    log.Mark();
    // The device is already enabled, so the platform refuses SetPubAttr and the start returns -1.
    EXPECT_EQ(HI_Media_Vo_Start(0, &at12), -1);
    EXPECT_NE(log.Text().find("HI_MPI_VO_SetPubAttr failed with 0xa00f8009!\n"), std::string::npos);

    ASSERT_EQ(HI_Media_Vo_Stop(0), 0);
    vo = HOST_Media_VoState(0);
    EXPECT_FALSE(vo.bEnabled || vo.bLayerEnabled || vo.astChn[0].bEnabled);
    // Stop disables the device, the layer and the channel, and also de-initialises the
    // transmitter.
    EXPECT_FALSE(HOST_Media_HdmiState().bInit);

    struct Audio {
        uint32_t rate, index, heardRate, heardBits;
    } audio[] = {{96000, 1, 768001, 16}, {44100, 3, 44100, 33}, {32000, 0, 32000, 8}, {48000, 2, 48000, 24}};
    for (const Audio& a : audio) {
        const MEDIA_VO_ATTR_S at{0, 23, a.rate, a.index};
        ASSERT_EQ(HI_Media_Vo_Start(0, &at), 0) << "1920 x 2160 starts without an HDMI format of its own";
        EXPECT_EQ(HOST_Media_VoState(0).stLayer.stDispRect.u32Height, 2160u);
        EXPECT_EQ(HOST_Media_VoState(0).stLayer.u32DispFrmRt, 30u);
        // Code 23 (1920 x 2160 at 30) has no HDMI format in the table, so it is sent as format 48.
        EXPECT_EQ(g_enHdmiVideoFmt.load(), 48u) << "sent as the output's own timing";
        EXPECT_EQ(g_u32HdmiSampleRate.load(), a.heardRate);
        EXPECT_EQ(g_u32HdmiBitDepth.load(), a.heardBits);
        ASSERT_EQ(HI_Media_Vo_Stop(0), 0);
    }
}

TEST_F(MediaLayer, UserTimingWritesThePixelClock)
{
    MediaBringUp();
    for (uint32_t code : {27u, 33u}) {
        int fd = open(root.path("/dev/mem").c_str(), O_WRONLY);
        uint32_t zero = 0;
        // The register is zeroed before each start so the check below sees this start's write.
        ASSERT_EQ(pwrite(fd, &zero, sizeof zero, 0x1204000C), 4);
        close(fd);
        log.Mark();
        const MEDIA_VO_ATTR_S at{0, code, 48000, 1};
        ASSERT_EQ(HI_Media_Vo_Start(0, &at), 0) << code;
        // Codes 27 and 33 both start as resolution 33.
        EXPECT_NE(log.Text().find("HI_Media_Vo_Start: resolution 33\n"), std::string::npos) << code;
        // The user timing writes 0x010030D3 to the register at 0x1204000C before the output is set
        // up.
        EXPECT_EQ(reg(0x1204000C), 0x010030D3u) << code;
        HOST_VO_STATE_S vo = HOST_Media_VoState(0);
        const MPI_VO_SYNC_INFO_S& s = vo.stPub.stSyncInfo;
        EXPECT_EQ(vo.stPub.enIntfSync, 33u);
        EXPECT_EQ(s.bProgressive, 1u);
        EXPECT_EQ(s.u16HAct, 2048);
        EXPECT_EQ(s.u16VAct, 1536);
        EXPECT_EQ(s.u16HAct + s.u16HBack + s.u16HFront + s.u16HSyncWidth, 2232) << "112 + 40 + 32 blanking";
        EXPECT_EQ(s.u16VBack, 60);
        EXPECT_EQ(s.u16VFront, 4);
        EXPECT_EQ(s.u16VSyncWidth, 10);
        EXPECT_EQ(s.u16BotVAct, 1);
        // The layer is 1920 wide inside a 2048-pixel active raster.
        EXPECT_EQ(vo.stLayer.stDispRect.u32Width, 1920u) << "the picture is 1920 wide on the 2048 raster";
        EXPECT_EQ(vo.stLayer.stDispRect.u32Height, 1536u);
        EXPECT_EQ(vo.astChn[0].stAttr.stRect.u32Width, 1920u);
        EXPECT_EQ(g_enHdmiVideoFmt.load(), 48u);
        ASSERT_EQ(HI_Media_Vo_Stop(0), 0);
    }

    // Without the register device the start ends before the output is touched.
    unlink(root.path("/dev/mem").c_str());
    log.Mark();
    const MEDIA_VO_ATTR_S at{0, 27, 48000, 1};
    // Opening /dev/mem is the first step of a user timing, so a missing file ends the start with
    // -1 before the device is enabled.
    EXPECT_EQ(HI_Media_Vo_Start(0, &at), -1);
    EXPECT_NE(log.Text().find("mem dev Open Failed\n"), std::string::npos);
    EXPECT_FALSE(HOST_Media_VoState(0).bEnabled);
    EXPECT_EQ(HOST_Media_VoState(0).stPub.enIntfSync, 33u) << "the last start's attributes are still in place";
}

TEST_F(MediaLayer, CodeWithoutSizeFailsAfterTheDeviceIsEnabled)
{
    MediaBringUp();
    for (uint32_t code : {2u, 28u}) {
        log.Mark();
        const MEDIA_VO_ATTR_S at{0, code, 48000, 1};
        // The device is enabled before the size lookup fails, so the start ends with the device on
        // and the layer and channel off. The three log lines appear in that order.
        EXPECT_EQ(HI_Media_Vo_Start(0, &at), -1);
        std::string text = log.Text();
        size_t a = text.find("vo enIntfSync not support!\n");
        size_t b = text.find("Media_VO_GetWH failed with 0xffffffff!\n");
        size_t c = text.find("Media_VO_StartDevLayer failed with 0xffffffff!\n");
        EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << text;
        HOST_VO_STATE_S vo = HOST_Media_VoState(0);
        EXPECT_TRUE(vo.bEnabled);
        EXPECT_FALSE(vo.bLayerEnabled || vo.astChn[0].bEnabled);
        EXPECT_FALSE(HOST_Media_HdmiState().bInit) << "the transmitter is not opened";
        // Stop accepts this half-started output and returns 0.
        EXPECT_EQ(HI_Media_Vo_Stop(0), 0) << "a stop takes the half-started output down";
    }
}

TEST_F(MediaLayer, ChannelOperations)
{
    MediaBringUp();
    const MEDIA_VDEC_ATTR_S attr{MEDIA_VDEC_H264, 1920, 1200};
    ASSERT_EQ(HI_Media_Vdec_CreateChn(0, &attr), 0);
    const MEDIA_VO_ATTR_S at{0, 8, 48000, 1};
    ASSERT_EQ(HI_Media_Vo_Start(0, &at), 0);

    // Whatever the group and channel given, the rotation lands on decoder 0. Mode 4 is refused
    // with -1.
    EXPECT_EQ(HI_Media_Vdec_SetRotate(1, 3, 2), 0);
    EXPECT_EQ(HOST_Media_VdecState(0).u32Rotate, 2u) << "decoder 0 whatever group and channel";
    EXPECT_NE(log.Text().find("set rotate mode 2 ret 0\n"), std::string::npos);
    EXPECT_EQ(HI_Media_Vdec_SetRotate(0, 0, 4), -1);

    EXPECT_EQ(HI_Media_VoPause(0, 0), 0);
    EXPECT_TRUE(HOST_Media_VoState(0).astChn[0].bPaused);
    EXPECT_EQ(HI_Media_VoResume(0, 0), 0);
    EXPECT_FALSE(HOST_Media_VoState(0).astChn[0].bPaused);
    log.Mark();
    // Channel 1 was never enabled, so the platform refuses it. The wrapper's "ret" line is logged
    // before the failed-with line.
    EXPECT_EQ(HI_Media_VoPause(0, 1), -1) << "channel 1 is not enabled";
    std::string text = log.Text();
    EXPECT_LT(text.find("set VOPause ret -"), text.find("HI_MPI_VO_PauseChn failed with 0xa00f8009!\n"));
    EXPECT_EQ(HI_Media_VoResume(0, 1), -1);

    EXPECT_EQ(HI_Media_Vo_ClearChn(0, 0), 0);
    EXPECT_EQ(HI_Media_Vo_ClearChnKeep(0, 0), 0);
    HOST_Media_FailCall("HI_MPI_VO_ClearChnBuffer", 0xA00F8010);
    // ClearChn returns the platform's code itself. An invalid device index returns the
    // invalid-device code.
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_Vo_ClearChn(0, 0)), 0xA00F8010u) << "the code, not -1";
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_Vo_ClearChn(5, 0)), err(MPI_MOD_VO, MPI_EINVAL_DEV));
    // Group 0 was never created, so the reset returns the platform's does-not-exist code.
    EXPECT_EQ(static_cast<uint32_t>(HI_Media_Vpss_ResetGrp(0)), err(MPI_MOD_VPSS, MPI_EUNEXIST));

    EXPECT_EQ(HI_Media_VO_BindVpss(0, 0, 0, 0), 0);
    // The output channel already has group 0 as its source, so a second group is refused.
    // Unbinding a second time returns -1.
    EXPECT_EQ(HI_Media_VO_BindVpss(0, 0, 1, 0), -1) << "the output channel has its source";
    EXPECT_EQ(HI_Media_VO_UnBindVpss(0, 0, 0, 0), 0);
    EXPECT_EQ(HI_Media_VO_UnBindVpss(0, 0, 0, 0), -1);
}

// The platform's own object model: each wrong order gets its error.
TEST_F(MediaLayer, WrongOrdersGetThePlatformsErrors)
{
    // The steps run in table order, and each expected code depends on the state left by the steps
    // before it. Moving or removing a step changes what the later steps see.
    MPI_VB_CONF_S pools{};
    // This is a 640 x 480 H264 channel with a 1 MiB stream buffer and the same type words that the
    // layer uses for H264.
    const MPI_VDEC_CHN_ATTR_S vdec{MPI_PT_H264, 1 << 20, 1, 640, 480, {2, 1, 0}};
    const MPI_VPSS_GRP_ATTR_S grp{1920, 1920, 23, {}};
    const MPI_VO_PUB_ATTR_S pub{0, 0x20, 12, {}};
    const MPI_BIND_CHN_S dec0{MPI_MOD_VDEC, 0, 0}, grp0{MPI_MOD_VPSS, 0, 0}, vo0{MPI_MOD_VO, 0, 0};
    MPI_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>("\0\0\1\x65"), 4, 0, 0, 0};
    struct Step {
        const char* what;
        std::function<int32_t()> call;
        uint32_t expect;
    } steps[] = {
        {"pools before their configuration", [] { return HI_MPI_VB_Init(); }, err(MPI_MOD_VB, MPI_ENOT_CONFIG)},
        {"system before its configuration", [] { return HI_MPI_SYS_Init(); }, err(MPI_MOD_SYS, MPI_ENOT_CONFIG)},
        {"configure pools", [&] { return HI_MPI_VB_SetConf(&pools); }, 0},
        {"configure system",
         [] {
             // This is the system configuration with the alignment value 16 that the layer's
             // bring-up also sets.
             MPI_SYS_CONF_S c{16};
             return HI_MPI_SYS_SetConf(&c);
         },
         0},
        {"system before pools", [] { return HI_MPI_SYS_Init(); }, err(MPI_MOD_SYS, MPI_ENOT_READY)},
        {"pools", [] { return HI_MPI_VB_Init(); }, 0},
        {"decoder before the system", [&] { return HI_MPI_VDEC_CreateChn(0, &vdec); },
         err(MPI_MOD_VDEC, MPI_ENOT_READY)},
        {"bind before the system", [&] { return HI_MPI_SYS_Bind(&dec0, &grp0); }, err(MPI_MOD_SYS, MPI_ENOT_READY)},
        {"system", [] { return HI_MPI_SYS_Init(); }, 0},
        {"pools while the system runs", [&] { return HI_MPI_VB_SetConf(&pools); }, err(MPI_MOD_VB, MPI_ENOT_PERM)},
        {"pools leave while the system runs", [] { return HI_MPI_VB_Exit(); }, err(MPI_MOD_VB, MPI_EBUSY)},
        {"decoder before its pools", [&] { return HI_MPI_VDEC_CreateChn(0, &vdec); }, err(MPI_MOD_VDEC, MPI_ENOBUF)},
        {"decoder pools",
         [] {
             // One pool of two 4096-byte blocks. Only the pool init's result is checked; the
             // configuration call's result is ignored.
             MPI_VB_CONF_S c{1, {{4096, 2, {}}}};
             HI_MPI_VB_SetModPoolConf(MPI_VB_USER_VDEC, &c);
             return HI_MPI_VB_InitModCommPool(MPI_VB_USER_VDEC);
         },
         0},
        {"start an absent decoder", [] { return HI_MPI_VDEC_StartRecvStream(0); }, err(MPI_MOD_VDEC, MPI_EUNEXIST)},
        {"decoder", [&] { return HI_MPI_VDEC_CreateChn(0, &vdec); }, 0},
        {"decoder again", [&] { return HI_MPI_VDEC_CreateChn(0, &vdec); }, err(MPI_MOD_VDEC, MPI_EEXIST)},
        {"send before receiving", [&] { return HI_MPI_VDEC_SendStream(0, &pkt, 0); }, err(MPI_MOD_VDEC, MPI_ENOT_PERM)},
        {"receive", [] { return HI_MPI_VDEC_StartRecvStream(0); }, 0},
        {"reset while receiving", [] { return HI_MPI_VDEC_ResetChn(0); }, err(MPI_MOD_VDEC, MPI_ENOT_PERM)},
        {"destroy while receiving", [] { return HI_MPI_VDEC_DestroyChn(0); }, err(MPI_MOD_VDEC, MPI_ENOT_PERM)},
        {"rotate by a fifth turn", [] { return HI_MPI_VDEC_SetRotate(0, 4); }, err(MPI_MOD_VDEC, MPI_EILLEGAL_PARAM)},
        {"group", [&] { return HI_MPI_VPSS_CreateGrp(0, &grp); }, 0},
        {"enable a channel never set", [] { return HI_MPI_VPSS_EnableChn(0, 0); }, err(MPI_MOD_VPSS, MPI_ENOT_CONFIG)},
        {"start", [] { return HI_MPI_VPSS_StartGrp(0); }, 0},
        {"destroy a started group", [] { return HI_MPI_VPSS_DestroyGrp(0); }, err(MPI_MOD_VPSS, MPI_ENOT_PERM)},
        {"bind", [&] { return HI_MPI_SYS_Bind(&dec0, &grp0); }, 0},
        {"bind a second source",
         [&] {
             MPI_BIND_CHN_S dec1{MPI_MOD_VDEC, 0, 1};
             return HI_MPI_SYS_Bind(&dec1, &grp0);
         },
         err(MPI_MOD_SYS, MPI_EEXIST)},
        {"bind an output to a decoder", [&] { return HI_MPI_SYS_Bind(&vo0, &dec0); },
         err(MPI_MOD_SYS, MPI_EILLEGAL_PARAM)},
        {"output before its attributes", [] { return HI_MPI_VO_Enable(1); }, err(MPI_MOD_VO, MPI_ENOT_CONFIG)},
        {"layer before the device", [] { return HI_MPI_VO_EnableVideoLayer(0); }, err(MPI_MOD_VO, MPI_ENOT_CONFIG)},
        {"output attributes", [&] { return HI_MPI_VO_SetPubAttr(0, &pub); }, 0},
        {"output", [] { return HI_MPI_VO_Enable(0); }, 0},
        {"output again", [] { return HI_MPI_VO_Enable(0); }, err(MPI_MOD_VO, MPI_ENOT_PERM)},
        {"channel before the layer",
         [] {
             // The layer is not enabled yet, so setting any channel is refused.
             MPI_VO_CHN_ATTR_S c{0, {0, 0, 64, 64}, 0};
             return HI_MPI_VO_SetChnAttr(0, 0, &c);
         },
         err(MPI_MOD_VO, MPI_ENOT_PERM)},
        {"layer",
         [] {
             // The layer's configuration result is ignored, and only enabling it is checked. Its
             // 640 x 480 size is what limits the channel below.
             MPI_VO_LAYER_ATTR_S l{{0, 0, 640, 480}, {640, 480}, 60, 23, {}};
             HI_MPI_VO_SetVideoLayerAttr(0, &l);
             return HI_MPI_VO_EnableVideoLayer(0);
         },
         0},
        {"channel larger than the layer",
         [] {
             // The width 642 goes past the layer's 640.
             MPI_VO_CHN_ATTR_S c{0, {0, 0, 642, 480}, 0};
             return HI_MPI_VO_SetChnAttr(0, 0, &c);
         },
         err(MPI_MOD_VO, MPI_EILLEGAL_PARAM)},
        {"output off under its layer", [] { return HI_MPI_VO_Disable(0); }, err(MPI_MOD_VO, MPI_ENOT_PERM)},
        {"HDMI open before its init", [] { return HI_MPI_HDMI_Open(0); }, err(MPI_MOD_HDMI, MPI_ENOT_READY)},
        {"HDMI start before open", [] { return HI_MPI_HDMI_Start(0); }, err(MPI_MOD_HDMI, MPI_ENOT_PERM)},
        {"unbind what was never bound", [&] { return HI_MPI_SYS_UnBind(&grp0, &vo0); }, err(MPI_MOD_SYS, MPI_EUNEXIST)},
        {"system down takes everything", [] { return HI_MPI_SYS_Exit(); }, 0},
        {"the decoder is gone", [] { return HI_MPI_VDEC_StopRecvStream(0); }, err(MPI_MOD_VDEC, MPI_EUNEXIST)},
    };
    for (const Step& s : steps)
        EXPECT_EQ(static_cast<uint32_t>(s.call()), s.expect) << s.what;
    // After SYS_Exit, the output is disabled and group 0's bind is gone, along with the decoder
    // checked in the last step.
    EXPECT_FALSE(HOST_Media_VoState(0).bEnabled);
    MPI_BIND_CHN_S src{};
    EXPECT_FALSE(HOST_Media_BindSource(grp0, &src));
}

// The audio frame path over the whole pipeline, its timers on the test's
// clock: the PCM restart with its burst drop and pre-buffer, the clock words
// trimmed from the output queues (which the stand-in plays at the pace the
// words set), a change of the encoder's rate, the half-second hold, and AAC
// and G.711 through their own decoder channels.
#include "config/main_config.h"
#include "core/main_devmem.h"
#include "platform/media/host_media.h"
#include "stream/audio_path.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream_internal.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/stream_support.h"

#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr uint32_t kLower48k = 0x1FFF64;
constexpr uint32_t kNominal48k = 0x200000;
constexpr uint32_t kUpper48k = 0x20009C;

// An encoder's PCM frame at a rate, its samples marked with `tag`.
std::vector<uint8_t> pcm_frame(uint32_t rate, uint8_t tag = 1, uint32_t len = MAIN_PCM_FRAME_LEN)
{
    std::vector<uint8_t> f(len, tag);
    for (uint32_t i = 0; i < 4 && MAIN_PCM_RATE_OFFSET + i < len; ++i)
        f[MAIN_PCM_RATE_OFFSET + i] = static_cast<uint8_t>(rate >> (8 * i));
    return f;
}

uint32_t reg(int dev)
{
    uint32_t v = 0;
    EXPECT_EQ(DevmemRead32(MAIN_AO_CLOCK_REG[dev], &v), 0);
    return v;
}

uint32_t busy(int32_t dev)
{
    return HOST_Media_AoState(dev).astChn[0].u32Busy;
}

class AudioPath : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_stConfigAttr = CONFIG_ATTR_S{};
        StreamPipelineUp();
    }
    void TearDown() override { HOST_Media_Reset(); }

    void Send(std::vector<uint8_t>& bytes, uint32_t type = RTSP_AUDIO_PCM, uint64_t pts = 0)
    {
        RTSP_AUDIO_FRAME_S f{bytes.data(), static_cast<uint32_t>(bytes.size()), pts, 0, type};
        MAIN_Rtspclient_onAudioStream(&g_stRtspCallback, &f);
    }
    // A PCM frame `gapUs` after the previous one.
    void SendPcm(uint32_t rate, int64_t gapUs = 0)
    {
        clock.advance_us(gapUs);
        std::vector<uint8_t> f = pcm_frame(rate);
        Send(f);
    }
    // The path restarted at 48 kHz and past its pre-buffer: four frames in
    // each output queue, which the held outputs do not play.
    void PassThrough48k()
    {
        for (int32_t dev : {0, 1})
            HOST_Media_AoHold(dev, true);
        g_bAudioRestart = 1;
        SendPcm(48000);
        for (int i = 0; i < 4; ++i)
            SendPcm(48000, 30000);
        ASSERT_EQ(busy(0), 4u);
        ASSERT_EQ(busy(1), 4u);
    }
    // One frame while the output queues hold at most one frame, so that the
    // window counts it as empty on both.
    void SendWhenDrained()
    {
        ASSERT_TRUE(WaitFor([] { return busy(0) <= 1 && busy(1) <= 1; }, 20000));
        SendPcm(48000, 1000);
    }
    int StreamInfo(uint32_t audio, uint32_t rate)
    {
        RTSP_STREAM_INFO_S info{};
        info.u32VideoPayload = 96;
        info.u32AudioType = audio;
        info.u32SampleRate = rate;
        return MAIN_Rtspclient_onStreamInfo(&g_stRtspCallback, &info);
    }

    TestRunRoot root;
    LogCapture log{root};
    StreamTestClock clock;
};

bool bound_to_outputs(int32_t adec)
{
    for (int32_t dev : {0, 1}) {
        MPI_BIND_CHN_S src{};
        if (!HOST_Media_BindSource(MPI_BIND_CHN_S{MPI_MOD_AO, dev, 0}, &src) || src.enModId != MPI_MOD_ADEC ||
            src.s32ChnId != adec)
            return false;
    }
    return true;
}

} // namespace

TEST_F(AudioPath, PcmRestartDropsTheBurstThenSendsFourFramesAtOnce)
{
    for (int32_t dev : {0, 1})
        HOST_Media_AoHold(dev, true);
    g_bAudioRestart = 1;
    struct Step {
        int64_t gapUs;
        uint32_t queued; // in each output afterwards
    } steps[] = {
        {0, 0},                     // only its arrival is noted
        {5000, 0},                  // a burst
        {21333, 0},                 // one frame's time (1024 / 48000 s) is no gap yet
        {21334, 0},                 // the live pace: first of four
        {0, 0},     {0, 0}, {0, 4}, // the fourth sends all four
        {0, 5},                     // then frames pass straight through
    };
    for (const Step& s : steps) {
        SendPcm(48000, s.gapUs);
        EXPECT_EQ(busy(0), s.queued) << s.gapUs;
        EXPECT_EQ(busy(1), s.queued) << s.gapUs;
    }
    EXPECT_EQ(reg(0), kLower48k);
    EXPECT_EQ(reg(1), kLower48k);
    std::string text = log.Text();
    for (const char* line :
         {"]: MAIN_Rtspclient_onAudioStream: u32SampleRate 48000,pllmin 0x1FFF64(2096996)\n",
          "]: frame_statistics_num 140,up_water_line 4,low_water_line 2,up_point_line 28,low_point_line 23,"
          "OneFrameusec 21333\n",
          "]: n_statistics_num 93\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(g_stAudioList.next, &g_stAudioList) << "the pre-buffer is empty again";
}

TEST_F(AudioPath, TrimParametersAndLowerBoundFollowTheRate)
{
    struct Case {
        uint32_t rate;
        const char* restart;
        const char* params;
        const char* stats;
    } cases[] = {
        {44100, "MAIN_Rtspclient_onAudioStream: u32SampleRate 44100,pllmin 0x1D65D6(1926614)",
         "frame_statistics_num 129,up_water_line 4,low_water_line 2,up_point_line 25,low_point_line 21,OneFrameusec "
         "23219",
         "n_statistics_num 86"},
        {32000, "MAIN_Rtspclient_onAudioStream: u32SampleRate 32000,pllmin 0x1554ED(1397997)",
         "frame_statistics_num 93,up_water_line 4,low_water_line 2,up_point_line 18,low_point_line 15,OneFrameusec "
         "32000",
         "n_statistics_num 62"},
        {16000, "MAIN_Rtspclient_onAudioStream: u32SampleRate 16000,pllmin 0x1554ED(1397997)",
         "frame_statistics_num 46,up_water_line 4,low_water_line 2,up_point_line 9,low_point_line 7,OneFrameusec 64000",
         "n_statistics_num 31"},
        // No clock words at 8000: nothing written.
        {8000, "MAIN_Rtspclient_onAudioStream: u32SampleRate 8000,pllmin 0x0(0)",
         "frame_statistics_num 23,up_water_line 4,low_water_line 2,up_point_line 4,low_point_line 3,OneFrameusec "
         "128000",
         "n_statistics_num 15"},
    };
    DevmemWrite32(MAIN_AO_CLOCK_REG[0], 0x123456);
    for (const Case& c : cases) {
        log.Mark();
        g_bAudioRestart = 1;
        SendPcm(c.rate);
        std::string text = log.Text();
        for (const char* line : {c.restart, c.params, c.stats})
            EXPECT_NE(text.find(std::string("]: ") + line + "\n"), std::string::npos) << line;
        if (c.rate == 8000) {
            EXPECT_EQ(reg(0), 0x1554EDu) << "left as the last rate with words set it";
        }
    }
}

TEST_F(AudioPath, ClockWordsMoveOneStepPerWindowTowardTheQueues)
{
    PassThrough48k();
    for (int32_t dev : {0, 1})
        HOST_Media_AoHold(dev, false);
    // From the nominal words on, as a test may set them, and a fresh window
    // (the pre-buffer's frames counted into the one before).
    for (int d : {0, 1})
        DevmemWrite32(MAIN_AO_CLOCK_REG[d], kNominal48k);
    auto close_window = [&] {
        clock.advance_us(3000000);
        SendWhenDrained();
    };
    close_window();
    ASSERT_EQ(reg(0), kNominal48k);

    // Empty queues: 23 frames of a window are not enough to slow down, 24 are.
    struct Empty {
        int frames;
        uint32_t word;
    } empties[] = {{23, kNominal48k}, {24, kNominal48k - 1}};
    for (const Empty& e : empties) {
        for (int i = 0; i < e.frames; ++i)
            SendWhenDrained();
        close_window();
        EXPECT_EQ(reg(0), e.word) << e.frames;
        EXPECT_EQ(reg(1), e.word) << e.frames;
    }

    // Output 0 stops playing and its queues fill: its word goes up, and by one
    // step only however full the window was; output 1 keeps draining.
    HOST_Media_AoHold(0, true);
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(WaitFor([] { return busy(1) <= 1; }, 20000));
        SendPcm(48000, 1000);
    }
    clock.advance_us(3000000);
    SendPcm(48000);
    EXPECT_EQ(reg(0), kNominal48k);
    EXPECT_EQ(reg(1), kNominal48k - 2);
    // The stand-in plays output 1 at the trimmed pace.
    EXPECT_TRUE(WaitFor(
        [] { return std::fabs(HOST_Media_AoState(1).dRateHz - 48000.0 * (kNominal48k - 2) / kNominal48k) < 1e-3; },
        20000));

    // Never past the bounds of the rate.
    DevmemWrite32(MAIN_AO_CLOCK_REG[0], kUpper48k);
    for (int i = 0; i < 40; ++i)
        SendPcm(48000, 1000);
    clock.advance_us(3000000);
    SendPcm(48000);
    EXPECT_EQ(reg(0), kUpper48k);
    EXPECT_NE(log.Text().find("HI_Media_Ao_SendFrame AudioAoDev failed with 0xa016800f!"), std::string::npos)
        << "the full output refuses frames at once";
}

TEST_F(AudioPath, RateChangeRestartsBothOutputsAndThePath)
{
    PassThrough48k();
    uint32_t sets[2] = {HOST_Media_AoState(0).u32PubSets, HOST_Media_AoState(1).u32PubSets};
    // The first 44.1 kHz frame: outputs restarted at the new rate, frame dropped.
    SendPcm(44100, 1000);
    for (int32_t dev : {0, 1}) {
        HOST_AO_STATE_S ao = HOST_Media_AoState(dev);
        EXPECT_TRUE(ao.bEnabled);
        EXPECT_EQ(ao.stAttr.enSamplerate, 44100u) << dev;
        EXPECT_EQ(ao.u32PubSets, sets[dev] + 1) << dev;
        EXPECT_EQ(ao.astChn[0].u32Busy, 0u) << dev;
        HOST_Media_AoHold(dev, true);
    }
    EXPECT_EQ(g_stMediaAttr.stAoAttr.u32CurSampleRate, 44100u);
    EXPECT_EQ(g_stMediaAttr.stAoAttr.enSamplerate, 44100u);
    EXPECT_NE(log.Text().find("]: MAIN_Rtspclient_onAudioStream: samplerate,old 48000,new 44100\n"), std::string::npos);
    EXPECT_NE(log.Text().find("]: skip_flag 1\n"), std::string::npos);

    // The next restarts the path at the new rate's lower bound and only
    // notes its arrival; the first at the live pace is skipped; then filling.
    SendPcm(44100, 1000);
    EXPECT_EQ(reg(0), 0x1D65D6u);
    EXPECT_EQ(reg(1), 0x1D65D6u);
    SendPcm(44100, 23220);
    for (int i = 0; i < 3; ++i)
        SendPcm(44100, 1000);
    EXPECT_EQ(busy(0), 0u) << "three frames gathered";
    SendPcm(44100, 1000);
    EXPECT_EQ(busy(0), 4u);
    EXPECT_EQ(busy(1), 4u);
}

TEST_F(AudioPath, FramesTheOutputsCannotPlayAreDropped)
{
    PassThrough48k();
    DevmemWrite32(MAIN_AO_CLOCK_REG[0], 0x777);
    // A rate the outputs do not play is not taken, and so are frames of
    // another size (the rate word and channel 1 lie at fixed offsets).
    std::vector<std::vector<uint8_t>> frames = {pcm_frame(96000), pcm_frame(0), pcm_frame(48000, 1, 6143),
                                                pcm_frame(48000, 1, 6145), pcm_frame(48000, 1, 2100)};
    for (std::vector<uint8_t>& f : frames)
        Send(f);
    EXPECT_EQ(busy(0), 4u);
    EXPECT_EQ(g_stMediaAttr.stAoAttr.u32CurSampleRate, 48000u);
    EXPECT_TRUE(HOST_Media_AoState(0).bEnabled);

    // 22050 has no clock words: restart and pre-buffer as usual, the words
    // are left alone.
    SendPcm(22050, 1000);
    EXPECT_EQ(HOST_Media_AoState(1).stAttr.enSamplerate, 22050u);
    for (int32_t dev : {0, 1})
        HOST_Media_AoHold(dev, true);
    SendPcm(22050, 1000);
    for (int i = 0; i < 5; ++i)
        SendPcm(22050, 50000);
    EXPECT_EQ(busy(1), 4u);
    clock.advance_us(3000000);
    SendPcm(22050, 1000);
    EXPECT_EQ(reg(0), 0x777u);
}

TEST_F(AudioPath, HoldDropsHalfASecondOfAudioOfEveryType)
{
    ASSERT_EQ(StreamInfo(RTSP_AUDIO_AAC, 48000), 0);
    ASSERT_EQ(g_bAudioHold, 1);
    HOST_Media_AdecHold(0, true);
    std::vector<uint8_t> aac(200, 0);
    struct Step {
        uint32_t type;
        int64_t at; // ms after the first frame
        bool passes;
    } steps[] = {{RTSP_AUDIO_AAC, 0, false},
                 {RTSP_AUDIO_PCM, 250, false},
                 {RTSP_AUDIO_AAC, 499, false},
                 {RTSP_AUDIO_AAC, 500, true},
                 {RTSP_AUDIO_AAC, 501, true}};
    int64_t t0 = clock.now_us();
    uint32_t packets = 0;
    for (const Step& s : steps) {
        clock.advance_us(t0 + s.at * 1000 - clock.now_us());
        std::vector<uint8_t> pcm = pcm_frame(48000);
        Send(s.type == RTSP_AUDIO_AAC ? aac : pcm, s.type);
        packets += s.passes ? 1 : 0;
        EXPECT_EQ(HOST_Media_AdecState(0).u32LeftPackets, packets) << s.at;
    }
}

TEST_F(AudioPath, AacAndG711HaveTheirOwnDecoderChannels)
{
    // AAC: channel 0, bound to both outputs; frames reach it as they came.
    ASSERT_EQ(StreamInfo(RTSP_AUDIO_AAC, 48000), 0);
    HOST_ADEC_STATE_S st = HOST_Media_AdecState(0);
    EXPECT_TRUE(st.bExists);
    EXPECT_EQ(st.stAttr.enType, static_cast<uint32_t>(MPI_PT_AAC));
    EXPECT_TRUE(bound_to_outputs(0));
    std::string aac = root.dir() + "/tone.aac";
    ASSERT_TRUE(RunFfmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.5:sample_rate=48000", "-ac", "2", "-c:a",
                           "aac", "-f", "adts", aac}));
    std::string file = ReadFileText(aac);
    g_bAudioHold = 0;
    for (size_t at = 0; at + 7 <= file.size();) {
        // One ADTS frame at a time, as the wrapper delivers them.
        size_t len = (static_cast<size_t>(static_cast<uint8_t>(file[at + 3]) & 3) << 11) |
                     static_cast<size_t>(static_cast<uint8_t>(file[at + 4])) << 3 |
                     static_cast<uint8_t>(file[at + 5]) >> 5;
        ASSERT_GE(len, 7u);
        std::vector<uint8_t> bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                   file.begin() + static_cast<std::ptrdiff_t>(std::min(at + len, file.size())));
        ASSERT_TRUE(WaitFor([] { return HOST_Media_AdecState(0).u32LeftPackets < 20; }, 20000));
        Send(bytes, RTSP_AUDIO_AAC);
        at += len;
    }
    EXPECT_TRUE(WaitFor([] { return HOST_Media_AdecState(0).u32Frames >= 20; }, 20000));
    EXPECT_EQ(HOST_Media_AdecState(0).u32Errors, 0u);

    // G.711: its own channel of its own law; the AAC channel goes, the
    // outputs restart at 8 kHz.
    struct Law {
        uint32_t type;
        uint32_t platform;
    } laws[] = {{RTSP_AUDIO_G711U, MPI_PT_G711U}, {RTSP_AUDIO_G711A, MPI_PT_G711A}};
    int32_t g711 = MAIN_Audio_G711Chn(&g_stMediaAttr);
    for (const Law& l : laws) {
        ASSERT_EQ(StreamInfo(l.type, 8000), 0);
        EXPECT_FALSE(HOST_Media_AdecState(0).bExists);
        st = HOST_Media_AdecState(g711);
        EXPECT_TRUE(st.bExists);
        EXPECT_EQ(st.stAttr.enType, l.platform);
        EXPECT_TRUE(bound_to_outputs(g711));
        EXPECT_EQ(HOST_Media_AoState(0).stAttr.enSamplerate, 8000u);
        g_bAudioHold = 0;
        // 20 ms of samples; the first byte is no marker and stays as it is.
        std::vector<uint8_t> frame(160, 0x5A);
        std::vector<uint8_t> copy = frame;
        uint32_t frames = st.u32Frames;
        Send(frame, l.type, 1234);
        EXPECT_EQ(frame, copy) << "the sink's buffer is not touched";
        EXPECT_TRUE(WaitFor([&] { return HOST_Media_AdecState(g711).u32Frames > frames; }, 20000));
    }

    // A session without audio leaves the decoder as it is; PCM needs none.
    ASSERT_EQ(StreamInfo(0, 0), 0);
    EXPECT_TRUE(HOST_Media_AdecState(g711).bExists);
    ASSERT_EQ(StreamInfo(RTSP_AUDIO_PCM, 48000), 0);
    EXPECT_FALSE(HOST_Media_AdecState(g711).bExists);
    EXPECT_FALSE(HOST_Media_AdecState(0).bExists);
    MPI_BIND_CHN_S src{};
    EXPECT_FALSE(HOST_Media_BindSource(MPI_BIND_CHN_S{MPI_MOD_AO, 1, 0}, &src));
    EXPECT_EQ(HOST_Media_AoState(1).stAttr.enSamplerate, 48000u);
}

TEST_F(AudioPath, PreBufferKeepsCopiesAndRefusesOversizedFrames)
{
    std::vector<uint8_t> f = pcm_frame(48000, 7);
    RTSP_AUDIO_FRAME_S frame{f.data(), static_cast<uint32_t>(f.size()), 42, 9, RTSP_AUDIO_PCM};
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_AudioListMutex);
        ASSERT_EQ(Audio_SendList(&frame, &g_stAudioList), 0);
        frame.u32DataLen = MAIN_PCM_FRAME_LEN + 1;
        std::vector<uint8_t> big(frame.u32DataLen);
        frame.pu8DataPtr = big.data();
        EXPECT_EQ(Audio_SendList(&frame, &g_stAudioList), -1);
    }
    EXPECT_NE(log.Text().find("]: Audio_SendList: pAFrame->u32DataLen 6145 too big!\n"), std::string::npos);
    f.assign(f.size(), 0);
    AUDIO_LIST_NODE_S* n = g_stAudioList.next;
    ASSERT_NE(n, &g_stAudioList);
    EXPECT_EQ(n->next, &g_stAudioList) << "one node";
    EXPECT_EQ(n->pData->u64Pts, 42u);
    EXPECT_EQ(n->pData->u32Reserved, 9u);
    EXPECT_EQ(n->pData->u32DataLen, MAIN_PCM_FRAME_LEN);
    EXPECT_EQ(n->pData->pu8DataPtr[0], 7) << "the node holds its own samples";
    MAIN_Audio_ListFlush();
    EXPECT_EQ(g_stAudioList.next, &g_stAudioList);
    EXPECT_EQ(g_stAudioList.prev, &g_stAudioList);
    EXPECT_EQ(g_bAudioListFlush, 0);
}

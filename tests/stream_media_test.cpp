// Media pipeline control over the platform stand-in: the pipeline the start
// builds, the step at which a failing start stops, the output-format and size
// tables, and the video and audio output rebuilds with the output mutex they
// hold.
#include "config/main_config.h"
#include "platform/media/host_media.h"
#include "stream/media_ctrl.h"
#include "stream/stream_clock.h"
#include "stream/stream_internal.h"
#include "tests/support/media_support.h"
#include "tests/support/run_root.h"
#include "tests/support/stream_support.h"

#include <future>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Bind endpoints as module, device and channel. The start is expected to wire the stream decoder
// into group 0, group 0 into the output, and group 1 into the encoder.
constexpr MPI_BIND_CHN_S kVdec0{MPI_MOD_VDEC, 0, 0};
constexpr MPI_BIND_CHN_S kGrp0{MPI_MOD_VPSS, 0, 0};
constexpr MPI_BIND_CHN_S kGrp1{MPI_MOD_VPSS, 1, 0};
constexpr MPI_BIND_CHN_S kVo0{MPI_MOD_VO, 0, 0};
constexpr MPI_BIND_CHN_S kVenc0{MPI_MOD_VENC, 0, 0};

bool bound(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dest)
{
    MPI_BIND_CHN_S got{};
    return HOST_Media_BindSource(dest, &got) && got.enModId == src.enModId && got.s32DevId == src.s32DevId &&
           got.s32ChnId == src.s32ChnId;
}

class Pipeline : public ::testing::Test {
  protected:
    void SetUp() override { g_stConfigAttr = CONFIG_ATTR_S{}; }
    void TearDown() override { HOST_Media_Reset(); }

    TestRunRoot root;
    // Members are built in declaration order, so root must stay above log, which is constructed
    // from it.
    LogCapture log{root};
    // Stands in for the stream's sleeps; slept_ms() reports the time the code under test asked to
    // sleep, which the rebuild tests check as 20 and 1000.
    StreamTestClock clock;
};

} // namespace

TEST_F(Pipeline, StartBuildsEveryUnitAndBindAtTheConfiguredTiming)
{
    // The last field is the scale index: 6 maps to timing code 8, as the scale table below shows.
    // The second and fourth fields come back as the output's contrast and saturation.
    g_stConfigAttr.stOutAttr = {60, 70, 40, 45, 6}; // 1280 x 720 at 60 Hz
    StreamPipelineUp();

    EXPECT_EQ(HOST_Media_VdecState(0).stAttr.enType, static_cast<uint32_t>(MPI_PT_H265));
    EXPECT_FALSE(HOST_Media_VdecState(1).bExists) << "the no-signal picture makes its own channel";
    EXPECT_TRUE(HOST_Media_VpssState(0).bStarted);
    HOST_VPSS_STATE_S snap = HOST_Media_VpssState(1);
    EXPECT_TRUE(snap.bStarted);
    EXPECT_EQ(snap.astChn[0].stMode.u32Width, 240u);
    EXPECT_TRUE(HOST_Media_VencState(0).bExists);
    HOST_VO_STATE_S vo = HOST_Media_VoState(0);
    EXPECT_TRUE(vo.bEnabled && vo.astChn[0].bEnabled);
    EXPECT_EQ(vo.stPub.enIntfSync, 8u);
    EXPECT_TRUE(bound(kVdec0, kGrp0));
    EXPECT_TRUE(bound(kGrp0, kVo0));
    EXPECT_TRUE(bound(kGrp1, kVenc0));
    // Both audio devices are expected up at the default 48 kHz.
    for (int32_t dev : {0, 1}) {
        HOST_AO_STATE_S ao = HOST_Media_AoState(dev);
        EXPECT_TRUE(ao.bEnabled) << dev;
        EXPECT_EQ(ao.stAttr.enSamplerate, 48000u) << dev;
    }
    EXPECT_FALSE(HOST_Media_AdecState(0).bExists) << "made for an AAC stream only";
    MEDIA_VIDEO_CSC_S csc{};
    ASSERT_EQ(HI_Media_Vo_GetVideoCSC(0, &csc), 0);
    EXPECT_EQ(csc.u32Contrast, 70u);
    EXPECT_EQ(csc.u32Saturation, 45u);
}

// Each case makes one call fail and checks how far the start got: the log line, whether decoder 0
// exists, whether group 0 reaches the output, and that audio device 0 stayed off.
TEST_F(Pipeline, StartStopsAtTheFirstFailingStep)
{
    struct Case {
        const char* call;
        const char* line;
        bool decoder; // the stream decoder was made before the step
        bool output;  // the display path reaches the output
    } cases[] = {
        {"HI_MPI_VPSS_CreateGrp", "]: HI_Media_Vpss_Start failed with 0xffffffff!\n", false, false},
        // The first of the output's two starts fails, the second succeeds.
        {"HI_MPI_VO_Enable", "]: HI_Media_Vo_Start failed with 0xffffffff!\n", true, false},
        {"HI_MPI_AO_Enable", "]: HI_Media_Ai_start failed with 0xffffffff!\n", true, true},
    };
    for (const Case& c : cases) {
        HOST_Media_Reset();
        log.Mark();
        // A count of 1 makes only the first such call fail. The expected lines show 0xffffffff
        // rather than the injected code, so the wrappers log a value of their own.
        HOST_Media_FailCall(c.call, 0xA0008010, 1);
        // Refills the attributes each case, so one case's start cannot leave altered values for
        // the next.
        MAIN_Media_DefConfig(&g_stMediaAttr);
        EXPECT_EQ(MAIN_Media_Start(&g_stMediaAttr), -1) << c.call;
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << c.call << ": " << log.Text();
        EXPECT_EQ(HOST_Media_VdecState(0).bExists != 0, c.decoder) << c.call;
        EXPECT_EQ(bound(kGrp0, kVo0), c.output) << c.call;
        EXPECT_FALSE(HOST_Media_AoState(0).bEnabled) << c.call;
    }
}

// ScaleToVoSync maps a scale index to a timing code. Indices 0, 20 and -1 fall back to 12 and log
// "default", indices 1, 2 and 6 log their choice by name, and the rest log nothing.
TEST_F(Pipeline, OutputFormatsAndSizes)
{
    struct Scale {
        int32_t index;
        int32_t code;
        const char* line; // "" when the choice is not logged
    } scales[] = {
        {0, 12, "default"},
        {1, 12, "SCALE_VO_OUTPUT_1080P60"},
        {2, 11, "SCALE_VO_OUTPUT_1080P50"},
        {6, 8, "SCALE_VO_OUTPUT_720P60"},
        {3, 6, ""},
        {13, 21, ""},
        {14, 18, ""},
        {17, 24, ""},
        {18, 22, ""},
        {19, 25, ""},
        {20, 12, "default"},
        {-1, 12, "default"},
    };
    for (const Scale& s : scales) {
        log.Mark();
        EXPECT_EQ(MAIN_Media_ScaleToVoSync(s.index), s.code) << s.index;
        std::string text = log.Text();
        std::string want = *s.line ? std::string("]: ") + s.line + "\n" : "";
        // The comparison starts at the first "]: " to skip whatever prefix the log puts before it.
        // An empty log is compared whole, so it matches only an empty expectation.
        EXPECT_EQ(text.substr(text.empty() ? 0 : text.find("]: ")), want) << s.index;
    }

    // Codes 0, 33 and 99 also yield 1920 x 1080, and every code returns 0, so an unknown code
    // falls back instead of failing.
    struct Size {
        uint32_t code, w, h;
    } sizes[] = {{0, 1920, 1080},  {1, 1920, 1080},  {7, 1280, 720},   {13, 720, 576},   {21, 1280, 800},
                 {23, 1920, 2160}, {25, 1920, 1080}, {26, 2560, 1440}, {33, 1920, 1080}, {99, 1920, 1080}};
    for (const Size& s : sizes) {
        uint32_t w = 0, h = 0;
        EXPECT_EQ(MAIN_Get_SyncSize(s.code, &w, &h), 0);
        EXPECT_EQ(w, s.w) << s.code;
        EXPECT_EQ(h, s.h) << s.code;
    }
    MAIN_Media_DefConfig(&g_stMediaAttr);
    g_stMediaAttr.stVoAttr.enIntfSync = 19;
    uint32_t w = 0, h = 0;
    // The size follows the timing in stVoAttr.enIntfSync; code 19 gives 1366 x 768.
    MAIN_Get_VoSize(&g_stMediaAttr, &w, &h);
    EXPECT_EQ(w, 1366u);
    EXPECT_EQ(h, 768u);
}

// A rebuild to a new timing restarts the output and drops channel 1. It resets decoder 0 once,
// waits for parameter sets again, clears the rebuild flag, and applies the colour settings once
// more.
TEST_F(Pipeline, VoRebuildRestartsTheOutputAtANewTimingOnly)
{
    g_stConfigAttr.stOutAttr = {50, 66, 50, 50, 0};
    StreamPipelineUp();
    ASSERT_EQ(HOST_Media_VoState(0).stPub.enIntfSync, 12u) << "index 0 starts at 1080p60";
    // The no-signal picture's channel, as the display shows it.
    ASSERT_EQ(HI_Media_Vdec_CreateChn(1, &g_stMediaAttr.stJpegVdecAttr), 0);
    // Cleared so that the rebuild setting it back to 1 is visible.
    g_bWaitSpsVps = 0;
    uint32_t resets = HOST_Media_VdecState(0).u32Resets;

    EXPECT_EQ(MAIN_Media_VO_Rebuild(&g_stMediaAttr, 8), 0);
    HOST_VO_STATE_S vo = HOST_Media_VoState(0);
    EXPECT_TRUE(vo.bEnabled && vo.astChn[0].bEnabled);
    EXPECT_EQ(vo.stPub.enIntfSync, 8u);
    EXPECT_EQ(MAIN_Media_GetVoSync(&g_stMediaAttr), 8u);
    EXPECT_TRUE(bound(kGrp0, kVo0)) << "the display path still reaches the output";
    EXPECT_FALSE(HOST_Media_VdecState(1).bExists) << "the display shows nothing until the stream is rebound";
    EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, resets + 1);
    EXPECT_EQ(g_bWaitSpsVps, 1);
    EXPECT_EQ(g_bVoRebuilding, 0);
    EXPECT_EQ(clock.slept_ms(), 20);
    MEDIA_VIDEO_CSC_S csc{};
    ASSERT_EQ(HI_Media_Vo_GetVideoCSC(0, &csc), 0);
    EXPECT_EQ(csc.u32Contrast, 66u) << "the colour settings are applied again";

    // The timing in force (28 is 1080p60 as well): the channel is cleared,
    // nothing else is touched.
    struct Again {
        int32_t code;
        uint32_t timing;
    } again[] = {{8, 8}, {28, 12}};
    for (const Again& a : again) {
        // Moves the output to a.timing first, so the call below finds that timing already in
        // force.
        ASSERT_EQ(MAIN_Media_VO_Rebuild(&g_stMediaAttr, static_cast<int32_t>(a.timing)), 0);
        // Made again because the rebuild above removed it; it is destroyed at the end of each pass
        // so the next create succeeds.
        ASSERT_EQ(HI_Media_Vdec_CreateChn(1, &g_stMediaAttr.stJpegVdecAttr), 0);
        g_bWaitSpsVps = 0;
        resets = HOST_Media_VdecState(0).u32Resets;
        log.Mark();
        EXPECT_EQ(MAIN_Media_VO_Rebuild(&g_stMediaAttr, a.code), 0);
        EXPECT_NE(log.Text().find("]: MAIN_Media_VO_Rebuild,2,HI_Media_Vo_ClearChn\n"), std::string::npos) << a.code;
        EXPECT_EQ(HOST_Media_VoState(0).stPub.enIntfSync, a.timing) << a.code;
        EXPECT_TRUE(HOST_Media_VdecState(1).bExists) << a.code;
        EXPECT_EQ(HOST_Media_VdecState(0).u32Resets, resets) << a.code;
        EXPECT_EQ(g_bWaitSpsVps, 0) << a.code;
        HI_Media_Vdec_DestroyChn(1);
    }
}

namespace {

// What the rebuilds' sleeps see: whether another thread could take the
// output mutex then, and the rebuild flags.
struct SleepSeen {
    // Whether a second thread could lock g_MediaOutputMutex at the moment of the sleep.
    bool outputFree;
    int32_t voRebuilding;
    int32_t aoRebuilding;
};
std::vector<SleepSeen> s_sleeps;

// The lock is tried on another thread and waited for with get(). A mutex held by the sleeping
// thread then reads as taken, instead of being tried again from the thread that holds it.
void record_sleep(uint32_t)
{
    bool free = std::async(std::launch::async, [] {
                    bool got = g_MediaOutputMutex.try_lock();
                    if (got)
                        g_MediaOutputMutex.unlock();
                    return got;
                }).get();
    s_sleeps.push_back({free, g_bVoRebuilding.load(), g_bAoRebuilding.load()});
}

// A clock that stays at 0.
int64_t fixed_now()
{
    return 0;
}

} // namespace

TEST_F(Pipeline, RebuildsHoldTheOutputMutexWhileTheyRestartAnOutput)
{
    StreamPipelineUp();
    // From here each stream sleep runs record_sleep, which records what it sees and does not wait.
    MAIN_Stream_SetClock(fixed_now, record_sleep);
    // A timing rebuild keeps other restarts (and its own callers on other
    // threads) out from its request to the transceiver to its last start.
    MAIN_Media_VO_Rebuild(&g_stMediaAttr, 8);
    // The timing rebuild sleeps twice, each time with the output mutex held and its flag set.
    ASSERT_EQ(s_sleeps.size(), 2u);
    for (const SleepSeen& s : s_sleeps) {
        EXPECT_FALSE(s.outputFree);
        EXPECT_EQ(s.voRebuilding, 1);
    }
    // An audio rebuild lets go while the outputs rest for a second.
    s_sleeps.clear();
    MAIN_Media_AO_Rebuild(&g_stMediaAttr);
    // The audio rebuild sleeps once, with the mutex free but its own flag set; the flag is 0 again
    // once the rebuild returns.
    ASSERT_EQ(s_sleeps.size(), 1u);
    EXPECT_TRUE(s_sleeps[0].outputFree);
    EXPECT_EQ(s_sleeps[0].aoRebuilding, 1);
    EXPECT_EQ(g_bAoRebuilding, 0);
}

TEST_F(Pipeline, AoRebuildRestartsBothOutputsAtTheNewRate)
{
    StreamPipelineUp();
    // Taken before the rebuild, so only the rebuild's own attribute set is counted on each device.
    uint32_t sets[2] = {HOST_Media_AoState(0).u32PubSets, HOST_Media_AoState(1).u32PubSets};
    // Both the current and the configured rate are changed.
    g_stMediaAttr.stAoAttr.u32CurSampleRate = 44100;
    g_stMediaAttr.stAoAttr.enSamplerate = 44100;
    MAIN_Media_AO_Rebuild(&g_stMediaAttr);
    for (int32_t dev : {0, 1}) {
        HOST_AO_STATE_S ao = HOST_Media_AoState(dev);
        EXPECT_TRUE(ao.bEnabled) << dev;
        EXPECT_EQ(ao.stAttr.enSamplerate, 44100u) << dev;
        EXPECT_EQ(ao.u32PubSets, sets[dev] + 1) << dev;
    }
    EXPECT_EQ(clock.slept_ms(), 1000) << "the outputs rest a second between stop and start";
    EXPECT_EQ(g_bAoRebuilding, 0);

    // Failures are logged and the rebuild goes on to its end.
    log.Mark();
    // With a count of -1 the enable fails on each call here, and device 1 stays off, yet the
    // rebuild still clears its flag.
    HOST_Media_FailCall("HI_MPI_AO_Enable", 0xA0168010, -1);
    MAIN_Media_AO_Rebuild(&g_stMediaAttr);
    EXPECT_NE(log.Text().find("]: HI_Media_Ai_start failed with 0xffffffff!\n"), std::string::npos);
    EXPECT_FALSE(HOST_Media_AoState(1).bEnabled);
    EXPECT_EQ(g_bAoRebuilding, 0);
    // Without faults, one rebuild brings both devices back.
    HOST_Media_ClearFaults();
    MAIN_Media_AO_Rebuild(&g_stMediaAttr);
    EXPECT_TRUE(HOST_Media_AoState(0).bEnabled && HOST_Media_AoState(1).bEnabled);
    log.Mark();
    // A single failing channel disable shows up as a failed stop in the log, and the rebuild still
    // ends with its flag cleared.
    HOST_Media_FailCall("HI_MPI_AO_DisableChn", 0xA0168010, 1);
    MAIN_Media_AO_Rebuild(&g_stMediaAttr);
    EXPECT_NE(log.Text().find("]: HI_Media_Ao_Stop failed with 0xffffffff!\n"), std::string::npos);
    EXPECT_EQ(g_bAoRebuilding, 0);
}

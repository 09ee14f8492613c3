// The HDMI transceiver supervision against the simulated chip and its kit,
// over the host layer's I2C bus: set-up and the input EDID, plugging and
// pulling displays under "gsvstart", the HDCP policy and what the outputs
// reach, TMDS, routes, the input's interrupts, and the I2C failures.
#include "hdmichip/gsv_internal.h"
#include "platform/chipkit/gsv_chip.h"
#include "platform/host_avdev.h"
#include "platform/host_root.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

void short_sleep(uint32_t u32Ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(u32Ms > 1 ? 1 : u32Ms));
}

bool checksums_valid(const uint8_t* e)
{
    for (int block = 0; block < 2; ++block) {
        uint8_t sum = 0;
        for (int i = 0; i < 128; ++i)
            sum = static_cast<uint8_t>(sum + e[block * 128 + i]);
        if (sum != 0)
            return false;
    }
    return true;
}

// A display whose EDID is the base block alone.
std::vector<uint8_t> edid_without_extension()
{
    std::vector<uint8_t> e = HOST_GsvChip_DefaultEdid();
    e.resize(128);
    e[126] = 0;
    uint8_t sum = 0;
    for (int i = 0; i < 127; ++i)
        sum = static_cast<uint8_t>(sum + e[static_cast<size_t>(i)]);
    e[127] = static_cast<uint8_t>(0x100 - sum);
    return e;
}

HOST_GSV_SINK_S sink_with(std::vector<uint8_t> edid, int s32Version = 0, bool bHdcp22 = false)
{
    return HOST_GSV_SINK_S{true, std::move(edid), s32Version, true, bHdcp22};
}

const HOST_GSV_SINK_S kNoSink{false, {}, -1, false, false};

// Another display: product byte 0x42, its checksum kept.
std::vector<uint8_t> other_edid()
{
    std::vector<uint8_t> e = HOST_GsvChip_DefaultEdid();
    e[10] = 0x42;
    e[127] = static_cast<uint8_t>(e[127] - 0x41);
    return e;
}

class Gsv : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(HOST_AvDevMake(), 0);
        HOST_GsvChip_Reset();
        HOST_GsvKit_SetPortPauseMs(0);
        GSV_SetSleep(short_sleep);
    }
    void TearDown() override
    {
        GSV_StopThread();
        GSV_SetSleep(nullptr);
    }
    // Kit passes as "gsvstart" runs them.
    void Pass(int n)
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
        for (int i = 0; i < n; ++i) {
            GsvKit_Update();
            GSV_UpdateRoutes(&g_stGsvDevice);
        }
    }
    template <typename Fn> auto Kit(Fn fn)
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
        return fn();
    }
    GSV_TX_INFO_S Tx4()
    {
        GSV_TX_INFO_S info{};
        GSV_GetTxPortInfo(4, &info);
        return info;
    }

    // The other display's EDID reached the input, written with the hot plug
    // toward the source low and raised again after `pulses`.
    bool InputTookOtherEdid(uint32_t pulses)
    {
        return WaitFor(
            [&] {
                HOST_GSV_STATE_S chip = HOST_GsvChip_State();
                return chip.au8RxEdid[10] == 0x42 && chip.u32RxHpdPulses > pulses;
            },
            20000);
    }

    TestRunRoot root;
    LogCapture log{root};
};

} // namespace

TEST_F(Gsv, SetUpResetsTheChipAndBuildsTheInputEdidFromTheDisplay)
{
    EXPECT_EQ(GSV_StartThread(), -1) << "not before GSV_Init";
    EXPECT_EQ(GSV_Init(), 0);
    EXPECT_TRUE(g_bGsvReady);

    // The reset line (GPIO group 0 bit 2) is an output and high again.
    EXPECT_EQ(GSV_GpioRead(0, 2), 1);
    uint32_t dir = 0;
    ASSERT_EQ(GSV_ReadReg(0x12150400, &dir), 0);
    EXPECT_TRUE(dir & 4u);

    HOST_GSV_STATE_S chip = HOST_GsvChip_State();
    EXPECT_TRUE(chip.bSetUp);
    EXPECT_EQ(chip.astTx[0].u8VideoSrc, 1) << "input connected to both outputs";
    EXPECT_EQ(chip.astTx[1].u8VideoSrc, 1);
    EXPECT_TRUE(chip.bRxHpd);

    // The display's EDID with the input's port number in its physical
    // address (1.0.0.0 becomes 1.1.0.0) and both checksums made good.
    std::vector<uint8_t> display = HOST_GsvChip_DefaultEdid();
    const uint8_t* in = chip.au8RxEdid;
    EXPECT_TRUE(checksums_valid(in));
    uint8_t spa[2] = {};
    int at = GsvKit_EdidFindSpa(in, spa);
    ASSERT_GT(at, 131);
    EXPECT_EQ(spa[0], 0x11);
    EXPECT_EQ(spa[1], 0x00);
    for (int i = 0; i < 256; ++i) {
        if (i != at && i != at + 1 && i != 255) {
            ASSERT_EQ(in[i], display[static_cast<size_t>(i)]) << "byte " << i;
        }
    }

    GSV_TX_INFO_S tx = Tx4();
    EXPECT_EQ(tx.u32SinkState, 1u);
    EXPECT_EQ(tx.u8HdmiMode, 1);
    EXPECT_EQ(tx.u8SinkHdcpVersion, 1) << "the display answers 0 at the HDCP 2.2 version register";
    std::string text = log.Text();
    EXPECT_NE(text.find("]:     |> Audio/Video Software 20200813\n"), std::string::npos);
    EXPECT_NE(text.find("]: +++++Port(4) set hdmi EDID(1) mode(1)\n"), std::string::npos);
    EXPECT_NE(text.find("]: Tx 1 Read Edid Start: \n"), std::string::npos);
    EXPECT_NE(text.find("]: Rx 1 Generated Edid Start: \n"), std::string::npos);
    EXPECT_NE(text.find("]:  00 FF FF FF FF FF FF 00 4B 04 01 00 00 00 00 00\n"), std::string::npos);
    EXPECT_NE(text.find("]: ------>get tx hdcp version is 0\n"), std::string::npos);
}

TEST_F(Gsv, InputEdidOfDisplaysWithAndWithoutExtension)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> edid;
        bool bVendorBlock;
    } cases[] = {
        {"HDMI display", HOST_GsvChip_DefaultEdid(), true},
        {"base block only", edid_without_extension(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HOST_GsvChip_SetSink(4, sink_with(c.edid));
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
            g_stGsvTx4.u8SinkStatus = 0; // read it anew, as after a plug
            g_stGsvTx4.u8EdidTries = 0;
        }
        if (!g_bGsvReady)
            GSV_Init();
        else
            Pass(3);
        HOST_GSV_STATE_S chip = HOST_GsvChip_State();
        EXPECT_TRUE(checksums_valid(chip.au8RxEdid));
        EXPECT_EQ(memcmp(chip.au8RxEdid, c.edid.data(), 126), 0);
        uint8_t spa[2] = {};
        EXPECT_EQ(GsvKit_EdidFindSpa(chip.au8RxEdid, spa) != 0, c.bVendorBlock);
        for (int i = 128; i < 256 && !c.bVendorBlock; ++i) {
            ASSERT_EQ(chip.au8RxEdid[i], 0) << "the missing extension reads as zeros, byte " << i;
        }
        EXPECT_EQ(Tx4().u8HdmiMode, c.bVendorBlock ? 1 : 0);
    }
}

TEST_F(Gsv, DisplayWithoutAValidEdidIsTriedThreeTimesAndNeverRouted)
{
    std::vector<uint8_t> bad = HOST_GsvChip_DefaultEdid();
    bad[7] = 0x12;
    HOST_GsvChip_SetSink(4, sink_with(bad));
    GSV_Init();
    Pass(6);
    EXPECT_EQ(GSV_GetTxSinkState(4), 2);
    EXPECT_EQ(CountOf(log.Text(), "]: Port 4: Edid Checksum Fail, Abort\n"), 3u);
    HOST_GSV_STATE_S chip = HOST_GsvChip_State();
    EXPECT_EQ(chip.au8RxEdid[0], 0) << "no input EDID from a refused one";
    EXPECT_FALSE(chip.bRxHpd);

    // A display that does not answer at all reads as 0xFF and is refused too.
    HOST_GsvChip_SetSink(4, sink_with({}));
    Kit([] { return g_stGsvTx4.u8EdidTries = 0; });
    Pass(1);
    EXPECT_EQ(CountOf(log.Text(), "Edid Checksum Fail"), 4u);
}

TEST_F(Gsv, PlugAndPullUnderTheSupervisionThread)
{
    HOST_GsvChip_SetSink(4, kNoSink);
    GSV_Init();
    ASSERT_EQ(GSV_StartThread(), 0);
    EXPECT_EQ(GSV_StartThread(), 0) << "a second start starts no second thread";

    // Plugged: both requests; kit passes until the ports were unstable and
    // are stable again, then the HDCP outcome (none: mode 0, clear source).
    HOST_GsvChip_SetSink(4, HOST_GsvChip_DefaultSink());
    ASSERT_TRUE(WaitFor([&] { return log.Text().find("===hdcpnone===running") != std::string::npos; }, 20000));
    ASSERT_TRUE(WaitFor([] { return !g_bGsvRebuild && !g_bGsvHdcpUpdate; }, 20000));
    GSV_TX_INFO_S tx = Tx4();
    EXPECT_EQ(tx.u8State, GSVKIT_STATE_TX_STABLE);
    EXPECT_EQ(tx.u32SinkState, 1u);
    EXPECT_EQ(HOST_GsvChip_State().astTx[0].u8VideoSrc, 1);

    // A rebuild (the SoC's output restarting) goes on while the input is
    // lost, and ends once it is stable again.
    HOST_GSV_SOURCE_S src{false, false, false, true, false, 0};
    HOST_GsvChip_SetSource(src);
    GSV_RequestRebuild();
    ASSERT_TRUE(WaitFor([] { return GSV_GetRxState() != GSVKIT_STATE_RX_STABLE; }, 20000));
    const uint64_t transfers = HOST_GsvChip_State().u64Transfers;
    ASSERT_TRUE(WaitFor([&] { return HOST_GsvChip_State().u64Transfers > transfers + 500; }, 20000))
        << "kit updates go on";
    EXPECT_TRUE(g_bGsvRebuild);
    src.bClock = src.bLocked = true;
    HOST_GsvChip_SetSource(src);
    ASSERT_TRUE(WaitFor([] { return !g_bGsvRebuild; }, 20000));
    EXPECT_EQ(GSV_GetRxState(), GSVKIT_STATE_RX_STABLE);
    EXPECT_EQ(Tx4().u8State, GSVKIT_STATE_TX_STABLE);

    // One with both ports stable throughout ends after its kit update, and
    // so does the HDCP update after it: the thread then only looks at the
    // hot-plug bit.
    GSV_RequestRebuild();
    ASSERT_TRUE(WaitFor([] { return !g_bGsvRebuild && !g_bGsvHdcpUpdate; }, 20000));

    // Pulled: one kit pass sees the display gone.
    HOST_GsvChip_SetSink(4, kNoSink);
    ASSERT_TRUE(WaitFor([&] { return Tx4().u8State == GSVKIT_STATE_TX_HPD; }, 20000));
    EXPECT_EQ(Tx4().u32SinkState, 0u);

    // Another display: its EDID becomes the input's.
    uint32_t pulses = HOST_GsvChip_State().u32RxHpdPulses;
    HOST_GsvChip_SetSink(4, sink_with(other_edid()));
    // Written with the hot plug toward the source low, then raised again so
    // that the source reads it anew.
    ASSERT_TRUE(InputTookOtherEdid(pulses))
        << "output state " << int(Tx4().u8State) << ", rebuild " << int(g_bGsvRebuild) << ", HDCP update "
        << int(g_bGsvHdcpUpdate) << ", input EDID byte 10 " << int(HOST_GsvChip_State().au8RxEdid[10]) << "\n"
        << log.Text();

    // Meanwhile other threads call in, as the display and housekeeping do.
    for (int i = 0; i < 20; ++i) {
        GSV_TxTmdsOff(4);
        GSV_TxTmdsOn(4);
        GSV_SetTxHdcpMode(4, 0);
    }
    EXPECT_EQ(GSV_StopThread(), 0);
    EXPECT_FALSE(g_bGsvThreadRun);
}

// A display swapped while a kit pass runs: the pass sees the display gone
// and the thread's next look at the hot-plug bit finds one again. The
// output then waits as unplugged with the bit high, which is a plug: the new
// display's EDID reaches the input.
TEST_F(Gsv, ASwapOnlyAKitPassSawIsAPlug)
{
    HOST_GsvChip_SetSink(4, HOST_GsvChip_DefaultSink());
    GSV_Init();
    ASSERT_EQ(GSV_StartThread(), 0);
    // The thread took the display in (its first look found the bit high) and
    // settled.
    ASSERT_TRUE(WaitFor([&] { return log.Text().find("===hdcpnone===running") != std::string::npos; }, 20000));
    ASSERT_TRUE(
        WaitFor([&] { return Tx4().u8State == GSVKIT_STATE_TX_STABLE && !g_bGsvRebuild && !g_bGsvHdcpUpdate; }, 20000));

    uint32_t pulses = 0;
    {
        // The thread looks at the bit under the same lock: it never sees it low.
        std::lock_guard<MAIN_RankedMutex> lock(g_GsvKitMutex);
        HOST_GsvChip_SetSink(4, kNoSink);
        GsvKit_Update();
        GSV_UpdateRoutes(&g_stGsvDevice);
        ASSERT_EQ(g_stGsvTx4.u8State, GSVKIT_STATE_TX_HPD);
        pulses = HOST_GsvChip_State().u32RxHpdPulses;
        HOST_GsvChip_SetSink(4, sink_with(other_edid()));
    }
    EXPECT_TRUE(InputTookOtherEdid(pulses)) << "output state " << int(Tx4().u8State);
    EXPECT_TRUE(WaitFor([&] { return Tx4().u8State == GSVKIT_STATE_TX_STABLE; }, 20000));
}

TEST_F(Gsv, HdcpPolicyTable)
{
    GSV_Init();
    struct Case {
        int mode, status, running;
        uint8_t need;
        bool bUpdateLeft; // the output's update flag and the layer's request stay set
    } cases[] = {
        {3, 0, 0, 3, true}, {4, 0, 0, 5, true},  {2, 1, 0, 0, true},  {0, 1, 0, 3, true}, {0, 0, 0, 0, true},
        {1, 2, 0, 3, true}, {3, 0, 1, 3, false}, {4, 0, 2, 5, false}, {4, 0, 1, 5, true}, {9, 0, 0, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " status " + std::to_string(c.status) + " running " +
                     std::to_string(c.running));
        GSV_SetRxHdcpStatus(c.status);
        Kit([&] {
            g_stGsvTx4.stHdcp.u8Running = static_cast<uint8_t>(c.running);
            g_stGsvTx4.stHdcp.u8Need = 5; // what an unknown mode leaves
            return 0;
        });
        GSV_RequestHdcpUpdate();
        log.Mark();
        GSV_SetTxHdcpMode(4, c.mode);
        GSV_TX_INFO_S tx = Tx4();
        EXPECT_EQ(tx.u8HdcpNeed, c.need);
        EXPECT_EQ(Kit([] { return g_stGsvTx4.stHdcp.bUpdate; }), c.bUpdateLeft ? 1 : 0);
        EXPECT_EQ(g_bGsvHdcpUpdate.load(), c.bUpdateLeft ? 1 : 0);
        char line[96];
        snprintf(line, sizeof line, "]: mode=%d hdcpneed=%d hdcprunning=%d update=%d\n", c.mode, c.need, c.running,
                 c.bUpdateLeft ? 1 : 0);
        EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
    }

    // Other ports are left alone.
    log.Mark();
    for (int port : {0, 3, 6}) {
        GSV_SetTxHdcpMode(port, 3);
        GSV_TxTmdsOff(port);
        GSV_TX_INFO_S none{};
        GSV_GetTxPortInfo(port, &none);
        EXPECT_EQ(none.u32SinkState, 0u);
    }
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(GSV_GetTxHdcpVersion(0), -1);
}

TEST_F(Gsv, HdcpTheOutputReachesFollowsTheSourceAndTheMode)
{
    HOST_GsvChip_SetSink(4, sink_with(HOST_GsvChip_DefaultEdid(), 4, true));
    GSV_Init();
    EXPECT_EQ(GSV_GetTxHdcpVersion(4), 2) << "version register 4: HDCP 2.2";
    Pass(GSVKIT_HDCP_SETTLE_PASSES + 2);
    EXPECT_NE(log.Text().find("]: ===hdcpnone===running\n"), std::string::npos);

    // An encrypted source with mode 0: HDCP 1.4 toward the display.
    log.Mark();
    GSV_RequestHdcpUpdate();
    GSV_SetRxHdcpStatus(1);
    Pass(1);
    std::string text = log.Text();
    EXPECT_NE(text.find("]: ------>port(0) encrypted 1\n"), std::string::npos);
    EXPECT_NE(text.find("]: ------>current mode follow 0\n"), std::string::npos);
    EXPECT_NE(text.find("]: ===hdcp14===running\n"), std::string::npos);
    EXPECT_EQ(Tx4().u8HdcpRunning, 1);
    EXPECT_FALSE(g_bGsvHdcpUpdate);
    HOST_GSV_STATE_S chip = HOST_GsvChip_State();
    EXPECT_EQ(chip.astTx[0].u8HdcpStatus, 1);
    EXPECT_TRUE(chip.astTx[0].u8Ctrl & GSVCHIP_TX_CIPHER);

    // HDCP 2.2 asked of a display that can.
    log.Mark();
    GSV_SetTxHdcpMode(4, 4);
    Pass(1);
    EXPECT_NE(log.Text().find("]: ===hdcp22===running\n"), std::string::npos);
    EXPECT_EQ(Tx4().u8HdcpRunning, 2);
    EXPECT_EQ(HOST_GsvChip_State().astTx[0].u8HdcpStatus, 2);

    // The source clear again, mode 0: the cipher goes off, none is reported.
    log.Mark();
    GSV_SetTxHdcpMode(4, 0);
    GSV_SetRxHdcpStatus(0);
    Pass(1);
    text = log.Text();
    EXPECT_NE(text.find("]: ------>port(0) dencrypted\n"), std::string::npos);
    EXPECT_NE(text.find("]: ===hdcpnone===running\n"), std::string::npos);
    EXPECT_EQ(Tx4().u8HdcpRunning, 0);
    chip = HOST_GsvChip_State();
    EXPECT_EQ(chip.astTx[0].u8HdcpStatus, 0);
    EXPECT_FALSE(chip.astTx[0].u8Ctrl & GSVCHIP_TX_CIPHER);
}

TEST_F(Gsv, DisplayHdcpVersionFromItsVersionRegister)
{
    struct Case {
        int answer;
        int version;
        const char* line;
    } cases[] = {{-1, 0, "]: ------>get tx hdcp version is ff\n"},
                 {0, 1, "]: ------>get tx hdcp version is 0\n"},
                 {4, 2, "]: ------>get tx hdcp version is 4\n"},
                 {5, 1, "]: ------>get tx hdcp version is 5\n"}};
    GSV_Init();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        HOST_GsvChip_SetSink(4, sink_with(HOST_GsvChip_DefaultEdid(), c.answer));
        log.Mark();
        uint32_t reads = HOST_GsvChip_State().astTx[0].u32DdcReads;
        Kit([] {
            GsvKit_TxGetHdcpVersion(&g_stGsvTx4);
            return 0;
        });
        EXPECT_EQ(GSV_GetTxHdcpVersion(4), c.version);
        EXPECT_NE(log.Text().find(c.line), std::string::npos);
        HOST_GSV_STATE_S chip = HOST_GsvChip_State();
        EXPECT_EQ(chip.astTx[0].u32DdcReads - reads, 15u);
        EXPECT_FALSE(chip.astTx[0].bDdcOpen) << "the pass-through is closed again";
    }
}

TEST_F(Gsv, TmdsActsOnlyOnAChange)
{
    GSV_Init();
    auto transfers = [] { return HOST_GsvChip_State().u64Transfers; };
    uint64_t before = transfers();
    GSV_TxTmdsOn(4);
    EXPECT_EQ(transfers(), before) << "on while on: nothing";
    GSV_TxTmdsOff(4);
    EXPECT_TRUE(HOST_GsvChip_State().astTx[0].u8Ctrl & GSVCHIP_TX_TMDS_MUTE);
    before = transfers();
    GSV_TxTmdsOff(4);
    EXPECT_EQ(transfers(), before) << "off twice mutes once";
    EXPECT_TRUE(Tx4().bTmdsMuted);
    GSV_TxTmdsOn(4);
    EXPECT_FALSE(HOST_GsvChip_State().astTx[0].u8Ctrl & GSVCHIP_TX_TMDS_MUTE);
    EXPECT_FALSE(HOST_GsvChip_State().astTx[1].u8Ctrl & GSVCHIP_TX_TMDS_MUTE) << "output 5 untouched";
}

TEST_F(Gsv, RouteUpkeepConnectsAReadyDisplayOnce)
{
    EXPECT_EQ(Kit([] { return GSV_UpdateRoutes(&g_stGsvDevice); }), -4) << "before the device is set up";
    GSV_Init();
    log.Mark();
    Kit([] {
        GsvKit_ConnectPort(&g_stGsvScaler20, &g_stGsvTx4, 0); // something else feeds it
        EXPECT_EQ(GSV_GetCurrentRoute(&g_stGsvRx0, &g_stGsvTx4), 0);
        EXPECT_EQ(GSV_UpdateRoutes(&g_stGsvDevice), 0);
        EXPECT_EQ(GSV_UpdateRoutes(&g_stGsvDevice), 0);
        EXPECT_EQ(GSV_GetCurrentRoute(&g_stGsvRx0, &g_stGsvTx4), 1);
        EXPECT_EQ(GSV_GetWantedRoute(&g_stGsvRx0, &g_stGsvTx5), 0) << "no display on output 5";
        return 0;
    });
    EXPECT_EQ(CountOf(log.Text(), "]: New Route: Rx1-Tx1\n"), 1u);
    EXPECT_EQ(HOST_GsvChip_State().astTx[0].u8VideoSrc, 1);

    // The routes through the converters, which nothing wants yet.
    Kit([] {
        GSV_SetRoute(&g_stGsvRx0, &g_stGsvTx5, 2);
        EXPECT_EQ(GSV_GetCurrentRoute(&g_stGsvRx0, &g_stGsvTx5), 2);
        GSV_SetRoute(&g_stGsvRx0, &g_stGsvTx5, 3);
        EXPECT_EQ(GSV_GetCurrentRoute(&g_stGsvRx0, &g_stGsvTx5), 3);
        return 0;
    });
    EXPECT_NE(log.Text().find("]: New Route: Rx1-Color-Tx2\n"), std::string::npos);
    EXPECT_EQ(HOST_GsvChip_State().astTx[1].u8VideoSrc, 3);

    // No source: the upkeep leaves everything as it is.
    HOST_GsvChip_SetSource(HOST_GSV_SOURCE_S{false, false, false, true, false, 0});
    Pass(1);
    log.Mark();
    Kit([] {
        GsvKit_ConnectPort(&g_stGsvScaler20, &g_stGsvTx4, 0);
        return GSV_UpdateRoutes(&g_stGsvDevice);
    });
    EXPECT_EQ(log.Text(), "");
}

TEST_F(Gsv, SourceInterruptsReachTheOutputs)
{
    GSV_Init();
    HOST_GSV_SOURCE_S src{true, true, false, true, false, 0};

    src.bAvMute = true;
    log.Mark();
    uint32_t updates = HOST_GsvChip_State().astTx[0].u32MuteUpdates;
    HOST_GsvChip_SetSource(src);
    Pass(1);
    std::string text = log.Text();
    EXPECT_NE(text.find("]: from Intpt.AvMute-->\n"), std::string::npos);
    EXPECT_NE(text.find("]: from Kfun TX SetMuteAv-->\n"), std::string::npos);
    EXPECT_NE(text.find("]: from Intpt.GcValid-->\n"), std::string::npos);
    HOST_GSV_STATE_S chip = HOST_GsvChip_State();
    EXPECT_TRUE(chip.astTx[0].u8Ctrl & GSVCHIP_TX_AVMUTE);
    EXPECT_GT(chip.astTx[0].u32MuteUpdates, updates);
    EXPECT_GT(chip.astTx[0].u32PacketUpdates, 0u) << "changed packets are forwarded";
    EXPECT_FALSE(chip.astTx[1].u8Ctrl & GSVCHIP_TX_AVMUTE) << "output 5 has no display, so it is in DVI mode";

    src.bAvMute = false;
    src.u8DepthField = 1;
    log.Mark();
    HOST_GsvChip_SetSource(src);
    Pass(1);
    text = log.Text();
    EXPECT_NE(text.find("]: from Kfun TX ClearMuteAv-->\n"), std::string::npos);
    EXPECT_NE(text.find("]: ++++++Rx port(0) get deepcolor is 30\n"), std::string::npos);
    chip = HOST_GsvChip_State();
    EXPECT_FALSE(chip.astTx[0].u8Ctrl & GSVCHIP_TX_AVMUTE);
    EXPECT_EQ(chip.astTx[0].u8Depth, 1) << "30 bits on the HDMI display";
    EXPECT_EQ(chip.astTx[1].u8Depth, 0) << "24 bits on a DVI output";

    src.bHdmi = false;
    log.Mark();
    HOST_GsvChip_SetSource(src);
    Pass(1);
    text = log.Text();
    EXPECT_NE(text.find("]: ++++++Port(0) Get Rx Port DVI/HDMI(0) Mode\n"), std::string::npos);
    EXPECT_NE(text.find("]: ++++++Port(4) Get Tx Port DVI/HDMI(0) Mode\n"), std::string::npos);
    EXPECT_NE(text.find("]: ++++++Port(5) Get Tx Port DVI/HDMI(0) Mode\n"), std::string::npos);
    EXPECT_FALSE(HOST_GsvChip_State().astTx[0].u8Ctrl & GSVCHIP_TX_HDMI);
}

TEST_F(Gsv, EventHookRefusesUnknownEventsAndClaimsEveryCapability)
{
    GSV_Init();
    Kit([] {
        EXPECT_EQ(GSV_HandleEvent(&g_stGsvTx4, 16, 0, nullptr), -3);
        EXPECT_EQ(GSV_HandleEvent(&g_stGsvTx4, -1, 0, nullptr), -3);
        g_stGsvTx4.u32CapMask = 0;
        EXPECT_EQ(GSV_HandleEvent(&g_stGsvTx4, GSVKIT_EVENT_TX_CAPABILITY, 0, nullptr), 0);
        EXPECT_EQ(g_stGsvTx4.u32CapMask, 0xFFFFFFFFu);
        EXPECT_EQ(GSV_HandleEvent(&g_stGsvTx4, 14, 0, nullptr), 0);
        return 0;
    });
}

TEST_F(Gsv, KitPrintCutsLongLines)
{
    std::string longText(200, 'x');
    GSV_KitPrint("%s", longText.c_str());
    EXPECT_NE(log.Text().find("]: " + std::string(GSV_PRINT_MAX, 'x') + "\n"), std::string::npos);
}

TEST_F(Gsv, I2cTransfersFailWithoutTouchingTheBuffer)
{
    uint8_t buf[2] = {0xAA, 0xAA};
    EXPECT_EQ(GSV_I2cRead(0xB0, 0x0000, buf, 0, 1, 0), 0) << "nothing to read";
    EXPECT_EQ(GSV_I2cRead(0xB0, 0x0000, buf, 2, 1, 0), 0);
    EXPECT_EQ(buf[0], GSVCHIP_ID);

    struct Case {
        const char* name;
        uint8_t slave;
        uint8_t b16;
        uint32_t bus;
        bool bWriteFails; // a write's address bytes alone cannot tell the chip it is short
    } cases[] = {
        {"no chip at that address", 0xB2, 1, 0, true},
        {"8-bit register address", 0xB0, 0, 0, false},
        {"no such bus", 0xB0, 1, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buf[0] = buf[1] = 0xAA;
        EXPECT_EQ(GSV_I2cRead(c.slave, 0x0000, buf, 2, c.b16, c.bus), 255);
        EXPECT_EQ(buf[0], 0xAA);
        uint8_t v = 0;
        EXPECT_EQ(GSV_I2cWrite(c.slave, 0x6010, &v, 1, c.b16, c.bus), c.bWriteFails ? 255 : 0);
    }

    // A bus that is a link is refused, never followed.
    ASSERT_EQ(unlink(root.path("/dev/i2c-0").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", root.path("/dev/i2c-0").c_str()), 0);
    EXPECT_EQ(GSV_I2cRead(0xB0, 0x0000, buf, 1, 1, 0), 255);

    // Without its bus the layer still comes up, seeing no display.
    EXPECT_EQ(GSV_Init(), 0);
    EXPECT_EQ(Tx4().bHpd, 0);
    EXPECT_FALSE(HOST_GsvChip_State().bSetUp);
}

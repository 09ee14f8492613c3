// The watchdog over its stand-in device, and the reboots commands ask for.
#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/box_end.h"
#include "core/firmware_write.h"
#include "peripheral/watchdog.h"
#include "platform/host_dev.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <atomic>
#include <gtest/gtest.h>
#include <linux/watchdog.h>
#include <thread>
#include <unistd.h>

TEST(Watchdog, StartsWithFiveSecondsAndFeeds)
{
    TestRunRoot root;
    ASSERT_EQ(WdtStart(), 0);
    EXPECT_GE(g_s32WdtFd, 0);
    HOST_WDT_STATE_S st = HOST_WdtState();
    EXPECT_EQ(st.s32Timeout, 5);
    EXPECT_EQ(st.bEnabled, 1);
    EXPECT_EQ(st.s64Feeds, 1);
    EXPECT_EQ(WdtFeed(), 0);
    WdtSetTimeout(150);
    EXPECT_EQ(HOST_WdtState().s32Timeout, 150);
    EXPECT_EQ(HOST_WdtState().s64Feeds, 2);
}

TEST(Watchdog, MainFeedStopsOnceTheUpgradeSaysSo)
{
    TestRunRoot root;
    ASSERT_EQ(WdtStart(), 0);
    long before = HOST_WdtState().s64Feeds;
    MAIN_Wdt_Feed();
    EXPECT_EQ(HOST_WdtState().s64Feeds, before + 1);
    g_bWdtStopFeed = 1;
    MAIN_Wdt_Feed();
    MAIN_Wdt_Feed();
    EXPECT_EQ(HOST_WdtState().s64Feeds, before + 1);
}

TEST(Watchdog, WithoutADeviceEverythingButRebootIsANoOp)
{
    TestRunRoot root;
    unlink(root.path("/dev/watchdog").c_str());
    testing::internal::CaptureStdout();
    EXPECT_EQ(WdtStart(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("open /dev/watchdog err!"), std::string::npos);
    EXPECT_LT(g_s32WdtFd, 0);
    EXPECT_LT(WdtFeed(), 0);
    WdtSetTimeout(3);
    WdtReboot();
    EXPECT_EQ(root.read("/.host/commands.log"), "reboot -d 1 &\n");
    EXPECT_EQ(HOST_BoardResets(), "reboot command: reboot -d 1 &\n");
}

TEST(Watchdog, RebootLetsTheArmedWatchdogRunOut)
{
    TestRunRoot root;
    ASSERT_EQ(WdtStart(), 0);
    EXPECT_EQ(WdtReboot(), 0);
    EXPECT_EQ(g_s32WdtFd, -1);
    EXPECT_EQ(HOST_WdtState().s32Timeout, 1);
    EXPECT_EQ(HOST_WdtState().bOpen, 0);
    EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 1 s\n");
    long feeds = HOST_WdtState().s64Feeds;
    WdtFeed();
    EXPECT_EQ(HOST_WdtState().s64Feeds, feeds) << "nobody feeds after a reboot";
    EXPECT_FALSE(root.exists("/.host/commands.log"));
}

TEST(Watchdog, AFailingOptionKeepsTheDeviceOpen)
{
    TestRunRoot root;
    HOST_WdtFailNext(WDIOC_SETOPTIONS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WdtStart(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ioctl error"), std::string::npos);
    EXPECT_GE(g_s32WdtFd, 0);
    EXPECT_EQ(WdtFeed(), 0);
}

// A reboot marks the box's end before its save (no door takes a change the
// save would miss); one that fails takes its mark back, as the box runs on
// with its watchdog fed. A reboot of a box whose end another path marked
// (a factory reset) leaves that mark.
TEST(Watchdog, ARebootMarksTheBoxsEndUnlessItFails)
{
    TestRunRoot root;
    ASSERT_EQ(WdtStart(), 0);
    HOST_WdtFailNext(WDIOC_SETTIMEOUT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WdtReboot(), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(MAIN_BoxEnd_Why(), MAIN_BOX_END_NONE);
    EXPECT_GE(g_s32WdtFd, 0);

    ASSERT_EQ(MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP), 0);
    HOST_WdtFailNext(WDIOC_SETTIMEOUT);
    testing::internal::CaptureStderr();
    EXPECT_EQ(WdtReboot(), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(MAIN_BoxEnd_Why(), MAIN_BOX_END_STOP);
    MAIN_BoxEnd_Cancel();

    EXPECT_EQ(WdtReboot(), 0);
    EXPECT_EQ(MAIN_BoxEnd_Why(), MAIN_BOX_END_RESTART);
    EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 1 s\n");
    MAIN_BoxEnd_Cancel();
}

namespace {
std::thread s_failingReboot;
std::atomic<int> s_s32FailedReboot{0};

// The configuration on its manual clock, read, with a change of the hue
// waiting for its save.
void pending_change(int32_t s32Hue)
{
    MAIN_CONFIG_TestUseManualTimer();
    ASSERT_EQ(MAIN_CONFIG_Init("02:00:00:00:00:01", 0), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
    g_stConfigAttr.stOutAttr.hue = s32Hue;
    MAIN_CONFIG_Update();
}
} // namespace

// A stop signal that comes while a reboot writes its save ends the process
// whatever becomes of that reboot: when the reboot then fails, the box's end
// stays marked, and the doors go on refusing changes through the stop's own
// save. Before, the failed reboot took the mark back and a change taken
// during the stop's save was answered as done and lost with the process.
TEST(Watchdog, AFailedRebootLeavesTheMarkOfAStopThatCameMeanwhile)
{
    TestRunRoot root;
    ASSERT_EQ(WdtStart(), 0);
    ASSERT_NO_FATAL_FAILURE(pending_change(71));
    HOST_WdtFailNext(WDIOC_SETTIMEOUT);
    // While a save is written: the reboot marks the end and waits for that
    // save; the stop marks it too.
    MAIN_CONFIG_TestBeforeWrite([] {
        s_failingReboot = std::thread([] { s_s32FailedReboot = WdtReboot(); });
        WaitFor([] { return MAIN_BoxEnd_Why() == MAIN_BOX_END_RESTART; }, 10000);
        MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP);
    });
    testing::internal::CaptureStderr();
    MAIN_CONFIG_TestAdvanceMs(2000);
    MAIN_CONFIG_TestBeforeWrite(nullptr);
    ASSERT_TRUE(s_failingReboot.joinable());
    s_failingReboot.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(s_s32FailedReboot, -1);
    EXPECT_EQ(MAIN_BoxEnd_Why(), MAIN_BOX_END_STOP);
    MAIN_BoxEnd_Cancel();
    MAIN_CONFIG_Deinit();
}

// The main loop keeps feeding while another thread asks for a reboot: no feed
// reaches the device once the reboot has closed it.
TEST(Watchdog, FeedsRacingARebootStopAtTheClose)
{
    TestRunRoot root;
    ASSERT_EQ(WdtStart(), 0);
    std::atomic<bool> done{false};
    std::atomic<long> loops{0};
    std::thread feeder([&] {
        while (!done) {
            WdtFeed();
            ++loops;
        }
    });
    ASSERT_TRUE(WaitFor([&] { return loops >= 100; }, 10000));
    EXPECT_EQ(WdtReboot(), 0);
    long feeds = HOST_WdtState().s64Feeds;
    long atReboot = loops;
    EXPECT_TRUE(WaitFor([&] { return loops >= atReboot + 100; }, 10000));
    done = true;
    feeder.join();
    EXPECT_EQ(HOST_WdtState().s64Feeds, feeds);
    EXPECT_EQ(g_s32WdtFd, -1);
}

namespace {
std::atomic<int> s_bWriting{0};
std::atomic<bool> s_bLooked{false};
std::atomic<int> s_s32Reboot{0};
std::thread s_rebooter;
} // namespace

// A reboot a command asks for writes the pending save first, which may take
// a while; a firmware write that begins meanwhile is seen before the reset,
// and the reboot is refused. Before, the look came before the save and the
// board reset in the middle of the write.
TEST(Watchdog, ARebootAskedForLooksForAFirmwareWriteOnlyAfterItsSave)
{
    TestRunRoot root;
    ASSERT_EQ(WdtStart(), 0);
    ASSERT_NO_FATAL_FAILURE(pending_change(77));
    MAIN_FirmwareWrite_SetQuery([] {
        s_bLooked = true;
        return s_bWriting.load();
    });
    // The reboot is asked for while a save is written, and a write begins.
    MAIN_CONFIG_TestBeforeWrite([] {
        s_rebooter = std::thread([] { s_s32Reboot = MAIN_Wdt_RebootOnRequest(); });
        // A reboot that looks first has looked by now, and waits for the save.
        WaitFor([] { return s_bLooked.load(); }, 1000);
        s_bWriting = 1;
    });
    MAIN_CONFIG_TestAdvanceMs(2000);
    MAIN_CONFIG_TestBeforeWrite(nullptr);
    ASSERT_TRUE(s_rebooter.joinable());
    s_rebooter.join();
    EXPECT_EQ(s_s32Reboot, -1);
    EXPECT_EQ(HOST_BoardResets(), "");
    EXPECT_EQ(HOST_WdtState().bOpen, 1);
    MAIN_FirmwareWrite_SetQuery(nullptr);
    MAIN_CONFIG_Deinit();
}

// The host layer: run root, runner, device stand-ins and interface mapping.
#include "platform/host_dev.h"
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"
#include "tests/support/run_root.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/watchdog.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(HostRoot, RefusesMissingRelativeAndMachineRoot)
{
    std::string why;
    EXPECT_EQ(HOST_SetRoot(nullptr, &why), -1);
    EXPECT_NE(why.find("RX_ROOT is not set"), std::string::npos);
    EXPECT_EQ(HOST_SetRoot("relative/dir", &why), -1);
    EXPECT_EQ(HOST_SetRoot("/", &why), -1);
    EXPECT_EQ(HOST_SetRoot("/tmp/..", &why), -1);
}

TEST(HostRoot, BoxPathsResolveUnderTheRoot)
{
    TestRunRoot root;
    EXPECT_EQ(HOST_Path("/etc/app.ini"), root.dir() + "/etc/app.ini");
    EXPECT_EQ(HOST_Path("etc/app.ini"), "");
    EXPECT_EQ(HOST_Path(nullptr), "");
    // The board's device stand-ins exist as plain files.
    struct stat st {};
    ASSERT_EQ(stat(root.path("/dev/mem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_GE(st.st_size, HOST_DEVMEM_SIZE);
    EXPECT_TRUE(root.exists("/dev/watchdog"));
}

TEST(HostRoot, DeviceStandInsMustBePlainFiles)
{
    TestRunRoot root;
    unlink(root.path("/dev/mem").c_str());
    ASSERT_EQ(symlink("/dev/null", root.path("/dev/mem").c_str()), 0);
    EXPECT_EQ(HOST_Open("/dev/mem", O_RDWR), -1);
}

TEST(HostRoot, MoveRecordsTheCommandAndStaysInTheRoot)
{
    TestRunRoot root;
    root.write("/root/Video-over-IP.jpg", "picture");
    ASSERT_EQ(HOST_Move("/root/Video-over-IP.jpg", "/mnt/mtd"), 0);
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), "picture");
    EXPECT_FALSE(root.exists("/root/Video-over-IP.jpg"));
    EXPECT_EQ(root.read("/.host/commands.log"), "mv /root/Video-over-IP.jpg /mnt/mtd\n");
}

TEST(HostRunner, RecordsCommandsAndReturnsScriptedResults)
{
    TestRunRoot root;
    HOST_ScriptCommand("false", 3);
    EXPECT_EQ(HOST_System("true now"), 0);
    EXPECT_EQ(HOST_System("false x"), 3 << 8);
    root.write("/.host/script", "7\tudhcpc\tlease 1\\nlease 2\n");
    FILE* fp = HOST_Popen("udhcpc -i eth0", "r");
    ASSERT_NE(fp, nullptr);
    char line[32];
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "lease 1\n");
    ASSERT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "lease 2");
    EXPECT_EQ(HOST_Pclose(fp), 7 << 8);
    EXPECT_EQ(root.read("/.host/commands.log"), "true now\nfalse x\nudhcpc -i eth0\n");
    EXPECT_EQ(HOST_System(nullptr), -1);
}

TEST(HostRunner, RebootIsRecordedAsABoardReset)
{
    TestRunRoot root;
    HOST_System("reboot -d 1 &");
    EXPECT_EQ(HOST_BoardResets(), "reboot command: reboot -d 1 &\n");
}

TEST(HostWatchdog, KeepsTimeoutFeedsAndRecordsAnArmedClose)
{
    TestRunRoot root;
    int fd = HOST_Open("/dev/watchdog", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HOST_Open("/dev/watchdog", O_RDWR), -1) << "one opener at a time";
    int timeout = 5;
    int opts = WDIOS_ENABLECARD;
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_SETTIMEOUT, &timeout), 0);
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_SETOPTIONS, &opts), 0);
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
    EXPECT_EQ(HOST_Ioctl(fd, WDIOC_KEEPALIVE, nullptr), 0);
    HOST_WDT_STATE_S st = HOST_WdtState();
    EXPECT_EQ(st.s32Timeout, 5);
    EXPECT_EQ(st.bEnabled, 1);
    EXPECT_EQ(st.s64Feeds, 2);
    EXPECT_EQ(root.read("/.host/watchdog"), "open=1 timeout=5 enabled=1 feeds=2 opens=1\n");
    EXPECT_EQ(HOST_Close(fd), 0);
    EXPECT_EQ(HOST_BoardResets(), "watchdog closed while armed: board resets in 5 s\n");
}

TEST(HostNet, Eth0StandsForRxIfaceWithAFallbackMac)
{
    unsetenv("RX_IFACE");
    EXPECT_EQ(HOST_IfaceName("eth0"), "lo");
    EXPECT_EQ(HOST_IfaceName("wlan0"), "wlan0");
    setenv("RX_IFACE", "lo", 1);
    unsigned char mac[6];
    unsetenv("RX_MAC");
    ASSERT_EQ(HOST_IfaceGetMac("eth0", mac), 0);
    const unsigned char fallback[6] = {0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(memcmp(mac, fallback, 6), 0);
    setenv("RX_MAC", "00:11:22:aa:bb:cc", 1);
    ASSERT_EQ(HOST_IfaceGetMac("eth0", mac), 0);
    const unsigned char given[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
    EXPECT_EQ(memcmp(mac, given, 6), 0);
    setenv("RX_MAC", "00:00:00:00:00:00", 1);
    ASSERT_EQ(HOST_IfaceGetMac("eth0", mac), 0);
    EXPECT_EQ(memcmp(mac, fallback, 6), 0) << "an all-zero MAC means 'no source' and is never used";
    setenv("RX_IFACE", "rxnosuchif0", 1);
    EXPECT_EQ(HOST_IfaceGetMac("eth0", mac), -1);
}

// Identity, board type, host name and the start-up services.
#include "config/config_attr.h"
#include "peripheral/gpio.h"
#include "system/identity.h"
#include "system/image.h"
#include "system/network.h"
#include "system/startup_services.h"
#include "tests/support/run_root.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

// Main_getMcuVersion returns -1 when /tmp/mcu_version is missing, logging the fopen error, and
// also when the file is empty, logging nothing. Otherwise it gives the first line, newline kept,
// cut to 15 characters.
TEST(Identity, McuVersionFirstLineOfAtMostFifteenCharacters)
{
    TestRunRoot root;
    char version[32];
    testing::internal::CaptureStdout();
    EXPECT_EQ(Main_getMcuVersion(version), -1);
    root.write("/tmp/mcu_version", "");
    EXPECT_EQ(Main_getMcuVersion(version), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("fopen /tmp/mcu_version err!"), std::string::npos);
    EXPECT_EQ(out.find("getversion"), std::string::npos) << "an empty file fails silently";

    root.write("/tmp/mcu_version", "V2.1\nsecond\n");
    EXPECT_EQ(Main_getMcuVersion(version), 0);
    EXPECT_STREQ(version, "V2.1\n");
    // Twenty digits and a newline: only 15 characters fit, so the result ends with the digit 4 and
    // has no newline.
    root.write("/tmp/mcu_version", "01234567890123456789\n");
    EXPECT_EQ(Main_getMcuVersion(version), 0);
    EXPECT_STREQ(version, "012345678901234");
}

// MAIN_Device_Info gives fixed model and device type texts whatever /mnt/mtd/model holds; that
// file goes only to g_azModel. The version keeps its newline, the MAC loses it, and the serial
// number is taken as written.
TEST(Identity, DeviceInfoFromTheBoxFiles)
{
    TestRunRoot root;
    root.write("/mnt/mtd/version", "V1.2.3\n");
    root.write("/mnt/mtd/model", "MODEL-X\n");
    root.write("/etc/mac", "00:11:22:33:44:55\n");
    root.write("/etc/sn", "SN0001");
    MAIN_DEVICE_INFO_S info{};
    EXPECT_EQ(MAIN_Device_Info(&info), 0);
    EXPECT_STREQ(info.azModel, "PWZ-K7600");
    EXPECT_STREQ(info.azDevType, "RX");
    EXPECT_STREQ(info.azVersion, "V1.2.3\n");
    EXPECT_STREQ(info.azMac, "00:11:22:33:44:55");
    EXPECT_STREQ(info.azSerialNum, "SN0001");
    EXPECT_STREQ(g_azModel, "MODEL-X\n") << "the line break is part of the text";

    // With /etc/mac all zeros, the MAC comes from the interface named by RX_IFACE, here with
    // RX_MAC set. The expected text keeps RX_MAC's last two octets, bb:cc.
    root.write("/etc/mac", "00:00:00:00:00:00\n");
    setenv("RX_IFACE", "lo", 1);
    setenv("RX_MAC", "00:11:22:aa:bb:cc", 1);
    MAIN_Device_Info(&info);
    EXPECT_STREQ(info.azMac, "02:00:00:0a:bb:cc") << "an all-zero /etc/mac gives way to one derived from the interface";
}

// With no parameter record in the run root, GPIO init still returns 0 and the board type reads as
// 0. g_enBoardType stays BOARD_TYPE_BUTT and g_old_board is 2.
TEST(Identity, BoardTypeWithoutAParameterRecordIsUnknown)
{
    TestRunRoot root;
    EXPECT_EQ(MAIN_BoardGpio_Init(), 0);
    EXPECT_EQ(MAIN_get_board_type(), 0);
    EXPECT_EQ(g_enBoardType, BOARD_TYPE_BUTT);
    EXPECT_EQ(g_old_board, 2);
}

// MAIN_Get_Hostname picks a prefix by g_enBoardType and appends the MAC in upper-case hex without
// colons, so 00:11:22:aa:bb:cc becomes 001122AABBCC. Types 1 and 8 share the HEVC7500MS prefix.
TEST(Identity, HostNameFromBoardTypeAndMac)
{
    TestRunRoot root;
    setenv("RX_IFACE", "lo", 1);
    setenv("RX_MAC", "00:11:22:aa:bb:cc", 1);
    snprintf(g_stNetServer.azEth, sizeof g_stNetServer.azEth, "eth0");
    struct Case {
        int type;
        const char* name;
    };
    for (Case c : {Case{4, "HEVC7400M-DEC001122AABBCC"}, Case{0, "HEVC7500M-DEC001122AABBCC"},
                   Case{1, "HEVC7500MS-DEC001122AABBCC"}, Case{8, "HEVC7500MS-DEC001122AABBCC"},
                   Case{7, "HEVC7400CS-DEC001122AABBCC"}}) {
        g_enBoardType = c.type;
        char name[256];
        EXPECT_EQ(MAIN_Get_Hostname(name), 0);
        EXPECT_STREQ(name, c.name);
    }
    // The domain name is read after the loop, so it uses the last board type, 7, and adds .local
    // to that host name.
    char domain[256];
    MAIN_Get_Domain_Name(domain);
    EXPECT_STREQ(domain, "HEVC7400CS-DEC001122AABBCC.local");
    EXPECT_EQ(MAIN_Set_Hostname(), 0);
    EXPECT_EQ(root.read("/.host/commands.log"), "hostname HEVC7400CS-DEC001122AABBCC\n");
}

// Without /root/update the update check kills WebUpdate and returns 0. Once MAIN_Update_Mark(1)
// creates the marker, the check returns -1 and issues no kill; MAIN_Update_Mark(0) removes the
// marker.
TEST(StartupServices, UpdateMarkerBootPictureAndPassword)
{
    TestRunRoot root;
    EXPECT_EQ(MAIN_Update_Check(), 0);
    EXPECT_EQ(root.read("/.host/commands.log"), "killall -9 WebUpdate\n");
    // A zero umask would let a file created with the default 0777 mode show 0777, so seeing 0755
    // proves the mode is set explicitly.
    mode_t umaskWas = umask(0);
    EXPECT_EQ(MAIN_Update_Mark(1), 0);
    umask(umaskWas);
    struct stat st {};
    ASSERT_EQ(stat(root.path("/root/update").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "an explicit mode, not 0777 under the umask";
    EXPECT_EQ(MAIN_Update_Check(), -1);
    EXPECT_EQ(root.read("/.host/commands.log"), "killall -9 WebUpdate\n") << "not killed after a failed update";
    EXPECT_EQ(MAIN_Update_Mark(0), 0);
    EXPECT_FALSE(root.exists("/root/update"));

    // The boot picture round trip: saving with no picture in /mnt/mtd copies nothing, and saving
    // copies it to /root. MAIN_Recover_bootlogo(0) puts the saved copy back over the upgraded one
    // and deletes the copy.
    EXPECT_EQ(MAIN_Save_bootlogo(), 0);
    EXPECT_FALSE(root.exists("/root/Video-over-IP.jpg"));
    root.write("/mnt/mtd/Video-over-IP.jpg", "jpeg bytes");
    EXPECT_EQ(MAIN_Save_bootlogo(), 0);
    EXPECT_EQ(root.read("/root/Video-over-IP.jpg"), "jpeg bytes");
    root.write("/mnt/mtd/Video-over-IP.jpg", "replaced by the upgrade");
    EXPECT_EQ(MAIN_Recover_bootlogo(0), 0);
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), "jpeg bytes");
    EXPECT_FALSE(root.exists("/root/Video-over-IP.jpg"));
    EXPECT_EQ(MAIN_Recover_bootlogo(0), 0) << "nothing saved, nothing to do";

    // The password file is moved: while /mnt/mtd/passwd is absent nothing appears in /etc, and
    // once present it ends up as /etc/passwd and leaves /mnt/mtd.
    EXPECT_EQ(MAIN_Init_SysPassword(), 0);
    EXPECT_FALSE(root.exists("/etc/passwd"));
    root.write("/mnt/mtd/passwd", "root:x:0:0::/root:/bin/sh\n");
    EXPECT_EQ(MAIN_Init_SysPassword(), 0);
    EXPECT_EQ(root.read("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
    EXPECT_FALSE(root.exists("/mnt/mtd/passwd"));
}

// MAIN_NetServer_DefConfig spreads the configuration over the network, DHCP and protocol records.
// A receiver ID of 800 is reset to 0 while 762 is kept, and a 40-character web user is cut to 31
// characters.
TEST(Network, RecordFromTheConfiguration)
{
    TestRunRoot root;
    snprintf(g_stDeviceInfo.azMac, sizeof g_stDeviceInfo.azMac, "00:11:22:33:44:55");
    g_stConfigAttr.stManual.s32ID_RX = 800;
    g_stConfigAttr.stNetAttr.enDHCP = 1;
    g_stConfigAttr.stNetAttr.httpport = 8080;
    // The doubled percent stores a literal %d in the IP text, and it must come through unchanged.
    snprintf(g_stConfigAttr.stNetAttr.ip, 32, "10.1.%%d.5");
    snprintf(g_stConfigAttr.stNetAttr.submask, 32, "255.255.0.0");
    snprintf(g_stConfigAttr.stNetAttr.gateway, 32, "10.1.0.1");
    snprintf(g_stConfigAttr.stMisc.webuser, 64, "%s", std::string(40, 'u').c_str());
    EXPECT_EQ(MAIN_NetServer_DefConfig(&g_stNetServer), 0);
    EXPECT_EQ(g_stConfigAttr.stManual.s32ID_RX, 0);
    EXPECT_STREQ(g_stNetServer.azEth, "eth0");
    EXPECT_STREQ(g_stNetServer.azMac, "00:11:22:33:44:55");
    EXPECT_STREQ(g_stNetServer.stConifg.azHostIP, "10.1.%d.5");
    EXPECT_STREQ(g_stNetServer.stConifg.azAddr5, "10.1.0.1");
    EXPECT_EQ(g_stNetServer.stWeb.s32HttpPort, 8080);
    EXPECT_EQ(g_stDhcpClient.enDHCP, 1);
    EXPECT_EQ(g_stProtoServer.handle, -1);
    EXPECT_EQ(g_stProtoClient.port, 8002);
    EXPECT_STREQ(g_stProtoServer.group, "239.255.255.250");
    EXPECT_EQ(strlen(g_azWebUser), 31u);

    g_stConfigAttr.stManual.s32ID_RX = 762;
    MAIN_NetServer_DefConfig(&g_stNetServer);
    EXPECT_EQ(g_stConfigAttr.stManual.s32ID_RX, 762);

    EXPECT_EQ(MAIN_Net_Conifg(&g_stNetServer), 0);
    // Outside a test LAN the settings are only recorded; the gateway step
    // reads loopback's real address for its subnet route.
    EXPECT_EQ(root.read("/.host/commands.log"), "");
    EXPECT_EQ(root.read("/.host/net.log"), "eth0 down\n"
                                           "eth0 mac 00:11:22:33:44:55\n"
                                           "eth0 up\n"
                                           "eth0 ip 255.255.255.255\n"
                                           "eth0 up\n"
                                           "eth0 netmask 255.255.0.0\n"
                                           "eth0 route del default\n"
                                           "eth0 route del 127.0.0.0/255.0.0.0\n"
                                           "eth0 route add 127.0.0.0/255.0.0.0\n"
                                           "eth0 route add default via 10.1.0.1\n"
                                           "eth0 route add 224.0.0.0/224.0.0.0\n");
}

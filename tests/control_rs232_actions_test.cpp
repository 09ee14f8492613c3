// The RS-232 command actions behind the text commands: commands for this
// decoder change it through the source callbacks and the configuration;
// commands for other boxes become control-protocol requests, recorded by a
// simulated encoder on a test LAN.
#include "Protocol/protocol_client.h"
#include "config/main_config.h"
#include "control/front_panel.h"
#include "control/source_select.h"
#include "core/main_log.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/rs232_cmd.h"
#include "peripheral/uart.h"
#include "system/identity.h"
#include "system/network.h"
#include "system/param.h"
#include "tests/support/flash_box.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/test_lan.h"

#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// MAC handed to MAIN_CONFIG_Init in SetUp.
const char kMac[] = "00:11:22:33:44:aa";

class Rs232Actions : public ::testing::Test {
  protected:
    void SetUp() override
    {
        MAIN_Log_CloseFile(); // opened again in this test's run root
        g_s32DebugMode = 1;
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init(kMac, 0), 0);
        // Loads the configuration just initialised into g_stConfigAttr, so the tests start from
        // stored values.
        ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
        // Installs the control layer's panel hooks for the command actions. TearDown sets them
        // back to nullptr.
        MAIN_Panel_SetHooks(MAIN_Control_PanelHooks());
        // This box is decoder 12 on encoder 1. "SET DEC 12 …" lines act locally, and any other
        // number becomes a request, as the LAN test shows.
        config([](CONFIG_ATTR_S& c) {
            c.stManual.s32ID_RX = 12;
            c.stManual.s32ID_TX = 1;
        });
    }
    void TearDown() override
    {
        MAIN_Panel_SetHooks(nullptr);
        MAIN_CONFIG_Deinit();
    }
    // Runs fn on the live configuration while holding MAIN_SelectionLock.
    template <typename Fn> void config(Fn fn)
    {
        MAIN_SelectionLock lock;
        fn(g_stConfigAttr);
    }
    // Returns a copy taken under the lock, so checks read a snapshot instead of the shared struct.
    CONFIG_ATTR_S cfg()
    {
        MAIN_SelectionLock lock;
        return g_stConfigAttr;
    }
    // One command line as the port's reader hands it on (no port to answer).
    void command(const std::string& line)
    {
        // Each line is terminated with "\r". The ASSERT fails the test if the callback does not
        // return 0.
        std::string bytes = line + "\r";
        ASSERT_EQ(MAIN_Uart_DataCallback(reinterpret_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                                         -1),
                  0);
    }
    bool save_armed()
    {
        // Reads whether a save is pending, then advances the clock 2000 ms so that save fires. The
        // next call reports only later saves.
        bool armed = MAIN_CONFIG_SavePending() != 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
        return armed;
    }

    TestRunRoot root;
};

// Joins the video, serial, IR and USB source ids with "/". For example, all four at "5" gives
// "5/5/5/5", the form the case table uses.
std::string sources(const CONFIG_ATTR_S& c)
{
    return std::string(c.stVideoMatrix.id) + "/" + c.stSerialMatrix.id + "/" + c.stIrMatrix.id + "/" + c.stUsbMatrix.id;
}

} // namespace

TEST_F(Rs232Actions, SwitchingThisDecoderChangesEveryLinkThatIsNotFixed)
{
    // Cases are not reset between runs, so each one starts from the previous result. Case 3 fixes
    // video, so video stays at the 0 from case 2, giving "0/7/7/7". Case 4 fixes serial, so serial
    // stays 7, giving "8/7/8/8". Case 5 has the wall on, so video stays 8, giving "8/9/9/9".
    struct Case {
        const char* line;
        int32_t videoFix, serialFix, wall;
        const char* sources;
        const char* printed;
    } cases[] = {
        {"SET DEC 12 SWITCH 5 ALL", 0, 0, 0, "5/5/5/5", ""},
        {"SET DEC 12 SWITCH 0 ALL", 0, 0, 0, "0/0/0/0", ""}, // no source
        {"SET DEC 12 SWITCH 7 ALL", 1, 0, 0, "0/7/7/7", "RS232SetLocalRX_TXID: video fix, not set video matrix\n"},
        {"SET DEC 12 SWITCH 8 ALL", 0, 1, 0, "8/7/8/8", ""},
        {"SET DEC 12 SWITCH 9 ALL", 0, 0, 1, "8/9/9/9", "RS232SetLocalRX_TXID: video wall, not set video matrix\n"},
    };
    for (const Case& c : cases) {
        config([&](CONFIG_ATTR_S& a) {
            a.stMisc.videofixsource = c.videoFix;
            a.stMisc.serialfixsource = c.serialFix;
            a.stVideoWall.valid = c.wall;
        });
        // The fixed-video and video-wall messages are looked for on stdout, not in the debug log.
        testing::internal::CaptureStdout();
        command(c.line);
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sources(cfg()), c.sources) << c.line;
        // Cases with no expected message instead check that no "not set video matrix" text was
        // printed at all.
        if (*c.printed != '\0')
            EXPECT_NE(printed.find(c.printed), std::string::npos) << c.line << ": " << printed;
        else
            EXPECT_EQ(printed.find("not set video matrix"), std::string::npos) << c.line << ": " << printed;
        // Every case arms a save, including those where video is held back.
        EXPECT_TRUE(save_armed()) << c.line;
    }
}

TEST_F(Rs232Actions, SettingsOfThisDecoderAreStored)
{
    // The permission is changed to 40 in the stored configuration.
    command("SET DEC 12 PERMISSION 40");
    EXPECT_EQ(cfg().stManual.permission, 40);
    EXPECT_TRUE(save_armed());
    // No valid source information: format 0 changes only the setting.
    config([](CONFIG_ATTR_S& c) { c.stOutAttr.u32Videoformat = 3; });
    command("SET DEC 12 OUTPUT RESOLUTION 0");
    EXPECT_EQ(cfg().stOutAttr.u32Videoformat, 0u);
    EXPECT_TRUE(save_armed());
    // After this, the box answers to decoder 20.
    command("SET DEC 12 ID 20");
    EXPECT_EQ(cfg().stManual.s32ID_RX, 20);
    EXPECT_TRUE(save_armed());
    // The old number names another box now: nothing changes here.
    command("SET DEC 12 PERMISSION 3");
    EXPECT_EQ(cfg().stManual.permission, 40);
    EXPECT_FALSE(save_armed());
}

TEST_F(Rs232Actions, NumbersOutOfRangeAreRefused)
{
    const std::string before = sources(cfg());
    // The actions are called directly, with numbers and EDID indexes they refuse. Each returns -1,
    // and the sources, the decoder number and the save timer stay unchanged.
    EXPECT_EQ(RS232SetLocalRX_TXID(0, 5), -1);
    EXPECT_EQ(RS232SetLocalRX_TXID(12, 763), -1);
    EXPECT_EQ(MAIN_RS232_SET_anyRX_ID(12, 0), -1);
    EXPECT_EQ(MAIN_RS232_SET_RxScale(12, 20), -1);
    EXPECT_EQ(MAIN_RS232_SET_RxPermission(763, 1), -1);
    EXPECT_EQ(MAIN_RS232_SET_anyTX_ID(1, 763), -1);
    EXPECT_EQ(MAIN_RS232_SET_TxEdid(1, 9), -1);
    EXPECT_EQ(MAIN_RS232_SET_TxEdid(1, -1), -1);
    EXPECT_EQ(MAIN_RS232_COPY_Edid(1, 0), -1);
    EXPECT_EQ(sources(cfg()), before);
    EXPECT_EQ(cfg().stManual.s32ID_RX, 12);
    EXPECT_FALSE(save_armed());
}

// The reply builders no command reaches, over the box's real store: the MAC
// and the serial number of the parameter record and "/etc/sn". A serial
// number from outside is stored only as one word of safe characters.
TEST_F(Rs232Actions, ReplyBuildersOfTheMacAndTheSerialNumber)
{
    // The simulated store is created and given a default parameter record. The expected MAC
    // differs from RX_MAC, so the reply is taken from the store's record.
    setenv("RX_IFACE", "lo", 1);
    setenv("RX_MAC", "02:11:22:33:44:55", 1);
    TestFlashBox_Make();
    TestFlashBox_PutParam(TEST_PARAM_S{});
    // The device record is cleared, then refilled from the store by MAIN_Device_Info.
    g_stDeviceInfo = MAIN_DEVICE_INFO_S{};
    ASSERT_EQ(MAIN_Device_Info(&g_stDeviceInfo), 0);
    char response[UART_RESPONSE_LEN];

    EXPECT_EQ(MAIN_Uart_GetMacResponse(response), 0);
    EXPECT_STREQ(response, "Get MAC 02:aa:bb:cc:dd:ee\n");
    EXPECT_EQ(MAIN_Uart_GetSnResponse(response), 0);
    EXPECT_STREQ(response, "Get SN SN-FACTORY\n");

    // A serial number of letters, digits, '-', '.' and '_' is accepted. It is written to /etc/sn
    // and copied into the device record, so the next "Get SN" returns it.
    EXPECT_EQ(MAIN_Uart_SetSnResponse("AB-1234.567_x", response), 0);
    EXPECT_STREQ(response, "Set SN AB-1234.567_x\n");
    EXPECT_EQ(root.read("/etc/sn"), "AB-1234.567_x");
    EXPECT_STREQ(g_stDeviceInfo.azSerialNum, "AB-1234.567_x") << "the device record follows";
    EXPECT_EQ(MAIN_Uart_GetSnResponse(response), 0);
    EXPECT_STREQ(response, "Get SN AB-1234.567_x\n");
    // Each built response is also logged with a "pResponse=" prefix.
    const std::string log = root.read("/tmp/debug_main.txt");
    EXPECT_NE(log.find("]: pResponse=Set SN AB-1234.567_x\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]: pResponse=Get MAC 02:aa:bb:cc:dd:ee\n"), std::string::npos) << log;

    // Each refused text returns -1 and leaves the response empty. The cases are: empty, a space, a
    // newline, ';', "$(", "../", and 32 characters, which is one more than the 31 accepted below.
    for (const std::string& sn :
         {std::string(""), std::string("AB 12"), std::string("AB12\nMAC=00"), std::string("x;reboot"),
          std::string("$(id)"), std::string("../sn"), std::string(32, 'S')}) {
        strcpy(response, "untouched");
        EXPECT_EQ(MAIN_Uart_SetSnResponse(sn.c_str(), response), -1) << sn;
        EXPECT_STREQ(response, "") << sn;
    }
    EXPECT_EQ(root.read("/etc/sn"), "AB-1234.567_x") << "nothing refused was written";
    EXPECT_EQ(MAIN_Uart_SetSnResponse(std::string(31, 'S').c_str(), response), 0) << "31 characters fit the record";

    // A file that cannot be written: no "Set SN" for it.
    ASSERT_EQ(unlink(root.path("/etc/sn").c_str()), 0);
    ASSERT_EQ(mkfifo(root.path("/etc/sn").c_str(), 0600), 0);
    strcpy(response, "untouched");
    EXPECT_EQ(MAIN_Uart_SetSnResponse("NEW1", response), -1);
    EXPECT_STREQ(response, "");
}

namespace {

// Host id the box's protocol client is created with.
const char kHostId[] = "0a0b0c0d0e02";

// The box and a simulated encoder on a test LAN; the box's control-protocol
// client sends what the commands for other boxes ask.
class Rs232Lan : public Rs232Actions {
  protected:
    // The skip comes before the base SetUp, so a machine without a test LAN initialises nothing
    // for this fixture.
    void SetUp() override
    {
        std::string why;
        if (!TestLan::Available(&why))
            GTEST_SKIP() << "no test LAN: " << why;
        Rs232Actions::SetUp();
        // The box's interface in the test LAN is named eth0, unlike the loopback used elsewhere.
        setenv("RX_IFACE", "eth0", 1);
        lan = std::make_unique<TestLan>();
        box = lan->AddHost("box", "10.77.0.2/24");
        tx = lan->AddHost("tx", "10.77.0.5/24");
        ASSERT_FALSE(box.empty());
        ASSERT_FALSE(tx.empty());
        // The protocol client is created while running inside the box host.
        ASSERT_TRUE(lan->RunIn(
            box, [&] { ASSERT_EQ(Protocol_client_init(&client, "eth0", "HEVC7500", kHostId, "239.255.255.250", 8002), 0); }));
        // Installed as the global client the command actions send through. The handle stores the
        // client pointer as an integer.
        g_stProtoClient.bInit = 1;
        g_stProtoClient.handle = reinterpret_cast<intptr_t>(client);
        std::vector<std::string> argv = lan->ExecPrefix(tx);
        // tx_sim plays encoder 5 and appends each request it takes to /tx.jsonl. Its output goes
        // to /tx.txt, which is polled for "tx_sim: ready" for up to 30000 ms.
        for (const char* a : {RX_BINARY_DIR "/tx_sim", "--id", "5", "--deviceid", "0a0b0c0d0e05", "--record"})
            argv.push_back(a);
        argv.push_back(root.path("/tx.jsonl"));
        ASSERT_TRUE(sim.Start(argv, root.path("/tx.txt")));
        ASSERT_TRUE(WaitFor([&] { return root.read("/tx.txt").find("tx_sim: ready") != std::string::npos; }, 30000))
            << root.read("/tx.txt");
    }
    void TearDown() override
    {
        // The global client is cleared first, then the client is deinitialised and the simulator
        // and LAN are torn down.
        g_stProtoClient.handle = -1;
        g_stProtoClient.bInit = 0;
        if (client != nullptr) {
            EXPECT_EQ(Protocol_client_deInit(client), 0);
        }
        sim.Stop();
        lan.reset();
        Rs232Actions::TearDown();
    }
    // The (cmd, target, body) of the requests tx_sim took, once there are `n`.
    std::vector<std::string> records(size_t n)
    {
        // The file is reread until it holds n lines or 10000 ms pass. Fewer lines can come back,
        // and the caller's ASSERT on the size catches that.
        std::vector<std::string> lines;
        WaitFor(
            [&] {
                lines.clear();
                std::istringstream in(root.read("/tx.jsonl"));
                for (std::string line; std::getline(in, line);)
                    lines.push_back(line);
                return lines.size() >= n;
            },
            10000);
        // Only the part that tells the request: the command, target and body.
        for (std::string& l : lines) {
            // Each line is cut to the text from "\"cmd\":" up to ",\"hostid\"", a space, and the
            // text from "\"device\":" without the line's last character. For example, this gives
            // "cmd":"config set txid" "device":[{"id":"5"}]},"id":6. Lines missing any of the
            // three markers stay whole.
            size_t cmd = l.find("\"cmd\":");
            size_t head = l.find(",\"hostid\"");
            size_t device = l.find("\"device\":");
            if (cmd != std::string::npos && head != std::string::npos && device != std::string::npos)
                l = l.substr(cmd, head - cmd) + " " + l.substr(device, l.size() - device - 1);
        }
        return lines;
    }

    std::unique_ptr<TestLan> lan;
    std::string box, tx;
    PROTOCOL_CLIENT_S* client = nullptr;
    TestProcess sim;
};

} // namespace

TEST_F(Rs232Lan, CommandsForOtherBoxesBecomeRequests)
{
    // The lines address decoder 13 and encoder 5, then renumber this decoder from 12 to 20. The
    // last "DEC 12" line is therefore sent as a request.
    const char* const lines[] = {
        "SET DEC 13 SWITCH 5 ALL", "SET DEC 13 ID 14",        "SET DEC 13 OUTPUT RESOLUTION 19",
        "SET DEC 13 PERMISSION 1", "SET ENC 5 ID 6",          "SET ENC 5 EDID DEFAULT 3",
        "SET ENC 5 EDID COPY 12",
        "SET DEC 12 ID 20", // this box takes a new number...
        "SET DEC 12 PERMISSION 2", // ...and the old one is another box's
    };
    const CONFIG_ATTR_S before = cfg();
    // Commands run inside the box host, so the requests leave from there.
    ASSERT_TRUE(lan->RunIn(box, [&] {
        for (const char* l : lines)
            command(l);
    }));
    // One "SWITCH … ALL" line becomes four requests, video v3 and then serial, IR and USB v2. "SET
    // DEC 12 ID 20" produces no request. Order is compared entry by entry.
    const std::vector<std::string> want = {
        R"("cmd":"matrix set v3" "device":[{"id":"13"}]},"rxsource":{"txid":"5"})",
        R"("cmd":"serial matrix set v2" "device":[{"id":"13"}]},"serialsource":{"txid":"5"})",
        R"("cmd":"ir matrix set v2" "device":[{"id":"13"}]},"irsource":{"txid":"5"})",
        R"("cmd":"usb matrix set v2" "device":[{"id":"13"}]},"usbsource":{"txid":"5"})",
        R"("cmd":"config set rxid" "device":[{"id":"13"}]},"id":14)",
        R"("cmd":"config set rx scale" "device":[{"id":"13"}]},"scale":19)",
        R"("cmd":"config set rx permission" "device":[{"id":"13"}]},"permission":1)",
        R"("cmd":"config set txid" "device":[{"id":"5"}]},"id":6)",
        R"("cmd":"edid index set" "device":[{"id":"5"}]},"txedid":{"edidindex":3})",
        R"("cmd":"edid copy" "device":[{"id":"5"}]},"txedid":{"rxid":12})",
        R"("cmd":"config set rx permission" "device":[{"id":"12"}]},"permission":2)",
    };
    std::vector<std::string> got = records(want.size());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << i;
    const CONFIG_ATTR_S after = cfg();
    EXPECT_EQ(sources(after), sources(before)) << "requests for other boxes change nothing here";
    // Only the local renumbering shows up in the configuration. The permission is unchanged
    // because "DEC 12 PERMISSION 2" was sent out after the renumbering.
    EXPECT_EQ(after.stManual.s32ID_RX, 20);
    EXPECT_EQ(after.stManual.permission, before.stManual.permission);
}

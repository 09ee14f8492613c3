// The web data procedure called directly: every command word once with its
// exact reply and its effect (the record, the network request words, app.ini
// after the save delay, the host layer's records), the refusals of input
// that is no command or no acceptable value, the web log-in against the
// stored password form, and the PVT frames. The pipe thread with rx_webcmd,
// the front end's end of the pipes: one reply to each request, also for
// front ends that ask at once or after one that gave up.
#include "Media/hi_media.h"
#include "config/config_attr.h"
#include "config/config_password.h"
#include "config/inifile.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "core/box_end.h"
#include "core/firmware_write.h"
#include "core/main_log.h"
#include "peripheral/mcu.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "stream/media_ctrl.h"
#include "stream/stream.h"
#include "system/daemon_fifo.h"
#include "system/dhcp.h"
#include "system/identity.h"
#include "system/image.h"
#include "system/network.h"
#include "system/set_network.h"
#include "system/upgrade.h"
#include "tests/support/media_support.h"
#include "tests/support/no_change.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/mcu_sim.h"
#include "web/web_bridge.h"
#include "web/web_commands.h"
#include "web/web_pvt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

class WebCommands : public ::testing::Test {
  protected:
    void SetUp() override
    {
        snprintf(g_stDeviceInfo.azMac, sizeof g_stDeviceInfo.azMac, "02:00:00:00:12:34");
        snprintf(g_stDeviceInfo.azVersion, sizeof g_stDeviceInfo.azVersion, "6.7.042.21");
        g_enBoardType = BOARD_TYPE_K7500C;
        // A test before this one in the same process may have reset the box.
        MAIN_BoxEnd_Cancel();
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init(g_stDeviceInfo.azMac, g_enBoardType), 0);
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
            g_stNetServer = MAIN_NET_SERVER_S{};
            strcpy(g_stNetServer.azEth, "eth0");
            strcpy(g_stNetServer.azMac, g_stDeviceInfo.azMac);
            MAIN_Net_SetAddr("192.168.1.10", "255.255.255.0", "192.168.1.1");
            g_stNetServer.stWeb.s32HttpPort = 80;
            g_stDhcpClient.enDHCP = 0;
            strcpy(g_azWebUser, "admin");
            ASSERT_EQ(Config_hashPassword("admin", g_azWebPassword, sizeof g_azWebPassword), 0);
        }
        CONFIG_ATTR_S& c = g_stConfigAttr;
        c.stMisc.s32TransportType = 1;
        c.stOutAttr = CONFIG_OUT_ATTR_S{50, 50, 50, 50, 3};
        c.stManual.s32ID_TX = 5;
        c.stManual.permission = 100;
        c.stManual.s32ID_RX = 7;
        c.stManual.irvoltage = 0;
        c.stMisc.signaltimeout = 10;
        c.stMisc.videofixsource = 0;
        c.stVideoWall.valid = 0;
        c.stSerialAttr = CONFIG_SERIAL_ATTR_S{115200, 8, 2, 1};
        c.stMisc.telnet = 0;
        c.stMisc.telnetport = 23;
        c.stMisc.ssh = 1;
        c.stMisc.https = 0;
        c.stMisc.web = 1;
        c.stMisc.ports = 1;
        c.stMisc.dot1x = 0;
        strcpy(c.stMisc.dot1xuser, "eapuser");
        strcpy(c.stMisc.dot1xpwd, "eapsecret");
        c.stMisc.filedebug = 0;
        strcpy(c.stDevAttr.backimage, "logo.jpg");
        g_stUartClient.bReinit = 0;
        g_bSetNetWork = 0;
        g_WebSetIP = 0;
        g_bNoSignalPicReload = 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
    }
    void TearDown() override { MAIN_CONFIG_Deinit(); }

    // One JSON request: its reply text (the procedure's result in *pRet).
    std::string Ask(const std::string& request, int* pRet = nullptr)
    {
        char reply[WEB_REPLY_SIZE];
        memset(reply, 'x', sizeof reply);
        const int ret = MAIN_Webserver_DataProc(WEB_ENTRY_JSON, request.data(), static_cast<int>(request.size()), reply);
        if (pRet != nullptr)
            *pRet = ret;
        return reply;
    }
    // Whether a save was armed since the last look; lets it run.
    static bool SaveArmed()
    {
        const bool armed = MAIN_CONFIG_SavePending() != 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
        return armed;
    }
    // A key of the saved app.ini ("section:key"), "" when missing.
    static std::string Ini(const char* key)
    {
        INI_DICTIONARY_S* d = inifile_load(HOST_Path("/etc/app.ini").c_str());
        std::string value = d != nullptr ? inifile_getstring(d, key, "") : "";
        inifile_freedict(d);
        return value;
    }

    // One row of every command word: the request, its exact reply (a regex
    // when it starts with '^'), whether a save is armed, and its effect.
    struct Row {
        std::string request;
        std::string reply;
        bool saves;
        std::function<void()> effect;
    };
    // Every command word once, in an order that lets the reading commands see
    // the fixture's values.
    std::vector<Row> EveryCommand();
    void ExpectNothingChanges();
    // The command word of a request.
    static std::string WordOf(const std::string& request)
    {
        std::smatch m;
        std::regex_search(request, m, std::regex("\"comhead\":\"([^\"]+)\""));
        return m[1];
    }

    TestRunRoot root;
};

std::string hex_of(const uint8_t* p, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

std::vector<WebCommands::Row> WebCommands::EveryCommand()
{
    uint8_t edid[512] = {0};
    Main_Protocolserver_ongetEdid(nullptr, edid);
    const std::string edidHex = hex_of(edid, 256);
    EXPECT_EQ(edidHex.size(), 512u);

    return {
        {R"({"comhead":"get user"})", R"({"comhead":"get user","username":"admin"})", false, nullptr},
        {R"({"comhead":"GetAbuf"})",
         R"({"comhead":"GetAbuf","total0":0,"free0":0,"busy0":0,"total1":0,"free1":0,"busy1":0,)"
         R"("htotal0":0,"hfree0":0,"hbusy0":0,"htotal1":0,"hfree1":0,"hbusy1":0})",
         false, nullptr},
        {R"({"comhead":"download edid"})", R"({"comhead":"download edid","edid":")" + edidHex + R"("})", false,
         nullptr},
        {R"({"comhead":"get status"})",
         R"({"comhead":"get status","power":1,"model":"JQM-K7600KRX","version":"V6.7.042.21",)"
         R"("ipaddress":"192.168.1.10","subnet":"255.255.255.0","gateway":"192.168.1.1",)"
         R"("macaddress":"02:00:00:00:12:34"})",
         false, nullptr},
        {R"({"comhead":"get network"})",
         R"({"comhead":"get network","power":1,"dhcp":0,"ipaddress":"192.168.1.10","subnet":"255.255.255.0",)"
         R"("gateway":"192.168.1.1","tcpport":80,"macaddress":"02:00:00:00:12:34","username":0})",
         false, nullptr},
        {R"({"comhead":"GetDN"})", R"(^\{"comhead":"GetDN","url":"[^"]+\.local"\}$)", false, nullptr},
        {R"({"comhead":"getlog"})", R"({"comhead":"getlog","enable":0})", false, nullptr},
        {R"({"comhead":"get picname"})", R"({"comhead":"get picname","name":"logo.jpg"})", false, nullptr},
        {R"({"comhead":"get video"})",
         R"({"comhead":"get video","power":1,"transtype":1,"Luma":50,"Contrast":50,"Hue":50,"Saturation":50,)"
         R"("sourceid":5,"maxid":100,"time":10,"localid":7,"sourceselecten":1})",
         false, nullptr},
        {R"({"comhead":"get IR Mode"})", R"({"comhead":"get IR Mode","IR_Mode":0,"showIR":0})", false, nullptr},
        {R"({"comhead":"GetTelnet"})", R"({"comhead":"GetTelnet","telnetswitch":0,"port":23})", false, nullptr},
        {R"({"comhead":"GetSsh"})", R"({"comhead":"GetSsh","sshswitch":1})", false, nullptr},
        {R"({"comhead":"GetHttps"})", R"({"comhead":"GetHttps","httpswitch":0})", false, nullptr},
        {R"({"comhead":"get local id"})", R"({"comhead":"get local id","sourceid":5,"maxid":100,"localid":7})",
         false, nullptr},
        {R"({"comhead":"GetWeb"})", R"({"comhead":"GetWeb","webswitch":1})", false, nullptr},
        {R"({"comhead":"GetPorts"})", R"({"comhead":"GetPorts","portswitch":1})", false, nullptr},
        {R"({"comhead":"Get8021X"})",
         R"({"comhead":"Get8021X","xswitch":0,"user":"eapuser","password":"********"})", false, nullptr},
        {R"({"comhead":"GetScaleIdx"})", R"({"comhead":"GetScaleIdx","idx":3})", false, nullptr},
        {R"({"comhead":"GetUpgradeFW"})", R"({"comhead":"GetUpgradeFW","percent":0})", false, nullptr},
        {R"({"comhead":"GetSerial"})",
         R"({"comhead":"GetSerial","baudrate":115200,"databits":8,"parity":1,"stopbits":1})", false, nullptr},
        {R"({"comhead":"getinfo"})",
         "version = 7.21\nfirmware = 6.7.042.21\n\nproto = dhcp\nipaddr = 192.168.1.10\nnetmask = "
         "255.255.255.0\nmacaddr = 02:00:00:00:12:34\n\nuse_smart_pack = 0\nuse_proto_size = 13\n",
         false, nullptr},

        {R"({"comhead":"login","user":"YWRtaW4=","password":"YWRtaW4="})", R"({"comhead":"login","result":1})",
         false, [] { EXPECT_EQ(g_bWebLogin.load(), 1); }},
        {R"({"comhead":"logout","user":"YWRtaW4=","password":"YWRtaW4="})", R"({"comhead":"logout","result":1})",
         false, nullptr},
        {R"({"comhead":"modify password","user":"YWRtaW4=","password":"YWRtaW4=",)"
         R"("newpassword":"bjN3UGFzcw==","makesure":"bjN3UGFzcw=="})",
         R"({"comhead":"modify password","result":1})", true,
         [] {
             EXPECT_EQ(Config_checkPassword("n3wPass", Ini("miscattr:webpsw").c_str()), 1);
             EXPECT_STREQ(g_azWebPassword, Ini("miscattr:webpsw").c_str());
         }},
        {R"({"comhead":"modify username","username":"operator"})", R"({"comhead":"modify username","result":1})",
         true, [] { EXPECT_EQ(Ini("miscattr:webuser"), "operator"); EXPECT_STREQ(g_azWebUser, "operator"); }},
        {R"({"comhead":"set max permission id","maxid":200})", R"({"comhead":"set max permission id","result":1})",
         true, [] { EXPECT_EQ(Ini("manualattr:permission"), "200"); }},
        {R"({"comhead":"set source id","sourceid":80})", R"({"comhead":"set source id","result":1})", true,
         [] {
             EXPECT_EQ(Ini("manualattr:txid"), "80");
             EXPECT_STREQ(g_stConfigAttr.stVideoMatrix.id, "80");
         }},
        {R"({"comhead":"set local id","localid":11})", R"({"comhead":"set local id","result":1})", true,
         [] { EXPECT_EQ(Ini("manualattr:rxid"), "11"); }},
        {R"({"comhead":"Set https and local id","httpswitch":1,"localid":12})",
         R"({"comhead":"Set https and local id","result":1})", true,
         [] {
             EXPECT_EQ(Ini("miscattr:https"), "1");
             EXPECT_EQ(Ini("manualattr:rxid"), "12");
         }},
        {R"({"comhead":"setlog","enable":1})", R"({"comhead":"setlog","result":1})", true,
         [] { EXPECT_EQ(Ini("miscattr:filedebug"), "1"); }},
        {R"({"comhead":"SetTelnet","telnetswitch":1,"port":2323})", R"({"comhead":"SetTelnet","result":1})", true,
         [] { EXPECT_EQ(Ini("miscattr:telnetport"), "2323"); }},
        {R"({"comhead":"SetSsh"})", R"({"comhead":"SetSsh","result":1})", true,
         [] { EXPECT_EQ(g_stConfigAttr.stMisc.ssh, 1); }},
        {R"({"comhead":"SetHttps","httpswitch":0})", R"({"comhead":"SetHttps","result":1})", true,
         [] { EXPECT_EQ(Ini("miscattr:https"), "0"); }},
        {R"({"comhead":"SetWeb","webswitch":0})", R"({"comhead":"SetWeb","result":1})", true,
         [] { EXPECT_EQ(Ini("miscattr:web"), "0"); }},
        {R"({"comhead":"SetPorts","portswitch":0})", R"({"comhead":"SetPorts","result":1})", true,
         [] { EXPECT_EQ(Ini("miscattr:ports"), "0"); }},
        {R"({"comhead":"Set8021X","xswitch":1,"user":"newuser","password":"********"})",
         R"({"comhead":"Set8021X","result":1})", true,
         [] {
             EXPECT_EQ(Ini("miscattr:dot1xuser"), "newuser");
             EXPECT_EQ(Ini("miscattr:dot1xpwd"), "eapsecret") << "the placeholder keeps the password";
         }},
        {R"({"comhead":"set picname","name":"new.jpg"})", R"({"comhead":"set picname","result":1})", true,
         [] { EXPECT_EQ(Ini("devattr:backimage"), "new.jpg"); }},
        {R"({"comhead":"remove bgimage"})", R"({"comhead":"remove bgimage","result":1})", true,
         [this] {
             EXPECT_EQ(Ini("devattr:backimage"), "default.jpg");
             EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), "DEFAULT PICTURE");
             EXPECT_FALSE(root.exists("/mnt/mtd/Video-over-IP.jpg.tmp"));
             EXPECT_EQ(g_bNoSignalPicReload.exchange(0), 1);
         }},
        {R"({"comhead":"set video CSC","Luma":150,"Contrast":100,"Hue":0,"Saturation":-5})",
         R"({"comhead":"set video CSC","result":1})", true,
         [] {
             EXPECT_EQ(Ini("outattr:luma"), "100");
             EXPECT_EQ(Ini("outattr:hue"), "0");
             EXPECT_EQ(Ini("outattr:saturation"), "0") << "clamped to 0..100";
         }},
        {R"({"comhead":"set IR Mode","IR_Mode":7})", R"({"comhead":"set IR Mode","result":1})", true,
         [] { EXPECT_EQ(Ini("manualattr:irvoltage"), "1"); }},
        {R"({"comhead":"set video lost timeout","time":30})", R"({"comhead":"set video lost timeout","result":1})",
         true, [] { EXPECT_EQ(Ini("miscattr:signaltimeout"), "30"); }},
        {R"({"comhead":"SetScaleIdx","idx":5})", R"({"comhead":"SetScaleIdx","result":1})", true,
         [] { EXPECT_EQ(Ini("outattr:videoformat"), "5"); }},
        {R"({"comhead":"set video transtype","transtype":2})", R"({"comhead":"set video transtype","result":1})",
         true,
         [] {
             EXPECT_EQ(Ini("miscattr:transporttype"), "2");
             EXPECT_EQ(g_enStreamState.load(), MAIN_STATE_STOP);
         }},
        {R"({"comhead":"SetSerial","parity":2})", R"({"comhead":"SetSerial","result":1})", true,
         [] {
             EXPECT_EQ(Ini("serialattr:parity"), "1") << "web 2 (odd) is stored 1";
             EXPECT_EQ(g_stUartClient.bReinit.load(), 1);
         }},
        {R"({"comhead":"SetUpgradeFW"})", R"({"comhead":"SetUpgradeFW","errnum":1})", false, nullptr},
        {R"({"comhead":"SetUpgradePic"})", R"({"comhead":"SetUpgradePic","errnum":0})", false,
         [] { EXPECT_EQ(g_bNoSignalPicReload.exchange(0), 1); }},
        {R"({"comhead":"set network","dhcp":0,"ipaddress":"192.168.1.20","subnet":"255.255.255.0",)"
         R"("gateway":"192.168.1.1","tcpport":8080})",
         R"({"comhead":"set network","result":1})", true,
         [this] {
             EXPECT_EQ(g_bSetNetWork.load(), 1);
             EXPECT_EQ(g_WebSetIP.load(), 1);
             EXPECT_EQ(g_s32SetNetMode.load(), 0);
             EXPECT_EQ(Ini("netattr:httpport"), "8080");
             EXPECT_EQ(Ask(R"({"comhead":"get status"})").find(R"("ipaddress":"192.168.1.20")") != std::string::npos,
                       true);
         }},
        {R"({"comhead":"set defaults network"})", R"({"comhead":"set defaults network","result":1})", true,
         [] {
             EXPECT_EQ(g_s32SetNetMode.load(), 1);
             EXPECT_EQ(Ini("netattr:httpport"), "80");
             EXPECT_EQ(Ini("miscattr:https"), "0");
         }},
        {R"({"comhead":"reboot"})", R"({"comhead":"reboot","result":1})", false,
         [] {
             EXPECT_EQ(HOST_ReadRecord("commands.log").find("reboot"), std::string::npos) << "not before the reply";
             MAIN_Webserver_AfterReply();
             EXPECT_NE(HOST_ReadRecord("commands.log").find("reboot"), std::string::npos);
             // Here the box runs on after its reset: it takes changes again.
             MAIN_BoxEnd_Cancel();
         }},
        {R"({"comhead":"set factory"})", R"({"comhead":"set factory","result":1})", false,
         [] {
             MAIN_Webserver_AfterReply();
             EXPECT_EQ(Ini("miscattr:webuser"), "admin") << "the factory configuration is written";
         }},
    };
}

// Every command word once: the exact reply, whether a save was armed, the
// effect.
TEST_F(WebCommands, EveryCommandOnce)
{
    root.write("/mnt/mtd/Video-over-IP-Default.jpg", "DEFAULT PICTURE");
    root.write("/mnt/mtd/Video-over-IP.jpg", "OLD");
    std::set<std::string> words;
    for (const Row& row : EveryCommand()) {
        SCOPED_TRACE(row.request);
        int ret = -1;
        const std::string reply = Ask(row.request, &ret);
        EXPECT_EQ(ret, 0);
        if (row.reply[0] == '^')
            EXPECT_TRUE(std::regex_match(reply, std::regex(row.reply))) << reply;
        else
            EXPECT_EQ(reply, row.reply);
        EXPECT_EQ(SaveArmed(), row.saves);
        if (row.effect)
            row.effect();
        words.insert(WordOf(row.request));
    }
    EXPECT_EQ(words.size(), 50u);
}

// Every command of EveryCommand() while the box takes no change (a firmware
// write, its last second): each that would change a setting or reset the box,
// or take a new boot picture, is refused ({"comhead":...,"result":0}) and
// changes nothing: neither the record nor app.ini nor the picture, and no
// reset follows its reply; every other command is answered as usual.
void WebCommands::ExpectNothingChanges()
{
    const std::string ini = root.read("/etc/app.ini");
    CONFIG_ATTR_S before{};
    MAIN_CONFIG_Snapshot(&before);
    for (const Row& row : EveryCommand()) {
        SCOPED_TRACE(row.request);
        const std::string word = WordOf(row.request);
        const std::string reply = Ask(row.request);
        if (row.saves || word == "reboot" || word == "set factory" || word == "SetUpgradePic" ||
            word == "SetUpgradeFW")
            EXPECT_EQ(reply, R"({"comhead":")" + word + R"(","result":0})");
        else if (row.reply[0] == '^')
            EXPECT_TRUE(std::regex_match(reply, std::regex(row.reply))) << reply;
        else
            EXPECT_EQ(reply, row.reply);
        EXPECT_FALSE(SaveArmed());
        MAIN_Webserver_AfterReply();
    }
    CONFIG_ATTR_S after{};
    MAIN_CONFIG_Snapshot(&after);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(root.read("/etc/app.ini"), ini);
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), "OLD");
    EXPECT_EQ(HOST_ReadRecord("board_resets"), "");
}

// While a firmware write is under way nothing changes (ExpectNothingChanges).
// A reboot asked for before the write began is not carried out after it.
TEST_F(WebCommands, DuringAFirmwareWriteNothingChangesAndReadingsAreAnswered)
{
    root.write("/mnt/mtd/Video-over-IP-Default.jpg", "DEFAULT PICTURE");
    root.write("/mnt/mtd/Video-over-IP.jpg", "OLD");
    static std::atomic<int> s_bWriting{0};
    MAIN_FirmwareWrite_SetQuery([] { return s_bWriting.load(); });
    EXPECT_EQ(Ask(R"({"comhead":"reboot"})"), R"({"comhead":"reboot","result":1})");
    s_bWriting = 1;
    MAIN_Webserver_AfterReply();
    ExpectNothingChanges();
    EXPECT_EQ(HOST_ReadRecord("commands.log").find("reboot"), std::string::npos);
    MAIN_FirmwareWrite_SetQuery(nullptr);
}

// From the last save of a reboot or a stop to the end of the process nothing
// changes either (before, every setting was answered "result": 1 and lost
// with the process), and an upload waiting in the upload folder for
// "SetUpgradeFW" is removed, not left for a scan after the reset. Every
// command in the box's restart; a setting, the upload and a reading in its
// stop.
TEST_F(WebCommands, InTheBoxsLastSecondNothingChangesAndReadingsAreAnswered)
{
    root.write("/mnt/mtd/Video-over-IP-Default.jpg", "DEFAULT PICTURE");
    root.write("/mnt/mtd/Video-over-IP.jpg", "OLD");
    ASSERT_EQ(mkdir(root.path("/tmp/upgrade").c_str(), 0700), 0);
    root.write("/tmp/upgrade/front.bin", "AN UPLOAD");
    ASSERT_EQ(MAIN_BoxEnd_Begin(MAIN_BOX_END_RESTART), 0);
    ExpectNothingChanges();
    EXPECT_FALSE(root.exists("/tmp/upgrade/front.bin"));
    EXPECT_EQ(HOST_ReadRecord("commands.log").find("reboot"), std::string::npos);
    MAIN_BoxEnd_Cancel();

    root.write("/tmp/upgrade/front.bin", "AN UPLOAD");
    ASSERT_EQ(MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP), 0);
    EXPECT_EQ(Ask(R"({"comhead":"set video transtype","transtype":2})"),
              R"({"comhead":"set video transtype","result":0})");
    EXPECT_EQ(Ask(R"({"comhead":"SetUpgradeFW"})"), R"({"comhead":"SetUpgradeFW","result":0})");
    EXPECT_FALSE(root.exists("/tmp/upgrade/front.bin"));
    EXPECT_NE(Ask(R"({"comhead":"get video"})").find(R"("transtype":1,)"), std::string::npos);
    EXPECT_FALSE(SaveArmed());
    MAIN_BoxEnd_Cancel();
}

// What is no command, or a command whose values are refused: exactly one
// reply {"comhead":...,"result":0} (never an earlier reply, never nothing),
// nothing changed or saved, and the next request answered as usual.
TEST_F(WebCommands, RefusedInputGetsOneRefusal)
{
    g_bSetNetWork = 1; // a request still waiting is withdrawn by a refused "set network"
    struct Row {
        std::string request;
        std::string word;
        std::function<void()> unchanged;
    };
    const std::string longName(100, 'u');
    const std::vector<Row> rows = {
        {"this is no JSON", "", nullptr},
        {"[1,2,3]", "", nullptr},
        {R"({"user":"x"})", "", nullptr},
        {R"({"comhead":5})", "", nullptr},
        {R"({"comhead":"Login","user":"YWRtaW4=","password":"YWRtaW4="})", "Login",
         [] { EXPECT_EQ(g_bWebLogin.load(), 0); }},
        {R"({"comhead":"no such word"})", "no such word", nullptr},
        {R"({"comhead":"login","user":"YWRtaW4=","password":"d3Jvbmc="})", "login",
         [] { EXPECT_EQ(g_bWebLogin.load(), 0); }},
        {R"({"comhead":"login","user":"YWRtaW4","password":"YWRtaW4="})", "login", nullptr},
        {R"({"comhead":"modify password","user":"YWRtaW4=","password":"d3Jvbmc=",)"
         R"("newpassword":"bjN3UGFzcw==","makesure":"bjN3UGFzcw=="})",
         "modify password", [] { EXPECT_EQ(Config_checkPassword("admin", g_azWebPassword), 1); }},
        {R"({"comhead":"modify password","user":"YWRtaW4=","password":"YWRtaW4=",)"
         R"("newpassword":"bjN3UGFzcw==","makesure":"b3RoZXI="})",
         "modify password", [] { EXPECT_EQ(Config_checkPassword("admin", g_azWebPassword), 1); }},
        {R"({"comhead":"modify username","username":"ad\"min"})", "modify username",
         [] { EXPECT_STREQ(g_azWebUser, "admin"); }},
        {R"({"comhead":"modify username","username":")" + std::string(32, 'a') + R"("})", "modify username",
         nullptr},
        {R"({"comhead":"modify username","username":""})", "modify username", nullptr},
        {R"({"comhead":"set max permission id","maxid":-1})", "set max permission id", nullptr},
        {R"({"comhead":"set max permission id","maxid":763})", "set max permission id",
         [] { EXPECT_EQ(g_stConfigAttr.stManual.permission, 100); }},
        {R"({"comhead":"set source id","sourceid":763})", "set source id",
         [] { EXPECT_EQ(g_stConfigAttr.stManual.s32ID_TX, 5); }},
        {R"({"comhead":"set source id","sourceid":"80"})", "set source id", nullptr},
        {R"({"comhead":"set network","dhcp":1,"ipaddress":"192.168.1.20","subnet":"255.255.255.0",)"
         R"("gateway":"gateway"})",
         "set network", [] { EXPECT_EQ(g_bSetNetWork.load(), 0) << "the waiting request is withdrawn"; }},
        {R"({"comhead":"set network","dhcp":0,"ipaddress":"192.168.1.20","subnet":"255.255.255.0",)"
         R"("gateway":"192.168.1.1","tcpport":0})",
         "set network", nullptr},
        {R"({"comhead":"set network","dhcp":0,"ipaddress":"192.168.1.20","subnet":"255.255.255.0",)"
         R"("gateway":"192.168.1.1","tcpport":70000})",
         "set network",
         [] {
             EXPECT_EQ(g_stNetServer.stWeb.s32HttpPort, 80);
             EXPECT_STREQ(g_stNetServer.stConifg.azHostIP, "192.168.1.10");
         }},
        {R"({"comhead":"set video transtype","transtype":4})", "set video transtype",
         [] { EXPECT_EQ(g_stConfigAttr.stMisc.s32TransportType, 1); }},
        {R"({"comhead":"Set8021X","xswitch":1,"user":")" + longName + R"("})", "Set8021X",
         [] {
             EXPECT_STREQ(g_stConfigAttr.stMisc.dot1xuser, "eapuser");
             EXPECT_EQ(g_stConfigAttr.stMisc.dot1x, 0) << "nothing of a refused request is stored";
         }},
        {R"({"comhead":"Set8021X","password":"line\nbreak"})", "Set8021X",
         [] { EXPECT_STREQ(g_stConfigAttr.stMisc.dot1xpwd, "eapsecret"); }},
        {R"({"comhead":"set picname","name":"../etc/app.ini"})", "set picname", nullptr},
        {R"({"comhead":"set picname","name":"a/b.jpg"})", "set picname", nullptr},
        {R"({"comhead":"set picname","name":".hidden.jpg"})", "set picname",
         [] { EXPECT_STREQ(g_stConfigAttr.stDevAttr.backimage, "logo.jpg"); }},
        {R"({"comhead":"set video CSC","Luma":1,"Contrast":2,"Saturation":3})", "set video CSC",
         [] { EXPECT_EQ(g_stConfigAttr.stOutAttr.luma, 50); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        int ret = -1;
        EXPECT_EQ(Ask(row.request, &ret), R"({"comhead":")" + row.word + R"(","result":0})");
        EXPECT_EQ(ret, 0);
        EXPECT_FALSE(SaveArmed());
        if (row.unchanged)
            row.unchanged();
        EXPECT_EQ(Ask(R"({"COMHEAD":"get user"})"), R"({"comhead":"get user","username":"admin"})")
            << "member names in any case";
    }
}

// The picks among the commands' rules that the table above cannot show.
TEST_F(WebCommands, CommandRules)
{
    // An unchanged user name is not saved; a known id is "switched" without
    // a look at the fixed source.
    EXPECT_EQ(Ask(R"({"comhead":"modify username","username":"admin"})"),
              R"({"comhead":"modify username","result":1})");
    EXPECT_FALSE(SaveArmed());
    g_stConfigAttr.stMisc.videofixsource = 1;
    EXPECT_EQ(Ask(R"({"comhead":"set source id","sourceid":5})"), R"({"comhead":"set source id","result":1})");
    EXPECT_EQ(Ask(R"({"comhead":"set source id","sourceid":9})"), R"({"comhead":"set source id","result":0})");
    g_stConfigAttr.stMisc.videofixsource = 0;
    g_stConfigAttr.stVideoWall.valid = 1;
    EXPECT_EQ(Ask(R"({"comhead":"set source id","sourceid":9})"), R"({"comhead":"set source id","result":0})");
    g_stConfigAttr.stVideoWall.valid = 0;
    EXPECT_FALSE(SaveArmed());

    // Above the permission: refused, and switched to encoder 1 all the same.
    EXPECT_EQ(Ask(R"({"comhead":"set source id","sourceid":200})"), R"({"comhead":"set source id","result":0})");
    EXPECT_EQ(g_stConfigAttr.stManual.s32ID_TX, 1);
    EXPECT_STREQ(g_stConfigAttr.stVideoMatrix.id, "1");
    EXPECT_TRUE(SaveArmed()) << "by the video matrix";

    // The same transport type: no restart.
    g_enStreamState = MAIN_STATE_LOOP;
    EXPECT_EQ(Ask(R"({"comhead":"set video transtype","transtype":1})"),
              R"({"comhead":"set video transtype","result":1})");
    EXPECT_EQ(g_enStreamState.load(), MAIN_STATE_LOOP);
    EXPECT_FALSE(SaveArmed());

    // An unsupported rate is corrected, the port restarted and saved.
    EXPECT_EQ(Ask(R"({"comhead":"SetSerial","baudrate":500000})"), R"({"comhead":"SetSerial","result":1})");
    EXPECT_EQ(g_stConfigAttr.stSerialAttr.baudrate, 115200);
    EXPECT_EQ(g_stUartClient.bReinit.load(), 1);
    EXPECT_TRUE(SaveArmed());

    // DHCP asked for: the texts are checked, not copied.
    EXPECT_EQ(Ask(R"({"comhead":"set network","dhcp":1,"ipaddress":"10.0.0.5","subnet":"255.0.0.0",)"
                  R"("gateway":"10.0.0.1","tcpport":80})"),
              R"({"comhead":"set network","result":1})");
    EXPECT_STREQ(g_stNetServer.stConifg.azHostIP, "192.168.1.10");
    EXPECT_EQ(g_s32SetNetMode.load(), 1);
    EXPECT_EQ(g_bSetNetWork.load(), 1);
    EXPECT_FALSE(SaveArmed()) << "the port did not change";

    // Switches are reported as unsigned numbers, ports as signed ones.
    g_stConfigAttr.stMisc.telnet = -1;
    g_stConfigAttr.stMisc.telnetport = -1;
    EXPECT_EQ(Ask(R"({"comhead":"GetTelnet"})"), R"({"comhead":"GetTelnet","telnetswitch":4294967295,"port":-1})");

    // The last poll of a firmware write reboots only once it is written.
    g_s32UpgradeState = MAIN_UPGRADE_WAITING;
    Ask(R"({"comhead":"GetUpgradeFW"})");
    MAIN_Webserver_AfterReply();
    EXPECT_EQ(HOST_ReadRecord("commands.log").find("reboot"), std::string::npos);
    g_s32UpgradeState = MAIN_UPGRADE_IDLE;
}

// Log-in against the stored form: no password reaches a log line, a reply or
// the ini file in any form, after a log-in, a failed one and a change.
TEST_F(WebCommands, PasswordsStayOutOfLogsRepliesAndStore)
{
    g_s32DebugMode = 1;
    std::string replies;
    replies += Ask(R"({"comhead":"get network"})");
    replies += Ask(R"({"comhead":"login","user":"YWRtaW4=","password":"d3Jvbmc="})");
    replies += Ask(R"({"comhead":"login","user":"YWRtaW4=","password":"YWRtaW4="})");
    replies += Ask(R"({"comhead":"modify password","user":"YWRtaW4=","password":"YWRtaW4=",)"
                   R"("newpassword":"bjN3UGFzcw==","makesure":"bjN3UGFzcw=="})");
    replies += Ask(R"({"comhead":"logout","user":"YWRtaW4=","password":"bjN3UGFzcw=="})");
    replies += Ask(R"({"comhead":"Get8021X"})");
    EXPECT_EQ(replies, R"({"comhead":"get network","power":1,"dhcp":0,"ipaddress":"192.168.1.10",)"
                       R"("subnet":"255.255.255.0","gateway":"192.168.1.1","tcpport":80,)"
                       R"("macaddress":"02:00:00:00:12:34","username":0})"
                       R"({"comhead":"login","result":0}{"comhead":"login","result":1})"
                       R"({"comhead":"modify password","result":1}{"comhead":"logout","result":1})"
                       R"({"comhead":"Get8021X","xswitch":0,"user":"eapuser","password":"********"})");
    MAIN_CONFIG_TestAdvanceMs(2000);
    const std::string log = root.read("/tmp/debug_main.txt");
    const std::string ini = root.read("/etc/app.ini");
    ASSERT_NE(log.find("webauth_index 0"), std::string::npos) << "the log is written";
    for (const char* secret : {"wrong", "d3Jvbmc=", "n3wPass", "bjN3UGFzcw==", "eapsecret"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
    }
    for (const char* secret : {"n3wPass", "bjN3UGFzcw=="})
        EXPECT_EQ(ini.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(Config_isPasswordHash(Ini("miscattr:webpsw").c_str()));
    g_s32DebugMode = 0;
}

// The entries besides JSON: IR bytes through the MCU queue to the MCU, the
// version text.
TEST_F(WebCommands, IrBytesAndVersionText)
{
    char reply[WEB_REPLY_SIZE];
    // An upload packet the receiver refuses is a failure of the entry.
    const UpdatePacket_S bad{0x1234, UPDATE_FLAG_FIRST, 0, 0, nullptr};
    for (int entry : {WEB_ENTRY_FIRMWARE, WEB_ENTRY_PICTURE})
        EXPECT_EQ(MAIN_Webserver_DataProc(entry, reinterpret_cast<const char*>(&bad), sizeof bad, reply), -1);

    ASSERT_EQ(MAIN_Webserver_DataProc(WEB_ENTRY_VERSION, nullptr, 0, reply), 0);
    EXPECT_EQ(std::string(reply), Ask(R"({"comhead":"getinfo"})"));
    EXPECT_EQ(std::string(reply).rfind("version = 7.21\nfirmware = 6.7.042.21\n\nproto = dhcp\n", 0), 0u);

    McuSim mcu;
    std::string why;
    ASSERT_TRUE(mcu.Start(root.dir(), &why)) << why;
    g_bCheckMcuBusy = 0;
    g_stHal = MAIN_HAL_S{};
    MAIN_Hal_DefConifg(&g_stHal);
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
    ASSERT_EQ(MAIN_Ir_Init(&g_stIr), 0);
    std::vector<uint8_t> packet = {0x00, 0x00, 0xFF, 0xFF, 16, 0, 7, 0, 0x12, 0x34};
    packet.resize(16, 0x55);
    EXPECT_EQ(MAIN_Webserver_DataProc(WEB_ENTRY_IR, reinterpret_cast<const char*>(packet.data()),
                                      static_cast<int>(packet.size()), reply),
              0);
    ASSERT_TRUE(mcu.WaitFrames(1, 5000));
    EXPECT_EQ(mcu.Frames().at(0).kind, "ir");
    EXPECT_EQ(mcu.Frames().at(0).bytes, packet);
    MAIN_Uart_DeInit(&g_stUartMcu);
}

// The buffer counts of each audio output under their own keys: frames held
// on the HDMI output (device 1) show under the "h" keys alone.
TEST_F(WebCommands, AudioBufferCountsByDevice)
{
    MediaBringUp();
    const MEDIA_AO_ATTR_S attr{48000, 48000, 1, 1, 1024};
    ASSERT_EQ(HI_Media_Ai_start(1, &attr), 0);
    HOST_Media_AoHold(1, true);
    static uint8_t pcm[6144] = {};
    const MEDIA_AUDIO_FRAME_S f{1, 1, {pcm, pcm + 4096}, 0, 0, 2048, {0, 0}};
    int32_t code = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(HI_Media_Ao_SendFrame(1, 0, &f, &code), 0);
    EXPECT_EQ(Ask(R"({"comhead":"GetAbuf"})"),
              R"({"comhead":"GetAbuf","total0":0,"free0":0,"busy0":0,"total1":0,"free1":0,"busy1":0,)"
              R"("htotal0":30,"hfree0":27,"hbusy0":3,"htotal1":30,"hfree1":27,"hbusy1":3})");
    HOST_Media_AoHold(1, false);
    HOST_Media_Reset();
}

// ---- PVT frames ----

std::string frame(uint8_t cls, uint8_t sub, std::initializer_list<uint8_t> data, int sumDelta = 0)
{
    uint8_t f[18] = {'P', 'V', 'T', cls, sub};
    size_t i = 5;
    for (uint8_t b : data)
        f[i++] = b;
    unsigned sum = 0;
    for (int k = 0; k < 17; ++k)
        sum += f[k];
    f[17] = static_cast<uint8_t>(sum + static_cast<unsigned>(sumDelta));
    return std::string(reinterpret_cast<char*>(f), 18);
}

class WebPvt : public WebCommands {
  protected:
    // One frame: the procedure's result, the reply area (18 bytes; 'x' where
    // nothing was written).
    int Send(const std::string& f, std::string* pReply)
    {
        char reply[WEB_REPLY_SIZE];
        memset(reply, 'x', sizeof reply);
        const int ret = MAIN_Webserver_DataProc(WEB_ENTRY_PVT, f.data(), static_cast<int>(f.size()), reply);
        pReply->assign(reply, 18);
        return ret;
    }
    static std::string Last()
    {
        char reply[18];
        EXPECT_EQ(MAIN_Webserver_DataProc(WEB_ENTRY_PVT_LAST, nullptr, 18, reply), 0);
        return std::string(reply, 18);
    }
};

TEST_F(WebPvt, FramesAreAnswered)
{
    EXPECT_EQ(Last(), std::string(18, '\0')) << "all zeros before the first frame";
    struct Row {
        std::string request;
        int ret;
        std::string reply; // empty: nothing written
    };
    const std::vector<Row> rows = {
        {frame(0xD0, 1, {0x55}), 0, frame(0xD0, 1, {0xF0})},
        {frame(0xD0, 3, {}), 0, frame(0xD0, 3, {0x02, 0x00, 0x00, 0x00, 0x12, 0x34})},
        {frame(0xD0, 4, {1, 2, 3}), 0, frame(0xD0, 4, {1, 2, 3})},
        {frame(0xD0, 5, {}), 0, frame(0xD0, 5, {192, 168, 1, 10})},
        {frame(0xD0, 7, {}), 0, frame(0xD0, 7, {255, 255, 255, 0})},
        {frame(0xD0, 9, {}), 0, frame(0xD0, 9, {192, 168, 1, 1})},
        {frame(0xD0, 19, {}), 0, frame(0xD0, 19, {0x00, 0x50})},
        {frame(0xD0, 0x30, {7, 7}), 0, frame(0xD0, 0x30, {7, 7})},
        {frame(0xD5, 3, {9, 9, 9}), 0, frame(0xD5, 3, {0, 0, 9})},
        {frame(0xD5, 7, {9, 9}), 0, frame(0xD5, 7, {9, 9})},
        {frame(0xD0, 5, {}, 1), 0, ""},
        {frame(0x11, 5, {}), 0, ""},
        {"PVX" + frame(0xD0, 5, {}).substr(3), -1, ""},
        {frame(0xD0, 5, {}).substr(0, 10), -1, ""},
        {frame(0xD0, 20, {0, 0}), -1, ""},
    };
    std::string last = Last();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.request));
        std::string reply;
        EXPECT_EQ(Send(row.request, &reply), row.ret);
        if (row.reply.empty()) {
            EXPECT_EQ(reply, std::string(18, 'x'));
            EXPECT_EQ(Last(), last) << "the last reply stays";
        } else {
            EXPECT_EQ(reply, row.reply);
            EXPECT_EQ(Last(), row.reply);
            last = row.reply;
        }
    }
    EXPECT_FALSE(SaveArmed());
    EXPECT_EQ(g_stNetServer.stWeb.s32HttpPort, 80);
}

// Netmask and gateway only change the texts; a set address puts the three on
// the interface (with the multicast route) and saves them. An address that
// makes no usable triple is not applied.
TEST_F(WebPvt, AddressSettingsApplyOnSetAddress)
{
    std::string reply;
    EXPECT_EQ(Send(frame(0xD0, 8, {255, 255, 0, 0}), &reply), 0);
    EXPECT_EQ(Send(frame(0xD0, 16, {192, 168, 0, 1}), &reply), 0);
    EXPECT_STREQ(g_stNetServer.stConifg.azNetmask, "255.255.0.0");
    EXPECT_EQ(HOST_ReadRecord("net.log"), "") << "nothing applied yet";
    EXPECT_FALSE(SaveArmed());

    EXPECT_EQ(Send(frame(0xD0, 6, {127, 0, 0, 5}), &reply), -1);
    EXPECT_EQ(HOST_ReadRecord("net.log"), "");
    EXPECT_STREQ(g_stNetServer.stConifg.azHostIP, "192.168.1.10");

    EXPECT_EQ(Send(frame(0xD0, 6, {192, 168, 2, 30}), &reply), 0);
    EXPECT_EQ(reply, frame(0xD0, 6, {192, 168, 2, 30}));
    const std::string net = HOST_ReadRecord("net.log");
    EXPECT_NE(net.find("eth0 ip 192.168.2.30"), std::string::npos) << net;
    EXPECT_NE(net.find("route add 224.0.0.0"), std::string::npos) << net;
    EXPECT_TRUE(SaveArmed());
    EXPECT_EQ(Ini("netattr:ip"), "192.168.2.30");
    EXPECT_EQ(Ini("netattr:submask"), "255.255.0.0");
    EXPECT_EQ(Ini("netattr:gateway"), "192.168.0.1");

    EXPECT_EQ(Send(frame(0xD0, 20, {0x1F, 0x90}), &reply), 0);
    EXPECT_TRUE(SaveArmed());
    EXPECT_EQ(Ini("netattr:httpport"), "8080");
}

// While a firmware write is under way, and in the box's last second, a PVT
// set fails as a refused set does (no reply, nothing applied or saved);
// readings are answered as usual.
TEST_F(WebPvt, SetsAreRefusedWhileTheBoxTakesNoChange)
{
    g_s32DebugMode = 1;
    NoChangeTimes times;
    for (const NoChangeTimes::Time& t : times.all()) {
        SCOPED_TRACE(t.why);
        t.close();
        std::string reply;
        for (const std::string& set :
             {frame(0xD0, 6, {192, 168, 2, 30}), frame(0xD0, 8, {255, 255, 0, 0}), frame(0xD0, 20, {0x1F, 0x90})}) {
            EXPECT_EQ(Send(set, &reply), -1);
            EXPECT_EQ(reply, std::string(18, 'x'));
        }
        EXPECT_EQ(Send(frame(0xD0, 19, {}), &reply), 0);
        EXPECT_EQ(reply, frame(0xD0, 19, {0x00, 0x50}));
        times.open();
        EXPECT_NE(root.read("/tmp/debug_main.txt").find(std::string("PVT set refused: ") + t.why), std::string::npos);
    }
    EXPECT_FALSE(SaveArmed());
    EXPECT_EQ(HOST_ReadRecord("net.log"), "");
    EXPECT_STREQ(g_stNetServer.stConifg.azNetmask, "255.255.255.0");
    EXPECT_EQ(g_stNetServer.stWeb.s32HttpPort, 80);
    g_s32DebugMode = 0;
}

// Subcommand 2 switches the DHCP client (0x0F on, any other byte off), echoes
// the frame and saves the mode, which subcommand 1 then reports; without a
// client to switch the frame fails with no reply and nothing saved.
TEST_F(WebPvt, SetDhcpSwitchesTheClientAndSavesTheMode)
{
    std::string reply;
    EXPECT_EQ(Send(frame(0xD0, 2, {0x0F}), &reply), -1) << "no DHCP client";
    EXPECT_EQ(reply, std::string(18, 'x'));
    EXPECT_FALSE(SaveArmed());

    setenv("RX_IFACE", "lo", 1);
    ASSERT_EQ(MAIN_DaemonFifo_Make(), 0);
    HOST_Fd daemon(HOST_OpenSpecial(MAIN_DAEMON_FIFO_REQ, O_RDONLY | O_NONBLOCK, HOST_KIND_FIFO));
    ASSERT_TRUE(daemon) << "a daemon that reads the requests";
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        strcpy(g_stDhcpClient.azEth, "eth0");
    }
    ASSERT_EQ(MAIN_Dhcpclient_Start(&g_stDhcpClient), 0);
    struct Row {
        uint8_t request;
        int32_t mode;
        uint8_t reported;
    } rows[] = {{0x0F, 1, 0x0F}, {0x55, 0, 0xF0}, {0x0F, 1, 0x0F}, {0xF0, 0, 0xF0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.request));
        EXPECT_EQ(Send(frame(0xD0, 2, {r.request}), &reply), 0);
        EXPECT_EQ(reply, frame(0xD0, 2, {r.request})) << "echoed";
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
            EXPECT_EQ(g_stDhcpClient.enDHCP, r.mode);
            ASSERT_NE(g_stDhcpClient.pstClient, nullptr);
            EXPECT_EQ(g_stDhcpClient.pstClient->bEnable.load(), r.mode) << "the client itself";
        }
        EXPECT_TRUE(SaveArmed());
        EXPECT_EQ(Ini("netattr:dhcp"), std::to_string(r.mode));
        EXPECT_EQ(Send(frame(0xD0, 1, {}), &reply), 0);
        EXPECT_EQ(reply, frame(0xD0, 1, {r.reported}));
    }
    EXPECT_EQ(MAIN_Dhcpclient_Stop(&g_stDhcpClient), 0);
}

// ---- the pipes ----

// The front end's end of the pipes, opened in the contract's order.
class PipeClient {
  public:
    explicit PipeClient(const TestRunRoot& root)
    {
        const std::string req = root.path("/mnt/mtd/fifoc2s");
        WaitFor([&] { return (reqFd_ = open(req.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 10000);
        ansFd_ = open(root.path("/mnt/mtd/fifos2c").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PipeClient()
    {
        close(reqFd_);
        close(ansFd_);
    }
    bool Open() const { return reqFd_ >= 0 && ansFd_ >= 0; }
    bool Send(const std::string& text) const
    {
        return write(reqFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The next reply ("" when none came within 10 s).
    std::string Reply() const
    {
        char buf[4096];
        std::string got;
        WaitFor(
            [&] {
                const ssize_t n = read(ansFd_, buf, sizeof buf);
                if (n > 0)
                    got.assign(buf, static_cast<size_t>(n));
                return n > 0;
            },
            10000);
        return got;
    }

    // Whether a reply waits to be read (within 10 s), without reading it.
    bool ReplyWaiting() const
    {
        struct pollfd p = {ansFd_, POLLIN, 0};
        return poll(&p, 1, 10000) == 1 && (p.revents & POLLIN) != 0;
    }

  private:
    int reqFd_ = -1;
    int ansFd_ = -1;
};

class WebPipe : public WebCommands {
  protected:
    void TearDown() override
    {
        MAIN_Pipe_Stop();
        WebCommands::TearDown();
    }
    std::string WebCmd(const std::string& request, int* pStatus)
    {
        std::string out;
        *pStatus = RunProgram({RX_BINARY_DIR "/rx_webcmd", root.dir(), request}, &out, 20000);
        return out;
    }
};

TEST_F(WebPipe, RequestsAreAnsweredOnceEach)
{
    ASSERT_EQ(MAIN_Pipe_Start(), 0);
    int status = -1;
    EXPECT_EQ(WebCmd(R"({"comhead":"get user"})", &status), "{\"comhead\":\"get user\",\"username\":\"admin\"}\n");
    EXPECT_EQ(status, 0);
    // A command the box refuses: its reply is printed, and the tool fails.
    EXPECT_EQ(WebCmd(R"({"comhead":"Get user"})", &status),
              "{\"comhead\":\"Get user\",\"result\":0}\nrx_webcmd: the box refused the command (\"result\": 0)\n");
    EXPECT_EQ(status, 1);
    for (const char* pipe : {"/mnt/mtd/fifoc2s", "/mnt/mtd/fifos2c"}) {
        struct stat st {};
        ASSERT_EQ(lstat(root.path(pipe).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << pipe;
        EXPECT_EQ(st.st_mode & 0777, 0660u) << pipe;
    }

    PipeClient client(root);
    ASSERT_TRUE(client.Open());
    // Too long for one read: drained and refused once; the next request gets
    // its own reply, not a second refusal.
    ASSERT_TRUE(client.Send(R"({"comhead":"set picname","name":")" + std::string(3000, 'n') + R"("})"));
    EXPECT_EQ(client.Reply(), R"({"comhead":"","result":0})");
    ASSERT_TRUE(client.Send(R"({"comhead":"get picname"})"));
    EXPECT_EQ(client.Reply(), R"({"comhead":"get picname","name":"logo.jpg"})");
    // An unknown word after a reply: a refusal, not the previous reply.
    ASSERT_TRUE(client.Send(R"({"comhead":"Get user"})"));
    EXPECT_EQ(client.Reply(), R"({"comhead":"Get user","result":0})");

    // The reset follows the reply.
    ASSERT_TRUE(client.Send(R"({"comhead":"reboot"})"));
    EXPECT_EQ(client.Reply(), R"({"comhead":"reboot","result":1})");
    EXPECT_TRUE(WaitFor([] { return HOST_ReadRecord("commands.log").find("reboot") != std::string::npos; }, 10000));
}

// A front end that asks and goes without reading its reply: the next one
// gets its own reply, not the one left behind.
TEST_F(WebPipe, ReplyLeftUnreadIsNotTheNextAnswer)
{
    ASSERT_EQ(MAIN_Pipe_Start(), 0);
    {
        PipeClient leaver(root);
        ASSERT_TRUE(leaver.Open());
        ASSERT_TRUE(leaver.Send(R"({"comhead":"get network"})"));
        ASSERT_TRUE(leaver.ReplyWaiting()) << "the reply is in the pipe";
    }
    int status = -1;
    EXPECT_EQ(WebCmd(R"({"comhead":"get user"})", &status), "{\"comhead\":\"get user\",\"username\":\"admin\"}\n");
    EXPECT_EQ(status, 0);
}

// Front ends that ask at the same moment (rx_webcmd by hand beside rx_webd's
// pages) each get the reply to their own request: the decoder reads what is
// in the pipe as one request and answers into one pipe.
TEST_F(WebPipe, FrontEndsAskingAtOnceEachGetTheirOwnReply)
{
    ASSERT_EQ(MAIN_Pipe_Start(), 0);
    const struct {
        const char* request;
        const char* reply;
    } asks[] = {
        {R"({"comhead":"get user"})", "{\"comhead\":\"get user\",\"username\":\"admin\"}\n"},
        {R"({"comhead":"get picname"})", "{\"comhead\":\"get picname\",\"name\":\"logo.jpg\"}\n"},
        {R"({"comhead":"GetScaleIdx"})", "{\"comhead\":\"GetScaleIdx\",\"idx\":3}\n"},
        {R"({"comhead":"GetHttps"})", "{\"comhead\":\"GetHttps\",\"httpswitch\":0}\n"},
    };
    for (int round = 0; round < 10; ++round) {
        std::vector<std::thread> threads;
        std::string outs[4];
        int statuses[4] = {-1, -1, -1, -1};
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([&, i] { outs[i] = WebCmd(asks[i].request, &statuses[i]); });
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(outs[i], asks[i].reply) << "round " << round;
            EXPECT_EQ(statuses[i], 0);
        }
        if (HasFailure())
            break;
    }
}

// A reply that comes late, after the next front end has sent its request
// (the decoder took long over the request of a front end that gave up), is
// not that front end's answer. The test plays the decoder here, as the box's
// pipe thread serves: the request pipe held open for reading, the reply pipe
// opened once a reader is there, one reply at a time, each waited on until
// it was read.
TEST(WebFrontEnd, ALateReplyForAnEarlierRequestIsNotTheAnswer)
{
    TestRunRoot root;
    const std::string req = root.path("/mnt/mtd/fifoc2s");
    const std::string ans = root.path("/mnt/mtd/fifos2c");
    ASSERT_EQ(mkfifo(req.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(ans.c_str(), 0600), 0);
    const int reqFd = open(req.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reqFd, 0);
    std::string request;
    std::thread box([&] {
        // A front end gone before a reply fails the write, as on the box.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        char buf[1024];
        struct pollfd p = {reqFd, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1)
            return;
        const ssize_t n = read(reqFd, buf, sizeof buf);
        request.assign(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        int ansFd = -1;
        WaitFor([&] { return (ansFd = open(ans.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 20000);
        for (const char* reply : {R"({"comhead":"get network","dhcp":0})", R"({"comhead":"get user","username":"admin"})"}) {
            if (write(ansFd, reply, strlen(reply)) < 0)
                break;
            WaitFor(
                [&] {
                    int unread = 0;
                    return ioctl(ansFd, FIONREAD, &unread) == 0 && unread == 0;
                },
                20000);
        }
        close(ansFd);
    });
    std::string out;
    const int status = RunProgram({RX_BINARY_DIR "/rx_webcmd", root.dir(), R"({"comhead":"get user"})"}, &out, 20000);
    box.join();
    close(reqFd);
    EXPECT_EQ(request, R"({"comhead":"get user"})");
    EXPECT_EQ(out, "{\"comhead\":\"get user\",\"username\":\"admin\"}\n");
    EXPECT_EQ(status, 0);
}

// What lies at a pipe's place and is no FIFO is neither opened nor changed;
// with no bridge, the front end gives up after its 2 s.
TEST_F(WebPipe, OnlyFifosAreOpened)
{
    root.write("/outside", "outside");
    ASSERT_EQ(symlink(root.path("/outside").c_str(), root.path("/mnt/mtd/fifoc2s").c_str()), 0);
    ASSERT_EQ(MAIN_Pipe_Start(), 0);
    ASSERT_TRUE(WaitFor([] { return HOST_ReadRecord("devices.log").find("fifoc2s") != std::string::npos; }, 10000));
    MAIN_Pipe_Stop();
    EXPECT_EQ(root.read("/outside"), "outside");

    ASSERT_EQ(unlink(root.path("/mnt/mtd/fifoc2s").c_str()), 0);
    unlink(root.path("/mnt/mtd/fifos2c").c_str()); // made by the first start
    root.write("/mnt/mtd/fifos2c", "planted");
    ASSERT_EQ(MAIN_Pipe_Start(), 0);
    ASSERT_TRUE(WaitFor([] { return HOST_ReadRecord("devices.log").find("fifos2c") != std::string::npos; }, 10000));
    MAIN_Pipe_Stop();
    EXPECT_EQ(root.read("/mnt/mtd/fifos2c"), "planted");

    int status = -1;
    ASSERT_EQ(unlink(root.path("/mnt/mtd/fifos2c").c_str()), 0);
    ASSERT_EQ(mkfifo(root.path("/mnt/mtd/fifos2c").c_str(), 0600), 0);
    ASSERT_EQ(access(root.path("/mnt/mtd/fifoc2s").c_str(), F_OK), 0) << "made by the second start";
    EXPECT_EQ(WebCmd(R"({"comhead":"get user"})", &status),
              "rx_webcmd: no decoder reads " + root.path("/mnt/mtd/fifoc2s") + ": is rx_main running with RX_ROOT=" +
                  root.dir() + "?\n");
    EXPECT_EQ(status, 1) << "no reply without a bridge";
}

} // namespace

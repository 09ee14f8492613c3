// The decoder on a test LAN: rx_main runs in a namespace host whose interface
// is eth0, a controller talks to it from a second host over real UDP, unicast
// and through the group, and takes its heartbeat over TCP. Skipped where
// network namespaces cannot be made.
#include "Protocol/base64.h"
#include "platform/host_reset.h"
#include "tests/support/process.h"
#include "tests/support/regex.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/lan_fixture.h"
#include "tools/ctl_peer.h"

#include <cerrno>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/input.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kBox[] = "10.77.0.2";
const char kGroup[] = "239.255.255.250";

struct JsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The member names of an object, in order.
std::vector<std::string> keys(const cJSON* obj)
{
    std::vector<std::string> out;
    for (const cJSON* c = obj ? obj->child : nullptr; c != nullptr; c = c->next)
        out.push_back(c->string);
    return out;
}

class Lan : public LanTest {
protected:
    void SetUp() override
    {
        LanTest::SetUp();
        if (IsSkipped())
            return;
        box = AddHost("box", std::string(kBox) + "/24");
        ctl = AddHost("ctl", "10.77.0.3/24");
        if (HasFailure())
            return;
        // The box applies its configured address to its interface at start.
        root.write("/etc/app.ini", std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
                                       "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n" + iniExtra);
        start_rx();
    }
    // Starts rx_main and waits until its server answers.
    void start_rx()
    {
        size_t netLog = root.read("/.host/net.log").size();
        std::vector<std::string> argv = lan->ExecPrefix(box);
        argv.push_back(RX_MAIN_PATH);
        ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
        // Asked only once the box has set up its interface: it may take a
        // new MAC, and a peer that learnt the old one would talk past it.
        ASSERT_TRUE(WaitFor(
            [&] {
                return root.read("/.host/net.log").find("eth0 route add 224.0.0.0/", netLog) != std::string::npos;
            },
            60000));
        // The server is up once it answers.
        bool up = false;
        lan->RunIn(ctl, [&] {
            CtlPeer peer;
            if (!peer.Open(0, "", "", nullptr))
                return;
            for (int i = 0; i < 100 && !up; ++i) {
                peer.Send(kBox, 8002, CtlRequest("config get id", "All"));
                up = !peer.Receive(100, 1).empty();
            }
        });
        ASSERT_TRUE(up) << ReadFileText(root.path("/out.txt"));
    }
    void TearDown() override
    {
        rx.Stop();
        LanTest::TearDown();
    }
    // Runs `fn` with a peer in the controller host.
    void with_peer(uint16_t port, bool joinGroup, const std::function<void(CtlPeer&)>& fn)
    {
        ASSERT_TRUE(lan->RunIn(ctl, [&] {
            CtlPeer peer;
            std::string why;
            ASSERT_TRUE(peer.Open(port, joinGroup ? kGroup : "", "eth0", &why)) << why;
            fn(peer);
        }));
    }

    std::string iniExtra; // more of the box's configuration, set before SetUp
    TestRunRoot root;
    std::string box, ctl;
    TestProcess rx;
};

// The box starts as one tile of a video wall showing encoder 3.
class LanWall : public Lan {
  protected:
    LanWall() { iniExtra = "[videowallattr]\nvalid = \"1\"\nid = \"3\"\n"; }
};

// The text of a string member of a reply's body; "<none>" when missing.
std::string body_text(const std::string& reply, const char* body, const char* key)
{
    JsonPtr root(cJSON_Parse(reply.c_str()));
    const cJSON* item = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), body), key);
    if (cJSON_IsString(item))
        return item->valuestring;
    if (cJSON_IsNumber(item))
        return std::to_string(item->valueint);
    return "<none>";
}

} // namespace

TEST_F(Lan, ReadingsAreAnsweredToTheSender)
{
    struct Case {
        const char* cmd;
        const char* body;
        const char* key;
    } cases[] = {
        {"config get osd", "info", "osd"},
        {"config get id", "DevId", "id"},
        {"config get rotate", "info", "rotate"},
        {"config get ir voltage", "info", "voltage"},
        {"config get display mode", "info", "display"},
        {"config get pwrled mode", "info", "led"},
        {"config get buttons mode", "info", "buttons"},
        {"config get ir mode", "info", "ir"},
        {"config get video output", "info", "output"},
        {"config get video mute", "info", "mute"},
        {"config get video pause", "info", "pause"},
    };
    with_peer(0, false, [&](CtlPeer& peer) {
        for (const Case& c : cases) {
            peer.Send(kBox, 8002, CtlRequest(c.cmd, "All", "", "ctl000000001", 42));
            auto replies = peer.Receive(2000, 1);
            ASSERT_EQ(replies.size(), 1u) << c.cmd;
            EXPECT_EQ(replies[0].from, kBox);
            EXPECT_EQ(replies[0].fromPort, 8002);
            JsonPtr root(cJSON_Parse(replies[0].text.c_str()));
            EXPECT_EQ(keys(root.get()), (std::vector<std::string>{"ack", c.body}));
            const cJSON* ack = cJSON_GetObjectItem(root.get(), "ack");
            EXPECT_EQ(keys(ack), (std::vector<std::string>{"cmd", "status", "hostid", "deviceid", "seq", "ctrl"}));
            EXPECT_STREQ(cJSON_GetObjectItem(ack, "cmd")->valuestring, c.cmd);
            EXPECT_STREQ(cJSON_GetObjectItem(ack, "hostid")->valuestring, "ctl000000001");
            EXPECT_EQ(cJSON_GetObjectItem(ack, "seq")->valueint, 42);
            EXPECT_EQ(keys(cJSON_GetObjectItem(root.get(), c.body)), (std::vector<std::string>{"deviceid", c.key}));
        }
    });
}

TEST_F(Lan, SettingsChangeTheBoxSilently)
{
    with_peer(0, false, [&](CtlPeer& peer) {
        peer.Send(kBox, 8002, CtlRequest("config set osd", "All", "\"osd\": 2"));
        EXPECT_TRUE(peer.Receive(300, 1).empty()) << "a setting is never answered";
        peer.Send(kBox, 8002, CtlRequest("config get osd", "All"));
        auto replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].text.find("\"osd\":\t2"), std::string::npos) << replies[0].text;
    });
    // The delayed save writes the file about two seconds after the change.
    const std::regex saved(R"(\nosdmode\s*=\s*"2\s*")");
    EXPECT_FALSE(std::regex_search(root.read("/etc/app.ini"), saved));
    EXPECT_TRUE(WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), saved); }, 10000))
        << root.read("/etc/app.ini");
}

TEST_F(Lan, DeviceReportGoesToTheGroupAndAddressingHolds)
{
    std::string ownId;
    with_peer(8003, true, [&](CtlPeer& peer) {
        // Sent to the group, answered to the group at port 8003.
        peer.Send(kGroup, 8002, CtlRequest("config get device", "All"));
        auto replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].to, kGroup);
        EXPECT_EQ(replies[0].from, kBox);
        JsonPtr root(cJSON_Parse(replies[0].text.c_str()));
        const cJSON* device = cJSON_GetObjectItem(root.get(), "device");
        ASSERT_NE(device, nullptr) << replies[0].text;
        ownId = cJSON_GetObjectItem(device, "deviceid")->valuestring;
        EXPECT_EQ(ownId.size(), 12u);
    });
    with_peer(0, false, [&](CtlPeer& peer) {
        struct Case {
            std::string target;
            std::string hostid;
            bool answered;
        } cases[] = {
            {ownId, "ctl000000001", true},          {ownId + "-x", "ctl000000001", true},
            {"All_RX", "ctl000000001", true},        {"000", "ctl000000001", true},
            {"All_TX", "ctl000000001", false},       {"0000", "ctl000000001", false},
            {"aabbccddeeff", "ctl000000001", false}, {"All", ownId, false},
        };
        for (const Case& c : cases) {
            peer.Send(kBox, 8002, CtlRequest("config get id", c.target, "", c.hostid));
            EXPECT_EQ(peer.Receive(c.answered ? 2000 : 300, 1).size(), c.answered ? 1u : 0u)
                << c.target << " from " << c.hostid;
        }
    });
    EXPECT_EQ(root.read("/tmp/searchip"), kGroup);
}

// One table of switching requests sent from the controller's host, each
// followed by the reading that shows its effect: the source a getter answers,
// and for the video what "config get device" reports ("tx": the wall's source
// while the wall is on, else the matrix's; "videomode" 1 on a wall).
TEST_F(LanWall, SourcesSwitchAsTheirRulesSay)
{
    struct Step {
        const char* cmd;
        const char* body; // the source object, or nullptr for a clear
        const char* txid;
        const char* getter; // the reading after the request
        const char* getterBody;
        const char* source; // what it answers
        const char* tx;     // "config get device" (video only)
        int videomode;
    } steps[] = {
        {"matrix set v2", "rxsource", "5", "matrix get", "rxsource", "All_TX", "3", 1},  // wall on: ignored
        {"matrix fix set", "rxsource", "6", "matrix get", "rxsource", "All_TX", "6", 1}, // the wall shows it
        {"matrix set v3", "rxsource", "7", "matrix get", "rxsource", "All_TX", "6", 1},  // fixed: ignored
        {"matrix set", "rxsource", "7", "matrix get", "rxsource", "7", "7", 0},          // fix released, wall off
        {"matrix set v2", "rxsource", "7", "matrix get", "rxsource", "7", "7", 0},       // same source
        {"matrix set", "rxsource", "763", "matrix get", "rxsource", "7", "7", 0},        // out of range
        {"matrix set", "rxsource", "All_TX", "matrix get", "rxsource", "All_TX", "All_TX", 0},
        {"matrix set v3", "rxsource", "0", "matrix get", "rxsource", "0", "0", 0},  // id 0
        {"matrix fix set", "rxsource", "0", "matrix get", "rxsource", "0", "0", 0}, // same source
        {"matrix clear", nullptr, "", "matrix get", "rxsource", "000000000000", "000000000000", 0},
        {"matrix set", "rxsource", "001a2b3c4d5e", "matrix get", "rxsource", "001a2b3c4d5e", "001a2b3c4d5e", 0},
        {"matrix set", "rxsource", "1;reboot", "matrix get", "rxsource", "001a2b3c4d5e", "001a2b3c4d5e", 0},
        {"serial matrix set", "serialsource", "12", "serial matrix get", "serialsource", "12", nullptr, 0},
        {"serial matrix fix set", "serialsource", "13", "serial matrix get", "serialsource", "13", nullptr, 0},
        {"serial matrix set v2", "serialsource", "14", "serial matrix get", "serialsource", "13", nullptr, 0},
        {"serial matrix set", "serialsource", "14", "serial matrix get", "serialsource", "14", nullptr, 0},
        {"serial matrix clear", nullptr, "", "serial matrix get", "serialsource", "000000000000", nullptr, 0},
        {"ir matrix set", "irsource", "All_TX", "ir matrix get", "irsource", "All_TX", nullptr, 0},
        {"ir matrix fix set", "irsource", "15", "ir matrix get", "irsource", "15", nullptr, 0},
        {"ir matrix set v2", "irsource", "16", "ir matrix get", "irsource", "15", nullptr, 0},
        {"ir matrix clear", nullptr, "", "ir matrix get", "irsource", "000000000000", nullptr, 0},
    };
    std::string ownId;
    with_peer(8003, true, [&](CtlPeer& peer) {
        for (const Step& st : steps) {
            const std::string body = st.body ? std::string("\"") + st.body + R"(": {"txid": ")" + st.txid + "\"}" : "";
            peer.Send(kBox, 8002, CtlRequest(st.cmd, "All", body));
            peer.Send(kBox, 8002, CtlRequest(st.getter, "All"));
            auto replies = peer.Receive(2000, 1);
            ASSERT_EQ(replies.size(), 1u) << st.cmd << " " << st.txid << ": only the reading is answered";
            EXPECT_EQ(body_text(replies[0].text, st.getterBody, "txid"), st.source) << st.cmd << " " << st.txid;
            ownId = body_text(replies[0].text, st.getterBody, "rxid");
            if (st.tx == nullptr)
                continue;
            peer.Send(kBox, 8002, CtlRequest("config get device", "All"));
            replies = peer.Receive(2000, 1);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(body_text(replies[0].text, "device", "tx"), st.tx) << st.cmd << " " << st.txid;
            EXPECT_EQ(body_text(replies[0].text, "device", "videomode"), std::to_string(st.videomode))
                << st.cmd << " " << st.txid;
        }
        // USB has no reading: a fixed source, then a "v2" that leaves it.
        peer.Send(kBox, 8002, CtlRequest("usb matrix fix set", "All", R"("usbsource": {"txid": "17"})"));
        peer.Send(kBox, 8002, CtlRequest("usb matrix set v2", "All", R"("usbsource": {"txid": "18"})"));
        EXPECT_TRUE(peer.Receive(300, 1).empty());
    });
    EXPECT_EQ(ownId.size(), 12u) << "rxid is the box's device id";
    const std::regex saved(R"(usbmatrixid\s*=\s*"17\s*")");
    EXPECT_TRUE(WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), saved); }, 10000))
        << root.read("/etc/app.ini");
    const std::string ini = root.read("/etc/app.ini");
    EXPECT_TRUE(std::regex_search(ini, std::regex(R"(usbfixsource\s*=\s*"17\s*")"))) << ini;
    EXPECT_TRUE(std::regex_search(ini, std::regex(R"(videomatrixid\s*=\s*"001a2b3c4d5e\s*")"))) << ini;
    EXPECT_TRUE(std::regex_search(ini, std::regex(R"(\nvalid\s*=\s*"0\s*")"))) << "the wall is off: " << ini;
}

// A static address sent from the controller's host goes on the box's own
// interface: address, netmask, default route and the multicast route; the
// answer comes to the group from the new address, and the keys are stored.
TEST_F(Lan, StaticNetParamsMoveTheBox)
{
    with_peer(8003, true, [&](CtlPeer& peer) {
        peer.Send(
            kBox, 8002,
            CtlRequest("config set net params", "All",
                       R"("netparams": {"hdcpserver": "0", "static": "1", "devaddr": "10.77.0.40",)"
                       R"( "devnetmask": "255.255.255.0", "devgateway": "10.77.0.1", "devmac": "00:00:00:00:00:01"})"));
        auto replies = peer.Receive(3000, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].to, kGroup);
        EXPECT_EQ(replies[0].from, "10.77.0.40");
        EXPECT_EQ(body_text(replies[0].text, "ack", "status"), "success") << replies[0].text;

        peer.Send("10.77.0.40", 8002, CtlRequest("config get net params", "All"));
        replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u) << "the box answers at its new address";
        EXPECT_EQ(body_text(replies[0].text, "netparams", "static"), "1");
        EXPECT_EQ(body_text(replies[0].text, "netparams", "devaddr"), "10.77.0.40");
        EXPECT_EQ(body_text(replies[0].text, "netparams", "devgateway"), "10.77.0.1");
        EXPECT_NE(body_text(replies[0].text, "netparams", "devmac"), "00:00:00:00:00:01");
    });
    const std::string addr = IpIn(box, {"-4", "addr", "show", "eth0"});
    EXPECT_NE(addr.find("inet 10.77.0.40/24 "), std::string::npos) << addr;
    EXPECT_EQ(addr.find("inet 10.77.0.2/"), std::string::npos) << addr;
    const std::string routes = IpIn(box, {"-4", "route"});
    EXPECT_NE(routes.find("default via 10.77.0.1 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("224.0.0.0/3 dev eth0"), std::string::npos) << routes;
    const std::regex saved(R"(\nip\s*=\s*"10\.77\.0\.40\s*")");
    EXPECT_TRUE(WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), saved); }, 10000))
        << root.read("/etc/app.ini");
    EXPECT_TRUE(std::regex_search(root.read("/etc/app.ini"), std::regex(R"(\ndhcp\s*=\s*"0\s*")")));
}

TEST_F(Lan, TheControllerThatAnnouncesItselfGetsHeartbeats)
{
    TcpListener controller;
    std::string why;
    bool listening = false;
    ASSERT_TRUE(lan->RunIn(ctl, [&] { listening = controller.Listen("10.77.0.3", 18888, &why); }));
    ASSERT_TRUE(listening) << why;
    std::string ownId;
    with_peer(0, false, [&](CtlPeer& peer) {
        peer.Send(kBox, 8002,
                  R"({"request":{"cmd":"config get device","hostid":"ctl000000001","seq":1,"ctrl":1,)"
                  R"("device":[{"id":"All"}]}})");
        peer.Send(kBox, 8002, CtlRequest("edid get", "All"));
        auto replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u);
        ownId = body_text(replies[0].text, "rxedid", "rxid");
    });
    ASSERT_EQ(ownId.size(), 12u);
    // The thread looks for a controller every 5 s.
    int fd = controller.Accept(15000);
    ASSERT_GE(fd, 0) << ReadFileText(root.path("/out.txt"));
    std::string want = R"({"mac":")" + ownId + R"("})";
    EXPECT_EQ(TcpRead(fd, want.size(), 5000), want);
    // A controller that closes its end leaves the box running.
    close(fd);
    with_peer(0, false, [&](CtlPeer& peer) {
        peer.Send(kBox, 8002, CtlRequest("config get id", "All"));
        EXPECT_EQ(peer.Receive(2000, 1).size(), 1u);
    });
    EXPECT_TRUE(rx.Running());
}

TEST_F(Lan, EdidAndUploadPacketsAreAnswered)
{
    with_peer(0, false, [&](CtlPeer& peer) {
        // No display at the output: the built-in EDID, both checksums valid.
        peer.Send(kBox, 8002, CtlRequest("edid get", "All", "", "ctl000000001", 9));
        auto replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u);
        std::string edid = body_text(replies[0].text, "rxedid", "edid");
        ASSERT_EQ(edid.size(), 344u) << replies[0].text;
        unsigned char bytes[258] = {0};
        ASSERT_EQ(base64_decode_vexta(bytes, sizeof bytes, edid.c_str(), static_cast<int>(edid.size())), 256);
        for (int block = 0; block < 2; ++block) {
            unsigned sum = 0;
            for (int i = 0; i < 128; ++i)
                sum += bytes[block * 128 + i];
            EXPECT_EQ(sum % 256, 0u) << block;
        }
        EXPECT_EQ(bytes[1], 0xFF);
        EXPECT_EQ(bytes[128], 0x02);

        // Packets reach the upgrade receiver with their place: the first makes
        // the upload file, a middle one appends, a packet whose length exceeds
        // its data is refused before the receiver, and the last one ends the
        // transfer with the check, which refuses a file that is no image and
        // deletes it. Each is acked to its sender.
        ASSERT_EQ(mkdir(root.path("/tmp/upgrade").c_str(), 0700), 0);
        struct Case {
            const char* count;
            const char* length;
            const char* status;
            const char* file; // null: none
        } cases[] = {{"1", "3", "success", "ABC"},
                     {"2", "3", "success", "ABCABC"},
                     {"3", "4", "failure", "ABCABC"},
                     {"32768", "2", "failure", nullptr}};
        for (const Case& c : cases) {
            peer.Send(kBox, 8002,
                      CtlRequest("update rx", "All",
                                 std::string(R"("count": ")") + c.count + R"(", "length": ")" + c.length +
                                     R"(", "data": "QUJD")"));
            replies = peer.Receive(2000, 1);
            ASSERT_EQ(replies.size(), 1u) << c.count;
            EXPECT_EQ(body_text(replies[0].text, "ack", "status"), c.status) << c.count;
            EXPECT_EQ(root.exists("/tmp/upgrade/webupdate.bin"), c.file != nullptr) << c.count;
            if (c.file != nullptr) {
                EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin"), c.file) << c.count;
            }
        }
    });
    EXPECT_EQ(root.read("/.host/board_resets"), "") << "a refused upload leaves the box running";
}

TEST_F(Lan, DeviceActionsAreCarriedOutSilently)
{
    with_peer(0, false, [&](CtlPeer& peer) {
        peer.Send(kBox, 8002, CtlRequest("device showme", "All"));
        peer.Send(kBox, 8002, CtlRequest("config set osd", "All", "\"osd\": 2"));
        peer.Send(kBox, 8002, CtlRequest("device factory", "All"));
        EXPECT_TRUE(peer.Receive(500, 1).empty()) << "never answered";
    });
    // Blinks, then the defaults written and the board reset by the watchdog,
    // which ends the program on a PC.
    int status = 0;
    ASSERT_TRUE(rx.Wait(60000, &status)) << "the board resets";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == HOST_BOARD_RESET_EXIT) << status;
    // The blinks are the LED thread's own now (their counts: Device.* and
    // Panel.* tests); nothing goes to the record of missing neighbours.
    EXPECT_EQ(root.read("/.host/calls.log"), "");
    EXPECT_EQ(root.read("/.host/board_resets"), "watchdog closed while armed: board resets in 1 s\n");
    // The change before it was never saved over the defaults.
    const std::regex osd(R"(\nosdmode\s*=\s*"0\s*")");
    EXPECT_TRUE(std::regex_search(root.read("/etc/app.ini"), osd)) << root.read("/etc/app.ini");

    // Started again (on this LAN's address), a reboot resets the board again.
    root.write("/etc/app.ini", std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
                                   "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n");
    start_rx();
    with_peer(0, false, [&](CtlPeer& peer) { peer.Send(kBox, 8002, CtlRequest("device reboot", "All")); });
    ASSERT_TRUE(rx.Wait(60000, &status)) << "the board resets";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == HOST_BOARD_RESET_EXIT) << status;
    EXPECT_EQ(CountOf(root.read("/.host/board_resets"), "watchdog closed while armed: board resets in 1 s\n"), 2u);
}

TEST_F(Lan, AVideoWallSurvivesARestart)
{
    with_peer(0, false, [&](CtlPeer& peer) {
        peer.Send(kBox, 8002,
                  CtlRequest("vw set", "All",
                             R"("vwsource": {"txid": "21", "deviceid": "x", "wigth": "1920", "height": "1080",)"
                             R"( "horcut": "0", "vercut": "0", "row": "2", "column": "3", "x": "3", "y": "2"})"));
        peer.Send(kBox, 8002,
                  CtlRequest("vw set bezel", "All",
                             R"("vwsource": {"deviceid": "x", "view_width": "950", "outer_width": "1000",)"
                             R"( "view_height": "540", "outer_height": "560"})"));
        // Refused: a column beyond 9 changes nothing.
        peer.Send(kBox, 8002,
                  CtlRequest("vw set", "All",
                             R"("vwsource": {"txid": "22", "deviceid": "x", "wigth": "1920", "height": "1080",)"
                             R"( "horcut": "0", "vercut": "0", "row": "2", "column": "10", "x": "3", "y": "2"})"));
        EXPECT_TRUE(peer.Receive(300, 1).empty());
    });
    const std::regex saved(R"(\[videowallattr\][^\[]*\nouterheight\s*=\s*"560)");
    ASSERT_TRUE(WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), saved); }, 10000))
        << root.read("/etc/app.ini");

    rx.Stop();
    start_rx();
    with_peer(8003, true, [&](CtlPeer& peer) {
        peer.Send(kBox, 8002, CtlRequest("config get device", "All"));
        auto replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(body_text(replies[0].text, "device", "tx"), "21") << "the wall's source";
    });
    std::string ini = root.read("/etc/app.ini");
    for (const char* line : {"column", "row", "x", "y", "viewwidth", "outerwidth", "valid"}) {
        std::smatch m;
        std::regex key(std::string(R"(\[videowallattr\][^\[]*\n)") + line + R"(\s*=\s*"(\d+))");
        EXPECT_TRUE(std::regex_search(ini, m, key)) << line;
    }
    EXPECT_TRUE(std::regex_search(ini, std::regex(R"(\ncolumn\s*=\s*"3)")));
    EXPECT_TRUE(std::regex_search(ini, std::regex(R"(\nouterwidth\s*=\s*"1000)")));
}

namespace {

// The box as decoder 3 with a USB keyboard: an input-device FIFO under its
// run root into which the test writes the kernel's key records.
class LanHotkeys : public Lan {
  protected:
    LanHotkeys() { iniExtra = "[manualattr]\nrxid = \"3\"\n"; }
    void TearDown() override
    {
        if (keyboard >= 0)
            close(keyboard);
        decoder.Stop();
        Lan::TearDown();
    }
    void plug_keyboard()
    {
        ASSERT_EQ(mkdir(root.path("/dev/input").c_str(), 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkfifo(root.path("/dev/input/event0").c_str(), 0600), 0);
        // Held open for writing and reading, so that records wait in the FIFO
        // until the box opens it and a write never blocks.
        keyboard = open(root.path("/dev/input/event0").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(keyboard, 0);
    }
    // Presses the keys in order, holds the last one (two repeats), and lets
    // them go in reverse order.
    void press(std::initializer_list<uint16_t> keys)
    {
        std::vector<input_event> events;
        auto key = [&](uint16_t code, int32_t value) {
            input_event ev{};
            ev.type = EV_KEY;
            ev.code = code;
            ev.value = value;
            events.push_back(ev);
            events.push_back(input_event{}); // EV_SYN
        };
        for (uint16_t code : keys)
            key(code, 1);
        key(*(keys.end() - 1), 2);
        key(*(keys.end() - 1), 2);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            key(*it, 0);
        const ssize_t size = static_cast<ssize_t>(events.size() * sizeof(input_event));
        ASSERT_EQ(write(keyboard, events.data(), static_cast<size_t>(size)), size);
    }
    // A second decoder (the simulated encoder's program, which records every
    // request it takes) in its own host.
    void start_decoder()
    {
        std::string dec = lan->AddHost("dec", "10.77.0.4/24");
        ASSERT_FALSE(dec.empty());
        std::vector<std::string> argv = lan->ExecPrefix(dec);
        for (const char* a : {RX_BINARY_DIR "/tx_sim", "--id", "12", "--record"})
            argv.push_back(a);
        argv.push_back(root.path("/dec.jsonl"));
        ASSERT_TRUE(decoder.Start(argv, root.path("/dec.txt")));
        ASSERT_TRUE(WaitFor([&] { return root.read("/dec.txt").find("tx_sim: ready") != std::string::npos; }, 30000))
            << root.read("/dec.txt");
    }
    // The requests the second decoder took that name it, as "cmd txid".
    std::vector<std::string> steering() const
    {
        std::vector<std::string> out;
        std::istringstream in(root.read("/dec.jsonl"));
        for (std::string line; std::getline(in, line);) {
            JsonPtr json(cJSON_Parse(line.c_str()));
            const cJSON* request = cJSON_GetObjectItem(json.get(), "request");
            const cJSON* device = cJSON_GetArrayItem(cJSON_GetObjectItem(request, "device"), 0);
            const cJSON* id = cJSON_GetObjectItem(device, "id");
            if (!cJSON_IsString(id) || std::string(id->valuestring) != "12")
                continue;
            std::string entry = cJSON_GetObjectItem(request, "cmd")->valuestring;
            for (const char* body : {"rxsource", "serialsource", "irsource", "usbsource"}) {
                const cJSON* txid = cJSON_GetObjectItem(cJSON_GetObjectItem(json.get(), body), "txid");
                if (cJSON_IsString(txid))
                    entry += std::string(" ") + txid->valuestring;
            }
            out.push_back(entry);
        }
        return out;
    }

    int keyboard = -1;
    TestProcess decoder;
};

} // namespace

// Three hot keys set from the controller: Ctrl + 1 switches this box to
// encoder 7, Alt + a makes decoder 12 show what this box shows, Shift + m
// sends the controller the message "m". Each fires once although held.
TEST_F(LanHotkeys, TheListSetOverTheServerIsTheOneTheKeyboardFires)
{
    start_decoder();
    plug_keyboard();
    with_peer(8003, true, [&](CtlPeer& group) {
        CtlPeer peer;
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "eth0", &why)) << why;
        peer.Send(kBox, 8002,
                  CtlRequest("config set hotkeys", "All",
                             R"("hotkeys": [{"id": 1, "key": [1, 49], "tid": 7, "act": 0, "ufr": 0},)"
                             R"( {"id": 2, "key": [5, 97], "tid": 12, "act": 1, "ufr": 1},)"
                             R"( {"id": 4, "key": [3, 109], "tid": 0, "act": 2, "ufr": 0}])"));
        auto replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].text.find("\"status\":\t\"success\""), std::string::npos) << replies[0].text;

        peer.Send(kBox, 8002, CtlRequest("config get hotkeys", "All"));
        replies = peer.Receive(2000, 1);
        ASSERT_EQ(replies.size(), 1u);
        JsonPtr json(cJSON_Parse(replies[0].text.c_str()));
        const cJSON* list = cJSON_GetObjectItem(json.get(), "hotkeys");
        std::vector<std::string> got;
        for (const cJSON* k = list ? list->child : nullptr; k != nullptr; k = k->next) {
            char* text = cJSON_PrintUnformatted(k);
            got.push_back(text);
            cJSON_free(text);
        }
        EXPECT_EQ(got, (std::vector<std::string>{R"({"id":1,"key":[1,49],"tid":7,"act":0,"ufr":0})",
                                                 R"({"id":2,"key":[5,97],"tid":12,"act":1,"ufr":1})",
                                                 R"({"id":4,"key":[3,109],"tid":0,"act":2,"ufr":0})"}))
            << replies[0].text;

        press({KEY_LEFTCTRL, KEY_1});
        auto video = [&] {
            peer.Send(kBox, 8002, CtlRequest("matrix get", "All"));
            auto r = peer.Receive(2000, 1);
            return r.empty() ? std::string() : body_text(r[0].text, "rxsource", "txid");
        };
        EXPECT_TRUE(WaitFor([&] { return video() == "7"; }, 10000)) << "the box switched to encoder 7";

        // The keyboard is read in order: once the message is in, the other
        // decoder's requests have gone.
        press({KEY_LEFTALT, KEY_A});
        press({KEY_LEFTSHIFT, KEY_M});
        std::vector<std::string> messages;
        WaitFor(
            [&] {
                for (const CtlReply& r : group.Receive(100, 1)) {
                    if (r.text.find("config send hotkey msg") != std::string::npos)
                        messages.push_back(r.text);
                }
                return !messages.empty();
            },
            10000);
        ASSERT_EQ(messages.size(), 1u);
        JsonPtr message(cJSON_Parse(messages[0].c_str()));
        const cJSON* ack = cJSON_GetObjectItem(message.get(), "ack");
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(ack, "hostid")), "ctl000000001")
            << "the controller that read the list";
        EXPECT_EQ(body_text(messages[0], "message", "id"), "3");
        EXPECT_EQ(body_text(messages[0], "message", "msg"), "109");
    });
    std::vector<std::string> expected{"matrix set v2 7", "serial matrix set v2 7", "ir matrix set v2 7",
                                      "usb matrix set v2 7"};
    std::vector<std::string> got;
    WaitFor(
        [&] {
            got = steering();
            return got.size() >= expected.size();
        },
        10000);
    EXPECT_EQ(got, expected) << "each once, in this order, with this box's encoder";
}

// The decoder on a test LAN: rx_main runs in a namespace host whose interface
// is eth0, a controller talks to it from a second host over real UDP, unicast
// and through the group. Skipped where network namespaces cannot be made.
#include "tests/support/process.h"
#include "tests/support/regex.h"
#include "tests/support/run_root.h"
#include "tests/support/test_lan.h"
#include "tools/ctl_peer.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <memory>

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

class Lan : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!TestLan::Available(&why))
            GTEST_SKIP() << "no test LAN: " << why;
        lan = std::make_unique<TestLan>();
        box = lan->AddHost("box", std::string(kBox) + "/24");
        ctl = lan->AddHost("ctl", "10.77.0.3/24");
        ASSERT_FALSE(box.empty());
        ASSERT_FALSE(ctl.empty());
        // The box applies its configured address to its interface at start.
        root.write("/etc/app.ini", std::string("[netattr]\ndhcp = \"0\"\nip = \"") + kBox +
                                       "\"\nsubmask = \"255.255.255.0\"\ngateway = \"10.77.0.1\"\n");
        std::vector<std::string> argv = lan->ExecPrefix(box);
        argv.push_back(RX_MAIN_PATH);
        ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
        // Asked only once the box has set up its interface: it may take a
        // new MAC, and a peer that learnt the old one would talk past it.
        ASSERT_TRUE(WaitFor(
            [&] { return root.read("/.host/net.log").find("eth0 route add 224.0.0.0/") != std::string::npos; },
            10000));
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
        lan.reset();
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

    TestRunRoot root;
    std::unique_ptr<TestLan> lan;
    std::string box, ctl;
    TestProcess rx;
};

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
    EXPECT_TRUE(WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), saved); }, 6000))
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

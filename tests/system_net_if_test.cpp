// Interface operations: names, readings, and settings that are only recorded
// on the machine but really change the interface of a test LAN host.
#include "platform/host_net.h"
#include "system/net_if.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/lan_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

std::string ip_output(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunProgram(argv, &out);
    return out;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// NetCheckEthName matches names case-sensitively: eth0 and lo both give index 0, eth1 and eth2
// give 1 and 2, and any other name, the empty string or a null pointer gives -1.
TEST(NetIf, NamesAndTheirIndex)
{
    TestRunRoot root;
    struct Case {
        const char* name;
        int index;
    } cases[] = {{"eth0", 0}, {"lo", 0}, {"eth1", 1}, {"eth2", 2}, {"eth3", -1}, {"ETH0", -1}, {"", -1}};
    for (const Case& c : cases)
        EXPECT_EQ(NetCheckEthName(c.name), c.index) << c.name;
    EXPECT_EQ(NetCheckEthName(nullptr), -1);

    char text[32];
    // Stdout is captured because a refused name is reported by printing, not only by the -1.
    testing::internal::CaptureStdout();
    EXPECT_EQ(NetGetLocalIp("ETH0", text), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // The second message is searched for from where the first was found, so it must come after
    // "Not Support Device" and not merely somewhere in the output.
    size_t first = out.find("]: Not Support Device ETH0\n");
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find("]: pEthName(ETH0) failed!\n", first), std::string::npos) << out;

    EXPECT_EQ(NetSetGateWay("eth3", "0.0.0.0"), 0) << "a gateway of 0.0.0.0 is no change, whatever the name";
    EXPECT_EQ(root.read("/.host/net.log"), "");
}

TEST(NetIf, MacOfTheInterfaceInBothForms)
{
    TestRunRoot root;
    // RX_IFACE picks the host interface that stands for the box's eth0. With loopback chosen, the
    // MAC read back is the one in RX_MAC; naming an interface that does not exist makes the read
    // fail even though RX_MAC is still set.
    setenv("RX_IFACE", "lo", 1);
    setenv("RX_MAC", "02:ab:cd:00:11:ef", 1);
    char mac[48];
    ASSERT_EQ(NetGetMac("eth0", mac), 0);
    EXPECT_STREQ(mac, "02:ab:cd:00:11:ef");
    // The same six octets with the colons dropped, e.g. 02:ab:cd:00:11:ef becomes the 12
    // characters 02abcd0011ef.
    ASSERT_EQ(NetGetMacNoColon("eth0", mac), 0);
    EXPECT_STREQ(mac, "02abcd0011ef");
    setenv("RX_IFACE", "rxnosuchif0", 1);
    EXPECT_EQ(NetGetMac("eth0", mac), -1);
}

TEST(NetIf, OutsideATestLanSettingsAreOnlyRecorded)
{
    TestRunRoot root;
    setenv("RX_IFACE", "lo", 1);
    // The suite may itself run inside a namespace (ip netns exec NS
    // scripts/test), which counts as a test LAN; loopback is kept there too
    // (NetIfLan.ALoopbackInterfaceKeepsItsSettings).
    if (HOST_InTestNamespace())
        GTEST_SKIP() << "the suite runs inside a network namespace, not the machine's own";
    // Snapshots of every IPv4 address, the routes of all tables and the state of lo, compared
    // after the setters to show that the machine's interfaces stayed as they were.
    const std::string addrBefore = ip_output({"-4", "addr", "show"});
    const std::string routesBefore = ip_output({"-4", "route", "show", "table", "all"});
    const std::string linkBefore = ip_output({"link", "show", "lo"});

    testing::internal::CaptureStdout();
    // A null address is refused with -1 and prints nothing.
    EXPECT_EQ(NetSetLocalIp("eth0", nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a missing address fails silently";
    EXPECT_EQ(NetSetMac("eth0", "02:ab:cd:00:11:ef"), 0);
    EXPECT_EQ(NetSetLocalIp("eth0", "10.9.9.9"), 0);
    EXPECT_EQ(NetSetNetmask("eth0", "255.255.255.0"), 0);
    EXPECT_EQ(NetSetGateWay("eth0", "10.9.9.1"), 0);
    EXPECT_EQ(NetAddMulticastRoute("eth0"), 0);

    EXPECT_EQ(ip_output({"-4", "addr", "show"}), addrBefore);
    EXPECT_EQ(ip_output({"-4", "route", "show", "table", "all"}), routesBefore);
    EXPECT_EQ(ip_output({"link", "show", "lo"}), linkBefore);
    const std::string log = root.read("/.host/net.log");
    for (const char* line : {"eth0 mac 02:ab:cd:00:11:ef\n", "eth0 ip 10.9.9.9\n", "eth0 netmask 255.255.255.0\n",
                             "eth0 route add default via 10.9.9.1\n", "eth0 route add 224.0.0.0/224.0.0.0\n"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;

    // A MAC text is six hexadecimal octets or nothing at all.
    for (const char* bad : {"02:ab:cd:00:11", "02:ab:cd:00:11:zz", "02:ab:cd:00:11:ef;reboot", "2:ab:cd:00:11:ef0",
                            "02-ab-cd-00-11-ef", ""})
        EXPECT_EQ(NetSetMac("eth0", bad), -1) << bad;
    // A null MAC is refused like a malformed one.
    EXPECT_EQ(NetSetMac("eth0", nullptr), -1);
    // The log must equal the copy taken before the bad MACs, so no refused MAC appended a line.
    EXPECT_EQ(root.read("/.host/net.log"), log) << "a refused MAC records nothing";
}

TEST(NetIf, ReadingsOfLoopback)
{
    TestRunRoot root;
    setenv("RX_IFACE", "lo", 1);
    char text[32];
    ASSERT_EQ(NetGetLocalIp("eth0", text), 0);
    EXPECT_STREQ(text, "127.0.0.1");
    ASSERT_EQ(NetGetNetmask("eth0", text), 0);
    EXPECT_STREQ(text, "255.0.0.0");
    ASSERT_EQ(NetGetDefaultGateway("eth0", text), 0);
    EXPECT_STREQ(text, "0.0.0.0") << "no default route leaves through the box interface";
    int carrier = -1;
    // Asked for eth1, the carrier is still read from the RX_IFACE interface, and loopback reports
    // 1.
    ASSERT_EQ(NetGetLinkStatus("eth1", &carrier), 0);
    EXPECT_EQ(carrier, 1);
    setenv("RX_IFACE", "rxnosuchif0", 1);
    // A failed read returns -1 and still writes 0 to the out value, overwriting the -1 put there
    // beforehand.
    EXPECT_EQ(NetGetLinkStatus("eth0", &carrier), -1);
    EXPECT_EQ(carrier, 0);
}

class NetIfLan : public LanTest {
  protected:
    void SetUp() override
    {
        LanTest::SetUp();
        if (IsSkipped())
            return;
        box = AddHost("box", "10.77.0.2/24");
        setenv("RX_IFACE", "eth0", 1);
    }
    std::string in_box(const std::vector<std::string>& args) { return IpIn(box, args); }
    // Runs `fn` on a thread inside the box's namespace.
    void run(const std::function<void()>& fn) { RunIn(box, fn); }

    TestRunRoot root;
    // The name AddHost returned, passed to IpIn and RunIn to reach the box's namespace.
    std::string box;
};

TEST_F(NetIfLan, SettingsChangeTheInterfaceOfTheNamespace)
{
    run([] {
        EXPECT_TRUE(HOST_InTestNamespace());
        EXPECT_EQ(NetSetLocalIp("eth0", "10.77.1.20"), 0);
        EXPECT_EQ(NetSetNetmask("eth0", "255.255.255.0"), 0);
        EXPECT_EQ(NetSetGateWay("eth0", "10.77.1.1"), 0);
        EXPECT_EQ(NetAddMulticastRoute("eth0"), 0);
        // Only the interface that stands for eth0 is ever changed.
        EXPECT_EQ(NetSetLocalIp("lo", "127.0.0.9"), 0);
        char text[32];
        EXPECT_EQ(NetGetLocalIp("eth0", text), 0);
        EXPECT_STREQ(text, "10.77.1.20");
        EXPECT_EQ(NetGetNetmask("eth0", text), 0);
        EXPECT_STREQ(text, "255.255.255.0");
        EXPECT_EQ(NetGetDefaultGateway("eth0", text), 0);
        EXPECT_STREQ(text, "10.77.1.1");
    });
    EXPECT_TRUE(contains(in_box({"-4", "addr", "show", "eth0"}), "inet 10.77.1.20/24"));
    // The new address replaces the one the box started with rather than being added next to it.
    EXPECT_FALSE(contains(in_box({"-4", "addr", "show", "eth0"}), "10.77.0.2"));
    EXPECT_FALSE(contains(in_box({"-4", "addr", "show", "lo"}), "127.0.0.9"));
    const std::string routes = in_box({"-4", "route"});
    EXPECT_TRUE(contains(routes, "default via 10.77.1.1 dev eth0")) << routes;
    EXPECT_TRUE(contains(routes, "10.77.1.0/24 dev eth0")) << routes;
    EXPECT_TRUE(contains(routes, "224.0.0.0/3 dev eth0")) << routes;
    const std::string link = in_box({"link", "show", "eth0"});
    // The link must be up with MULTICAST still set, so bringing it up keeps the flags it already
    // had.
    EXPECT_TRUE(contains(link, "MULTICAST") && contains(link, ",UP")) << "up, other flags kept: " << link;

    // A gateway outside the subnet is refused by the interface itself.
    run([] { EXPECT_EQ(NetSetGateWay("eth0", "10.99.0.1"), -1); });
    // The refused gateway is logged all the same, so the log line comes before the interface's
    // answer.
    EXPECT_TRUE(contains(root.read("/.host/net.log"), "eth0 route add default via 10.99.0.1\n"));
}

// In a test LAN too, a loopback interface standing for eth0 is never changed,
// whatever its name (the kernel's flag tells, not the name "lo"): its
// addresses, flags, MAC and routes stay, so 127.0.0.1 keeps working in the
// namespace, and the settings are only recorded.
TEST_F(NetIfLan, ALoopbackInterfaceKeepsItsSettings)
{
    // A namespace whose loopback stands for eth0; an empty name means it could not be made.
    const std::string ns = lan->AddLoopbackHost("lb");
    ASSERT_FALSE(ns.empty());
    const std::vector<std::vector<std::string>> looks = {
        {"-4", "addr", "show"}, {"-4", "route", "show", "table", "all"}, {"link", "show"}};
    // The second pass renames lo to lback, so the test fails if loopback were recognised by its
    // name. The link is taken down for the rename and brought back up.
    for (const std::string name : {"lo", "lback"}) {
        SCOPED_TRACE(name);
        if (name != "lo") {
            IpIn(ns, {"link", "set", "lo", "down"});
            IpIn(ns, {"link", "set", "lo", "name", name});
            IpIn(ns, {"link", "set", name, "up"});
        }
        setenv("RX_IFACE", name.c_str(), 1);
        // net.log is emptied on each pass, so the lines checked below belong to this pass alone.
        root.write("/.host/net.log", "");
        std::vector<std::string> before;
        for (const auto& look : looks)
            before.push_back(IpIn(ns, look));
        ASSERT_TRUE(contains(before[0], "inet 127.0.0.1/8 scope host " + name)) << before[0];
        RunIn(ns, [] {
            EXPECT_TRUE(HOST_InTestNamespace());
            EXPECT_EQ(NetSetLocalIp("eth0", "10.77.1.20"), 0);
            EXPECT_EQ(NetSetNetmask("eth0", "255.255.255.0"), 0);
            EXPECT_EQ(NetSetGateWay("eth0", "10.77.1.1"), 0);
            EXPECT_EQ(NetAddMulticastRoute("eth0"), 0);
            EXPECT_EQ(NetSetMac("eth0", "02:ab:cd:00:11:ef"), 0);
        });
        // All three snapshots must be identical after the setters, even though each setter
        // returned 0.
        for (size_t i = 0; i < looks.size(); ++i)
            EXPECT_EQ(IpIn(ns, looks[i]), before[i]);
        const std::string log = root.read("/.host/net.log");
        for (const char* line : {"eth0 ip 10.77.1.20\n", "eth0 route add default via 10.77.1.1\n",
                                 "eth0 route add 224.0.0.0/224.0.0.0\n", "eth0 mac 02:ab:cd:00:11:ef\n"})
            EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    }
}

TEST_F(NetIfLan, MacIsSetAndTheInterfaceComesBackUp)
{
    run([] {
        // Upper-case hex digits are accepted, and the MAC reads back in lower case.
        EXPECT_EQ(NetSetMac("eth0", "02:AB:cd:00:11:ef"), 0);
        char mac[48];
        EXPECT_EQ(NetGetMac("eth0", mac), 0);
        EXPECT_STREQ(mac, "02:ab:cd:00:11:ef");
        // The interface refuses a multicast address and is up again after it.
        EXPECT_EQ(NetSetMac("eth0", "01:00:5e:00:00:01"), -1);
    });
    const std::string link = in_box({"link", "show", "eth0"});
    EXPECT_TRUE(contains(link, "link/ether 02:ab:cd:00:11:ef")) << link;
    // After the refused multicast MAC, the link keeps the MAC set first and is up again.
    EXPECT_TRUE(contains(link, ",UP")) << link;
}

TEST_F(NetIfLan, LinkStatusFollowsTheCable)
{
    // Returns -1 when the read fails, else the carrier value, so a failure can't pass for 0 or 1.
    auto carrier = [&] {
        int value = -1;
        int ret = -1;
        lan->RunIn(box, [&] { ret = NetGetLinkStatus("eth0", &value); });
        return ret == 0 ? value : -1;
    };
    EXPECT_EQ(carrier(), 1);
    ASSERT_TRUE(lan->SetPeerLink(box, false));
    // The carrier follows the peer's link only after a delay, so the value is polled with a bound
    // of 10000.
    EXPECT_TRUE(WaitFor([&] { return carrier() == 0; }, 10000));
    ASSERT_TRUE(lan->SetPeerLink(box, true));
    EXPECT_TRUE(WaitFor([&] { return carrier() == 1; }, 10000));

    // An interface that is down has no carrier to read.
    in_box({"link", "set", "eth0", "down"});
    int value = -1;
    run([&] { EXPECT_EQ(NetGetLinkStatus("eth0", &value), -1); });
    // As on failure elsewhere, the out value is set to 0 even though the call returns -1.
    EXPECT_EQ(value, 0);
}

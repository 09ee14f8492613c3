// DHCP on a test LAN: the box's client asks the service-daemon stand-in,
// which runs a real DHCP client (udhcpc) against a real DHCP server (dnsmasq)
// in a peer namespace; the lease lands on the box namespace's interface. The
// client and the address-change thread run in this process, on threads inside
// the box's namespace; one test runs the whole program. Skipped where network
// namespaces cannot be made or the two programs are missing.
#include "config/config_attr.h"
#include "config/main_config.h"
#include "system/dhcp.h"
#include "system/identity.h"
#include "system/network.h"
#include "system/set_network.h"
#include "system/threads.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tests/support/lan_fixture.h"
#include "tools/ctl_peer.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <regex>

namespace {

class DhcpLan : public LanTest {
  protected:
    void SetUp() override
    {
        if (RunProgram({"sh", "-c", "command -v udhcpc && command -v dnsmasq"}) != 0)
            GTEST_SKIP() << "udhcpc or dnsmasq is missing";
        LanTest::SetUp();
        if (IsSkipped())
            return;
        box = AddHost("box", "10.77.0.2/24");
        srv = AddHost("srv", "10.77.0.1/24");
        if (HasFailure())
            return;
        setenv("RX_IFACE", "eth0", 1);
        ASSERT_TRUE(StartServer("10.77.0.150"));
        std::vector<std::string> argv = lan->ExecPrefix(box);
        argv.push_back(RX_BINARY_DIR "/rx_daemon_sim");
        ASSERT_TRUE(daemon.Start(argv, root.path("/daemon.txt")));
        ASSERT_TRUE(WaitFor([&] { return Daemon().find("ready\n") != std::string::npos; }, 30000)) << Daemon();
    }
    void TearDown() override
    {
        MAIN_SetNetWork_Stop();
        MAIN_Dhcpclient_Stop(&g_stDhcpClient);
        rx.Stop();
        daemon.Stop();
        server.Stop();
        LanTest::TearDown();
    }

    // dnsmasq in the server's namespace, handing out `address` only, with
    // itself as the router; a fresh lease database each time.
    bool StartServer(const std::string& address)
    {
        server.Stop();
        const std::string leases = folder.path("leases");
        unlink(leases.c_str());
        const std::string log = folder.path("dnsmasq.txt");
        unlink(log.c_str());
        std::vector<std::string> argv = lan->ExecPrefix(srv);
        for (const std::string& a :
             {std::string("dnsmasq"), std::string("--keep-in-foreground"), std::string("--conf-file=/dev/null"),
              std::string("--no-resolv"), std::string("--no-hosts"), std::string("--port=0"),
              std::string("--interface=eth0"), std::string("--bind-interfaces"), std::string("--no-ping"),
              std::string("--user=root"), std::string("--group=root"), std::string("--log-dhcp"),
              std::string("--log-facility=-"), "--pid-file=" + folder.path("dnsmasq.pid"), "--dhcp-leasefile=" + leases,
              "--dhcp-range=" + address + "," + address + ",255.255.255.0,1h",
              std::string("--dhcp-option=option:router,10.77.0.1")})
            argv.push_back(a);
        return server.Start(argv, log) &&
               WaitFor([&] { return ReadFileText(log).find("DHCP, IP range") != std::string::npos; }, 10000);
    }
    std::string Daemon() const { return root.read("/daemon.txt"); }
    std::string InBox(const std::vector<std::string>& args) const { return IpIn(box, args); }
    bool BoxHas(const std::string& cidr)
    {
        return InBox({"-4", "addr", "show", "eth0"}).find("inet " + cidr + " ") != std::string::npos;
    }
    int32_t State()
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        return g_stDhcpClient.pstClient ? g_stDhcpClient.pstClient->s32State.load() : -1;
    }
    // The record as the start-up fills it, DHCP on or off.
    void BoxRecord(int32_t enDHCP)
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        g_stNetServer = MAIN_NET_SERVER_S{};
        snprintf(g_stDeviceInfo.azMac, sizeof g_stDeviceInfo.azMac, "02:00:00:00:12:34");
        snprintf(g_stNetServer.azEth, sizeof g_stNetServer.azEth, "eth0");
        snprintf(g_stNetServer.stConifg.azHostIP, 32, "10.77.0.2");
        snprintf(g_stNetServer.stConifg.azNetmask, 32, "255.255.255.0");
        snprintf(g_stNetServer.stConifg.azGateway, 32, "10.77.0.1");
        g_stNetServer.stWeb.s32HttpPort = 80;
        g_stDhcpClient.enDHCP = enDHCP;
        snprintf(g_stDhcpClient.azEth, sizeof g_stDhcpClient.azEth, "eth0");
        g_stConfigAttr.stNetAttr.enDHCP = enDHCP;
    }
    // Cable out, then in again once the client has seen it (and the link is
    // reported down: once the cable is back, it may be reported up at once).
    void BounceLink()
    {
        ASSERT_TRUE(lan->SetPeerLink(box, false));
        ASSERT_TRUE(
            WaitFor([&] { return State() == DHCPCLIENT_STATE_WAITLINK && g_bLinkUp.load() == 0; }, 10000));
        ASSERT_TRUE(lan->SetPeerLink(box, true));
    }

    TestRunRoot root;
    TestFolder folder;
    std::string box, srv;
    TestProcess server, daemon, rx;
};

} // namespace

TEST_F(DhcpLan, ALeaseIsAppliedAndOnlyANewOneAnnounced)
{
    BoxRecord(1);
    ASSERT_TRUE(lan->RunIn(box, [] { ASSERT_EQ(MAIN_Dhcpclient_Start(&g_stDhcpClient), 0); }));

    ASSERT_TRUE(WaitFor([&] { return BoxHas("10.77.0.150/24") && g_bNetReady.load() == 1; }, 20000))
        << Daemon() << InBox({"-4", "addr"});
    EXPECT_EQ(g_bNetChange.load(), 1) << "the stream playback is told";
    EXPECT_FALSE(BoxHas("10.77.0.2/24"));
    const std::string routes = InBox({"-4", "route"});
    EXPECT_NE(routes.find("default via 10.77.0.1 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("224.0.0.0/3 dev eth0"), std::string::npos) << routes;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        EXPECT_STREQ(g_stNetServer.stConifg.azHostIP, "10.77.0.150");
        EXPECT_STREQ(g_stNetServer.stConifg.azNetmask, "255.255.255.0");
        EXPECT_STREQ(g_stNetServer.stConifg.azGateway, "10.77.0.1");
    }
    EXPECT_EQ(g_bLinkUp.load(), 1);
    EXPECT_NE(Daemon().find("request: ss udhcpc stop\nrequest: ss udhcpc start "), std::string::npos)
        << "a stop request before the start request: " << Daemon();

    // The cable out and in: one new request; the same lease is not announced.
    g_bNetChange = 0;
    const size_t starts = CountOf(Daemon(), "request: ss udhcpc start");
    BounceLink();
    ASSERT_TRUE(WaitFor(
        [&] { return CountOf(Daemon(), "answer: ss udhcpc return") > starts && State() == DHCPCLIENT_STATE_BOUND; },
        20000))
        << Daemon();
    EXPECT_EQ(CountOf(Daemon(), "request: ss udhcpc start"), starts + 1);
    EXPECT_EQ(g_bNetChange.load(), 0);
    EXPECT_TRUE(BoxHas("10.77.0.150/24"));

    // The server now hands out another address: applied and announced.
    ASSERT_TRUE(StartServer("10.77.0.160"));
    BounceLink();
    ASSERT_TRUE(WaitFor([&] { return BoxHas("10.77.0.160/24") && g_bNetReady.load() == 1; }, 20000)) << Daemon();
    EXPECT_EQ(g_bNetChange.load(), 1);
    EXPECT_FALSE(BoxHas("10.77.0.150/24"));
}

TEST_F(DhcpLan, AddressChangeThreadSwitchesToStaticAndBack)
{
    MAIN_CONFIG_TestUseManualTimer();
    ASSERT_EQ(MAIN_CONFIG_Init(g_stDeviceInfo.azMac, g_enBoardType), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
    BoxRecord(1);
    ASSERT_TRUE(lan->RunIn(box, [] {
        ASSERT_EQ(MAIN_Dhcpclient_Start(&g_stDhcpClient), 0);
        ASSERT_EQ(MAIN_SetNetWork_start(), 0);
    }));
    ASSERT_TRUE(WaitFor([&] { return BoxHas("10.77.0.150/24") && g_bNetReady.load() == 1; }, 20000)) << Daemon();

    // To a static address: the daemon is told to stop, the address is put
    // on the interface and recorded in the configuration.
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        snprintf(g_stNetServer.stConifg.azHostIP, 32, "10.77.0.40");
    }
    g_WebSetIP = 1;
    g_s32SetNetMode = 0;
    MAIN_SetNetWork_Request();
    ASSERT_TRUE(WaitFor([] { return MAIN_CONFIG_SavePending() == 1; }, 10000));
    EXPECT_TRUE(BoxHas("10.77.0.40/24"));
    EXPECT_NE(Daemon().rfind("request: ss udhcpc stop"), std::string::npos);
    EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 0);
    EXPECT_STREQ(g_stConfigAttr.stNetAttr.ip, "10.77.0.40");
    EXPECT_NE(InBox({"-4", "route"}).find("default via 10.77.0.1 dev eth0"), std::string::npos);
    MAIN_CONFIG_TestAdvanceMs(2000);
    EXPECT_NE(root.read("/etc/app.ini").find("\"10.77.0.40"), std::string::npos) << "saved";

    // Back to DHCP: the link-local default first, then the lease.
    const size_t logStart = root.read("/.host/net.log").size();
    g_s32SetNetMode = 1;
    MAIN_SetNetWork_Request();
    ASSERT_TRUE(WaitFor([] { return MAIN_CONFIG_SavePending() == 1; }, 10000));
    EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 1);
    EXPECT_STREQ(g_stConfigAttr.stNetAttr.ip, "169.254.53.18");
    EXPECT_STREQ(g_stConfigAttr.stNetAttr.submask, "255.255.0.0");
    EXPECT_STREQ(g_stConfigAttr.stNetAttr.gateway, "169.254.100.1");
    ASSERT_TRUE(WaitFor([&] { return BoxHas("10.77.0.150/24"); }, 20000)) << Daemon();
    const std::string log = root.read("/.host/net.log").substr(logStart);
    const size_t linkLocal = log.find("eth0 ip 169.254.53.18\n");
    ASSERT_NE(linkLocal, std::string::npos) << log;
    EXPECT_NE(log.find("eth0 ip 10.77.0.150\n", linkLocal), std::string::npos) << log;
    MAIN_CONFIG_TestAdvanceMs(2000);
    EXPECT_NE(root.read("/etc/app.ini").find("\"169.254.53.18"), std::string::npos) << "saved";
}

TEST_F(DhcpLan, TheProgramTakesALeaseAtStart)
{
    // The factory configuration: DHCP on, the link-local address until a
    // lease comes.
    std::vector<std::string> argv = lan->ExecPrefix(box);
    argv.push_back(RX_MAIN_PATH);
    ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
    ASSERT_TRUE(WaitFor([&] { return BoxHas("10.77.0.150/24"); }, 30000))
        << Daemon() << ReadFileText(root.path("/out.txt"));
    const std::string routes = InBox({"-4", "route"});
    EXPECT_NE(routes.find("default via 10.77.0.1 dev eth0"), std::string::npos) << routes;
    EXPECT_NE(routes.find("224.0.0.0/3 dev eth0"), std::string::npos) << routes;
}

// A controller asks a box with a static address for DHCP: the box takes its
// link-local address first and answers from it, then the lease arrives.
TEST_F(DhcpLan, ARequestForDhcpPutsTheLinkLocalAddressFirst)
{
    const std::string ctl = lan->AddHost("ctl", "10.77.0.3/24");
    ASSERT_FALSE(ctl.empty());
    root.write("/etc/app.ini", "[netattr]\ndhcp = \"0\"\nip = \"10.77.0.2\"\nsubmask = \"255.255.255.0\"\n"
                               "gateway = \"10.77.0.1\"\n");
    std::vector<std::string> argv = lan->ExecPrefix(box);
    argv.push_back(RX_MAIN_PATH);
    ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
    ASSERT_TRUE(WaitFor(
        [&] { return root.read("/.host/net.log").find("eth0 route add 224.0.0.0/") != std::string::npos; }, 10000));
    const size_t logStart = root.read("/.host/net.log").size();

    ASSERT_TRUE(lan->RunIn(ctl, [&] {
        CtlPeer peer;
        std::string why;
        ASSERT_TRUE(peer.Open(8003, "239.255.255.250", "eth0", &why)) << why;
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            peer.Send("10.77.0.2", 8002, CtlRequest("config get id", "All"));
            up = !peer.Receive(100, 1).empty();
        }
        ASSERT_TRUE(up) << ReadFileText(root.path("/out.txt"));
        peer.Send("10.77.0.2", 8002,
                  CtlRequest("config set net params", "All",
                             R"("netparams": {"hdcpserver": "0", "static": "0", "devaddr": "10.77.0.9",)"
                             R"( "devnetmask": "255.255.255.0", "devgateway": "10.77.0.1", "devmac": ""})"));
        // Late answers to the probes above may still come in first.
        std::vector<CtlReply> replies;
        for (int i = 0; i < 20 && replies.empty(); ++i) {
            replies = peer.Receive(3000, 1);
            if (!replies.empty() && replies[0].text.find("config get id") != std::string::npos)
                replies.clear();
        }
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].to, "239.255.255.250");
        EXPECT_EQ(replies[0].from.rfind("169.254.", 0), 0u) << replies[0].from;
        EXPECT_NE(replies[0].text.find("\"status\":\t\"success\""), std::string::npos) << replies[0].text;
    }));
    ASSERT_TRUE(WaitFor([&] { return BoxHas("10.77.0.150/24"); }, 30000)) << Daemon();
    const std::string log = root.read("/.host/net.log").substr(logStart);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(eth0 ip 169\.254\.\d+\.\d+\n)"))) << log;
    EXPECT_NE(log.find("eth0 ip 10.77.0.150\n", static_cast<size_t>(m.position(0))), std::string::npos) << log;
    EXPECT_EQ(log.find("10.77.0.9"), std::string::npos) << "the request's texts are not used";
    EXPECT_TRUE(WaitFor([&] { return root.read("/etc/app.ini").find("\"169.254.") != std::string::npos; }, 10000))
        << "the link-local address is stored";
}

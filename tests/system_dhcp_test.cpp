// The DHCP client and the address-change thread on the machine: the lease
// file, a missing or silent service daemon, and a static request, which
// outside a test LAN is only recorded.
#include "config/config_attr.h"
#include "config/main_config.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "system/daemon_fifo.h"
#include "system/dhcp.h"
#include "system/identity.h"
#include "system/network.h"
#include "system/set_network.h"
#include "system/threads.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// The test's end of the request pipe: a daemon that reads but never answers.
class SilentDaemon {
  public:
    // Opening non-blocking lets the read end of the FIFO open with no writer yet and keeps each
    // read from waiting.
    SilentDaemon() : fd_(HOST_OpenSpecial(MAIN_DAEMON_FIFO_REQ, O_RDONLY | O_NONBLOCK, HOST_KIND_FIFO)) {}
    // True when the open succeeded.
    bool Reads() const { return static_cast<bool>(fd_); }
    // What the box has sent so far.
    std::string Requests()
    {
        char buf[512];
        ssize_t n;
        // Drains what is in the pipe now: read gives -1 when nothing is waiting or 0 with no
        // writer, and either ends the loop; got_ keeps everything since the object was made, so
        // each call returns all requests so far.
        while ((n = read(fd_.get(), buf, sizeof buf)) > 0)
            got_.append(buf, static_cast<size_t>(n));
        return got_;
    }

  private:
    HOST_Fd fd_;
    std::string got_;
};

// Resets the network record under g_NetMutex to the given texts, names the interface eth0 there
// and in the DHCP client, and sets the interface and MAC the box reads from the environment to
// loopback and a fixed address.
void use_eth0_on_loopback(const char* pszIp, const char* pszMask, const char* pszGw)
{
    setenv("RX_IFACE", "lo", 1);
    setenv("RX_MAC", "02:00:00:00:12:34", 1);
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    g_stNetServer = MAIN_NET_SERVER_S{};
    snprintf(g_stNetServer.azEth, sizeof g_stNetServer.azEth, "eth0");
    snprintf(g_stNetServer.stConifg.azHostIP, 32, "%s", pszIp);
    snprintf(g_stNetServer.stConifg.azNetmask, 32, "%s", pszMask);
    snprintf(g_stNetServer.stConifg.azGateway, 32, "%s", pszGw);
    snprintf(g_stDhcpClient.azEth, sizeof g_stDhcpClient.azEth, "eth0");
}

// Takes the word in network byte order, as inet_addr gives it; 0 prints as 0.0.0.0.
std::string ip_text(uint32_t word)
{
    char text[INET_ADDRSTRLEN];
    struct in_addr a {};
    a.s_addr = word;
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

} // namespace

TEST(DhcpLease, OnlyAConsistentLeaseFileIsTaken)
{
    TestRunRoot root;
    struct Case {
        const char* text; // nullptr: no file
        const char* ip;   // nullptr: refused
        const char* dns0;
    } cases[] = {
        {"true\nIP:10.77.0.150\nNETMASK:255.255.255.0\nGATEWAY:10.77.0.1\nDNS0:10.77.0.53\n", "10.77.0.150",
         "10.77.0.53"},
        {"lease true IP:10.1.2.3 x NETMASK:255.0.0.0 GATEWAY:10.0.0.1", "10.1.2.3", "0.0.0.0"},
        {nullptr, nullptr, nullptr},
        {"", nullptr, nullptr},
        {"false\nIP:10.77.0.150\nNETMASK:255.255.255.0\nGATEWAY:10.77.0.1\n", nullptr, nullptr},
        {"true\nNETMASK:255.255.255.0\nGATEWAY:10.77.0.1\n", nullptr, nullptr},
        {"true\nIP:10.77.0.150\nGATEWAY:10.77.0.1\n", nullptr, nullptr},
        {"true\nIP:10.77.0.150\nNETMASK:255.255.255.0\n", nullptr, nullptr},
        {"true\nIP:10.77.0.150\nNETMASK:255.255.255.0\nGATEWAY:10.77.0.", nullptr, nullptr},
        {"true\nIP:10.77.0.150\nNETMASK:255.255.255.0\nGATEWAY:255.255.255.255\n", nullptr, nullptr},
        {"true\nIP:10.77.0.150\nNETMASK:255.255.255.0\nGATEWAY:10.78.0.1\n", nullptr, nullptr},
        {"true\nIP:10.77.0.300\nNETMASK:255.255.255.0\nGATEWAY:10.77.0.1\n", nullptr, nullptr},
        {"true\nIP:10.77.0.150\nNETMASK:255.0.255.0\nGATEWAY:10.77.0.1\n", nullptr, nullptr},
        {"true\nIP:10.77.0.255\nNETMASK:255.255.255.0\nGATEWAY:10.77.0.1\n", nullptr, nullptr},
        {"true\nIP:127.0.0.5\nNETMASK:255.0.0.0\nGATEWAY:127.0.0.1\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // Removed first so that a case with no text really finds no file, not the one left by the
        // case before.
        HOST_RemoveFile("/etc/network.conf");
        if (c.text != nullptr)
            root.write("/etc/network.conf", c.text);
        DHCPCLIENT_LEASE_S lease{};
        int ret = Dhcpclient_ReadLease(&lease);
        const std::string label = c.text ? c.text : "(no file)";
        if (c.ip == nullptr) {
            EXPECT_EQ(ret, -1) << label;
            continue;
        }
        ASSERT_EQ(ret, 0) << label;
        EXPECT_EQ(ip_text(lease.u32Ip), c.ip);
        EXPECT_EQ(ip_text(lease.u32Dns0), c.dns0);
        EXPECT_EQ(lease.u32Dns1, 0u);
    }
    // Only the first 512 bytes count.
    root.write("/etc/network.conf",
               std::string(512, ' ') + "true IP:10.77.0.150 NETMASK:255.255.255.0 GATEWAY:10.77.0.1");
    DHCPCLIENT_LEASE_S lease{};
    EXPECT_EQ(Dhcpclient_ReadLease(&lease), -1);
}

TEST(DhcpClient, AMissingOrSilentDaemonNeverHoldsAThread)
{
    TestRunRoot root;
    // Makes the request FIFO; until SilentDaemon opens its read end, no daemon is on it.
    ASSERT_EQ(MAIN_DaemonFifo_Make(), 0);
    use_eth0_on_loopback("169.254.53.18", "255.255.0.0", "169.254.100.1");
    g_stDhcpClient.enDHCP = 1;

    // No daemon at all: starting and the stop request return at once.
    auto t0 = std::chrono::steady_clock::now();
    // With no reader, the stop request and the start both return at once instead of waiting on the
    // pipe.
    EXPECT_EQ(Dhcpclient_Kill(), 0);
    ASSERT_EQ(MAIN_Dhcpclient_Start(&g_stDhcpClient), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // A second start also returns 0.
    EXPECT_EQ(MAIN_Dhcpclient_Start(&g_stDhcpClient), 0) << "once only";

    // A daemon that reads but never answers: the client waits for it, and
    // stopping the client ends the wait.
    SilentDaemon daemon;
    ASSERT_TRUE(daemon.Reads());
    // The request carries the MAC set by use_eth0_on_loopback without its colons,
    // 02:00:00:00:12:34 becoming 020000001234, and ends with '!'.
    ASSERT_TRUE(
        WaitFor([&] { return daemon.Requests().find("ss udhcpc start 020000001234!") != std::string::npos; }, 10000))
        << daemon.Requests();
    EXPECT_EQ(g_bLinkUp.load(), 1) << "loopback has its carrier";
    t0 = std::chrono::steady_clock::now();
    // Stop must end the client's wait for an answer that never comes, within 5 s, and clear
    // pstClient, after which Switch has no client and returns -1.
    EXPECT_EQ(MAIN_Dhcpclient_Stop(&g_stDhcpClient), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(g_stDhcpClient.pstClient, nullptr);
    EXPECT_EQ(MAIN_Dhcpclient_Switch(&g_stDhcpClient, 0), -1) << "a stopped client cannot switch";
}

TEST(DhcpClient, SwitchingClearsTheLeaseWordsAndSetsTheState)
{
    // Switching to the mode the client is already in changes nothing; to 1 it moves to WAITLINK
    // and clears the lease address, and to 0 back to IDLE. A state of 0 is none of the known
    // states, so Switch and Deinit refuse it with -1, and Deinit succeeds only once IDLE is
    // restored.
    DHCPCLIENT_S* client = Dhcpclient_Init("eth0");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->s32State.load(), DHCPCLIENT_STATE_IDLE);
    Dhcpclient_SetIp(client, inet_addr("10.0.0.5"));
    EXPECT_EQ(Dhcpclient_Switch(client, 0), 0);
    EXPECT_EQ(client->stLease.u32Ip, inet_addr("10.0.0.5")) << "no change, nothing cleared";
    EXPECT_EQ(Dhcpclient_Switch(client, 1), 0);
    EXPECT_EQ(client->s32State.load(), DHCPCLIENT_STATE_WAITLINK);
    EXPECT_EQ(client->stLease.u32Ip, 0u);
    EXPECT_EQ(Dhcpclient_Switch(client, 0), 0);
    EXPECT_EQ(client->s32State.load(), DHCPCLIENT_STATE_IDLE);
    client->s32State = 0;
    EXPECT_EQ(Dhcpclient_Switch(client, 1), -1) << "an object in no known state";
    EXPECT_EQ(Dhcpclient_Deinit(client), -1);
    client->s32State = DHCPCLIENT_STATE_IDLE;
    EXPECT_EQ(Dhcpclient_Deinit(client), 0);
}

TEST(SetNetWork, StaticRequestWithUnchangedTextsLeavesTheInterface)
{
    TestRunRoot root;
    // The manual timer holds configuration saves until MAIN_CONFIG_TestAdvanceMs, so SavePending
    // shows that the thread asked for one.
    MAIN_CONFIG_TestUseManualTimer();
    ASSERT_EQ(MAIN_CONFIG_Init(g_stDeviceInfo.azMac, g_enBoardType), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
    ASSERT_EQ(MAIN_DaemonFifo_Make(), 0);
    use_eth0_on_loopback("10.1.0.5", "255.255.0.0", "10.1.0.1");
    // 70000 does not fit in 16 bits: it is stored as 70000 - 65536 = 4464.
    g_stNetServer.stWeb.s32HttpPort = 70000;
    g_stDhcpClient.enDHCP = 1;
    // DHCP runs first so that the static request has a client to stop, seen as "ss udhcpc stop!"
    // on the silent daemon.
    ASSERT_EQ(MAIN_Dhcpclient_Start(&g_stDhcpClient), 0);
    SilentDaemon daemon;
    ASSERT_TRUE(daemon.Reads());
    ASSERT_EQ(MAIN_SetNetWork_start(), 0);

    // g_WebSetIP 0 with mode 0 is a static request with the texts already in the record, so the
    // interface address is not set again; the multicast route is still added.
    g_WebSetIP = 0;
    g_s32SetNetMode = 0;
    MAIN_SetNetWork_Request();
    ASSERT_TRUE(WaitFor([] { return MAIN_CONFIG_SavePending() == 1; }, 10000));
    EXPECT_EQ(g_bSetNetWork.load(), 0);
    EXPECT_NE(daemon.Requests().find("ss udhcpc stop!"), std::string::npos);
    const CONFIG_NET_ATTR_S& net = g_stConfigAttr.stNetAttr;
    EXPECT_EQ(net.enDHCP, 0);
    EXPECT_STREQ(net.ip, "10.1.0.5");
    EXPECT_STREQ(net.submask, "255.255.0.0");
    EXPECT_STREQ(net.gateway, "10.1.0.1");
    EXPECT_EQ(net.httpport, 4464) << "the port is kept to 16 bits";
    const std::string log = root.read("/.host/net.log");
    EXPECT_EQ(log.find("eth0 ip "), std::string::npos) << "the address stays: " << log;
    EXPECT_NE(log.find("eth0 route add 224.0.0.0/224.0.0.0\n"), std::string::npos) << log;
    {
        // The locks nest in this order, g_NetMutex and then the client's own stMutex; the lease
        // words now hold the static address and gateway.
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        EXPECT_EQ(g_stDhcpClient.enDHCP, 0);
        std::lock_guard<MAIN_RankedMutex> leaseLock(g_stDhcpClient.pstClient->stMutex);
        EXPECT_EQ(g_stDhcpClient.pstClient->stLease.u32Ip, inet_addr("10.1.0.5"));
        EXPECT_EQ(g_stDhcpClient.pstClient->stLease.u32Gateway, inet_addr("10.1.0.1"));
    }
    // The address-change thread is stopped before the DHCP client it sends requests to.
    MAIN_SetNetWork_Stop();
    MAIN_Dhcpclient_Stop(&g_stDhcpClient);
}

// The link-local address of the box id, asked of the address-change thread:
// made from the id, checked, put into the record and handed over as a static
// request; an id of no box withdraws a waiting request. The thread then puts
// it on the interface and into the configuration.
TEST(SetNetWork, AutoIpByIdAsksForTheLinkLocalAddressOfTheBoxId)
{
    TestRunRoot root;
    g_s32DebugMode = 0;
    MAIN_CONFIG_TestUseManualTimer();
    ASSERT_EQ(MAIN_CONFIG_Init(g_stDeviceInfo.azMac, g_enBoardType), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
    // Runs out any save left pending from Init or Recv, so the count starts at 0 and each later
    // save is this test's.
    MAIN_CONFIG_TestAdvanceMs(2000); // no save pending from before
    ASSERT_EQ(MAIN_CONFIG_SavePending(), 0);
    ASSERT_EQ(MAIN_DaemonFifo_Make(), 0);
    use_eth0_on_loopback("10.1.0.5", "255.255.0.0", "10.1.0.1");
    auto texts = [] {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        const MAIN_NET_ADDR_S& a = g_stNetServer.stConifg;
        return std::string(a.azHostIP) + " " + a.azNetmask + " " + a.azGateway;
    };
    struct Case {
        int32_t id;
        const char* texts; // null: refused
        int32_t webSetIp;
    } cases[] = {
        {1, "169.254.6.1 255.255.0.0 169.254.100.1", 1},
        {1, "169.254.6.1 255.255.0.0 169.254.100.1", 0}, // already the running texts
        {255, "169.254.6.255 255.255.0.0 169.254.100.1", 1},
        {256, "169.254.7.0 255.255.0.0 169.254.100.1", 1},
        {762, "169.254.8.250 255.255.0.0 169.254.100.1", 1},
        {0, nullptr, 0},
        {763, nullptr, 0},
        {-5, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
            g_stConfigAttr.stManual.s32ID_RX = c.id;
        }
        const std::string before = texts();
        // 7 is neither 0 nor 1, so the check shows which one the call wrote: 1 for new texts, 0
        // when the texts are already running or the id is refused.
        g_WebSetIP = 7;
        g_s32SetNetMode = 1;
        // A request marked waiting before the call: a refused id must withdraw it, and an accepted
        // one leaves it set for the thread.
        g_bSetNetWork = 1; // a request still waiting
        testing::internal::CaptureStdout();
        EXPECT_EQ(MAIN_Set_AutoIpById(), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_WebSetIP.load(), c.webSetIp);
        if (c.texts == nullptr) {
            EXPECT_EQ(texts(), before);
            EXPECT_EQ(g_bSetNetWork.load(), 0) << "the waiting request is withdrawn";
            EXPECT_NE(out.find("]: tmp_azIP=\n"), std::string::npos) << out;
        } else {
            EXPECT_EQ(texts(), c.texts);
            EXPECT_EQ(g_bSetNetWork.load(), 1);
            EXPECT_EQ(g_s32SetNetMode.load(), 0) << "a static address";
            // The logged address is the case text up to its first space, the IP alone.
            EXPECT_NE(out.find("]: tmp_azIP=" + std::string(c.texts, strchr(c.texts, ' ')) + "\n"), std::string::npos)
                << out;
        }
    }

    // Carried out by the thread.
    g_bSetNetWork = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        g_stConfigAttr.stManual.s32ID_RX = 300;
    }
    ASSERT_EQ(MAIN_SetNetWork_start(), 0);
    ASSERT_EQ(MAIN_Set_AutoIpById(), 0);
    // The thread's save request marks that it is done with the interface and the configuration.
    ASSERT_TRUE(WaitFor([] { return MAIN_CONFIG_SavePending() == 1; }, 10000));
    MAIN_SetNetWork_Stop();
    const std::string log = root.read("/.host/net.log");
    EXPECT_NE(log.find("eth0 ip 169.254.7.44\n"), std::string::npos) << log;
    EXPECT_NE(log.find("eth0 netmask 255.255.0.0\n"), std::string::npos) << log;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 0);
        EXPECT_STREQ(g_stConfigAttr.stNetAttr.ip, "169.254.7.44");
        EXPECT_STREQ(g_stConfigAttr.stNetAttr.gateway, "169.254.100.1");
    }
    MAIN_CONFIG_Deinit();
}

TEST(DhcpClient, ALeaseIsAppliedOnlyWhileDhcpIsOnAndNew)
{
    TestRunRoot root;
    use_eth0_on_loopback("10.1.0.5", "255.255.0.0", "10.1.0.1");
    // In order: address, mask, gateway, then two DNS words left at 0.
    DHCPCLIENT_LEASE_S lease{inet_addr("10.1.0.9"), inet_addr("255.255.0.0"), inet_addr("10.1.0.1"), 0, 0};
    auto host_ip = [] {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        return std::string(g_stNetServer.stConifg.azHostIP);
    };

    // DHCP was switched off while the request was under way: the static
    // address stays.
    g_stDhcpClient.enDHCP = 0;
    // With enDHCP 0 a lease event is ignored: no net.log line, no announcement, and the static
    // address is kept.
    EXPECT_EQ(MAIN_Dhcpclient_OnEvent(1, &lease, &g_stDhcpClient), 0);
    EXPECT_EQ(root.read("/.host/net.log"), "");
    EXPECT_EQ(g_bNetChange.load(), 0);
    EXPECT_EQ(host_ip(), "10.1.0.5");

    g_stDhcpClient.enDHCP = 1;
    // Event 2 is not a lease: it returns 0 and changes nothing.
    EXPECT_EQ(MAIN_Dhcpclient_OnEvent(2, &lease, &g_stDhcpClient), 0) << "not a lease event";
    EXPECT_EQ(g_bNetChange.load(), 0);
    EXPECT_EQ(MAIN_Dhcpclient_OnEvent(1, &lease, &g_stDhcpClient), 0);
    EXPECT_EQ(g_bNetChange.load(), 1);
    EXPECT_EQ(g_bNetReady.load(), 1);
    EXPECT_EQ(host_ip(), "10.1.0.9");
    const std::string log = root.read("/.host/net.log");
    EXPECT_NE(log.find("eth0 ip 10.1.0.9\neth0 up\neth0 netmask 255.255.0.0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("eth0 route add default via 10.1.0.1\neth0 route add 224.0.0.0/224.0.0.0\n"), std::string::npos)
        << log;

    // The box already carries this lease: nothing is touched or announced.
    g_bNetChange = 0;
    EXPECT_EQ(MAIN_Dhcpclient_OnEvent(1, &lease, &g_stDhcpClient), 0);
    EXPECT_EQ(g_bNetChange.load(), 0);
    EXPECT_EQ(root.read("/.host/net.log"), log);
}

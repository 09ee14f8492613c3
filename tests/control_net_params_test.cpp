// The network-parameters setter called directly, on loopback outside a test
// LAN: every interface setting is only recorded (.host/net.log), so the order
// and the texts of what the box would do can be read there; the machine's
// own addresses stay as they were. The DHCP client runs with no service
// daemon to talk to.
#include "config/config_default.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "system/dhcp.h"
#include "system/identity.h"
#include "system/network.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace {

// Builds one request for the set-parameters callback: bStatic 1 asks for a static address and 0
// for DHCP. The MAC is always the same fixed text, so a test can check that no "mac" line ever
// reaches the net log.
PROTOCOL_NET_PARAMS_S net_params(uint8_t bStatic, const char* ip, const char* mask, const char* gw)
{
    PROTOCOL_NET_PARAMS_S net{};
    net.bStatic = bStatic;
    strcpy(net.ip, ip);
    strcpy(net.mask, mask);
    strcpy(net.gateway, gw);
    strcpy(net.mac, "ff:ff:ff:ff:ff:ff");
    return net;
}

// Whether `lines` appear in `log` in this order.
bool in_order(const std::string& log, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines) {
        at = log.find(line + "\n", at);
        if (at == std::string::npos)
            return false;
    }
    return true;
}

// Output of "ip -4 addr show". The test compares a copy taken before the setter runs with one
// taken after it.
std::string machine_addresses()
{
    std::string out;
    RunProgram({"ip", "-4", "addr", "show"}, &out);
    return out;
}

class NetParams : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_s32DebugMode = 1;
        // Points the code under test at the loopback interface, so none of its interface settings
        // touch a real link.
        setenv("RX_IFACE", "lo", 1);
        // The MAC is set before MAIN_CONFIG_Init, which is given it. The DHCP test derives its
        // expected link-local address from this same MAC through getDefaultIp.
        strcpy(g_stDeviceInfo.azMac, "02:00:00:00:12:34");
        g_stConfigAttr = CONFIG_ATTR_S{};
        // Chosen before Init, so a delayed save runs only when a test moves the clock in
        // save_armed.
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init(g_stDeviceInfo.azMac, 1), 0);
        // The shared net-server and DHCP-client records are rewritten under g_NetMutex. StartDhcp
        // takes the same lock for the client's mode. The guard holds until the end of SetUp.
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        g_stNetServer = MAIN_NET_SERVER_S{};
        strcpy(g_stNetServer.azEth, "eth0");
        strcpy(g_stNetServer.stConifg.azHostIP, "10.1.0.5");
        strcpy(g_stNetServer.stConifg.azNetmask, "255.255.0.0");
        strcpy(g_stNetServer.stConifg.azGateway, "10.1.0.1");
        strcpy(g_stDhcpClient.azEth, "eth0");
        // All three extension links start marked connected, so links_up() starts at 3 and a test
        // can see which paths drop them back to 0.
        for (SOIP2_CLIENT_S* client : {&g_stUartClient, &g_stIrClient, &g_stKvmClient})
            client->bValid = 1;
    }
    void TearDown() override
    {
        // Runs after every test, including the failed-switch test that never starts the client.
        MAIN_Dhcpclient_Stop(&g_stDhcpClient);
        MAIN_CONFIG_Deinit();
    }
    // The box as it runs: configured and switched to `enDHCP`.
    void StartDhcp(int32_t enDHCP)
    {
        // The configuration and the running client are given the same mode, so the setter starts
        // from a consistent state. Only the client's copy is written under g_NetMutex.
        g_stConfigAttr.stNetAttr.enDHCP = enDHCP;
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
            g_stDhcpClient.enDHCP = enDHCP;
        }
        ASSERT_EQ(MAIN_Dhcpclient_Start(&g_stDhcpClient), 0);
    }
    static bool save_armed()
    {
        // Reads whether a save is pending, then advances the clock 2000 ms so that save fires. The
        // next call therefore reports only saves armed after this one.
        bool armed = MAIN_CONFIG_SavePending() != 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
        return armed;
    }
    std::string net_log() const { return root.read("/.host/net.log"); }
    // Sum of the three connected flags: 3 means every link is up and 0 means every link
    // reconnects.
    int32_t links_up() const { return g_stUartClient.bValid + g_stIrClient.bValid + g_stKvmClient.bValid; }

    // Each test gets its own run root. Files such as /.host/net.log and /tmp/debug_main.txt are
    // read from there.
    TestRunRoot root;
};

} // namespace

TEST_F(NetParams, AStaticAddressIsAppliedAndStored)
{
    // DHCP is on first, so this request switches the box from DHCP to a static address.
    StartDhcp(1);
    const std::string machine = machine_addresses();
    PROTOCOL_NET_PARAMS_S net = net_params(1, "10.1.0.9", "255.255.255.0", "10.1.0.254");
    EXPECT_EQ(Main_Protocolserver_onsetNetParams(nullptr, &net), 0);

    EXPECT_TRUE(in_order(net_log(), {"eth0 ip 10.1.0.9", "eth0 netmask 255.255.255.0",
                                     "eth0 route add default via 10.1.0.254", "eth0 route add 224.0.0.0/224.0.0.0"}))
        << net_log();
    EXPECT_EQ(net_log().find("mac"), std::string::npos) << "the MAC of the request changes nothing";
    EXPECT_EQ(machine_addresses(), machine) << "outside a test LAN the machine is not touched";
    PROTOCOL_NET_PARAMS_S now{};
    Main_Protocolserver_ongetNetParams(nullptr, &now);
    EXPECT_EQ(now.bStatic, 1);
    EXPECT_STREQ(now.ip, "10.1.0.9");
    EXPECT_STREQ(now.mask, "255.255.255.0");
    EXPECT_STREQ(now.gateway, "10.1.0.254");
    const CONFIG_NET_ATTR_S& cfg = g_stConfigAttr.stNetAttr;
    EXPECT_EQ(cfg.enDHCP, 0);
    EXPECT_STREQ(cfg.ip, "10.1.0.9");
    EXPECT_STREQ(cfg.submask, "255.255.255.0");
    EXPECT_STREQ(cfg.gateway, "10.1.0.254");
    EXPECT_TRUE(save_armed());
    EXPECT_EQ(links_up(), 0) << "a new address: every extension link reconnects";

    // The same address with another netmask; a gateway of 0.0.0.0 sets none.
    for (SOIP2_CLIENT_S* client : {&g_stUartClient, &g_stIrClient, &g_stKvmClient})
        client->bValid = 1;
    // Marks the log's length, so substr yields only the lines written by the second request.
    const size_t before = net_log().size();
    net = net_params(1, "10.1.0.9", "255.255.0.0", "0.0.0.0");
    EXPECT_EQ(Main_Protocolserver_onsetNetParams(nullptr, &net), 0);
    const std::string again = net_log().substr(before);
    EXPECT_TRUE(in_order(again, {"eth0 ip 10.1.0.9", "eth0 netmask 255.255.0.0", "eth0 route add 224.0.0.0/224.0.0.0"}))
        << again;
    EXPECT_EQ(again.find("default"), std::string::npos) << again;
    EXPECT_EQ(links_up(), 3) << "the same address leaves the links alone";
    EXPECT_STREQ(g_stConfigAttr.stNetAttr.gateway, "0.0.0.0");
}

// The address goes on first: when the DHCP client cannot be switched off, the
// box keeps the new address and the configuration stays as it was.
TEST_F(NetParams, AFailedSwitchLeavesTheBoxAnAddress)
{
    g_stConfigAttr.stNetAttr.enDHCP = 1;
    strcpy(g_stConfigAttr.stNetAttr.ip, "10.1.0.5");
    PROTOCOL_NET_PARAMS_S net = net_params(1, "10.1.0.9", "255.255.255.0", "10.1.0.1");
    EXPECT_EQ(Main_Protocolserver_onsetNetParams(nullptr, &net), -1) << "the client was never started";
    // The -1 failure code is logged in hex as 0xffffffff.
    EXPECT_NE(root.read("/tmp/debug_main.txt").find("]: MAIN_Dhcpclient_Switch failed with 0xffffffff!\n"),
              std::string::npos);
    // The address line is present even though the call failed, because the address is applied
    // before the switch.
    EXPECT_NE(net_log().find("eth0 ip 10.1.0.9\n"), std::string::npos);
    EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 1);
    EXPECT_STREQ(g_stConfigAttr.stNetAttr.ip, "10.1.0.5");
    EXPECT_FALSE(save_armed());
}

TEST_F(NetParams, TextsThatAreNoAddressesAreRefused)
{
    StartDhcp(1);
    // The refused inputs are: trailing text after the address, a mask carrying a quote, a newline
    // and a section header, a word as the gateway, and an empty address.
    const struct {
        const char* ip;
        const char* mask;
        const char* gw;
    } cases[] = {
        {"10.1.0.9 x", "255.255.255.0", "10.1.0.1"},
        {"10.1.0.9", "255.255.255.0\"\n[netattr]", "10.1.0.1"},
        {"10.1.0.9", "255.255.255.0", "gateway"},
        {"", "255.255.255.0", "10.1.0.1"},
    };
    for (const auto& c : cases) {
        PROTOCOL_NET_PARAMS_S net = net_params(1, c.ip, c.mask, c.gw);
        EXPECT_EQ(Main_Protocolserver_onsetNetParams(nullptr, &net), -1) << c.ip << " " << c.mask << " " << c.gw;
    }
    // An empty log shows that every case is refused before any interface command is issued.
    EXPECT_EQ(net_log(), "");
    EXPECT_EQ(g_stConfigAttr.stNetAttr.enDHCP, 1);
    EXPECT_FALSE(save_armed());
    EXPECT_EQ(links_up(), 3);
}

// From a static address the link-local address goes on before DHCP is
// switched on; the request's texts are not used.
TEST_F(NetParams, DhcpFromAStaticAddressTakesTheLinkLocalAddressFirst)
{
    // The box starts on a static address, so this request switches it to DHCP.
    StartDhcp(0);
    char linkLocal[32] = {0};
    // linkLocal is filled from the fixture's MAC and used only as the expected text.
    getDefaultIp(linkLocal, g_stDeviceInfo.azMac);
    PROTOCOL_NET_PARAMS_S net = net_params(0, "10.1.0.9", "255.255.255.0", "10.1.0.1");
    EXPECT_EQ(Main_Protocolserver_onsetNetParams(nullptr, &net), 0);

    const std::string log = net_log();
    EXPECT_TRUE(in_order(log, {std::string("eth0 ip ") + linkLocal, "eth0 netmask 255.255.0.0",
                               "eth0 route add default via 169.254.100.1", "eth0 route add 224.0.0.0/224.0.0.0"}))
        << log;
    const CONFIG_NET_ATTR_S& cfg = g_stConfigAttr.stNetAttr;
    EXPECT_EQ(cfg.enDHCP, 1);
    EXPECT_STREQ(cfg.ip, linkLocal);
    EXPECT_STREQ(cfg.submask, "255.255.0.0");
    EXPECT_STREQ(cfg.gateway, "169.254.100.1");
    EXPECT_TRUE(save_armed());
    PROTOCOL_NET_PARAMS_S now{};
    Main_Protocolserver_ongetNetParams(nullptr, &now);
    EXPECT_EQ(now.bStatic, 0);
    EXPECT_STREQ(now.ip, linkLocal);
    EXPECT_EQ(links_up(), 3) << "the links are not told on this path";

    // DHCP again while it is on: only the mode is stored again.
    EXPECT_EQ(Main_Protocolserver_onsetNetParams(nullptr, &net), 0);
    // Identical log: no interface command was issued, because DHCP was already on.
    EXPECT_EQ(net_log(), log);
    EXPECT_EQ(cfg.enDHCP, 1);
    EXPECT_TRUE(save_armed());
}

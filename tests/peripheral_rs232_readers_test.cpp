// The RS-232 command table through each reader of the user port: "UartLocal"
// (no encoder link), the RS-232 client linked to a simulated encoder on a
// test LAN ("UartClient"), and the guest server while a local guest holds the
// port ("GuestHostUart"). The commands are typed at the port's far end (a
// pseudo-terminal) and the replies come back there; the readers pass the
// same bytes on to the encoder or the guest.
#include "Protocol/protocol_client.h"
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/rs232_cmd.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"
#include "peripheral/uart.h"
#include "tests/rs232_table.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/test_lan.h"
#include "tools/pty_link.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace rs232;

// The far end of the user port as a port of the shared table.
Port far_end(PtyLink& user)
{
    return Port{[&user](const std::string& bytes) {
                    ASSERT_TRUE(user.Write(std::vector<uint8_t>(bytes.begin(), bytes.end())));
                },
                [&user](size_t count, int timeoutMs) {
                    std::vector<uint8_t> got = user.Read(count, timeoutMs);
                    return std::string(got.begin(), got.end());
                }};
}

void run_table(PtyLink& user)
{
    take_actions();
    Port port = far_end(user);
    ExpectTable(port);
    ExpectHelp(port);
    ExpectChunkAndGarbage(port);
}

// A guest from 127.0.0.1 connected to the box's RS-232 guest port.
int guest()
{
    return TcpConnectFrom("127.0.0.1", SOIP2_GUEST_UART_PORT, 10000);
}

class UserPortReaders : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        g_s32DebugMode = 1;
        g_stConfigAttr = CONFIG_ATTR_S{};
        g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
        g_stHal = MAIN_HAL_S{};
        std::string why;
        ASSERT_TRUE(user.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;
        MAIN_Hal_DefConifg(&g_stHal);
        ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);
        MAIN_Uart_CmdDiscard();
        MAIN_Panel_SetHooks(&s_hooks);
    }
    void TearDown() override
    {
        localRun = 0;
        if (local.joinable())
            local.join();
        MAIN_Soip2Guest_Stop(&g_stUartGuest);
        MAIN_Panel_SetHooks(nullptr);
        MAIN_Uart_DeInit(&g_stUartUser);
        g_stHal = MAIN_HAL_S{};
        LoopbackLanInProcessTest::TearDown();
    }

    TestRunRoot root;
    PtyLink user;
    SOIP2_CLIENT_S client{};
    std::atomic<int32_t> localRun{0};
    std::thread local;
};

} // namespace

TEST_F(UserPortReaders, TheTablePassesThroughTheLocalReader)
{
    client.s32Type = SOIP2_TYPE_UART;
    client.ps32LocalFd = &g_stUartUser.s32uartFd;
    client.pfnLocalData.pfnUart = MAIN_Uart_DataCallback;
    localRun = 1;
    local = std::thread([this] {
        while (localRun.load())
            soip2_Uart_Local_Process(&client);
        MAIN_UartShare_ClientAway();
    });
    run_table(user);
}

TEST_F(UserPortReaders, TheTablePassesThroughAGuest)
{
    ASSERT_EQ(MAIN_UartGuestTcpServer_Start(&g_stUartUser.s32uartFd, MAIN_Uart_DataCallback, MAIN_Uart_Restart), 0);
    int g = guest();
    ASSERT_GE(g, 0);
    ASSERT_TRUE(WaitFor([] { return g_bUartGuest.load() == 1 && MAIN_UartShare_GuestMayRead(); }, 10000));
    run_table(user);
    // The guest got the same bytes that were typed.
    std::string got = TcpRead(g, 8, 5000);
    EXPECT_EQ(got, "get mac\r");
    close(g);
}

namespace {

// The box and a simulated encoder with its links on a test LAN: the RS-232
// client reads the user port while it is linked.
class LinkedUserPort : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        if (!TestLan::Available(&why))
            GTEST_SKIP() << "no test LAN: " << why;
        g_s32DebugMode = 1;
        setenv("RX_IFACE", "eth0", 1);
        g_stConfigAttr = CONFIG_ATTR_S{};
        g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
        g_stHal = MAIN_HAL_S{};
        lan = std::make_unique<TestLan>();
        box = lan->AddHost("box", "10.77.0.2/24");
        tx = lan->AddHost("tx", "10.77.0.5/24");
        ASSERT_FALSE(box.empty());
        ASSERT_FALSE(tx.empty());
        std::vector<std::string> argv = lan->ExecPrefix(tx);
        for (const std::string& arg : {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::string("5"),
                                       std::string("--links"), std::string("--record"), root.path("/tx.rec")})
            argv.push_back(arg);
        ASSERT_TRUE(sim.Start(argv, root.path("/tx.txt")));
        ASSERT_TRUE(WaitFor([&] { return root.read("/tx.txt").find("tx_sim: ready") != std::string::npos; }, 30000))
            << root.read("/tx.txt");
        ASSERT_TRUE(lan->RunIn(
            box, [&] { ASSERT_EQ(Protocol_client_init(&client, "eth0", "HEVC7500", "0a0b0c0d0e02", "239.255.255.250",
                                                      8002),
                                 0); }));
        conf = PROTOCOL_NET_CONF_S{1, reinterpret_cast<intptr_t>(client), 8002, "eth0", ""};
        MAIN_Soip2Client_Attach(&conf, [] { return int32_t{1}; });
        ASSERT_TRUE(user.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;
        MAIN_Hal_DefConifg(&g_stHal);
        ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);
        MAIN_Uart_CmdDiscard();
        MAIN_Panel_SetHooks(&s_hooks);
    }
    void TearDown() override
    {
        MAIN_Soip2Client_Stop(&g_stUartClient);
        MAIN_Soip2Client_Attach(nullptr, nullptr);
        MAIN_Panel_SetHooks(nullptr);
        if (client != nullptr) {
            EXPECT_EQ(Protocol_client_deInit(client), 0);
        }
        MAIN_Uart_DeInit(&g_stUartUser);
        g_stHal = MAIN_HAL_S{};
        sim.Stop();
        lan.reset();
    }

    TestRunRoot root;
    std::unique_ptr<TestLan> lan;
    std::string box, tx;
    TestProcess sim;
    PROTOCOL_CLIENT_S* client = nullptr;
    PROTOCOL_NET_CONF_S conf{};
    PtyLink user;
};

} // namespace

TEST_F(LinkedUserPort, TheTablePassesThroughTheLinkedClient)
{
    MAIN_StrCopy(g_stConfigAttr.stSerialMatrix.id, "5");
    g_stConfigAttr.stMisc.serialfixsource = 1;
    ASSERT_TRUE(lan->RunIn(
        box, [&] { ASSERT_EQ(MAIN_UartTcpClient_start(&g_stUartUser.s32uartFd, MAIN_Uart_DataCallback, MAIN_Uart_Restart), 0); }));
    ASSERT_TRUE(WaitFor([&] { return root.read("/tx.rec").find("link 7888 accept") != std::string::npos; }, 20000))
        << root.read("/tmp/debug_main.txt");
    ASSERT_TRUE(WaitFor([] { return g_bUartLocalRun.load() == 0; }, 10000));
    run_table(user);
    // The encoder got the typed bytes as well ("get mac\r" in hexadecimal).
    EXPECT_NE(root.read("/tx.rec").find("676574206d61630d"), std::string::npos);
}

// The readers of the user RS-232 port and the guest servers, over a real
// pseudo-terminal for the port and real guest sockets on the loopback of a
// namespace of the test's own (guests from 127.0.0.1 and 127.0.0.2 are two
// addresses).
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"
#include "peripheral/uart.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tools/pty_link.h"

#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// What the RS-232 text-command receiver was handed: the bytes and the
// descriptor it may answer on, per reader.
struct Handed {
    std::mutex mutex;
    std::string local;
    std::string guest;
    std::vector<int32_t> fds;
};
Handed* s_handed = nullptr;

int local_cb(uint8_t* data, int32_t len, int32_t fd)
{
    std::lock_guard<std::mutex> lock(s_handed->mutex);
    s_handed->local.append(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    s_handed->fds.push_back(fd);
    return 0;
}

int guest_cb(uint8_t* data, int32_t len, int32_t fd)
{
    std::lock_guard<std::mutex> lock(s_handed->mutex);
    s_handed->guest.append(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    s_handed->fds.push_back(fd);
    return 0;
}

// A guest from `from` connected to the box's `port` on loopback.
int guest(uint16_t port, const char* from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool connected = false;
    WaitFor(
        [&] {
            connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            return connected;
        },
        10000);
    if (!connected) {
        close(fd);
        return -1;
    }
    return fd;
}

class UserPort : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        g_s32DebugMode = 1;
        s_handed = &handed;
        g_stConfigAttr = CONFIG_ATTR_S{};
        g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
        g_stHal = MAIN_HAL_S{};
        std::string why;
        ASSERT_TRUE(user.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;
        MAIN_Hal_DefConifg(&g_stHal);
        ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);
        client.s32Type = SOIP2_TYPE_UART;
        client.ps32LocalFd = &g_stUartUser.s32uartFd;
        client.pfnLocalData.pfnUart = local_cb;
    }
    void TearDown() override
    {
        stop_local();
        MAIN_Soip2Guest_Stop(&g_stUartGuest);
        MAIN_Uart_DeInit(&g_stUartUser);
        g_stHal = MAIN_HAL_S{};
        s_handed = nullptr;
        LoopbackLanInProcessTest::TearDown();
    }

    // "UartLocal"'s passes on a thread of the test.
    void start_local()
    {
        localRun = 1;
        local = std::thread([this] {
            while (localRun.load())
                soip2_Uart_Local_Process(&client);
            MAIN_UartShare_ClientAway();
        });
    }
    void stop_local()
    {
        localRun = 0;
        if (local.joinable())
            local.join();
    }
    std::string seen(std::string Handed::*which)
    {
        std::lock_guard<std::mutex> lock(handed.mutex);
        return handed.*which;
    }
    bool wait_seen(std::string Handed::*which, const std::string& want)
    {
        return WaitFor([&] { return seen(which) == want; }, 10000);
    }

    TestRunRoot root;
    PtyLink user;
    Handed handed;
    SOIP2_CLIENT_S client{};
    std::atomic<int32_t> localRun{0};
    std::thread local;
};

} // namespace

// One reader at a time: the local reader until a guest comes, the guest
// server while guests are there (the latest guest gets the port's bytes,
// every guest writes to it), the local reader again once the guest left.
// Every reader hands the bytes to the text-command receiver with the port's
// descriptor.
TEST_F(UserPort, GuestsTakeThePortFromTheLocalReaderAndGiveItBack)
{
    const int32_t port = g_stUartUser.s32uartFd;
    start_local();
    ASSERT_TRUE(user.Write(bytes("local\r\n")));
    ASSERT_TRUE(wait_seen(&Handed::local, "local\r\n"));

    ASSERT_EQ(MAIN_UartGuestTcpServer_Start(&g_stUartUser.s32uartFd, guest_cb, MAIN_Uart_Restart), 0);
    EXPECT_EQ(MAIN_UartGuestTcpServer_Start(&g_stUartUser.s32uartFd, guest_cb, MAIN_Uart_Restart), 0);
    int first = guest(SOIP2_GUEST_UART_PORT, "127.0.0.1");
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitFor([] { return g_bUartGuest.load() == 1 && MAIN_UartShare_GuestMayRead(); }, 10000));

    // Every byte value passes both ways.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    ASSERT_EQ(send(first, all.data(), all.size(), MSG_NOSIGNAL), 256);
    EXPECT_EQ(user.Read(256, 10000), bytes(all));
    ASSERT_TRUE(user.Write(bytes(all)));
    EXPECT_EQ(TcpRead(first, 256, 10000), all);
    EXPECT_EQ(seen(&Handed::guest), all);

    // A second guest from another address gets the port's bytes; the first
    // may still write.
    int second = guest(SOIP2_GUEST_UART_PORT, "127.0.0.2");
    ASSERT_GE(second, 0);
    ASSERT_TRUE(WaitFor(
        [&] {
            // Until the server took the second guest, the bytes go to the first.
            user.Write(bytes("?"));
            pollfd p{second, POLLIN, 0};
            return poll(&p, 1, 50) > 0;
        },
        10000));
    EXPECT_EQ(TcpRead(second, 1, 10000), "?");
    ASSERT_TRUE(user.Write(bytes("to the second")));
    EXPECT_EQ(TcpRead(second, 13, 10000), "to the second");
    ASSERT_EQ(send(first, "from the first", 14, MSG_NOSIGNAL), 14);
    EXPECT_EQ(user.Read(14, 10000), bytes("from the first"));
    EXPECT_EQ(seen(&Handed::local), "local\r\n") << "the local reader read nothing meanwhile";

    // The guests leave: the port goes back to the local reader.
    close(second);
    close(first);
    ASSERT_TRUE(WaitFor([] { return g_bUartGuest.load() == 0; }, 10000));
    ASSERT_TRUE(user.Write(bytes("back")));
    EXPECT_TRUE(wait_seen(&Handed::local, "local\r\nback"));
    std::lock_guard<std::mutex> lock(handed.mutex);
    for (int32_t fd : handed.fds)
        EXPECT_EQ(fd, port) << "the receiver may answer on the port";
}

// A reply on the descriptor the receiver was handed reaches the port's far
// end: soip2_write is the routine for it.
TEST_F(UserPort, TheReceiverAnswersOnThePort)
{
    const uint8_t reply[] = "OK\r\n";
    EXPECT_EQ(soip2_write(g_stUartUser.s32uartFd, reply, 4), 4);
    EXPECT_EQ(user.Read(4, 10000), bytes("OK\r\n"));
    EXPECT_EQ(soip2_write(-1, reply, 4), -1);
}

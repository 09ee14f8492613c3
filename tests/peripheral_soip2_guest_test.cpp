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
    return TcpConnectFrom(from, port, 10000);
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

namespace {

// A learned code of `pairs` mark-and-space pairs (carrier code 109), framed
// for the IR guest server.
std::string code_frame(int pairs)
{
    std::string code = {0, 0, 0, 109, static_cast<char>(pairs >> 8), static_cast<char>(pairs & 0xff), 0, 0};
    for (int i = 0; i < 2 * pairs; ++i)
        code += std::string{0, static_cast<char>(16 + i % 7)};
    const size_t len = code.size() + 6;
    return std::string{0, 0, '\xfe', '\xfe', static_cast<char>(len & 0xff), static_cast<char>(len >> 8)} + code;
}

uint16_t le16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

class IrGuest : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        g_s32DebugMode = 1;
        g_stConfigAttr = CONFIG_ATTR_S{};
        g_stHal = MAIN_HAL_S{};
        std::string why;
        ASSERT_TRUE(mcu.Open(root.dir(), "/dev/ttyAMA2", &why)) << why;
        MAIN_Hal_DefConifg(&g_stHal);
        ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
        ASSERT_EQ(MAIN_IrGuestTcpServer_Start(&g_stUartMcu.s32uartFd), 0);
    }
    void TearDown() override
    {
        MAIN_Soip2Guest_Stop(&g_stIrGuest);
        MAIN_Uart_DeInit(&g_stUartMcu);
        g_stHal = MAIN_HAL_S{};
        LoopbackLanInProcessTest::TearDown();
    }
    static bool put(int fd, const std::string& b)
    {
        return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }

    TestRunRoot root;
    PtyLink mcu;
};

} // namespace

// A learned code reaches the MCU as one packet with the end marker, or as
// two of whole pairs when the packet is longer than 240 bytes; each guest
// reassembles on its own, so one that sends garbage or leaves mid-frame
// costs the other nothing; the IR mode flag is up while a guest is there.
TEST_F(IrGuest, CodesReachTheMcuAndGuestsStayApart)
{
    int first = guest(SOIP2_GUEST_IR_PORT, "127.0.0.1");
    ASSERT_GE(first, 0);
    ASSERT_TRUE(WaitFor([] { return g_bIrGuestMode.load() == 1; }, 10000));

    // 57 pairs: a 238-byte packet, sent whole as 240 (the sizes go in steps
    // of 4, so 238 and 242 bracket the limit).
    ASSERT_TRUE(put(first, code_frame(57)));
    std::vector<uint8_t> one = mcu.Read(240, 10000);
    ASSERT_EQ(one.size(), 240u);
    EXPECT_EQ(le16(one, 2), 0xFFFF);
    EXPECT_EQ(le16(one, 4), 240);
    EXPECT_EQ(one[238], 0x01);
    EXPECT_EQ(one[239], 0xC0);

    // 58 pairs: 242 bytes, sent as two of 128, split after 116 duration bytes.
    int second = guest(SOIP2_GUEST_IR_PORT, "127.0.0.2");
    ASSERT_GE(second, 0);
    const std::string split = code_frame(58);
    ASSERT_TRUE(put(first, split.substr(0, 100))); // the first guest stops mid-frame
    ASSERT_TRUE(put(second, "garbage" + split));
    std::vector<uint8_t> two = mcu.Read(256, 10000);
    ASSERT_EQ(two.size(), 256u);
    EXPECT_EQ(le16(two, 4), 128);
    EXPECT_EQ(two[8], 0);
    EXPECT_EQ(two[9], 0);
    EXPECT_EQ(two[126], 0x01);
    EXPECT_EQ(two[127], 0xC0);
    EXPECT_EQ(le16(two, 128 + 2), 0xFFFF);
    EXPECT_EQ(le16(two, 128 + 4), 128);
    EXPECT_EQ(two[128 + 8], 0);
    EXPECT_EQ(two[128 + 9], 0);
    EXPECT_EQ(two[254], 0x01);
    EXPECT_EQ(two[255], 0xC0);
    EXPECT_EQ(std::vector<uint8_t>(two.begin() + 10, two.begin() + 126),
              std::vector<uint8_t>(one.begin() + 10, one.begin() + 126))
        << "the same durations";

    // The first guest's rest completes its own frame.
    ASSERT_TRUE(put(first, split.substr(100)));
    EXPECT_EQ(mcu.Read(256, 10000).size(), 256u);

    close(first);
    close(second);
    EXPECT_TRUE(WaitFor([] { return g_bIrGuestMode.load() == 0; }, 10000));
}

// The extension clients on a test LAN: the box (its clients in this process,
// on threads inside the box's namespace) and two simulated encoders (tx_sim
// --links, each recording what its links bring and taking what to send on a
// control FIFO). The user port and the MCU port are pseudo-terminals, the
// keyboard a FIFO of input records under the run root.
#include "Protocol/protocol_client.h"
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_internal.h"
#include "peripheral/uart.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/test_lan.h"
#include "tools/pty_link.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kGroup[] = "239.255.255.250";
const char kHostId[] = "0a0b0c0d0e02";

std::atomic<int32_t> s_streamUp{1};
int32_t stream_up()
{
    return s_streamUp.load();
}

int no_receiver(uint8_t*, int32_t, int32_t)
{
    return 0;
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<uint8_t> bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::atomic<int> s_filtered{0};
int count_filter(const uint8_t*, int32_t)
{
    ++s_filtered;
    return -1;
}

struct Encoder {
    std::string ns;
    std::string name;
    TestProcess sim;
};

class Links : public ::testing::Test {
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
        s_streamUp = 1;
        lan = std::make_unique<TestLan>();
        box = lan->AddHost("box", "10.77.0.2/24");
        ASSERT_FALSE(box.empty());
        start_encoder(a, "a", 5);
        start_encoder(b, "b", 6);
        in_box([&] { ASSERT_EQ(Protocol_client_init(&client, "eth0", "HEVC7500", kHostId, kGroup, 8002), 0); });
        ASSERT_NE(client, nullptr);
        conf = PROTOCOL_NET_CONF_S{1, reinterpret_cast<intptr_t>(client), 8002, "eth0", ""};
        MAIN_Soip2Client_Attach(&conf, stream_up);
    }
    void TearDown() override
    {
        for (SOIP2_CLIENT_S* c : {&g_stUartClient, &g_stIrClient, &g_stKvmClient})
            MAIN_Soip2Client_Stop(c);
        MAIN_UsbNetSend_Stop();
        MAIN_Soip2Client_Attach(nullptr, nullptr);
        if (client != nullptr) {
            EXPECT_EQ(Protocol_client_deInit(client), 0);
        }
        MAIN_Uart_DeInit(&g_stUartUser);
        MAIN_Uart_DeInit(&g_stUartMcu);
        g_stHal = MAIN_HAL_S{};
        a.sim.Stop();
        b.sim.Stop();
        lan.reset();
    }
    void in_box(const std::function<void()>& fn) { ASSERT_TRUE(lan->RunIn(box, fn)); }

    void start_encoder(Encoder& e, const std::string& name, int id)
    {
        e.name = name;
        e.ns = lan->AddHost("tx" + name, "10.77.0." + std::to_string(id) + "/24");
        ASSERT_FALSE(e.ns.empty());
        std::vector<std::string> argv = lan->ExecPrefix(e.ns);
        for (const std::string& arg :
             {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::to_string(id), std::string("--links"),
              std::string("--record"), root.path(("/" + name + ".rec").c_str()), std::string("--control"),
              root.path(("/" + name + ".ctl").c_str())})
            argv.push_back(arg);
        const std::string out = "/" + name + ".txt";
        ASSERT_TRUE(e.sim.Start(argv, root.path(out.c_str())));
        ASSERT_TRUE(WaitFor([&] { return root.read(out.c_str()).find("tx_sim: ready") != std::string::npos; },
                            30000))
            << root.read(out.c_str());
    }
    // The lines the encoder recorded for one link port.
    std::vector<std::string> events(const Encoder& e, int port)
    {
        std::istringstream in(root.read(("/" + e.name + ".rec").c_str()));
        std::vector<std::string> out;
        const std::string prefix = "link " + std::to_string(port) + " ";
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0)
                out.push_back(line.substr(prefix.size()));
        return out;
    }
    // The bytes the link brought, in hexadecimal.
    std::string received(const Encoder& e, int port)
    {
        std::string all;
        for (const std::string& ev : events(e, port))
            if (ev.rfind("accept", 0) != 0 && ev.rfind("sent", 0) != 0 && ev != "closed")
                all += ev;
        return all;
    }
    size_t count(const Encoder& e, int port, const std::string& what)
    {
        size_t n = 0;
        for (const std::string& ev : events(e, port))
            n += ev.rfind(what, 0) == 0 ? 1 : 0;
        return n;
    }
    bool wait_count(const Encoder& e, int port, const std::string& what, size_t n)
    {
        return WaitFor([&] { return count(e, port, what) >= n; }, 20000);
    }
    bool wait_received(const Encoder& e, int port, const std::string& hexBytes)
    {
        return WaitFor([&] { return received(e, port) == hexBytes; }, 20000);
    }
    void control(const Encoder& e, const std::string& line)
    {
        int fd = open(root.path(("/" + e.name + ".ctl").c_str()).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string text = line + "\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    void open_port(PtyLink* line, const char* boxPath, MAIN_UART_S* port)
    {
        std::string why;
        ASSERT_TRUE(line->Open(root.dir(), boxPath, &why)) << why;
        MAIN_Hal_DefConifg(&g_stHal);
        ASSERT_EQ(MAIN_Uart_Init(port), 0);
    }
    // A guest in the box's namespace on the box's own `port`.
    int guest(int port)
    {
        int fd = -1;
        in_box([&] {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, "10.77.0.2", &to.sin_addr);
            if (!WaitFor([&] { return connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0; }, 10000)) {
                close(fd);
                fd = -1;
            }
        });
        return fd;
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }

    TestRunRoot root;
    std::unique_ptr<TestLan> lan;
    std::string box;
    Encoder a, b;
    PROTOCOL_CLIENT_S* client = nullptr;
    PROTOCOL_NET_CONF_S conf{};
};

} // namespace

// Serial bytes pass unchanged both ways; "UartLocal" runs exactly while
// there is no link; a new target closes the old link and connects to the
// new encoder; a target of no source leaves the link down.
TEST_F(Links, SerialBytesPassBothWaysAndFollowTheTarget)
{
    PtyLink user;
    open_port(&user, "/dev/ttyAMA1", &g_stUartUser);
    MAIN_StrCopy(g_stConfigAttr.stSerialMatrix.id, "5");
    g_stConfigAttr.stMisc.serialfixsource = 1;
    s_streamUp = 0; // a fixed source does not wait for the stream
    in_box([&] { ASSERT_EQ(MAIN_UartTcpClient_start(&g_stUartUser.s32uartFd, no_receiver, MAIN_Uart_Restart), 0); });
    ASSERT_TRUE(wait_count(a, 7888, "accept", 1)) << log();
    ASSERT_TRUE(WaitFor([] { return g_bUartLocalRun.load() == 0; }, 10000));

    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    ASSERT_TRUE(user.Write(bytes(all)));
    EXPECT_TRUE(wait_received(a, 7888, hex(all))) << received(a, 7888);
    control(a, "send 7888 " + hex(all));
    EXPECT_EQ(user.Read(256, 10000), bytes(all));

    EXPECT_EQ(MAIN_SerialTarget_Set("6"), 0);
    ASSERT_TRUE(wait_count(b, 7888, "accept", 1)) << log();
    EXPECT_TRUE(wait_count(a, 7888, "closed", 1));
    ASSERT_TRUE(user.Write(bytes("to b")));
    EXPECT_TRUE(wait_received(b, 7888, hex("to b")));
    EXPECT_EQ(received(a, 7888), hex(all)) << "nothing more to the old encoder";

    EXPECT_EQ(MAIN_SerialTarget_Set("0"), 0);
    EXPECT_TRUE(wait_count(b, 7888, "closed", 1));
    EXPECT_TRUE(WaitFor([] { return g_bUartLocalRun.load() == 1; }, 10000)) << "the local reader runs again";
}

// Without a source "UsbLocal" takes the keys to the hot-key filter and
// nothing is sent; with one, key events become 16-byte 0xFEFE frames on the
// KVM link of a source that follows the video; an LED frame of the encoder
// sets the local keyboard LEDs; unplugging the keyboard sends one keyboard
// and one button release.
TEST_F(Links, KeyEventsBecomeFramesAndTheHostSetsTheLeds)
{
    ASSERT_EQ(mkdir(root.path("/dev/input").c_str(), 0755) == 0 || errno == EEXIST, true);
    ASSERT_EQ(mkfifo(root.path("/dev/input/event0").c_str(), 0644), 0);
    // Read and write, so that opening never waits; closing it unplugs.
    int keyboard = open(root.path("/dev/input/event0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(keyboard, 0);
    MAIN_StrCopy(g_stConfigAttr.stUsbMatrix.id, "0");
    g_stConfigAttr.stMisc.usbfixsource = 0;
    s_streamUp = 1;
    g_stKvmClient.pfnFilter = count_filter;
    s_filtered = 0;
    ASSERT_EQ(MAIN_UsbNetSend_start(), 0);
    in_box([&] { ASSERT_EQ(MAIN_KvmTcpClient_start(), 0); });

    // No source: the local reader takes the keys to the hot-key filter.
    ASSERT_TRUE(WaitFor([] { return g_bUsbLocalRun.load() == 1; }, 10000));
    input_event ev{};
    ev.type = EV_KEY;
    ev.code = KEY_B;
    ev.value = 1;
    ASSERT_EQ(write(keyboard, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    ev.value = 0;
    ASSERT_EQ(write(keyboard, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    EXPECT_TRUE(WaitFor([] { return s_filtered.load() == 2; }, 10000));

    EXPECT_EQ(MAIN_UsbTarget_Set("5"), 0);
    ASSERT_TRUE(wait_count(a, 7890, "accept", 1)) << log();
    ASSERT_TRUE(WaitFor([] { return g_bUsbLocalRun.load() == 0; }, 10000));
    ev.code = KEY_A;
    ev.value = 1;
    ASSERT_EQ(write(keyboard, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    // 00 00 FE FE, length 16, then the report: 'A' (usage 4) in the first slot.
    const std::string press = "0000fefe1000" "0000040000000000" "4b02";
    EXPECT_TRUE(wait_received(a, 7890, press)) << received(a, 7890);

    control(a, "send 7890 0000fefe070002");
    EXPECT_TRUE(WaitFor([&] { return root.read("/.host/keyboard_leds").find("leds=4") != std::string::npos; },
                        10000))
        << root.read("/.host/keyboard_leds");

    close(keyboard);
    const std::string releases = "0000fefe1000" "0000000000000000" "4b00"
                                 "0000fefe1000" "0000000000000000" "4200";
    EXPECT_EQ(s_filtered.load(), 3) << "every report passes the filter";
    EXPECT_TRUE(wait_received(a, 7890, press + releases)) << received(a, 7890);
}

// MCU IR packets go to the encoder unchanged, the encoder's IR reaches the
// MCU port.
TEST_F(Links, IrPacketsPassBothWays)
{
    PtyLink mcu;
    open_port(&mcu, "/dev/ttyAMA2", &g_stUartMcu);
    MAIN_StrCopy(g_stConfigAttr.stIrMatrix.id, "5");
    g_stConfigAttr.stMisc.irfixsource = 1;
    in_box([&] { ASSERT_EQ(MAIN_IrTcpClient_start(&g_stUartMcu.s32uartFd), 0); });
    ASSERT_TRUE(wait_count(a, 7889, "accept", 1)) << log();

    // Two packets and the head of a third, which waits for its rest.
    const std::string packet = std::string("\x00\x00\xff\xff\x0e\x00\x26\x00\x01\x00\x10\x00\x20\x00", 14);
    ASSERT_TRUE(mcu.Write(bytes(packet + packet + packet.substr(0, 5))));
    EXPECT_TRUE(wait_received(a, 7889, hex(packet + packet))) << received(a, 7889);
    ASSERT_TRUE(mcu.Write(bytes(packet.substr(5) + "x")));
    EXPECT_TRUE(wait_received(a, 7889, hex(packet + packet + packet))) << received(a, 7889);

    control(a, "send 7889 " + hex(packet));
    EXPECT_EQ(mcu.Read(packet.size(), 10000), bytes(packet));

    // While an IR guest is connected the encoder's IR is dropped.
    in_box([&] { ASSERT_EQ(MAIN_IrGuestTcpServer_Start(&g_stUartMcu.s32uartFd), 0); });
    int g = guest(SOIP2_GUEST_IR_PORT);
    ASSERT_GE(g, 0);
    ASSERT_TRUE(WaitFor([] { return g_bIrGuestMode.load() == 1; }, 10000));
    std::string dropped = packet;
    dropped[10] = 'D';
    control(a, "send 7889 " + hex(dropped));
    ASSERT_TRUE(wait_count(a, 7889, "sent 1", 2));
    EXPECT_TRUE(mcu.Read(packet.size(), 500).empty()) << "nothing reaches the MCU while the guest is there";
    close(g);
    ASSERT_TRUE(WaitFor([] { return g_bIrGuestMode.load() == 0; }, 10000));
    std::string after = packet;
    after[10] = 'A';
    control(a, "send 7889 " + hex(after));
    EXPECT_EQ(mcu.Read(packet.size(), 10000), bytes(after));
    MAIN_Soip2Guest_Stop(&g_stIrGuest);
}

// A guest on 6752 holds the user port both ways while the link idles; once
// it leaves, the link goes on with what the encoder sent meanwhile.
TEST_F(Links, ASerialGuestHoldsThePortWhileTheLinkWaits)
{
    PtyLink user;
    open_port(&user, "/dev/ttyAMA1", &g_stUartUser);
    MAIN_StrCopy(g_stConfigAttr.stSerialMatrix.id, "5");
    g_stConfigAttr.stMisc.serialfixsource = 1;
    in_box([&] {
        ASSERT_EQ(MAIN_UartGuestTcpServer_Start(&g_stUartUser.s32uartFd, no_receiver, MAIN_Uart_Restart), 0);
        ASSERT_EQ(MAIN_UartTcpClient_start(&g_stUartUser.s32uartFd, no_receiver, MAIN_Uart_Restart), 0);
    });
    ASSERT_TRUE(wait_count(a, 7888, "accept", 1)) << log();

    int g = guest(SOIP2_GUEST_UART_PORT);
    ASSERT_GE(g, 0);
    ASSERT_TRUE(WaitFor([] { return g_bUartGuest.load() == 1 && MAIN_UartShare_GuestMayRead(); }, 10000));
    ASSERT_TRUE(user.Write(bytes("to the guest")));
    EXPECT_EQ(TcpRead(g, 12, 10000), "to the guest");
    ASSERT_EQ(send(g, "from the guest", 14, MSG_NOSIGNAL), 14);
    EXPECT_EQ(user.Read(14, 10000), bytes("from the guest"));
    control(a, "send 7888 " + hex("meanwhile"));

    close(g);
    EXPECT_EQ(user.Read(9, 10000), bytes("meanwhile"));
    ASSERT_TRUE(user.Write(bytes("after")));
    EXPECT_TRUE(wait_received(a, 7888, hex("after"))) << "nothing of the guest's time went to the encoder";
    MAIN_Soip2Guest_Stop(&g_stUartGuest);
}

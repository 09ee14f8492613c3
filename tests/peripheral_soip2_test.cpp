// The connect and write-all routines of the TCP client links over loopback
// sockets and a pipe.
#include "core/main_log.h"
#include "peripheral/kvm.h"
#include "peripheral/soip2.h"
#include "peripheral/soip2_frame.h"
#include "peripheral/soip2_internal.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/test_lan.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A loopback port that refuses connections: bound, never listening.
uint16_t refusing_port(int* pFd)
{
    *pFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(*pFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(*pFd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

TEST(Soip2Transport, ConnectReportsWhyItFailed)
{
    TestRunRoot root;
    g_s32DebugMode = 1;
    int hold = -1;
    uint16_t port = refusing_port(&hold);
    EXPECT_EQ(connect_to_host("127.0.0.1", port), -ECONNREFUSED);
    close(hold);
    EXPECT_NE(root.read("/tmp/debug_main.txt").find("hostip 127.0.0.1 port " + std::to_string(port) + "\n"),
              std::string::npos);

    // Connected: non-blocking, no delay, a dead peer found after 5 + 5 s.
    TcpListener listener;
    std::string why;
    ASSERT_TRUE(listener.Listen("127.0.0.1", 0, &why)) << why;
    int fd = connect_to_host("127.0.0.1", listener.port());
    ASSERT_GE(fd, 0);
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    for (auto opt : {std::make_pair(int{IPPROTO_TCP}, TCP_NODELAY), std::make_pair(SOL_SOCKET, SO_KEEPALIVE)}) {
        ASSERT_EQ(getsockopt(fd, opt.first, opt.second, &v, &len), 0);
        EXPECT_NE(v, 0) << opt.second;
    }
    for (auto opt :
         {std::make_pair(TCP_KEEPIDLE, 5), std::make_pair(TCP_KEEPINTVL, 5), std::make_pair(TCP_KEEPCNT, 1)}) {
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, opt.first, &v, &len), 0);
        EXPECT_EQ(v, opt.second) << opt.first;
    }
    close(fd);
}

TEST(Soip2Transport, WritesEverythingOrFailsWithoutSignal)
{
    TestRunRoot root;
    signal(SIGPIPE, SIG_DFL);
    // Not a socket (a serial port, here a pipe): written all the same.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    const uint8_t text[] = "0123456789";
    EXPECT_EQ(write_timedwait(p[1], text, 0), 0);
    EXPECT_EQ(Tcp_Send(p[1], text, 10), 10);
    char got[16] = {0};
    EXPECT_EQ(read(p[0], got, sizeof got), 10);
    EXPECT_STREQ(got, "0123456789");
    close(p[0]);
    close(p[1]);

    // A peer that has gone: an error, not the end of the process.
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    close(s[1]);
    EXPECT_EQ(Tcp_Send(s[0], text, 10), -1);
    close(s[0]);

    // A peer that never reads: the writability wait runs out (on a
    // non-blocking socket, as connect_to_host leaves it).
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, s), 0);
    std::vector<uint8_t> big(8 << 20, 'x');
    EXPECT_EQ(Tcp_Send(s[0], big.data(), static_cast<int>(big.size())), -1);
    close(s[0]);
    close(s[1]);
}

namespace {

// A frame of `marker` holding `payload`.
std::string frame(uint16_t marker, const std::string& payload)
{
    const size_t len = payload.size() + SOIP2_FRAME_HEAD_LEN;
    std::string f = {0, 0, static_cast<char>(marker & 0xff), static_cast<char>(marker >> 8),
                     static_cast<char>(len & 0xff), static_cast<char>(len >> 8)};
    return f + payload;
}

// A reassembler of `cap` bytes fed `bytes` in pieces of `piece`: the frames
// it found.
struct Reasm {
    std::vector<std::string> frames;
    uint64_t skipped = 0;
};
Reasm reassemble(uint16_t marker, int32_t minLen, int32_t cap, const std::string& bytes, size_t piece)
{
    std::vector<uint8_t> buf(static_cast<size_t>(cap));
    SOIP2_REASM_S r{};
    SOIP2_Reasm_Init(&r, buf.data(), cap, marker, minLen);
    Reasm out;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        SOIP2_Reasm_Feed(
            &r, reinterpret_cast<const uint8_t*>(bytes.data()) + at, static_cast<int32_t>(n),
            [](void* user, const uint8_t* f, int32_t len) {
                static_cast<Reasm*>(user)->frames.emplace_back(reinterpret_cast<const char*>(f),
                                                               static_cast<size_t>(len));
            },
            &out);
    }
    out.skipped = r.u64Skipped;
    return out;
}

} // namespace

// Frames come out whole however the bytes are cut; garbage, other markers
// and lengths the buffer could never hold are skipped byte by byte, counted,
// and never stall the reader.
TEST(Soip2Frame, ReassemblyIsBoundedAndResynchronises)
{
    const std::string a = frame(SOIP2_MARKER_FEFE, "abcd");
    const std::string b = frame(SOIP2_MARKER_FEFE, std::string(122, 'b')); // exactly 128
    const std::string tail = "z";                                          // lets a last short frame be looked at
    for (size_t piece : {size_t{1}, size_t{7}, size_t{128}, size_t{1000}}) {
        Reasm r = reassemble(SOIP2_MARKER_FEFE, SOIP2_FEFE_MIN_LEN, SOIP2_KVM_REASM_LEN, a + b + a + tail, piece);
        ASSERT_EQ(r.frames.size(), 3u) << piece;
        EXPECT_EQ(r.frames[1], b) << "a frame as long as the buffer";
        EXPECT_EQ(r.skipped, 0u);
    }

    const std::string tooLong = frame(SOIP2_MARKER_FEFE, std::string(200, 'x')); // above 128
    const struct {
        const char* what;
        std::string bytes;
        size_t frames;
        uint64_t skipped;
    } cases[] = {
        {"garbage first", "garbage" + a + tail, 1, 7},
        {"another marker", frame(SOIP2_MARKER_FFFF, "abcd") + a + tail, 1, 10},
        {"a length below the header", std::string("\0\0\xfe\xfe\x03\0", 6) + a + tail, 1, 6},
        {"a length the buffer cannot hold", tooLong.substr(0, 6) + a + tail, 1, 6},
        {"much more garbage than the buffer", std::string(1000, '\xfe') + a + tail, 1, 1000},
        {"a minimum-size frame alone waits", frame(SOIP2_MARKER_FEFE, ""), 0, 0},
    };
    for (const auto& c : cases) {
        Reasm r = reassemble(SOIP2_MARKER_FEFE, SOIP2_FEFE_MIN_LEN, SOIP2_KVM_REASM_LEN, c.bytes, 5);
        EXPECT_EQ(r.frames.size(), c.frames) << c.what;
        EXPECT_EQ(r.skipped, c.skipped) << c.what;
        if (c.frames == 1) {
            EXPECT_EQ(r.frames[0], a) << c.what;
        }
    }

    // An over-long frame's payload may hold a real frame: it is found once
    // the bad header is passed.
    Reasm r = reassemble(SOIP2_MARKER_FEFE, SOIP2_FEFE_MIN_LEN, SOIP2_KVM_REASM_LEN,
                         frame(SOIP2_MARKER_FEFE, std::string(150, 'x') + a) + tail, 64);
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0], a);
}

namespace {

// The KVM link as a socket pair: the box's end and the encoder's.
struct KvmLink {
    int box = -1;
    int encoder = -1;
    KvmLink()
    {
        int s[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
        box = s[0];
        encoder = s[1];
    }
    ~KvmLink()
    {
        close(box);
        close(encoder);
    }
    // What one read of the encoder's end takes.
    std::string read_once() const
    {
        char buf[4096];
        pollfd p{encoder, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return "";
        ssize_t n = read(encoder, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }
};

void queue(int sock, int n, uint8_t first = 0)
{
    for (int i = 0; i < n; ++i) {
        uint8_t report[KVM_REPORT_LEN] = {0, 0, static_cast<uint8_t>(first + i), 0, 0, 0, 0, 0, 'K', 0};
        ASSERT_EQ(USB_SendList(sock, report, KVM_REPORT_LEN), 0);
    }
}

} // namespace

// Frames go to the link they were made for, up to 20 in one write; frames
// of an ended link never reach a socket, even one with the same number; the
// list is bounded.
TEST(Soip2SendList, BatchesGoWholeToTheirOwnLink)
{
    TestRunRoot root;
    KvmLink link;
    uint8_t report[KVM_REPORT_LEN] = {0};
    EXPECT_EQ(USB_SendList(link.box, report, KVM_REPORT_LEN), -1) << "no link is up";

    MAIN_UsbNetSend_LinkUp(link.box);
    EXPECT_EQ(USB_SendList(link.box + 100, report, KVM_REPORT_LEN), -1) << "not the link";
    queue(link.box, 10);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 10);
    const std::string ten = link.read_once();
    ASSERT_EQ(ten.size(), 160u) << "10 frames in one write";
    EXPECT_EQ(ten.substr(0, 6), std::string("\0\0\xfe\xfe\x10\0", 6));
    EXPECT_EQ(ten[16 + 6 + 2], 1) << "in the order queued";

    queue(link.box, 25);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 20);
    EXPECT_EQ(link.read_once().size(), 320u);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 5);
    EXPECT_EQ(link.read_once().size(), 80u);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 0);

    // The link ends with frames queued; a new link on the same descriptor
    // number gets none of them.
    queue(link.box, 3);
    const uint64_t dropped = MAIN_UsbNetSend_Dropped();
    MAIN_UsbNetSend_LinkDown();
    EXPECT_EQ(MAIN_UsbNetSend_Dropped(), dropped + 3);
    MAIN_UsbNetSend_LinkUp(link.box);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 0);
    EXPECT_EQ(link.read_once(), "");

    // Bounded: the oldest frames go.
    queue(link.box, USB_SEND_LIST_MAX + 4);
    EXPECT_EQ(MAIN_UsbNetSend_Dropped(), dropped + 7);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 20);
    const std::string first = link.read_once();
    ASSERT_EQ(first.size(), 320u);
    EXPECT_EQ(static_cast<uint8_t>(first[6 + 2]), 4) << "the four oldest were dropped";
    MAIN_UsbNetSend_LinkDown();
}

namespace {

// Whether a thread of this process has the name.
bool own_thread(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    bool found = false;
    for (dirent* e = dir ? readdir(dir) : nullptr; e != nullptr && !found; e = readdir(dir))
        found =
            e->d_name[0] != '.' && ReadFileText(std::string("/proc/self/task/") + e->d_name + "/comm") == name + "\n";
    if (dir != nullptr)
        closedir(dir);
    return found;
}

// Whether the named thread is gone. A joined thread can still be listed a
// moment after its join returns (its exit wakes the joiner before the
// kernel lets go of it; under the emulator longer), so this waits for it.
bool thread_gone(const std::string& name)
{
    return WaitFor([&] { return !own_thread(name); }, 5000);
}

} // namespace

// The send record undone: the thread ends and the frames still queued are
// gone; a record never started is left as it is, and a later start begins
// afresh.
TEST(Soip2SendList, DeinitEndsTheThreadAndEmptiesTheList)
{
    TestRunRoot root;
    KvmLink link;
    MAIN_UsbNetSend_LinkUp(link.box);
    queue(link.box, 2);
    EXPECT_EQ(MAIN_UsbNetSend_Deinit(), 0);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 2) << "never started: the list is kept";
    EXPECT_EQ(link.read_once().size(), 32u);

    ASSERT_EQ(MAIN_UsbNetSend_start(), 0);
    EXPECT_TRUE(WaitFor([] { return own_thread("UsbNetSend"); }, 5000));
    ASSERT_EQ(MAIN_UsbNetSend_Stop(), 0);
    EXPECT_TRUE(thread_gone("UsbNetSend"));
    queue(link.box, 3);
    const uint64_t dropped = MAIN_UsbNetSend_Dropped();
    EXPECT_EQ(MAIN_UsbNetSend_Deinit(), 0);
    EXPECT_EQ(MAIN_UsbNetSend_Pass(), 0) << "the list is empty";
    EXPECT_EQ(link.read_once(), "");
    EXPECT_EQ(MAIN_UsbNetSend_Dropped(), dropped) << "emptied, not counted as dropped";

    ASSERT_EQ(MAIN_UsbNetSend_start(), 0);
    EXPECT_TRUE(WaitFor([] { return own_thread("UsbNetSend"); }, 5000)) << "started again";
    queue(link.box, 1);
    std::string sent;
    EXPECT_TRUE(WaitFor([&] { return !(sent = link.read_once()).empty(); }, 5000)) << "the thread sends";
    EXPECT_EQ(sent.size(), 16u);
    EXPECT_EQ(MAIN_UsbNetSend_Deinit(), 0);
    EXPECT_TRUE(thread_gone("UsbNetSend")) << "ended";
    EXPECT_EQ(MAIN_UsbNetSend_Deinit(), 0) << "a second time: nothing";
    MAIN_UsbNetSend_LinkDown();
}

// What connect_to_host says of each failure: a text that is no address, a
// refusal, no answer within 2 s (a host of the LAN that is not there).
TEST(Soip2Transport, ConnectFailuresTable)
{
    std::string why;
    if (!TestLan::Available(&why))
        GTEST_SKIP() << "no test LAN: " << why;
    TestRunRoot root;
    TestLan lan;
    const std::string box = lan.AddHost("box", "10.77.0.2/24");
    ASSERT_FALSE(box.empty());
    ASSERT_TRUE(lan.RunIn(box, [] {
        EXPECT_EQ(connect_to_host("not-an-address", 7888), -1);
        EXPECT_EQ(connect_to_host("10.77.0.2", 7888), -ECONNREFUSED);
        EXPECT_EQ(connect_to_host("10.77.0.99", 7888), -2);
    }));
}

// Serial data in log lines: its length and at most the first 16 bytes.
TEST(Soip2Log, SerialDataShowsItsLengthAndAtMostSixteenBytes)
{
    std::vector<uint8_t> data(2048);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    const struct {
        int32_t len;
        const char* text;
    } cases[] = {
        {0, "0 bytes:"},
        {3, "3 bytes: 00 01 02"},
        {16, "16 bytes: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
        {2048, "2048 bytes: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ..."},
    };
    for (const auto& c : cases) {
        char text[SOIP2_HEX_TEXT_LEN];
        MAIN_Soip2_HexText(data.data(), c.len, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

// "UartLocal" on a port it cannot read from: a descriptor at its end (a
// stand-in that has ended; a UART never reads 0 bytes), a port that is not
// open (-1) and a field that was never filled (0, the process's standard
// input, which is never a port). Each pass waits its second instead of going
// round at once, and nothing reads standard input.
TEST(Soip2Local, AnEndedOrMissingPortIsWaitedOn)
{
    TestRunRoot root;
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    close(p[1]); // the read end is at its end now
    SOIP2_CLIENT_S client{};
    client.s32Type = SOIP2_TYPE_UART;
    client.pfnLocalData.pfnUart = [](uint8_t*, int32_t, int32_t) -> int { return 0; };
    for (int32_t field : {p[0], -1, 0}) {
        SCOPED_TRACE(field);
        client.ps32LocalFd = &field;
        int passes = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
        while (std::chrono::steady_clock::now() < end && passes < 100) {
            soip2_Uart_Local_Process(&client);
            ++passes;
        }
        EXPECT_LE(passes, 2);
    }
    MAIN_UartShare_ClientAway();
    close(p[0]);
}

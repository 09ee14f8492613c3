// The TCP server library: its message reader over split and bad input, and
// the single server over real sockets on the loopback of a namespace of the
// test's own (clients from 127.0.0.1 and 127.0.0.2 are two addresses).
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "peripheral/tcp_server.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string message(uint8_t type, const std::string& payload, uint32_t len)
{
    std::string m = {'$', static_cast<char>(type), static_cast<char>(len & 0xff), static_cast<char>(len >> 8)};
    return m + payload;
}
std::string message(uint8_t type, const std::string& payload)
{
    return message(type, payload, static_cast<uint32_t>(payload.size()));
}

// Feeds `bytes` to a reader in pieces of `piece` bytes; the messages read and
// the result that ended the feed.
struct Fed {
    std::vector<std::string> messages;
    TCPSRV_READ_E last = TCPSRV_READ_MORE;
};
Fed feed(const std::string& bytes, size_t piece)
{
    auto reader = std::make_unique<TCPSRV_READER_S>();
    Fed fed;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        auto left = static_cast<int32_t>(std::min(piece, bytes.size() - at));
        while (left > 0) {
            int32_t used = 0;
            fed.last = TcpServer_ReadMessage(reader.get(), p, left, &used);
            p += used;
            left -= used;
            if (fed.last == TCPSRV_READ_MESSAGE)
                fed.messages.push_back(std::to_string(reader->u8Type) + ":" +
                                       std::string(reinterpret_cast<char*>(reader->au8Payload),
                                                   static_cast<size_t>(reader->s32Len)));
            if (fed.last == TCPSRV_READ_BAD_HEAD || fed.last == TCPSRV_READ_TOO_LONG)
                return fed;
        }
    }
    return fed;
}

} // namespace

// Any segmentation gives the same messages; a refused header stops the
// reader for good, whatever follows.
TEST(TcpServerReader, MessagesSurviveAnySegmentationAndBadHeadersStopTheReader)
{
    const std::string big(4096, 'b');
    const std::string stream = message(1, "hello") + message(2, "") + message(3, big) + message(4, "x");
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{4099}, stream.size()}) {
        Fed fed = feed(stream, piece);
        ASSERT_EQ(fed.messages.size(), 4u) << "piece " << piece;
        EXPECT_EQ(fed.messages[0], "1:hello");
        EXPECT_EQ(fed.messages[1], "2:") << "a length of 0 is an empty message";
        EXPECT_EQ(fed.messages[2], "3:" + big);
        EXPECT_EQ(fed.messages[3], "4:x");
    }

    const struct {
        const char* what;
        std::string bytes;
        TCPSRV_READ_E result;
        size_t messages;
    } cases[] = {
        {"no '$'", "#\x01\x01\x00z", TCPSRV_READ_BAD_HEAD, 0},
        {"no '$' after a message", message(1, "ok") + "x" + message(1, "lost"), TCPSRV_READ_BAD_HEAD, 1},
        {"4097 bytes", message(1, std::string(4097, 'a')), TCPSRV_READ_TOO_LONG, 0},
        {"the longest length", message(1, "", 0xffff), TCPSRV_READ_TOO_LONG, 0},
        {"a header cut short", "$\x01\x05", TCPSRV_READ_MORE, 0},
    };
    for (const auto& c : cases) {
        Fed fed = feed(c.bytes, 1);
        EXPECT_EQ(fed.last, c.result) << c.what;
        EXPECT_EQ(fed.messages.size(), c.messages) << c.what;
    }

    auto reader = std::make_unique<TCPSRV_READER_S>();
    int32_t used = -1;
    const uint8_t bad[] = {'!', 1, 0, 0};
    EXPECT_EQ(TcpServer_ReadMessage(reader.get(), bad, 4, &used), TCPSRV_READ_BAD_HEAD);
    EXPECT_EQ(used, 1);
    const std::string good = message(1, "a");
    EXPECT_EQ(TcpServer_ReadMessage(reader.get(), reinterpret_cast<const uint8_t*>(good.data()), 5, &used),
              TCPSRV_READ_BAD_HEAD)
        << "nothing more is taken";
    EXPECT_EQ(used, 0);
    TcpServer_ReaderReset(reader.get());
    EXPECT_EQ(TcpServer_ReadMessage(reader.get(), reinterpret_cast<const uint8_t*>(good.data()), 5, &used),
              TCPSRV_READ_MESSAGE);
}

namespace {

// What the server's callback saw, and a wait for it.
struct Seen {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> messages;

    bool wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};
Seen* s_seen = nullptr;

// Records each message and answers with its type and length, so the client
// knows it arrived whole.
int echo(int32_t fd, uint8_t type, uint8_t* data, int32_t len)
{
    {
        std::lock_guard<std::mutex> lock(s_seen->mutex);
        s_seen->messages.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    }
    s_seen->cv.notify_all();
    const std::string answer = std::to_string(type) + "/" + std::to_string(len) + ";";
    do_send_out(fd, reinterpret_cast<const uint8_t*>(answer.data()), static_cast<int32_t>(answer.size()));
    return 0;
}

class TcpServerLib : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        s_seen = &seen;
        ASSERT_EQ(TcpServer_Init(), 0);
        ASSERT_EQ(TcpServer_RegisterProc(echo), 0);
        ASSERT_EQ(TcpServer_Start(0), 0);
        for (int i = 0; i < 1000 && TcpServer_Port() == 0; ++i)
            usleep(10 * 1000);
        port = static_cast<uint16_t>(TcpServer_Port());
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        TcpServer_Stop();
        TcpServer_Deinit();
        s_seen = nullptr;
        LoopbackLanInProcessTest::TearDown();
    }

    // A client from `from` (a loopback address), connected.
    int client(const char* from = "127.0.0.1")
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return -1;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static bool put(int fd, const std::string& bytes)
    {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }

    TestRunRoot root;
    Seen seen;
    uint16_t port = 0;
};

} // namespace

TEST_F(TcpServerLib, DeliversWholeMessagesHoweverTheyArrive)
{
    int fd = client();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(put(fd, message(7, std::string(4096, 'm'))));
    EXPECT_EQ(TcpRead(fd, 7, 10000), "7/4096;");
    ASSERT_TRUE(put(fd, message(9, "")));
    EXPECT_EQ(TcpRead(fd, 4, 10000), "9/0;") << "an empty message";

    // A message in three writes, the header itself split: assembled, and the
    // payload is never taken for headers.
    const std::string split = message(5, "$\x01\x02\x03 payload that looks like headers");
    ASSERT_TRUE(put(fd, split.substr(0, 2)));
    ASSERT_TRUE(put(fd, split.substr(2, 10)));
    ASSERT_TRUE(put(fd, split.substr(12)));
    EXPECT_EQ(TcpRead(fd, 5, 10000), "5/" + std::to_string(split.size() - 4) + ";");
    ASSERT_TRUE(seen.wait(3));
    EXPECT_EQ(seen.messages[2], split.substr(4));
    close(fd);
}

// Bad input closes only its own connection; a client from the same address
// replaces the one before it.
TEST_F(TcpServerLib, BadInputClosesOnlyItsConnection)
{
    g_s32DebugMode = 1;
    int other = client("127.0.0.2");
    ASSERT_GE(other, 0);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"4097 bytes", message(1, std::string(4097, 'a'))},
        {"no '$'", "GET / HTTP/1.0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        int fd = client();
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(put(fd, c.bytes)) << c.what;
        EXPECT_TRUE(TcpPeerClosed(fd, 10000)) << c.what;
        close(fd);
        ASSERT_TRUE(put(other, message(2, ""))) << c.what;
        EXPECT_EQ(TcpRead(other, 4, 10000), "2/0;") << c.what;
    }
    EXPECT_EQ(seen.count(), 2u) << "nothing of the bad connections was delivered";

    // A message that stops half-way for more than a second.
    int slow = client();
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(put(slow, message(1, "abcdef").substr(0, 6)));
    EXPECT_TRUE(TcpPeerClosed(slow, 10000));
    close(slow);

    // The same address again: the first connection goes.
    int first = client();
    ASSERT_GE(first, 0);
    ASSERT_TRUE(put(first, message(3, "1")));
    EXPECT_EQ(TcpRead(first, 4, 10000), "3/1;");
    int second = client();
    ASSERT_GE(second, 0);
    ASSERT_TRUE(put(second, message(4, "2")));
    EXPECT_EQ(TcpRead(second, 4, 10000), "4/1;");
    EXPECT_TRUE(TcpPeerClosed(first, 10000));
    ASSERT_TRUE(put(other, message(6, "")));
    EXPECT_EQ(TcpRead(other, 4, 10000), "6/0;") << "the other address keeps its connection";
    close(first);
    close(second);
    close(other);
}

// The listener is the box's: no second socket binds beside it, and a start
// while the server runs starts nothing.
TEST_F(TcpServerLib, ListensAloneOnTheBoxAddress)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_NE(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(fd);
    EXPECT_EQ(TcpServer_Start(0), 0);
    EXPECT_EQ(TcpServer_Port(), port);

    // Stopped and started again: the port is free for it.
    EXPECT_EQ(TcpServer_Stop(), 0);
    EXPECT_EQ(TcpServer_Port(), 0);
    ASSERT_EQ(TcpServer_Start(port), 0);
    for (int i = 0; i < 1000 && TcpServer_Port() == 0; ++i)
        usleep(10 * 1000);
    int c = client();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(put(c, message(1, "again")));
    EXPECT_EQ(TcpRead(c, 4, 10000), "1/5;");
    close(c);
}

// The "_2" routines of a server that keeps its own set: a descriptor beyond
// the peer table is closed at once, a failed write closes its connection.
TEST_F(TcpServerLib, OwnSetRoutinesKeepThePeerTable)
{
    int listener = host_start_listen(0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const uint16_t own = ntohs(a.sin_port);
    auto connect_own = [&](const char* from) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, from, &b.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
        b.sin_port = htons(own);
        inet_pton(AF_INET, "127.0.0.1", &b.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
        return fd;
    };
    TCPSRV_SET_S set{};
    std::vector<uint32_t> peers(TCPSRV_FDS_MAX, 0);
    int32_t maxFd = listener;

    int c1 = connect_own("127.0.0.3");
    int s1 = new_connection_2(listener, &maxFd, &set, peers.data());
    ASSERT_GE(s1, 0);
    TCPSRV_SetAdd(&set, s1);
    maxFd = std::max(maxFd, s1);
    EXPECT_EQ(peers[static_cast<size_t>(s1)], inet_addr("127.0.0.3"));
    const uint8_t hi[] = "hi";
    EXPECT_EQ(do_send_out_2(2, hi, s1, &maxFd, &set, peers.data()), 1);
    EXPECT_EQ(TcpRead(c1, 2, 10000), "hi");

    // A new connection from the same address closes the old one.
    int c2 = connect_own("127.0.0.3");
    int s2 = new_connection_2(listener, &maxFd, &set, peers.data());
    ASSERT_GE(s2, 0);
    EXPECT_FALSE(TCPSRV_SetHas(&set, s1));
    EXPECT_TRUE(TcpPeerClosed(c1, 10000));

    // The peer went: the write fails and the connection is taken out.
    TCPSRV_SetAdd(&set, s2);
    maxFd = std::max(maxFd, s2);
    close(c2);
    std::vector<uint8_t> big(1 << 20, 'x');
    int written = 1;
    for (int i = 0; i < 5 && written == 1; ++i)
        written = do_send_out_2(static_cast<int32_t>(big.size()), big.data(), s2, &maxFd, &set, peers.data());
    EXPECT_EQ(written, 0);
    EXPECT_FALSE(TCPSRV_SetHas(&set, s2));
    EXPECT_EQ(peers[static_cast<size_t>(s2)], 0u);

    // A descriptor of 1024 or more cannot be kept: closed at once.
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit more = old;
    more.rlim_cur = std::max<rlim_t>(old.rlim_cur, std::min<rlim_t>(old.rlim_max, 2048));
    setrlimit(RLIMIT_NOFILE, &more);
    int c3 = connect_own("127.0.0.4");
    std::vector<int> fillers;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
        fillers.push_back(fd);
        if (fd >= TCPSRV_FDS_MAX - 1)
            break;
    }
    if (!fillers.empty() && fillers.back() == TCPSRV_FDS_MAX - 1 && more.rlim_cur > TCPSRV_FDS_MAX + 8) {
        EXPECT_EQ(new_connection_2(listener, &maxFd, &set, peers.data()), -1);
        EXPECT_TRUE(TcpPeerClosed(c3, 10000));
    }
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    close(c3);
    close(listener);

    EXPECT_FALSE(TCPSRV_SetAdd(&set, TCPSRV_FDS_MAX));
    EXPECT_FALSE(TCPSRV_SetHas(&set, -1));
}

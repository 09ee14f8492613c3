// The connect and write-all routines of the TCP client links over loopback
// sockets and a pipe.
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

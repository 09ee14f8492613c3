// The web server in a namespace of its own with real clients: curl, openssl
// s_client and plain sockets. Deadlines run on the server's manual clock,
// which the test moves; nothing here waits for a fixed time.
#include "platform/host_root.h"
#include "web/web_bridge.h"
#include "web/webserver_start.h"
#include "webserver/dispatch.h"
#include "webserver/listing_cgi.h"
#include "webserver/tls_adapter.h"
#include "webserver/webd.h"

#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tls_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint16_t kPort = 80;
constexpr int kWaitMs = 20000;

class WebServer : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        WEBD_TestUseManualClock(true);
    }
    void TearDown() override
    {
        Webserver_stop();
        WEBD_TestUseManualClock(false);
        LoopbackLanInProcessTest::TearDown();
    }

    void start(int https = 0)
    {
        httpsOn = https;
        ASSERT_EQ(Webserver_Start("", kPort, &httpsOn), 0);
    }
    // Starts the server with a table of 30 slots (the descriptor count less
    // 10, at the server's start).
    void start_with_30_slots()
    {
        struct rlimit old {};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
        struct rlimit low = old;
        low.rlim_cur = 40;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        start();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    }
    // The test's certificate, its key encrypted with the key-file password.
    void install_certificate(const std::string& curve = "P-256")
    {
        const std::string dir = root.path("/mnt/mtd");
        std::string out;
        ASSERT_EQ(RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:" + curve,
                              "-nodes", "-keyout", dir + "/plain.pem", "-out", dir + "/cacert.pem", "-subj",
                              "/CN=webd-test-cert", "-days", "2"},
                             &out),
                  0)
            << out;
        ASSERT_EQ(RunProgram({"openssl", "ec", "-in", dir + "/plain.pem", "-aes256", "-passout",
                              std::string("pass:") + SSL_ADPT_KEY_PASSWORD, "-out", dir + "/privkey.pem"},
                             &out),
                  0)
            << out;
        unlink((dir + "/plain.pem").c_str());
    }
    int connect_to(uint16_t port = kPort) { return TcpConnectFrom("127.0.0.1", port, kWaitMs); }
    // Whether a single connect to `port` is refused now.
    static bool refused(uint16_t port)
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
        close(fd);
        return r;
    }
    static bool put(int fd, const std::string& bytes)
    {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Everything the server sends until it closes.
    static std::string read_all(int fd) { return TcpRead(fd, 1 << 26, kWaitMs); }
    // Runs `argv` (curl, openssl) and returns its output; -1 in `rc` when it
    // failed to run.
    static std::string run(const std::vector<std::string>& argv, int* rc = nullptr)
    {
        std::string out;
        const int r = RunProgram(argv, &out, kWaitMs);
        if (rc != nullptr)
            *rc = r;
        return out;
    }
    bool wait_conns(int n)
    {
        return WaitFor([&] { return WEBD_TestConnCount() == n; }, kWaitMs);
    }
    // A TLS session from `from` that sends `bytes` after its handshake.
    static std::unique_ptr<TlsClient> tls_session(const char* from, const std::string& bytes)
    {
        auto c = std::make_unique<TlsClient>();
        if (!c->Connect(from, WEBD_HTTPS_PORT, kWaitMs) || !c->Write(bytes, kWaitMs))
            return nullptr;
        return c;
    }
    // The status of an HTTPS request from 127.0.0.3 ("000": closed at once).
    static std::string https_from_third_address()
    {
        return run({"curl", "-sk", "--interface", "127.0.0.3", "-o", "/dev/null", "-w", "%{http_code}",
                    "https://127.0.0.1/missing"});
    }

    TestRunRoot root;
    std::atomic<int32_t> httpsOn{0};
};

// Header lines of a response, without the Date and Last-Modified values.
std::vector<std::string> header_lines(const std::string& response)
{
    std::vector<std::string> lines;
    const size_t end = response.find("\r\n\r\n");
    size_t pos = 0;
    while (pos < end) {
        const size_t eol = response.find("\r\n", pos);
        std::string line = response.substr(pos, eol - pos);
        if (line.rfind("Date: ", 0) == 0 || line.rfind("Last-Modified: ", 0) == 0)
            line = line.substr(0, line.find(':') + 1);
        lines.push_back(line);
        pos = eol + 2;
    }
    return lines;
}

TEST_F(WebServer, AnswersCurlWithTheHeaderBlock)
{
    start();
    const std::string r = run({"curl", "-si", "--path-as-is", "http://127.0.0.1/a/../../b"});
    const std::string body = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_EQ(header_lines(r), (std::vector<std::string>{"HTTP/1.1 404 Not Found", "Server: webd/1.0",
                                                         "Content-Type: text/html; charset=UTF-8",
                                                         "Date:", "Last-Modified:", "Accept-Ranges: bytes",
                                                         "Connection: close", "Cache-Control: no-cache,no-store",
                                                         "Content-Length: " + std::to_string(body.size())}));
    EXPECT_NE(body.find("<title>404 Not Found</title>"), std::string::npos);
    EXPECT_NE(body.find("The requested URL '/a/../../b' was not found on this server."), std::string::npos);

    // The error page of the served tree replaces the built-in one.
    root.write("/mnt/mtd/errors/err404.html", "<p>not here</p>\n");
    EXPECT_EQ(run({"curl", "-s", "http://127.0.0.1/x"}), "<p>not here</p>\n");

    // Bad input: its status, and the connection ends.
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"GET /.. HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET //x HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET http://box/ HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
        // Before the protocol is known, and for a protocol that is no HTTP
        // version, the status line still reads as HTTP.
        {"GET\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET /missing JUNK\r\nHost: box\r\n\r\n", "HTTP/1.0 404 Not Found"},
    };
    for (const Case& c : cases) {
        const int fd = connect_to();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(put(fd, c.request));
        const std::string resp = read_all(fd);
        EXPECT_EQ(resp.substr(0, resp.find("\r\n")), c.status) << c.request;
        close(fd);
    }
}

TEST_F(WebServer, HeadOverTheBufferIs400)
{
    start();
    const int fd = connect_to();
    ASSERT_GE(fd, 0);
    const std::string head = "GET / HTTP/1.0\r\nX-Filler: " + std::string(50100, 'a');
    put(fd, head); // the server may answer before it all went out
    // Refused before the request line is parsed: no protocol known yet.
    const std::string resp = read_all(fd);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.0 400 Bad Request");
    close(fd);
}

TEST_F(WebServer, StartsAndStopsTwice)
{
    for (int round = 0; round < 2; ++round) {
        start();
        EXPECT_EQ(Webserver_Start("", kPort, &httpsOn), 0) << "a start while running is no failure";
        EXPECT_NE(run({"curl", "-s", "http://127.0.0.1/missing"}).find("404 Not Found"), std::string::npos);
        // A client in the middle of its request does not hold the stop.
        const int fd = connect_to();
        ASSERT_GE(fd, 0);
        put(fd, "GET / HT");
        ASSERT_TRUE(wait_conns(1));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Webserver_stop(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_TRUE(TcpPeerClosed(fd, kWaitMs));
        close(fd);
        EXPECT_EQ(Webserver_stop(), 0) << "a stop while stopped is no failure";
        EXPECT_TRUE(refused(kPort)) << "nothing listens after a stop";
    }
}

// The server neither installs nor changes a process-wide signal handler.
TEST_F(WebServer, LeavesSignalDispositionsAlone)
{
    const int sigs[] = {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP, SIGALRM, SIGCHLD, SIGPIPE};
    std::vector<void (*)(int)> before;
    for (int sig : sigs) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        before.push_back(sa.sa_handler);
    }
    start();
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "404");
    for (size_t i = 0; i < before.size(); ++i) {
        struct sigaction sa {};
        sigaction(sigs[i], nullptr, &sa);
        EXPECT_EQ(sa.sa_handler, before[i]) << "signal " << sigs[i];
    }
}

// With every slot in use a new connection waits in the listener's queue
// without the loop spinning on the listener, and is served once one ends.
TEST_F(WebServer, FullTableQueuesWithoutSpinning)
{
    ASSERT_NO_FATAL_FAILURE(start_with_30_slots());
    TestProcess holder;
    ASSERT_TRUE(holder.Start(
        {"bash", "-c", "for i in $(seq 30); do exec {fd}<>/dev/tcp/127.0.0.1/80 || exit 1; done; sleep 60"}));
    ASSERT_TRUE(wait_conns(30));
    const int queued = connect_to();
    ASSERT_GE(queued, 0);
    ASSERT_TRUE(put(queued, "GET /q HTTP/1.0\r\n\r\n"));
    struct rusage r0 {
    }, r1{};
    getrusage(RUSAGE_SELF, &r0);
    EXPECT_EQ(TcpRead(queued, 1, 500), "") << "not served while the table is full";
    getrusage(RUSAGE_SELF, &r1);
    const long cpuUs =
        (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) * 1000000L + (r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) +
        (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) * 1000000L + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec);
    EXPECT_LT(cpuUs, 250000) << "the loop spun on the full listener";
    holder.Stop();
    const std::string resp = read_all(queued);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.0 404 Not Found");
    close(queued);
}

// A port held by another socket: without HTTP the start fails (and the
// process lives on); without 443 the server runs on plain HTTP alone.
TEST_F(WebServer, BindFailures)
{
    TcpListener other;
    std::string why;
    ASSERT_TRUE(other.Listen("127.0.0.1", kPort, &why)) << why;
    httpsOn = 1;
    EXPECT_EQ(Webserver_Start("", kPort, &httpsOn), -1);
    EXPECT_EQ(g_bWebserverRunning.load(), 0);

    TcpListener tls;
    ASSERT_TRUE(tls.Listen("127.0.0.1", WEBD_HTTPS_PORT, &why)) << why;
    EXPECT_EQ(Webserver_Start("", 8080, &httpsOn), 0);
    // Plain HTTP answers; with the switch on, what it answers is the redirect.
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8080/missing"}), "302");
}

TEST_F(WebServer, StartRecordOfTheApplication)
{
    MAIN_WEBSERVER_S web{};
    web.port = 8081;
    web.started = 1;
    EXPECT_EQ(MAIN_Webserver_Start(&web), 0) << "started already";
    EXPECT_TRUE(refused(8081));
    web.started = 0;
    EXPECT_EQ(MAIN_Webserver_Stop(&web), 0) << "not started";
    ASSERT_EQ(MAIN_Webserver_Start(&web), 0);
    EXPECT_EQ(web.started, 1);
    EXPECT_EQ(g_pfnIcgiProc.load(), &MAIN_Webserver_DataProc);
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1:8081/missing"}), "404");
    EXPECT_EQ(MAIN_Webserver_Stop(&web), 0);
    EXPECT_EQ(web.started, 0);
    EXPECT_TRUE(refused(8081));
}

// A reboot asked through the in-process CGI is answered first and then
// happens.
TEST_F(WebServer, RebootThroughInProcessCgiFollowsItsReply)
{
    MAIN_WEBSERVER_S web{};
    web.port = kPort;
    ASSERT_EQ(MAIN_Webserver_Start(&web), 0);
    int rc = -1;
    const std::string reply =
        run({"curl", "-s", "--data-binary", R"({"comhead":"reboot"})", "http://127.0.0.1/cgi-bin/instr"}, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(reply, "{\"comhead\":\"reboot\",\"result\":1}\n\r");
    EXPECT_TRUE(WaitFor([] { return HOST_ReadRecord("commands.log").find("reboot") != std::string::npos; }, kWaitMs));
    EXPECT_EQ(MAIN_Webserver_Stop(&web), 0);
}

TEST_F(WebServer, HttpsSwitchOffAtStartMeansNo443)
{
    start(0);
    httpsOn = 1; // turned on later: no listener follows
    EXPECT_TRUE(refused(WEBD_HTTPS_PORT));
    EXPECT_NE(run({"curl", "-s", "http://127.0.0.1/missing"}).find("404"), std::string::npos);
}

TEST_F(WebServer, RequestDeadlineIs60sFromAccept)
{
    start();
    const int slow = connect_to();
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(wait_conns(1));
    // Bytes keep coming, but the head is not complete 60 s after accept.
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(put(slow, "G"));
        WEBD_TestAdvanceMs(5000);
    }
    EXPECT_EQ(TcpRead(slow, 1, 200), "") << "no answer before 60 s";
    WEBD_TestAdvanceMs(5000);
    const std::string resp = read_all(slow);
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.0 408 Request Timeout");
    EXPECT_NE(resp.find("No request appeared within a reasonable time period."), std::string::npos);
    close(slow);

    // A plain client that closes its side early gets 400.
    const int early = connect_to();
    ASSERT_GE(early, 0);
    put(early, "GET / HTTP/1.0\r\n");
    shutdown(early, SHUT_WR);
    const std::string r2 = read_all(early);
    EXPECT_EQ(r2.substr(0, r2.find("\r\n")), "HTTP/1.0 400 Bad Request");
    close(early);
    EXPECT_TRUE(wait_conns(0));
}

TEST_F(WebServer, KeepAliveLingersHalfASecond)
{
    start();
    const int fd = connect_to();
    ASSERT_GE(fd, 0);
    put(fd, "GET /missing HTTP/1.1\r\nHost: box\r\nConnection: keep-alive\r\n\r\n");
    const std::string resp = read_all(fd); // ends at the server's half-close
    EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(wait_conns(1)) << "lingering";
    WEBD_TestAdvanceMs(499);
    EXPECT_TRUE(wait_conns(1));
    WEBD_TestAdvanceMs(1);
    EXPECT_TRUE(wait_conns(0));
    close(fd);
}

TEST_F(WebServer, StalledDownloadDroppedAfter300s)
{
    // A large error page that the client never reads.
    root.write("/mnt/mtd/errors/err404.html", std::string(16 << 20, 'x'));
    // What the others ask for fits the socket at once: a send that would
    // block pauses on the server's clock, which here moves only with the test.
    root.write("/mnt/mtd/small.txt", "small");
    start();
    const int fd = connect_to();
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    put(fd, "GET /big HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(wait_conns(1));
    // Meanwhile the server answers others: the stalled one waits in the loop.
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/small.txt"}), "200");
    WEBD_TestAdvanceMs(295000);
    EXPECT_TRUE(wait_conns(1));
    WEBD_TestAdvanceMs(10000);
    EXPECT_TRUE(wait_conns(0));
    close(fd);

    // A client that goes away mid-download ends only its connection.
    const int gone = connect_to();
    ASSERT_GE(gone, 0);
    put(gone, "GET /big HTTP/1.0\r\n\r\n");
    TcpRead(gone, 1000, kWaitMs);
    close(gone);
    EXPECT_TRUE(wait_conns(0));
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/small.txt"}), "200");
}

TEST_F(WebServer, ThrottleBelowItsMinimumRefuses)
{
    const std::string file = root.path("/throttles");
    root.write("/mnt/mtd/snap.jpg", "jpeg");
    root.write("/mnt/mtd/other/x", "x");
    root.write("/throttles", "# pattern  min-max\n**.jpg 2000-10000\n/other/** 5000\nbroken line here\n");
    httpsOn = 0;
    const char* argv[] = {"webd", "-C", "", "-p", "80", "-t", file.c_str()};
    ASSERT_EQ(Webserver_StartArgs(7, argv, &httpsOn), 0);
    // No transfer ran yet: the rate is 0, below the jpg throttle's minimum.
    const std::string r = run({"curl", "-si", "http://127.0.0.1/snap.jpg"});
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Temporarily Overloaded");
    EXPECT_NE(r.find("The requested URL '/snap.jpg' is temporarily overloaded.  Please try again later."),
              std::string::npos);
    // A throttle without a minimum lets it through.
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/other/x"}), "200");
    WEBD_TestAdvanceMs(2000); // the throttle update runs on the same clock
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/snap.jpg"}), "503");
}

// A throttled download on the manual clock: by every whole second it has
// sent what the rate allows (more than a pause's worth) and never more than
// the rate plus two slices of a quarter of it, and it completes.
TEST_F(WebServer, ThrottledDownloadKeepsItsRate)
{
    constexpr size_t kRate = 10000;
    constexpr size_t kSize = 60000;
    std::string content(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i)
        content[i] = static_cast<char>('a' + i % 26);
    root.write("/mnt/mtd/f.bin", content);
    root.write("/throttles", "**.bin " + std::to_string(kRate) + "\n");
    const std::string file = root.path("/throttles");
    httpsOn = 0;
    const char* argv[] = {"webd", "-C", "", "-p", "80", "-t", file.c_str()};
    ASSERT_EQ(Webserver_StartArgs(7, argv, &httpsOn), 0);
    const int fd = connect_to();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(put(fd, "GET /f.bin HTTP/1.0\r\n\r\n"));
    std::string got = TcpRead(fd, 1, kWaitMs);
    while (got.find("\r\n\r\n") == std::string::npos && !got.empty()) {
        const std::string more = TcpRead(fd, 1, kWaitMs);
        if (more.empty())
            break;
        got += more;
    }
    ASSERT_NE(got.find("\r\n\r\n"), std::string::npos) << got;
    const size_t head = got.find("\r\n\r\n") + 4;
    EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.0 200 OK");
    for (size_t second = 0; got.size() - head < kSize; ++second) {
        ASSERT_LT(second, 2 * kSize / kRate) << "the transfer stalled";
        const size_t allowed = kRate * std::max<size_t>(1, second);
        const size_t atLeast = std::min(kSize, allowed + 1);
        if (got.size() - head < atLeast)
            got += TcpRead(fd, head + atLeast - got.size(), kWaitMs);
        ASSERT_GE(got.size() - head, atLeast) << "second " << second;
        got += TcpRead(fd, kSize, 200); // what else was sent before the clock moves
        EXPECT_LE(got.size() - head, allowed + kRate / 2) << "second " << second;
        WEBD_TestAdvanceMs(1000);
    }
    EXPECT_TRUE(TcpPeerClosed(fd, kWaitMs));
    close(fd);
    EXPECT_EQ(got.substr(head), content);
}

TEST_F(WebServer, AccessLogLine)
{
    httpsOn = 0;
    const char* argv[] = {"webd", "-C", "", "-p", "80", "-l", "/tmp/access.log"};
    ASSERT_EQ(Webserver_StartArgs(7, argv, &httpsOn), 0);
    const std::string r = run({"curl", "-s", "-A", "agent/1", "-e", "http://ref/", "-H",
                               "Authorization: Basic c2VjcmV0", "http://127.0.0.1/x?y=1"});
    ASSERT_TRUE(WaitFor([&] { return root.read("/tmp/access.log").find('\n') != std::string::npos; }, kWaitMs));
    const std::string line = root.read("/tmp/access.log");
    EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0U) << line;
    const std::string tail =
        "] \"GET /x?y=1 HTTP/1.1\" 404 " + std::to_string(r.size()) + " \"http://ref/\" \"agent/1\"\n";
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail) << line;
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << "credentials are never logged";
}

// A request filter that takes every request beginning with "TAKE".
std::atomic<int> g_takenFd{-1};
int take_filter(int fd, const char* bytes, int count)
{
    if (count >= 4 && memcmp(bytes, "TAKE", 4) == 0) {
        g_takenFd = fd;
        return 0;
    }
    return 200;
}

TEST_F(WebServer, RequestFilterTakesConnectionsOver)
{
    HI_WEBD_RegisterRequestFilter(take_filter);
    start();
    const int fd = connect_to();
    ASSERT_GE(fd, 0);
    put(fd, "TAKE me\r\n\r\n");
    ASSERT_TRUE(WaitFor([] { return g_takenFd.load() >= 0; }, kWaitMs));
    ASSERT_TRUE(wait_conns(0));
    EXPECT_EQ(TcpRead(fd, 1, 200), "") << "the server wrote nothing";
    // The descriptor is the filter's now: it answers and closes it itself.
    EXPECT_EQ(write(g_takenFd, "mine", 4), 4);
    close(g_takenFd);
    EXPECT_EQ(TcpRead(fd, 4, kWaitMs), "mine");
    close(fd);
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "404");
    HI_WEBD_RegisterRequestFilter(nullptr);
}

TEST_F(WebServer, OtherChildrenAreNotReaped)
{
    start();
    const pid_t child = fork();
    if (child == 0)
        _exit(7);
    ASSERT_GT(child, 0);
    // The server loop passes a few times meanwhile.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "404");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(WebServer, HttpsWithTheInstalledCertificate)
{
    install_certificate();
    start(1);
    int rc = 0;
    const std::string hs =
        run({"sh", "-c", "echo 'GET /t HTTP/1.0\r\n\r' | openssl s_client -connect 127.0.0.1:443 -ign_eof 2>&1"}, &rc);
    EXPECT_NE(hs.find("CN = webd-test-cert"), std::string::npos) << hs;
    EXPECT_NE(hs.find("HTTP/1.0 404 Not Found"), std::string::npos) << hs;
    // TLS below 1.2 is refused.
    run({"curl", "-sk", "--tlsv1.1", "--tls-max", "1.1", "https://127.0.0.1/missing"}, &rc);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1/missing"}), "404");
    // Over TLS a keep-alive request does not linger.
    EXPECT_EQ(run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Connection: keep-alive",
                   "https://127.0.0.1/missing"}),
              "404");
    EXPECT_TRUE(wait_conns(0));
}

// Programs of the served tree over TLS: the status from their header block,
// a posted body in, output longer than one piece out, and a program that
// runs on still meets its kill timers.
TEST_F(WebServer, CgiProgramsOverTls)
{
    install_certificate();
    const std::string cgi = root.path("/mnt/mtd/cgi");
    ASSERT_EQ(mkdir(cgi.c_str(), 0755), 0);
    const struct {
        const char* name;
        const char* text;
    } scripts[] = {
        {"loc.sh", "printf 'Location: /moved\\r\\n\\r\\n'"},
        {"echo.sh", "printf 'Content-Type: text/plain\\r\\n\\r\\n'; cat"},
        {"big.sh", "printf 'Content-Type: text/plain\\n\\n'; head -c 300000 /dev/zero | tr '\\0' b"},
        {"spin.sh", "while :; do sleep 0.05; done"},
    };
    for (const auto& sc : scripts) {
        const std::string path = cgi + "/" + sc.name;
        std::ofstream(path) << "#!/bin/sh\n" << sc.text << "\n";
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    httpsOn = 1;
    ASSERT_EQ(Webserver_Start("", kPort, &httpsOn, nullptr, "cgi/*.sh"), 0);

    EXPECT_EQ(run({"curl", "-sk", "-i", "https://127.0.0.1/cgi/loc.sh"}),
              "HTTP/1.0 302 Found\r\nLocation: /moved\r\n\r\n");
    EXPECT_EQ(run({"curl", "-sk", "--data-binary", "posted body", "https://127.0.0.1/cgi/echo.sh"}), "posted body");
    const std::string big = run({"curl", "-sk", "https://127.0.0.1/cgi/big.sh"});
    EXPECT_EQ(big.size(), 300000u);
    EXPECT_EQ(big.find_first_not_of('b'), std::string::npos);

    const int32_t killMs = g_s32WebdCgiKillMs.exchange(300);
    const int32_t hardMs = g_s32WebdCgiHardKillMs.exchange(300);
    int rc = 0;
    EXPECT_EQ(run({"curl", "-sk", "https://127.0.0.1/cgi/spin.sh"}, &rc), "");
    EXPECT_NE(rc, 0) << "closed without a response";
    EXPECT_TRUE(WaitFor([] { return webd_cgi_running() == 0; }, kWaitMs));
    EXPECT_TRUE(wait_conns(0));
    g_s32WebdCgiKillMs = killMs;
    g_s32WebdCgiHardKillMs = hardMs;
}

TEST_F(WebServer, EightTlsSessionsAtOnce)
{
    install_certificate();
    start(1);
    // Eight handshakes that stall hold every session.
    std::vector<int> stalled;
    for (int i = 0; i < 8; ++i) {
        const int fd = connect_to(WEBD_HTTPS_PORT);
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
        ASSERT_TRUE(wait_conns(i + 1));
    }
    EXPECT_EQ(ssl_adpt_session_count(), 8);
    // They do not delay plain answers (a redirect to HTTPS, as the switch is on).
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "302");
    // A ninth is closed at once.
    const int ninth = connect_to(WEBD_HTTPS_PORT);
    ASSERT_GE(ninth, 0);
    EXPECT_TRUE(TcpPeerClosed(ninth, kWaitMs));
    close(ninth);
    // One ends; a later one works.
    close(stalled.back());
    stalled.pop_back();
    ASSERT_TRUE(wait_conns(7));
    EXPECT_EQ(run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1/missing"}), "404");
    // The stalled ones meet the handshake's 10 s limit.
    WEBD_TestAdvanceMs(9999);
    EXPECT_TRUE(wait_conns(7));
    WEBD_TestAdvanceMs(1);
    EXPECT_TRUE(wait_conns(0));
    for (int fd : stalled) {
        EXPECT_TRUE(TcpPeerClosed(fd, kWaitMs));
        close(fd);
    }
    EXPECT_EQ(ssl_adpt_session_count(), 0);
}

// A request head that is not complete and one whose body is still coming.
const char kHeadPending[] = "GET /missing HTTP/1.0\r\nX-Trickle: a";
const char kBodyPending[] = "POST /missing HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc";

// While the pool is full, a new client takes the session of a request head
// that is not complete 2 s after its handshake, the one waiting longest
// first; a session whose head is complete (its body still coming) stays.
TEST_F(WebServer, FullTlsPoolGivesUpHeadsNotCompleteIn2s)
{
    install_certificate();
    start(1);
    // Half the pool from each of two addresses, 100 ms apart: the body first,
    // then seven heads.
    std::vector<std::unique_ptr<TlsClient>> held;
    for (int i = 0; i < 8; ++i) {
        if (i > 0)
            WEBD_TestAdvanceMs(100);
        held.push_back(tls_session(i % 2 == 0 ? "127.0.0.2" : "127.0.0.4", i == 0 ? kBodyPending : kHeadPending));
        ASSERT_TRUE(held.back());
    }
    ASSERT_TRUE(wait_conns(8));
    // The oldest head has waited 1999 ms, the body 2099 ms: nothing to take.
    WEBD_TestAdvanceMs(1399);
    EXPECT_EQ(https_from_third_address(), "000");
    WEBD_TestAdvanceMs(1);
    EXPECT_EQ(https_from_third_address(), "404");
    EXPECT_TRUE(TcpPeerClosed(held[1]->fd(), kWaitMs)) << "the oldest head gave its session up";
    EXPECT_TRUE(wait_conns(7)) << "and no other session did";
}

// While the pool is three quarters full (6 of 8), a request head must be
// complete 10 s after the handshake: the timer that passes by then answers
// 408 to every head that is late, but not to a body still coming or to a
// younger head. With 5 sessions heads wait on.
TEST_F(WebServer, CrowdedTlsPoolShortensTheHeadWait)
{
    install_certificate();
    start(1);
    std::vector<std::unique_ptr<TlsClient>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(tls_session("127.0.0.2", i == 0 ? kBodyPending : kHeadPending));
        ASSERT_TRUE(held.back());
    }
    WEBD_TestAdvanceMs(10000);
    EXPECT_EQ(held[1]->ReadAll(200), "") << "no answer while the pool has 5 sessions";
    held.push_back(tls_session("127.0.0.2", kHeadPending));
    ASSERT_TRUE(held.back());
    WEBD_TestAdvanceMs(5000);
    for (int i = 1; i < 5; ++i) {
        const std::string resp = held[static_cast<size_t>(i)]->ReadAll(kWaitMs);
        EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.0 408 Request Timeout") << "head " << i;
    }
    EXPECT_TRUE(wait_conns(2)) << "the body and the younger head stay";
}

// The key exchange: X25519, then P-256, then P-384, whatever order the
// client offers them in (the certificate's curve, P-384 here, is one the
// client must offer).
TEST_F(WebServer, KeyExchangePrefersX25519ThenP256ThenP384)
{
    install_certificate("P-384");
    start(1);
    const struct {
        const char* groups;
        const char* key;
    } cases[] = {
        {"P-521:P-384:P-256:X25519", "Server Temp Key: X25519"},
        {"P-521:P-384:P-256", "Server Temp Key: ECDH, prime256v1"},
        {"P-521:P-384", "Server Temp Key: ECDH, secp384r1"},
    };
    for (const auto& c : cases) {
        const std::string hs = run(
            {"sh", "-c", std::string("echo | openssl s_client -connect 127.0.0.1:443 -groups ") + c.groups + " 2>&1"});
        EXPECT_NE(hs.find(c.key), std::string::npos) << c.groups << "\n" << hs;
    }
}

TEST_F(WebServer, MakesItsOwnKeyOnFirstStart)
{
    start(1);
    struct stat st;
    ASSERT_EQ(stat(root.path("/mnt/mtd/privkey.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(stat(root.path("/mnt/mtd/cacert.pem").c_str(), &st), 0);
    EXPECT_FALSE(root.exists("/mnt/mtd/privkey.pem.tmp"));
    EXPECT_EQ(run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1/missing"}), "404");
}

// A key that does not open with the key-file password is the owner's: it
// stays as it is, HTTPS stays off, and plain HTTP is served (without the
// redirect to an HTTPS that is not there).
TEST_F(WebServer, WrongKeyPasswordLeavesHttpsOff)
{
    install_certificate();
    const std::string key = root.read("/mnt/mtd/privkey.pem");
    ssl_adpt_set_key_password("not-the-password");
    httpsOn = 1;
    ASSERT_EQ(Webserver_Start("", kPort, &httpsOn), 0);
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "404");
    EXPECT_TRUE(refused(WEBD_HTTPS_PORT));
    EXPECT_EQ(root.read("/mnt/mtd/privkey.pem"), key);
    EXPECT_FALSE(root.exists("/mnt/mtd/privkey.pem.bad"));
    EXPECT_EQ(Webserver_stop(), 0);

    ssl_adpt_set_key_password(SSL_ADPT_KEY_PASSWORD);
    ASSERT_EQ(Webserver_Start("", kPort, &httpsOn), 0) << "a later start with the right password";
    EXPECT_EQ(run({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "https://127.0.0.1/missing"}), "404");
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "302");
}

// A table that fills up gives slots held without a request back after 10 s
// instead of 60 s.
TEST_F(WebServer, CrowdedTableShortensTheHeadWait)
{
    ASSERT_NO_FATAL_FAILURE(start_with_30_slots());
    std::vector<int> idle;
    for (int i = 0; i < 23; ++i) { // three quarters of the table
        const int fd = connect_to();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(put(fd, "GET / HT"));
        idle.push_back(fd);
    }
    ASSERT_TRUE(wait_conns(23));
    WEBD_TestAdvanceMs(5000);
    EXPECT_TRUE(wait_conns(23));
    EXPECT_EQ(TcpRead(idle[0], 1, 200), "") << "no answer before 10 s";
    WEBD_TestAdvanceMs(5000);
    for (int fd : idle) {
        const std::string resp = read_all(fd);
        EXPECT_EQ(resp.substr(0, resp.find("\r\n")), "HTTP/1.0 408 Request Timeout");
        close(fd);
    }
    EXPECT_TRUE(wait_conns(0));
}

// A second start record while the server runs, and a start after the loop
// ended on a poll error: refused or served, never an abort.
TEST_F(WebServer, StartsAgainAfterASecondRecordAndAPollError)
{
    MAIN_WEBSERVER_S first{};
    first.port = kPort;
    ASSERT_EQ(MAIN_Webserver_Start(&first), 0);
    MAIN_WEBSERVER_S second{};
    second.port = kPort;
    EXPECT_EQ(MAIN_Webserver_Start(&second), 0) << "running already";
    EXPECT_EQ(g_bWebserverRunning.load(), 1);
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "404");
    EXPECT_EQ(MAIN_Webserver_Stop(&second), 0);
    EXPECT_TRUE(refused(kPort));

    // poll() refuses more descriptors than the process may have: the loop
    // ends, and with it the running flag.
    start();
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit none = old;
    none.rlim_cur = 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    WEBD_TestAdvanceMs(1); // wakes the loop
    const bool fell = WaitFor([] { return g_bWebserverRunning.load() == 0; }, kWaitMs);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_TRUE(fell);
    EXPECT_TRUE(refused(kPort));
    start();
    EXPECT_EQ(run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "http://127.0.0.1/missing"}), "404");
}

} // namespace

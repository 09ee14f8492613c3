// rx_webd on a run root, in a namespace of its own: ready line, answers over
// HTTP and (with the run root's switch on) HTTPS, stop on SIGTERM; broken
// keys and certificates; hostile clients that hold connections and TLS
// sessions while an honest client from another address is served; the box
// address appearing and changing under a running server.
#include "config/config_store.h"

#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;
// What the test allows the honest client under an attack (the server's own
// figures are 2 s for HTTPS and 1 s for HTTP; a loaded machine gets slack).
constexpr int kHonestMaxS = 10;

// Descriptors a process holds now.
int open_fds(pid_t pid)
{
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr)
        return -1;
    int n = 0;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n - 2;
}

// The resident size of a process in KiB.
long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return atol(line.c_str() + 6);
    return -1;
}

// Lets this process (and the programs it starts) hold `n` descriptors:
// false when its hard limit is lower.
bool allow_descriptors(rlim_t n)
{
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < n))
        return false;
    if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= n)
        return true;
    lim.rlim_cur = n;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A TCP connection from `from` to 127.0.0.1:`port`; -1 when it failed.
int connect_from(const char* from, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct timeval tv {};
    tv.tv_sec = 2;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int tls_send(void* ctx, const unsigned char* buf, size_t len)
{
    const ssize_t r = send(*static_cast<int*>(ctx), buf, len, MSG_NOSIGNAL);
    return r >= 0 ? static_cast<int>(r) : MBEDTLS_ERR_NET_SEND_FAILED;
}

int tls_recv(void* ctx, unsigned char* buf, size_t len)
{
    const ssize_t r = recv(*static_cast<int*>(ctx), buf, len, 0);
    return r >= 0 ? static_cast<int>(r) : MBEDTLS_ERR_NET_RECV_FAILED;
}

// Hostile clients from one address, each connection on its own: idle (it
// sends nothing), stalled in its TLS handshake (half a ClientHello), or
// through the handshake with a request for a large file that it never
// reads. A connection the server drops comes back at once (idle ones at
// most five times a second).
class Hostile {
  public:
    enum Kind { kIdle, kStalledHello, kNonReading };

    Hostile(Kind kind, const char* from, uint16_t port, int count)
        : kind_(kind), from_(from), port_(port), conns_(static_cast<size_t>(count))
    {
        mbedtls_entropy_init(&entropy_);
        mbedtls_ctr_drbg_init(&drbg_);
        mbedtls_ssl_config_init(&conf_);
        mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0);
        mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
        thread_ = std::thread([this] { Run(); });
    }
    ~Hostile()
    {
        stop_ = true;
        thread_.join();
        for (Conn& c : conns_)
            Drop(&c);
        mbedtls_ssl_config_free(&conf_);
        mbedtls_ctr_drbg_free(&drbg_);
        mbedtls_entropy_free(&entropy_);
    }
    Hostile(const Hostile&) = delete;
    Hostile& operator=(const Hostile&) = delete;

    // Connections open (and through their first steps) now.
    int held() const { return held_.load(); }

  private:
    struct Conn {
        int fd = -1;
        std::unique_ptr<mbedtls_ssl_context> ssl;
    };

    void Drop(Conn* c)
    {
        if (c->ssl) {
            mbedtls_ssl_free(c->ssl.get());
            c->ssl.reset();
        }
        if (c->fd >= 0)
            close(c->fd);
        c->fd = -1;
    }

    bool Open(Conn* c)
    {
        c->fd = connect_from(from_.c_str(), port_);
        if (c->fd < 0)
            return false;
        if (kind_ == kStalledHello) {
            // A record header that promises 512 bytes, and the first few.
            static const unsigned char kHello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
            if (send(c->fd, kHello, sizeof kHello, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kHello)) {
                Drop(c);
                return false;
            }
        } else if (kind_ == kNonReading) {
            c->ssl = std::make_unique<mbedtls_ssl_context>();
            mbedtls_ssl_init(c->ssl.get());
            static const char kGet[] = "GET /big.bin HTTP/1.0\r\n\r\n";
            if (mbedtls_ssl_setup(c->ssl.get(), &conf_) != 0) {
                Drop(c);
                return false;
            }
            mbedtls_ssl_set_bio(c->ssl.get(), &c->fd, tls_send, tls_recv, nullptr);
            if (mbedtls_ssl_handshake(c->ssl.get()) != 0 ||
                mbedtls_ssl_write(c->ssl.get(), reinterpret_cast<const unsigned char*>(kGet), sizeof kGet - 1) <= 0) {
                Drop(c);
                return false;
            }
        }
        return true;
    }

    void Run()
    {
        const auto pace = std::chrono::milliseconds(kind_ == kIdle ? 200 : 10);
        while (!stop_) {
            for (Conn& c : conns_)
                if (c.fd < 0 && !stop_)
                    Open(&c);
            std::vector<pollfd> fds;
            std::vector<Conn*> of;
            for (Conn& c : conns_) {
                if (c.fd >= 0) {
                    fds.push_back({c.fd, POLLRDHUP, 0});
                    of.push_back(&c);
                }
            }
            held_ = static_cast<int>(fds.size());
            // Dropped ones are seen at once and come back after the pace.
            const auto until = std::chrono::steady_clock::now() + pace;
            while (!stop_ && std::chrono::steady_clock::now() < until) {
                if (poll(fds.data(), fds.size(), 5) <= 0)
                    continue;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].fd >= 0 && (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                        Drop(of[i]);
                        fds[i].fd = -1;
                        --held_;
                    }
                }
            }
        }
    }

    const Kind kind_;
    const std::string from_;
    const uint16_t port_;
    std::vector<Conn> conns_;
    mbedtls_entropy_context entropy_;
    mbedtls_ctr_drbg_context drbg_;
    mbedtls_ssl_config conf_;
    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0};
    std::thread thread_;
};

class WebdTool : public LoopbackLanInProcessTest {
  protected:
    void set_https(int on)
    {
        ASSERT_EQ(Config_init("/etc/app.ini", "02:00:00:00:00:01"), 0);
        CONFIG_ATTR_S rec{};
        ASSERT_EQ(Config_get(&rec, "02:00:00:00:00:01"), 0);
        rec.stMisc.https = on;
        ASSERT_EQ(Config_set(&rec), 0);
        Config_deinit();
    }
    void start(TestRunRoot* r = nullptr)
    {
        TestRunRoot& at = r != nullptr ? *r : root;
        out = at.path("/webd.out");
        unlink(out.c_str()); // the ready line of an earlier start
        ASSERT_TRUE(webd.Start(Exec({std::string(RX_BINARY_DIR) + "/rx_webd", at.dir(), "--port", "8080"}), out,
                               {"RX_ROOT=" + at.dir(), "RX_IFACE=lo"}));
        ASSERT_TRUE(
            WaitFor([&] { return ReadFileText(out).find("rx_webd: ready 8080\n") != std::string::npos; }, kWaitMs))
            << ReadFileText(out);
    }
    std::string code(const std::string& url)
    {
        std::string text;
        RunProgram(Exec({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url}), &text, kWaitMs);
        return text;
    }
    // The honest client from 127.0.0.3: its status code, and how long it
    // took in `seconds` (printed for the record).
    std::string honest(const std::string& url, double* seconds)
    {
        std::string text;
        RunProgram(Exec({"curl", "-sk", "--interface", "127.0.0.3", "--max-time", std::to_string(2 * kHonestMaxS), "-o",
                         "/dev/null", "-w", "%{http_code} %{time_total}", url}),
                   &text, kWaitMs + 2000 * kHonestMaxS);
        *seconds = atof(text.c_str() + std::min<size_t>(4, text.size()));
        printf("honest client: %s -> %s s\n", url.c_str(), text.c_str());
        return text.substr(0, 3);
    }

    TestRunRoot root;
    TestProcess webd;
    std::string out;
};

TEST_F(WebdTool, ServesAndStopsOnSigterm)
{
    start();
    EXPECT_EQ(code("http://127.0.0.1:8080/missing"), "404");
    EXPECT_EQ(code("https://127.0.0.1/"), "000") << "HTTPS is off in a fresh run root";
    ASSERT_EQ(kill(webd.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(webd.Wait(kWaitMs, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFileText(out).find("WebServer is stopped !"), std::string::npos);
}

TEST_F(WebdTool, HttpsFollowsTheRunRootsSwitch)
{
    set_https(1);
    start();
    EXPECT_EQ(code("https://127.0.0.1/missing"), "404");
    // With the switch on, plain requests are sent to HTTPS.
    EXPECT_EQ(code("http://127.0.0.1:8080/missing"), "302");
}

// An empty or corrupt certificate or key is kept beside as ".bad" (said
// once) and the box makes a new key and certificate as on its first start;
// HTTP and HTTPS both serve.
TEST_F(WebdTool, BrokenKeyOrCertificateIsSetAside)
{
    set_https(1);
    start();
    const std::string goodCert = root.read("/mnt/mtd/cacert.pem");
    const std::string goodKey = root.read("/mnt/mtd/privkey.pem");
    ASSERT_EQ(kill(webd.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(webd.Wait(kWaitMs, &status));
    const struct {
        const char* file;
        const char* text;
    } cases[] = {
        {"/mnt/mtd/privkey.pem", ""},
        {"/mnt/mtd/privkey.pem", "-----BEGIN EC PRIVATE KEY-----\nbroken\n-----END EC PRIVATE KEY-----\n"},
        {"/mnt/mtd/cacert.pem", ""},
        {"/mnt/mtd/cacert.pem", "not a certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " holding '" + c.text + "'");
        const bool key = strstr(c.file, "privkey") != nullptr;
        root.write("/mnt/mtd/cacert.pem", goodCert);
        root.write("/mnt/mtd/privkey.pem", goodKey);
        root.write(c.file, c.text);
        start();
        EXPECT_EQ(code("https://127.0.0.1/missing"), "404");
        EXPECT_EQ(code("http://127.0.0.1:8080/missing"), "302");
        EXPECT_EQ(root.read((std::string(c.file) + ".bad").c_str()), c.text);
        // A broken key takes its certificate along; a broken certificate
        // gets a new one for the key the box has.
        EXPECT_EQ(root.read("/mnt/mtd/privkey.pem") != goodKey, key);
        EXPECT_NE(root.read("/mnt/mtd/cacert.pem"), goodCert);
        const std::string text = ReadFileText(out);
        const std::string said = std::string(c.file) + " is no ";
        EXPECT_NE(text.find(said), std::string::npos) << text;
        EXPECT_EQ(text.find(said), text.rfind(said)) << "said once";
        ASSERT_EQ(kill(webd.pid(), SIGTERM), 0);
        ASSERT_TRUE(webd.Wait(kWaitMs, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        unlink(root.path((std::string(c.file) + ".bad").c_str()).c_str());
    }
}

// Eight TLS connections from one address that stall in their handshake, or
// finish it and never read, and come back when dropped: an honest client
// from another address is served all the same, while they hold on.
TEST_F(WebdTool, TlsSessionsOfOneAddressLeaveRoomForOthers)
{
    set_https(1);
    root.write("/mnt/mtd/big.bin", std::string(16 << 20, 'b'));
    start();
    const int base = open_fds(webd.pid());
    for (Hostile::Kind kind : {Hostile::kStalledHello, Hostile::kNonReading}) {
        SCOPED_TRACE(kind == Hostile::kStalledHello ? "stalled handshakes" : "clients that never read");
        Hostile attack(kind, "127.0.0.2", 443, 8);
        ASSERT_TRUE(WaitFor([&] { return attack.held() == 8 && open_fds(webd.pid()) >= base + 8; }, kWaitMs));
        double seconds = 0;
        EXPECT_EQ(honest("https://127.0.0.1/missing", &seconds), "404");
        EXPECT_LT(seconds, kHonestMaxS);
        EXPECT_GE(attack.held(), 4) << "the attack still holds";
    }
}

// One host opens 1100 connections, sends nothing and reconnects when
// dropped: it holds no more than its share of the table, and an honest
// request from another address is answered.
TEST_F(WebdTool, OneHostCannotTakeTheTable)
{
    if (!allow_descriptors(4096))
        GTEST_SKIP() << "1100 connections need more descriptors than this process may have";
    start();
    const int base = open_fds(webd.pid());
    Hostile attack(Hostile::kIdle, "127.0.0.2", 8080, 1100);
    ASSERT_TRUE(WaitFor([&] { return attack.held() >= 64 && open_fds(webd.pid()) >= base + 64; }, kWaitMs));
    double seconds = 0;
    EXPECT_EQ(honest("http://127.0.0.1:8080/missing", &seconds), "404");
    EXPECT_LT(seconds, kHonestMaxS);
    EXPECT_LE(open_fds(webd.pid()), base + 64 + 2) << "one address holds 64 connections at most";
    EXPECT_GE(attack.held(), 64) << "the attack still holds";
}

// A flood of connections from many addresses that fills the table: once it
// is over, the server is back within a few MB of its size before.
TEST_F(WebdTool, FloodGivesItsMemoryBack)
{
    if (!allow_descriptors(4096))
        GTEST_SKIP() << "1100 connections need more descriptors than this process may have";
    start();
    EXPECT_EQ(code("http://127.0.0.1:8080/missing"), "404");
    const int base = open_fds(webd.pid());
    const long before = rss_kib(webd.pid());
    std::vector<int> flood;
    for (int i = 0; i < 1100; ++i) {
        const std::string from = "127.0.1." + std::to_string(1 + i % 20);
        const int fd = connect_from(from.c_str(), 8080);
        ASSERT_GE(fd, 0) << strerror(errno);
        send(fd, "GET / HTTP/1.0\r\n", 16, MSG_NOSIGNAL);
        flood.push_back(fd);
    }
    ASSERT_TRUE(WaitFor([&] { return open_fds(webd.pid()) >= base + 1000; }, kWaitMs));
    const long during = rss_kib(webd.pid());
    for (int fd : flood)
        close(fd);
    ASSERT_TRUE(WaitFor([&] { return open_fds(webd.pid()) <= base; }, kWaitMs));
    EXPECT_EQ(code("http://127.0.0.1:8080/missing"), "404");
    const long after = rss_kib(webd.pid());
    printf("RSS of rx_webd: %ld KiB before the flood, %ld KiB during, %ld KiB after\n", before, during, after);
    EXPECT_LT(after - before, 16 * 1024);
}

// The box has no address when the server starts, gets one, then another:
// the server starts all the same and answers on each.
class WebdLan : public LanTest {};

TEST_F(WebdLan, FollowsTheBoxAddress)
{
    const std::string box = AddHost("box", "10.77.0.2/24");
    const std::string peer = AddHost("peer", "10.77.0.3/24");
    ASSERT_FALSE(HasFailure());
    IpIn(box, {"addr", "flush", "dev", "eth0"});
    TestRunRoot root;
    TestProcess webd;
    const std::string out = root.path("/webd.out");
    std::vector<std::string> argv = lan->ExecPrefix(box);
    for (const std::string& a :
         {std::string(RX_BINARY_DIR) + "/rx_webd", root.dir(), std::string("--port"), std::string("8080")})
        argv.push_back(a);
    ASSERT_TRUE(webd.Start(argv, out, {"RX_ROOT=" + root.dir(), "RX_IFACE=eth0"}));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("rx_webd: ready") != std::string::npos; }, kWaitMs))
        << ReadFileText(out);
    auto answers = [&](const std::string& address) {
        return WaitFor(
            [&] {
                std::string text;
                std::vector<std::string> curl = lan->ExecPrefix(peer);
                for (const std::string& a :
                     {std::string("curl"), std::string("-s"), std::string("--max-time"), std::string("2"),
                      std::string("-o"), std::string("/dev/null"), std::string("-w"), std::string("%{http_code}"),
                      "http://" + address + ":8080/missing"})
                    curl.push_back(a);
                RunProgram(curl, &text, kWaitMs);
                return text == "404";
            },
            kWaitMs);
    };
    IpIn(box, {"addr", "add", "10.77.0.2/24", "dev", "eth0"});
    EXPECT_TRUE(answers("10.77.0.2")) << ReadFileText(out);
    IpIn(box, {"addr", "del", "10.77.0.2/24", "dev", "eth0"});
    IpIn(box, {"addr", "add", "10.77.0.5/24", "dev", "eth0"});
    EXPECT_TRUE(answers("10.77.0.5")) << ReadFileText(out);
}

} // namespace

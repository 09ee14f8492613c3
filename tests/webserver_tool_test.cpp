// rx_webd on a run root, in a namespace of its own: ready line, answers over
// HTTP and (with the run root's switch on) HTTPS, stop on SIGTERM; broken
// keys and certificates; hostile clients of one or two addresses that hold
// connections and TLS sessions while an honest client from another address
// is served; the box address appearing and changing under a running server.
// Beside a decoder on the same root: the web pages' commands, firmware and
// pictures reach the decoder, which alone holds and saves the settings;
// without one, the application's requests get 503 and nothing is written.
#include "config/config_store.h"

#include "platform/host_reset.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tls_client.h"
#include "tools/ctl_peer.h"
#include "tools/image_maker.h"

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
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Hostile clients from one address, each connection on its own: idle (it
// sends nothing), stalled in its TLS handshake (half a ClientHello), through
// the handshake with a request for a large file that it never reads, or
// through the handshake with a request head that comes a byte every 2 s and
// never ends. A connection the server drops comes back at once (idle ones
// at most five times a second).
class Hostile {
  public:
    enum Kind { kIdle, kStalledHello, kNonReading, kTrickling };

    Hostile(Kind kind, const char* from, uint16_t port, int count)
        : kind_(kind), from_(from), port_(port), conns_(static_cast<size_t>(count))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~Hostile()
    {
        stop_ = true;
        thread_.join();
        for (Conn& c : conns_)
            Drop(&c);
    }
    Hostile(const Hostile&) = delete;
    Hostile& operator=(const Hostile&) = delete;

    // Connections open (and through their first steps) now.
    int held() const { return held_.load(); }
    // Trickling connections open whose head has been coming for 2 s or more.
    int trickling() const { return trickling_.load(); }

  private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kTrickleEvery = std::chrono::seconds(2);

    struct Conn {
        int fd = -1;                    // plain connections
        std::unique_ptr<TlsClient> tls; // TLS ones, made at their first open
        size_t sent = 0;                // bytes of the trickled head sent
        Clock::time_point next_byte;
        int socket() const { return tls ? tls->fd() : fd; }
    };

    void Drop(Conn* c)
    {
        if (c->tls)
            c->tls->Close();
        if (c->fd >= 0)
            close(c->fd);
        c->fd = -1;
    }

    // The next byte of a head that never ends: a request line, then one
    // header line that grows for ever.
    bool Trickle(Conn* c)
    {
        static const std::string kHead = "GET /missing HTTP/1.0\r\nX-Trickle: ";
        const char byte = c->sent < kHead.size() ? kHead[c->sent] : 'a';
        if (!c->tls->Write(std::string(1, byte), 2000))
            return false;
        ++c->sent;
        c->next_byte = Clock::now() + kTrickleEvery;
        return true;
    }

    bool Open(Conn* c)
    {
        if (kind_ == kNonReading || kind_ == kTrickling) {
            if (!c->tls)
                c->tls = std::make_unique<TlsClient>();
            c->sent = 0;
            const bool ok = c->tls->Connect(from_.c_str(), port_, 2000) &&
                            (kind_ == kTrickling ? Trickle(c) : c->tls->Write("GET /big.bin HTTP/1.0\r\n\r\n", 2000));
            if (!ok)
                Drop(c);
            return ok;
        }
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
        }
        return true;
    }

    void Run()
    {
        const auto pace = std::chrono::milliseconds(kind_ == kIdle ? 200 : 10);
        while (!stop_) {
            for (Conn& c : conns_)
                if (c.socket() < 0 && !stop_)
                    Open(&c);
            std::vector<pollfd> fds;
            std::vector<Conn*> of;
            int settled = 0;
            for (Conn& c : conns_) {
                if (c.socket() >= 0) {
                    fds.push_back({c.socket(), POLLRDHUP, 0});
                    of.push_back(&c);
                    settled += c.sent >= 2 ? 1 : 0;
                }
            }
            held_ = static_cast<int>(fds.size());
            trickling_ = settled;
            // Dropped ones are seen at once and come back after the pace.
            const auto until = Clock::now() + pace;
            while (!stop_ && Clock::now() < until) {
                if (poll(fds.data(), fds.size(), 5) < 0)
                    continue;
                for (size_t i = 0; i < fds.size(); ++i) {
                    if (fds[i].fd < 0)
                        continue;
                    const bool gone = (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
                    if (gone || (kind_ == kTrickling && Clock::now() >= of[i]->next_byte && !Trickle(of[i]))) {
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
    std::atomic<bool> stop_{false};
    std::atomic<int> held_{0};
    std::atomic<int> trickling_{0};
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

// Two addresses hold four TLS sessions each, half the pool apiece, and
// trickle their request heads a byte every 2 s, coming back when dropped:
// an honest client from a third address, asking every 2 s, is answered every
// time within 3 s.
TEST_F(WebdTool, TrickledHeadsOfTwoAddressesLeaveRoomForOthers)
{
    set_https(1);
    start();
    Hostile first(Hostile::kTrickling, "127.0.0.2", 443, 4);
    Hostile second(Hostile::kTrickling, "127.0.0.4", 443, 4);
    ASSERT_TRUE(WaitFor([&] { return first.trickling() == 4 && second.trickling() == 4; }, kWaitMs))
        << "the attack holds the pool";
    // The honest client's pace is the point here: a user's requests come
    // seconds apart, not back to back.
    const auto begin = std::chrono::steady_clock::now();
    int answered = 0;
    double slowest = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::seconds(2 * i));
        double seconds = 0;
        answered += honest("https://127.0.0.1/missing", &seconds) == "404" ? 1 : 0;
        slowest = std::max(slowest, seconds);
    }
    EXPECT_EQ(answered, 20);
    EXPECT_LT(slowest, 3.0);
    EXPECT_TRUE(WaitFor([&] { return first.held() == 4 && second.held() == 4; }, kWaitMs)) << "the attack still holds";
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

// rx_webd and a decoder on one run root, as on a box: the decoder holds the
// settings, and the web pages' requests reach it through the doors of the
// box's own front end. Before, rx_webd ran the application's web commands on
// a copy of its own: a web change undid the decoder's changes at its save,
// and the decoder never learnt of it.
class WebdBesideDecoder : public LoopbackLanInProcessTest {
  protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        ASSERT_EQ(RunProgram({std::string(RX_BINARY_DIR) + "/rx_mkroot", root.dir()}), 0);
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
    }
    void start_decoder()
    {
        ASSERT_TRUE(rx.Start({RX_MAIN_PATH}, root.path("/out.txt"), {"RX_IFACE=lo", "RX_ROOT=" + root.dir()}));
        ASSERT_NE(peer.Ask("127.0.0.1", 8002, CtlRequest("config get id", "All"), 60000), "") << decoder_log();
    }
    void start_webd()
    {
        const std::string out = root.path("/webd.out");
        unlink(out.c_str());
        ASSERT_TRUE(webd.Start({std::string(RX_BINARY_DIR) + "/rx_webd", root.dir(), "--port", "8080"}, out,
                               {"RX_ROOT=" + root.dir(), "RX_IFACE=lo"}));
        ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("rx_webd: ready 8080\n") != std::string::npos; },
                            kWaitMs))
            << ReadFileText(out);
    }
    void stop_webd()
    {
        ASSERT_TRUE(webd.Signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(webd.Wait(kWaitMs, &status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::string decoder_log() const { return root.read("/out.txt"); }

    struct Reply {
        std::string code;
        std::string body;
    };
    // A GET of `path` on rx_webd, or a POST of `body` when one is given.
    Reply http(const std::string& path, const std::string* body = nullptr)
    {
        const std::string got = root.path("/reply.body");
        const std::string sent = root.path("/request.body");
        unlink(got.c_str());
        std::vector<std::string> argv = {"curl", "-sg", "--max-time", "60", "-o", got, "-w", "%{http_code}"};
        if (body != nullptr) {
            std::ofstream(sent, std::ios::binary | std::ios::trunc) << *body;
            argv.insert(argv.end(), {"--data-binary", "@" + sent});
        }
        argv.push_back("http://127.0.0.1:8080" + path);
        Reply reply;
        RunProgram(argv, &reply.code, 90000);
        reply.body = ReadFileText(got);
        return reply;
    }
    Reply post(const std::string& path, const std::string& body) { return http(path, &body); }
    // The decoder's own answer to a web command, through its pipes.
    std::string webcmd(const std::string& request)
    {
        std::string out;
        RunProgram({std::string(RX_BINARY_DIR) + "/rx_webcmd", root.dir(), request}, &out, kWaitMs);
        return out;
    }
    // The packets of an upload of `data` in `count` pieces: the query of
    // each ("cmd=hex(magic, flag, sequence)") and its bytes.
    static std::vector<std::pair<std::string, std::string>> packets(const std::vector<uint8_t>& data, int count)
    {
        std::vector<std::pair<std::string, std::string>> out;
        const size_t piece = (data.size() + count - 1) / count;
        for (int i = 0; i < count; ++i) {
            const int flag = i == 0 ? 0x00 : i == count - 1 ? 0x80 : 0x20;
            char query[64];
            snprintf(query, sizeof query, "?cmd=hex(fe,ef,%02x,00,%02x)", flag, i);
            const size_t at = std::min(data.size(), i * piece);
            out.emplace_back(query, std::string(data.begin() + static_cast<long>(at),
                                                 data.begin() + static_cast<long>(std::min(data.size(), at + piece))));
        }
        return out;
    }

    // A firmware file for the box: `app` in its "app" partition (64 blocks).
    static std::vector<uint8_t> firmware(const std::vector<uint8_t>& app)
    {
        IMAGE_MAKER_S image;
        image.model = "PWZ-K7600";
        image.parts = {{"app", app}};
        return ImageMaker_Build(image);
    }

    TestRunRoot root;
    TestProcess rx;
    TestProcess webd;
    CtlPeer peer;
};

TEST_F(WebdBesideDecoder, AWebChangeIsTheDecodersAndOutlivesItsSaves)
{
    start_decoder();
    start_webd();
    ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, "ViaControl", 20000)) << decoder_log();
    ASSERT_TRUE(WaitFor([&] { return root.saved("alias") == "ViaControl"; }, kWaitMs)) << decoder_log();

    const Reply set = post("/cgi-bin/instr", R"({"comhead":"set video transtype","transtype":2})");
    EXPECT_EQ(set.code, "200");
    EXPECT_EQ(set.body, "{\"comhead\":\"set video transtype\",\"result\":1}\n\r");
    EXPECT_TRUE(WaitFor([&] { return root.saved("transporttype") == "2"; }, kWaitMs)) << decoder_log();
    EXPECT_EQ(root.saved("alias"), "ViaControl");
    EXPECT_NE(webcmd(R"({"comhead":"get video"})").find("\"transtype\":2,"), std::string::npos) << decoder_log();
    // The decoder's next save keeps the web's change.
    ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, "Later", 20000)) << decoder_log();
    ASSERT_TRUE(WaitFor([&] { return root.saved("alias") == "Later"; }, kWaitMs)) << decoder_log();
    EXPECT_EQ(root.saved("transporttype"), "2");

    // The version text is the decoder's answer to its command of that name.
    const Reply info = http("/cgi-bin/getinfo");
    EXPECT_EQ(info.code, "200");
    EXPECT_EQ(info.body.rfind("version = 7.21\n", 0), 0u) << info.body;
    EXPECT_NE(decoder_log().find("name:getinfo"), std::string::npos);
}

// With no decoder on the root, rx_webd serves its files, answers every
// request for the application with 503, and writes no settings: none where
// there were none, and the decoder's file stays as it is, byte, inode and
// time.
TEST_F(WebdBesideDecoder, WithoutADecoderItAnswers503AndWritesNothing)
{
    const std::string command = R"({"comhead":"set video transtype","transtype":2})";
    start_webd();
    EXPECT_EQ(http("/Video-over-IP.jpg").code, "200");
    const Reply refused = post("/cgi-bin/instr", command);
    EXPECT_EQ(refused.code, "503");
    EXPECT_EQ(refused.body.rfind("no decoder runs on the run root " + root.dir() + ":", 0), 0u) << refused.body;
    EXPECT_EQ(post("/cgi-bin/update_soc?cmd=hex(fe,ef,00,00,00)", "firmware").code, "503");
    EXPECT_EQ(http("/cgi-bin/getinfo").code, "503");
    stop_webd();
    EXPECT_FALSE(root.exists("/etc/app.ini"));
    EXPECT_FALSE(root.exists("/tmp/webd_firmware.bin"));

    root.write("/etc/app.ini", "[miscattr]\ntransporttype = \"3\"\n");
    struct stat before {};
    ASSERT_EQ(stat(root.path("/etc/app.ini").c_str(), &before), 0);
    start_webd();
    EXPECT_EQ(post("/cgi-bin/instr", command).code, "503");
    stop_webd();
    struct stat after {};
    ASSERT_EQ(stat(root.path("/etc/app.ini").c_str(), &after), 0);
    EXPECT_EQ(root.read("/etc/app.ini"), "[miscattr]\ntransporttype = \"3\"\n");
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A picture and a firmware file uploaded through rx_webd are put in place and
// handed to the decoder, which shows the one and writes the other and
// resets; network frames and IR bytes, which have no way to a running
// decoder, are refused and run nowhere.
TEST_F(WebdBesideDecoder, UploadsReachTheDecoderAndFramesAreRefused)
{
    start_decoder();
    start_webd();
    const struct {
        const char* path;
        const char* says;
    } noDoor[] = {
        {"/cgi-bin/submit?cmd=hex(50,56,54,d0,03,00,00,00,00,00,00,00,00,00,00,00,00,79)", "network frames"},
        {"/cgi-bin/query?cmd=hex(50,56,54,d0,03,00,00,00,00,00,00,00,00,00,00,00,00,79)", "network frames"},
        {"/cgi-bin/ir_data", "IR bytes"},
    };
    for (const auto& c : noDoor) {
        SCOPED_TRACE(c.path);
        const Reply r = post(c.path, "\x01\x02");
        EXPECT_EQ(r.code, "501");
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    }

    const std::vector<uint8_t> picture = TestJpeg(64, 48);
    for (const auto& p : packets(picture, 2))
        EXPECT_EQ(post("/cgi-bin/upload_jpg" + p.first, p.second).code, "200") << p.first;
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(picture.begin(), picture.end()));
    EXPECT_NE(decoder_log().find("name:SetUpgradePic"), std::string::npos);
    // One the box cannot show: refused, and the picture stays.
    const std::vector<uint8_t> cut(picture.begin(), picture.begin() + static_cast<long>(picture.size() / 2));
    const auto cutPackets = packets(cut, 2);
    EXPECT_EQ(post("/cgi-bin/upload_jpg" + cutPackets[0].first, cutPackets[0].second).code, "200");
    const Reply refused = post("/cgi-bin/upload_jpg" + cutPackets[1].first, cutPackets[1].second);
    EXPECT_EQ(refused.code, "400");
    EXPECT_NE(refused.body.find("not a picture the box can show"), std::string::npos) << refused.body;
    EXPECT_EQ(root.read("/mnt/mtd/Video-over-IP.jpg"), std::string(picture.begin(), picture.end()));

    std::vector<uint8_t> app(30000);
    for (size_t i = 0; i < app.size(); ++i)
        app[i] = static_cast<uint8_t>(i * 29 + 3);
    for (const auto& p : packets(firmware(app), 3))
        EXPECT_EQ(post("/cgi-bin/update_soc" + p.first, p.second).code, "200") << p.first << "\n" << decoder_log();
    int status = 0;
    ASSERT_TRUE(rx.Wait(60000, &status)) << decoder_log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == HOST_BOARD_RESET_EXIT) << status;
    EXPECT_EQ(root.read("/dev/mtd4").substr(0, app.size()), std::string(app.begin(), app.end()));
    EXPECT_NE(decoder_log().find("name:SetUpgradeFW"), std::string::npos);
    EXPECT_FALSE(root.exists("/tmp/webd_firmware.bin"));
}

// A picture uploaded while the decoder writes firmware is refused, and
// nothing is put in place: the decoder would neither show it nor keep it (the
// write's reset puts back the picture it found). Before, the upload got 200,
// the picture was replaced in the middle of the write, and after the reset
// the old one was back.
TEST_F(WebdBesideDecoder, APictureDuringAFirmwareWriteIsRefusedAndNothingIsPutInPlace)
{
    start_decoder();
    start_webd();
    root.write("/.host/flash_erase_ms", "150"); // about ten seconds for "app"
    for (const auto& p : packets(firmware(std::vector<uint8_t>(30000, 0x5a)), 3))
        ASSERT_EQ(post("/cgi-bin/update_soc" + p.first, p.second).code, "200") << p.first << "\n" << decoder_log();
    ASSERT_TRUE(WaitFor([&] { return decoder_log().find("start update part") != std::string::npos; }, kWaitMs))
        << decoder_log();

    const std::string before = root.read("/mnt/mtd/Video-over-IP.jpg");
    const auto pieces = packets(TestJpeg(64, 48), 2);
    EXPECT_EQ(post("/cgi-bin/upload_jpg" + pieces[0].first, pieces[0].second).code, "200");
    const Reply refused = post("/cgi-bin/upload_jpg" + pieces[1].first, pieces[1].second);
    EXPECT_EQ(refused.code, "503");
    EXPECT_NE(refused.body.find("the decoder refused the picture"), std::string::npos) << refused.body;
    EXPECT_TRUE(root.read("/mnt/mtd/Video-over-IP.jpg") == before) << "the picture was replaced";
    ASSERT_EQ(decoder_log().find("### update end!"), std::string::npos) << "the write ended before the picture came";
    EXPECT_NE(decoder_log().find("SetUpgradePic refused: a firmware write is under way"), std::string::npos);

    int status = 0;
    ASSERT_TRUE(rx.Wait(60000, &status)) << decoder_log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == HOST_BOARD_RESET_EXIT) << status;
    EXPECT_TRUE(root.read("/mnt/mtd/Video-over-IP.jpg") == before) << "the picture was replaced";
}

// The names in the upload folder the decoder scans.
std::vector<std::string> upload_folder(const TestRunRoot& root)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.path("/tmp/upgrade").c_str()), closedir);
    for (const dirent* e = dir ? readdir(dir.get()) : nullptr; e != nullptr; e = readdir(dir.get())) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    return names;
}

// What comes in the second between a web "reboot"'s save and the board's
// reset: a web setting and a name set through the control port are each
// refused (with the log line) or kept in app.ini, never answered as done
// and lost; a firmware upload through rx_webd is not answered 200 and leaves
// nothing in the upload folder for a scan after the reset. Before, the
// setting was answered "result": 1, the name was shown by "config get rx
// params", neither was in app.ini after the reset, and the upload got 200
// with its file left in the upload folder. A request that the reset beat is
// not looked at: the decoder is gone, nothing was answered.
TEST_F(WebdBesideDecoder, WhatComesAfterARebootsSaveIsRefusedOrKept)
{
    start_decoder();
    start_webd();
    ASSERT_EQ(post("/cgi-bin/instr", R"({"comhead":"reboot"})").body, "{\"comhead\":\"reboot\",\"result\":1}\n\r");
    ASSERT_TRUE(WaitFor([&] { return root.read("/.host/board_resets") != ""; }, kWaitMs)) << decoder_log();

    const std::string web = webcmd(R"({"comhead":"set video transtype","transtype":1})");
    ASSERT_TRUE(peer.Send("127.0.0.1", 8002, CtlRequest("config set alias", "All", R"("alias": {"name": "Late"})")));
    // Answered only once the set before it on the same port was taken.
    const std::string shown = peer.Ask("127.0.0.1", 8002, CtlRequest("config get rx params", "All"), 300);
    Reply last;
    for (const auto& p : packets(firmware(std::vector<uint8_t>(30000, 0x3c)), 3))
        last = post("/cgi-bin/update_soc" + p.first, p.second);

    int status = 0;
    ASSERT_TRUE(rx.Wait(kWaitMs, &status)) << decoder_log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == HOST_BOARD_RESET_EXIT) << status;
    const std::string log = decoder_log();
    if (web.find(R"("result":1)") != std::string::npos) {
        EXPECT_EQ(root.saved("transporttype"), "1") << "answered as done and lost";
    } else if (web.find(R"("result":0)") != std::string::npos) {
        EXPECT_NE(log.find("set video transtype refused: the box is restarting"), std::string::npos) << log;
    }
    if (shown.find("\"Late\"") != std::string::npos) {
        EXPECT_EQ(root.saved("alias"), "Late") << "shown as taken and lost";
    } else if (shown != "") {
        EXPECT_NE(log.find("config set alias refused: the box is restarting"), std::string::npos) << log;
    }
    EXPECT_NE(last.code, "200");
    EXPECT_EQ(upload_folder(root), std::vector<std::string>{});
    // An upload that the reset cut in two keeps what rx_webd took of it
    // before, outside the upload folder, until rx_webd ends: its decoder is
    // gone. One whose last packet reached the decoder leaves nothing.
    if (last.body.find("no decoder runs") == std::string::npos) {
        EXPECT_FALSE(root.exists("/tmp/webd_firmware.bin")) << last.code << " " << last.body;
    }
    stop_webd();
    EXPECT_FALSE(root.exists("/tmp/webd_firmware.bin"));
}

// A stop whose save is slow (each sync of app.ini held six seconds, as on a
// slow flash): a web setting and a firmware upload that come while it writes
// are refused, the setting with "result": 0 and the log line, the upload
// with no 200 and nothing left in the upload folder; the name set before the
// stop is kept. Before, the setting was answered "result": 1, shown by "get
// video", and not in app.ini after the end.
TEST_F(WebdBesideDecoder, WhatComesDuringASlowStopsSaveIsRefused)
{
    start_decoder();
    start_webd();
    // Slowed before the name is set: should the signal come only after the
    // name's delayed save began, the stop still waits the save out.
    root.write("/.host/file_sync_ms", "6000");
    ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, "BeforeStop", 20000)) << decoder_log();
    ASSERT_TRUE(rx.Signal(SIGTERM));
    ASSERT_TRUE(
        WaitFor([&] { return decoder_log().find("signal 15: the decoder stops") != std::string::npos; }, kWaitMs))
        << decoder_log();

    const std::string web = webcmd(R"({"comhead":"set video transtype","transtype":1})");
    EXPECT_NE(web.find(R"("result":0)"), std::string::npos) << web << "\n" << decoder_log();
    std::string lastCode;
    for (const auto& p : packets(firmware(std::vector<uint8_t>(30000, 0x3d)), 3))
        lastCode = post("/cgi-bin/update_soc" + p.first, p.second).code;
    EXPECT_NE(lastCode, "200");

    int status = 0;
    ASSERT_TRUE(rx.Wait(kWaitMs, &status)) << decoder_log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_NE(decoder_log().find("set video transtype refused: the box is stopping"), std::string::npos)
        << decoder_log();
    EXPECT_EQ(root.saved("alias"), "BeforeStop");
    EXPECT_EQ(root.saved("transporttype"), "3");
    EXPECT_EQ(upload_folder(root), std::vector<std::string>{});
    stop_webd();
    EXPECT_FALSE(root.exists("/tmp/webd_firmware.bin"));
}

// A decoder that stops answering holds the server no longer than the
// exchange's deadline and is told as such; one that has gone is told at
// once.
TEST_F(WebdBesideDecoder, ADecoderThatDoesNotAnswerIsToldWithinTheDeadline)
{
    start_decoder();
    start_webd();
    ASSERT_TRUE(rx.Signal(SIGSTOP));
    const Reply late = post("/cgi-bin/instr", R"({"comhead":"get video"})");
    EXPECT_EQ(late.code, "504");
    EXPECT_NE(late.body.find("did not reply within 10 s"), std::string::npos) << late.body;
    ASSERT_TRUE(rx.Signal(SIGKILL));
    int status = 0;
    ASSERT_TRUE(rx.Wait(kWaitMs, &status));
    EXPECT_EQ(post("/cgi-bin/instr", R"({"comhead":"get video"})").code, "503");
}

} // namespace

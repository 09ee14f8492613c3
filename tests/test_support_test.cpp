// The test support itself where a fault of it would make other tests flaky:
// the wait's deadline, a program stopped at its time limit, the test LAN's
// namespaces when a test process dies, and the reference decode of a test
// server that is not up yet or that stalls.
#include "platform/host_root.h"
#include "tests/rtsp_support.h"
#include "tests/support/emulation.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/test_lan.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool NamespaceExists(const std::string& name)
{
    return access(("/run/netns/" + name).c_str(), F_OK) == 0;
}

// A port of loopback that nothing listens on right now.
int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A relay on loopback in front of a test server whose first connection
// stalls, as a server or a network may: with `stallAfterMs` 0 before
// anything passes, else that long after the server's first bytes, when the
// server's side is closed and the client hears nothing more. The client's
// side stays open. The connections after it pass whole.
class StallingRelay {
  public:
    StallingRelay(int upstream, int stallAfterMs) : upstream_(upstream), stallAfterMs_(stallAfterMs)
    {
        if (listener_.Listen("127.0.0.1", 0, nullptr))
            thread_ = std::thread([this] { Run(); });
    }
    ~StallingRelay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    StallingRelay(const StallingRelay&) = delete;
    StallingRelay& operator=(const StallingRelay&) = delete;

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(listener_.port()) + "/live"; }
    int connections() const { return connections_; }

  private:
    struct Link {
        HOST_Fd client, server;
        bool stalls = false;
        bool stalled = false;
        Clock::time_point firstDown{};
    };

    HOST_Fd Connect() const
    {
        HOST_Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(upstream_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return HOST_Fd();
        return fd;
    }

    // Moves what waits on `from` to `to`; false when `from` has ended.
    static bool Pass(int from, int to)
    {
        char buf[65536];
        const ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        return n > 0 && send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
    }

    void Run()
    {
        std::vector<Link> links;
        while (!stop_) {
            HOST_Fd accepted(listener_.Accept(0));
            if (accepted) {
                Link link;
                link.client = std::move(accepted);
                link.stalls = ++connections_ == 1;
                link.stalled = link.stalls && stallAfterMs_ == 0;
                if (!link.stalled)
                    link.server = Connect();
                if (link.stalled || link.server)
                    links.push_back(std::move(link));
            }
            std::vector<pollfd> fds;
            for (const Link& l : links) {
                fds.push_back({l.stalled ? -1 : l.client.get(), POLLIN, 0});
                fds.push_back({l.stalled ? -1 : l.server.get(), POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < links.size(); ++i) {
                Link& l = links[i];
                bool open = true;
                if (fds[2 * i].revents)
                    open = Pass(l.client.get(), l.server.get());
                if (open && fds[2 * i + 1].revents) {
                    if (l.firstDown == Clock::time_point{})
                        l.firstDown = Clock::now();
                    open = Pass(l.server.get(), l.client.get());
                }
                if (!open) {
                    l.client.reset();
                    l.server.reset();
                    l.stalled = true;
                } else if (l.stalls && !l.stalled && l.firstDown != Clock::time_point{} &&
                           Clock::now() - l.firstDown >= std::chrono::milliseconds(stallAfterMs_)) {
                    l.server.reset();
                    l.stalled = true;
                }
            }
        }
    }

    const int upstream_;
    const int stallAfterMs_;
    TcpListener listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

} // namespace

// A program still running at its limit is ended with what it started, and
// reaped before RunProgram returns, which says so in the output: one that
// ignores SIGTERM (SIGKILL follows), and one that ends on it but leaves a
// child behind that ignores it.
TEST(RunProgram, AProgramPastItsLimitIsEndedWithItsChildrenAndReaped)
{
    struct Case {
        const char* name;
        const char* script; // PIDS names the file for the shell's id and its child's
    } cases[] = {
        {"SIGTERM ignored", "trap '' TERM; sleep 600 & echo $$ $! > PIDS; wait"},
        {"a child left behind", "(trap '' TERM; exec sleep 600) & echo $$ $! > PIDS; wait"},
    };
    // A process of this one's is dead once reaped; another's (the shell's
    // orphan is the init process's) may stay a zombie for a moment.
    auto dead = [](int pid) {
        std::string stat;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
        const size_t end = stat.rfind(')');
        return stat.empty() || (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z');
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pids = TempPath("past_limit.pids");
        unlink(pids.c_str());
        std::string script = c.script;
        script.replace(script.find("PIDS"), 4, pids);
        std::string out;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(RunProgram({"sh", "-c", script}, &out, 500), -1);
        EXPECT_LT(MsSince(start), 20000);
        EXPECT_NE(out.find("[sh did not end within 500 ms and was stopped]"), std::string::npos) << out;
        int shell = 0, child = 0;
        std::ifstream(pids) >> shell >> child;
        ASSERT_GT(shell, 0);
        ASSERT_GT(child, 0);
        EXPECT_NE(access(("/proc/" + std::to_string(shell)).c_str(), F_OK), 0) << "the shell was not reaped";
        EXPECT_TRUE(WaitFor([&] { return dead(child); }, 10000)) << "the shell's child still runs";
        if (!dead(child))
            kill(child, SIGKILL);
    }
}

// The deadline is real time: a slow check neither stretches a failing wait
// nor is it given up before its time.
TEST(WaitFor, TheDeadlineIsRealTimeWhateverTheCheckCosts)
{
    Clock::time_point start = Clock::now();
    int calls = 0;
    EXPECT_FALSE(WaitFor(
        [&] {
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return false;
        },
        1000));
    // Counting polls, this took 100 checks of 200 ms each.
    EXPECT_GE(MsSince(start), 1000);
    EXPECT_LT(MsSince(start), 10000) << calls << " checks";

    start = Clock::now();
    calls = 0;
    EXPECT_TRUE(WaitFor([&] { return ++calls == 5; }, 60000));
    EXPECT_EQ(calls, 5);
    EXPECT_LT(MsSince(start), 30000);
}

// A test process that ends without its destructors (killed by ctest's
// time-out, or an exit) takes its test LAN with it; a namespace left by a
// process that no longer runs is removed by the next test process that makes
// a LAN, and one of a process that runs stays.
TEST(TestLanCleanup, NamespacesGoWithTheirProcessHoweverItEnds)
{
    std::string why;
    if (!TestLan::Available(&why))
        GTEST_SKIP() << "no test LAN: " << why;
    enum class End { Killed, Exits };
    struct Case {
        const char* name;
        End end;
    } cases[] = {{"killed", End::Killed}, {"exits without its destructors", End::Exits}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            TestLan* lan = new TestLan; // never destroyed
            std::string ns = lan->AddHost("a", "10.77.0.2/24");
            ns += "\n";
            if (write(fds[1], ns.data(), ns.size()) < 0)
                _exit(2);
            if (c.end == End::Exits)
                _exit(0);
            pause();
            _exit(1);
        }
        close(fds[1]);
        std::string ns;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n')
            ns += ch;
        close(fds[0]);
        ASSERT_EQ(ns.rfind("rx" + std::to_string(child) + "_", 0), 0u) << ns;
        const std::string bridge = ns.substr(0, ns.size() - 1) + "sw";
        if (c.end == End::Killed) {
            EXPECT_TRUE(NamespaceExists(ns));
            kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WaitFor([&] { return !NamespaceExists(ns) && !NamespaceExists(bridge); }, 30000))
            << ns << " is left";
    }

    // Leftovers: one named after a process that has ended, one after this
    // process's parent, which runs. Their names end in no LAN's number: the
    // pid of the ended process may have been an earlier test's, whose own
    // namespaces of that name its reaper may not have removed yet.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string stale = "rx" + std::to_string(gone) + "_leftover";
    const std::string live = "rx" + std::to_string(getppid()) + "_leftover";
    for (const std::string& name : {stale, live})
        ASSERT_EQ(RunProgram({"ip", "netns", "add", name}), 0) << name;
    // A new process that makes a LAN.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        TestLan lan;
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(NamespaceExists(stale));
    EXPECT_TRUE(NamespaceExists(live)) << "a namespace of a running process stays";
    RunProgram({"ip", "netns", "del", stale});
    RunProgram({"ip", "netns", "del", live});
}

// The reference decode of a test server's stream waits for a server that is
// still starting (the connection is refused meanwhile).
TEST(ReferenceDecode, WaitsForATestServerThatIsStillStarting)
{
    std::string why;
    if (TestEmulated(&why))
        GTEST_SKIP() << why;
    const int port = FreePort();
    ASSERT_GT(port, 0);
    GstRtspServer server;
    bool started = false;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        started = server.Start({"--port", std::to_string(port), "--video", "h264"}, &why);
    });
    const std::string out = TempPath("reference.rgb");
    std::vector<uint8_t> picture = FfmpegLastFrameRgb(
        {"-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(port) + "/live", "-frames:v", "1"}, out,
        "scale=32:24", 32, 24);
    late.join();
    if (!started)
        GTEST_SKIP() << why;
    EXPECT_EQ(picture.size(), 32u * 24u * 3u);
}

// A test server that stalls, before its first answer or in the middle of
// the stream: the attempt ends on its socket time-out (ffmpeg may call the
// time-out the end of its input and exit 0), well inside the retry window,
// and the next attempt records the whole stream.
TEST(ReferenceDecode, AStalledRecordingIsTriedAgain)
{
    std::string why;
    if (TestEmulated(&why))
        GTEST_SKIP() << why;
    GstRtspServer server;
    if (!server.Start({"--video", "h264"}, &why))
        GTEST_SKIP() << why;
    // 60 pictures are 2.4 s of the stream: a stall 1.5 s after the first
    // answer comes before the last of them.
    for (int stallAfterMs : {0, 1500}) {
        SCOPED_TRACE("stalled " + std::to_string(stallAfterMs) + " ms after the first answer");
        StallingRelay relay(server.port(), stallAfterMs);
        const std::string path = TempPath("stalled.h264");
        ASSERT_TRUE(
            RunFfmpeg({"-rtsp_transport", "tcp", "-i", relay.url(), "-an", "-c:v", "copy", "-frames:v", "60", path}));
        EXPECT_GE(relay.connections(), 2);
        std::string count;
        ASSERT_EQ(RunProgram({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                              "stream=nb_read_frames", "-of", "csv=p=0", path},
                             &count),
                  0);
        EXPECT_EQ(atoi(count.c_str()), 60) << "the whole recording";
    }
}

namespace {

// One request on `fd` and its answer (head and body), "" when none came.
std::string Exchange(int fd, const std::string& request)
{
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return "";
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        const size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t at = got.find("Content-Length: ");
            const size_t body = at < head ? std::stoul(got.substr(at + 16)) : 0;
            if (got.size() >= head + 4 + body)
                return got;
        }
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&p, 1, 100) == 1 ? recv(fd, buf, sizeof buf, 0) : 0;
        if (n < 0 || (n == 0 && p.revents))
            break;
        got.append(buf, static_cast<size_t>(n > 0 ? n : 0));
    }
    return "";
}

} // namespace

// The session peer is as careful as a real server: a SETUP that names a
// destination is refused (403), one for another multicast port pair than
// the SDP's gets 551, and the SDP's pair is answered with the group, ports
// and ttl that the test server took, in the form careful servers write
// (without "multicast", the default).
TEST(RtspSessionPeer, RefusesADestinationAndAnotherMulticastPortPair)
{
    std::string why;
    if (TestEmulated(&why))
        GTEST_SKIP() << why;
    GstRtspServer server;
    if (!server.Start({"--video", "h264", "--multicast", "239.255.12.1"}, &why))
        GTEST_SKIP() << why;
    RtspSessionPeer peer;
    ASSERT_TRUE(peer.Start(server, "127.0.0.1", {"--group", "239.255.12.1:5000"}, &why)) << why;
    const std::string url = peer.url();
    const int fd = TcpConnectFrom("127.0.0.1", static_cast<uint16_t>(atoi(url.c_str() + url.rfind(':') + 1)), 10000);
    ASSERT_GE(fd, 0);

    const std::string sdp = Exchange(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n");
    EXPECT_NE(sdp.find("\r\nc=IN IP4 239.255.12.1/255\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("\r\nm=video 5000 RTP/AVP 96\r\n"), std::string::npos) << sdp;
    const size_t control = sdp.find("a=control:stream");
    ASSERT_NE(control, std::string::npos) << sdp;
    const std::string track = url + "/" + sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
    struct Row {
        const char* transport;
        const char* status;
    } rows[] = {
        {"RTP/AVP;multicast;destination=239.255.12.1;port=5000-5001", "403 Forbidden"},
        {"RTP/AVP;unicast;destination=10.1.2.3;client_port=30000-30001", "403 Forbidden"},
        {"RTP/AVP;multicast;port=5002-5003", "551 Option not supported"},
        {"RTP/AVP;multicast;port=5000-5001", "200 OK"},
    };
    int cseq = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.transport);
        const std::string answer = Exchange(fd, "SETUP " + track + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) +
                                                    "\r\nTransport: " + row.transport + "\r\n\r\n");
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), std::string("RTSP/1.0 ") + row.status) << answer;
        if (std::string(row.status) == "200 OK") {
            EXPECT_NE(answer.find("\r\nTransport: RTP/AVP/UDP;destination=239.255.12.1;port=5000-5001;ttl=16;"
                                  "mode=play\r\n"),
                      std::string::npos)
                << answer;
        }
    }
    close(fd);
    std::vector<std::string> methods;
    for (const auto& r : peer.Record())
        methods.push_back(r.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"DESCRIBE", "SETUP", "SETUP", "SETUP", "SETUP"}));
}

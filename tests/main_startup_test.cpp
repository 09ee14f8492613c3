// The program as a whole: rx_main started on a fresh run root.
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "tests/support/bind_probe.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/regex.h"
#include "tests/support/run_root.h"
#include "tests/support/test_lan.h"
#include "tests/support/thread_counts.h"
#include "tools/ctl_peer.h"
#include "tools/pty_link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::vector<std::string> kEnv = {"RX_IFACE=lo", "RX_MAC=00:11:22:33:44:55"};

std::string machine(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunProgram(argv, &out);
    return out;
}

long feeds(const TestRunRoot& root)
{
    std::smatch m;
    std::string text = root.read("/.host/watchdog");
    if (std::regex_search(text, m, std::regex("feeds=(\\d+)")))
        return std::stol(m[1]);
    return -1;
}

// Whether a thread of process `pid` has the name.
bool has_thread(pid_t pid, const std::string& name)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    bool found = false;
    for (dirent* e = dir ? readdir(dir) : nullptr; e != nullptr && !found; e = readdir(dir))
        found = e->d_name[0] != '.' && ReadFileText(tasks + "/" + e->d_name + "/comm") == name + "\n";
    if (dir != nullptr)
        closedir(dir);
    return found;
}

// The box files the program opens as files, at start and while it runs.
const char* const kBoxFiles[] = {
    "/tmp/mcu_version",      "/mnt/mtd/version",           "/mnt/mtd/model",
    "/etc/sn",               "/etc/mac",                   "/mnt/mtd/passwd",
    "/tmp/debug_main.txt",   "/etc/app.ini",               "/etc/app.ini.tmp",
    "/etc/network.conf",     "/mnt/mtd/Video-over-IP.jpg", "/root/Video-over-IP.jpg",
    "/proc/mtd",             "/mnt/mtd/ASC16.hzk",         "/tmp/searchip",
    "/tmp/snaptmp.jpg",
};

// The IPv4 address of eth0 in the calling thread's namespace ("" without one).
// A box that starts without a configuration asks for a lease and, finding no
// server in the test LAN, takes an address of its own.
std::string eth0_address()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return "";
    std::string found;
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
        if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && strcmp(a->ifa_name, "eth0") == 0) {
            char text[INET_ADDRSTRLEN] = {0};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            found = text;
        }
    }
    freeifaddrs(list);
    return found;
}

// The length of the snapshot service's reply to one "ss get snap!" sent from
// inside the box's namespace `ns` to its address, or 0 without a reply
// within `timeoutMs`.
ssize_t snap_reply(TestLan& lan, const std::string& ns, int timeoutMs)
{
    ssize_t n = 0;
    lan.RunIn(ns, [&] {
        HOST_Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6888);
        if (!fd || inet_pton(AF_INET, eth0_address().c_str(), &to.sin_addr) != 1)
            return;
        const char req[] = "ss get snap!";
        sendto(fd.get(), req, sizeof req - 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        pollfd p{fd.get(), POLLIN, 0};
        std::vector<char> reply(65536);
        if (poll(&p, 1, timeoutMs) == 1)
            n = std::max<ssize_t>(0, recv(fd.get(), reply.data(), reply.size(), 0));
    });
    return n;
}

// Tries `pred` until it holds or `seconds` of wall time ran out; each try may
// itself wait for a peer.
template <typename Pred>
bool keep_trying(int seconds, Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
    }
    return true;
}

// Puts `what` at a box path: a FIFO ("") or a file with that text, replacing
// whatever is there in one step.
void put(const TestRunRoot& root, const char* boxPath, const std::string& what)
{
    const std::string next = root.path(boxPath) + ".next";
    if (what.empty())
        ASSERT_EQ(mkfifo(next.c_str(), 0600), 0);
    else
        root.write((std::string(boxPath) + ".next").c_str(), what);
    ASSERT_EQ(rename(next.c_str(), root.path(boxPath).c_str()), 0);
}

bool is_fifo(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}
// A box on the loopback interface of a namespace of its own.
using MainOnLoopback = LoopbackLanTest;

} // namespace

TEST_F(MainOnLoopback, RunsTheSequenceInOrderThenFeedsTheWatchdog)
{
    TestRunRoot root;
    root.write("/tmp/mcu_version", "MCU1.0\n");
    TestProcess rx;
    std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("avahi-daemon") != std::string::npos; }, 20000))
        << ReadFileText(out);
    long first = feeds(root);
    ASSERT_TRUE(WaitFor([&] { return feeds(root) > first + 5; }, 5000)) << "the main loop keeps feeding";
    EXPECT_TRUE(rx.Running());
    EXPECT_TRUE(has_thread(rx.pid(), "MulticastRecv")) << "the control-protocol client runs";
    rx.Stop();

    std::string log = ReadFileText(out);
    const char* order[] = {
        "azMcuVersion MCU1.0",
        "MAIN_Device_Info: get verison",
        "g_enBoardType 8",
        "MAIN_Set_Hostname:cmd:hostname HEVC7500MS-DEC001122334455",
        "]: avahi-daemon\n",
    };
    size_t pos = 0;
    for (const char* step : order) {
        size_t at = log.find(step, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        pos = at;
    }
    EXPECT_EQ(root.read("/.host/commands.log"),
              "/mnt/mtd/igmp_report.sh &\n"
              "killall -9 WebUpdate\n"
              "hostname HEVC7500MS-DEC001122334455\n"
              // The housekeeping's first pass: the clock is past 12 hours
              // since 1970, and telnetd goes.
              "echo 3 > /proc/sys/vm/drop_caches\n"
              "killall -9 telnetd\n"
              "/mnt/mtd/avahi-daemon -D --file=/etc/avahi/avahi-daemon.conf\n");
    EXPECT_NE(root.read("/.host/net.log").find("eth0 route add 224.0.0.0/224.0.0.0\n"), std::string::npos);
    EXPECT_NE(root.read("/.host/watchdog").find("timeout=5 enabled=1"), std::string::npos);
}

TEST(MainStartup, AnUnfinishedUpdateEndsTheProcessBeforeTheWatchdog)
{
    TestRunRoot root;
    ASSERT_EQ(mkdir(root.path("/root/update").c_str(), 0777), 0);
    TestProcess rx;
    std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start({RX_MAIN_PATH}, out, kEnv));
    int status = 0;
    ASSERT_TRUE(rx.Wait(20000, &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_TRUE(std::regex_search(ReadFileText(out), std::regex(R"(\]: Update Fail!\n)")));
    EXPECT_FALSE(root.exists("/.host/watchdog")) << "the watchdog was never opened";
    EXPECT_EQ(root.read("/.host/commands.log"), "/mnt/mtd/igmp_report.sh &\n");
}

TEST(MainStartup, RefusesToRunWithoutARunRoot)
{
    std::string out;
    TestProcess rx;
    char tmpl[] = "/tmp/rx-out-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(rx.Start({RX_MAIN_PATH}, tmpl, {"RX_ROOT"}));
    int status = 0;
    ASSERT_TRUE(rx.Wait(10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(ReadFileText(tmpl).find("RX_ROOT is not set"), std::string::npos);
    unlink(tmpl);
}

// Idle, the program's threads wait for what they serve (a queue, a request,
// a descriptor, their stop) rather than look for it every few milliseconds.
// Counted as the waits its threads went into (voluntary context switches),
// which a loaded machine does not raise. The periods the box keeps on purpose
// (the watchdog feed and the on-screen display every 10 ms, the key scan,
// the transceiver's hot-plug poll, the LED) and the rest come to about 350 a
// second; a program that polls its queues and flags went into some 1100.
TEST_F(MainOnLoopback, IdleItsThreadsWaitRatherThanPoll)
{
    TestRunRoot root;
    // A box has its ports: both UARTs are pseudo-terminals.
    PtyLink user;
    PtyLink mcu;
    std::string why;
    ASSERT_TRUE(user.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;
    ASSERT_TRUE(mcu.Open(root.dir(), "/dev/ttyAMA2", &why)) << why;
    TestProcess rx;
    const std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("avahi-daemon") != std::string::npos; }, 20000))
        << ReadFileText(out);
    const auto before = ReadThreadCounts(rx.pid());
    const auto t0 = std::chrono::steady_clock::now();
    usleep(4 * 1000 * 1000);
    const auto after = ReadThreadCounts(rx.pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(rx.Running());
    double total = 0;
    std::ostringstream table;
    for (const auto& [name, r] : ThreadRates(before, after, seconds)) {
        total += r.voluntary;
        table << name << " " << static_cast<int>(r.voluntary) << "/s\n";
    }
    EXPECT_LT(total, 700) << "waits a second, by thread:\n" << table.str();
}

// No other process takes a port of a running box: not the control server's
// (8002), its client's (8003) or the snapshot service's (6888), at the box's
// address or the wildcard one, with no option, SO_REUSEADDR or SO_REUSEPORT,
// as root or as another user. Only the group may be shared, and only by the
// box's own user.
TEST_F(MainOnLoopback, NoOtherProcessBindsBesideTheBox)
{
    TestRunRoot root;
    TestProcess rx;
    const std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("UDPServer port:6888") != std::string::npos; }, 20000))
        << ReadFileText(out);
    ASSERT_TRUE(WaitFor([&] { return has_thread(rx.pid(), "MulticastRecv"); }, 20000)) << ReadFileText(out);
    setenv("RX_IFACE", "lo", 1);
    RunIn(net, [&] {
        auto address = [] {
            in_addr a{};
            char text[INET_ADDRSTRLEN] = {0};
            if (HOST_ListenAddress("eth0", &a) != 0 || inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
                return std::string();
            return std::string(text);
        };
        // The server answers at the box's address once the client and the
        // server have bound their ports (the client first): no probe below
        // can then take a port before the box does.
        CtlPeer peer;
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "lo", &why)) << why;
        ASSERT_TRUE(WaitFor(
            [&] {
                peer.Send(address(), 8002, CtlRequest("config get id", "All"));
                return !peer.Receive(100, 1).empty();
            },
            20000))
            << ReadFileText(out);
        const std::vector<uint16_t> ports{8002, 8003, 6888};
        // The snapshot service may have bound before the box set its address
        // at start; it follows within a second.
        auto settled = [&] {
            for (uint16_t port : ports)
                if (ProbeBind({SOCK_DGRAM, address(), port, 0}, 0) != EADDRINUSE)
                    return false;
            return true;
        };
        ASSERT_TRUE(WaitFor(settled, 20000)) << ReadFileText(out);
        const std::string box = address();
        for (uint16_t port : ports)
            for (uid_t uid : {uid_t{0}, kProbeNobody})
                for (const std::string& address : {box, std::string()})
                    for (int option : {0, SO_REUSEADDR, SO_REUSEPORT}) {
                        const BindProbe probe{SOCK_DGRAM, address, port, option};
                        EXPECT_EQ(ProbeBind(probe, uid), EADDRINUSE) << ProbeText(probe, uid);
                    }
        EXPECT_EQ(ProbeBind({SOCK_DGRAM, "239.255.255.250", 8002, SO_REUSEPORT}, kProbeNobody), EADDRINUSE);
        EXPECT_EQ(ProbeBind({SOCK_DGRAM, "239.255.255.250", 8002, SO_REUSEPORT}, 0), 0)
            << "another box or tool of the same user takes the group beside it";
    });
    EXPECT_TRUE(rx.Running());
}

// A new static address asked for over the group: the box reports and stores
// it and puts it on its interface (loopback of its own namespace); the
// machine keeps its addresses and routes. Requests go to the group, addressed
// to this box's own device id (from its MAC), as other boxes could take the
// group beside it.
TEST_F(MainOnLoopback, NetParamsOverTheGroupAreAppliedAndStored)
{
    TestRunRoot root;
    TestProcess rx;
    const std::string addresses = machine({"-4", "addr", "show"});
    const std::string routes = machine({"-4", "route", "show", "table", "all"});
    ASSERT_TRUE(
        rx.Start(Exec({RX_MAIN_PATH}), root.path("/out.txt"), {"RX_IFACE=lo", "RX_MAC=02:00:00:00:77:42"}));
    ASSERT_TRUE(WaitFor(
        [&] { return root.read("/.host/net.log").find("eth0 route add 224.0.0.0/") != std::string::npos; }, 20000));
    const char kGroup[] = "239.255.255.250";
    const char kBox[] = "020000007742";

    RunIn(net, [&] {
        CtlPeer peer;
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "lo", &why)) << why;
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            peer.Send(kGroup, 8002, CtlRequest("config get id", kBox));
            up = !peer.Receive(100, 1).empty();
        }
        ASSERT_TRUE(up) << ReadFileText(root.path("/out.txt"));
        peer.Send(kGroup, 8002,
                  CtlRequest("config set net params", kBox,
                             R"("netparams": {"hdcpserver": "0", "static": "1", "devaddr": "10.99.0.40",)"
                             R"( "devnetmask": "255.255.255.0", "devgateway": "10.99.0.1", "devmac": ""})"));
        std::vector<CtlReply> replies;
        ASSERT_TRUE(WaitFor(
            [&] {
                peer.Send(kGroup, 8002, CtlRequest("config get net params", kBox));
                for (const CtlReply& r : peer.Receive(200, 2)) {
                    if (r.text.find("\"config get net params\"") != std::string::npos &&
                        r.text.find("10.99.0.40") != std::string::npos)
                        replies.push_back(r);
                }
                return !replies.empty();
            },
            5000));
        EXPECT_NE(replies[0].text.find("\"static\":\t\"1\""), std::string::npos) << replies[0].text;
    });
    const std::string log = root.read("/.host/net.log");
    for (const char* line :
         {"eth0 ip 10.99.0.40\n", "eth0 netmask 255.255.255.0\n", "eth0 route add default via 10.99.0.1\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_NE(IpIn(net, {"-4", "addr", "show", "lo"}).find("10.99.0.40/24"), std::string::npos);
    EXPECT_EQ(machine({"-4", "addr", "show"}), addresses);
    EXPECT_EQ(machine({"-4", "route", "show", "table", "all"}), routes);
    EXPECT_TRUE(WaitFor([&] { return root.read("/etc/app.ini").find("\"10.99.0.40") != std::string::npos; }, 6000));
}

// A FIFO planted at every box file the program opens holds no thread: the
// start reaches the watchdog loop, a FIFO at the snapshot file is refused
// (and reported once) while the service goes on to serve the picture that
// replaces it, and settings are saved, the FIFO at the configuration's place
// kept aside. Once with the log on the console, once with a configuration
// that sends it to the debug file. In a namespace of its own, so that the
// snapshot and control ports are the box's alone.
TEST(MainStartup, PlantedFifosHoldNoThread)
{
    std::string why;
    if (!TestLan::Available(&why))
        GTEST_SKIP() << "no test LAN: " << why;
    for (bool bFileLog : {false, true}) {
        SCOPED_TRACE(bFileLog ? "log in the debug file" : "log on the console");
        TestRunRoot root;
        TestLan lan;
        const std::string box = lan.AddHost("box", "10.77.0.2/24");
        ASSERT_FALSE(box.empty());
        for (const char* file : kBoxFiles)
            put(root, file, "");
        if (bFileLog)
            put(root, "/etc/app.ini",
                "[netattr]\ndhcp = \"0\"\nip = \"10.77.0.2\"\nsubmask = \"255.255.255.0\"\n"
                "gateway = \"10.77.0.1\"\n[miscattr]\nfiledebug = \"1\"\n");
        TestProcess rx;
        std::vector<std::string> argv = lan.ExecPrefix(box);
        argv.push_back(RX_MAIN_PATH);
        ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
        ASSERT_TRUE(WaitFor([&] { return root.read("/.host/commands.log").find("avahi-daemon") != std::string::npos; },
                            30000))
            << "the start is over\n"
            << root.read("/out.txt");
        long first = feeds(root);
        ASSERT_TRUE(WaitFor([&] { return feeds(root) > first + 5; }, 5000)) << "the main loop feeds the watchdog";
        const std::string devices = root.read("/.host/devices.log");
        for (const char* file : {"/tmp/mcu_version", bFileLog ? "/tmp/debug_main.txt" : "/etc/app.ini"}) {
            EXPECT_NE(devices.find(std::string(file) + ": not a regular file (a FIFO)\n"), std::string::npos)
                << file << "\n"
                << devices;
        }

        // The stream machine removes the snapshot file while it finds no
        // source: each try puts the FIFO, then the picture, back first.
        const std::string reported = "/tmp/snap.jpg: not a regular file (a FIFO)\n";
        ASSERT_TRUE(keep_trying(30, [&] {
            if (!is_fifo(root.path("/tmp/snap.jpg")))
                put(root, "/tmp/snap.jpg", "");
            snap_reply(lan, box, 600);
            return root.read("/.host/devices.log").find(reported) != std::string::npos;
        })) << "the service met the FIFO\n"
            << root.read("/.host/devices.log") << root.read("/.host/net.log");
        const std::string picture(1000, 'j');
        ssize_t n = 0;
        ASSERT_TRUE(keep_trying(30, [&] {
            if (is_fifo(root.path("/tmp/snap.jpg")) || root.read("/tmp/snap.jpg") != picture)
                put(root, "/tmp/snap.jpg", picture);
            return (n = snap_reply(lan, box, 600)) > 0;
        })) << "the service serves the picture that replaced the FIFO";
        EXPECT_EQ(n, 12 + 144 + 1000 - 128);
        if (!bFileLog) {
            EXPECT_EQ(CountOf(root.read("/out.txt"), "]: " + reported), 1u);
            EXPECT_TRUE(is_fifo(root.path("/etc/app.ini.bad"))) << "the configuration's FIFO is kept aside";
        }

        const std::regex saved(R"(\nosdmode\s*=\s*"2\s*")");
        EXPECT_TRUE(keep_trying(15, [&] {
            lan.RunIn(box, [&] {
                CtlPeer peer;
                std::string err;
                if (peer.Open(0, "", "", &err))
                    peer.Send(eth0_address(), 8002, CtlRequest("config set osd", "All", "\"osd\": 2"));
            });
            return WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), saved); }, 3000);
        })) << "the setting is saved\n"
            << root.read("/etc/app.ini");
        EXPECT_TRUE(rx.Running());
    }
}

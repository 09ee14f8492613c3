// The program as a whole: rx_main started on a fresh run root.
#include "platform/host_net.h"
#include "tests/support/bind_probe.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/regex.h"
#include "tests/support/run_root.h"
#include "tools/ctl_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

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
    ASSERT_TRUE(rx.Start({"env", "-u", "RX_ROOT", RX_MAIN_PATH}, tmpl));
    int status = 0;
    ASSERT_TRUE(rx.Wait(10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(ReadFileText(tmpl).find("RX_ROOT is not set"), std::string::npos);
    unlink(tmpl);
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

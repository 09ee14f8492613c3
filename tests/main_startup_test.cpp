// The program as a whole: rx_main started on a fresh run root.
#include "peripheral/gpio.h"
#include "peripheral/mcu.h"
#include "platform/host_dev.h"
#include "platform/host_net.h"
#include "platform/host_reset.h"
#include "platform/host_root.h"
#include "system/image.h"
#include "tests/support/bind_probe.h"
#include "tests/support/flash_box.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/regex.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"
#include "tests/support/terminal.h"
#include "tests/support/test_lan.h"
#include "tests/support/thread_counts.h"
#include "tools/ctl_peer.h"
#include "tools/mcu_sim.h"
#include "tools/pty_link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// The CPU time (user and system, in clock ticks) of a process or thread from
// its "stat" file.
long stat_ticks(const std::string& statPath)
{
    const std::string stat = ReadFileText(statPath);
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return 0;
    // The fields after the name, which is in parentheses: state is the 3rd
    // field of the line, utime the 14th and stime the 15th.
    std::istringstream rest(stat.substr(name + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i >= 14)
            ticks += std::stol(field);
    }
    return ticks;
}

// The CPU time of process `pid`, and of its threads with one of `names`.
long cpu_ticks(pid_t pid)
{
    return stat_ticks("/proc/" + std::to_string(pid) + "/stat");
}
long thread_ticks(pid_t pid, const std::vector<std::string>& names)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    long ticks = 0;
    for (dirent* e = dir ? readdir(dir) : nullptr; e != nullptr; e = readdir(dir)) {
        const std::string task = tasks + "/" + e->d_name;
        const std::string comm = ReadFileText(task + "/comm");
        if (e->d_name[0] != '.' && std::find(names.begin(), names.end(), comm.substr(0, comm.size() - 1)) != names.end())
            ticks += stat_ticks(task + "/stat");
    }
    if (dir != nullptr)
        closedir(dir);
    return ticks;
}

// The IPv4 address of the box interface in the calling thread's namespace.
std::string box_address()
{
    in_addr a{};
    char text[INET_ADDRSTRLEN] = {0};
    if (HOST_ListenAddress("eth0", &a) != 0 || inet_ntop(AF_INET, &a, text, sizeof text) == nullptr)
        return std::string();
    return std::string(text);
}

// A connection from the calling thread's namespace to `address`:`port`, or an
// empty descriptor.
HOST_Fd connect_to(const std::string& address, uint16_t port)
{
    HOST_Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (!fd || inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return HOST_Fd();
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

// What the program `pid` knows of the connection that `client` (a socket of
// this process) made to it: whether it accepted it, and then its SO_KEEPALIVE
// and TCP_NODELAY. The program's sockets are looked at through copies of its
// descriptors (pidfd_getfd). -1 when the system lends no descriptor.
struct Accepted {
    bool bFound = false;
    int keepalive = 0;
    int nodelay = 0;
};
int accepted_by(pid_t pid, int client, Accepted* pOut)
{
    *pOut = Accepted{};
    HOST_Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd)
        return -1;
    const uint16_t peerPort = local_port(client);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fds.c_str());
    int ret = dir != nullptr ? 0 : -1;
    for (dirent* e = dir ? readdir(dir) : nullptr; e != nullptr && !pOut->bFound; e = readdir(dir)) {
        char link[64] = {0};
        if (e->d_name[0] == '.' || readlink((fds + "/" + e->d_name).c_str(), link, sizeof link - 1) <= 0 ||
            strncmp(link, "socket:", 7) != 0)
            continue;
        HOST_Fd copy(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), atoi(e->d_name), 0)));
        if (!copy) {
            ret = -1;
            break;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (getpeername(copy.get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != peerPort)
            continue;
        socklen_t size = sizeof(int);
        pOut->bFound = getsockopt(copy.get(), SOL_SOCKET, SO_KEEPALIVE, &pOut->keepalive, &size) == 0 &&
                       getsockopt(copy.get(), IPPROTO_TCP, TCP_NODELAY, &pOut->nodelay, &size) == 0;
    }
    if (dir != nullptr)
        closedir(dir);
    return ret;
}
// A box on the loopback interface of a namespace of its own.
using MainOnLoopback = LoopbackLanTest;

// A box on eth0 of a host of a test LAN, where the settings it makes are
// applied. The test's own readings of the box interface (box_address) are of
// eth0 as well.
class MainOnLan : public BoxLanTest {
  protected:
    void SetUp() override
    {
        BoxLanTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        setenv("RX_IFACE", "eth0", 1);
    }

    // Gives the box's eth0 the MAC its device id comes from.
    void SetMac(const std::string& mac) const
    {
        ASSERT_EQ(RunProgram({"ip", "-n", net, "link", "set", "eth0", "address", mac}), 0) << mac;
    }
};

} // namespace

TEST_F(MainOnLoopback, RunsTheSequenceInOrderThenFeedsTheWatchdog)
{
    TestRunRoot root;
    root.write("/tmp/mcu_version", "MCU1.0\n");
    TestProcess rx;
    std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("avahi-daemon") != std::string::npos; }, 60000))
        << ReadFileText(out);
    long first = feeds(root);
    ASSERT_TRUE(WaitFor([&] { return feeds(root) > first + 5; }, 10000)) << "the main loop keeps feeding";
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

namespace {

// A board type as the box finds it: the product names of its parameter
// record and three GPIO inputs (bank 1 pins 7 and 3, bank 5 pin 7).
struct BoardCase {
    int type;
    const char* name;
    const char* hybrid;
    int pins[3];
    bool irVoltage; // the IR voltage goes to the MCU at start
    bool upDownKeys;
};

void PrintTo(const BoardCase& c, std::ostream* os)
{
    *os << "board type " << c.type;
}

// One GPIO data bit in the run root's register space.
void set_gpio(uint32_t bank, int pin, bool high)
{
    HOST_Fd mem(HOST_OpenFile("/dev/mem", O_RDWR));
    ASSERT_TRUE(mem);
    uint8_t v = 0;
    ASSERT_EQ(pread(mem.get(), &v, 1, bank + GPIO_DATA_REG), 1);
    v = static_cast<uint8_t>(high ? v | (1U << pin) : v & ~(1U << pin));
    ASSERT_EQ(pwrite(mem.get(), &v, 1, bank + GPIO_DATA_REG), 1);
}

class MainBoardType : public LoopbackLanTest, public ::testing::WithParamInterface<BoardCase> {};

} // namespace

// The start-up by board type: the IR voltage frame to the MCU on board types
// 0 and 1 only, the UP and DOWN keys' thread on types 0, 2, 4 and 6 only, and
// on every board the video output on, mute and pause off whatever the file
// says (the file keeps them until the next save, which writes the record).
TEST_P(MainBoardType, StartsWhatTheBoardHas)
{
    const BoardCase& c = GetParam();
    TestRunRoot root;
    TestFlashBox_Make();
    TestFlashBox_PutParam(TEST_PARAM_S{"SN-FACTORY", "02:aa:bb:cc:dd:ee", c.name, c.hybrid});
    ASSERT_EQ(ImageDeinit(), 0);
    ASSERT_EQ(HOST_PanelMake(), 0); // the keys released
    set_gpio(GPIO1_BASE, 7, c.pins[0] != 0);
    set_gpio(GPIO1_BASE, 3, c.pins[1] != 0);
    set_gpio(GPIO5_BASE, 7, c.pins[2] != 0);
    const char ini[] = "[manualattr]\nirvoltage = \"3\"\nvideooutput = \"0\"\nvideomute = \"1\"\n"
                       "videopause = \"1\"\n";
    root.write("/etc/app.ini", ini);
    McuSim mcu;
    std::string why;
    ASSERT_TRUE(mcu.Start(root.dir(), &why)) << why;

    TestProcess rx;
    const std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("]: avahi-daemon\n") != std::string::npos; }, 30000))
        << ReadFileText(out);
    const std::string log = ReadFileText(out);
    ASSERT_NE(log.find("g_enBoardType " + std::to_string(c.type) + "\n"), std::string::npos) << log;

    EXPECT_TRUE(has_thread(rx.pid(), "KeyScan"));
    EXPECT_EQ(has_thread(rx.pid(), "KeyUpDownScan"), c.upDownKeys);

    EXPECT_EQ(log.find("[MAIN_IR_set:") != std::string::npos, c.irVoltage) << log;
    if (c.irVoltage) {
        auto ir_level = [&] {
            for (const McuFrame& f : mcu.Frames("command")) {
                if (f.bytes.size() == sizeof(MCU_CMD_FRAME_S) &&
                    f.bytes[offsetof(MCU_CMD_FRAME_S, u8Cmd)] == MCU_CMD_IR_LEVEL &&
                    f.bytes[offsetof(MCU_CMD_FRAME_S, u8Value)] == 3)
                    return true;
            }
            return false;
        };
        EXPECT_TRUE(WaitFor(ir_level, 10000)) << "the configured voltage reached the MCU";
    }

    // The record, not the file: the three values reach the file with the
    // next save, which a setting over the group brings.
    EXPECT_EQ(root.read("/etc/app.ini"), ini) << "not saved for this";
    const std::regex osd(R"(\nosdmode\s*=\s*"2\s*")");
    RunIn(net, [&] {
        CtlPeer peer;
        std::string err;
        ASSERT_TRUE(peer.Open(0, "", "lo", &err)) << err;
        EXPECT_TRUE(WaitFor(
            [&] {
                peer.Send("239.255.255.250", 8002, CtlRequest("config set osd", "All", "\"osd\": 2"));
                return WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), osd); }, 3000);
            },
            30000))
            << root.read("/etc/app.ini");
    });
    const std::string saved = root.read("/etc/app.ini");
    for (const char* line : {R"(\nvideooutput\s*=\s*"1\s*")", R"(\nvideomute\s*=\s*"0\s*")",
                             R"(\nvideopause\s*=\s*"0\s*")", R"(\nirvoltage\s*=\s*"3\s*")"})
        EXPECT_TRUE(std::regex_search(saved, std::regex(line))) << line << "\n" << saved;
    EXPECT_TRUE(rx.Running());
}

// The types named by the start-up: the IR voltage's two boards, the keys'
// four, 1 (voltage, no keys) and 8 (not determined: neither).
INSTANTIATE_TEST_SUITE_P(Boards, MainBoardType,
                         ::testing::Values(BoardCase{0, "VKX-K7500HYRX", "VKX-K7500HYRX", {1, 1, 1}, true, true},
                                           BoardCase{1, "VKX-K7500HYRX", "VKX-K7500HYRX", {1, 0, 1}, true, false},
                                           BoardCase{2, "VKX-K7500HYRX", "VKX-K7500HYRX", {0, 1, 1}, false, true},
                                           BoardCase{4, "VKX-K7400MRX", "", {0, 0, 0}, false, true},
                                           BoardCase{6, "VKX-K7400CRX", "", {0, 0, 0}, false, true},
                                           BoardCase{8, "VKX-K7500HYRX", "VKX-K7500HYRX", {1, 1, 0}, false, false}),
                         [](const ::testing::TestParamInfo<BoardCase>& info) {
                             return "Type" + std::to_string(info.param.type);
                         });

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
    ASSERT_TRUE(rx.Wait(60000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_NE(ReadFileText(tmpl).find("RX_ROOT is not set"), std::string::npos);
    unlink(tmpl);
}

namespace {

// What a folder holds, for telling whether a program changed anything there:
// each entry's path, kind and permissions, size and time of last change.
std::string tree_state(const std::string& dir)
{
    std::string state;
    DIR* folder = opendir(dir.c_str());
    for (dirent* e = folder ? readdir(folder) : nullptr; e != nullptr; e = readdir(folder)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        state += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
        if (S_ISDIR(st.st_mode))
            state += tree_state(path);
    }
    if (folder != nullptr)
        closedir(folder);
    return state;
}

std::string real_path(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// Takes the run root's lock as a decoder holds it (a write lock on the
// whole of .host/lock); an empty descriptor when another process holds it.
HOST_Fd take_root_lock(const std::string& dir)
{
    HOST_Fd fd(open((dir + "/.host/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (!fd || fcntl(fd.get(), F_SETLK, &lk) != 0)
        return HOST_Fd();
    return fd;
}

// Runs rx_main on `dir` (inside `exec`'s namespace) to its end: true with
// its exit status and what it printed.
bool run_to_end(const std::vector<std::string>& exec, const std::string& dir, const std::string& outPath, int* status,
                std::string* out)
{
    std::vector<std::string> argv = exec;
    argv.push_back(RX_MAIN_PATH);
    TestProcess rx;
    int wstatus = 0;
    if (!rx.Start(argv, outPath, {"RX_ROOT=" + dir, "RX_IFACE=lo"}) || !rx.Wait(30000, &wstatus) || !WIFEXITED(wstatus))
        return false;
    *status = WEXITSTATUS(wstatus);
    *out = ReadFileText(outPath);
    return true;
}

} // namespace

// One decoder to a run root: a second one started on it (a second
// scripts/run, the demo beside it) ends at once with status 1, naming the
// process that holds the root, and the first goes on serving. The hold goes
// with its holder, also when it is killed outright.
TEST_F(MainOnLoopback, ASecondDecoderOnTheRootEndsAtOnce)
{
    TestRunRoot root;
    TestFolder files;
    TestProcess first;
    ASSERT_TRUE(first.Start(Exec({RX_MAIN_PATH}), files.path("first.txt"), kEnv));
    auto answers = [&] {
        bool bAnswered = false;
        RunIn(net, [&] {
            CtlPeer peer;
            std::string why;
            ASSERT_TRUE(peer.Open(0, "", "lo", &why)) << why;
            bAnswered = WaitFor(
                [&] {
                    peer.Send(box_address(), 8002, CtlRequest("config get id", "All"));
                    return !peer.Receive(200, 1).empty();
                },
                60000);
        });
        return bAnswered;
    };
    setenv("RX_IFACE", "lo", 1);
    ASSERT_TRUE(answers()) << ReadFileText(files.path("first.txt"));

    int status = -1;
    std::string out;
    ASSERT_TRUE(run_to_end(Exec({}), root.dir(), files.path("second.txt"), &status, &out));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, "rx_main: the run root " + real_path(root.dir()) + " is in use by process " +
                       std::to_string(first.pid()) + "\n");
    EXPECT_TRUE(first.Running());
    EXPECT_TRUE(answers()) << "the first still serves";

    ASSERT_EQ(kill(first.pid(), SIGKILL), 0);
    ASSERT_TRUE(first.Wait(20000, &status));
    EXPECT_TRUE(take_root_lock(root.dir())) << "the kernel let go of the hold of the killed decoder";
}

// A decoder that does not start leaves its run root as it found it: a folder
// that is missing or empty, where no box was made (it tells how to make
// one), and a root that another process holds (here this test).
TEST_F(MainOnLoopback, ADecoderThatCannotStartChangesNothing)
{
    TestFolder files;
    const std::string missing = files.path("missing");
    const std::string empty = files.path("empty");
    ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
    TestRunRoot held;
    const HOST_Fd lock = take_root_lock(held.dir());
    ASSERT_TRUE(lock);
    const std::string lacks = " lacks the box's stand-ins that rx_mkroot makes (/proc/mtd, ";
    const struct {
        std::string dir;
        std::string says;
    } cases[] = {
        {missing, "rx_main: the run root " + missing + lacks},
        {empty, "rx_main: the run root " + empty + lacks},
        {held.dir(),
         "rx_main: the run root " + real_path(held.dir()) + " is in use by process " + std::to_string(getpid()) + "\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        const std::string before = tree_state(c.dir);
        int status = -1;
        std::string out;
        ASSERT_TRUE(run_to_end(Exec({}), c.dir, files.path("out" + std::to_string(n++)), &status, &out));
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.rfind(c.says, 0), 0u) << out;
        EXPECT_EQ(CountOf(out, "\n"), 1u) << out;
        EXPECT_EQ(tree_state(c.dir), before);
    }
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << "the missing folder is not made";
}

// Started with standard input, output and error closed, the program has
// /dev/null on all three: none of its own descriptors (the wakes' events,
// made before main, sockets, files) takes one of their numbers, where the
// log would write into it.
TEST_F(MainOnLoopback, WithoutStandardDescriptorsItHasDevNullOnThem)
{
    TestRunRoot root;
    TestProcess rx;
    ASSERT_TRUE(rx.Start(Exec({"sh", "-c", "exec \"$0\" <&- >&- 2>&-", RX_MAIN_PATH}), "", kEnv));
    ASSERT_TRUE(
        WaitFor([&] { return root.read("/.host/commands.log").find("avahi-daemon") != std::string::npos; }, 60000))
        << "the start is over";
    for (int fd = 0; fd <= 2; ++fd) {
        char link[PATH_MAX] = {0};
        const std::string path = "/proc/" + std::to_string(rx.pid()) + "/fd/" + std::to_string(fd);
        ASSERT_GT(readlink(path.c_str(), link, sizeof link - 1), 0) << path;
        EXPECT_STREQ(link, "/dev/null") << "descriptor " << fd;
    }
    EXPECT_TRUE(rx.Running());
}

// The box on the default interface, lo, in a namespace that holds nothing
// else (as `ip netns exec NS scripts/run` runs it, or a container allowed to
// change its network): its settings are only recorded, lo keeps 127.0.0.1/8,
// its flags and its routes, and a controller on the same host reaches the box
// at 127.0.0.1. Before, the box put its link-local address and its routes on
// lo, and every request to 127.0.0.1 went unanswered.
TEST_F(MainOnLoopback, OnLoopbackTheSettingsAreOnlyRecorded)
{
    TestRunRoot root;
    const std::vector<std::vector<std::string>> looks = {
        {"-4", "addr", "show"}, {"-4", "route", "show", "table", "all"}, {"link", "show"}};
    std::vector<std::string> before;
    for (const auto& look : looks)
        before.push_back(IpIn(net, look));
    ASSERT_NE(before[0].find("inet 127.0.0.1/8"), std::string::npos) << before[0];
    TestProcess rx;
    const std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, {"RX_IFACE", "RX_MAC=00:11:22:33:44:55"}));
    // No lease comes: the box takes an address of its own, then its routes.
    for (const char* line : {"eth0 ip 169.254.86.68\n", "eth0 route add 224.0.0.0/224.0.0.0\n"})
        ASSERT_TRUE(WaitFor([&] { return root.read("/.host/net.log").find(line) != std::string::npos; }, 60000))
            << line << root.read("/.host/net.log") << ReadFileText(out);
    RunIn(net, [&] {
        CtlPeer peer;
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
        EXPECT_TRUE(WaitFor(
            [&] {
                peer.Send("127.0.0.1", 8002, CtlRequest("config get id", "All"));
                return !peer.Receive(200, 1).empty();
            },
            60000))
            << ReadFileText(out);
    });
    for (size_t i = 0; i < looks.size(); ++i)
        EXPECT_EQ(IpIn(net, looks[i]), before[i]);
    EXPECT_TRUE(rx.Running());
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
    ASSERT_TRUE(WaitFor([&] { return has_thread(rx.pid(), "MulticastRecv"); }, 30000)) << ReadFileText(out);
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
            60000))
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
// it and puts it on its interface (eth0 of its host in a test LAN), with its
// default route; the machine keeps its addresses and routes. Requests go to
// the group, addressed to this box's own device id (from its MAC), as other
// boxes could take the group beside it.
TEST_F(MainOnLan, NetParamsOverTheGroupAreAppliedAndStored)
{
    TestRunRoot root;
    TestProcess rx;
    const std::string addresses = machine({"-4", "addr", "show"});
    const std::string routes = machine({"-4", "route", "show", "table", "all"});
    SetMac("02:00:00:00:77:42");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), root.path("/out.txt"), {"RX_IFACE=eth0"}));
    ASSERT_TRUE(WaitFor(
        [&] { return root.read("/.host/net.log").find("eth0 route add 224.0.0.0/") != std::string::npos; }, 20000));
    const char kGroup[] = "239.255.255.250";
    const char kBox[] = "020000007742";

    RunIn(net, [&] {
        CtlPeer peer;
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "eth0", &why)) << why;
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
            20000));
        EXPECT_NE(replies[0].text.find("\"static\":\t\"1\""), std::string::npos) << replies[0].text;
    });
    const std::string log = root.read("/.host/net.log");
    for (const char* line :
         {"eth0 ip 10.99.0.40\n", "eth0 netmask 255.255.255.0\n", "eth0 route add default via 10.99.0.1\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_NE(IpIn(net, {"-4", "addr", "show", "eth0"}).find("10.99.0.40/24"), std::string::npos);
    EXPECT_NE(IpIn(net, {"-4", "route"}).find("default via 10.99.0.1 dev eth0"), std::string::npos);
    EXPECT_EQ(machine({"-4", "addr", "show"}), addresses);
    EXPECT_EQ(machine({"-4", "route", "show", "table", "all"}), routes);
    EXPECT_TRUE(WaitFor([&] { return root.read("/etc/app.ini").find("\"10.99.0.40") != std::string::npos; }, 10000));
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
        ASSERT_TRUE(WaitFor([&] { return feeds(root) > first + 5; }, 10000)) << "the main loop feeds the watchdog";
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
            return WaitFor([&] { return std::regex_search(root.read("/etc/app.ini"), saved); }, 10000);
        })) << "the setting is saved\n"
            << root.read("/etc/app.ini");
        EXPECT_TRUE(rx.Running());
    }
}

// Run with standard input at its end (as a service, in the background or
// under CI) on a run root without UART stand-ins: the serial ports do not
// open, and nothing reads standard input in their place. Before, the user
// port's descriptor stayed 0, "UartLocal" went round select and read 10 000
// times a second on the ended input and the idle box took a whole core.
TEST_F(MainOnLoopback, WithoutSerialPortsTheIdleBoxLeavesStandardInputAlone)
{
    TestRunRoot root;
    TestProcess rx;
    const std::string out = root.path("/out.txt");
    // TestProcess gives the program /dev/null as standard input.
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("]: avahi-daemon\n") != std::string::npos; }, 30000))
        << ReadFileText(out);
    ASSERT_TRUE(WaitFor([&] { return has_thread(rx.pid(), "UartLocal"); }, 20000)) << "the fallback reader runs";
    EXPECT_NE(ReadFileText(out).find("UartOpen failed!"), std::string::npos) << "no serial port opened";
    // The threads that read the serial ports, and the whole program.
    const std::vector<std::string> readers = {"UartLocal", "UartClient", "GuestHostUart", "IrClient", "GuestHostIR"};
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const long readersBefore = thread_ticks(rx.pid(), readers);
    const long before = cpu_ticks(rx.pid());
    const auto start = std::chrono::steady_clock::now();
    // The measure is the idle box's use over three seconds.
    sleep(3);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double readersShare = static_cast<double>(thread_ticks(rx.pid(), readers) - readersBefore) / ticks / seconds;
    const double share = static_cast<double>(cpu_ticks(rx.pid()) - before) / ticks / seconds;
    // Idle, the readers sleep; one that spins takes a whole core. The rest of
    // the program polls its inputs, which under the sanitizers costs a part
    // of a core, but never a whole one.
    EXPECT_LT(readersShare, 0.05) << "the port readers' share of a core over " << seconds << " s";
    EXPECT_LT(share, 0.6) << "the program's share of a core over " << seconds << " s";
    EXPECT_EQ(ReadFileText(out).find("uart read"), std::string::npos) << ReadFileText(out);
    EXPECT_TRUE(rx.Running());
}

// The TCP listeners of a started box: the upgrade server (5888) and both
// guest servers, RS-232 (6752) and IR (6753), each with its thread. When the
// box moves to a new address, every listener follows it and keeps its
// options: a new connection has keep-alive and no-delay, so that a guest that
// vanishes without closing is noticed within seconds (before, the IR server
// never started, and listeners renewed for a new address lost both options).
TEST_F(MainOnLan, TcpListenersServeAndFollowTheAddressWithTheirOptions)
{
    TestRunRoot root;
    TestProcess rx;
    const std::string out = root.path("/out.txt");
    SetMac("02:00:00:00:77:43");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, {"RX_IFACE=eth0"}));
    ASSERT_TRUE(WaitFor(
        [&] { return root.read("/.host/net.log").find("eth0 route add 224.0.0.0/") != std::string::npos; }, 20000));
    for (const char* thread : {"TcpSrvThread", "GuestHostUart", "GuestHostIR"})
        EXPECT_TRUE(WaitFor([&] { return has_thread(rx.pid(), thread); }, 20000)) << thread << "\n" << ReadFileText(out);
    const uint16_t ports[] = {5888, 6752, 6753};
    // Each listener takes a connection at `address`, and the connection it
    // accepted has both options.
    auto serves = [&](const std::string& address, std::string* why) {
        for (uint16_t port : ports) {
            HOST_Fd client;
            Accepted got;
            const bool accepted = WaitFor(
                [&] {
                    if (!client)
                        client = connect_to(address, port);
                    return client && accepted_by(rx.pid(), client.get(), &got) == 0 && got.bFound;
                },
                10000);
            if (!accepted) {
                *why = address + ":" + std::to_string(port) + " accepts nothing";
                return false;
            }
            if (got.keepalive == 0 || got.nodelay == 0) {
                *why = address + ":" + std::to_string(port) + " keepalive " + std::to_string(got.keepalive) +
                       " nodelay " + std::to_string(got.nodelay);
                return false;
            }
        }
        return true;
    };
    {
        HOST_Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, rx.pid(), 0)));
        HOST_Fd copy(pidfd ? static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), 0, 0)) : -1);
        if (!copy)
            GTEST_SKIP() << "the system lends no descriptor of another process: " << strerror(errno);
    }
    RunIn(net, [&] {
        std::string why;
        EXPECT_TRUE(serves(box_address(), &why)) << why;

        CtlPeer peer;
        ASSERT_TRUE(peer.Open(0, "", "eth0", &why)) << why;
        const char kBox[] = "020000007743";
        peer.Send("239.255.255.250", 8002,
                  CtlRequest("config set net params", kBox,
                             R"("netparams": {"hdcpserver": "0", "static": "1", "devaddr": "10.99.0.41",)"
                             R"( "devnetmask": "255.255.255.0", "devgateway": "10.99.0.1", "devmac": ""})"));
        ASSERT_TRUE(WaitFor([&] { return box_address() == "10.99.0.41"; }, 10000)) << ReadFileText(out);
        EXPECT_TRUE(serves("10.99.0.41", &why)) << why;
    });
    EXPECT_TRUE(rx.Running());
}

// The service daemon reads its pipe only some seconds after the box asked it
// to start the web server: the request stays due and reaches it then (before,
// it was dropped and the web interface stayed down until a setting changed).
TEST_F(MainOnLoopback, TheWebServerStartReachesADaemonThatReadsLate)
{
    TestRunRoot root;
    root.write("/mnt/mtd/config/.keep", "");
    ASSERT_EQ(mkfifo(root.path("/mnt/mtd/fifodeamon").c_str(), 0600), 0);
    TestProcess rx;
    const std::string out = root.path("/out.txt");
    ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
    // The box has configured the web server and asked for its start, which
    // nobody read.
    ASSERT_TRUE(WaitFor([&] { return root.exists("/mnt/mtd/config/lighttpd.conf"); }, 30000)) << ReadFileText(out);
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(out).find("open fifodeamon (") != std::string::npos; }, 10000))
        << ReadFileText(out);
    // The daemon comes three seconds later.
    sleep(3);
    HOST_Fd daemon(open(root.path("/mnt/mtd/fifodeamon").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(daemon);
    std::string requests;
    EXPECT_TRUE(WaitFor(
        [&] {
            char buf[256];
            for (ssize_t n; (n = read(daemon.get(), buf, sizeof buf)) > 0;)
                requests.append(buf, static_cast<size_t>(n));
            return requests.find("ss http start!") != std::string::npos;
        },
        10000))
        << "the daemon read " << requests.size() << " bytes, the last: "
        << requests.substr(requests.size() - std::min<size_t>(requests.size(), 200));
    EXPECT_EQ(CountOf(requests, "ss http start!"), 1u) << requests;
    EXPECT_TRUE(rx.Running());
}

// A controller sets a value and reboots the box to apply it, or the process
// is stopped by a signal, a moment after the change: long before its delayed
// save. The change is written first. Before, the reboot and the signals threw
// it away (the box came back with the old alias). A factory reset still comes
// back with the defaults: its stop writes nothing over them.
TEST_F(MainOnLoopback, ASettingJustMadeOutlivesARebootOrAStopSignal)
{
    TestRunRoot root;
    const std::string out = root.path("/out.txt");
    TestProcess rx;
    CtlPeer peer;
    RunIn(net, [&] {
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
    });
    // Started and serving: the reply of `cmd`, or "" when none came.
    auto ask = [&](const std::string& cmd) {
        const std::string text = peer.Ask("127.0.0.1", 8002, CtlRequest(cmd, "All"), 60000);
        EXPECT_NE(text, "") << ReadFileText(out);
        return text;
    };
    auto start = [&] {
        ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
        ask("config get id");
    };
    auto set_alias = [&](const std::string& name) {
        ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, name, 10000)) << ReadFileText(out);
    };
    const struct {
        const char* alias;
        int signal; // 0: the "device reboot" request
    } cases[] = {{"BeforeReboot", 0}, {"BeforeTerm", SIGTERM}, {"BeforeInt", SIGINT}, {"BeforeHup", SIGHUP}};
    RunIn(net, [&] {
        std::string factory;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.alias);
            start();
            if (factory.empty())
                factory = root.saved("alias");
            set_alias(c.alias);
            if (c.signal == 0)
                peer.Send("127.0.0.1", 8002, CtlRequest("device reboot", "All"));
            else
                ASSERT_EQ(kill(rx.pid(), c.signal), 0);
            int status = 0;
            ASSERT_TRUE(rx.Wait(60000, &status));
            if (c.signal == 0)
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == HOST_BOARD_RESET_EXIT) << status;
            else
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
            EXPECT_EQ(root.saved("alias"), c.alias);
        }
        // Started again, the box has the last of them.
        start();
        EXPECT_NE(ask("config get rx params").find("\"BeforeHup\""), std::string::npos);

        // A value saved, another one pending, then a factory reset and a stop
        // before the board resets: neither value is kept.
        set_alias("Saved");
        ASSERT_TRUE(WaitFor([&] { return root.saved("alias") == "Saved"; }, 20000));
        set_alias("Pending");
        const size_t resets = root.read("/.host/board_resets").size();
        peer.Send("127.0.0.1", 8002, CtlRequest("device factory", "All"));
        // The defaults are written before the reboot is asked for.
        ASSERT_TRUE(WaitFor([&] { return root.read("/.host/board_resets").size() > resets; }, 30000));
        kill(rx.pid(), SIGTERM);
        int status = 0;
        ASSERT_TRUE(rx.Wait(60000, &status));
        EXPECT_EQ(root.saved("alias"), factory);
        EXPECT_NE(factory, "");
    });
}

// Stop signals come in pairs: two SIGTERMs a few hundred microseconds apart,
// a moment after a setting, are one stop: the setting is written and the
// process ends by the signal. Before, the second one ended the process at
// once, before the first one's save (the setting was lost in 3 of 5 tries).
TEST_F(MainOnLoopback, TwoStopSignalsTogetherAreOneStop)
{
    TestRunRoot root;
    const std::string out = root.path("/out.txt");
    CtlPeer peer;
    RunIn(net, [&] {
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
    });
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        TestProcess rx;
        ASSERT_TRUE(rx.Start(Exec({RX_MAIN_PATH}), out, kEnv));
        ASSERT_NE(peer.Ask("127.0.0.1", 8002, CtlRequest("config get id", "All"), 60000), "") << ReadFileText(out);
        const std::string alias = "Pair" + std::to_string(round);
        ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, alias, 20000)) << ReadFileText(out);
        const pid_t decoder = root.Holder();
        ASSERT_GT(decoder, 0);
        ASSERT_EQ(kill(decoder, SIGTERM), 0);
        usleep(300);
        ASSERT_EQ(kill(decoder, SIGTERM), 0);
        int status = 0;
        ASSERT_TRUE(rx.Wait(60000, &status));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_EQ(root.saved("alias"), alias) << ReadFileText(out);
    }
}

// rx_main run by hand in a terminal that is closed a moment after a setting:
// its shell passes the hang-up on to its job, and the kernel hangs up the
// terminal's foreground group as the shell ends, a millisecond apart. One
// stop: the setting is written. Before, it was lost in about a third of the
// tries.
TEST_F(MainOnLoopback, ATerminalClosedJustAfterASettingLosesNothing)
{
    TestRunRoot root;
    CtlPeer peer;
    RunIn(net, [&] {
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        OnTerminal terminal;
        ASSERT_TRUE(terminal.Start(Exec({"/bin/bash", "--norc", "--noprofile", "-i"}), kEnv));
        terminal.Type(std::string(RX_MAIN_PATH) + "\n");
        ASSERT_NE(peer.Ask("127.0.0.1", 8002, CtlRequest("config get id", "All"), 60000), "") << terminal.Text();
        const pid_t decoder = root.Holder();
        ASSERT_GT(decoder, 0) << terminal.Text();
        const std::string alias = "Hangup" + std::to_string(round);
        ASSERT_TRUE(peer.SetAlias("127.0.0.1", 8002, alias, 20000)) << terminal.Text();
        usleep(50000);
        terminal.Hangup();
        ASSERT_TRUE(WaitFor([&] { return root.Holder() == 0; }, 60000)) << "the decoder still runs";
        EXPECT_EQ(root.saved("alias"), alias);
    }
}

// Started with SIGHUP and SIGINT ignored (nohup, a background job of a
// script), the box stays up on both; SIGTERM still writes a change just made
// and ends it.
TEST_F(MainOnLoopback, AStopSignalIgnoredAtTheStartStaysIgnored)
{
    TestRunRoot root;
    const std::string out = root.path("/out.txt");
    TestProcess rx;
    CtlPeer peer;
    RunIn(net, [&] {
        std::string why;
        ASSERT_TRUE(peer.Open(0, "", "", &why)) << why;
        ASSERT_TRUE(rx.Start(Exec({"sh", "-c", "trap '' HUP INT; exec \"$0\"", RX_MAIN_PATH}), out, kEnv));
        ASSERT_NE(peer.Ask("127.0.0.1", 8002, CtlRequest("config get id", "All"), 60000), "") << ReadFileText(out);
        ASSERT_TRUE(rx.Signal(SIGHUP));
        ASSERT_TRUE(rx.Signal(SIGINT));
        EXPECT_TRUE(peer.SetAlias("127.0.0.1", 8002, "StillUp", 20000)) << ReadFileText(out);
        ASSERT_TRUE(rx.Signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(rx.Wait(60000, &status));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status << "\n" << ReadFileText(out);
        EXPECT_EQ(root.saved("alias"), "StillUp");
    });
}

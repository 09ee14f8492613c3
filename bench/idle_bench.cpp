// What a started rx_main costs while it has nothing to do, and where its
// memory goes (needs root: it runs the box in network namespaces as the
// tests do):
//
// 1. Idle: rx_main on a fresh run root (rx_mkroot, both UARTs linked to
//    pseudo-terminals this program holds, as a box has its ports) on the
//    loopback interface of a namespace of its own, no encoder. After it has
//    settled, the wake-ups of each thread over the window (times it was put
//    on a CPU, /proc/PID/task/TID/schedstat) and its voluntary context
//    switches (/proc/.../status), per second, and the total.
// 2. Its memory (/proc/PID/smaps): resident set by kind (thread stacks, the
//    main heap, other anonymous memory such as malloc's thread arenas and
//    large blocks, the program, libraries, mapped run-root files) and the
//    largest mappings.
// 3. --playing: the same while it plays a 1920 x 1080 H.264 stream of a
//    simulated encoder on a test LAN.
//
//   idle_bench [--playing] [--seconds N] [--rx PATH]
//
// --rx runs another build of rx_main (an older one, for a before/after
// comparison) on the same kind of run root.
#include "tests/rtsp_support.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_lan.h"
#include "tests/support/thread_counts.h"
#include "tools/pty_link.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::vector<std::string> task_ids(pid_t pid)
{
    std::vector<std::string> ids;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    for (dirent* e = d ? readdir(d.get()) : nullptr; e != nullptr; e = readdir(d.get()))
        if (e->d_name[0] != '.')
            ids.emplace_back(e->d_name);
    return ids;
}

// Per-second figures of each thread name over the window between the two
// readings, busiest first.
void print_wakeups(const std::map<pid_t, TestThreadCounts>& a, const std::map<pid_t, TestThreadCounts>& b,
                   double seconds)
{
    const std::map<std::string, TestThreadRates> rows = ThreadRates(a, b, seconds);
    std::vector<std::pair<std::string, TestThreadRates>> sorted(rows.begin(), rows.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) {
        return x.second.runs != y.second.runs ? x.second.runs > y.second.runs : x.first < y.first;
    });
    printf("wake-ups over %.0f s, per second (schedstat runs; voluntary and forced context switches; CPU ms "
           "per s):\n",
           seconds);
    printf("  %-22s %8s %10s %8s %8s\n", "thread", "runs/s", "volunt./s", "forced/s", "cpu ms/s");
    TestThreadRates total;
    for (const auto& [name, r] : sorted) {
        std::string label = r.threads > 1 ? name + " (x" + std::to_string(r.threads) + ")" : name;
        printf("  %-22s %8.1f %10.1f %8.1f %8.1f\n", label.c_str(), r.runs, r.voluntary, r.forced, r.cpuMs);
        total.runs += r.runs;
        total.voluntary += r.voluntary;
        total.forced += r.forced;
        total.cpuMs += r.cpuMs;
    }
    printf("  %-22s %8.1f %10.1f %8.1f %8.1f\n", "total", total.runs, total.voluntary, total.forced, total.cpuMs);
}

struct Mapping {
    uint64_t u64Start = 0;
    uint64_t u64End = 0;
    std::string path;
    uint64_t u64RssKb = 0;
    std::string kind;
};

std::vector<Mapping> read_smaps(pid_t pid)
{
    std::vector<Mapping> maps;
    std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/smaps"));
    for (std::string line; std::getline(in, line);) {
        uint64_t u64Start = 0;
        uint64_t u64End = 0;
        char perms[8] = {0};
        int n = 0;
        if (sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %*s %*s %*s%n", &u64Start, &u64End, perms, &n) == 3) {
            Mapping m;
            m.u64Start = u64Start;
            m.u64End = u64End;
            std::string rest = line.substr(static_cast<size_t>(n));
            rest.erase(0, rest.find_first_not_of(' '));
            m.path = rest;
            maps.push_back(m);
        } else if (!maps.empty() && line.rfind("Rss:", 0) == 0) {
            maps.back().u64RssKb = strtoull(line.c_str() + 4, nullptr, 10);
        }
    }
    return maps;
}

// The stack pointer of each thread (from its system call record: an idle
// thread waits in one), with its name.
std::vector<std::pair<uint64_t, std::string>> stack_pointers(pid_t pid)
{
    std::vector<std::pair<uint64_t, std::string>> sps;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    for (const std::string& tid : task_ids(pid)) {
        std::istringstream in(ReadFileText(dir + tid + "/syscall"));
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.size() < 3)
            continue; // running, or gone
        sps.emplace_back(strtoull(words[words.size() - 2].c_str(), nullptr, 16),
                         trimmed(ReadFileText(dir + tid + "/comm")));
    }
    return sps;
}

void print_memory(pid_t pid, const std::string& root, const std::string& program)
{
    const std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
    std::vector<Mapping> maps = read_smaps(pid);
    std::map<std::string, int> stackThreads;
    for (const auto& [sp, name] : stack_pointers(pid))
        for (Mapping& m : maps)
            if (sp >= m.u64Start && sp < m.u64End) {
                m.kind = "thread stacks";
                ++stackThreads[name];
            }
    std::map<std::string, uint64_t> kinds;
    for (Mapping& m : maps) {
        if (m.kind.empty()) {
            if (m.path == "[stack]")
                m.kind = "thread stacks";
            else if (m.path == "[heap]")
                m.kind = "main heap ([heap])";
            else if (m.path.empty())
                m.kind = "other anonymous (arenas, large blocks)";
            else if (m.path.rfind("/memfd:fb0", 0) == 0)
                m.kind = "graphics layer memory (fb0 stand-in)";
            else if (m.path.rfind(root, 0) == 0)
                m.kind = "run-root files (dev/mem, fb0, ...)";
            else if (m.path == program)
                m.kind = "the program";
            else if (m.path[0] == '[')
                m.kind = "kernel (vdso, vvar)";
            else
                m.kind = "libraries and other files";
        }
        kinds[m.kind] += m.u64RssKb;
    }
    printf("memory: VmRSS %.1f MiB (anonymous %.1f, files %.1f, shared memory %.1f), VmSize %.1f MiB, "
           "%" PRIu64 " threads\n",
           static_cast<double>(ProcStatusField(status, "VmRSS")) / 1024,
           static_cast<double>(ProcStatusField(status, "RssAnon")) / 1024,
           static_cast<double>(ProcStatusField(status, "RssFile")) / 1024,
           static_cast<double>(ProcStatusField(status, "RssShmem")) / 1024,
           static_cast<double>(ProcStatusField(status, "VmSize")) / 1024, ProcStatusField(status, "Threads"));
    std::vector<std::pair<uint64_t, std::string>> sorted;
    for (const auto& [kind, kb] : kinds)
        sorted.emplace_back(kb, kind);
    std::sort(sorted.rbegin(), sorted.rend());
    for (const auto& [kb, kind] : sorted)
        printf("  %-40s %8.1f MiB\n", kind.c_str(), static_cast<double>(kb) / 1024);
    std::sort(maps.begin(), maps.end(), [](const Mapping& x, const Mapping& y) { return x.u64RssKb > y.u64RssKb; });
    printf("  largest mappings (resident / size):\n");
    for (size_t i = 0; i < maps.size() && i < 12; ++i) {
        const Mapping& m = maps[i];
        std::string path = m.path.empty() ? "(anonymous)" : m.path;
        if (path.rfind(root, 0) == 0)
            path = "$RX_ROOT" + path.substr(root.size());
        printf("    %8.1f / %8.1f MiB  %s [%s]\n", static_cast<double>(m.u64RssKb) / 1024,
               static_cast<double>(m.u64End - m.u64Start) / 1048576, path.c_str(), m.kind.c_str());
    }
}

// A run root as rx_mkroot makes it, its UARTs linked to pseudo-terminals
// that `user` and `mcu` hold, as a box has its ports.
bool make_root(const std::string& dir, PtyLink& user, PtyLink& mcu, const std::string& ini)
{
    std::string out;
    std::string why;
    if (RunProgram({RX_BINARY_DIR "/rx_mkroot", dir}, &out) != 0) {
        fprintf(stderr, "rx_mkroot: %s\n", out.c_str());
        return false;
    }
    if (!user.Open(dir, "/dev/ttyAMA1", &why) || !mcu.Open(dir, "/dev/ttyAMA2", &why)) {
        fprintf(stderr, "UART stand-ins: %s\n", why.c_str());
        return false;
    }
    if (!ini.empty()) {
        std::ofstream f(dir + "/etc/app.ini");
        f << ini;
    }
    return true;
}

// Measures a started rx_main once `ready` holds.
void measure(TestProcess& rx, const std::string& root, const std::string& program, int seconds)
{
    const auto a = ReadThreadCounts(rx.pid());
    sleep(static_cast<unsigned>(seconds));
    const auto b = ReadThreadCounts(rx.pid());
    print_wakeups(a, b, seconds);
    print_memory(rx.pid(), root, program);
}

bool started(const std::string& log, const char* what, int timeoutMs)
{
    if (WaitFor([&] { return ReadFileText(log).find(what) != std::string::npos; }, timeoutMs))
        return true;
    fprintf(stderr, "rx_main did not get to \"%s\":\n%s\n", what, ReadFileText(log).c_str());
    return false;
}

int run_idle(const std::string& program, int seconds)
{
    TestLan lan;
    const std::string ns = lan.AddLoopbackHost("idle");
    TestFolder root;
    PtyLink user;
    PtyLink mcu;
    if (ns.empty() || !make_root(root.dir(), user, mcu, ""))
        return 1;
    std::vector<std::string> argv = lan.ExecPrefix(ns);
    argv.push_back(program);
    TestProcess rx;
    const std::string log = root.path("out.txt");
    if (!rx.Start(argv, log, {"RX_IFACE=lo", "RX_ROOT=" + root.dir()}) || !started(log, "avahi-daemon", 30000))
        return 1;
    // Start-up work (the first housekeeping passes, discovery's first round)
    // is over after a few seconds.
    sleep(5);
    printf("idle: %s, fresh run root, loopback namespace, no encoder\n", program.c_str());
    measure(rx, root.dir(), program, seconds);
    return 0;
}

int run_playing(const std::string& program, int seconds)
{
    TestFolder dir;
    TestLan lan;
    const std::string encIp = "10.77.0.13";
    const std::string enc = lan.AddHost("enc3", encIp + "/24");
    GstRtspServer server;
    std::string why;
    if (enc.empty() || !server.Start({"--address", encIp, "--video", "h264", "--gop", "25", "--pattern", "ball",
                                      "--width", "1920", "--height", "1080", "--mtu", "1400"},
                                     &why, lan.ExecPrefix(enc))) {
        fprintf(stderr, "encoder: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> txArgv = lan.ExecPrefix(enc);
    for (const std::string& a :
         {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::string("3"), server.url(encIp)})
        txArgv.push_back(a);
    TestProcess tx;
    const std::string txLog = dir.path("tx.txt");
    if (!tx.Start(txArgv, txLog) ||
        !WaitFor([&] { return ReadFileText(txLog).find("tx_sim: ready") != std::string::npos; }, 10000)) {
        fprintf(stderr, "tx_sim did not start: %s\n", ReadFileText(txLog).c_str());
        return 1;
    }
    TestFolder root;
    PtyLink user;
    PtyLink mcu;
    if (!make_root(root.dir(), user, mcu,
                   "[netattr]\ndhcp = \"0\"\nip = \"10.77.0.4\"\nsubmask = \"255.255.255.0\"\n"
                   "[matrixattr]\nvideomatrixid = \"3\"\n[miscattr]\ntransporttype = \"1\"\n"))
        return 1;
    const std::string box = lan.AddHost("box", "10.77.0.4/24");
    std::vector<std::string> argv = lan.ExecPrefix(box);
    argv.push_back(program);
    TestProcess rx;
    const std::string log = root.path("out.txt");
    if (box.empty() || !rx.Start(argv, log, {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}) ||
        !started(log, ": url rtsp://", 30000))
        return 1;
    sleep(5);
    printf("playing: %s, 1920x1080 H.264 over UDP from a simulated encoder on a test LAN\n", program.c_str());
    measure(rx, root.dir(), program, seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    bool bPlaying = false;
    int seconds = 10;
    std::string program = RX_BINARY_DIR "/rx_main";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--playing") {
            bPlaying = true;
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (a == "--rx" && i + 1 < argc) {
            program = argv[++i];
        } else {
            fprintf(stderr, "usage: idle_bench [--playing] [--seconds N] [--rx PATH]\n");
            return 2;
        }
    }
    if (seconds <= 0) {
        fprintf(stderr, "idle_bench: --seconds wants a positive number\n");
        return 2;
    }
    std::string why;
    if (!TestLan::Available(&why)) {
        fprintf(stderr, "idle_bench: no test LAN: %s\n", why.c_str());
        return 1;
    }
    char real[PATH_MAX];
    if (realpath(program.c_str(), real) == nullptr) {
        fprintf(stderr, "idle_bench: %s: %s\n", program.c_str(), strerror(errno));
        return 1;
    }
    return bPlaying ? run_playing(real, seconds) : run_idle(real, seconds);
}

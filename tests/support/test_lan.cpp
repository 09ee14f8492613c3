#include "tests/support/test_lan.h"

#include "tests/support/emulation.h"
#include "tests/support/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <spawn.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

std::atomic<int> s_counter{0};

// The pid of the process that made a test namespace, from its name
// ("rx<pid>_..." of a LAN, "rxprobe<pid>_..." of a probe); 0 for any other
// name (the demo's "rxdemo..." among them).
pid_t OwnerOf(const std::string& name)
{
    size_t at = name.rfind("rxprobe", 0) == 0 ? 7 : name.rfind("rx", 0) == 0 ? 2 : std::string::npos;
    if (at == std::string::npos)
        return 0;
    size_t end = name.find_first_not_of("0123456789", at);
    if (end == at || end == std::string::npos || name[end] != '_' || end - at > 9)
        return 0;
    return static_cast<pid_t>(std::atoi(name.c_str() + at));
}

// Removes the namespaces that test processes which no longer run have left
// behind (a process killed by ctest's time-out before its reaper had started,
// or from an older tree). A namespace of a process that still runs is never
// touched; one that carries this process's own pid is the leftover of an
// earlier process of that pid, since this runs before this process makes any.
void SweepLeftovers()
{
    DIR* dir = opendir("/run/netns");
    if (dir == nullptr)
        return;
    std::vector<std::string> stale;
    while (dirent* ent = readdir(dir)) {
        const std::string name = ent->d_name;
        const pid_t owner = OwnerOf(name);
        if (owner > 0 && (owner == getpid() || (kill(owner, 0) != 0 && errno == ESRCH)))
            stale.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale)
        RunProgram({"ip", "netns", "del", name});
}

// A process that ends without its destructors (killed by ctest's time-out,
// an exit, a crash, a death test's child) would leave its namespaces behind.
// A small shell started with this process's first namespace and told each
// name through a pipe removes what is left of them once the pipe closes:
// when this process, and every child that inherited the pipe without
// running another program, has ended, however it ended. It runs in a
// process group of its own, so that stopping the test's group spares it.
class NamespaceReaper {
  public:
    NamespaceReaper()
    {
        SweepLeftovers();
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        const char* script = "while read -r n; do set -- \"$@\" \"$n\"; done; "
                             "for n; do [ -e \"/run/netns/$n\" ] && ip netns del \"$n\"; done; exit 0";
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        posix_spawnattr_setpgroup(&attr, 0);
        sigset_t set;
        sigemptyset(&set);
        posix_spawnattr_setsigmask(&attr, &set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &set);
        pid_t pid = -1;
        if (posix_spawnp(&pid, "sh", &actions, &attr, argv, environ) == 0)
            fd_ = fds[1];
        else
            close(fds[1]);
        close(fds[0]);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // Not waited for: it ends after this process. No zombie stays behind
        // meanwhile, and the process that reaps it at the end is ctest's.
    }

    // Tells the reaper a namespace that this process is about to make.
    void Add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0)
            return;
        const std::string line = name + "\n";
        if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            close(fd_);
            fd_ = -1;
        }
    }

    // In a forked child: lets go of the parent's reaper, which then acts
    // when the parent ends, whatever the child does.
    void Leave()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    std::mutex mutex_;
    int fd_ = -1;
};

// One for each process, made with its first namespace and never destroyed:
// its pipe must stay open until the process ends. A child forked from a
// process that had one gets its own, so that its namespaces go with it.
NamespaceReaper& Reaper()
{
    static std::mutex mutex;
    static NamespaceReaper* reaper = nullptr;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (reaper == nullptr || owner != getpid()) {
        if (reaper != nullptr)
            reaper->Leave();
        reaper = new NamespaceReaper;
        owner = getpid();
    }
    return *reaper;
}

// "ip netns add NAME", the name given to the reaper first.
bool AddNamespace(const std::string& name, std::string* out = nullptr)
{
    Reaper().Add(name);
    return RunProgram({"ip", "netns", "add", name}, out) == 0;
}

} // namespace

bool TestLan::Available(std::string* why)
{
    if (TestEmulated(why))
        return false;
    if (geteuid() != 0) {
        if (why)
            *why = "network namespaces need root";
        return false;
    }
    std::string name = "rxprobe" + std::to_string(getpid()) + "_" + std::to_string(s_counter++);
    std::string out;
    if (!AddNamespace(name, &out)) {
        if (why)
            *why = "cannot make a network namespace: " + out;
        return false;
    }
    RunProgram({"ip", "netns", "del", name});
    return true;
}

TestLan::TestLan()
{
    prefix_ = "rx" + std::to_string(getpid()) + "_" + std::to_string(s_counter++);
    switch_ = prefix_ + "sw";
    if (AddNamespace(switch_)) {
        namespaces_.push_back(switch_);
        Ip({"-n", switch_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"});
        Ip({"-n", switch_, "link", "set", "br0", "up"});
    }
}

TestLan::~TestLan()
{
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it)
        RunProgram({"ip", "netns", "del", *it});
}

bool TestLan::Ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv) == 0;
}

std::string TestLan::AddHost(const std::string& name, const std::string& cidr, const std::string& ifname)
{
    std::string ns = prefix_ + name;
    if (!AddNamespace(ns))
        return "";
    namespaces_.push_back(ns);
    std::string port = "p" + std::to_string(ports_++);
    bool ok = Ip({"-n", switch_, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", ns}) &&
              Ip({"-n", switch_, "link", "set", port, "master", "br0"}) &&
              Ip({"-n", switch_, "link", "set", port, "up"}) && Ip({"-n", ns, "link", "set", "lo", "up"}) &&
              Ip({"-n", ns, "addr", "add", cidr, "dev", ifname}) && Ip({"-n", ns, "link", "set", ifname, "up"}) &&
              Ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", ifname});
    if (!ok)
        return "";
    ports_of_[ns] = port;
    return ns;
}

std::string TestLan::AddLoopbackHost(const std::string& name)
{
    std::string ns = prefix_ + name;
    if (!AddNamespace(ns))
        return "";
    namespaces_.push_back(ns);
    if (!Ip({"-n", ns, "link", "set", "lo", "up"}) || !Ip({"-n", ns, "route", "add", "224.0.0.0/4", "dev", "lo"}))
        return "";
    return ns;
}

bool TestLan::SetPeerLink(const std::string& ns, bool up)
{
    auto it = ports_of_.find(ns);
    return it != ports_of_.end() && Ip({"-n", switch_, "link", "set", it->second, up ? "up" : "down"});
}

bool TestLan::Enter(const std::string& ns)
{
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool TestLan::RunIn(const std::string& ns, const std::function<void()>& fn)
{
    bool ok = false;
    std::thread t([&] {
        ok = Enter(ns);
        if (ok)
            fn();
    });
    t.join();
    return ok;
}

std::vector<std::string> TestLan::ExecPrefix(const std::string& ns) const
{
    return {"ip", "netns", "exec", ns};
}

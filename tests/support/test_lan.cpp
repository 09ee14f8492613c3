#include "tests/support/test_lan.h"

#include "tests/support/emulation.h"
#include "tests/support/process.h"

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> s_counter{0};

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
    if (RunProgram({"ip", "netns", "add", name}, &out) != 0) {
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
    if (Ip({"netns", "add", switch_})) {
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
    if (!Ip({"netns", "add", ns}))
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
    if (!Ip({"netns", "add", ns}))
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

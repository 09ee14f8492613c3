// A small test LAN of network namespaces: one "switch" namespace holding a
// bridge, and hosts joined to it by veth pairs (the host end named as the
// test asks, "eth0" for a box). Made by the test and removed with the object;
// nothing touches the machine's own interfaces. Needs root; where namespaces
// cannot be made, Available() says why and the test skips.
//
// Sockets made on a thread that has entered a namespace stay in it, so a test
// can talk from a host of the LAN with RunIn(); programs run in a host with
// ExecPrefix() in front of their command line.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

class TestLan {
  public:
    static bool Available(std::string* why);

    TestLan();
    ~TestLan();
    TestLan(const TestLan&) = delete;
    TestLan& operator=(const TestLan&) = delete;

    // Adds a host with address `cidr` (e.g. "10.77.0.2/24") on interface
    // `ifname`, with a multicast route on it. Returns the namespace name, or ""
    // on failure.
    std::string AddHost(const std::string& name, const std::string& cidr, const std::string& ifname = "eth0");

    // Adds a host with no cable: only its loopback interface, up, with a
    // multicast route on it. A box, its peers and the test's own sockets run
    // there on "lo", apart from the machine and from every other test, so the
    // box's fixed ports are free. Returns the namespace name, or "".
    std::string AddLoopbackHost(const std::string& name);

    // Sets the switch end of host `ns`'s cable down or up: the host's own
    // interface stays up and loses or regains its carrier, as when a cable
    // is pulled and plugged in again.
    bool SetPeerLink(const std::string& ns, bool up);

    // Runs `fn` on a thread inside namespace `ns` and waits for it.
    bool RunIn(const std::string& ns, const std::function<void()>& fn);

    // Moves the calling thread into namespace `ns` for good: the sockets it
    // makes and the threads and programs it starts from then on are there.
    static bool Enter(const std::string& ns);

    // {"ip", "netns", "exec", ns}
    std::vector<std::string> ExecPrefix(const std::string& ns) const;

  private:
    bool Ip(const std::vector<std::string>& args);

    std::string prefix_;
    std::string switch_;
    std::vector<std::string> namespaces_;
    std::map<std::string, std::string> ports_of_; // host namespace -> switch port
    int ports_ = 0;
};

// The set-up that every test on a test LAN shares: the test skips where
// network namespaces cannot be made, gets a fresh LAN (removed after it), adds
// the hosts it names and reads or runs things in them.
//
// A fixture that derives from one of these calls its SetUp first and returns
// when the test was skipped or failed:
//     LanTest::SetUp();
//     if (IsSkipped() || HasFailure())
//         return;
#pragma once

#include "tests/support/test_lan.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

class LanTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A host of the LAN (see TestLan::AddHost); the test fails when it cannot
    // be made.
    std::string AddHost(const std::string& name, const std::string& cidr);
    // What "ip -n NS ARGS..." prints: routes, addresses, links of a host.
    std::string IpIn(const std::string& ns, const std::vector<std::string>& args) const;
    // Runs `fn` on a thread inside host `ns`; the test fails when it cannot.
    void RunIn(const std::string& ns, const std::function<void()>& fn);

    std::unique_ptr<TestLan> lan;
};

// A test that starts a box on the loopback interface: the box (RX_IFACE=lo),
// its peers and this test's thread share a namespace with only loopback in
// it, so the box's fixed ports are free whatever else runs on the machine. A
// program runs there with Exec() in front of its command line.
class LoopbackLanTest : public LanTest {
  protected:
    void SetUp() override;

    // `argv` run inside the namespace ("ip netns exec NS" in front).
    std::vector<std::string> Exec(const std::vector<std::string>& argv) const;

    std::string net;
};

// The same with this test's own thread moved into the namespace: the sockets
// and threads the test makes in its own process are there too.
class LoopbackLanInProcessTest : public LoopbackLanTest {
  protected:
    void SetUp() override;
};

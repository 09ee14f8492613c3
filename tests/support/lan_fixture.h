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

// A test whose box, its peers and this test's thread share one host of the
// LAN, which MakeHost() adds: `net` names it, and a program runs there with
// Exec() in front of its command line.
class HostLanTest : public LanTest {
  protected:
    void SetUp() override;

    // `argv` run inside the host ("ip netns exec NS" in front).
    std::vector<std::string> Exec(const std::vector<std::string>& argv) const;

    // Adds the host; its namespace's name, or "" on failure.
    virtual std::string MakeHost() = 0;

    std::string net;
};

// A test that starts a box on the loopback interface: the box (RX_IFACE=lo)
// and its peers share a namespace with only loopback in it, so the box's
// fixed ports are free whatever else runs on the machine. A box on loopback
// only records its network settings: 127.0.0.1 stays.
class LoopbackLanTest : public HostLanTest {
  protected:
    std::string MakeHost() override;
};

// A test that starts a box on eth0 of a host of the LAN, "box" at
// 10.77.0.2/24 (RX_IFACE=eth0), where the settings the box makes (address,
// routes, MAC) are applied, as they never are to loopback.
class BoxLanTest : public HostLanTest {
  protected:
    std::string MakeHost() override;
};

// The same with this test's own thread moved into the host: the sockets and
// threads the test makes in its own process are there too.
template <typename HostTest> class InProcessLanTest : public HostTest {
  protected:
    void SetUp() override
    {
        HostTest::SetUp();
        if (this->IsSkipped() || this->HasFailure())
            return;
        ASSERT_TRUE(TestLan::Enter(this->net)) << "cannot enter " << this->net;
    }
};
using LoopbackLanInProcessTest = InProcessLanTest<LoopbackLanTest>;
using BoxLanInProcessTest = InProcessLanTest<BoxLanTest>;

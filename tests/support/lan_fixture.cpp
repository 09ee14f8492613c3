/*
 * Implements the LAN fixtures. SetUp either skips or makes a fresh TestLan, and the helpers
 * forward to it, turning its failures into gtest failures. HostLanTest adds its one shared host
 * through the subclass's MakeHost, and Exec later puts that host's prefix in front of commands.
 */
#include "tests/support/lan_fixture.h"

#include "tests/support/process.h"

void LanTest::SetUp()
{
    std::string why;
    if (!TestLan::Available(&why))
        GTEST_SKIP() << "no test LAN: " << why;
    lan = std::make_unique<TestLan>();
}

void LanTest::TearDown()
{
    // Destroying the LAN here removes it before the next test makes its own.
    lan.reset();
}

std::string LanTest::AddHost(const std::string& name, const std::string& cidr)
{
    std::string ns = lan->AddHost(name, cidr);
    if (ns.empty())
        ADD_FAILURE() << "cannot add the host " << name << " (" << cidr << ") to the test LAN";
    return ns;
}

std::string LanTest::IpIn(const std::string& ns, const std::vector<std::string>& args) const
{
    std::vector<std::string> argv{"ip", "-n", ns};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunProgram(argv, &out);
    return out;
}

void LanTest::RunIn(const std::string& ns, const std::function<void()>& fn)
{
    EXPECT_TRUE(lan->RunIn(ns, fn)) << "cannot enter " << ns;
}

void HostLanTest::SetUp()
{
    LanTest::SetUp();
    // A skip leaves `lan` null, so MakeHost must not run.
    if (IsSkipped())
        return;
    net = MakeHost();
    ASSERT_FALSE(net.empty()) << "cannot make the test's host";
}

std::vector<std::string> HostLanTest::Exec(const std::vector<std::string>& argv) const
{
    std::vector<std::string> all = lan->ExecPrefix(net);
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string LoopbackLanTest::MakeHost()
{
    return lan->AddLoopbackHost("lo");
}

std::string BoxLanTest::MakeHost()
{
    // An empty name from a failed AddHost has already been reported there, and SetUp's assertion
    // then fails too.
    return AddHost("box", "10.77.0.2/24");
}

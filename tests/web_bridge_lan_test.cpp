// The web front end's "set network" against the whole program on a test LAN:
// rx_main runs in the box's namespace, rx_webcmd speaks to its pipes, and the
// static address asked for ends on the box's interface. Skipped where network
// namespaces cannot be made.
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

class WebLan : public LanTest {
  protected:
    void SetUp() override
    {
        LanTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        box = AddHost("box", "10.77.0.2/24");
        if (HasFailure())
            return;
        root.write("/etc/app.ini", "[netattr]\ndhcp = \"0\"\nip = \"10.77.0.2\"\nsubmask = \"255.255.255.0\"\n"
                                   "gateway = \"10.77.0.1\"\n");
        std::vector<std::string> argv = lan->ExecPrefix(box);
        argv.push_back(RX_MAIN_PATH);
        ASSERT_TRUE(rx.Start(argv, root.path("/out.txt"), {"RX_IFACE=eth0", "RX_ROOT=" + root.dir()}));
    }
    void TearDown() override
    {
        rx.Stop();
        LanTest::TearDown();
    }
    // The reply line to one request, tried again while the program starts.
    // rx_webcmd exits 1 both while nobody reads the pipe yet and when the box
    // refuses the command; only the second prints a reply first.
    std::string Ask(const std::string& request)
    {
        std::string out;
        WaitFor(
            [&] {
                out.clear();
                const int status = RunProgram({RX_BINARY_DIR "/rx_webcmd", root.dir(), request}, &out, 20000);
                return status == 0 || (status == 1 && out.rfind('{', 0) == 0);
            },
            30000);
        return out.substr(0, out.find('\n') + 1);
    }
    bool BoxHas(const std::string& cidr)
    {
        return IpIn(box, {"-4", "addr", "show", "eth0"}).find("inet " + cidr + " ") != std::string::npos;
    }

    TestRunRoot root;
    TestProcess rx;
    std::string box;
};

TEST_F(WebLan, SetNetworkPutsTheStaticAddressOnTheInterface)
{
    // A refused triple changes nothing.
    EXPECT_EQ(Ask(R"({"comhead":"set network","dhcp":0,"ipaddress":"10.77.0.9","subnet":"255.255.255.0",)"
                  R"("gateway":"10.78.0.1","tcpport":80})"),
              "{\"comhead\":\"set network\",\"result\":0}\n")
        << root.read("/out.txt");
    EXPECT_EQ(Ask(R"({"comhead":"set network","dhcp":0,"ipaddress":"10.77.0.9","subnet":"255.255.255.0",)"
                  R"("gateway":"10.77.0.1","tcpport":80})"),
              "{\"comhead\":\"set network\",\"result\":1}\n");
    EXPECT_TRUE(WaitFor([&] { return BoxHas("10.77.0.9/24"); }, 20000)) << root.read("/out.txt");
    EXPECT_FALSE(BoxHas("10.77.0.2/24"));
    const std::string network = Ask(R"({"comhead":"get network"})");
    EXPECT_NE(network.find(R"("dhcp":0,"ipaddress":"10.77.0.9","subnet":"255.255.255.0","gateway":"10.77.0.1")"),
              std::string::npos)
        << network;
    EXPECT_TRUE(WaitFor([&] { return root.read("/etc/app.ini").find("\"10.77.0.9") != std::string::npos; }, 10000));
}

} // namespace

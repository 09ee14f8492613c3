// The controller heartbeat on a test LAN: the thread runs in the box's host,
// controllers listen on port 18888 in hosts of their own. Its sleeps go
// through the seam, a hundred times shorter, and are recorded. Skipped where
// network namespaces cannot be made.
#include "Protocol/protocol_server.h"
#include "config/config_attr.h"
#include "control/controller_client.h"
#include "core/main_log.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/test_lan.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char kCtl[] = "10.77.0.3";
const char kCtl2[] = "10.77.0.4";

std::mutex s_sleepMutex;
std::vector<uint32_t> s_sleeps;

void short_sleep(uint32_t u32Ms)
{
    {
        std::lock_guard<std::mutex> lock(s_sleepMutex);
        s_sleeps.push_back(u32Ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(u32Ms / 100));
}

size_t sleeps_of(uint32_t u32Ms)
{
    std::lock_guard<std::mutex> lock(s_sleepMutex);
    size_t n = 0;
    for (uint32_t s : s_sleeps)
        n += s == u32Ms ? 1 : 0;
    return n;
}

void set_device_id(const char* pszId)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    strcpy(g_stConfigAttr.stDevAttr.deviceid, pszId);
}

std::string beat(const char* pszId)
{
    return std::string(R"({"mac":")") + pszId + R"("})";
}

// A connection accepted by a controller, closed when it goes.
struct Conn {
    int fd = -1;
    ~Conn()
    {
        if (fd >= 0)
            close(fd);
    }
};

class Heartbeat : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        if (!TestLan::Available(&why))
            GTEST_SKIP() << "no test LAN: " << why;
        // A peer that went away must not end the process, whatever it does
        // with SIGPIPE.
        signal(SIGPIPE, SIG_DFL);
        g_s32DebugMode = 1;
        lan = std::make_unique<TestLan>();
        box = lan->AddHost("box", "10.77.0.2/24");
        ctl = lan->AddHost("ctl", std::string(kCtl) + "/24");
        ctl2 = lan->AddHost("ctl2", std::string(kCtl2) + "/24");
        ASSERT_FALSE(box.empty() || ctl.empty() || ctl2.empty());
        set_device_id("0011223344aa");
        Protocol_server_setCtrlIp("");
        MAIN_ContorllerTcpClient_SetSleep(short_sleep);
    }
    void TearDown() override
    {
        EXPECT_EQ(MAIN_ContorllerTcpClient_Stop(), 0);
        MAIN_ContorllerTcpClient_SetSleep(nullptr);
        lan.reset();
    }
    void start()
    {
        int ret = -1;
        ASSERT_TRUE(lan->RunIn(box, [&] { ret = MAIN_ContorllerTcpClient_Start(); }));
        ASSERT_EQ(ret, 0);
    }
    void listen(TcpListener* listener, const std::string& ns, const char* ip)
    {
        std::string why;
        bool ok = false;
        ASSERT_TRUE(lan->RunIn(ns, [&] { ok = listener->Listen(ip, CTRL_HEARTBEAT_PORT, &why); }));
        ASSERT_TRUE(ok) << why;
    }

    TestRunRoot root;
    std::unique_ptr<TestLan> lan;
    std::string box, ctl, ctl2;
};

} // namespace

TEST_F(Heartbeat, BeatsAtOnceThenEveryPeriodOnceAControllerIsKnown)
{
    TcpListener controller;
    listen(&controller, ctl, kCtl);
    start();
    // No controller known: the thread looks again every 5 s and connects nowhere.
    ASSERT_TRUE(WaitFor([] { return sleeps_of(CTRL_RETRY_MS) >= 3; }, 10000));
    EXPECT_FALSE(controller.Pending(0));

    testing::internal::CaptureStdout();
    Protocol_server_setCtrlIp(kCtl);
    Conn c{controller.Accept(10000)};
    ASSERT_GE(c.fd, 0);
    EXPECT_EQ(TcpRead(c.fd, beat("0011223344aa").size(), 5000), beat("0011223344aa")) << "the first beat at once";
    // The next one after the period, with the device id then in force.
    ASSERT_TRUE(WaitFor([] { return sleeps_of(CTRL_HEARTBEAT_MS) >= 1; }, 10000));
    set_device_id("0011223344bb");
    std::string next = TcpRead(c.fd, beat("0011223344aa").size(), 5000);
    EXPECT_TRUE(next == beat("0011223344bb") || next == beat("0011223344aa")) << next;
    EXPECT_EQ(TcpRead(c.fd, beat("0011223344bb").size(), 5000), beat("0011223344bb"));
    EXPECT_FALSE(controller.Pending(0)) << "one connection";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Main_ContorllerTCPClient_Thread]control ip change 1\n"),
              std::string::npos);
}

TEST_F(Heartbeat, ASecondControllerTakesOverAtTheNextBeat)
{
    TcpListener first, second;
    listen(&first, ctl, kCtl);
    listen(&second, ctl2, kCtl2);
    Protocol_server_setCtrlIp(kCtl);
    start();
    Conn a{first.Accept(10000)};
    ASSERT_GE(a.fd, 0);
    ASSERT_EQ(TcpRead(a.fd, beat("0011223344aa").size(), 5000), beat("0011223344aa"));

    testing::internal::CaptureStdout();
    Protocol_server_setCtrlIp(kCtl2);
    Conn b{second.Accept(10000)};
    ASSERT_GE(b.fd, 0);
    EXPECT_EQ(TcpRead(b.fd, beat("0011223344aa").size(), 5000), beat("0011223344aa"));
    EXPECT_TRUE(TcpPeerClosed(a.fd, 5000)) << "the first controller's connection is closed";
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Main_ContorllerTCPClient_Thread]control ip change 2\n"),
              std::string::npos);
}

TEST_F(Heartbeat, AnUnreachableOrClosingControllerIsConnectedAgain)
{
    // Nobody listens yet: refused, tried again every 5 s.
    Protocol_server_setCtrlIp(kCtl);
    start();
    ASSERT_TRUE(WaitFor([] { return sleeps_of(CTRL_RETRY_MS) >= 2; }, 10000));
    TcpListener controller;
    listen(&controller, ctl, kCtl);
    Conn first{controller.Accept(10000)};
    ASSERT_GE(first.fd, 0);
    ASSERT_EQ(TcpRead(first.fd, beat("0011223344aa").size(), 5000), beat("0011223344aa"));

    // The controller closes its end: a later beat fails (the process goes
    // on) and the thread connects again at once.
    testing::internal::CaptureStdout();
    close(first.fd);
    first.fd = -1;
    Conn again{controller.Accept(10000)};
    ASSERT_GE(again.fd, 0);
    EXPECT_EQ(TcpRead(again.fd, beat("0011223344aa").size(), 5000), beat("0011223344aa"));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[Main_ContorllerTCPClient_Thread]tcp write socket_fd "),
              std::string::npos);
}

// rx_webd on a run root, in a namespace of its own: ready line, answers over
// HTTP and (with the run root's switch on) HTTPS, stop on SIGTERM.
#include "config/config_store.h"

#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;

class WebdTool : public LoopbackLanTest {
  protected:
    void set_https(int on)
    {
        ASSERT_EQ(Config_init("/etc/app.ini", "02:00:00:00:00:01"), 0);
        CONFIG_ATTR_S rec{};
        ASSERT_EQ(Config_get(&rec, "02:00:00:00:00:01"), 0);
        rec.stMisc.https = on;
        ASSERT_EQ(Config_set(&rec), 0);
        Config_deinit();
    }
    void start()
    {
        out = root.path("/webd.out");
        ASSERT_TRUE(webd.Start(Exec({std::string(RX_BINARY_DIR) + "/rx_webd", root.dir(), "--port", "8080"}), out,
                               {"RX_ROOT=" + root.dir(), "RX_IFACE=lo"}));
        ASSERT_TRUE(
            WaitFor([&] { return ReadFileText(out).find("rx_webd: ready 8080\n") != std::string::npos; }, kWaitMs))
            << ReadFileText(out);
    }
    std::string code(const std::string& url)
    {
        std::string text;
        RunProgram(Exec({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", url}), &text, kWaitMs);
        return text;
    }

    TestRunRoot root;
    TestProcess webd;
    std::string out;
};

TEST_F(WebdTool, ServesAndStopsOnSigterm)
{
    start();
    EXPECT_EQ(code("http://127.0.0.1:8080/missing"), "404");
    EXPECT_EQ(code("https://127.0.0.1/"), "000") << "HTTPS is off in a fresh run root";
    ASSERT_EQ(kill(webd.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(webd.Wait(kWaitMs, &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadFileText(out).find("WebServer is stopped !"), std::string::npos);
}

TEST_F(WebdTool, HttpsFollowsTheRunRootsSwitch)
{
    set_https(1);
    start();
    EXPECT_EQ(code("https://127.0.0.1/missing"), "404");
    // With the switch on, plain requests are sent to HTTPS.
    EXPECT_EQ(code("http://127.0.0.1:8080/missing"), "302");
}

} // namespace

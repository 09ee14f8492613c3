// The housekeeping passes on one box, driven pass by pass on injected clocks:
// the files it publishes, the log mode, the page-cache drop, the HDCP hand-
// over, 802.1X and SSH with their back-off, the web server's configuration
// (against goldens) and its restarts through a real reader on the daemon
// pipe. Then the thread itself: it never waits on a daemon that is not there.
#include "config/config_attr.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"
#include "system/daemon_fifo.h"
#include "system/housekeeping.h"
#include "system/network.h"
#include "system/stream_getters.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// These are the values the seam and getters report, which the tests change between passes:
// wall-clock seconds, a millisecond clock, the live and HDCP states, and a record of each sleep.
std::atomic<int64_t> s_wallSec{1000};
std::atomic<int64_t> s_nowMs{5000};
std::atomic<int32_t> s_live{0};
std::atomic<int32_t> s_hdcp{0};
std::vector<uint32_t> s_sleeps;
std::string s_confAtSleep;

void fake_wall(struct timeval* pstNow)
{
    pstNow->tv_sec = static_cast<time_t>(s_wallSec.load());
    pstNow->tv_usec = 0;
}
int64_t fake_now()
{
    return s_nowMs.load();
}
// Records each requested sleep and snapshots the web server configuration at that moment. This
// shows what the file held between stopping the server and rewriting it.
void fake_sleep(uint32_t u32Ms)
{
    s_sleeps.push_back(u32Ms);
    s_confAtSleep = ReadFileText(HOST_Path(MISC_LIGHTTPD_CONF));
}
int32_t live()
{
    return s_live.load();
}
int32_t hdcp()
{
    return s_hdcp.load();
}

// Changes the misc settings under the configuration lock, the same lock under which the thread
// reads them.
template <typename F> void configure(F change)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    change(g_stConfigAttr.stMisc);
}

// Only the address varies between tests; the mask and gateway stay fixed.
void set_address(const char* pszIp)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    MAIN_Net_SetAddr(pszIp, "255.255.255.0", "10.0.0.1");
}

std::string golden(const char* name)
{
    return ReadFileText(std::string(RX_SOURCE_DIR) + "/tests/data/" + name);
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

constexpr const char* kSupplicant =
    "/mnt/mtd/wpa_supplicant -f /tmp/wpa_supplicant.log -B -i eth0 -c /tmp/wpa_supplicant.conf -D wired\n";

class Housekeeping : public testing::Test {
  protected:
    // Everything a test reads starts afresh, whatever ran before it in this
    // process: the clocks and getters of the seam, the record of sleeps, the
    // last page-cache drop, and the debug file, which is opened again in this
    // test's run root.
    void SetUp() override
    {
        g_bRunning = 1;
        s_wallSec = 1000;
        s_nowMs = 5000;
        s_live = 0;
        s_hdcp = 0;
        s_sleeps.clear();
        s_confAtSleep.clear();
        g_stCacheDropTime = timeval{};
        // Closing the debug file makes the next log line open it again in this test's root.
        MAIN_Log_CloseFile();
        g_s32DebugMode = 1;
        HOST_MakeDir("/mnt/mtd", 0755);
        HOST_MakeDir("/mnt/mtd/config", 0755);
        ASSERT_EQ(MAIN_DaemonFifo_Make(), 0);
        // The request pipe is opened for reading without blocking, so the thread's writer finds a
        // reader and new_requests can drain the pipe without waiting.
        daemon = HOST_Fd(open(root.path(MAIN_DAEMON_FIFO_REQ).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(daemon);
        // The settings are zeroed first, then web, SSH, ports, HDCP mode 3, file logging and
        // 802.1X credentials are set. 802.1X itself stays off until a row turns it on.
        configure([](CONFIG_MISC_ATTR_S& c) {
            c = CONFIG_MISC_ATTR_S{};
            c.web = 1;
            c.ssh = 1;
            c.ports = 1;
            c.hdcpmode = 3;
            c.filedebug = 1;
            MAIN_StrCopy(c.dot1xuser, "user");
            MAIN_StrCopy(c.dot1xpwd, "pw1");
        });
        g_stNetServer.stWeb.s32HttpPort = 80;
        set_address("10.0.0.5");
        MAIN_Net_SetRtspMulticastUrl("");
        // Only the live and HDCP getters are set; the other three are null.
        const MAIN_STREAM_GETTERS_S getters{live, hdcp, nullptr, nullptr, nullptr};
        MAIN_StreamGetters_Set(&getters);
        const MISC_SEAM_S seam{fake_wall, fake_now, fake_sleep};
        Misc_SetSeam(&seam);
    }
    void TearDown() override
    {
        Misc_SetSeam(nullptr);
        MAIN_StreamGetters_Set(nullptr);
        // Clearing scripted command results keeps a failure injected in one test from leaking into
        // the next; the run flag is restored because tests clear it.
        HOST_ScriptClear();
        g_bRunning = 1;
    }

    // What was recorded or written since the last look.
    std::string new_commands()
    {
        const std::string all = HOST_ReadRecord("commands.log");
        // std::min keeps substr from throwing if the record is shorter than what was already seen.
        const std::string added = all.substr(std::min(all.size(), commandsSeen));
        commandsSeen = all.size();
        return added;
    }
    std::string new_requests()
    {
        std::string got;
        char buf[256];
        // Reading stops at 0 or at -1 (nothing left in the non-blocking pipe), returning all
        // requests written so far.
        for (ssize_t n; (n = read(daemon.get(), buf, sizeof buf)) > 0;)
            got.append(buf, static_cast<size_t>(n));
        return got;
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }

    TestRunRoot root;
    HOST_Fd daemon;
    size_t commandsSeen = 0;
};

} // namespace

TEST_F(Housekeeping, PassesFollowTheConfigurationAndTheRunningState)
{
    Misc_TestBegin();
    struct Row {
        const char* what;
        std::function<void()> change;
        std::string commands; // recorded by the pass
        const char* requests; // to the service daemon
        int hdcpLines;        // HDCP hand-overs logged
        std::function<void()> check;
    };
    // Returns a deferred check; a null want means the file must not exist.
    auto file_is = [this](const char* path, const char* want) {
        return [this, path, want] {
            if (want == nullptr)
                EXPECT_FALSE(root.exists(path)) << path;
            else
                EXPECT_EQ(root.read(path), want) << path;
        };
    };
    // Each row builds on the state left by the rows before it. A change followed by one pass must
    // yield exactly these commands, daemon requests and HDCP log lines, with nothing repeated from
    // earlier passes.
    const Row rows[] = {
        {"first pass", [] {}, "killall -9 telnetd\n", "ss http start!", 1,
         [&] {
             file_is("/tmp/sourceip", "10.0.0.5")();
             file_is("/tmp/rtspip", nullptr)();
             EXPECT_EQ(root.read(MISC_LIGHTTPD_CONF), golden("lighttpd_http.conf.golden"));
             EXPECT_EQ(g_webAccessEnabled.load(), 1);
         }},
        {"a second pass", [] {}, "", "", 0, [] {}},
        {"the address changes", [] { set_address("10.0.0.9"); }, "", "", 0, file_is("/tmp/sourceip", "10.0.0.9")},
        {"the live picture of a group",
         [] {
             MAIN_Net_SetRtspMulticastUrl("224.100.0.3");
             s_live = 1;
         },
         "", "", 0, file_is("/tmp/rtspip", "224.100.0.3")},
        {"the no-signal picture", [] { s_live = 0; }, "", "", 0, file_is("/tmp/rtspip", nullptr)},
        {"the live picture again, same group", [] { s_live = 1; }, "", "", 0, file_is("/tmp/rtspip", "224.100.0.3")},
        {"the clock set to a current date", [] { s_wallSec = 1765700000; }, "echo 3 > /proc/sys/vm/drop_caches\n", "",
         0, [] {}},
        {"12 hours less a second later", [] { s_wallSec += 43199; }, "", "", 0, [] {}},
        {"12 hours later", [] { s_wallSec += 1; }, "echo 3 > /proc/sys/vm/drop_caches\n", "", 0, [] {}},
        {"output HDCP mode 3 to 4", [] { configure([](CONFIG_MISC_ATTR_S& c) { c.hdcpmode = 4; }); }, "", "", 1,
         [this] { EXPECT_NE(log().find("tx hdcp status 0 rx hdcp mode 4"), std::string::npos); }},
        {"the source's HDCP status 2", [] { s_hdcp = 2; }, "", "", 1,
         [this] { EXPECT_NE(log().find("tx hdcp status 2 rx hdcp mode 4"), std::string::npos); }},
        {"ports off", [] { configure([](CONFIG_MISC_ATTR_S& c) { c.ports = 0; }); }, "killall -9 dropbear\n", "", 0,
         [] {}},
        {"ports on with 802.1X",
         [] {
             configure([](CONFIG_MISC_ATTR_S& c) {
                 c.ports = 1;
                 c.dot1x = 1;
             });
         },
         std::string(kSupplicant) + "/mnt/mtd/ssh/dropbear\n", "", 0, [] {}},
        {"the 802.1X password changed",
         [] { configure([](CONFIG_MISC_ATTR_S& c) { MAIN_StrCopy(c.dot1xpwd, "pw2"); }); },
         std::string("killall -9 wpa_supplicant\n") + kSupplicant, "", 0,
         [this] { EXPECT_NE(root.read("/tmp/wpa_supplicant.conf").find("password=\"pw2\""), std::string::npos); }},
        {"ports off again", [] { configure([](CONFIG_MISC_ATTR_S& c) { c.ports = 0; }); },
         "killall -9 wpa_supplicant\nkillall -9 dropbear\n", "", 0, file_is("/tmp/wpa_supplicant.log", nullptr)},
        // Starts that fail are tried again after 1 s, 2 s, ... and logged once.
        {"ports on, an identity refused and an SSH server that fails",
         [] {
             // Dropbear is scripted to fail, and the empty identity is refused before any launch,
             // so only the SSH attempt appears among the commands.
             HOST_ScriptCommand("/mnt/mtd/ssh/dropbear", 1);
             configure([](CONFIG_MISC_ATTR_S& c) {
                 c.ports = 1;
                 c.dot1xuser[0] = '\0';
             });
         },
         "/mnt/mtd/ssh/dropbear\n", "", 0, [] {}},
        {"999 ms later", [] { s_nowMs += 999; }, "", "", 0, [] {}},
        {"1 s later", [] { s_nowMs += 1; }, "/mnt/mtd/ssh/dropbear\n", "", 0, [] {}},
        {"1999 ms after that", [] { s_nowMs += 1999; }, "", "", 0, [] {}},
        {"2 s after that", [] { s_nowMs += 1; }, "/mnt/mtd/ssh/dropbear\n", "", 0,
         [this] {
             EXPECT_EQ(count(log(), "start ssh server fail!"), 1u);
             EXPECT_EQ(count(log(), "start 802.1x client fail!"), 1u);
         }},
        {"both mended, 4 s later",
         [] {
             HOST_ScriptClear();
             configure([](CONFIG_MISC_ATTR_S& c) { MAIN_StrCopy(c.dot1xuser, "user"); });
             // After retries at 1 s and 2 s, the next is due 4 s later, by which point both starts
             // succeed.
             s_nowMs += 4000;
         },
         std::string(kSupplicant) + "/mnt/mtd/ssh/dropbear\n", "", 0, [] {}},
        {"HTTPS on", [] { configure([](CONFIG_MISC_ATTR_S& c) { c.https = 1; }); }, "", "ss http stop!ss http start!",
         0,
         [this] {
             // Exactly one 200 ms pause separates the stop request from the rewrite; the snapshot
             // taken during it still holds the HTTP configuration.
             EXPECT_EQ(s_sleeps, std::vector<uint32_t>{200});
             EXPECT_EQ(s_confAtSleep, golden("lighttpd_http.conf.golden")) << "stopped before it is rewritten";
             EXPECT_EQ(root.read(MISC_LIGHTTPD_CONF), golden("lighttpd_https.conf.golden"));
         }},
        {"HTTPS off and port 8080",
         [] {
             configure([](CONFIG_MISC_ATTR_S& c) { c.https = 0; });
             g_stNetServer.stWeb.s32HttpPort = 8080;
         },
         "", "ss http stop!ss http start!", 0,
         [this] {
             std::string want = golden("lighttpd_http.conf.golden");
             // 17 is the length of "server.port = 80\n", so only that line is replaced.
             want.replace(want.find("server.port = 80\n"), 17, "server.port = 8080\n");
             EXPECT_EQ(root.read(MISC_LIGHTTPD_CONF), want);
         }},
        {"the web switch off", [] { configure([](CONFIG_MISC_ATTR_S& c) { c.web = 0; }); }, "", "", 0,
         [] { EXPECT_EQ(g_webAccessEnabled.load(), 0); }},
    };
    for (const Row& r : rows) {
        // HDCP lines are counted before the change, so only lines from this row's pass are
        // compared.
        const size_t hdcpBefore = count(log(), "rx hdcp mode");
        r.change();
        ASSERT_EQ(Misc_TestPass(), 0) << r.what;
        EXPECT_EQ(new_commands(), r.commands) << r.what;
        EXPECT_EQ(new_requests(), r.requests) << r.what;
        EXPECT_EQ(count(log(), "rx hdcp mode") - hdcpBefore, static_cast<size_t>(r.hdcpLines)) << r.what;
        r.check();
    }

    // The log mode follows "filedebug": away from the file, then back, where
    // the first line is the one that says so.
    configure([](CONFIG_MISC_ATTR_S& c) { c.filedebug = 0; });
    ASSERT_EQ(Misc_TestPass(), 0);
    EXPECT_EQ(g_s32DebugMode.load(), 0);
    const size_t logged = log().size();
    configure([](CONFIG_MISC_ATTR_S& c) { c.filedebug = 1; });
    ASSERT_EQ(Misc_TestPass(), 0);
    EXPECT_EQ(g_s32DebugMode.load(), 1);
    const std::string added = log().substr(logged);
    EXPECT_NE(added.find("Main_Misc_Thread: file debug 1\n"), std::string::npos);
    // 12 is the length of "file debug 1", so the first newline in the added text must end that
    // line: nothing is logged before it.
    EXPECT_EQ(added.find('\n'), added.find("file debug 1\n") + 12) << added;

    g_bRunning = 0;
    // With the run flag cleared, the pass returns -1.
    EXPECT_EQ(Misc_TestPass(), -1) << "the thread ends with the run flag";
    Misc_TestEnd();
}

TEST_F(Housekeeping, TheThreadNeverWaitsForTheDaemon)
{
    // Nobody reads the daemon pipe: the thread's duties go on all the same,
    // and the web server's start is requested once a daemon reads.
    daemon.reset();
    Misc_SetSeam(nullptr);
    ASSERT_EQ(MAIN_Misc_Start(), 0);
    EXPECT_TRUE(WaitFor([this] { return root.read("/tmp/sourceip") == "10.0.0.5"; }, 10000));
    set_address("10.0.0.7");
    EXPECT_TRUE(WaitFor([this] { return root.read("/tmp/sourceip") == "10.0.0.7"; }, 10000));
    // A reader appears only now; the HTTPS change then triggers a restart whose start request must
    // reach it.
    daemon = HOST_Fd(open(root.path(MAIN_DAEMON_FIFO_REQ).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    configure([](CONFIG_MISC_ATTR_S& c) { c.https = 1; });
    std::string requests;
    EXPECT_TRUE(WaitFor(
        [&] {
            requests += new_requests();
            return requests.find("ss http start!") != std::string::npos;
        },
        10000))
        << requests;
    g_bRunning = 0;
    EXPECT_EQ(MAIN_Misc_Stop(), 0);
    // However long nobody reads, the failed pipe open is logged only once.
    EXPECT_EQ(count(log(), "open fifodeamon ("), 1u) << "logged once while nobody reads";
}

// The web bridge ("Pipe_Thread") sets the HTTP port under g_NetMutex while
// the thread runs its passes: the thread takes it under the same lock (a
// ThreadSanitizer run reports the race otherwise) and restarts the web server
// on the new port.
TEST_F(Housekeeping, TheThreadFollowsTheHttpPortTheWebBridgeSets)
{
    Misc_SetSeam(nullptr);
    ASSERT_EQ(MAIN_Misc_Start(), 0);
    const auto serves = [this](int32_t s32Port) {
        return WaitFor(
            [&] {
                return root.read(MISC_LIGHTTPD_CONF).find("server.port = " + std::to_string(s32Port) + "\n") !=
                       std::string::npos;
            },
            10000);
    };
    EXPECT_TRUE(serves(80));
    // The port moves through 8080 and 8081 and back to 80, so each change is followed, not only
    // the first.
    for (int32_t s32Port : {8080, 8081, 80}) {
        {
            // The port is set under g_NetMutex, the same lock the bridge uses.
            std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
            g_stNetServer.stWeb.s32HttpPort = s32Port;
        }
        EXPECT_TRUE(serves(s32Port)) << s32Port;
    }
    g_bRunning = 0;
    EXPECT_EQ(MAIN_Misc_Stop(), 0);
}

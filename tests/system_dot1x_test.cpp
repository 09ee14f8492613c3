// Wired 802.1X: the supplicant's file and its start and stop.
#include "system/dot1x.h"
#include "tests/support/run_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// The exact launch line a start is expected to record in the host's command log. The stop check
// later expects it twice, once for each successful start.
const char kStart[] =
    "/mnt/mtd/wpa_supplicant -f /tmp/wpa_supplicant.log -B -i eth0 -c /tmp/wpa_supplicant.conf -D wired\n";

// Builds the expected configuration byte for byte. The identity and password are quoted inside an
// MD5 EAP network block, and there is no newline after the closing brace.
std::string conf(const std::string& identity, const std::string& password)
{
    return "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=root\nap_scan=0\nnetwork={\n"
           "key_mgmt=IEEE8021X\neap=MD5\nidentity=\"" +
           identity + "\"\npassword=\"" + password + "\"\neapol_flags=0\n}";
}

} // namespace

TEST(Dot1x, StartWritesAPrivateFileAndStartsTheSupplicant)
{
    TestRunRoot root;
    // A file left readable by all from before is taken over and closed up.
    root.write("/tmp/wpa_supplicant.conf", std::string(500, 'x'));
    // The leftover file is made world-readable so that the mode check below proves a start narrows
    // an existing file to 0600, not only that it creates new files that way.
    chmod(root.path("/tmp/wpa_supplicant.conf").c_str(), 0644);
    testing::internal::CaptureStdout();
    EXPECT_EQ(MAIN_8021xClient_Start("user-1", "s3cr$t pass"), 0);
    // Stdout is captured around the start so any printing of the password, even part of it, fails
    // here.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("s3cr$t"), std::string::npos) << "never logged";
    EXPECT_EQ(root.read("/tmp/wpa_supplicant.conf"), conf("user-1", "s3cr$t pass"));
    struct stat st {};
    ASSERT_EQ(stat(root.path("/tmp/wpa_supplicant.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(root.read("/.host/commands.log"), kStart);

    // A second start rewrites the same file in full; the command log then holds two launches.
    EXPECT_EQ(MAIN_8021xClient_Start("user-1", ""), 0) << "an empty password is allowed";
    EXPECT_EQ(root.read("/tmp/wpa_supplicant.conf"), conf("user-1", ""));

    // A log is planted so the stop can be seen removing it; the stop itself records a single
    // killall after the two launches.
    root.write("/tmp/wpa_supplicant.log", "auth\n");
    EXPECT_EQ(MAIN_8021x_Stop(), 0);
    EXPECT_FALSE(root.exists("/tmp/wpa_supplicant.log"));
    EXPECT_EQ(root.read("/.host/commands.log"), std::string(kStart) + kStart + "killall -9 wpa_supplicant\n");
}

TEST(Dot1x, CredentialsThatWouldChangeTheFileAreRefused)
{
    TestRunRoot root;
    struct Case {
        const char* identity;
        const char* password;
    } cases[] = {
        {"", "pw"},       {nullptr, "pw"},    {"user", nullptr},     {"us\"er", "pw"},
        {"user", "p\"w"}, {"user", "pw\\"},   {"user", "pw\nfoo=1"}, {"user\r", "pw"},
        {"user", "p\tw"}, {"user", "pw\x7f"}, {"user\x1b[2J", "pw"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MAIN_8021xClient_Start(c.identity, c.password), -1) << (c.identity ? c.identity : "(null)");
    // A refused call may leave neither a configuration file nor a launch behind.
    EXPECT_FALSE(root.exists("/tmp/wpa_supplicant.conf"));
    EXPECT_EQ(root.read("/.host/commands.log"), "");
}

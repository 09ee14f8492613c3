// Small shared routines.
#include "core/main_common.h"
#include "core/main_log.h"
#include "tests/support/file_limit.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <arpa/inet.h>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

// The checksum expectation shows byte sums wrap: 0xFF + 0x02 = 0x101, and only the low byte 0x01
// is returned. Zero and negative lengths both give 0 instead of reading the buffer.
TEST(Common, CheckSumBitCountAndArithmetic)
{
    const uint8_t bytes[] = {0xFF, 0x02};
    EXPECT_EQ(MAIN_CheckSum8(bytes, 2), 0x01);
    EXPECT_EQ(MAIN_CheckSum8(bytes, 0), 0);
    EXPECT_EQ(MAIN_CheckSum8(bytes, -3), 0);
    // Only the low eight bits are counted. 0x1FF has nine set bits but gives 8, and 0x100, whose
    // one set bit is bit 8, gives 0.
    EXPECT_EQ(MAIN_BitCount8(0x1FF), 8);
    EXPECT_EQ(MAIN_BitCount8(0x100), 0);
    // 1000 * 3 / 4 = 750. A zero divisor gives 0 instead of a division fault.
    EXPECT_EQ(MAIN_MulDiv(1000, 3, 4), 750u);
    EXPECT_EQ(MAIN_MulDiv(1, 2, 0), 0u);
    // With the first argument as elapsed time in microseconds, 50 events over 2,000,000 µs is 25
    // per second.
    EXPECT_EQ(MAIN_PerSecond(2000000, 50), 25u);
    EXPECT_EQ(MAIN_PerSecond(2000000, 0), 0u);
    EXPECT_EQ(MAIN_PerSecond(0, 7), 0u) << "no elapsed time must not divide by zero";
}

// inet_addr returns the address in network byte order. The string therefore comes back as written
// only if the bytes are printed in memory order. The all-ones address is the longest text, 15
// characters plus the terminator, which exactly fills the 16-byte buffer.
TEST(Common, IpToStringUsesMemoryOrder)
{
    char text[16];
    EXPECT_EQ(MAIN_IpToString(inet_addr("192.168.1.10"), text), 0);
    EXPECT_STREQ(text, "192.168.1.10");
    MAIN_IpToString(inet_addr("255.255.255.255"), text);
    EXPECT_STREQ(text, "255.255.255.255");
}

TEST(Common, ParseRtspUrl)
{
    // Failing cases expect the "unchanged" and -7 values the buffers start with. A refused URL
    // must therefore write neither output.
    struct Case {
        const char* url;
        int ret;
        const char* host;
        int port;
    };
    // The table covers several rules: a missing port defaults to 554, a colon with no digits gives
    // port 0, the scheme match is case-sensitive, and a host longer than the buffer is refused.
    const Case cases[] = {
        {"rtsp://10.0.0.5:8554/stream1", 0, "10.0.0.5", 8554},
        {"rtsp://10.0.0.5/stream1", 0, "10.0.0.5", 554},
        {"rtsp://10.0.0.5", 0, "10.0.0.5", 554},
        {"rtsp://10.0.0.5:", 0, "10.0.0.5", 0},
        {"RTSP://10.0.0.5/x", -1, "unchanged", -7},
        {"http://10.0.0.5/x", -1, "unchanged", -7},
        {"rtsp://a-host-name-that-is-too-long.example/x", -1, "unchanged", -7},
    };
    for (const Case& c : cases) {
        // The buffers are refilled on every pass, so one case's output cannot hide another's
        // failure to write.
        char host[MAIN_RTSP_HOST_LEN] = "unchanged";
        int32_t port = -7;
        EXPECT_EQ(MAIN_Parse_RtspUrl(c.url, host, &port), c.ret) << c.url;
        EXPECT_STREQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
    }
    char host[MAIN_RTSP_HOST_LEN];
    EXPECT_EQ(MAIN_Parse_RtspUrl(nullptr, host, nullptr), -1);
    EXPECT_EQ(MAIN_Parse_RtspUrl("rtsp://1.2.3.4:5/x", host, nullptr), 0) << "the port output is optional";
    EXPECT_STREQ(host, "1.2.3.4");
    // A 31-character host is accepted and a 32-character one is refused. The host limit therefore
    // leaves one byte of MAIN_RTSP_HOST_LEN for the terminator.
    std::string longest = "rtsp://" + std::string(31, 'h') + ":1/x";
    EXPECT_EQ(MAIN_Parse_RtspUrl(longest.c_str(), host, nullptr), 0);
    EXPECT_EQ(std::string(host), std::string(31, 'h'));
    std::string over = "rtsp://" + std::string(32, 'h') + "/x";
    EXPECT_EQ(MAIN_Parse_RtspUrl(over.c_str(), host, nullptr), -1);
}

// No length is passed; the bound comes from the four-byte destination array. "abc" plus its
// terminator fits. "abcdef" is refused with 0 and leaves the old text in place. A null source
// gives an empty string and success.
TEST(Common, StrCopyIsBounded)
{
    char small[4];
    EXPECT_EQ(MAIN_StrCopy(small, "abc"), 1);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(MAIN_StrCopy(small, "abcdef"), 0);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(MAIN_StrCopy(small, nullptr), 1);
    EXPECT_STREQ(small, "");
}

// 0x04, 0x27 and 0x38 are keyboard usage codes looked up in a table.
TEST(Common, HidKeyTable)
{
    int32_t ch = -1;
    EXPECT_EQ(MAIN_HidKey_ToChar(0x04, &ch), 0);
    EXPECT_EQ(ch, 'a');
    MAIN_HidKey_ToChar(0x27, &ch);
    EXPECT_EQ(ch, '0');
    MAIN_HidKey_ToChar(0x38, &ch);
    EXPECT_EQ(ch, '/');
    // ch is reset so a lookup that finds nothing can be seen leaving it untouched; the return
    // value is 0 either way.
    ch = -1;
    EXPECT_EQ(MAIN_HidKey_ToChar(0x28, &ch), 0);
    EXPECT_EQ(ch, -1) << "Enter is not in the table";
    EXPECT_EQ(MAIN_HidKey_ToChar(255, &ch), 0);
    EXPECT_EQ(ch, -1) << "the end pair never matches";
}

TEST(Common, UptimeAndClock)
{
    MAIN_UPTIME_S up{};
    EXPECT_EQ(MAIN_Get_Uptime(&up), 0);
    // Only ranges can be checked: hours stay below 24 and minutes below 60.
    EXPECT_LT(up.u32Hours, 24u);
    EXPECT_LT(up.u32Minutes, 60u);
    int64_t a = MAIN_GetTimeUs();
    int64_t b = MAIN_GetTimeUs();
    // A value above that many seconds times a million shows the clock counts microseconds from the
    // epoch, not from boot. The second reading must never be earlier than the first.
    EXPECT_GT(a, 1600000000LL * 1000000);
    EXPECT_GE(b, a);
}

TEST(Common, CopyFileInBlocks)
{
    TestRunRoot root;
    // Two 4096-byte blocks plus 17 bytes force a partial last block. The i * 7 pattern includes
    // zero bytes, so a copy that stopped at a NUL would fail.
    std::string big(4096 * 2 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    root.write("/tmp/src.bin", big);
    EXPECT_EQ(MAIN_CopyFile("/tmp/src.bin", "/tmp/dst.bin"), 0);
    EXPECT_EQ(root.read("/tmp/dst.bin"), big);

    // Copying an empty file onto an existing one must truncate it to nothing.
    root.write("/tmp/empty", "");
    root.write("/tmp/old", "old contents");
    EXPECT_EQ(MAIN_CopyFile("/tmp/empty", "/tmp/old"), 0);
    EXPECT_EQ(root.read("/tmp/old"), "");

    testing::internal::CaptureStdout();
    EXPECT_EQ(MAIN_CopyFile("/tmp/missing", "/tmp/x"), -1);
    EXPECT_EQ(MAIN_CopyFile("/tmp/src.bin", "/no/such/dir/x"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("MAIN_CopyFile pRead err"), std::string::npos);
    EXPECT_NE(out.find("MAIN_CopyFile pWrite err"), std::string::npos);
    // A failed copy leaves no destination file behind.
    EXPECT_FALSE(root.exists("/tmp/x"));

    testing::internal::CaptureStdout();

    // A source that cannot be read, or a full disk, fails the copy.
    mkdir(root.path("/tmp/folder").c_str(), 0755);
    // A directory can be named as the source but cannot be read as a file, so the copy fails while
    // reading.
    EXPECT_EQ(MAIN_CopyFile("/tmp/folder", "/tmp/z"), -1);
    {
        // The 8209-byte source cannot be written under a 4096-byte limit. The block ends the limit
        // before the later copies.
        FileSizeLimit limit(4096);
        EXPECT_EQ(MAIN_CopyFile("/tmp/src.bin", "/tmp/full"), -1);
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("]: MAIN_CopyFile Failed\n"), std::string::npos);

    // A missing source is not an error for the IfExist form: it returns 0 and creates nothing.
    EXPECT_EQ(MAIN_CopyFile_IfExist("/tmp/missing", "/tmp/y"), 0);
    EXPECT_FALSE(root.exists("/tmp/y"));
    EXPECT_EQ(MAIN_CopyFile_IfExist("/tmp/src.bin", "/tmp/y"), 0);
    EXPECT_EQ(root.read("/tmp/y"), big);
}

TEST(Common, FixedFilesAreNeitherRedirectedNorWorldWritable)
{
    TestRunRoot root;
    // Paths are given as fixed /tmp names under the run root. "w+" creates the file and "a" then
    // appends, giving "onetwo".
    FILE* fp = MAIN_OpenFixedFile("/tmp/searchip", "w+");
    ASSERT_NE(fp, nullptr);
    fputs("one", fp);
    fclose(fp);
    fp = MAIN_OpenFixedFile("/tmp/searchip", "a");
    ASSERT_NE(fp, nullptr);
    fputs("two", fp);
    fclose(fp);
    EXPECT_EQ(root.read("/tmp/searchip"), "onetwo");
    struct stat st {};
    ASSERT_EQ(stat(root.path("/tmp/searchip").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A read-mode open of a path never created here returns null.
    EXPECT_EQ(MAIN_OpenFixedFile("/tmp/x", "r"), nullptr);
}

// What another program could have put at a fixed place in /tmp is refused
// before anything is truncated or written, in both open modes.
TEST(Common, FixedFilesRefuseWhatOthersPlanted)
{
    TestRunRoot root;
    const std::string victim = root.path("/etc/victim");
    struct Case {
        const char* what;
        std::function<bool(const std::string&)> plant;
    };
    const Case cases[] = {
        {"symbolic link", [&](const std::string& at) { return symlink(victim.c_str(), at.c_str()) == 0; }},
        {"hard link", [&](const std::string& at) { return link(victim.c_str(), at.c_str()) == 0; }},
        {"FIFO", [](const std::string& at) { return mkfifo(at.c_str(), 0644) == 0; }},
        {"folder", [](const std::string& at) { return mkdir(at.c_str(), 0755) == 0; }},
        {"file of another user",
         [](const std::string& at) {
             FILE* fp = fopen(at.c_str(), "w");
             fputs("theirs", fp);
             fclose(fp);
             // Giving the file to another user id needs privileges. When chown fails the case
             // returns false and is skipped.
             return chown(at.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) == 0;
         }},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"w", "a+"}) {
            // The target is rewritten on every round, so damage from one mode cannot be masked by
            // the next.
            root.write("/etc/victim", "keep");
            const std::string at = root.path("/tmp/searchip");
            // rm -rf also clears the folder planted by the last round before the next plant.
            RunProgram({"rm", "-rf", at});
            if (!c.plant(at))
                continue; // giving a file away needs privileges
            // errno is cleared first so the check below shows the refused open set it.
            errno = 0;
            EXPECT_EQ(MAIN_OpenFixedFile("/tmp/searchip", mode), nullptr) << c.what << " " << mode;
            EXPECT_NE(errno, 0) << c.what;
            EXPECT_EQ(root.read("/etc/victim"), "keep") << c.what << " " << mode;
        }
    }
}

// The log line: destinations by mode, the time stamp, the debug file and its cut.
#include "core/main_log.h"
#include "platform/host_root.h"
#include "tests/support/regex.h"
#include "tests/support/run_root.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

long file_size(const std::string& path)
{
    struct stat st {};
    // A missing file gives -1, so the filling loop below also works before the first line creates
    // the file.
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Points the debug file at the fixed /tmp path and selects mode 1. The other tests show modes 0
// and 10 print to the console, and 2 and -1 print nothing.
void use_file_mode()
{
    snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
    g_s32DebugMode = 1;
}

} // namespace

TEST(LogTime, FormatIsDayAndTimeWithMilliseconds)
{
    // errno is set to a known value first, so any change by the stamp call shows.
    errno = EBADF;
    std::string stamp = MAIN_Log_GetTime();
    EXPECT_EQ(errno, EBADF) << "the stamp leaves errno for the caller's failure line";
    ASSERT_TRUE(std::regex_match(stamp, std::regex(R"(\d\d \d\d:\d\d:\d\d\.\d\d\d)"))) << stamp;
    time_t now = time(nullptr);
    struct tm tm_now {};
    localtime_r(&now, &tm_now);
    // The first two characters are the day of the month in local time.
    EXPECT_EQ(std::stoi(stamp.substr(0, 2)), tm_now.tm_mday);
}

TEST(LogTime, EachThreadKeepsItsOwnText)
{
    // The stamp text lives in a per-thread buffer. Another thread gets a different pointer and
    // does not overwrite this thread's text.
    const char* mine = MAIN_Log_GetTime();
    std::string before = mine;
    const char* other = nullptr;
    std::thread([&] { other = MAIN_Log_GetTime(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(before, mine);
}

TEST(LogModes, ConsoleModesPrintAndOtherModesAreSilent)
{
    struct Case {
        int mode;
        bool printed;
    };
    for (Case c : {Case{0, true}, Case{10, true}, Case{2, false}, Case{-1, false}}) {
        g_s32DebugMode = c.mode;
        testing::internal::CaptureStdout();
        // The log fills the leading %s with the time stamp itself, so 42 lands in %d.
        MAIN_Log_Printf("[%s]: hello %d\n", 42);
        std::string out = testing::internal::GetCapturedStdout();
        if (c.printed)
            EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d\d \d\d:\d\d:\d\d\.\d\d\d\]: hello 42\n)"))) << out;
        else
            EXPECT_EQ(out, "") << "mode " << c.mode;
    }
}

TEST(LogFile, EmptiedOnFirstUseAndKeptAcrossModeChanges)
{
    TestRunRoot root;
    // Text left by an earlier run is dropped on the first file-mode write. The console-mode line
    // between the two file lines does not reach the file.
    root.write("/tmp/debug_main.txt", "left from the last run\n");
    g_s32DebugMode = 0;
    testing::internal::CaptureStdout();
    MAIN_Log_Printf("[%s]: before\n");
    use_file_mode();
    MAIN_Log_Printf("[%s]: one\n");
    g_s32DebugMode = 0;
    MAIN_Log_Printf("[%s]: console\n");
    g_s32DebugMode = 1;
    MAIN_Log_Printf("[%s]: two\n");
    testing::internal::GetCapturedStdout();
    std::string text = root.read("/tmp/debug_main.txt");
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[^\]]+\]: one\n\[[^\]]+\]: two\n)"))) << text;
    struct stat st {};
    ASSERT_EQ(stat(root.path("/tmp/debug_main.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(LogFile, RefusesALinkPlantedInTmp)
{
    TestRunRoot root;
    root.write("/etc/victim", "keep me");
    // A symbolic link at the debug path must make the open fail, leaving the file it points to
    // unchanged.
    ASSERT_EQ(symlink(root.path("/etc/victim").c_str(), root.path("/tmp/debug_main.txt").c_str()), 0);
    use_file_mode();
    testing::internal::CaptureStdout();
    MAIN_Log_Printf("[%s]: line\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("create debug txt fail"), std::string::npos);
    EXPECT_EQ(root.read("/etc/victim"), "keep me");
}

// A FIFO at the file is refused without waiting; the host layer's report of
// it, logged while the log opens its file, goes to the console once.
TEST(LogFile, AFifoAtTheFileIsReportedOnTheConsole)
{
    TestRunRoot root;
    ASSERT_EQ(mkfifo(root.path("/tmp/debug_main.txt").c_str(), 0644), 0);
    HOST_SetReportHook(MAIN_Log_HostReport);
    use_file_mode();
    testing::internal::CaptureStdout();
    // The open is retried on each call, so the failure line appears twice while the host report
    // appears once.
    MAIN_Log_Printf("[%s]: line\n");
    MAIN_Log_Printf("[%s]: line\n");
    std::string out = testing::internal::GetCapturedStdout();
    HOST_SetReportHook(nullptr);
    EXPECT_EQ(CountOf(out, "]: /tmp/debug_main.txt: not a regular file (a FIFO)\n"), 1u) << out;
    EXPECT_EQ(CountOf(out, "create debug txt fail"), 2u) << out;
}

TEST(LogFile, CutDropsTheFirst8KiBOnlyAboveOneMiB)
{
    TestRunRoot root;
    use_file_mode();
    const std::string path = root.path("/tmp/debug_main.txt");
    testing::internal::CaptureStdout();
    // A time-stamped line is "[" + 15 + "]: " + text; fill to exactly 1 MiB.
    const size_t head = 19;
    std::string body(1000 - head - 1, 'x');
    while (file_size(path) + 1000 <= MAIN_LOG_FILE_MAX)
        MAIN_Log_Printf("[%s]: %s\n", body.c_str());
    long rest = MAIN_LOG_FILE_MAX - file_size(path);
    ASSERT_GT(rest, static_cast<long>(head + 1));
    // The last line is rest - 19 - 1 characters, so with its prefix and newline it fills the file
    // exactly to MAIN_LOG_FILE_MAX.
    MAIN_Log_Printf("[%s]: %s\n", std::string(static_cast<size_t>(rest) - head - 1, 'y').c_str());
    ASSERT_EQ(file_size(path), MAIN_LOG_FILE_MAX);

    MAIN_Log_Printf("[%s]: not cut yet\n");
    std::string full = root.read("/tmp/debug_main.txt");
    // "not cut yet\n" is 12 bytes. A file of exactly the maximum is therefore appended to, not
    // cut, before the write.
    ASSERT_EQ(full.size(), static_cast<size_t>(MAIN_LOG_FILE_MAX) + head + 12) << "exactly 1 MiB is not cut";

    MAIN_Log_Printf("[%s]: after the cut\n");
    std::string out = testing::internal::GetCapturedStdout();
    std::string cut = root.read("/tmp/debug_main.txt");
    ASSERT_GT(cut.size(), 30u);
    // Once the file is above the maximum, the next line first drops its leading MAIN_LOG_CUT_LEN
    // bytes and then appends. The 14 bytes of "after the cut\n" and its 19-byte prefix are
    // excluded from the comparison.
    EXPECT_EQ(cut.substr(0, cut.size() - head - 14), full.substr(MAIN_LOG_CUT_LEN));
    EXPECT_EQ(cut.substr(cut.size() - 14), "after the cut\n");
    EXPECT_NE(out.find("rewrite,len"), std::string::npos);
}

TEST(LogFile, LinesOfManyThreadsNeverInterleave)
{
    TestRunRoot root;
    use_file_mode();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                MAIN_Log_Printf("[%s]: thread %d line %d %s\n", t, i, std::string(100, 'a' + t).c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    std::string text = root.read("/tmp/debug_main.txt");
    // ([a-h])\2{99} requires 100 copies of one thread's letter. Any line interleaved with
    // another's text fails to match.
    std::regex line(R"(\[\d\d \d\d:\d\d:\d\d\.\d\d\d\]: thread (\d) line \d+ ([a-h])\2{99}\n)");
    size_t count = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string one = text.substr(pos, end - pos + 1);
        ASSERT_TRUE(std::regex_match(one, line)) << one;
        pos = end + 1;
        ++count;
    }
    // 8 threads of 200 lines each give 1600 whole lines.
    EXPECT_EQ(count, 1600u);
}

TEST(LogLimit, EachSiteWritesAFewLinesASecondThenASummary)
{
    g_s32DebugMode = 0;
    MAIN_LOG_LIMIT_S site;
    MAIN_LOG_LIMIT_S other;
    testing::internal::CaptureStdout();
    uint32_t admitted = 0;
    // The time is passed in milliseconds. All 100 calls fall inside the window that starts at
    // 1000, so only MAIN_LOG_LIMIT_LINES are admitted.
    for (int64_t ms = 1000; ms < 1100; ++ms)
        admitted += MAIN_Log_Admit_At(&site, ms) ? 1 : 0;
    EXPECT_EQ(admitted, MAIN_LOG_LIMIT_LINES);
    EXPECT_TRUE(MAIN_Log_Admit_At(&other, 1100)) << "each call site has a budget of its own";
    EXPECT_FALSE(MAIN_Log_Admit_At(&site, 1999)) << "the window lasts a second";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    testing::internal::CaptureStdout();
    EXPECT_TRUE(MAIN_Log_Admit_At(&site, 2000));
    std::string out = testing::internal::GetCapturedStdout();
    // There are 100 calls in the window plus the refused one at 1999, so 101 -
    // MAIN_LOG_LIMIT_LINES = 96 suppressed lines, which means the budget is 5. The summary is
    // printed when the new window opens at 2000.
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[[^\]]+\]: 96 similar lines suppressed\n)"))) << out;

    testing::internal::CaptureStdout();
    EXPECT_TRUE(MAIN_Log_Admit_At(&site, 3500)) << "a quiet second gives a fresh budget";
    EXPECT_TRUE(MAIN_Log_Admit_At(&site, 100)) << "a clock that steps back starts a new window";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no summary without suppressed lines";
}

TEST(LogLimit, TheCallSiteMacroLimitsAFlood)
{
    g_s32DebugMode = 0;
    testing::internal::CaptureStdout();
    // This uses the real clock, so the loop may cross at most one window. That allows between one
    // and two budgets of lines plus one summary line.
    for (int i = 0; i < 1000; ++i)
        MAIN_Log_Limited("[%s]: rejected %d\n", i);
    std::string out = testing::internal::GetCapturedStdout();
    size_t lines = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
    EXPECT_GE(lines, MAIN_LOG_LIMIT_LINES);
    EXPECT_LE(lines, 2 * MAIN_LOG_LIMIT_LINES + 1) << "at most one window boundary in this loop\n" << out;
    EXPECT_NE(out.find("]: rejected 0\n"), std::string::npos);
}

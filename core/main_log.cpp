// The log line, its time stamp and the debug file.
//
// Any thread logs at any time. Console lines are built in a local buffer and
// written with one call each, without a lock. Everything the file mode does
// (open, size check, cut, write, flush) runs under g_DebugMutex, so lines of
// different threads never interleave and a cut never races a write. The file
// and the work buffer are made on first use and kept for the life of the
// process; they are deliberately never released, so that a thread that logs
// while the process ends finds them intact. Only a test that moves to a fresh
// run root closes the file (MAIN_Log_CloseFile), under the same mutex.
//
// A rate-limited call site keeps its window and counts in its own record
// under the record's mutex; the summary line is written after that mutex is
// released, so no site lock is ever held while the debug file is written.
//
// Opening the debug file may itself log: the host layer reports a file it
// refuses there through MAIN_Log_HostReport. Such a line, logged by the thread
// that holds g_DebugMutex, goes to standard output instead of waiting for the
// mutex it holds.
#include "core/main_log.h"

#include "core/lock_order.h"
#include "core/main_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/time.h>

std::atomic<int32_t> g_s32DebugMode{0};
char g_azDebugFile[128];

namespace {

MAIN_RankedMutex g_DebugMutex{MAIN_LockRank::LOG, "log file"};
FILE* g_debug_fp = nullptr;
char g_pDebugBuf[MAIN_LOG_BUF_LEN];
thread_local bool t_bOpeningDebugFile = false;

// The debug file is emptied on first use in each run ("w+").
FILE* open_debug_file()
{
    t_bOpeningDebugFile = true;
    FILE* fp = MAIN_OpenFixedFile(g_azDebugFile, "w+");
    t_bOpeningDebugFile = false;
    return fp;
}

void write_file_line(const char* line, size_t len)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_DebugMutex);
    if (g_debug_fp == nullptr) {
        if (g_azDebugFile[0] == '\0')
            snprintf(g_azDebugFile, sizeof g_azDebugFile, "%s", "/tmp/debug_main.txt");
        g_debug_fp = open_debug_file();
        puts("g_debug_fp open");
    }
    if (g_debug_fp == nullptr) {
        puts("create debug txt fail");
        return;
    }
    long len_file = ftell(g_debug_fp);
    if (len_file > MAIN_LOG_FILE_MAX) {
        printf("rewrite,len %ld\n", len_file);
        fseek(g_debug_fp, MAIN_LOG_CUT_LEN, SEEK_SET);
        size_t lenr = fread(g_pDebugBuf, 1, sizeof g_pDebugBuf, g_debug_fp);
        if (static_cast<long>(lenr) != len_file - MAIN_LOG_CUT_LEN)
            printf("rewrite fail,lenr %d,(len-DEFBUGDELLEN) %ld\n", static_cast<int>(lenr), len_file - MAIN_LOG_CUT_LEN);
        fclose(g_debug_fp);
        g_debug_fp = open_debug_file();
        if (g_debug_fp == nullptr) {
            puts("2,create debug txt fail");
            return;
        }
        size_t lenw = fwrite(g_pDebugBuf, 1, lenr, g_debug_fp);
        if (lenw < lenr)
            printf("rewrite fail,lenr %d,lenw %d\n", static_cast<int>(lenr), static_cast<int>(lenw));
        fflush(stdout);
    }
    fwrite(line, 1, len, g_debug_fp);
    fflush(g_debug_fp);
}

} // namespace

void MAIN_Log_CloseFile(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_DebugMutex);
    if (g_debug_fp != nullptr)
        fclose(g_debug_fp);
    g_debug_fp = nullptr;
}

bool MAIN_Log_Admit_At(MAIN_LOG_LIMIT_S* pstLimit, int64_t s64NowMs)
{
    uint32_t u32Summary = 0;
    bool bAdmit = false;
    {
        std::lock_guard<MAIN_RankedMutex> lock(pstLimit->mutex);
        if (!pstLimit->bStarted || s64NowMs - pstLimit->s64WindowMs >= MAIN_LOG_LIMIT_WINDOW_MS ||
            s64NowMs < pstLimit->s64WindowMs) {
            pstLimit->bStarted = true;
            pstLimit->s64WindowMs = s64NowMs;
            pstLimit->u32Lines = 0;
        }
        if (pstLimit->u32Lines < MAIN_LOG_LIMIT_LINES) {
            ++pstLimit->u32Lines;
            bAdmit = true;
            u32Summary = pstLimit->u32Suppressed;
            pstLimit->u32Suppressed = 0;
        } else if (pstLimit->u32Suppressed < UINT32_MAX) {
            ++pstLimit->u32Suppressed;
        }
    }
    if (u32Summary != 0)
        MAIN_Log_Printf("[%s]: %u similar lines suppressed\n", u32Summary);
    return bAdmit;
}

bool MAIN_Log_Admit(MAIN_LOG_LIMIT_S* pstLimit)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return MAIN_Log_Admit_At(pstLimit, static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

const char* MAIN_Log_GetTime(void)
{
    thread_local char s_azTime[32];
    int saved = errno;
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    struct tm tm_local {};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm_local);
    snprintf(s_azTime, sizeof s_azTime, "%02d %02d:%02d:%02d.%03d", tm_local.tm_mday, tm_local.tm_hour,
             tm_local.tm_min, tm_local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    errno = saved;
    return s_azTime;
}

void MAIN_Log_Output(const char* fmt, ...)
{
    int32_t mode = g_s32DebugMode.load(std::memory_order_relaxed);
    if (mode != 0 && mode != 10 && mode != 1)
        return;

    char local[1024];
    std::string big;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    const char* line = local;
    if (static_cast<size_t>(n) >= sizeof local) {
        big.resize(static_cast<size_t>(n) + 1);
        va_start(ap, fmt);
        vsnprintf(&big[0], big.size(), fmt, ap);
        va_end(ap);
        line = big.c_str();
    }

    if (mode == 1 && !t_bOpeningDebugFile) {
        write_file_line(line, static_cast<size_t>(n));
    } else {
        fwrite(line, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
    }
}

void MAIN_Log_HostReport(const char* pszLine)
{
    // While this thread opens the debug file it holds the file's lock, which
    // ranks after the limiter's: the line goes straight to the console. The
    // host layer reports each fault once, so it cannot flood it.
    if (t_bOpeningDebugFile) {
        MAIN_Log_Printf("[%s]: %s\n", pszLine);
        return;
    }
    MAIN_Log_Limited("[%s]: %s\n", pszLine);
}

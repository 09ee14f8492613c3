// The one log line of the system.
//
// Every message is a printf format whose first conversion is "%s", which
// receives the time stamp ("[%s]: ..."); MAIN_Log_Printf supplies the stamp, so
// callers pass only their own arguments after the format. Where the line goes
// is the process-wide log mode g_s32DebugMode: 0 or 10 standard output, 1 the
// debug file "/tmp/debug_main.txt" (kept below about 1 MB), anything else
// nowhere.
#pragma once

#include "core/lock_order.h"

#include <atomic>
#include <cstdint>

extern std::atomic<int32_t> g_s32DebugMode;

// Box path of the debug file; empty until main sets it (the first file-mode
// line then puts the default into it).
extern char g_azDebugFile[128];

// The time stamp "%02d %02d:%02d:%02d.%03d" (day of month, hour, minute,
// second, millisecond). The text lives in a buffer of the calling thread and
// stays valid until that thread asks again; errno is left as it was.
const char* MAIN_Log_GetTime(void);

// Writes one line: `fmt` with the time stamp as its first argument.
void MAIN_Log_Output(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

#define MAIN_Log_Printf(fmt, ...) MAIN_Log_Output(fmt, MAIN_Log_GetTime(), ##__VA_ARGS__)

// A fixed text that the system logs as it stands, without a time stamp.
#define MAIN_Log_Text(text) MAIN_Log_Output("%.0s" text, "")

// Closes the debug file: the next line in file mode opens it again, emptied,
// at g_azDebugFile under the run root in force. For a test that moves to a
// fresh run root within one process; any thread may log meanwhile.
void MAIN_Log_CloseFile(void);

// Rate limit of one log call site whose lines outside input can cause, so that
// a flood of datagrams cannot become a flood of console lines: the site writes
// at most MAIN_LOG_LIMIT_LINES lines in each one-second window; lines beyond
// are counted, and the next line the site writes is preceded by
// "[%s]: %u similar lines suppressed\n". Any thread may use a site.
struct MAIN_LOG_LIMIT_S {
    MAIN_RankedMutex mutex{MAIN_LockRank::LOG_LIMIT, "log limit"};
    int64_t s64WindowMs = 0;
    uint32_t u32Lines = 0;
    uint32_t u32Suppressed = 0;
    bool bStarted = false;
};
constexpr uint32_t MAIN_LOG_LIMIT_LINES = 5;
constexpr int64_t MAIN_LOG_LIMIT_WINDOW_MS = 1000;

// Whether the site may write a line at `s64NowMs` (a monotonic clock; tests
// pass their own); writes the summary of suppressed lines first.
bool MAIN_Log_Admit_At(MAIN_LOG_LIMIT_S* pstLimit, int64_t s64NowMs);
// The same on the monotonic clock.
bool MAIN_Log_Admit(MAIN_LOG_LIMIT_S* pstLimit);

// MAIN_Log_Printf under the rate limit of this call site.
#define MAIN_Log_Limited(fmt, ...)                                                                                     \
    do {                                                                                                               \
        static MAIN_LOG_LIMIT_S s_stLogLimit;                                                                          \
        if (MAIN_Log_Admit(&s_stLogLimit))                                                                             \
            MAIN_Log_Printf(fmt, ##__VA_ARGS__);                                                                       \
    } while (0)

// The program's line for a report of the host layer (a box file or device it
// refused, HOST_SetReportHook): the report as it stands, rate-limited.
void MAIN_Log_HostReport(const char* pszLine);

// Debug-file limits: a file above 1 MiB loses its first 8 KiB before the next
// line; the work buffer carries the rest of the file through the cut.
constexpr long MAIN_LOG_FILE_MAX = 0x100000;
constexpr long MAIN_LOG_CUT_LEN = 8192;
constexpr long MAIN_LOG_BUF_LEN = 0x102000;

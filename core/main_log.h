// The one log line of the system.
//
// Every message is a printf format whose first conversion is "%s", which
// receives the time stamp ("[%s]: ..."); MAIN_Log_Printf supplies the stamp, so
// callers pass only their own arguments after the format. Where the line goes
// is the process-wide log mode g_s32DebugMode: 0 or 10 standard output, 1 the
// debug file "/tmp/debug_main.txt" (kept below about 1 MB), anything else
// nowhere.
#pragma once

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

// The line of a start function whose subsystem is not in this build yet.
#define MAIN_Log_NotBuilt() MAIN_Log_Printf("[%s]: %s: not in this build yet\n", __func__)

// Debug-file limits: a file above 1 MiB loses its first 8 KiB before the next
// line; the work buffer carries the rest of the file through the cut.
constexpr long MAIN_LOG_FILE_MAX = 0x100000;
constexpr long MAIN_LOG_CUT_LEN = 8192;
constexpr long MAIN_LOG_BUF_LEN = 0x102000;

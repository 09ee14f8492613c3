// Housekeeping: the thread "MainMiscTrd" keeps the programs and files around
// the application in line with the configuration and the running state, one
// pass every 10 ms: the box's address in "/tmp/sourceip", the stream's
// multicast group in "/tmp/rtspip", the log mode, a page-cache drop twice a
// day, the HDCP status and mode for the HDMI transceiver, wired 802.1X and the
// SSH server, telnetd killed once, and the external web server's
// configuration with its start and restart through the service daemon. Also
// the small routines that start and stop those outside programs.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/time.h>

// The time of the last page-cache drop; 0 at process start. "MainMiscTrd"
// alone reads and writes it.
extern struct timeval g_stCacheDropTime;
// Copy of the web switch ("miscattr:web"), for the embedded web server.
extern std::atomic<int32_t> g_webAccessEnabled;
// Copy of the HTTPS switch ("miscattr:https"), for the embedded web server.
extern std::atomic<int32_t> g_webHttpsOn;

constexpr const char* MISC_SOURCEIP_FILE = "/tmp/sourceip";
constexpr const char* MISC_RTSPIP_FILE = "/tmp/rtspip";
constexpr const char* MISC_LIGHTTPD_CONF = "/mnt/mtd/config/lighttpd.conf";

// Starts "MainMiscTrd". 0, or the thread-creation error (logged).
int MAIN_Misc_Start(void);
// Ends "MainMiscTrd" (it also ends by itself when g_bRunning is cleared) and
// waits for it. 0. The start-up never calls it; tests and an orderly exit do.
int MAIN_Misc_Stop(void);

// Writes the external web server's configuration for `port`, with the HTTPS
// block when `https` is 1, in one step (temporary file and rename). 0, or -1
// (logged) when the file cannot be made.
int MAIN_lighttpd_https_config(int https, int port);

// Outside programs, through the host runner; their exit status is not looked
// at except where said.
int MAIN_Telnetd_Start(int port);
int MAIN_Telnetd_Stop(void);
// -1 when the SSH server cannot be run or ends with a non-zero status.
int MAIN_Dropbear_Start(void);
int MAIN_Dropbear_Stop(void);
int MAIN_Lighttpd_Start(void);
int MAIN_Lighttpd_Stop(void);

// Seams for tests: the wall clock of the page-cache drop, the monotonic
// millisecond clock of the start back-off and the sleep of a pass and of a web
// server restart. Null members keep the defaults; a null record restores all.
struct MISC_SEAM_S {
    void (*pfnWallClock)(struct timeval* pstNow);
    int64_t (*pfnNowMs)(void);
    void (*pfnSleepMs)(uint32_t u32Ms);
};
void Misc_SetSeam(const MISC_SEAM_S* pstSeam);

// Tests drive the thread's work on their own thread: the start steps, then one
// pass per call (0, or -1 once g_bRunning is 0: the thread would end), then
// the end, which closes the daemon pipe. Never while "MainMiscTrd" runs.
void Misc_TestBegin(void);
int Misc_TestPass(void);
void Misc_TestEnd(void);

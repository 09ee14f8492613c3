// Housekeeping thread "MainMiscTrd" and the outside services (see
// housekeeping.h).
//
// Threads: the pass state below belongs to whoever runs the passes:
// "MainMiscTrd", or a test through Misc_TestPass while the thread is not
// running (checked against s_stMiscOwner); nothing else reaches it. Other
// subsystems' state is read through their own ways: the configuration copied
// under g_ConfigMutex, the address texts by their change count and
// g_NetMutex, the HTTP port under g_NetMutex (the web bridge writes it under
// that lock), the multicast group under g_RtspUrlMutex, the stream's live
// flag and HDCP status through the getter record main fills. Each lock is
// taken alone.
//
// Owns: the descriptor of the service daemon's request pipe, the start and
// join of "MainMiscTrd".
//
// Choices:
// - The daemon pipe is opened without waiting (a blocking open would hold
//   every duty of the pass until a daemon reads); while nobody reads, a
//   request stays due and every pass opens the pipe again to write it.
// - Files other programs read ("/tmp/sourceip", "/tmp/rtspip", the web
//   server's configuration) are replaced in one step, never seen half written.
// - A failed 802.1X or SSH start is tried again after 1 s, doubling up to 60 s,
//   and logged once until a start succeeds or the switches change, rather than
//   every pass.
// - The web server's document root holds the TLS key, the password file and
//   the daemon and web pipes: its deny list names them.
// - A pass every 250 ms rather than every 10: what the passes follow (the
//   address, the stream's group, the settings) changes seldom and nothing
//   waits for it to the millisecond, and none of it can be waited on here.
//   The stop ends the pause at once.
#include "system/housekeeping.h"

#include "config/config_attr.h"
#include "core/lock_order.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "core/main_wake.h"
#include "hdmichip/gsv.h"
#include "platform/host_root.h"
#include "platform/host_runner.h"
#include "system/daemon_fifo.h"
#include "system/dot1x.h"
#include "system/network.h"
#include "system/stream_getters.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/prctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

struct timeval g_stCacheDropTime {};
std::atomic<int32_t> g_webAccessEnabled{1};
std::atomic<int32_t> g_webHttpsOn{0};

namespace {

constexpr const char* kThreadName = "Main_Misc_Thread";
constexpr int64_t kCacheDropSeconds = 43199;
constexpr int64_t kBackoffFirstMs = 1000;
constexpr int64_t kBackoffMaxMs = 60000;
constexpr uint32_t kPassMs = 250;
constexpr uint32_t kWebRestartMs = 200;
constexpr const char* kWebStart = "ss http start!";
constexpr const char* kWebStop = "ss http stop!";

// The web server's configuration; "%d" is the HTTP port.
constexpr const char* kLighttpdConf =
    "var.log_root    = \"/tmp/log\"\n"
    "var.server_root = \"/mnt/mtd/\"\n"
    "var.state_dir   = \"/mnt/mtd/\"\n"
    "var.home_dir    = \"/mnt/mtd/\"\n"
    "var.conf_dir    = \"/mnt/mtd/config\"\n"
    "var.vhosts_dir  = \"/tmp/vhosts\"\n"
    "var.cache_dir   = \"/tmp/cache\"\n"
    "var.socket_dir  = \"/tmp/sockets\"\n"
    "include \"modules.conf\"\n"
    "server.port = %d\n"
    "server.use-ipv6 = \"disable\"\n"
    "server.document-root = server_root\n"
    "server.errorlog             = log_root + \"/error.log\"\n"
    "include \"conf.d/debug.conf\"\n"
    "server.event-handler = \"linux-sysepoll\"\n"
    "server.max-fds = 2048\n"
    "server.stat-cache-engine = \"simple\"\n"
    "server.max-connections = 1024\n"
    "index-file.names += (\n"
    "  \"index.xhtml\", \"index.html\", \"index.htm\", \"default.htm\", \"index.php\"\n"
    ")\n"
    "url.access-deny             = ( \"~\", \".inc\", \".pem\", \"passwd\", "
    "\"fifoc2s\", \"fifos2c\", \"fifodeamon\", \"fifodeamonwr\" )\n"
    "static-file.exclude-extensions = ( \".php\", \".pl\", \".fcgi\", \".scgi\" )\n"
    "include \"conf.d/mime.conf\"\n"
    "include \"conf.d/dirlisting.conf\"\n"
    "server.follow-symlink = \"enable\"\n"
    "server.upload-dirs = ( \"/tmp/upload\" )\n";
// Appended when HTTPS is on; "%d" is the HTTP port, "%%" a "%".
constexpr const char* kLighttpdHttps = "server.modules += ( \"mod_openssl\" )\n"
                                       "$SERVER[\"socket\"] == \":443\" {\n"
                                       "\tssl.engine      = \"enable\"\n"
                                       "\tssl.privkey = \"/mnt/mtd/privkey.pem\"\n"
                                       "\tssl.pemfile     = \"/mnt/mtd/cacert.pem\"\n"
                                       "}\n"
                                       "server.modules += ( \"mod_redirect\" )\n"
                                       "$SERVER[\"socket\"] == \":%d\" {\n"
                                       "  $HTTP[\"host\"] =~ \"([^:/]+)\" {\n"
                                       "    url.redirect = (  \"^/(.*)\" => \"https://%%0:443/$1\" )\n"
                                       "  }\n"
                                       "}\n";

void wall_clock(struct timeval* pstNow)
{
    gettimeofday(pstNow, nullptr);
}

int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ended at once by the stop; kept for the life of the process.
MAIN_Wake& s_StopWake = *new MAIN_Wake;

void sleep_ms(uint32_t u32Ms)
{
    s_StopWake.Wait(u32Ms);
}

std::atomic<void (*)(struct timeval*)> s_pfnWallClock{wall_clock};
std::atomic<int64_t (*)(void)> s_pfnNowMs{monotonic_ms};
std::atomic<void (*)(uint32_t)> s_pfnSleepMs{sleep_ms};

// When a failed start may be tried again.
struct Backoff {
    int64_t s64NextMs = 0;
    int64_t s64DelayMs = 0;

    bool due(int64_t s64Now) const { return s64DelayMs == 0 || s64Now >= s64NextMs; }
    // True for the first failure since the last success or reset: log it.
    bool failed(int64_t s64Now)
    {
        const bool bFirst = s64DelayMs == 0;
        s64DelayMs = bFirst ? kBackoffFirstMs : std::min(s64DelayMs * 2, kBackoffMaxMs);
        s64NextMs = s64Now + s64DelayMs;
        return bFirst;
    }
    void reset() { *this = Backoff{}; }
};

enum WebState { WEB_NONE = 0, WEB_HTTP = 1, WEB_HTTPS = 2 };

// The pass state (see the file comment for its owner).
struct Misc {
    char azIp[32] = {0};
    bool bAddrSeen = false;
    uint32_t u32AddrGen = 0;
    char azMulticast[128] = {0};
    int32_t bLiveSeen = 0;
    int32_t s32HdcpStatus = 3; // outside 0..2: the first pass applies the status
    int32_t s32HdcpMode = 5;   // outside 0..4: the first pass applies the mode
    bool bDot1x = false;
    char azDot1xUser[64] = {0};
    char azDot1xPwd[64] = {0};
    Backoff stDot1xBackoff;
    bool bSsh = true; // the SSH server is taken to run at start
    Backoff stSshBackoff;
    bool bFirstPass = true;
    WebState enWeb = WEB_NONE;
    int32_t s32WebPort = 0;
    HOST_Fd daemonFd;
    bool bDaemonLogged = false;
    // Web server requests not written yet, oldest first: [], [start], [stop]
    // or [stop, start] (see daemon_send).
    const char* apszDue[2] = {nullptr, nullptr};
    int nDue = 0;
};

Misc s_stMisc;
MAIN_ThreadOwner s_stMiscOwner("the housekeeping pass state");

// The thread.
MAIN_RankedMutex s_ThreadMutex{MAIN_LockRank::THREAD_CONTROL, "MainMiscTrd start"};
std::thread s_Thread;
std::atomic<bool> s_bStop{false};

CONFIG_MISC_ATTR_S config_misc()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    return g_stConfigAttr.stMisc;
}

// Opens the daemon pipe when it is not open; false while nobody reads it
// (logged once until it opens).
bool daemon_open(Misc& m)
{
    if (m.daemonFd)
        return true;
    m.daemonFd = HOST_Fd(MAIN_DaemonFifo_OpenRequests());
    if (m.daemonFd) {
        m.bDaemonLogged = false;
        return true;
    }
    if (!m.bDaemonLogged) {
        const int err = errno;
        MAIN_Log_Printf("[%s]: open fifodeamon (%d)(%s)\n", err, strerror(err));
        m.bDaemonLogged = true;
    }
    return false;
}

// Writes the due requests in order while the daemon takes them; what it does
// not take stays due for a later pass.
void daemon_flush(Misc& m)
{
    while (m.nDue > 0 && daemon_open(m)) {
        // A daemon that went away: the next try opens the pipe anew.
        if (MAIN_DaemonFifo_Send(m.daemonFd.get(), m.apszDue[0]) != 0) {
            m.daemonFd.reset();
            return;
        }
        m.apszDue[0] = m.apszDue[1];
        m.apszDue[1] = nullptr;
        --m.nDue;
    }
}

// A web server request is due until the daemon has it: a daemon that does not
// read yet (it starts after this program, or restarts) gets it later, rather
// than the web server staying down until the next change of the switches. A
// stop makes what is due before it void; a start already due is not repeated.
void daemon_send(Misc& m, const char* pszText)
{
    const bool bStop = strcmp(pszText, kWebStop) == 0;
    if (bStop)
        m.nDue = 0;
    if (bStop || m.nDue == 0 || strcmp(m.apszDue[m.nDue - 1], pszText) != 0)
        m.apszDue[m.nDue++] = pszText;
    assert(m.nDue <= 2);
    daemon_flush(m);
}

// Replaces a file other programs read with `text`; false when it cannot.
bool publish(const char* pszPath, const char* pszText)
{
    return MAIN_ReplaceFile(pszPath, pszText, strlen(pszText), 0644) == 0;
}

void follow_address(Misc& m)
{
    const uint32_t u32Gen = MAIN_Net_AddrGeneration();
    if (m.bAddrSeen && u32Gen == m.u32AddrGen)
        return;
    m.bAddrSeen = true;
    m.u32AddrGen = u32Gen;
    char azIp[32];
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        MAIN_StrCopy(azIp, g_stNetServer.stConifg.azHostIP);
    }
    if (strcmp(azIp, m.azIp) == 0)
        return;
    // Remembered also when the write fails: the next try comes with the next
    // change.
    MAIN_StrCopy(m.azIp, azIp);
    if (!publish(MISC_SOURCEIP_FILE, azIp))
        MAIN_Log_Printf("[%s]: fopen /tmp/sourceip err!\n");
}

void follow_multicast(Misc& m)
{
    char azGroup[sizeof m.azMulticast];
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_RtspUrlMutex);
        MAIN_StrCopy(azGroup, g_azRtspMulticastUrl);
    }
    const int32_t bLive = MAIN_StreamGetters_VideoLive();
    if (strcmp(azGroup, m.azMulticast) == 0 && bLive == m.bLiveSeen)
        return;
    MAIN_StrCopy(m.azMulticast, azGroup);
    m.bLiveSeen = bLive;
    if (bLive == 1) {
        if (!publish(MISC_RTSPIP_FILE, azGroup))
            MAIN_Log_Printf("[%s]: fopen /tmp/rtspip err!\n");
    } else {
        HOST_RemoveFile(MISC_RTSPIP_FILE);
    }
}

void follow_log_mode(const CONFIG_MISC_ATTR_S& c)
{
    if (c.filedebug == g_s32DebugMode.load())
        return;
    g_s32DebugMode = c.filedebug;
    MAIN_Log_Printf("[%s]: %s: file debug %d\n", kThreadName, c.filedebug);
}

void drop_page_cache()
{
    struct timeval now {};
    s_pfnWallClock.load()(&now);
    if (now.tv_sec - g_stCacheDropTime.tv_sec <= kCacheDropSeconds)
        return;
    g_stCacheDropTime = now;
    MAIN_Log_Printf("[%s]: clear cached\n");
    HOST_System("echo 3 > /proc/sys/vm/drop_caches");
}

void follow_hdcp(Misc& m, const CONFIG_MISC_ATTR_S& c)
{
    const int32_t s32Status = MAIN_StreamGetters_TxHdcpStatus();
    if (c.hdcpmode == m.s32HdcpMode && s32Status == m.s32HdcpStatus)
        return;
    MAIN_Log_Printf("[%s]: %s: tx hdcp status %d rx hdcp mode %d\n", kThreadName, s32Status, c.hdcpmode);
    GSV_RequestHdcpUpdate();
    GSV_SetRxHdcpStatus(s32Status);
    GSV_SetTxHdcpMode(4, c.hdcpmode);
    m.s32HdcpStatus = s32Status;
    m.s32HdcpMode = c.hdcpmode;
}

void dot1x_start(Misc& m, const CONFIG_MISC_ATTR_S& c, int64_t s64Now)
{
    if (!m.stDot1xBackoff.due(s64Now))
        return;
    if (MAIN_8021xClient_Start(c.dot1xuser, c.dot1xpwd) == 0) {
        m.bDot1x = true;
        MAIN_StrCopy(m.azDot1xUser, c.dot1xuser);
        MAIN_StrCopy(m.azDot1xPwd, c.dot1xpwd);
        m.stDot1xBackoff.reset();
    } else {
        m.bDot1x = false;
        if (m.stDot1xBackoff.failed(s64Now))
            MAIN_Log_Printf("[%s]: %s: start 802.1x client fail!\n", kThreadName);
    }
}

void follow_dot1x(Misc& m, const CONFIG_MISC_ATTR_S& c)
{
    const int64_t s64Now = s_pfnNowMs.load()();
    if (c.ports != 0 && c.dot1x != 0) {
        if (!m.bDot1x) {
            dot1x_start(m, c, s64Now);
        } else if (strcmp(c.dot1xuser, m.azDot1xUser) != 0 || strcmp(c.dot1xpwd, m.azDot1xPwd) != 0) {
            MAIN_8021x_Stop();
            m.stDot1xBackoff.reset();
            dot1x_start(m, c, s64Now);
        }
        return;
    }
    m.stDot1xBackoff.reset();
    if (m.bDot1x) {
        MAIN_8021x_Stop();
        m.bDot1x = false;
    }
}

void follow_ssh(Misc& m, const CONFIG_MISC_ATTR_S& c)
{
    const int64_t s64Now = s_pfnNowMs.load()();
    if (c.ports != 0 && c.ssh != 0) {
        if (m.bSsh || !m.stSshBackoff.due(s64Now))
            return;
        if (MAIN_Dropbear_Start() == 0) {
            m.bSsh = true;
            m.stSshBackoff.reset();
        } else if (m.stSshBackoff.failed(s64Now)) {
            MAIN_Log_Printf("[%s]: start ssh server fail!\n");
        }
        return;
    }
    m.stSshBackoff.reset();
    if (m.bSsh) {
        MAIN_Dropbear_Stop();
        m.bSsh = false;
    }
}

// The HTTP port the web bridge may change at any time.
int32_t http_port()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
    return g_stNetServer.stWeb.s32HttpPort;
}

void web_configure(Misc& m, int32_t bHttps, int32_t s32Port)
{
    MAIN_lighttpd_https_config(bHttps != 0 ? 1 : 0, s32Port);
    m.enWeb = bHttps != 0 ? WEB_HTTPS : WEB_HTTP;
    m.s32WebPort = s32Port;
    daemon_send(m, kWebStart);
}

void follow_web(Misc& m, const CONFIG_MISC_ATTR_S& c)
{
    g_webAccessEnabled = c.web;
    g_webHttpsOn = c.https;
    const int32_t s32Port = http_port();
    if (m.enWeb == WEB_NONE) {
        web_configure(m, c.https, s32Port);
        return;
    }
    const bool bWantHttps = c.https != 0;
    if (bWantHttps == (m.enWeb == WEB_HTTPS) && s32Port == m.s32WebPort)
        return;
    daemon_send(m, kWebStop);
    s_pfnSleepMs.load()(kWebRestartMs);
    web_configure(m, c.https, s32Port);
}

void misc_begin(Misc& m)
{
    s_stMiscOwner.Check();
    const CONFIG_MISC_ATTR_S c = config_misc();
    MAIN_Log_Printf("[%s]: %s: bhttps %d\n", kThreadName, c.https);
    m = Misc();
    MAIN_StrCopy(m.azDot1xUser, c.dot1xuser);
    MAIN_StrCopy(m.azDot1xPwd, c.dot1xpwd);
    m.s32WebPort = http_port();
    MAIN_Log_Printf("[%s]: %s: start0\n", kThreadName);
    daemon_open(m);
    MAIN_Log_Printf("[%s]: %s: start1\n", kThreadName);
}

// One pass; false once the run flag is cleared.
bool misc_pass(Misc& m)
{
    s_stMiscOwner.Check();
    if (g_bRunning.load() == 0)
        return false;
    const CONFIG_MISC_ATTR_S c = config_misc();
    follow_address(m);
    follow_multicast(m);
    follow_log_mode(c);
    drop_page_cache();
    follow_hdcp(m, c);
    follow_dot1x(m, c);
    if (m.bFirstPass)
        MAIN_Telnetd_Stop();
    follow_ssh(m, c);
    daemon_flush(m);
    follow_web(m, c);
    m.bFirstPass = false;
    return true;
}

void Main_Misc_Thread()
{
    prctl(PR_SET_NAME, "MainMiscTrd");
    s_stMiscOwner.Claim();
    misc_begin(s_stMisc);
    while (!s_bStop.load() && misc_pass(s_stMisc))
        s_pfnSleepMs.load()(kPassMs);
    s_stMisc.daemonFd.reset();
    s_stMiscOwner.Release();
}

// Runs a command through the runner's pipe and waits for it to end.
int run_piped(const char* pszCmd)
{
    FILE* fp = HOST_Popen(pszCmd, "r");
    if (fp == nullptr)
        return -1;
    return HOST_Pclose(fp);
}

} // namespace

int MAIN_Misc_Start(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    if (s_Thread.joinable())
        return 0;
    s_bStop = false;
    try {
        s_Thread = std::thread(Main_Misc_Thread);
    } catch (const std::system_error& e) {
        MAIN_Log_Printf("[%s]: pthread_create err! s32Ret=%#x\n", e.code().value());
        return e.code().value();
    }
    return 0;
}

int MAIN_Misc_Stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    s_bStop = true;
    s_StopWake.Wake();
    if (s_Thread.joinable())
        s_Thread.join();
    return 0;
}

int MAIN_lighttpd_https_config(int https, int port)
{
    char azText[4096];
    int n = snprintf(azText, sizeof azText, kLighttpdConf, port);
    if (https == 1 && n > 0 && static_cast<size_t>(n) < sizeof azText)
        n += snprintf(azText + n, sizeof azText - static_cast<size_t>(n), kLighttpdHttps, port);
    // Both texts with any port fit: a cut would be a fault of this file.
    assert(n > 0 && static_cast<size_t>(n) < sizeof azText);
    if (MAIN_ReplaceFile(MISC_LIGHTTPD_CONF, azText, strlen(azText), 0644) != 0) {
        MAIN_Log_Printf("[%s]: %s: create config file fail!\n", MISC_LIGHTTPD_CONF);
        return -1;
    }
    return 0;
}

int MAIN_Telnetd_Start(int port)
{
    char azCmd[128];
    snprintf(azCmd, sizeof azCmd, "telnetd -p %d &", port);
    FILE* fp = HOST_Popen(azCmd, "r");
    if (fp == nullptr)
        return -1;
    HOST_Pclose(fp);
    return 0;
}

int MAIN_Telnetd_Stop(void)
{
    HOST_System("killall -9 telnetd");
    return 0;
}

int MAIN_Dropbear_Start(void)
{
    // The server puts itself into the background; a non-zero status means it
    // did not start.
    return run_piped("/mnt/mtd/ssh/dropbear") == 0 ? 0 : -1;
}

int MAIN_Dropbear_Stop(void)
{
    HOST_System("killall -9 dropbear");
    return 0;
}

int MAIN_Lighttpd_Start(void)
{
    HOST_System("/mnt/mtd/lighttpd -f /mnt/mtd/config/lighttpd.conf -m /mnt/mtd/lib/ &");
    return 0;
}

int MAIN_Lighttpd_Stop(void)
{
    HOST_System("killall -9 lighttpd");
    return 0;
}

void Misc_SetSeam(const MISC_SEAM_S* pstSeam)
{
    s_pfnWallClock = pstSeam != nullptr && pstSeam->pfnWallClock != nullptr ? pstSeam->pfnWallClock : wall_clock;
    s_pfnNowMs = pstSeam != nullptr && pstSeam->pfnNowMs != nullptr ? pstSeam->pfnNowMs : monotonic_ms;
    s_pfnSleepMs = pstSeam != nullptr && pstSeam->pfnSleepMs != nullptr ? pstSeam->pfnSleepMs : sleep_ms;
}

void Misc_TestBegin(void)
{
    misc_begin(s_stMisc);
}

int Misc_TestPass(void)
{
    return misc_pass(s_stMisc) ? 0 : -1;
}

void Misc_TestEnd(void)
{
    s_stMisc.daemonFd.reset();
}

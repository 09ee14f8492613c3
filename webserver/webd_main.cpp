// Start, stop and the main loop of the web server.
//
// Webserver_Start (any one application thread at a time) makes the thread
// "webdmain" and waits until it serves or failed; the thread parses its
// options, builds the server record, opens the listeners through the host
// layer (bound to the box interface's address, which they follow when it
// changes; while the box has none yet they open once it has one) and runs
// one poll loop: accepts first, then each ready connection's step, then the
// due timers. Webserver_stop clears g_bWebserverRunning and wakes the loop
// through an event descriptor, so a stop takes effect at once, and joins the
// thread; a loop that ends by itself (a poll error) clears the flag too, and
// the next start joins its thread first. Without a usable TLS key HTTPS stays
// off and plain HTTP is served all the same.
//
// Process-wide things are left alone: no signal disposition is changed (the
// loop's writes never raise SIGPIPE, and children the server forks are reaped
// by their pids), the working directory is never changed (the served tree is
// an absolute path), and no failure ends the process: a start that cannot
// complete frees what it made and returns -1.
#include "webserver/listing_cgi.h"
#include "webserver/webd.h"

#include "core/main_log.h"
#include "platform/host_net.h"
#include "platform/host_root.h"
#include "webserver/conn_table.h"
#include "webserver/httpd.h"
#include "webserver/support.h"
#include "webserver/tls_adapter.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

std::atomic<int> g_bWebserverRunning{0};
std::atomic<WEBD_DATA_PROC_FN> g_pfnIcgiProc{nullptr};
std::atomic<WEBD_ICGI_PROC_FN> g_pfnInternalCgiProc{nullptr};
std::atomic<WEBD_AUTH_PROC_FN> g_pfnAuthProc{nullptr};
std::atomic<WEBD_REQUEST_FILTER_FN> g_pfnRequestFilter{nullptr};
std::atomic<WEBD_AFTER_REPLY_FN> g_pfnAfterReply{nullptr};
std::atomic<const std::atomic<int32_t>*> g_pHttpsOn{nullptr};

// The server clock's seam (support.cpp).
void webd_clock_manual(bool bManual);
void webd_clock_advance(int64_t s64Ms);

namespace {

constexpr const char kBoxIface[] = "eth0";
constexpr int kFdReserve = 10;
constexpr long kFollowAddressMs = 1000;

// Settings of one start, filled by the option parser.
struct Settings {
    std::string argv0 = "webd";
    int debug = 0;
    int port = WEBD_DEFAULT_PORT;
    std::string dir;
    std::string data_dir;
    int no_symlink_check = 0;
    int vhost = 0;
    int global_passwd = 0;
    std::string cgi_pattern;
    int cgi_limit = 0;
    std::string throttlefile;
    std::string hostname;
    std::string logfile;
    std::string user = "nobody";
    std::string charset = "UTF-8";
    std::string p3p;
    int max_age = -1;
};

// Owned by the controlling thread (start/stop).
std::thread s_thread;
// The loop's wake-up descriptor: made and closed by the controlling thread
// around the server thread's life, written by stop and the clock seam.
std::atomic<int> s_wake_fd{-1};
std::atomic<int> s_port{0};
std::atomic<int> s_conn_count{0};
// Marks the wake-up descriptor among the watcher's client data.
char s_wake_tag;

// Server thread only.
std::vector<pid_t> s_children;
// A listener that waits for the box to have an address.
bool s_http_waits;
bool s_https_waits;
time_t s_start_time;
time_t s_stats_time;

void wake_loop()
{
    const int fd = s_wake_fd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;
    }
}

void parse_args(int argc, const char* const* argv, Settings* s)
{
    if (argc > 0 && argv[0] != nullptr)
        s->argv0 = argv[0];
    int i = 1;
    for (; i < argc && argv[i] != nullptr && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc && argv[i + 1] != nullptr;
        if (a == "-V") {
            printf("%s\n", WEBD_SERVER_SOFTWARE);
        } else if (a == "-C" && more) {
            // The configuration text is not read: a fixed profile applies.
            ++i;
            s->port = WEBD_DEFAULT_PORT;
            s->no_symlink_check = 1;
            s->global_passwd = 1;
            s->debug = 1;
            s->hostname.clear();
            s->cgi_limit = 30;
            s->user = "root";
            s->cgi_pattern = "cgi-bin/**";
        } else if (a == "-p" && more) {
            s->port = atoi(argv[++i]);
        } else if (a == "-d" && more) {
            s->dir = argv[++i];
        } else if (a == "-dd" && more) {
            s->data_dir = argv[++i];
        } else if (a == "-c" && more) {
            s->cgi_pattern = argv[++i];
        } else if (a == "-t" && more) {
            s->throttlefile = argv[++i];
        } else if (a == "-h" && more) {
            s->hostname = argv[++i];
        } else if (a == "-l" && more) {
            s->logfile = argv[++i];
        } else if (a == "-i" && more) {
            ++i; // no process-id file: the decoder's pid is not the server's to publish
        } else if (a == "-u" && more) {
            s->user = argv[++i];
        } else if (a == "-T" && more) {
            s->charset = argv[++i];
        } else if (a == "-P" && more) {
            s->p3p = argv[++i];
        } else if (a == "-M" && more) {
            s->max_age = atoi(argv[++i]);
        } else if (a == "-D") {
            s->debug = 1;
        } else if (a == "-s") {
            s->no_symlink_check = 0;
        } else if (a == "-nos") {
            s->no_symlink_check = 1;
        } else if (a == "-r" || a == "-nor") {
            // No chroot: the root is process-wide.
        } else if (a == "-v") {
            s->vhost = 1;
        } else if (a == "-nov") {
            s->vhost = 0;
        } else if (a == "-g") {
            s->global_passwd = 1;
        } else if (a == "-nog") {
            s->global_passwd = 0;
        } else {
            break;
        }
    }
}

// The served tree as an absolute host path ending in "/"; empty when it
// does not exist.
std::string served_tree(const std::string& dir)
{
    const std::string box = dir.empty() ? std::string(HOST_BOX_WORKDIR) : dir;
    const std::string host = HOST_Path(box.c_str());
    if (host.empty())
        return "";
    char real[PATH_MAX];
    if (realpath(host.c_str(), real) == nullptr)
        return "";
    std::string tree = real;
    if (tree.empty() || tree.back() != '/')
        tree += '/';
    return tree;
}

// A listener on the box address at `port`: true when it is open, or when
// it failed for good (logged); false while the box has no address.
bool open_listener(int* fd, uint16_t port)
{
    *fd = HOST_ListenSocket(kBoxIface, SOCK_STREAM | SOCK_NONBLOCK, port);
    if (*fd >= 0)
        return true;
    if (errno == EADDRNOTAVAIL || errno == ENODEV) {
        MAIN_Log_Printf("[%s]: port %d waits for the box address\n", static_cast<int>(port));
        return false;
    }
    MAIN_Log_Printf("[%s]: bind port %d - %s\n", static_cast<int>(port), strerror(errno));
    return true;
}

void close_listener(int* fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The server record from the settings, with its listeners; null on failure.
std::unique_ptr<httpd_server> httpd_initialize(const Settings& s, int https_on)
{
    auto hs = std::make_unique<httpd_server>();
    hs->binding_hostname = s.hostname;
    if (!s.hostname.empty()) {
        hs->server_hostname = s.hostname;
    } else {
        char name[256] = "";
        if (gethostname(name, sizeof name - 1) != 0)
            name[0] = '\0';
        hs->server_hostname = name;
    }
    hs->port = static_cast<uint16_t>(s.port);
    hs->https_port = WEBD_HTTPS_PORT;
    std::string cgi = s.cgi_pattern;
    if (!cgi.empty() && cgi[0] == '/')
        cgi.erase(0, 1);
    for (size_t p; (p = cgi.find("|/")) != std::string::npos;)
        cgi.erase(p + 1, 1);
    hs->cgi_pattern = cgi;
    hs->cgi_limit = s.cgi_limit;
    hs->charset = s.charset;
    hs->p3p = s.p3p;
    hs->max_age = s.max_age;
    hs->cwd = served_tree(s.dir);
    if (hs->cwd.empty()) {
        MAIN_Log_Printf("[%s]: served tree %.80s - %s\n", s.dir.empty() ? HOST_BOX_WORKDIR : s.dir.c_str(),
                        strerror(errno));
        return nullptr;
    }
    // Links are always resolved, whatever the options say.
    hs->no_symlink_check = 0;
    hs->vhost = s.vhost;
    hs->global_passwd = s.global_passwd;

    // While the box has no address yet the server starts all the same and
    // opens its listeners once it has one (follow_address).
    s_http_waits = !open_listener(&hs->listen4_fd, hs->port);
    if (hs->listen4_fd < 0 && !s_http_waits)
        return nullptr;
    s_https_waits = https_on != 0 && !open_listener(&hs->listen4_https_fd, hs->https_port);
    if (!s.logfile.empty() && s.logfile != "/dev/null") {
        if (s.logfile == "-")
            hs->logfp = stdout;
        else
            hs->logfp = HOST_FOpen(s.logfile.c_str(), "a");
        if (hs->logfp == nullptr) {
            MAIN_Log_Printf("[%s]: %.80s - %s\n", s.logfile.c_str(), strerror(errno));
            close_listener(&hs->listen4_fd);
            close_listener(&hs->listen4_https_fd);
            return nullptr;
        }
    } else if (s.logfile == "/dev/null") {
        hs->no_log = 1;
    }
    MAIN_Log_Printf("[%s]: %.80s starting on port %d\n", WEBD_SERVER_SOFTWARE, static_cast<int>(hs->port));
    return hs;
}

void httpd_terminate(std::unique_ptr<httpd_server> hs)
{
    if (hs == nullptr)
        return;
    close_listener(&hs->listen4_fd);
    close_listener(&hs->listen4_https_fd);
    if (hs->logfp != nullptr && hs->logfp != stdout)
        fclose(hs->logfp);
}

void reap_children(httpd_server* hs)
{
    for (size_t i = 0; i < s_children.size();) {
        int status;
        const pid_t r = waitpid(s_children[i], &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR)) {
            ++i;
            continue;
        }
        // Ended (or not ours any more): forget it.
        s_children[i] = s_children.back();
        s_children.pop_back();
        if (hs->cgi_count > 0)
            --hs->cgi_count;
    }
}

void log_stats(httpd_server* hs, struct timeval* nowP)
{
    const time_t now = nowP->tv_sec;
    long up_secs = static_cast<long>(now - s_start_time);
    long stats_secs = static_cast<long>(now - s_stats_time);
    if (stats_secs == 0)
        stats_secs = 1;
    s_stats_time = now;
    MAIN_Log_Printf("[%s]: up %ld seconds, stats for %ld seconds:\n", up_secs, stats_secs);
    MAIN_Log_Printf("[%s]:   webd - %ld connections (%g/sec), %d max simultaneous, %lld bytes (%g/sec), %d "
                    "httpd_conns allocated\n",
                    g_stWebdStats.connect_count,
                    static_cast<double>(g_stWebdStats.connect_count) / static_cast<double>(stats_secs),
                    g_stWebdStats.max_connect_count, g_stWebdStats.bytes_sent,
                    static_cast<double>(g_stWebdStats.bytes_sent) / static_cast<double>(stats_secs),
                    g_stWebdStats.httpd_conn_count);
    g_stWebdStats.connect_count = 0;
    g_stWebdStats.bytes_sent = 0;
    g_stWebdStats.max_connect_count = 0;
    (void)hs;
    httpd_logstats(stats_secs);
    mapcache_log_stats(stats_secs);
    fdpoll_log_stats(stats_secs);
    tmr_log_stats(stats_secs);
}

void note_port(const httpd_server* hs)
{
    struct sockaddr_in sa {};
    socklen_t len = sizeof sa;
    if (hs->listen4_fd >= 0 && getsockname(hs->listen4_fd, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0)
        s_port = ntohs(sa.sin_port);
    else
        s_port = hs->port;
}

// Once a second: the listeners follow a new address of the box (a renewed
// socket keeps its descriptor number, so the watcher needs no change), and
// one that waited for an address opens once there is one.
void follow_address(ClientData client_data, struct timeval* /*nowP*/)
{
    httpd_server* hs = static_cast<httpd_server*>(client_data.p);
    bool opened = false;
    for (auto [fd, waits, port] : {std::tuple<int*, bool*, uint16_t>{&hs->listen4_fd, &s_http_waits, hs->port},
                                   {&hs->listen4_https_fd, &s_https_waits, hs->https_port}}) {
        if (*fd >= 0) {
            HOST_ListenRenew(*fd, kBoxIface);
        } else if (*waits) {
            *fd = HOST_ListenSocket(kBoxIface, SOCK_STREAM | SOCK_NONBLOCK, port);
            if (*fd >= 0 || (errno != EADDRNOTAVAIL && errno != ENODEV)) {
                *waits = false;
                opened = opened || *fd >= 0;
                if (*fd < 0)
                    MAIN_Log_Printf("[%s]: bind port %d - %s\n", static_cast<int>(port), strerror(errno));
            }
        }
    }
    if (opened) {
        conn_set_listeners(hs->listen4_fd, hs->listen4_https_fd);
        note_port(hs);
        MAIN_Log_Printf("[%s]: %.80s listening on port %d\n", WEBD_SERVER_SOFTWARE, s_port.load());
    }
}

void occasional(ClientData /*client_data*/, struct timeval* nowP)
{
    mapcache_expire(nowP);
    tmr_free_spares();
}

// The thread body: 0 when the loop ended because the running flag was
// cleared, -1 when the server could not start (the promise says which).
int webd_run(Settings settings, const std::atomic<int32_t>* https, int wake, std::promise<int>* started)
{
    prctl(PR_SET_NAME, "webdmain");
    const int https_on = https != nullptr ? https->load() : 0;
    printf("%s: HttpsOn %d\n", "webd_start_main", https_on);

    auto fail = [&](const char* what) {
        if (what != nullptr)
            MAIN_Log_Printf("[%s]: %s\n", what);
        started->set_value(-1);
        return -1;
    };
    // Without a usable key HTTPS stays off, and plain HTTP is served all the
    // same (it then redirects nothing to HTTPS).
    const bool tls = ssl_adpt_init(WEBD_CERT_FILE, WEBD_KEY_FILE) == 0;
    if (!tls)
        printf("[SSL_ERROR]:webserver initialize with ssl mode failed\n");
    const int nfiles = fdpoll_setup();
    if (nfiles < 0)
        return fail("fdpoll initialization failure");
    tmr_setup();
    std::unique_ptr<httpd_server> hs = httpd_initialize(settings, tls ? https_on : 0);
    if (hs == nullptr) {
        fdpoll_teardown();
        return fail(nullptr);
    }
    hs->tls_ok = tls ? 1 : 0;
    if (!settings.throttlefile.empty() && read_throttlefile(settings.throttlefile.c_str()) != 0) {
        httpd_terminate(std::move(hs));
        fdpoll_teardown();
        return fail(nullptr);
    }
    struct timeval tv;
    webd_gettimeofday(&tv);
    ClientData server;
    server.p = hs.get();
    if (tmr_create(&tv, occasional, JunkClientData, WEBD_OCCASIONAL_TIME_MS, 1) == nullptr ||
        tmr_create(&tv, idle, JunkClientData, WEBD_IDLE_TIMER_MS, 1) == nullptr ||
        tmr_create(&tv, follow_address, server, kFollowAddressMs, 1) == nullptr ||
        (throttles_exist() && tmr_create(&tv, update_throttles, JunkClientData, WEBD_THROTTLE_TIME_MS, 1) == nullptr)) {
        tmr_shutdown();
        httpd_terminate(std::move(hs));
        fdpoll_teardown();
        return fail("tmr_create failed");
    }
    s_start_time = s_stats_time = tv.tv_sec;
    conn_table_init(hs.get(), nfiles - kFdReserve);
    conn_set_listeners(hs->listen4_fd, hs->listen4_https_fd);
    fdpoll_add_fd(wake, &s_wake_tag, FDW_READ);
    note_port(hs.get());
    started->set_value(0);

    bool failed = false;
    while (g_bWebserverRunning.load() != 0) {
        webd_gettimeofday(&tv);
        if (!s_children.empty())
            reap_children(hs.get());
        long ms = tmr_next_ms(&tv);
        // Children are reaped by pid (no SIGCHLD handler), so look again soon.
        if (!s_children.empty() && (ms < 0 || ms > 1000))
            ms = 1000;
        const int n = fdpoll_wait(ms);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            MAIN_Log_Printf("[%s]: fdpoll - %s\n", strerror(errno));
            failed = true;
            break;
        }
        webd_gettimeofday(&tv);
        if (n == 0) {
            tmr_fire_due(&tv);
            s_conn_count = conn_count();
            continue;
        }
        bool again = false;
        if (hs->listen4_fd >= 0 && fdpoll_check_fd_watched(hs->listen4_fd) && conn_accept_new(&tv, hs->listen4_fd, 0))
            again = true;
        if (!again && hs->listen4_https_fd >= 0 && fdpoll_check_fd_watched(hs->listen4_https_fd) &&
            conn_accept_new(&tv, hs->listen4_https_fd, 1))
            again = true;
        if (again) {
            s_conn_count = conn_count();
            continue;
        }
        for (void* cd; (cd = fdpoll_next_ready()) != FDPOLL_END;) {
            if (cd == nullptr)
                continue; // a listener, handled above
            if (cd == &s_wake_tag) {
                uint64_t v;
                ssize_t r = read(wake, &v, sizeof v);
                (void)r;
                continue;
            }
            conn_handle(static_cast<connecttab*>(cd), &tv);
        }
        tmr_fire_due(&tv);
        s_conn_count = conn_count();
    }

    webd_gettimeofday(&tv);
    log_stats(hs.get(), &tv);
    conn_table_free(&tv);
    // CGI programs end with the server.
    webd_cgi_stop_all();
    fdpoll_del_fd(wake);
    httpd_terminate(std::move(hs));
    mapcache_free_all();
    tmr_shutdown();
    fdpoll_teardown();
    s_children.clear();
    s_conn_count = 0;
    s_port = 0;
    MAIN_Log_Printf("[%s]: %s\n", "exiting");
    // Nothing serves any more: a later start must not take the server for
    // running (it joins this thread first).
    if (failed)
        g_bWebserverRunning = 0;
    return 0;
}

} // namespace

void webd_child_add(pid_t pid)
{
    s_children.push_back(pid);
}

int Webserver_Init(void)
{
    // A server that runs is left running: clearing its flag would end its
    // loop while the caller takes it for stopped.
    if (!s_thread.joinable())
        g_bWebserverRunning = 0;
    return 0;
}

int Webserver_DeInit(void)
{
    return 0;
}

int Webserver_RegisterProc(WEBD_DATA_PROC_FN pfnProc)
{
    g_pfnIcgiProc = pfnProc;
    return 0;
}

int HI_WEBD_RegisterInternalCgiProc(WEBD_ICGI_PROC_FN pfnProc)
{
    g_pfnInternalCgiProc = pfnProc;
    return 0;
}

int HI_WEBD_RegisterAuthProc(WEBD_AUTH_PROC_FN pfnProc)
{
    g_pfnAuthProc = pfnProc;
    return 0;
}

int HI_WEBD_RegisterRequestFilter(WEBD_REQUEST_FILTER_FN pfnFilter)
{
    g_pfnRequestFilter = pfnFilter;
    return 0;
}

int HI_WEBD_RegisterAfterReply(WEBD_AFTER_REPLY_FN pfnProc)
{
    g_pfnAfterReply = pfnProc;
    return 0;
}

int HI_WEBD_GetPort(void)
{
    return s_port.load();
}

int WEBD_HttpsOn(void)
{
    const std::atomic<int32_t>* p = g_pHttpsOn.load();
    return p != nullptr ? p->load() : 0;
}

namespace {

// The server thread is over (stopped, or its loop ended by itself): joins it
// and closes its wake-up descriptor.
void end_thread()
{
    if (s_thread.joinable())
        s_thread.join();
    const int wake = s_wake_fd.exchange(-1);
    if (wake >= 0)
        close(wake);
    g_pHttpsOn = nullptr;
}

} // namespace

int Webserver_StartArgs(int argc, const char* const* argv, const std::atomic<int32_t>* pHttpsOn)
{
    if (g_bWebserverRunning.load() != 0) {
        printf("Webserver is running!\n");
        return 0;
    }
    // A loop that ended by itself left its thread to be joined.
    end_thread();
    Settings settings;
    parse_args(argc, argv, &settings);
    g_pHttpsOn = pHttpsOn;
    std::promise<int> started;
    std::future<int> result = started.get_future();
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        g_pHttpsOn = nullptr;
        return -1;
    }
    s_wake_fd = wake;
    g_bWebserverRunning = 1;
    try {
        s_thread = std::thread(webd_run, settings, pHttpsOn, wake, &started);
    } catch (const std::system_error&) {
        g_bWebserverRunning = 0;
        s_wake_fd = -1;
        close(wake);
        g_pHttpsOn = nullptr;
        return -1;
    }
    if (result.get() != 0) {
        g_bWebserverRunning = 0;
        s_thread.join();
        s_wake_fd = -1;
        close(wake);
        g_pHttpsOn = nullptr;
        return -1;
    }
    printf("INIT WEB SERVER[OK]\n");
    return 0;
}

int Webserver_Start(const char* pszConfig, int s32Port, const std::atomic<int32_t>* pHttpsOn, const char* pszDir,
                    const char* pszCgiPattern)
{
    if (g_bWebserverRunning.load() != 0) {
        printf("Webserver is running!\n");
        return 0;
    }
    if (HI_WEBD_RegisterInternalCgiProc(Webserver_IcgiProc) != 0) {
        printf("HI_WEBD_RegisterInternalCgiProc failed!\n");
        return -1;
    }
    char config[128];
    snprintf(config, sizeof config, "%s", pszConfig != nullptr ? pszConfig : "");
    char port[16];
    snprintf(port, sizeof port, "%d", s32Port);
    std::vector<const char*> argv = {"webd", "-C", config, "-p", port};
    if (pszDir != nullptr && pszDir[0] != '\0') {
        argv.push_back("-d");
        argv.push_back(pszDir);
    }
    if (pszCgiPattern != nullptr && pszCgiPattern[0] != '\0') {
        argv.push_back("-c");
        argv.push_back(pszCgiPattern);
    }
    return Webserver_StartArgs(static_cast<int>(argv.size()), argv.data(), pHttpsOn);
}

int Webserver_stop(void)
{
    const bool running = g_bWebserverRunning.exchange(0) != 0 && s_thread.joinable();
    wake_loop();
    end_thread();
    printf(running ? "WebServer is stopped !\n" : "WebServer is not running!\n");
    return 0;
}

void WEBD_TestUseManualClock(bool bManual)
{
    webd_clock_manual(bManual);
}

void WEBD_TestAdvanceMs(int64_t s64Ms)
{
    webd_clock_advance(s64Ms);
    wake_loop();
}

int WEBD_TestConnCount(void)
{
    return s_conn_count.load();
}

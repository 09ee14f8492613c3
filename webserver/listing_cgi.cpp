// Directory listings and external CGI programs (see listing_cgi.h).
//
// Threads: webd_ls_build and webd_cgi_start run on the server thread
// ("webdmain"). Each CGI program has one relay thread ("webdcgi") that owns
// the client socket, the program's pipes and its process id until it has
// reaped the program; the list of relays is guarded by s_JobMutex.
//
// No copy of the decoder is forked: a listing is built in memory on the
// server thread, which also keeps any TLS state in one place, and a program
// starts with posix_spawn. The relay reaps its own program by pid and signals
// its process group only before that, so neither a reused pid nor another
// subsystem's child is ever signalled or reaped.
#include "webserver/listing_cgi.h"

#include "core/lock_order.h"
#include "core/main_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <list>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// ---- listing ----

// &, <, >, and quotes become entities: a file name must never become markup.
void append_html(std::string* out, const char* text, size_t maxLen)
{
    for (size_t i = 0; i < maxLen && text[i] != '\0'; ++i) {
        switch (text[i]) {
        case '&': *out += "&amp;"; break;
        case '<': *out += "&lt;"; break;
        case '>': *out += "&gt;"; break;
        case '"': *out += "&quot;"; break;
        case '\'': *out += "&#39;"; break;
        default: *out += text[i];
        }
    }
}

// Letters, digits and "/_.-~" stay, every other byte becomes %xx; at most
// 252 characters are written.
std::string escape_link(const std::string& link)
{
    static const char kKeep[] = "/_.-~";
    std::string out;
    for (unsigned char c : link) {
        if (out.size() >= 252)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            (c != '\0' && strchr(kKeep, c) != nullptr)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02x", c);
            out += hex;
        }
    }
    return out;
}

void append_line(std::string* page, const char* size, const char* date, const std::string& link,
                 const char* slash, const std::string& name, bool bDir)
{
    char head[64];
    if (bDir)
        snprintf(head, sizeof head, "%8s    %20s  ", size, date);
    else
        snprintf(head, sizeof head, "%8sKB  %20s  ", size, date);
    *page += head;
    *page += "<a href=\"/";
    *page += link.substr(0, 500);
    *page += slash;
    *page += "\">";
    if (bDir)
        *page += '[';
    append_html(page, name.c_str(), 80);
    if (bDir)
        *page += ']';
    *page += "</A>\n";
}

// ---- CGI ----

using Clock = std::chrono::steady_clock;

struct Relay {
    std::thread thread;
    std::atomic<bool> bDone{false};
};

MAIN_RankedMutex s_JobMutex{MAIN_LockRank::WEBD_CGI, "webd CGI jobs"};
std::list<Relay> s_Relays;
std::atomic<int> s_s32Running{0};
std::atomic<bool> s_bStop{false};

// Joins the relays that have ended. Caller holds s_JobMutex.
void reap_relays_locked()
{
    s_JobMutex.AssertHeld();
    for (auto it = s_Relays.begin(); it != s_Relays.end();) {
        if (it->bDone.load()) {
            it->thread.join();
            it = s_Relays.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs one program to its end and copies its output to the client.
class CgiRelay {
  public:
    CgiRelay(WEBD_CGI_JOB_S&& job, pid_t pid, int inFd, int outFd)
        : job_(std::move(job)), pid_(pid), in_(inFd), out_(outFd), start_(Clock::now())
    {
    }
    void run();

  private:
    bool reap(bool bWait);
    void kill_step();
    bool send_all(const char* p, size_t len);
    void pump_input();

    WEBD_CGI_JOB_S job_;
    pid_t pid_;
    int in_;
    int out_;
    Clock::time_point start_;
    int stage_ = 0; // 0 running, 1 SIGINT sent, 2 SIGKILL sent
    bool bReaped_ = false;
    size_t fed_ = 0;
};

bool CgiRelay::reap(bool bWait)
{
    if (bReaped_)
        return true;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, bWait ? 0 : WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD))
        bReaped_ = true;
    return bReaped_;
}

// The kill timers: SIGINT to the group at the time limit, SIGKILL later.
// Only a program not yet reaped is signalled.
void CgiRelay::kill_step()
{
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    if (reap(false))
        return;
    if (s_bStop.load() && stage_ < 2) {
        // The server stops: no grace.
        stage_ = 2;
        kill(-pid_, SIGKILL);
    } else if (stage_ == 0 && elapsed >= job_.s32KillMs) {
        stage_ = 1;
        if (kill(-pid_, SIGINT) == 0)
            MAIN_Log_Printf("[%s]: killed CGI process %d\n", static_cast<int>(pid_));
    } else if (stage_ == 1 && elapsed >= job_.s32KillMs + job_.s32HardKillMs) {
        stage_ = 2;
        if (kill(-pid_, SIGKILL) == 0)
            MAIN_Log_Printf("[%s]: hard-killed CGI process %d\n", static_cast<int>(pid_));
    }
}

// How long one wait may last: short, so that the kill timers and a stop are
// seen in time.
constexpr int kTickMs = 20;

// Whether the relay may go on waiting for a peer: not once the program was
// hard-killed and reaped.
bool relay_expired(const Clock::time_point& start, const WEBD_CGI_JOB_S& job)
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return elapsed >= job.s32KillMs + job.s32HardKillMs + 1000 || s_bStop.load();
}

// Feeds what the pipe takes now of the body; closes it when done.
void CgiRelay::pump_input()
{
    while (in_ >= 0 && fed_ < job_.body.size()) {
        const ssize_t n = write(in_, job_.body.data() + fed_, job_.body.size() - fed_);
        if (n > 0) {
            fed_ += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        break; // the program stopped reading
    }
    if (in_ >= 0) {
        close(in_);
        in_ = -1;
    }
}

bool CgiRelay::send_all(const char* p, size_t len)
{
    while (len > 0) {
        if (relay_expired(start_, job_))
            return false;
        const ssize_t n = send(job_.s32Sock, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd pfd{job_.s32Sock, POLLOUT, 0};
        poll(&pfd, 1, kTickMs);
        kill_step();
    }
    return true;
}

void CgiRelay::run()
{
    std::string head;
    bool bHeadDone = job_.bRawOutput || out_ < 0;
    bool bOk = true;
    char buf[1024];
    while (out_ >= 0 && bOk) {
        pump_input();
        pollfd fds[2] = {{out_, POLLIN, 0}, {in_, POLLOUT, 0}};
        const int n = poll(fds, in_ >= 0 ? 2 : 1, kTickMs);
        kill_step();
        if (relay_expired(start_, job_))
            break;
        if (n <= 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        const ssize_t got = read(out_, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        if (bHeadDone) {
            bOk = send_all(buf, static_cast<size_t>(got));
            continue;
        }
        head.append(buf, static_cast<size_t>(got));
        size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos)
            end = head.find("\n\n");
        if (end == std::string::npos && head.size() <= WEBD_CGI_HEADER_MAX)
            continue;
        if (end == std::string::npos || end > WEBD_CGI_HEADER_MAX) {
            static const char k500[] = "HTTP/1.0 500 Internal Error\r\nContent-Type: text/html\r\n\r\n"
                                       "A CGI program's header block was too long.\n";
            send_all(k500, sizeof k500 - 1);
            bOk = false;
            break;
        }
        const int status = webd_cgi_status(head.data(), end);
        char line[64];
        const int len = snprintf(line, sizeof line, "HTTP/1.0 %d %s\r\n", status, webd_cgi_status_title(status));
        bHeadDone = true;
        bOk = send_all(line, static_cast<size_t>(len)) && send_all(head.data(), head.size());
        head.clear();
    }
    // The output ended before its header was complete: what came is sent
    // behind a status line, as the header block.
    if (bOk && !bHeadDone && !head.empty()) {
        const int status = webd_cgi_status(head.data(), head.size());
        char line[64];
        const int len = snprintf(line, sizeof line, "HTTP/1.0 %d %s\r\n", status, webd_cgi_status_title(status));
        if (send_all(line, static_cast<size_t>(len)))
            send_all(head.data(), head.size());
    }
    if (out_ >= 0)
        close(out_);
    if (in_ >= 0)
        close(in_);
    // A program that writes to the socket itself still holds it: only the
    // relay's copy goes then.
    if (!job_.bRawOutput)
        shutdown(job_.s32Sock, SHUT_WR);
    close(job_.s32Sock);
    while (!reap(false)) {
        kill_step();
        struct timespec ts {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

// posix_spawn with the descriptors, directory, group and signals the
// program must have.
pid_t spawn_program(const WEBD_CGI_JOB_S& job, int stdinFd, int stdoutFd)
{
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 2);
    posix_spawn_file_actions_adddup2(&fa, job.s32Sock, 3);
    posix_spawn_file_actions_addclosefrom_np(&fa, 4);
    posix_spawn_file_actions_addchdir_np(&fa, job.workDir.c_str());
    sigset_t none, def;
    sigemptyset(&none);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const std::string& a : job.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : job.env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, job.program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
        errno = r;
        return -1;
    }
    // A program runs below the server's priority.
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), getpriority(PRIO_PROCESS, 0) + 10);
    return pid;
}

} // namespace

int webd_ls_build(const char* pszDirPath, const char* pszEncodedUrl, const char* pszOrigFile, std::string* page)
{
    const int dfd = open(pszDirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (dfd < 0)
        return -1;
    DIR* dir = fdopendir(dfd);
    if (dir == nullptr) {
        const int e = errno;
        close(dfd);
        errno = e;
        return -1;
    }
    std::vector<std::string> names;
    while (const dirent* de = readdir(dir)) {
        if (names.size() >= WEBD_LS_MAX_ENTRIES)
            break;
        names.emplace_back(de->d_name);
    }
    std::sort(names.begin(), names.end());

    page->clear();
    static const char kIndent[] = "            ";
    *page += kIndent;
    *page += "<HTML>\n";
    *page += kIndent;
    *page += "<HEAD><TITLE>Index of ";
    append_html(page, pszEncodedUrl, 80);
    *page += "</TITLE>\n";
    *page += kIndent;
    *page += "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n";
    *page += kIndent;
    *page += "<META HTTP-EQUIV=\"Cache-Control\" CONTENT=\"no-cache\"></HEAD>\n";
    *page += kIndent;
    *page += "<BODY BGCOLOR=\"#505050\" TEXT=\"#FFFFFF\" LINK=\"#FFFFFF\" VLINK=\"#E1E1E1\">\n";
    *page += kIndent;
    *page += "<H2>Index of ";
    append_html(page, pszEncodedUrl, 80);
    *page += "</H2>\n";
    *page += kIndent;
    *page += "<PRE>\n";
    *page += kIndent;
    *page += "Size(KByte)  Date                 Name\n";
    *page += kIndent;
    *page += "<HR>";

    const bool bTop = strcmp(pszOrigFile, ".") == 0;
    int count = 0;
    for (const std::string& name : names) {
        if (page->size() >= WEBD_LS_MAX_BYTES)
            break;
        if (name[0] == '.' && name[1] != '.')
            continue;
        struct stat st {};
        if (fstatat(dfd, name.c_str(), &st, 0) != 0 && fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            printf("<webd>ls_ext, cann't stat file:%s\n", name.c_str());
            continue;
        }
        const std::string link = escape_link(bTop ? name : std::string(pszOrigFile) + name);
        if (name == "..") {
            printf("<webd>is ..\n");
            append_line(page, "", "", link, "/", "Parent Folder", true);
            ++count;
            continue;
        }
        struct tm tmLocal {};
        const time_t mtime = st.st_mtime;
        localtime_r(&mtime, &tmLocal);
        char date[80];
        snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", tmLocal.tm_year + 1900, tmLocal.tm_mon + 1,
                 tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
        if (S_ISDIR(st.st_mode)) {
            append_line(page, "", date, link, "/", name, true);
        } else {
            char size[24];
            snprintf(size, sizeof size, "%llu",
                     static_cast<unsigned long long>((static_cast<uint64_t>(st.st_size) + 512) / 1024));
            append_line(page, size, date, link, "", name, false);
        }
        ++count;
    }
    closedir(dir);
    char total[48];
    snprintf(total, sizeof total, "<HR>Total %d Items.\n", count);
    *page += total;
    *page += "</PRE></BODY>\n</HTML>\n";
    return 0;
}

int webd_cgi_status(const char* pHead, size_t len)
{
    const std::string head(pHead, len);
    int status = 200;
    if (head.compare(0, 5, "HTTP/") == 0) {
        const size_t sp = head.find_first_of(" \t");
        if (sp != std::string::npos)
            status = atoi(head.c_str() + sp + 1);
    }
    // A header counts at the start of the output or of a line.
    auto header_at = [&](const char* name) -> size_t {
        const size_t n = strlen(name);
        for (size_t pos = 0; pos + n <= head.size();) {
            if (strncasecmp(head.c_str() + pos, name, n) == 0)
                return pos + n;
            const size_t nl = head.find('\n', pos);
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
        return std::string::npos;
    };
    if (header_at("Location:") != std::string::npos)
        status = 302;
    const size_t st = header_at("Status:");
    if (st != std::string::npos)
        status = atoi(head.c_str() + st + strspn(head.c_str() + st, " \t"));
    return status;
}

const char* webd_cgi_status_title(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Error";
    case 501: return "Not Implemented";
    case 503: return "Service Temporarily Overloaded";
    default: return "Something";
    }
}

int webd_cgi_start(WEBD_CGI_JOB_S&& job, int* ps32Pid)
{
    int inPipe[2] = {-1, -1};
    int outPipe[2] = {-1, -1};
    auto fail = [&](const char* what) {
        MAIN_Log_Printf("[%s]: %s - %s\n", what, strerror(errno));
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]})
            if (fd >= 0)
                close(fd);
        close(job.s32Sock);
        return -1;
    };
    // The loop read the whole body: a pipe feeds it to the program, and a
    // request without one gives the program the socket, as it stands.
    if (!job.body.empty() && pipe2(inPipe, O_CLOEXEC) != 0)
        return fail("pipe");
    if (!job.bRawOutput && pipe2(outPipe, O_CLOEXEC) != 0)
        return fail("pipe");
    const pid_t pid =
        spawn_program(job, inPipe[0] >= 0 ? inPipe[0] : job.s32Sock, outPipe[1] >= 0 ? outPipe[1] : job.s32Sock);
    if (pid < 0)
        return fail("posix_spawn");
    if (ps32Pid != nullptr)
        *ps32Pid = static_cast<int>(pid);
    for (int* fd : {&inPipe[0], &outPipe[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (inPipe[1] >= 0)
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    ++s_s32Running;
    std::lock_guard<MAIN_RankedMutex> lock(s_JobMutex);
    reap_relays_locked();
    s_Relays.emplace_back();
    Relay& relay = s_Relays.back();
    relay.thread = std::thread([&relay, job = std::move(job), pid, in = inPipe[1], out = outPipe[0]]() mutable {
        prctl(PR_SET_NAME, "webdcgi");
        // A program that ends before it took its body must not raise SIGPIPE
        // for the whole process.
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        CgiRelay(std::move(job), pid, in, out).run();
        --s_s32Running;
        relay.bDone = true;
    });
    return 0;
}

int webd_cgi_running(void)
{
    return s_s32Running.load();
}

void webd_cgi_stop_all(void)
{
    s_bStop = true;
    std::list<Relay> relays;
    {
        std::lock_guard<MAIN_RankedMutex> lock(s_JobMutex);
        relays.splice(relays.end(), s_Relays);
    }
    for (Relay& r : relays)
        r.thread.join();
    s_bStop = false;
}

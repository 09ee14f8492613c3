// "Pipe_Thread": the named-pipe bridge of the web front end. The front end's
// CGI programs write one JSON request per write to "/mnt/mtd/fifoc2s" and read
// the reply text from "/mnt/mtd/fifos2c"; the thread hands each request to
// MAIN_Webserver_DataProc and writes the reply back, one request at a time.
//
// The pipes are the box's own: created 0660 (any local user could otherwise
// reboot or re-address the box through them), and a path that holds anything
// but a FIFO (a file, a link) is refused, never opened.
//
// Opening. The request pipe is held open for reading and writing, so that it
// never reads as ended between two front-end processes and the wait needs no
// writer. The reply pipe is opened for writing only, which needs a reader:
// the front end opens the request pipe, then the reply pipe; the thread
// watches the request pipe's opens and, after one, tries the reply pipe every
// 10 ms until the front end's reader is there (once a second while no front
// end shows), then keeps it. A reply written while nobody reads is dropped
// (EPIPE, with SIGPIPE held back on this thread). One that its reader leaves
// unread would stay in the pipe (the thread keeps it open) and be read as the
// answer to the next request: the thread waits until the reply was read, and
// throws it away when its reader goes without it or has not read it within
// 2 s.
//
// Threads: this thread alone uses the descriptors and the two areas; the
// start and stop functions run on the main thread (or a test's).
#include "web/web_bridge.h"

#include "core/lock_order.h"
#include "core/main_log.h"
#include "platform/host_root.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <climits>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char WEB_FIFO_REQUEST[] = "/mnt/mtd/fifoc2s";
constexpr const char WEB_FIFO_REPLY[] = "/mnt/mtd/fifos2c";
constexpr mode_t WEB_FIFO_MODE = 0660;
// One request is at most this long: the contract with the front end.
constexpr size_t WEB_REQUEST_MAX = 1023;
constexpr int WEB_WAIT_MS = 2000;
constexpr int WEB_REPLY_OPEN_RETRY_MS = 10;
constexpr int WEB_REPLY_OPEN_IDLE_MS = 1000;

MAIN_RankedMutex s_ThreadMutex{MAIN_LockRank::THREAD_CONTROL, "Pipe_Thread start"};
std::thread s_Thread;
std::atomic<int32_t> s_bRun{0};
// Written by the stop function to end a wait of the thread at once.
HOST_Fd s_WakeRead;
HOST_Fd s_WakeWrite;

// Creates a pipe that is missing; true when this call made it.
bool make_fifo(const char* pszPath)
{
    errno = 0;
    if (HOST_MakeFifo(pszPath, WEB_FIFO_MODE) == 0)
        return true;
    if (errno != EEXIST)
        MAIN_Log_Printf("[%s]: [err]Fail to mkfifo: %s.\n", pszPath);
    return false;
}

// Waits up to s32Ms for `events` on fd; false on the stop word or a time-out.
bool wait_for(int fd, short events, int s32Ms)
{
    struct pollfd astFd[2] = {{fd, events, 0}, {s_WakeRead.get(), POLLIN, 0}};
    const int n = poll(astFd, 2, s32Ms);
    return n > 0 && astFd[1].revents == 0 && (astFd[0].revents & (events | POLLERR | POLLHUP)) != 0 &&
           s_bRun.load() != 0;
}

// The reply pipe, once a reader is there; -1 when it cannot be opened or the
// thread is stopped. A front end opens the request pipe and then the reply
// pipe, so an open of the request pipe (watched, `reqFd`) starts a round of
// tries every 10 ms for up to 2 s; between rounds the pipe is tried once a
// second, which also serves a front end that comes in another order or a
// kernel without the watch.
int open_reply_pipe(bool bMade, int reqFd)
{
    HOST_Fd watch(HOST_WatchOpens(reqFd));
    // At start a front end may be waiting already: the first round runs at once.
    auto roundEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(WEB_WAIT_MS);
    for (;;) {
        const int fd = HOST_OpenSpecial(WEB_FIFO_REPLY, O_WRONLY | O_NONBLOCK, HOST_KIND_FIFO);
        if (fd >= 0) {
            if (bMade)
                fchmod(fd, WEB_FIFO_MODE);
            return fd;
        }
        if (errno != ENXIO) {
            const int err = errno;
            MAIN_Log_Printf("[%s]: open fifos2c (%d)(%s)", err, strerror(err));
            return -1;
        }
        const bool bRound = std::chrono::steady_clock::now() < roundEnd;
        struct pollfd astFds[2] = {{s_WakeRead.get(), POLLIN, 0}, {watch.get(), POLLIN, 0}};
        const int n = poll(astFds, 2, bRound ? WEB_REPLY_OPEN_RETRY_MS : WEB_REPLY_OPEN_IDLE_MS);
        if (astFds[0].revents != 0 || s_bRun.load() == 0)
            return -1;
        if (n > 0 && astFds[1].revents != 0) {
            char azEvents[1024];
            while (read(watch.get(), azEvents, sizeof azEvents) > 0) {
            }
            roundEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(WEB_WAIT_MS);
        }
    }
}

// Reads what is left of an over-long request; true when there was any.
bool drain(int fd)
{
    char azScratch[1024];
    bool bMore = false;
    while (read(fd, azScratch, sizeof azScratch) > 0)
        bMore = true;
    return bMore;
}

// Bytes in the pipe nobody has read yet.
int unread(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

// Reads away what the reply pipe `fd` holds, through a reader of its own on
// the same pipe.
void discard_reply(int fd)
{
    HOST_Fd reader(HOST_OpenSpecial(WEB_FIFO_REPLY, O_RDONLY | O_NONBLOCK, HOST_KIND_FIFO));
    struct stat mine {};
    struct stat theirs {};
    if (!reader || fstat(fd, &mine) != 0 || fstat(reader.get(), &theirs) != 0 || mine.st_ino != theirs.st_ino ||
        mine.st_dev != theirs.st_dev)
        return;
    drain(reader.get());
    MAIN_Log_Limited("[%s]: %s: a reply nobody read was discarded\n", "Main_Pipe_Thread");
}

// The reply is in the pipe: waits until it was read, or throws it away when
// its reader went without it or the deadline passed.
void settle_reply(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (int slice = 1; unread(fd) > 0; slice = std::min(slice * 2, 50)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            discard_reply(fd);
            return;
        }
        // No events asked: only the error of a pipe without readers wakes it.
        struct pollfd astFd[2] = {{fd, 0, 0}, {s_WakeRead.get(), POLLIN, 0}};
        const int n = poll(astFd, 2, std::min<int>(slice, static_cast<int>(left.count())));
        if (n > 0 && astFd[1].revents != 0)
            return;
        if (n > 0 && (astFd[0].revents & POLLERR) != 0) {
            if (unread(fd) > 0)
                discard_reply(fd);
            return;
        }
    }
}

void write_reply(int fd, const char* pszReply)
{
    const size_t len = strnlen(pszReply, WEB_REPLY_SIZE - 1);
    // Below PIPE_BUF, a write puts the whole reply into the pipe or nothing.
    static_assert(WEB_REPLY_SIZE <= PIPE_BUF, "a reply goes into the pipe in one piece");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WEB_WAIT_MS);
    for (;;) {
        if (write(fd, pszReply, len) >= 0) {
            settle_reply(fd, deadline);
            return;
        }
        if (errno != EAGAIN && errno != EINTR)
            return;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_for(fd, POLLOUT, static_cast<int>(left.count())))
            return;
    }
}

void serve(int reqFd, int ansFd)
{
    char azRecv[WEB_REQUEST_MAX + 1];
    char azReply[WEB_REPLY_SIZE];
    while (s_bRun.load() != 0) {
        if (!wait_for(reqFd, POLLIN, WEB_WAIT_MS))
            continue;
        memset(azRecv, 0, sizeof azRecv);
        const ssize_t n = read(reqFd, azRecv, WEB_REQUEST_MAX);
        if (n <= 0)
            continue;
        if (static_cast<size_t>(n) == WEB_REQUEST_MAX && drain(reqFd)) {
            MAIN_Log_Limited("[%s]: %s: request longer than %d bytes refused\n", "Main_Pipe_Thread",
                             static_cast<int>(WEB_REQUEST_MAX));
            MAIN_Webserver_Refuse(nullptr, azReply);
        } else {
            MAIN_Webserver_DataProc(WEB_ENTRY_JSON, azRecv, static_cast<int>(n), azReply);
        }
        write_reply(ansFd, azReply);
        MAIN_Webserver_AfterReply();
    }
}

void Main_Pipe_Thread()
{
    prctl(PR_SET_NAME, "Pipe_Thread");
    // A front end gone before its reply must not end the process.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

    const bool bMadeRequest = make_fifo(WEB_FIFO_REQUEST);
    const bool bMadeReply = make_fifo(WEB_FIFO_REPLY);
    MAIN_Log_Printf("[%s]: %s: start0\n", "Main_Pipe_Thread");
    HOST_Fd req(HOST_OpenSpecial(WEB_FIFO_REQUEST, O_RDWR | O_NONBLOCK, HOST_KIND_FIFO));
    if (!req) {
        const int err = errno;
        MAIN_Log_Printf("[%s]: open fifoc2s (%d)(%s)", err, strerror(err));
        return;
    }
    if (bMadeRequest)
        fchmod(req.get(), WEB_FIFO_MODE);
    MAIN_Log_Printf("[%s]: %s: start1\n", "Main_Pipe_Thread");
    HOST_Fd ans(open_reply_pipe(bMadeReply, req.get()));
    if (!ans)
        return;
    MAIN_Log_Printf("[%s]: %s: start2\n", "Main_Pipe_Thread");
    serve(req.get(), ans.get());
}

} // namespace

int MAIN_Pipe_Start(void)
{
    MAIN_Log_Printf("[%s]: %s: start\n", "MAIN_Pipe_Start");
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    if (s_Thread.joinable())
        return 0;
    int afd[2];
    if (pipe2(afd, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        MAIN_Log_Printf("[%s]: %s: pthread_create err! s32Ret=%#x\n", "MAIN_Pipe_Start", err);
        return err;
    }
    s_WakeRead.reset(afd[0]);
    s_WakeWrite.reset(afd[1]);
    s_bRun = 1;
    try {
        s_Thread = std::thread(Main_Pipe_Thread);
    } catch (const std::system_error& e) {
        s_bRun = 0;
        MAIN_Log_Printf("[%s]: %s: pthread_create err! s32Ret=%#x\n", "MAIN_Pipe_Start", e.code().value());
        return e.code().value();
    }
    return 0;
}

int MAIN_Pipe_Stop(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(s_ThreadMutex);
    s_bRun = 0;
    if (s_WakeWrite) {
        const char c = 0;
        (void)!write(s_WakeWrite.get(), &c, 1);
    }
    if (s_Thread.joinable())
        s_Thread.join();
    s_WakeRead.reset();
    s_WakeWrite.reset();
    return 0;
}

// The service daemon's pipes (see daemon_fifo.h). Stateless: the callers own
// the descriptors.
#include "system/daemon_fifo.h"

#include "platform/host_root.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

int MAIN_DaemonFifo_Make(void)
{
    int ret = 0;
    for (const char* path : {MAIN_DAEMON_FIFO_REQ, MAIN_DAEMON_FIFO_ANS}) {
        if (HOST_MakeFifo(path, 0600) != 0 && errno != EEXIST)
            ret = -1;
    }
    return ret;
}

int MAIN_DaemonFifo_OpenRequests(void)
{
    // Fails with ENXIO while nobody has the pipe open for reading.
    return HOST_OpenSpecial(MAIN_DAEMON_FIFO_REQ, O_WRONLY | O_NONBLOCK, HOST_KIND_FIFO);
}

int MAIN_DaemonFifo_OpenAnswers(void)
{
    return HOST_OpenSpecial(MAIN_DAEMON_FIFO_ANS, O_RDWR | O_NONBLOCK, HOST_KIND_FIFO);
}

int MAIN_DaemonFifo_Send(int fd, const char* pszText)
{
    if (fd < 0 || pszText == nullptr)
        return -1;
    // A daemon that went away would raise SIGPIPE: held back on this thread
    // for the write and taken off again, whatever the process does with it.
    sigset_t pipeSet;
    sigset_t oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool bWasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const size_t len = strlen(pszText);
    const ssize_t n = write(fd, pszText, len);
    const int err = errno;
    if (n < 0 && err == EPIPE && !bWasPending) {
        const struct timespec zero {
            0, 0
        };
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = err;
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

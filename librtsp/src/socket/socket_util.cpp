// Socket helpers: waiting for data and reading an exact count. Re-entrant.
#include "librtsp/src/socket/socket_util.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

int socket_wait_read(int socket, int timeoutMs)
{
    struct pollfd pfd {};
    pfd.fd = socket;
    pfd.events = POLLIN;
    int r;
    do {
        r = poll(&pfd, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r;
}

int socket_recv_all(int socket, void* buffer, size_t count, int timeoutMs)
{
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < count) {
        int w = socket_wait_read(socket, timeoutMs);
        if (w == 0)
            return -110;
        if (w < 0)
            return w;
        ssize_t n = recv(socket, p + got, count - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return static_cast<int>(n);
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(count);
}

// Port-pair search and UDP binding. The base port (atomic) and the default
// multicast text (under its lock) are process-wide and only changed by their
// setters; the search keeps only its own random generator (one per thread),
// so the process's rand() is neither reseeded nor consumed by the library.
//
// The pair sockets are bound without SO_REUSEADDR: with it, a bind succeeds
// on a port that another reuse socket holds, so the search could not see a
// port already taken (the other medium's, another program's), and another
// program could take the stream. The caller keeps the pair it gets and
// receives on it. A multicast group's port, which several receivers of one
// host may share, is not made here: the user of the library binds it to the
// group's address.
#include "librtsp/src/rtp/rtp_socket.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <random>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<uint16_t> s_base_port{30000};
// The default multicast text and its value, under their own lock.
std::mutex s_multicast_mutex;
char s_multicast[46] = "228.255.255.255";
int s_multicast_value = 0;

// Each draw may meet a busy port; this many draws find a pair on any host
// that has free ports at all.
constexpr int kMaxTries = 1000;

// The kernel cuts the receive-buffer ask at its limit (net.core.rmem_max)
// and reports twice what it grants, the other half being its bookkeeping. A
// short buffer loses datagrams whenever the sink falls behind a burst: said
// once a process, with the figure the limit must reach.
void check_rcvbuf(int fd)
{
    static std::atomic<bool> s_told{false};
    int granted = 0;
    socklen_t len = sizeof(granted);
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0 || granted / 2 >= RTP_SOCKET_RCVBUF ||
        s_told.exchange(true))
        return;
    printf("SO_RCVBUF %d asked, %d granted: raise net.core.rmem_max to %d\n", RTP_SOCKET_RCVBUF, granted / 2,
           RTP_SOCKET_RCVBUF);
}

unsigned draw()
{
    thread_local std::mt19937 generator = [] {
        unsigned seed = 0;
        if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(seed))) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            seed = static_cast<unsigned>(ts.tv_nsec) ^ static_cast<unsigned>(ts.tv_sec);
        }
        return std::mt19937(seed);
    }();
    return static_cast<unsigned>(generator());
}

int bind_udp(const char* local, uint16_t port)
{
    char service[16];
    snprintf(service, sizeof(service), "%u", port);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(local, service, &hints, &list) != 0 || !list)
        return -1;
    int fd = -1;
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET6)
            continue;
        int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (s < 0)
            continue;
        int size = RTP_SOCKET_RCVBUF;
        if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
            fprintf(stderr, "SO_RCVBUF failed: %s\n", strerror(errno));
            close(s);
            break;
        }
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0) {
            check_rcvbuf(s);
            fd = s;
            break;
        }
        close(s);
    }
    freeaddrinfo(list);
    return fd;
}

} // namespace

int rtp_socket_bind(const char* local, uint16_t port)
{
    return bind_udp(local, port);
}

int rtp_socket_create(const char* local, int sockets[2], uint16_t ports[2])
{
    const uint16_t base = s_base_port;
    assert(base % 2 == 0 && "RTP takes the even port of a pair");
    for (int i = 0; i < kMaxTries; i++) {
        unsigned r = draw();
        uint16_t port = static_cast<uint16_t>(base + ((r % 30000) & ~1u));
        int a = rtp_socket_bind(local, port);
        if (a < 0)
            continue;
        int b = rtp_socket_bind(local, static_cast<uint16_t>(port + 1));
        if (b < 0) {
            close(a);
            continue;
        }
        sockets[0] = a;
        sockets[1] = b;
        ports[0] = port;
        ports[1] = static_cast<uint16_t>(port + 1);
        return RTSP_OK;
    }
    return RTSP_ERROR;
}

int rtp_socket_close(int socket)
{
    if (socket >= 0)
        close(socket);
    return RTSP_OK;
}

int rtp_socket_set_base_port(uint16_t port)
{
    s_base_port = port;
    return RTSP_OK;
}

int rtp_socket_next_ports(uint16_t ports[2])
{
    const uint16_t port = s_base_port.fetch_add(2);
    ports[0] = port;
    ports[1] = static_cast<uint16_t>(port + 1);
    return RTSP_OK;
}

int rtp_socket_set_multicast(const char* address, int value)
{
    if (!address || strlen(address) >= sizeof(s_multicast))
        return RTSP_ERROR;
    std::lock_guard<std::mutex> lock(s_multicast_mutex);
    snprintf(s_multicast, sizeof(s_multicast), "%s", address);
    s_multicast_value = value;
    return RTSP_OK;
}

int rtp_socket_get_multicast(char* address, int size, int* value)
{
    if (!address || size <= 0)
        return RTSP_ERROR;
    std::lock_guard<std::mutex> lock(s_multicast_mutex);
    snprintf(address, static_cast<size_t>(size), "%s", s_multicast);
    if (value)
        *value = s_multicast_value;
    return RTSP_OK;
}

int rtp_socket_alloc_pair(int sockets[2], uint16_t ports[2])
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return RTSP_ERROR;
    sockets[0] = sockets[1] = s;
    unsigned r = draw();
    ports[0] = static_cast<uint16_t>(s_base_port + ((r % 30000) & ~1u));
    ports[1] = static_cast<uint16_t>(ports[0] + 2);
    return RTSP_OK;
}

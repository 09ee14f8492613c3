// The receive path as a session runs it: RTP through real sockets into a
// receive sink and its depacketiser, on the sink's own thread. UDP datagrams
// on loopback (each burst sent with one sendmmsg(), as a payloader hands a
// picture's packets to its socket) and frames interleaved in a loopback TCP
// connection (each burst written at once). A burst is one H.264 picture of
// 64 FU-A fragments of 1400 bytes, which is what a 20 Mbit/s 1080p stream
// sends 25 times a second. A third case hands the UDP sink the same bursts
// as a network driver that coalesces datagrams (GRO) hands them to a socket
// that takes them so: 32 datagrams to a buffer. Loopback does not coalesce
// what it receives, so the sender builds those buffers (UDP_SEGMENT).
//
// Reported per packet: the CPU time of the receive thread (its own thread
// clock, read from this thread) and the system calls it made. The calls are
// counted by wrappers of the receive-side calls below, which this program
// puts in front of the C library's; the benchmark's own thread, which sends,
// is not counted. Waits on a condition variable (futex) are not counted:
// the sinks make none per packet. Also reported: how often per burst the
// receive thread went to sleep (its voluntary context switches), which is
// what a receiver that drains faster than the sender fills pays per wake-up.
#include "librtsp/src/rtp/rtp_sink.h"
#include "librtsp/src/rtp/rtp_socket.h"
#include "tests/support/rtp_build.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<uint64_t> s_calls{0};
thread_local bool t_uncounted = false;

void count_call()
{
    if (!t_uncounted)
        s_calls.fetch_add(1, std::memory_order_relaxed);
}

// The C library's own function of that name, looked up once.
template <typename F> F next_fn(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout)
{
    static auto real = next_fn<int (*)(struct pollfd*, nfds_t, int)>("poll");
    count_call();
    return real(fds, n, timeout);
}

extern "C" int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* t, const sigset_t* mask)
{
    static auto real = next_fn<int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*)>("ppoll");
    count_call();
    return real(fds, n, t, mask);
}

extern "C" int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* t)
{
    static auto real = next_fn<int (*)(int, fd_set*, fd_set*, fd_set*, struct timeval*)>("select");
    count_call();
    return real(n, r, w, e, t);
}

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags)
{
    static auto real = next_fn<ssize_t (*)(int, void*, size_t, int)>("recv");
    count_call();
    return real(fd, buf, n, flags);
}

extern "C" ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len)
{
    static auto real = next_fn<ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*)>("recvfrom");
    count_call();
    return real(fd, buf, n, flags, from, len);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr* msg, int flags)
{
    static auto real = next_fn<ssize_t (*)(int, struct msghdr*, int)>("recvmsg");
    count_call();
    return real(fd, msg, flags);
}

extern "C" int recvmmsg(int fd, struct mmsghdr* v, unsigned int n, int flags, struct timespec* t)
{
    static auto real = next_fn<int (*)(int, struct mmsghdr*, unsigned int, int, struct timespec*)>("recvmmsg");
    count_call();
    return real(fd, v, n, flags, t);
}

extern "C" ssize_t read(int fd, void* buf, size_t n)
{
    static auto real = next_fn<ssize_t (*)(int, void*, size_t)>("read");
    count_call();
    return real(fd, buf, n);
}

extern "C" int nanosleep(const struct timespec* t, struct timespec* rest)
{
    static auto real = next_fn<int (*)(const struct timespec*, struct timespec*)>("nanosleep");
    count_call();
    return real(t, rest);
}

extern "C" int clock_nanosleep(clockid_t c, int flags, const struct timespec* t, struct timespec* rest)
{
    static auto real = next_fn<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>("clock_nanosleep");
    count_call();
    return real(c, flags, t, rest);
}

namespace {

constexpr int kPacket = 1400;
constexpr int kBurst = 64;
constexpr int kCoalesced = 32; // datagrams per coalesced buffer, within 64 KiB

// What the sink delivered, written on its thread.
struct Receiver {
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> known{false};
    pthread_t thread{};
    std::atomic<int> tid{0};

    static void onvideo(void* app, int, uint8_t, const uint8_t* f, int n, uint64_t)
    {
        auto* r = static_cast<Receiver*>(app);
        benchmark::DoNotOptimize(f[n - 1]);
        if (!r->known.load(std::memory_order_relaxed)) {
            r->thread = pthread_self();
            r->tid = static_cast<int>(gettid());
            r->known.store(true, std::memory_order_release);
        }
        r->frames.fetch_add(1, std::memory_order_release);
    }
    static void onaudio(void*, int, const uint8_t*, int, uint64_t) {}
    static void onstate(void*, int) {}
};

const rtp_sink_callback_t kCallbacks = {Receiver::onvideo, Receiver::onaudio, Receiver::onstate, nullptr, nullptr};

// One burst: a whole FU-A unit, its sequence numbers following the last.
std::vector<std::vector<uint8_t>> make_burst(uint16_t* seq, uint32_t ts)
{
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> payload(kPacket - 12, 0x5A);
    payload[0] = 0x7C;
    for (int i = 0; i < kBurst; i++) {
        payload[1] = static_cast<uint8_t>((i == 0 ? 0x80 : 0) | (i == kBurst - 1 ? 0x40 : 0) | 1);
        out.push_back(TestRtpPacket((*seq)++, ts, payload, i == kBurst - 1, 96));
    }
    return out;
}

uint64_t sleeps_of(int tid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/task/%d/status", tid);
    FILE* f = fopen(path, "r");
    char line[256];
    uint64_t n = 0;
    while (f && fgets(line, sizeof(line), f))
        if (sscanf(line, "voluntary_ctxt_switches: %lu", &n) == 1)
            break;
    if (f)
        fclose(f);
    return n;
}

uint64_t thread_cpu_ns(pthread_t thread)
{
    clockid_t clock;
    struct timespec ts {};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0)
        return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

int loopback_udp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

bool connect_to(int fd, int to)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(to, reinterpret_cast<sockaddr*>(&a), &len);
    return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

enum Transport { kUdp, kUdpCoalesced, kTcp };

// The sending side of one transport.
struct Link {
    bool udp = true;
    bool coalesced = false;
    int receive = -1;     // UDP: the sink's RTP socket; TCP: the sink's end of the connection
    int receiveRtcp = -1; // UDP only
    int send = -1;

    bool open(Transport t)
    {
        udp = t != kTcp;
        coalesced = t == kUdpCoalesced;
        if (udp) {
            // As a session binds them: with the receive buffer it asks for.
            receive = rtp_socket_bind("127.0.0.1", 0);
            receiveRtcp = rtp_socket_bind("127.0.0.1", 0);
            send = loopback_udp();
            int segment = kPacket;
            return receive >= 0 && receiveRtcp >= 0 && send >= 0 && connect_to(send, receive) &&
                   (!coalesced || setsockopt(send, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)) == 0);
        }
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                  listen(listener, 1) == 0;
        receive = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = ok && receive >= 0 && connect_to(receive, listener);
        send = ok ? accept(listener, nullptr, nullptr) : -1;
        if (listener >= 0)
            close(listener);
        int on = 1;
        if (send >= 0)
            setsockopt(send, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return ok && send >= 0;
    }

    void close_all()
    {
        for (int fd : {receive, receiveRtcp, send})
            if (fd >= 0)
                close(fd);
    }

    // One burst: one sendmmsg() (UDP: a message per datagram, or per
    // coalesced buffer) or one write of all its frames (TCP).
    bool send_burst(const std::vector<std::vector<uint8_t>>& burst)
    {
        if (udp) {
            const size_t per = coalesced ? kCoalesced : 1;
            std::vector<mmsghdr> msgs((burst.size() + per - 1) / per);
            std::vector<iovec> iov(burst.size());
            for (size_t i = 0; i < burst.size(); i++)
                iov[i] = {const_cast<uint8_t*>(burst[i].data()), burst[i].size()};
            for (size_t m = 0; m < msgs.size(); m++) {
                msgs[m] = {};
                msgs[m].msg_hdr.msg_iov = &iov[m * per];
                msgs[m].msg_hdr.msg_iovlen = std::min(per, burst.size() - m * per);
            }
            size_t done = 0;
            while (done < msgs.size()) {
                int n = sendmmsg(send, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
                if (n <= 0)
                    return false;
                done += static_cast<size_t>(n);
            }
            return true;
        }
        std::vector<uint8_t> stream;
        for (const auto& p : burst) {
            const uint8_t head[4] = {'$', 2, static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
            stream.insert(stream.end(), head, head + 4);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        size_t done = 0;
        while (done < stream.size()) {
            ssize_t n = ::send(send, stream.data() + done, stream.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
};

// Until the sink has delivered `frames` units; false after a long while (a
// datagram dropped for want of receive buffer).
bool wait_frames(const Receiver& r, uint64_t frames)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (r.frames.load(std::memory_order_acquire) < frames) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        sched_yield();
    }
    return true;
}

void BM_Receive(benchmark::State& state, Transport transport)
{
    const bool udp = transport != kTcp;
    t_uncounted = true;
    rtp_sink_set_realtime(0);
    Link link;
    if (!link.open(transport)) {
        state.SkipWithError("loopback sockets");
        link.close_all();
        return;
    }
    Receiver rec;
    const sink_ops_t* ops = udp ? sink_udp_get_ops() : sink_tcp_get_ops();
    void* sink = nullptr;
    if (udp) {
        sink_udp_param_t p{};
        p.rtsp_socket = -1;
        p.video = {1, 96, link.receive, link.receiveRtcp, {0, 0}, {}};
        p.audio.rtp_socket = p.audio.rtcp_socket = -1;
        snprintf(p.server, sizeof(p.server), "127.0.0.1");
        sink = ops->create(&p, &kCallbacks, &rec);
    } else {
        sink_tcp_param_t p{};
        p.rtsp_socket = link.receive;
        p.video = {1, 96, 2, 3};
        sink = ops->create(&p, &kCallbacks, &rec);
    }
    if (!sink || ops->start(sink) != 0 || ops->play(sink) != 0) {
        state.SkipWithError("sink");
        if (sink)
            ops->destroy(sink);
        link.close_all();
        return;
    }
    uint16_t seq = 1;
    uint32_t ts = 0;
    uint64_t want = 0;
    // Warm-up: the frame buffer reaches its size, the thread is known.
    bool warm = true;
    for (int i = 0; i < 8 && warm; i++)
        warm = link.send_burst(make_burst(&seq, ts += 3600)) && wait_frames(rec, ++want);
    if (!warm || !rec.known.load(std::memory_order_acquire)) {
        state.SkipWithError("warm-up bursts not delivered");
        ops->destroy(sink);
        link.close_all();
        return;
    }
    std::vector<std::vector<std::vector<uint8_t>>> bursts;
    uint16_t made = seq;
    for (int i = 0; i < 16; i++)
        bursts.push_back(make_burst(&made, ts += 3600));
    uint64_t cpu = 0, calls = 0, packets = 0;
    uint64_t sleeps0 = sleeps_of(rec.tid);
    size_t next = 0;
    for (auto _ : state) {
        // The prepared bursts go round; their numbers are renewed so the
        // stream stays in sequence.
        auto& burst = bursts[next++ % bursts.size()];
        for (auto& p : burst) {
            p[2] = static_cast<uint8_t>(seq >> 8);
            p[3] = static_cast<uint8_t>(seq++);
        }
        uint64_t cpu0 = thread_cpu_ns(rec.thread);
        uint64_t calls0 = s_calls.load(std::memory_order_relaxed);
        if (!link.send_burst(burst) || !wait_frames(rec, ++want)) {
            state.SkipWithError("burst not delivered (receive buffer too small?)");
            break;
        }
        cpu += thread_cpu_ns(rec.thread) - cpu0;
        calls += s_calls.load(std::memory_order_relaxed) - calls0;
        packets += kBurst;
    }
    uint64_t sleeps = sleeps_of(rec.tid) - sleeps0;
    ops->destroy(sink);
    link.close_all();
    if (packets == 0)
        return;
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["rx_cpu_ns/pkt"] = static_cast<double>(cpu) / static_cast<double>(packets);
    state.counters["sleeps/burst"] = static_cast<double>(sleeps) / static_cast<double>(packets) * kBurst;
    state.counters["syscalls/pkt"] = static_cast<double>(calls) / static_cast<double>(packets);
}

BENCHMARK_CAPTURE(BM_Receive, udp, kUdp)->UseRealTime();
BENCHMARK_CAPTURE(BM_Receive, udp_coalesced, kUdpCoalesced)->UseRealTime();
BENCHMARK_CAPTURE(BM_Receive, tcp, kTcp)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

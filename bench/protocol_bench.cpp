// The per-request cost of the control protocol: one received datagram
// decoded, dispatched to its handler with the application callbacks, and the
// reply printed and encoded, as the server thread does it; the same request
// through the server's socket on loopback, answered by its thread and read by
// a controller; a flood of 10 000 requests a second against the running
// server, with the system calls and the CPU time of its thread per request
// and the round trips' median and 99th percentile; and the round trip of a
// waiting query over loopback: the client's request to the group, a simulated
// encoder's answer, the client's receive thread handing it to the waiter and
// the waiter reading it.
//
// The server thread's system calls are counted by wrappers of the calls its
// loop and the host layer's address check make (poll, receive, send, socket,
// ioctl, close, getsockname, getsockopt), which this program puts in front of
// the C library's; only calls of that thread count.
#include "Protocol/base64.h"
#include "Protocol/protocol_client.h"
#include "Protocol/protocol_dispatch.h"
#include "Protocol/protocol_server.h"
#include "config/config_attr.h"
#include "control/app_callbacks.h"
#include "core/main_log.h"
#include "tools/ctl_peer.h"
#include "tools/tx_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The thread whose calls count (0: none) and the count.
std::atomic<pthread_t> s_counted{0};
std::atomic<uint64_t> s_calls{0};

void count_call()
{
    const pthread_t counted = s_counted.load(std::memory_order_relaxed);
    if (counted != 0 && pthread_equal(counted, pthread_self()))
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

extern "C" ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len)
{
    static auto real = next_fn<ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*)>("recvfrom");
    count_call();
    return real(fd, buf, n, flags, from, len);
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len)
{
    static auto real = next_fn<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
    count_call();
    return real(fd, buf, n, flags, to, len);
}

extern "C" int close(int fd)
{
    static auto real = next_fn<int (*)(int)>("close");
    count_call();
    return real(fd);
}

extern "C" int socket(int domain, int type, int protocol) __THROW
{
    static auto real = next_fn<int (*)(int, int, int)>("socket");
    count_call();
    return real(domain, type, protocol);
}

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW
{
    static auto real = next_fn<int (*)(int, unsigned long, void*)>("ioctl");
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    count_call();
    return real(fd, request, arg);
}

extern "C" int getsockname(int fd, struct sockaddr* addr, socklen_t* len) __THROW
{
    static auto real = next_fn<int (*)(int, struct sockaddr*, socklen_t*)>("getsockname");
    count_call();
    return real(fd, addr, len);
}

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* len) __THROW
{
    static auto real = next_fn<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
    count_call();
    return real(fd, level, name, value, len);
}

namespace {

std::string encoded(const std::string& json)
{
    std::string out(PROTOCOL_BUF_LEN, '\0');
    int n = base64_encode_message(&out[0], out.size(), json.data(), json.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

void one_request(benchmark::State& state, const std::string& json)
{
    g_s32DebugMode = 2; // no log output inside the loop
    strcpy(g_stConfigAttr.stDevAttr.deviceid, "0011223344aa");
    PROTOCOL_SERVER_S server{};
    MAIN_Protocolserver_Callbacks(&server.callbacks);
    const std::string payload = encoded(json);
    char recv[PROTOCOL_BUF_LEN];
    char work[PROTOCOL_BUF_LEN];
    char reply[PROTOCOL_BUF_LEN];
    for (auto _ : state) {
        memset(recv, 0, sizeof recv);
        memset(reply, 0, sizeof reply);
        memcpy(recv, payload.data(), payload.size());
        base64_decode_message(work, sizeof work, recv, payload.size());
        PROTOCOL_ROUTE_S route{};
        int len = Protocol_server_dispatch(&server, work, reply, &route);
        if (len > 0)
            base64_encode_message(work, sizeof work, reply, static_cast<size_t>(len));
        benchmark::DoNotOptimize(work);
    }
}

void BM_ConfigGetOsd(benchmark::State& state)
{
    one_request(state, R"({"request":{"cmd":"config get osd","hostid":"ctl","seq":1,"device":[{"id":"All"}]}})");
}
BENCHMARK(BM_ConfigGetOsd);

void BM_ConfigGetDevice(benchmark::State& state)
{
    one_request(state, R"({"request":{"cmd":"config get device","hostid":"ctl","seq":1,"device":[{"id":"All"}]}})");
}
BENCHMARK(BM_ConfigGetDevice);

// Settings: the handler reads its member from the request (the integer
// setting's slot stores the rotation; the plain "matrix set" finds the source
// it has already and changes nothing).
void BM_ConfigSetRotate(benchmark::State& state)
{
    one_request(state, R"({"request":{"cmd":"config set rotate","hostid":"ctl","seq":1,"device":[{"id":"All"}]},)"
                       R"("rotate":1})");
}
BENCHMARK(BM_ConfigSetRotate);

void BM_MatrixSetSameSource(benchmark::State& state)
{
    g_stConfigAttr.stVideoMatrix = {1, "5"};
    g_stConfigAttr.stManual.s32ID_TX = 5;
    one_request(state, R"({"request":{"cmd":"matrix set","hostid":"ctl","seq":1,"device":[{"id":"All"}]},)"
                       R"("rxsource":{"txid":"5"}})");
}
BENCHMARK(BM_MatrixSetSameSource);

void BM_NotAddressed(benchmark::State& state)
{
    one_request(state, R"({"request":{"cmd":"config get osd","hostid":"ctl","seq":1,"device":[{"id":"All_TX"}]}})");
}
BENCHMARK(BM_NotAddressed);

// The control-protocol server on a free loopback port pair with the
// application's callbacks, not yet started; null when it cannot bind.
PROTOCOL_SERVER_S* attached_server(uint16_t* pPort)
{
    g_s32DebugMode = 2;
    strcpy(g_stConfigAttr.stDevAttr.deviceid, "0011223344aa");
    *pPort = CtlFreePortPair();
    PROTOCOL_SERVER_S* server = nullptr;
    if (*pPort == 0 || protocol_server_init(&server, "eth0", "239.255.255.250", *pPort) != 0)
        return nullptr;
    PROTOCOL_SERVER_CALLBACK_S table{};
    MAIN_Protocolserver_Callbacks(&table);
    protocol_server_attach(server, table);
    return server;
}

// A controller's "config get osd" to the running server and its answer, one
// at a time over loopback: the socket calls and thread wake-ups included.
void BM_ConfigGetOsdRoundTrip(benchmark::State& state)
{
    uint16_t port = 0;
    PROTOCOL_SERVER_S* server = attached_server(&port);
    if (server == nullptr) {
        state.SkipWithError("no server socket");
        return;
    }
    CtlPeer controller;
    std::string why;
    if (protocol_server_start(server) != 0 || !controller.Open(0, "", "lo", &why)) {
        state.SkipWithError(("no loopback peer: " + why).c_str());
        protocol_server_stop(server);
        protocol_server_deinit(server);
        return;
    }
    const std::string request = CtlRequest("config get osd", "All");
    int64_t failures = 0;
    for (auto _ : state) {
        if (!controller.Send("127.0.0.1", port, request) || controller.Receive(1000, 1).size() != 1)
            ++failures;
    }
    protocol_server_stop(server);
    protocol_server_deinit(server);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_ConfigGetOsdRoundTrip)->UseRealTime();

int64_t now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The "seq" of a reply datagram, or -1.
int reply_seq(const char* pszData, size_t len)
{
    char text[PROTOCOL_BUF_LEN];
    if (base64_decode_message(text, sizeof text, pszData, len) < 0)
        return -1;
    const char* at = strstr(text, "\"seq\"");
    if (at == nullptr || (at = strchr(at, ':')) == nullptr)
        return -1;
    return atoi(at + 1);
}

double percentile(std::vector<int64_t> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

// A controller floods the running server with "config get osd" at 10 000
// requests a second for two seconds, ten every millisecond, and takes the
// replies as they come. Reported: the server thread's system calls and CPU
// time per request answered, the round trips' median and 99th percentile, and
// the share of requests that got no reply within a second after the flood.
void BM_ConfigGetOsdFlood(benchmark::State& state)
{
    constexpr int kRate = 10000;
    constexpr int kSeconds = 2;
    constexpr int kCount = kRate * kSeconds;
    constexpr int kPerMs = kRate / 1000;
    uint16_t port = 0;
    PROTOCOL_SERVER_S* server = attached_server(&port);
    if (server == nullptr) {
        state.SkipWithError("no server socket");
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    int buf = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (fd < 0 || protocol_server_start(server) != 0) {
        state.SkipWithError("no loopback peer");
        if (fd >= 0)
            ::close(fd);
        protocol_server_deinit(server);
        return;
    }
    // Each request its own seq, encoded before the flood.
    std::vector<std::string> requests(kCount);
    for (int i = 0; i < kCount; ++i) {
        const std::string json = CtlRequest("config get osd", "All", "", "ctl000000001", i);
        std::string out(PROTOCOL_BUF_LEN, '\0');
        out.resize(static_cast<size_t>(std::max(0, base64_encode_message(&out[0], out.size(), json.data(), json.size()))));
        requests[static_cast<size_t>(i)] = out;
    }
    // The server answers once before the count starts.
    ::sendto(fd, requests[0].data(), requests[0].size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd first{fd, POLLIN, 0};
    char reply[PROTOCOL_BUF_LEN];
    if (::poll(&first, 1, 2000) != 1 || ::recv(fd, reply, sizeof reply, 0) <= 0) {
        state.SkipWithError("the server does not answer");
        protocol_server_stop(server);
        protocol_server_deinit(server);
        ::close(fd);
        return;
    }

    // Written by this thread, read by the receiver's.
    std::unique_ptr<std::atomic<int64_t>[]> sentAt(new std::atomic<int64_t>[kCount]());
    std::vector<int64_t> rtt;
    rtt.reserve(kCount);
    clockid_t cpuClock{};
    pthread_getcpuclockid(server->thread, &cpuClock);
    for (auto _ : state) {
        timespec cpu0{};
        clock_gettime(cpuClock, &cpu0);
        s_calls = 0;
        s_counted = server->thread;
        std::atomic<bool> done{false};
        std::thread receiver([&] {
            char data[PROTOCOL_BUF_LEN];
            int64_t quietUntil = 0;
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1) {
                    const ssize_t n = ::recv(fd, data, sizeof data, 0);
                    const int64_t t = now_us();
                    const int seq = n > 0 ? reply_seq(data, static_cast<size_t>(n)) : -1;
                    if (seq >= 0 && seq < kCount && sentAt[static_cast<size_t>(seq)].load() != 0)
                        rtt.push_back(t - sentAt[static_cast<size_t>(seq)].load());
                    continue;
                }
                if (!done)
                    continue;
                if (quietUntil == 0)
                    quietUntil = now_us() + 1000000;
                if (now_us() >= quietUntil || rtt.size() == static_cast<size_t>(kCount))
                    return;
            }
        });
        const int64_t start = now_us();
        for (int i = 0; i < kCount; ++i) {
            // Ten requests every millisecond, on the clock.
            const int64_t due = start + static_cast<int64_t>(i / kPerMs) * 1000;
            for (int64_t t = now_us(); t < due; t = now_us()) {
                if (due - t > 200)
                    std::this_thread::sleep_for(std::chrono::microseconds(due - t - 100));
            }
            sentAt[static_cast<size_t>(i)] = now_us();
            ::sendto(fd, requests[static_cast<size_t>(i)].data(), requests[static_cast<size_t>(i)].size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        done = true;
        receiver.join();
        s_counted = 0;
        timespec cpu1{};
        clock_gettime(cpuClock, &cpu1);
        const double answered = static_cast<double>(std::max<size_t>(rtt.size(), 1));
        const double cpuUs = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e6 +
                             static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) / 1e3;
        state.counters["syscalls/req"] = static_cast<double>(s_calls.load()) / answered;
        state.counters["server_us/req"] = cpuUs / answered;
        state.counters["p50_us"] = percentile(rtt, 0.50);
        state.counters["p99_us"] = percentile(rtt, 0.99);
        state.counters["unanswered_%"] = 100.0 * static_cast<double>(kCount - static_cast<int>(rtt.size())) / kCount;
    }
    protocol_server_stop(server);
    protocol_server_deinit(server);
    ::close(fd);
}
BENCHMARK(BM_ConfigGetOsdFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The box interface is loopback here (RX_IFACE unset), so the group stays
// on this machine.
void BM_StreamGetRoundTrip(benchmark::State& state)
{
    g_s32DebugMode = 2;
    const uint16_t port = CtlFreePortPair();
    TxConfig config;
    config.iface = "lo";
    config.port = port;
    config.deviceid = "0a0b0c0d0e05";
    config.id = 5;
    config.urls = {"rtsp://127.0.0.1/main", "rtsp://127.0.0.1/sub"};
    TxSim encoder;
    std::string why;
    PROTOCOL_CLIENT_S* client = nullptr;
    if (port == 0 || !encoder.Open(config, &why) ||
        Protocol_client_init(&client, "eth0", "bench", "0a0b0c0d0e02", config.group.c_str(), port) != 0) {
        state.SkipWithError(("no loopback group: " + why).c_str());
        return;
    }
    std::atomic<bool> stop{false};
    std::thread serve([&] {
        TxRequest request;
        while (!stop)
            if (encoder.Next(100, &request))
                encoder.Reply(request, encoder.Answer(request));
    });
    int64_t failures = 0;
    for (auto _ : state) {
        MAIN_STREAM_INFO_S info{};
        if (Protocol_client_getstream(client, "5", 1000, &info) != 0 || info.count != 2)
            ++failures;
        benchmark::DoNotOptimize(info);
    }
    stop = true;
    serve.join();
    Protocol_client_deInit(client);
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_StreamGetRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// Figures of the extension links on a test LAN of network namespaces (needs
// root): the box's clients run in this process on threads inside the box's
// namespace; the encoder is this process too, in its own namespace (a
// simulated encoder answering "ip get", and listeners on 7888 and 7890).
//
// 1. KVM: a key event written to the keyboard FIFO until its 16-byte frame
//    arrives at the encoder; median and worst of 1000.
// 2. RS-232 at 115200 baud both ways (11520 bytes a second each way, in
//    10-ms steps) for N seconds (default 60): bytes sent and received each
//    way, bytes lost, and the CPU time of the "UartClient" thread and of the
//    whole process (the pumping threads of this program included).
//
//   soip2_lan_bench [--seconds N]
#include "Protocol/protocol_client.h"
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "peripheral/uart.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/test_lan.h"
#include "tools/pty_link.h"
#include "tools/tx_peer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <linux/input.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Passed as the second argument of MAIN_Soip2Client_Attach; returns 1 on every call.
int32_t always_up()
{
    return 1;
}

// Receive callback for MAIN_UartTcpClient_start; ignores its arguments and returns 0.
int no_receiver(uint8_t*, int32_t, int32_t)
{
    return 0;
}

// CPU seconds of this process's threads named `comm` (all threads: "").
double thread_cpu(const std::string& comm)
{
    double seconds = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return 0;
    // utime and stime in /proc stat are in clock ticks: 250 ticks at 100 ticks a second are 2.5 s.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        // The thread name sits in parentheses and may itself hold spaces or ')', so the last ')'
        // is taken as its end.
        const size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        if (!comm.empty() && line.substr(open + 1, close - open - 1) != comm)
            continue;
        // Skipping past ') ' starts at field 3 of the stat line, so the loop's fields 14 and 15
        // are utime and stime.
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoul(field);
            if (i == 15)
                stime = std::stoul(field);
        }
        seconds += static_cast<double>(utime + stime) / tick;
    }
    closedir(dir);
    return seconds;
}

// User plus system CPU seconds of the whole process, with the seconds and the microseconds summed
// separately.
double process_cpu()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Reads exactly n bytes within timeoutMs in total. Each poll waits only for what is left of the
// deadline, a poll that times out or fails goes back to the deadline check, and EOF or a read
// error gives false at once.
bool read_exact(int fd, uint8_t* buf, size_t n, int timeoutMs)
{
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Writes `rate` bytes a second of a counting pattern in 10-ms steps until
// `stop`; the count written.
uint64_t pump(int fd, int rate, const std::atomic<int>& stop)
{
    // step is the number of bytes per 10 ms: a rate of 11520 gives 115, so 11500 bytes a second go
    // out.
    uint64_t sent = 0;
    const int step = rate / 100;
    // next moves on by a fixed 10 ms each step and sleep_until waits for it, so late wake-ups
    // don't add up to a lower rate.
    auto next = Clock::now();
    std::vector<uint8_t> chunk(static_cast<size_t>(step));
    while (stop.load() == 0) {
        for (int i = 0; i < step; ++i)
            chunk[static_cast<size_t>(i)] = static_cast<uint8_t>(sent + static_cast<uint64_t>(i));
        size_t off = 0;
        while (off < chunk.size()) {
            ssize_t n = send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
            // A pty master is not a socket: send fails with ENOTSOCK there, and write is used
            // instead.
            if (n < 0 && errno == ENOTSOCK)
                n = write(fd, chunk.data() + off, chunk.size() - off);
            if (n <= 0)
                return sent + off;
            off += static_cast<size_t>(n);
        }
        sent += chunk.size();
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
    return sent;
}

// Reads until `stop` and no byte came for a second; counts the bytes and
// those that break the counting pattern.
void drain(int fd, const std::atomic<int>& stop, uint64_t* received, uint64_t* wrong)
{
    uint8_t buf[4096];
    auto quiet = Clock::now();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 100-ms steps so that stop is checked even when no data comes.
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            // Each byte is compared with the low 8 bits of its position among the bytes received.
            // After a lost byte, every later byte counts as wrong until the losses add up to a
            // multiple of 256.
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] != static_cast<uint8_t>(*received + static_cast<uint64_t>(i)))
                    ++*wrong;
            *received += static_cast<uint64_t>(n);
            quiet = Clock::now();
        } else if (stop.load() != 0 && Clock::now() - quiet > std::chrono::seconds(1)) {
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds")
            seconds = atoi(argv[++i]);
    std::string why;
    if (!TestLan::Available(&why)) {
        fprintf(stderr, "soip2_lan_bench: no test LAN: %s\n", why.c_str());
        // 77 is the exit status that automake's test harness treats as skipped.
        return 77;
    }
    TestRunRoot root;
    g_s32DebugMode = 2;
    setenv("RX_IFACE", "eth0", 1);
    TestLan lan;
    const std::string box = lan.AddHost("box", "10.77.0.2/24");
    const std::string tx = lan.AddHost("tx", "10.77.0.5/24");
    if (box.empty() || tx.empty()) {
        fprintf(stderr, "soip2_lan_bench: cannot make the LAN\n");
        return 1;
    }

    // The encoder.
    std::atomic<int> stopSim{0};
    // Holds 0 while the encoder starts, 1 once it listens, and -1 if it could not.
    std::atomic<int> encoderReady{0};
    TcpListener kvmLink, uartLink;
    std::thread encoder([&] {
        // Entering tx first puts the simulator's sockets and both listeners in the encoder's
        // namespace.
        if (!TestLan::Enter(tx))
            return;
        TxSim sim;
        TxConfig config;
        config.id = 5;
        std::string err;
        if (!sim.Open(config, &err) || !kvmLink.Listen("10.77.0.5", 7890, &err) ||
            !uartLink.Listen("10.77.0.5", 7888, &err)) {
            fprintf(stderr, "soip2_lan_bench: encoder: %s\n", err.c_str());
            encoderReady = -1;
            return;
        }
        encoderReady = 1;
        // Answers requests until stopSim is set; Next waits with a timeout of 100, so the flag is
        // seen between waits.
        while (stopSim.load() == 0) {
            TxRequest request;
            if (!sim.Next(100, &request))
                continue;
            const std::string answer = sim.Answer(request);
            if (!answer.empty())
                sim.Reply(request, answer);
        }
    });

    while (encoderReady.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (encoderReady.load() < 0) {
        encoder.join();
        return 1;
    }
    PROTOCOL_CLIENT_S* client = nullptr;
    // Made inside the box's namespace so that its sockets belong to the box.
    lan.RunIn(box, [&] { Protocol_client_init(&client, "eth0", "HEVC7500", "0a0b0c0d0e02", "239.255.255.250", 8002); });
    PROTOCOL_NET_CONF_S conf{1, reinterpret_cast<intptr_t>(client), 8002, "eth0", ""};
    MAIN_Soip2Client_Attach(&conf, always_up);
    g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
    MAIN_StrCopy(g_stConfigAttr.stUsbMatrix.id, "5");
    MAIN_StrCopy(g_stConfigAttr.stSerialMatrix.id, "5");
    g_stConfigAttr.stMisc.usbfixsource = 1;
    g_stConfigAttr.stMisc.serialfixsource = 1;

    // 1. KVM latency.
    mkdir(root.path("/dev/input").c_str(), 0755);
    mkfifo(root.path("/dev/input/event0").c_str(), 0644);
    // Opening a FIFO with O_RDWR does not block waiting for the other end, so the keyboard can be
    // opened before the box reads it.
    int keyboard = open(root.path("/dev/input/event0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    MAIN_UsbNetSend_start();
    lan.RunIn(box, [] { MAIN_KvmTcpClient_start(); });
    // Waits up to 30000 ms for the box's KVM client to connect to port 7890.
    int kvm = kvmLink.Accept(30000);
    if (keyboard < 0 || kvm < 0) {
        fprintf(stderr, "soip2_lan_bench: no KVM link\n");
        return 1;
    }
    std::vector<double> latencies;
    uint8_t frame[16];
    // 1010 keys alternating press and release; the first 10 are dropped, leaving 1000.
    for (int i = 0; i < 1010; ++i) {
        input_event ev{};
        ev.type = EV_KEY;
        ev.code = KEY_A;
        ev.value = i % 2 == 0 ? 1 : 0;
        // t0 is taken before the write, so each latency spans the FIFO, the box's client, the TCP
        // link and the 16-byte read.
        const auto t0 = Clock::now();
        if (write(keyboard, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev) ||
            !read_exact(kvm, frame, sizeof frame, 5000)) {
            fprintf(stderr, "soip2_lan_bench: key %d lost\n", i);
            return 1;
        }
        if (i >= 10) // the first ones open the device
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    // With 1000 sorted values, index 500 is the upper of the two middle ones.
    std::sort(latencies.begin(), latencies.end());
    printf("KVM input->frame over %zu keys: median %.0f us, worst %.0f us\n", latencies.size(),
           latencies[latencies.size() / 2], latencies.back());
    // The KVM client and its sender are stopped before the RS-232 part starts.
    MAIN_Soip2Client_Stop(&g_stKvmClient);
    MAIN_UsbNetSend_Stop();
    close(kvm);
    close(keyboard);

    // 2. RS-232 both ways.
    PtyLink user;
    // user.master() is the end of this pty link that the test itself writes and reads.
    if (!user.Open(root.dir(), "/dev/ttyAMA1", &why)) {
        fprintf(stderr, "soip2_lan_bench: %s\n", why.c_str());
        return 1;
    }
    MAIN_Hal_DefConifg(&g_stHal);
    MAIN_Uart_Init(&g_stUartUser);
    // Started in the box's namespace with the UART's fd, no_receiver and MAIN_Uart_Restart.
    lan.RunIn(box, [] { MAIN_UartTcpClient_start(&g_stUartUser.s32uartFd, no_receiver, MAIN_Uart_Restart); });
    int uart = uartLink.Accept(30000);
    if (uart < 0) {
        fprintf(stderr, "soip2_lan_bench: no RS-232 link\n");
        return 1;
    }
    while (g_bUartLocalRun.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Baselines are taken before the pumping threads start; the figures printed are differences
    // from them.
    const double cpu0 = process_cpu(), client0 = thread_cpu("UartClient");
    std::atomic<int> stop{0};
    uint64_t toEncoder = 0, fromPort = 0, atEncoder = 0, atPort = 0, wrongEncoder = 0, wrongPort = 0;
    const auto t0 = Clock::now();
    // port->encoder runs from the pty master to the link socket and encoder->port the other way,
    // each at 11520 bytes a second and each checked by its own drain.
    std::thread portWriter([&] { toEncoder = pump(user.master(), 11520, stop); });
    std::thread linkWriter([&] { fromPort = pump(uart, 11520, stop); });
    std::thread linkReader([&] { drain(uart, stop, &atEncoder, &wrongEncoder); });
    std::thread portReader([&] { drain(user.master(), stop, &atPort, &wrongPort); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Stops both pumps at their next step; the drains go on until a second passes without data.
    stop = 1;
    portWriter.join();
    linkWriter.join();
    linkReader.join();
    portReader.join();
    // wall includes the drains' quiet second, so the CPU shares below are taken over that longer
    // time.
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = process_cpu() - cpu0, clientCpu = thread_cpu("UartClient") - client0;
    // Lost is sent minus received, clamped at 0 by min so that the unsigned difference can't wrap.
    printf("RS-232 115200 both ways for %d s: port->encoder %llu of %llu bytes (%llu lost, %llu out of order), "
           "encoder->port %llu of %llu bytes (%llu lost, %llu out of order)\n",
           seconds, static_cast<unsigned long long>(atEncoder), static_cast<unsigned long long>(toEncoder),
           static_cast<unsigned long long>(toEncoder - std::min(toEncoder, atEncoder)),
           static_cast<unsigned long long>(wrongEncoder), static_cast<unsigned long long>(atPort),
           static_cast<unsigned long long>(fromPort),
           static_cast<unsigned long long>(fromPort - std::min(fromPort, atPort)),
           static_cast<unsigned long long>(wrongPort));
    // CPU seconds over wall seconds: 6 s over 60 s is 10% of a core.
    printf("CPU: UartClient %.2f%% of a core, whole process (pumps included) %.2f%%\n", 100 * clientCpu / wall,
           100 * cpu / wall);

    // Teardown runs in order: first the UART client and its link, then the UART, then the encoder
    // thread. Last, the client is detached and the protocol client freed.
    MAIN_Soip2Client_Stop(&g_stUartClient);
    close(uart);
    MAIN_Uart_DeInit(&g_stUartUser);
    stopSim = 1;
    encoder.join();
    MAIN_Soip2Client_Attach(nullptr, nullptr);
    Protocol_client_deInit(client);
    return 0;
}

// The extension links' hot paths: the frame reassembler's time per frame
// (16-byte KVM frames through the 128-byte reader, 242-byte IR packets
// through the MCU's 2048-byte reader, in the pieces a socket read brings),
// and the TCP server library's throughput on loopback: 32 MiB in 4096-byte
// messages from one client to the server's callback.
#include "core/main_log.h"
#include "peripheral/soip2_frame.h"
#include "peripheral/tcp_server.h"

#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Builds count frames back to back, each frameLen bytes long. Bytes 0 and 1 are zero, the marker
// goes at offset 2 and frameLen at offset 4 (both through SOIP2_PutLe16), and the rest is filled
// with the low byte of the frame's index.
std::vector<uint8_t> frames(uint16_t marker, size_t frameLen, size_t count)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count; ++i) {
        std::vector<uint8_t> f(frameLen, static_cast<uint8_t>(i));
        f[0] = 0;
        f[1] = 0;
        SOIP2_PutLe16(f.data() + 2, marker);
        SOIP2_PutLe16(f.data() + 4, static_cast<uint32_t>(frameLen));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// The frame callback: user is BM_Reassemble's int64_t counter, and the frame's bytes and length
// are not looked at.
void count_frame(void* user, const uint8_t*, int32_t)
{
    ++*static_cast<int64_t*>(user);
}

void BM_Reassemble(benchmark::State& state, int32_t cap, uint16_t marker, int32_t minLen, size_t frameLen)
{
    const size_t kFrames = 1000;
    const std::vector<uint8_t> bytes = frames(marker, frameLen, kFrames);
    const size_t piece = 2048; // one read of the link loop
    std::vector<uint8_t> buf(static_cast<size_t>(cap));
    SOIP2_REASM_S r{};
    SOIP2_Reasm_Init(&r, buf.data(), cap, marker, minLen);
    // Counted over every iteration and never reset; DoNotOptimize on it at the end keeps the
    // callback's work from being dropped.
    int64_t found = 0;
    for (auto _ : state) {
        // A 2048-byte piece holds exactly 128 whole 16-byte frames, so KVM frames never straddle a
        // piece, while 242-byte frames do: 242000 bytes give 118 full pieces and a last one of 336
        // bytes.
        for (size_t at = 0; at < bytes.size(); at += piece) {
            const size_t n = std::min(piece, bytes.size() - at);
            SOIP2_Reasm_Feed(&r, bytes.data() + at, static_cast<int32_t>(n), count_frame, &found);
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
    state.counters["ns_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kFrames), benchmark::Counter::kIsRate |
                                                                                  benchmark::Counter::kInvert);
    benchmark::DoNotOptimize(found);
}
BENCHMARK_CAPTURE(BM_Reassemble, kvm_16, SOIP2_KVM_REASM_LEN, SOIP2_MARKER_FEFE, SOIP2_FEFE_MIN_LEN, 16);
BENCHMARK_CAPTURE(BM_Reassemble, mcu_ir_242, SOIP2_MCU_REASM_LEN, SOIP2_MARKER_FFFF, SOIP2_FFFF_MIN_LEN, 242);

// Atomic because the server's callback adds to it while the loop below polls it until it reaches
// kTotal.
std::atomic<int64_t> s_bytes{0};
int count_message(int32_t, uint8_t, uint8_t*, int32_t len)
{
    s_bytes += len;
    return 0;
}

// 32 MiB in 4096-byte messages to the server's callback.
void BM_ServerThroughput(benchmark::State& state)
{
    g_s32DebugMode = 2;
    TcpServer_Init();
    TcpServer_RegisterProc(count_message);
    // Port 0 lets the system pick the port; the loop waits until the server reports the one it
    // bound.
    TcpServer_Start(0);
    while (TcpServer_Port() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // 32 MiB is 33554432 bytes, or 8192 messages of 4096 payload bytes.
    const int64_t kTotal = 32 << 20;
    const int32_t kPayload = 4096;
    std::vector<uint8_t> message(static_cast<size_t>(kPayload + TCPSRV_HEAD_LEN), 'm');
    message[0] = TCPSRV_MAGIC;
    message[1] = 1;
    message[2] = 0;
    message[3] = 0x10;
    for (auto _ : state) {
        // Each iteration opens a new connection, so connecting is inside the measured time.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(TcpServer_Port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            state.SkipWithError("connect");
            break;
        }
        // Reset before sending so the wait below counts only this connection's payload.
        s_bytes = 0;
        for (int64_t sent = 0; sent < kTotal; sent += kPayload) {
            size_t off = 0;
            // send may take only part of the message, so this loops until all of it is written;
            // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
            while (off < message.size()) {
                ssize_t n = send(fd, message.data() + off, message.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
        }
        // Waits until the callback has seen all kTotal bytes, so the time covers delivery to the
        // callback, not just the sends.
        while (s_bytes.load() < kTotal)
            std::this_thread::yield();
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
    TcpServer_Stop();
}
// Real time, because the receiving is done on the server's side and not in this thread's CPU time.
BENCHMARK(BM_ServerThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

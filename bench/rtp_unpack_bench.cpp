// RTP -> frame path of a receive sink in memory, on one core: each packet
// goes through the depacketiser and the sink's buffer hooks (start code
// written in front, frame handed to the callback), as on the receive thread.
// Reports packets/s and bytes/s, and the heap allocations made per packet
// in the steady state (counted by interposing malloc), which must be 0.
#include "librtsp/src/rtp/rtp_sink_internal.h"
#include "tests/support/rtp_build.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void* __libc_calloc(size_t, size_t);

namespace {
std::atomic<uint64_t> s_allocs{0};
} // namespace

extern "C" void* malloc(size_t n)
{
    s_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

extern "C" void* realloc(void* p, size_t n)
{
    s_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

extern "C" void* calloc(size_t a, size_t b)
{
    s_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}

namespace {

constexpr size_t kPacket = 1400;

using Packet = std::vector<uint8_t>;

// 1400-byte packets of each kind; fragmented units of 64 packets.
std::vector<Packet> make_packets(int kind)
{
    std::vector<Packet> out;
    const size_t body = kPacket - 12;
    for (uint16_t i = 0; i < 256; i++) {
        Packet payload;
        switch (kind) {
        case 0: // H.264 single NAL units
            payload.assign(body, 0x11);
            payload[0] = 0x41;
            break;
        case 1: { // H.264 FU-A
            payload.assign(body, 0x22);
            payload[0] = 0x7C;
            payload[1] = static_cast<uint8_t>((i % 64 == 0 ? 0x80 : 0) | (i % 64 == 63 ? 0x40 : 0) | 5);
            break;
        }
        case 2: { // H.265 FU
            payload.assign(body, 0x33);
            payload[0] = 0x62;
            payload[1] = 0x01;
            payload[2] = static_cast<uint8_t>((i % 64 == 0 ? 0x80 : 0) | (i % 64 == 63 ? 0x40 : 0) | 19);
            break;
        }
        default: { // AAC, one AU per packet
            payload.assign(body, 0x44);
            size_t au = body - 4;
            payload[0] = 0;
            payload[1] = 0x10;
            payload[2] = static_cast<uint8_t>(au >> 5);
            payload[3] = static_cast<uint8_t>((au & 31) << 3);
            break;
        }
        }
        int pt = kind == 2 ? 98 : kind == 3 ? 97 : 96;
        out.push_back(TestRtpPacket(static_cast<uint16_t>(i + 1), i * 3000u, payload, kind == 3, pt));
    }
    return out;
}

std::atomic<uint64_t> s_frames{0};

void on_video(void*, int, uint8_t, const uint8_t* f, int n, uint64_t)
{
    benchmark::DoNotOptimize(f[n - 1]);
    s_frames.fetch_add(1, std::memory_order_relaxed);
}

void on_audio(void*, int, const uint8_t* f, int n, uint64_t)
{
    benchmark::DoNotOptimize(f[n - 1]);
    s_frames.fetch_add(1, std::memory_order_relaxed);
}

const rtp_sink_callback_t kCallbacks = {on_video, on_audio, nullptr, nullptr, nullptr};

void BM_RtpToFrames(benchmark::State& state, int kind)
{
    std::vector<Packet> packets = make_packets(kind);
    sink_media_t m{};
    bool video = kind != 3;
    int pt = kind == 2 ? 98 : kind == 3 ? 97 : 96;
    if (!sink_media_init(&m, video, pt, &kCallbacks, nullptr)) {
        state.SkipWithError("no depacketiser");
        return;
    }
    // Warm up: the buffers reach their steady size.
    for (const Packet& p : packets)
        sink_media_input(&m, p.data(), static_cast<int>(p.size()));
    uint64_t allocsBefore = s_allocs.load();
    uint16_t seq = 257;
    size_t n = 0;
    for (auto _ : state) {
        for (Packet& p : packets) {
            // H.265 checks the sequence: keep it running.
            p[2] = static_cast<uint8_t>(seq >> 8);
            p[3] = static_cast<uint8_t>(seq++);
            benchmark::DoNotOptimize(sink_media_input(&m, p.data(), static_cast<int>(p.size())));
        }
        n += packets.size();
    }
    uint64_t allocs = s_allocs.load() - allocsBefore;
    state.SetItemsProcessed(static_cast<int64_t>(n));
    state.SetBytesProcessed(static_cast<int64_t>(n * kPacket));
    state.counters["Gbit"] =
        benchmark::Counter(static_cast<double>(n * kPacket * 8) / 1e9, benchmark::Counter::kIsRate);
    state.counters["allocs/packet"] = n ? static_cast<double>(allocs) / static_cast<double>(n) : 0;
    sink_media_release(&m);
}

BENCHMARK_CAPTURE(BM_RtpToFrames, h264_single, 0);
BENCHMARK_CAPTURE(BM_RtpToFrames, h264_fu_a, 1);
BENCHMARK_CAPTURE(BM_RtpToFrames, h265_fu, 2);
BENCHMARK_CAPTURE(BM_RtpToFrames, aac, 3);

} // namespace

BENCHMARK_MAIN();

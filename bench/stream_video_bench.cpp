// The video frame path of the receive thread: from a NAL unit as the live
// session delivers it to the decoder's send call. The stream decoder channel
// does not exist, so that the platform answers at once and what is measured
// is the path itself; its checks (rebuild, parameter-set wait, HDCP marker,
// clock, pause wait, GOP watch) all run. Reported per unit and per byte,
// with the heap allocations made per unit (counted here), while other
// threads hold the output and pre-buffer mutexes throughout: a path that
// waited for either would never finish.
#include "core/main_log.h"
#include "platform/host_root.h"
#include "stream/audio_path.h"
#include "stream/media_ctrl.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream_internal.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<uint64_t> s_allocs{0};

// Holds the mutexes that other threads take around the media platform.
class LockHolder {
  public:
    LockHolder()
    {
        thread_ = std::thread([this] {
            std::lock_guard<MAIN_RankedMutex> output(g_MediaOutputMutex);
            std::lock_guard<MAIN_RankedMutex> list(g_AudioListMutex);
            std::unique_lock<std::mutex> lock(m_);
            held_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return done_; });
        });
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return held_; });
    }
    ~LockHolder()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    bool done_ = false;
    std::thread thread_;
};

void set_up()
{
    static bool s_done = [] {
        char tmpl[] = "/tmp/rx-bench-XXXXXX";
        if (mkdtemp(tmpl))
            HOST_SetRoot(tmpl, nullptr);
        g_s32DebugMode = 2; // no log output
        MAIN_Media_DefConfig(&g_stMediaAttr);
        g_stMediaAttr.stVdecAttr.enType = MEDIA_VDEC_H264;
        return true;
    }();
    (void)s_done;
    g_bWaitSpsVps = 0;
    g_bPtsReset = 0;
}

std::string unit(uint8_t header, size_t size)
{
    std::string u(size, '\x5A');
    u[0] = u[1] = u[2] = 0;
    u[3] = 1;
    u[4] = static_cast<char>(header);
    return u;
}

RTSP_VIDEO_FRAME_S frame(std::string& u, uint32_t type, uint64_t pts)
{
    RTSP_VIDEO_FRAME_S f{};
    f.pu8Data = reinterpret_cast<uint8_t*>(u.data());
    f.u32Len = static_cast<uint32_t>(u.size());
    f.u64Pts = pts;
    f.u32PayloadType = 96;
    f.enNaluType = type;
    return f;
}

void run(benchmark::State& state, std::vector<RTSP_VIDEO_FRAME_S>& units, size_t bytes)
{
    LockHolder held;
    uint64_t pts = 0;
    uint64_t allocs = s_allocs.load();
    for (auto _ : state) {
        for (RTSP_VIDEO_FRAME_S& f : units) {
            f.u64Pts = pts;
            MAIN_Rtspclient_onVideoStream(&g_stRtspCallback, &f);
        }
        pts += 40;
    }
    int64_t n = state.iterations() * static_cast<int64_t>(units.size());
    state.SetItemsProcessed(n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.counters["allocs_per_unit"] =
        benchmark::Counter(static_cast<double>(s_allocs.load() - allocs) / static_cast<double>(n));
}

// Predicted frames of one size: the common unit of a stream.
void BM_VideoPredictedUnit(benchmark::State& state)
{
    set_up();
    std::string u = unit(0x41, static_cast<size_t>(state.range(0)));
    std::vector<RTSP_VIDEO_FRAME_S> units = {frame(u, 1, 0)};
    run(state, units, u.size());
}
BENCHMARK(BM_VideoPredictedUnit)->Arg(64)->Arg(1400)->Arg(16384)->Arg(262144);

// A whole GOP as an encoder sends it: parameter sets, an SEI, a key frame
// and 29 predicted frames; the decoder's queue is asked at the key frame and
// at the end of the GOP.
void BM_VideoGop(benchmark::State& state)
{
    set_up();
    std::vector<std::string> bytes = {unit(0x67, 30), unit(0x68, 8), unit(0x06, 40), unit(0x65, 60000)};
    for (int i = 0; i < 29; ++i)
        bytes.push_back(unit(0x41, 6000));
    std::vector<RTSP_VIDEO_FRAME_S> units;
    size_t total = 0;
    for (std::string& b : bytes) {
        uint32_t type = static_cast<uint8_t>(b[4]) & 0x1F;
        units.push_back(frame(b, type, 0));
        total += b.size();
    }
    run(state, units, total);
}
BENCHMARK(BM_VideoGop);

} // namespace

// Every heap allocation of the process is counted. The replacements pair
// malloc with free, which gcc cannot see through where it inlines them. A
// sanitizer brings its own operator new, so a sanitized build counts nothing
// (its figures are no measurement anyway).
#if !defined(RX_SANITIZED)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size)
{
    s_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
#endif

BENCHMARK_MAIN();

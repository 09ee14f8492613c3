// What the media platform stand-in costs the receive path: a 1920 x 1080
// H.264 stream (made once by ffmpeg) sent unit by unit into decoder channel
// 0 and decoded on the channel's thread, with libavcodec on one core or with
// decoder threads of its own; and the same through the display path (group
// 0 scaling to a 1080p output). Reported as decoded frames per second.
#include "Media/hi_media.h"
#include "core/main_log.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "platform/media/mpi.h"
#include "tests/support/media_support.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFrames = 60;

// The stream's NAL units, made once in a temporary run root.
const std::vector<std::string>& units()
{
    static std::vector<std::string> s_units = [] {
        char tmpl[] = "/tmp/rx-bench-XXXXXX";
        std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        HOST_SetRoot(dir.c_str(), nullptr);
        std::string path = dir + "/bench.h264";
        std::vector<std::string> out;
        // Run with an argument vector, never through a shell.
        if (!RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-frames:v", std::to_string(kFrames),
                        "-c:v", "libx264", "-preset", "veryfast", "-bf", "0", "-g", "30", "-f", "h264", path}))
            return out;
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        out = SplitAnnexB(ss.str());
        std::remove(path.c_str());
        return out;
    }();
    return s_units;
}

void decode(benchmark::State& state, bool bDisplay)
{
    const std::vector<std::string>& nal = units();
    if (nal.empty()) {
        state.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    g_s32DebugMode = 2; // no log output
    HOST_Media_SetDecodeThreads(static_cast<int>(state.range(0)));
    const MEDIA_VB_TABLE_S common{2, {{4608000, 1}, {115200, 1}}};
    const MEDIA_VB_TABLE_S vdec{2, {{3516672, 8}, {153600, 4}}};
    HI_Media_Init(&common);
    HI_Media_vdecInit(&vdec);
    const MEDIA_VDEC_ATTR_S attr{MEDIA_VDEC_H264, 1920, 1200};
    HI_Media_Vdec_CreateChn(0, &attr);
    if (bDisplay) {
        const MEDIA_VPSS_ATTR_S grp{1920, 1920, 0};
        HI_Media_Vpss_Start(0, 1, &grp);
        const MEDIA_VO_ATTR_S out{0, 12, 48000, 1};
        HI_Media_Vo_Start(0, &out);
        HI_Media_VO_BindVpss(0, 0, 0, 0);
        HI_Media_Vdec_BindVpss(0, 0);
    }
    int64_t frames = 0;
    for (auto _ : state) {
        HI_Media_Vdec_ResetChn(0);
        for (const std::string& u : nal) {
            // Waiting for room: the measure is the decoder, not dropped units.
            const MPI_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>(u.data()), static_cast<uint32_t>(u.size()), 0,
                                        0, 0};
            HI_MPI_VDEC_SendStream(0, &pkt, -1);
        }
        const MPI_VDEC_STREAM_S end{nullptr, 0, 0, 0, 1};
        HI_MPI_VDEC_SendStream(0, &end, -1);
        while (HOST_Media_VdecState(0).stStatus.u32DecodedFrames < static_cast<uint32_t>(kFrames))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        frames += kFrames;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    HOST_Media_Reset();
}

void BM_DecodeH264_1080p(benchmark::State& state)
{
    decode(state, false);
}

void BM_DecodeAndDisplayH264_1080p(benchmark::State& state)
{
    decode(state, true);
}

} // namespace

BENCHMARK(BM_DecodeH264_1080p)->ArgName("threads")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeAndDisplayH264_1080p)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();

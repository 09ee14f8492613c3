// The web bridge: one command's round trip through the named pipes as the
// front end sees it ("get user", "get network"), and the data procedure alone
// for each class of command (a read, a refused word, a setter that arms the
// save, a log-in with its password check, a PVT frame). The log-in's figure
// is the stored form's key stretching, on purpose.
#include "config/config_password.h"
#include "config/main_config.h"
#include "core/main_log.h"
#include "system/network.h"
#include "web/web_bridge.h"
#include "tests/support/run_root.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

// The box's state every benchmark starts from, on a run root of its own.
class WebBox {
  public:
    WebBox()
    {
        g_s32DebugMode = -1;
        MAIN_CONFIG_TestUseManualTimer();
        MAIN_CONFIG_Init("02:00:00:00:12:34", 2);
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        strcpy(g_stNetServer.azEth, "eth0");
        strcpy(g_stNetServer.azMac, "02:00:00:00:12:34");
        MAIN_Net_SetAddr("192.168.1.10", "255.255.255.0", "192.168.1.1");
        g_stNetServer.stWeb.s32HttpPort = 80;
        strcpy(g_azWebUser, "admin");
        Config_hashPassword("admin", g_azWebPassword, sizeof g_azWebPassword);
    }
    ~WebBox() { MAIN_CONFIG_Deinit(); }
    WebBox(const WebBox&) = delete;
    WebBox& operator=(const WebBox&) = delete;
    const TestRunRoot& root() const { return root_; }

  private:
    TestRunRoot root_;
};

void BM_DataProc(benchmark::State& state, const char* pszRequest)
{
    WebBox box;
    char reply[WEB_REPLY_SIZE];
    const int len = static_cast<int>(strlen(pszRequest));
    for (auto _ : state) {
        MAIN_Webserver_DataProc(WEB_ENTRY_JSON, pszRequest, len, reply);
        benchmark::DoNotOptimize(reply);
        // The armed save is let run now and then, as the timer would.
        if (MAIN_CONFIG_SavePending() != 0) {
            state.PauseTiming();
            MAIN_CONFIG_TestAdvanceMs(2000);
            state.ResumeTiming();
        }
    }
}
BENCHMARK_CAPTURE(BM_DataProc, read_get_user, R"({"comhead":"get user"})");
BENCHMARK_CAPTURE(BM_DataProc, read_get_network, R"({"comhead":"get network"})");
BENCHMARK_CAPTURE(BM_DataProc, refused_word, R"({"comhead":"no such word"})");
BENCHMARK_CAPTURE(BM_DataProc, setter_set_video_csc,
                  R"({"comhead":"set video CSC","Luma":40,"Contrast":50,"Hue":50,"Saturation":50})");
BENCHMARK_CAPTURE(BM_DataProc, login, R"({"comhead":"login","user":"YWRtaW4=","password":"YWRtaW4="})");

void BM_PvtFrame(benchmark::State& state)
{
    WebBox box;
    uint8_t frame[18] = {'P', 'V', 'T', 0xD0, 5};
    unsigned sum = 0;
    for (int i = 0; i < 17; ++i)
        sum += frame[i];
    frame[17] = static_cast<uint8_t>(sum);
    char reply[WEB_REPLY_SIZE];
    for (auto _ : state) {
        MAIN_Webserver_DataProc(WEB_ENTRY_PVT, reinterpret_cast<const char*>(frame), 18, reply);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_PvtFrame);

// Request written, reply read, through "Pipe_Thread".
void BM_PipeRoundTrip(benchmark::State& state, const char* pszRequest)
{
    WebBox box;
    MAIN_Pipe_Start();
    int req = -1;
    for (int i = 0; i < 1000 && req < 0; ++i) {
        req = open(box.root().path("/mnt/mtd/fifoc2s").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (req < 0)
            usleep(1000);
    }
    const int ans = open(box.root().path("/mnt/mtd/fifos2c").c_str(), O_RDONLY | O_CLOEXEC);
    const size_t len = strlen(pszRequest);
    char buf[4096];
    for (auto _ : state) {
        if (req < 0 || ans < 0 || write(req, pszRequest, len) != static_cast<ssize_t>(len) ||
            read(ans, buf, sizeof buf) <= 0) {
            state.SkipWithError("the pipes did not answer");
            break;
        }
    }
    close(req);
    close(ans);
    MAIN_Pipe_Stop();
}
BENCHMARK_CAPTURE(BM_PipeRoundTrip, get_user, R"({"comhead":"get user"})")->UseRealTime();
BENCHMARK_CAPTURE(BM_PipeRoundTrip, get_network, R"({"comhead":"get network"})")->UseRealTime();

} // namespace

BENCHMARK_MAIN();

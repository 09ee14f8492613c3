// The front panel's and the RS-232 port's hot paths: the line assembly and
// parser per command line (answered to a pipe, acted on by hooks that do
// nothing), and an IR remote key from its record in the receiver's FIFO to
// the display frame at a simulated MCU (median of 100 presses).
#include "config/main_config.h"
#include "core/main_log.h"
#include "peripheral/ir_remote.h"
#include "peripheral/lcd.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/rs232_cmd.h"
#include "peripheral/uart.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"
#include "tests/support/run_root.h"
#include "tools/mcu_sim.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

MAIN_PANEL_HOOKS_S idle_hooks()
{
    MAIN_PANEL_HOOKS_S h{};
    h.pfnSetLocalRxTxId = [](int32_t, int32_t) { return 0; };
    h.pfnSetRxScale = [](int32_t, int32_t) { return 0; };
    h.pfnGetMac = [](char* out, int size) { return snprintf(out, static_cast<size_t>(size), "02:00:00:00:00:01"), 0; };
    h.pfnStoreMac = [](const char*) { return static_cast<int>(MAIN_PANEL_MAC_STORED); };
    return h;
}
const MAIN_PANEL_HOOKS_S s_idle = idle_hooks();

// A pipe whose far end is drained as the replies come.
struct Sink {
    int fds[2] = {-1, -1};
    Sink()
    {
        if (pipe2(fds, O_NONBLOCK) != 0)
            abort();
    }
    ~Sink()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void drain()
    {
        char buf[4096];
        while (read(fds[0], buf, sizeof buf) > 0) {
        }
    }
};

void BM_Rs232Line(benchmark::State& state, const char* line)
{
    g_s32DebugMode = -1;
    MAIN_Panel_SetHooks(&s_idle);
    MAIN_Uart_CmdDiscard();
    Sink sink;
    std::string bytes = std::string(line) + "\r";
    for (auto _ : state) {
        MAIN_Uart_CmdRecv(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int32_t>(bytes.size()),
                          sink.fds[1]);
        sink.drain();
    }
    state.SetItemsProcessed(state.iterations());
    MAIN_Panel_SetHooks(nullptr);
}
BENCHMARK_CAPTURE(BM_Rs232Line, get_mac, "GET MAC");
BENCHMARK_CAPTURE(BM_Rs232Line, switch, "SET DEC 1 SWITCH 5 ALL");
BENCHMARK_CAPTURE(BM_Rs232Line, resolution, "set dec 12 output resolution 19");
BENCHMARK_CAPTURE(BM_Rs232Line, set_mac, "SET MAC aa-bb-cc-dd-ee-0f");
BENCHMARK_CAPTURE(BM_Rs232Line, unknown, "HELLO THERE");

// A key record of the IR receiver: high word 0, code, state.
std::string ir_record(uint32_t code, uint32_t state)
{
    std::string r(12, '\0');
    for (int i = 0; i < 4; ++i) {
        r[4 + i] = static_cast<char>(code >> (8 * i));
        r[8 + i] = static_cast<char>(state >> (8 * i));
    }
    return r;
}

// The box side: a run root, the MCU on its UART, the receiver thread. The
// key's action selects nothing (no hooks): the path measured is receiver,
// display text, MCU send and the MCU's read.
struct IrBox {
    TestRunRoot root;
    McuSim mcu;
    int fifo = -1;
    bool ok = false;
    IrBox()
    {
        g_s32DebugMode = -1;
        std::string why;
        if (HOST_PanelMake() != 0 || MAIN_CONFIG_Init("02:00:00:00:00:01", 0) != 0 ||
            MAIN_CONFIG_Recv(&g_stConfigAttr) != 0 || !mcu.Start(root.dir(), &why))
            return;
        MAIN_Hal_DefConifg(&g_stHal);
        if (MAIN_Uart_Init(&g_stUartMcu) != 0)
            return;
        HISI_IR_Attach([](int32_t s32Key) {
            char text[16];
            snprintf(text, sizeof text, "%03d", s32Key);
            return MAIN_Display_TextOnly(text, 0);
        });
        if (HISI_IR_Start() != 0)
            return;
        for (int i = 0; i < 500 && HOST_ReadRecord("ir").empty(); ++i)
            usleep(10000);
        fifo = open(root.path("/dev/Hi_IR").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ok = fifo >= 0;
    }
    ~IrBox()
    {
        HISI_IR_Stop();
        if (fifo >= 0)
            close(fifo);
        MAIN_Uart_DeInit(&g_stUartMcu);
        MAIN_CONFIG_Deinit();
    }
};

void BM_IrKeyToDisplayFrame(benchmark::State& state)
{
    static IrBox box;
    if (!box.ok) {
        state.SkipWithError("no IR box");
        return;
    }
    int key = 0;
    for (auto _ : state) {
        const uint32_t code = g_IrKeyTable[static_cast<size_t>(key++ % IR_KEY_COUNT)].u32Code;
        const size_t before = box.mcu.Frames("display").size();
        std::string bytes = ir_record(code, 1) + ir_record(code, 0);
        auto start = std::chrono::steady_clock::now();
        if (write(box.fifo, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            !box.mcu.WaitFrames(before + 1, 5000, "display")) {
            state.SkipWithError("no display frame");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}
BENCHMARK(BM_IrKeyToDisplayFrame)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(100)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

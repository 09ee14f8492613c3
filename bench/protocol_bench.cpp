// The per-request cost of the control protocol: one received datagram
// decoded, dispatched to its handler with the application callbacks, and the
// reply printed and encoded, as the server thread does it.
#include "Protocol/base64.h"
#include "Protocol/protocol_dispatch.h"
#include "config/config_attr.h"
#include "control/app_callbacks.h"
#include "core/main_log.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <string>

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
    g_s32DebugMode = 2;  // no log output inside the loop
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

void BM_NotAddressed(benchmark::State& state)
{
    one_request(state, R"({"request":{"cmd":"config get osd","hostid":"ctl","seq":1,"device":[{"id":"All_TX"}]}})");
}
BENCHMARK(BM_NotAddressed);

} // namespace

BENCHMARK_MAIN();

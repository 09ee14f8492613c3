// The per-request cost of the control protocol: one received datagram
// decoded, dispatched to its handler with the application callbacks, and the
// reply printed and encoded, as the server thread does it; the same request
// through the server's socket on loopback, answered by its thread and read by
// a controller; and the round trip of a waiting query over loopback: the
// client's request to the group, a simulated encoder's answer, the client's
// receive thread handing it to the waiter and the waiter reading it.
#include "Protocol/base64.h"
#include "Protocol/protocol_client.h"
#include "Protocol/protocol_dispatch.h"
#include "Protocol/protocol_server.h"
#include "config/config_attr.h"
#include "control/app_callbacks.h"
#include "core/main_log.h"
#include "tools/ctl_peer.h"
#include "tools/tx_peer.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <thread>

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

// A controller's "config get osd" to the running server and its answer, one
// at a time over loopback: the socket calls and thread wake-ups included.
void BM_ConfigGetOsdRoundTrip(benchmark::State& state)
{
    g_s32DebugMode = 2;
    strcpy(g_stConfigAttr.stDevAttr.deviceid, "0011223344aa");
    const uint16_t port = CtlFreePortPair();
    PROTOCOL_SERVER_S* server = nullptr;
    CtlPeer controller;
    std::string why;
    if (port == 0 || protocol_server_init(&server, "eth0", "239.255.255.250", port) != 0) {
        state.SkipWithError("no server socket");
        return;
    }
    PROTOCOL_SERVER_CALLBACK_S table{};
    MAIN_Protocolserver_Callbacks(&table);
    protocol_server_attach(server, table);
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

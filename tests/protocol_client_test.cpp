// The control-protocol client: its answer parsers on their own, then the
// client on a test LAN (a box and an encoder namespace) against the simulated
// encoder, as the tx_sim program and, where a test must steer the answers,
// in this process. LAN tests are skipped where namespaces cannot be made.
#include "Protocol/protocol_client.h"
#include "control/protocol_start.h"
#include "core/main_log.h"
#include "stream/stream.h"
#include "stream/stream_client.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/test_lan.h"
#include "tools/tx_peer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

namespace {

// Passed with port 8002 to Protocol_client_init, and copied into each PROTOCOL_NET_CONF_S block
// below.
const char kGroup[] = "239.255.255.250";
const char kHostId[] = "0a0b0c0d0e02"; // the box
const char kTxId[] = "0a0b0c0d0e05";   // the encoder, TX id 5
// The encoder host's address on the test LAN, which is also the host part of the simulated URLs.
const char kTxIp[] = "10.77.0.5";

// An answer to "stream get" with the given elements.
std::string stream_answer(const std::string& elements, const std::string& deviceid = "\"0a0b0c0d0e05\"")
{
    // deviceid is spliced in as raw JSON, so a case can pass a number or an over-long string. The
    // hostid is this box's, and seq is 1.
    return R"({"ack":{"cmd":"stream get","status":"success","hostid":"0a0b0c0d0e02","deviceid":)" + deviceid +
           R"(,"seq":1,"ctrl":0},"stream":[)" + elements + "]}";
}

// One stream element: the members of a full one, with `changes` replacing
// values (raw JSON) or, where the value is empty, leaving the member out.
std::string element(const std::map<std::string, std::string>& changes = {})
{
    // The values are raw JSON, so a quoted "1920" and a bare 1920 reach the parser as different
    // types.
    const std::pair<const char*, const char*> full[] = {
        {"id", "5"},
        {"status", "\"true\""},
        {"width", "\"1920\""},
        {"height", "\"1080\""},
        {"vsync", "\"12\""},
        {"async", "\"48000\""},
        {"url", "\"rtsp://10.77.0.5/1\""},
        {"hdcp", "1"},
        {"alias", "\"Lobby\""},
    };
    std::string out;
    // Members come out in this order, and a key in changes that is not listed here is ignored. For
    // example, element({{"hdcp", ""}}) gives every member except hdcp.
    for (const auto& [key, value] : full) {
        auto change = changes.find(key);
        std::string v = change == changes.end() ? value : change->second;
        if (v.empty())
            continue;
        // The first member opens the object with {" and each later member adds ," before its key.
        out += (out.empty() ? "{\"" : ",\"") + std::string(key) + "\":" + v;
    }
    return out + "}";
}

class Parse : public ::testing::Test {
  protected:
    // Turns on the main log, which log() reads back from the run root.
    void SetUp() override { g_s32DebugMode = 1; }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }
    TestRunRoot root;
};

} // namespace

TEST_F(Parse, StreamAnswerFillsOneEntryPerElement)
{
    MAIN_STREAM_INFO_S info{};
    info.stream[1].hdcp = 2; // the second element has none: kept
    // The first element shows lenient numbers but a strict status: "1920x1080" still reads as
    // width 1920, while "TRUE" does not count as true. The second element has a boolean id, a
    // non-numeric width, no hdcp, a 127-character URL (the longest kept) and no alias.
    std::string text = stream_answer(element({{"width", "\"1920x1080\""}, {"status", "\"TRUE\""}}) + "," +
                                     element({{"id", "true"},
                                              {"width", "\"abc\""},
                                              {"status", "\"true\""},
                                              {"hdcp", ""},
                                              {"url", "\"" + std::string(127, 'u') + "\""},
                                              {"alias", ""}}));
    testing::internal::CaptureStdout();
    ASSERT_EQ(reponse_streaminfo_parse(text.c_str(), &info), 0);
    // The missing alias prints one line to stdout but does not fail the parse.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "get status err!\n") << "the missing alias";
    EXPECT_EQ(info.count, 2);
    EXPECT_EQ(info.id, 1) << "the last element's id";
    EXPECT_STREQ(info.deviceid, kTxId);
    EXPECT_EQ(info.stream[0].valid, 0) << "only \"true\" exactly";
    EXPECT_EQ(info.stream[0].width, 1920);
    EXPECT_EQ(info.stream[0].height, 1080);
    EXPECT_EQ(info.stream[0].vsync, 12);
    EXPECT_EQ(info.stream[0].async, 48000);
    EXPECT_STREQ(info.stream[0].url, "rtsp://10.77.0.5/1");
    EXPECT_EQ(info.stream[0].hdcp, 1);
    EXPECT_STREQ(info.stream[0].alias, "Lobby");
    EXPECT_EQ(info.stream[1].valid, 1);
    // The width "abc" reads as 0.
    EXPECT_EQ(info.stream[1].width, 0);
    EXPECT_EQ(info.stream[1].hdcp, 2);
    EXPECT_EQ(strlen(info.stream[1].url), 127u);
    EXPECT_STREQ(info.stream[1].alias, "");

    // An empty stream array succeeds with a count of 0.
    MAIN_STREAM_INFO_S empty{};
    ASSERT_EQ(reponse_streaminfo_parse(stream_answer("").c_str(), &empty), 0);
    EXPECT_EQ(empty.count, 0);
}

TEST_F(Parse, MoreThanSixteenStreamsKeepTheFirstSixteen)
{
    std::string elements;
    // Eighteen elements with ids 0 to 17, each with a URL ending in its id.
    for (int i = 0; i < 18; ++i)
        elements +=
            (i ? "," : "") + element({{"id", std::to_string(i)}, {"url", "\"rtsp://e/" + std::to_string(i) + "\""}});
    MAIN_STREAM_INFO_S info{};
    ASSERT_EQ(reponse_streaminfo_parse(stream_answer(elements).c_str(), &info), 0);
    // The count stops at 16 and id is the sixteenth element's, so elements 16 and 17 are never
    // read.
    EXPECT_EQ(info.count, 16);
    EXPECT_EQ(info.id, 15);
    EXPECT_STREQ(info.stream[15].url, "rtsp://e/15");
}

TEST_F(Parse, AStreamAnswerMissingAPartFails)
{
    // Each of these is refused rather than cut or converted: a 32-character deviceid, a numeric
    // deviceid, an id in quotes, a bare-number width and a URL of 17 + 111 = 128 characters. An
    // element that is itself an array fails on its id.
    struct Case {
        std::string text;
        const char* line;
    } cases[] = {
        {"not json", "]: cJSON_Parse err!\n"},
        {R"({"stream":[]})", "]: get ack err!\n"},
        {R"({"ack":{"cmd":"stream get"},"stream":[]})", "]: get deviceid err!\n"},
        {stream_answer("", "\"" + std::string(32, 'a') + "\""), "]: get deviceid err!\n"},
        {stream_answer("", "5"), "]: get deviceid err!\n"},
        {R"({"ack":{"deviceid":"x"},"stream":{}})", "]: get stream err!\n"},
        {stream_answer(element({{"id", "\"5\""}})), "]: get id err!\n"},
        {stream_answer(element({{"status", ""}})), "]: get status err!\n"},
        {stream_answer(element({{"width", "1920"}})), "]: get status err!\n"},
        {stream_answer(element({{"height", ""}})), "]: get status err!\n"},
        {stream_answer(element({{"vsync", ""}})), "]: get vsync err!\n"},
        {stream_answer(element({{"async", ""}})), "]: get async err!\n"},
        {stream_answer(element({{"url", ""}})), "]: get status err!\n"},
        {stream_answer(element({{"url", "\"rtsp://10.77.0.5/" + std::string(111, 'u') + "\""}})),
         "]: url of 128 characters, longer than 127: refused\n"},
        {stream_answer("[]"), "]: get id err!\n"},
    };
    for (const Case& c : cases) {
        MAIN_STREAM_INFO_S info{};
        // Each case must fail and add its own line. Searching from the log's earlier size keeps an
        // older case's line from matching.
        const size_t before = log().size();
        EXPECT_EQ(reponse_streaminfo_parse(c.text.c_str(), &info), -1) << c.text;
        EXPECT_NE(log().find(c.line, before), std::string::npos) << c.text;
    }
    // What was read before the failure stays.
    MAIN_STREAM_INFO_S info{};
    // The second element lacks a width. A count of 2 shows that the failing element was counted
    // before it failed.
    ASSERT_EQ(reponse_streaminfo_parse(stream_answer(element() + "," + element({{"width", ""}})).c_str(), &info), -1);
    EXPECT_EQ(info.count, 2);
    EXPECT_STREQ(info.deviceid, kTxId);
    EXPECT_STREQ(info.stream[0].url, "rtsp://10.77.0.5/1");
}

TEST_F(Parse, AckHeadsAndAddressAnswers)
{
    PROTOCOL_ACK_HEAD_S ack{};
    // Upper- and mixed-case keys (ACK, CMD, Status) are accepted, and a fractional seq of 7.9 is
    // read as 7.
    ASSERT_EQ(Protocol_client_ackHeadParse(
                  &ack, R"({"ACK":{"CMD":"ip get","Status":"success","hostid":"h","deviceid":"d","seq":7.9}})"),
              0);
    EXPECT_STREQ(ack.cmd, "ip get");
    EXPECT_STREQ(ack.status, "success");
    EXPECT_EQ(ack.seq, 7);
    ack = {};
    ASSERT_EQ(Protocol_client_ackHeadParse(&ack, R"({"ack":{"cmd":"c","status":"s","hostid":"h","deviceid":"d"}})"), 0);
    EXPECT_EQ(ack.seq, 0) << "no seq";
    // Refused: no deviceid, a numeric hostid, an ack that is an array, and text that does not
    // parse.
    for (const char* bad : {R"({"ack":{"cmd":"c","status":"s","hostid":"h"}})",
                            R"({"ack":{"cmd":"c","status":"s","hostid":5,"deviceid":"d"}})", R"({"ack":[]})", "{"}) {
        ack = {};
        EXPECT_EQ(Protocol_client_ackHeadParse(&ack, bad), -1) << bad;
    }

    char ip[32] = {0};
    int32_t id = -1;
    // An empty ack object is enough. A boolean true id reads as 1, and the key IP matches in upper
    // case.
    ASSERT_EQ(reponse_ipinfo_parse(R"({"ack":{},"id":true,"IP":"10.77.0.5"})", ip, &id), 0);
    EXPECT_EQ(id, 1);
    EXPECT_STREQ(ip, "10.77.0.5");
    // An id given as a string is refused.
    EXPECT_EQ(reponse_ipinfo_parse(R"({"id":"5","ip":"10.77.0.5"})", ip, &id), -1);
    EXPECT_NE(log().find("]: reponse_ipinfo_parse: get id err!\n"), std::string::npos);
    // 32 characters plus the terminator exceed the 32-byte ip buffer, which holds at most 31.
    const std::string longIp = R"({"id":5,"ip":")" + std::string(32, '1') + "\"}";
    EXPECT_EQ(reponse_ipinfo_parse(longIp.c_str(), ip, &id), -1) << "refused, never cut";
    EXPECT_NE(log().find("]: reponse_ipinfo_parse: get ip err!\n"), std::string::npos);
}

TEST_F(Parse, NoClientNoRequest)
{
    // A block whose client failed to start: the interface has no address.
    PROTOCOL_NET_CONF_S block{0, -1, 8002, "rxnoif0", "239.255.255.250"};
    // MAIN_Protocolclient_Init logs the failing result, -1, in hexadecimal and leaves bInit at 0
    // and the handle at -1.
    EXPECT_EQ(MAIN_Protocolclient_Init(&block), -1);
    EXPECT_NE(log().find("]: Protocol_client_init failed with 0xffffffff!\n"), std::string::npos);
    EXPECT_EQ(block.bInit, 0);
    EXPECT_EQ(block.handle, -1);

    // Callers pass the block's handle without looking at bInit.
    auto* handle = reinterpret_cast<PROTOCOL_CLIENT_S*>(block.handle);
    MAIN_STREAM_INFO_S info{};
    char ip[32] = {0};
    int32_t id = 0;
    const uint8_t data[] = {1, 2};
    // A handle of -1 turned into a pointer and a null pointer alike make every sender and getter
    // here return -1.
    for (PROTOCOL_CLIENT_S* client : {handle, static_cast<PROTOCOL_CLIENT_S*>(nullptr)}) {
        EXPECT_EQ(Protocol_client_setMatrixV2(client, 1, 2), -1);
        EXPECT_EQ(Protocol_client_setRxId(client, 1, 2), -1);
        EXPECT_EQ(Protocol_client_getIframe(client, "5"), -1);
        EXPECT_EQ(Protocol_client_sendSerialData(client, "5", data, 2), -1);
        EXPECT_EQ(Protocol_client_getstream(client, "5", 100, &info), -1);
        EXPECT_EQ(Protocol_client_getIp(client, "5", 100, ip, &id), -1);
    }
    // The stream playback's wrappers send nothing and report no failure.
    MAIN_STREAM_REQ_S req{1, "5"};
    EXPECT_EQ(MAIN_Request_IFrame(&block, &req), 0);
    EXPECT_EQ(MAIN_Send_IrData(&block, &req, data, 2), 0);
    // Six set bytes and fourteen zeros make 20 bytes, of which the log shows 16.
    const uint8_t serial[20] = {'A', 'T', 0, 0xff, '\r', '\n'};
    EXPECT_EQ(MAIN_Protocolclient_SendUartData(&block, &req, serial, sizeof serial), 0);
    EXPECT_NE(log().find("]: send uart data 20 bytes: 41 54 00 ff 0d 0a 00 00 00 00 00 00 00 00 00 00\n"),
              std::string::npos)
        << "logged first, in hexadecimal, at most 16 bytes";
    // DeInit of a block that never started returns 0.
    EXPECT_EQ(MAIN_Protocolclient_DeInit(&block), 0);
}

namespace {

class ClientLan : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        if (!TestLan::Available(&why))
            GTEST_SKIP() << "no test LAN: " << why;
        g_s32DebugMode = 1;
        // The source senders take the box's address from the interface named by RX_IFACE.
        // WhatSendersRefuse points it at an interface with no address.
        setenv("RX_IFACE", "eth0", 1);
        lan = std::make_unique<TestLan>();
        box = lan->AddHost("box", "10.77.0.2/24");
        tx = lan->AddHost("tx", std::string(kTxIp) + "/24");
        ASSERT_FALSE(box.empty());
        ASSERT_FALSE(tx.empty());
        // The client is made inside the box's namespace so that it works on the box's side of the
        // LAN.
        in_box([&] { ASSERT_EQ(Protocol_client_init(&client, "eth0", "HEVC7500", kHostId, kGroup, 8002), 0); });
        ASSERT_NE(client, nullptr);
    }
    void TearDown() override
    {
        // The client goes first, then the simulator, and the LAN last.
        if (client != nullptr) {
            EXPECT_EQ(Protocol_client_deInit(client), 0);
        }
        sim.Stop();
        lan.reset();
    }
    // Fails the test if RunIn could not run fn in the box's namespace.
    void in_box(const std::function<void()>& fn) { ASSERT_TRUE(lan->RunIn(box, fn)); }

    // The tx_sim program in the encoder's namespace, recording its requests.
    void start_sim(const std::vector<std::string>& urls)
    {
        // ExecPrefix starts the program in the encoder's namespace. tx_sim gets TX id 5, the
        // encoder's deviceid, alias Lobby and a record file, followed by the URLs it offers.
        std::vector<std::string> argv = lan->ExecPrefix(tx);
        for (const std::string& a : {std::string(RX_BINARY_DIR "/tx_sim"), std::string("--id"), std::string("5"),
                                     std::string("--deviceid"), std::string(kTxId), std::string("--alias"),
                                     std::string("Lobby"), std::string("--record"), root.path("/tx.jsonl")})
            argv.push_back(a);
        argv.insert(argv.end(), urls.begin(), urls.end());
        ASSERT_TRUE(sim.Start(argv, root.path("/tx.txt")));
        // Waits up to 30 s for tx_sim's ready line in its output file, and prints that file if the
        // line never comes.
        ASSERT_TRUE(WaitFor([&] { return root.read("/tx.txt").find("tx_sim: ready") != std::string::npos; }, 30000))
            << root.read("/tx.txt");
    }
    // The requests tx_sim took, once there are `n`.
    std::vector<std::string> records(size_t n)
    {
        std::vector<std::string> lines;
        // Polls for up to 10 s. After a timeout it still returns what it has, so a size check
        // shows too few or too many lines.
        WaitFor(
            [&] {
                lines.clear();
                std::istringstream in(root.read("/tx.jsonl"));
                for (std::string line; std::getline(in, line);)
                    lines.push_back(line);
                return lines.size() >= n;
            },
            10000);
        return lines;
    }
    // A simulated encoder in this process, for answers a test steers.
    void open_encoder(TxSim& encoder)
    {
        // Opened inside the encoder's namespace so that it answers from the encoder's side. Its
        // one URL ends in "genuine", which tells a real answer from an altered one.
        ASSERT_TRUE(lan->RunIn(tx, [&] {
            TxConfig config;
            config.deviceid = kTxId;
            config.id = 5;
            config.urls = {"rtsp://10.77.0.5/genuine"};
            std::string why;
            ASSERT_TRUE(encoder.Open(config, &why)) << why;
        }));
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }

    TestRunRoot root;
    std::unique_ptr<TestLan> lan;
    std::string box, tx;
    PROTOCOL_CLIENT_S* client = nullptr;
    TestProcess sim;
};

std::string request_line(const std::string& cmd, int seq, const std::string& target, const std::string& body = "")
{
    // For example, request_line("ip get", 5, "5") gives {"request":{"cmd":"ip
    // get","hostid":"0a0b0c0d0e02","seq":5,"device":[{"id":"5"}]}}. A body adds its members after
    // the request object.
    return R"({"request":{"cmd":")" + cmd + R"(","hostid":")" + kHostId + R"(","seq":)" + std::to_string(seq) +
           R"(,"device":[{"id":")" + target + "\"}]}" + (body.empty() ? "" : "," + body) + "}";
}

} // namespace

TEST_F(ClientLan, StreamAndAddressOfTheSimulatedEncoder)
{
    start_sim({"rtsp://10.77.0.5/main", "rtsp://10.77.0.5/sub", "rtsp://10.77.0.5/audio"});
    in_box([&] {
        // Five ways of naming encoder 5, each of which tx_sim answers.
        for (const char* target : {"5", "005", kTxId, "All_TX", "All"}) {
            MAIN_STREAM_INFO_S info{};
            ASSERT_EQ(Protocol_client_getstream(client, target, PROTOCOL_CLIENT_WAIT_MS, &info), 0) << target;
            EXPECT_EQ(info.count, 3);
            EXPECT_EQ(info.id, 5);
            EXPECT_STREQ(info.deviceid, kTxId);
            EXPECT_STREQ(info.stream[0].url, "rtsp://10.77.0.5/main");
            EXPECT_STREQ(info.stream[2].url, "rtsp://10.77.0.5/audio");
            EXPECT_EQ(info.stream[1].valid, 1);
            EXPECT_EQ(info.stream[1].width, 1920);
            EXPECT_EQ(info.stream[1].vsync, 12);
            EXPECT_EQ(info.stream[1].async, 48000);
            EXPECT_STREQ(info.stream[1].alias, "Lobby");
        }
        char ip[32] = {0};
        int32_t id = 0;
        ASSERT_EQ(Protocol_client_getIp(client, "5", PROTOCOL_CLIENT_WAIT_MS, ip, &id), 0);
        EXPECT_STREQ(ip, kTxIp);
        EXPECT_EQ(id, 5);
    });
    // Five stream gets and one ip get, with seqs 0 to 5 in sending order.
    std::vector<std::string> lines = records(6);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], request_line("stream get", 0, "5")) << "the first request of the process has seq 0";
    EXPECT_EQ(lines[5], request_line("ip get", 5, "5"));
}

// The stream playback's discovery asks only for a selection that names an
// encoder (Protocol/source_id.h) and takes the answer of the one it names.
TEST_F(ClientLan, DiscoveryAsksOnlyForASourceAndTakesTheOneItNames)
{
    start_sim({"rtsp://10.77.0.5/main"});
    in_box([&] {
        // bInit is 1 and the handle is the live client, as a started block would hold them.
        PROTOCOL_NET_CONF_S block{1, reinterpret_cast<intptr_t>(client), 8002, "eth0", "239.255.255.250"};
        struct Case {
            const char* id;
            int result;
        } cases[] = {
            {"0", -1},  {"000000000000", -1}, {"1234", -1}, {"All_RX", -1}, {"", -1},
            {"005", 0}, {kTxId, 0},           {"All", 0},   {"All_TX", 0},
        };
        // The five ids that name no encoder are refused without a request, while the four that do
        // name one are asked and answered.
        for (const Case& c : cases) {
            // azId is zeroed first and then filled by strcpy.
            MAIN_STREAM_REQ_S req{1, {0}};
            strcpy(req.azId, c.id);
            MAIN_STREAM_INFO_S info{};
            EXPECT_EQ(MAIN_Protocolclient_DiscoverStream(&block, &req, &info), c.result) << "'" << c.id << "'";
        }
        MAIN_STREAM_REQ_S none{0, "5"};
        MAIN_STREAM_INFO_S info{};
        EXPECT_EQ(MAIN_Protocolclient_DiscoverStream(&block, &none, &info), -1) << "no selection";
    });
    // The seqs run 0 to 3 in the order of the cases, so a refused id took no seq.
    std::vector<std::string> lines = records(4);
    ASSERT_EQ(lines.size(), 4u) << "only the four that name an encoder were asked for";
    EXPECT_EQ(lines[0], request_line("stream get", 0, "005"));
    EXPECT_EQ(lines[3], request_line("stream get", 3, "All_TX"));
}

// A URL longer than the record holds would be cut to another stream's: the
// answer is refused, and the box does not play it.
TEST_F(ClientLan, AStreamWhoseUrlWouldBeCutIsRefused)
{
    // 17 + 120 = 137 characters, ten more than the 127 that a record keeps.
    const std::string url = "rtsp://10.77.0.5/" + std::string(120, 'a');
    start_sim({url});
    in_box([&] {
        MAIN_STREAM_INFO_S info{};
        EXPECT_EQ(Protocol_client_getstream(client, "5", PROTOCOL_CLIENT_WAIT_MS, &info), -1);
        PROTOCOL_NET_CONF_S block{1, reinterpret_cast<intptr_t>(client), 8002, "eth0", "239.255.255.250"};
        MAIN_STREAM_REQ_S req{1, "5"};
        EXPECT_EQ(MAIN_Protocolclient_DiscoverStream(&block, &req, &info), -1);
    });
    EXPECT_NE(log().find("]: url of 137 characters, longer than 127: refused\n"), std::string::npos) << log();
}

TEST_F(ClientLan, NoAnswerTimesOutAfterTheWait)
{
    start_sim({"rtsp://10.77.0.5/main"});
    in_box([&] {
        MAIN_STREAM_INFO_S info{};
        // A count of 42 shows whether a timed-out call writes anything.
        info.count = 42;
        // Waits of 0, the quick wait and 400 ms. tx_sim, as encoder 5, never answers a request for
        // encoder 7.
        for (int32_t waitMs : {0, PROTOCOL_CLIENT_QUICK_WAIT_MS, 400}) {
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(Protocol_client_getstream(client, "7", waitMs, &info), -1) << "no encoder 7";
            // Each call returns no earlier than its wait.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(waitMs));
        }
        EXPECT_EQ(info.count, 42) << "untouched";
    });
    // Every query went out, also the one that waits 0 ms.
    EXPECT_EQ(records(3).size(), 3u);
}

// Only an answer that carries the awaited seq and this box's hostid, and for
// "ip get" comes from the box asked, ends a wait; an answer to an earlier
// request that comes late, before or during the next request, is not it.
TEST_F(ClientLan, OnlyTheAwaitedAnswerIsTaken)
{
    const char kIgnored[] = "]: ip get for 5 answered by 0a0b0c0d0e09 (id 9): ignored\n";
    TxSim encoder;
    open_encoder(encoder);
    // Holds back the peer's replies to the first request until the main thread's 300 ms wait has
    // run out, so that they arrive late.
    std::promise<void> firstTimedOut;
    std::thread peer([&] {
        TxRequest first, second, third;
        ASSERT_TRUE(encoder.Next(10000, &first));
        firstTimedOut.get_future().wait();
        auto answer_with = [&](const TxRequest& req, const std::string& from, const std::string& to) {
            std::string text = encoder.Answer(req);
            size_t at = text.find(from);
            EXPECT_NE(at, std::string::npos) << text;
            return text.replace(at, from.size(), to);
        };
        // Late, before the next request is sent; the line the datagram
        // after it makes tells that it has been read.
        encoder.Reply(first, answer_with(first, "genuine", "late-1"));
        // A datagram that does not parse; the log line it produces shows that the late answer
        // before it has been read.
        encoder.Reply(first, "not json");
        ASSERT_TRUE(encoder.Next(10000, &second));
        // Sent while the second wait is under way, carrying the first request's seq, which must
        // not end that wait.
        encoder.Reply(first, answer_with(first, "genuine", "late-2"));
        // The right seq, but another box's hostid.
        encoder.Reply(second, answer_with(second, kHostId, "0a0b0c0d0eff"));
        // The answers put a tab after each colon, as these replacements expect. First comes an
        // answer whose alias holds another command's name, then the plain answer; both carry the
        // second request's seq and the genuine URL.
        encoder.Reply(second, answer_with(second, "\"alias\":\t\"\"", "\"alias\":\t\"config get device\""));
        encoder.Reply(second, encoder.Answer(second));

        ASSERT_TRUE(encoder.Next(10000, &third));
        // Another encoder answers for the one asked: not taken.
        std::string other = answer_with(third, kTxId, "0a0b0c0d0e09");
        other = other.replace(other.find("\"id\":\t5"), 7, "\"id\":\t9");
        encoder.Reply(third, other.replace(other.find(kTxIp), strlen(kTxIp), "10.77.0.9"));
        // The genuine answer only once the waiter has looked at the other
        // one (a later answer with the same seq would take its place).
        WaitFor([&] { return log().find(kIgnored) != std::string::npos; }, 10000);
        encoder.Reply(third, encoder.Answer(third));
    });
    in_box([&] {
        MAIN_STREAM_INFO_S info{};
        // The peer holds back every reply, so this 300 ms wait ends without an answer.
        EXPECT_EQ(Protocol_client_getstream(client, "5", 300, &info), -1);
        firstTimedOut.set_value();
        // The next request goes out only once the late answer and the bad datagram have been read.
        ASSERT_TRUE(WaitFor([&] { return log().find("]: cJSON_Parse err!\n") != std::string::npos; }, 10000));
        ASSERT_EQ(Protocol_client_getstream(client, "5", 10000, &info), 0);
        // The genuine URL shows that neither late answer was taken.
        EXPECT_STREQ(info.stream[0].url, "rtsp://10.77.0.5/genuine");

        char ip[32] = {0};
        int32_t id = 0;
        ASSERT_EQ(Protocol_client_getIp(client, "5", 10000, ip, &id), 0);
        EXPECT_STREQ(ip, kTxIp);
        EXPECT_EQ(id, 5);
    });
    peer.join();
    EXPECT_NE(log().find(kIgnored), std::string::npos);
}

TEST_F(ClientLan, AFailureAnswerLeavesTheOutputsAlone)
{
    TxSim encoder;
    open_encoder(encoder);
    std::thread peer([&] {
        // Both requests, a stream get and then an ip get, are answered with status failure.
        for (int i = 0; i < 2; ++i) {
            TxRequest req;
            ASSERT_TRUE(encoder.Next(10000, &req));
            std::string text = encoder.Answer(req);
            encoder.Reply(req, text.replace(text.find("\"success\""), 9, "\"failure\""));
        }
    });
    in_box([&] {
        MAIN_STREAM_INFO_S info{};
        EXPECT_EQ(Protocol_client_getstream(client, "5", 10000, &info), -1) << "not this box's success";
        EXPECT_EQ(info.count, 0);
        char ip[32] = "unchanged";
        int32_t id = -7;
        // The failed ip get still returns 0, but it writes neither output.
        EXPECT_EQ(Protocol_client_getIp(client, "5", 10000, ip, &id), 0);
        EXPECT_STREQ(ip, "unchanged");
        EXPECT_EQ(id, -7);
    });
    peer.join();
}

TEST_F(ClientLan, EachSenderSendsItsRequest)
{
    start_sim({"rtsp://10.77.0.5/main"});
    PROTOCOL_NET_CONF_S block{1, reinterpret_cast<intptr_t>(client), 8002, "eth0", "239.255.255.250"};
    MAIN_STREAM_REQ_S req{1, "0a0b0c0d0e05"};
    const uint8_t bytes[] = {0x01, 0x02, 0xff};
    const std::string longCmd(40, 'c');
    // A 40-character command is recorded cut to 31 characters. Data goes out in base64, so 01 02
    // ff gives "AQL/", two bytes give "AQI=", one byte gives "AQ==" and no bytes give an empty
    // string. The three MAIN_ wrappers target the request's azId.
    struct Case {
        std::function<int()> send;
        std::string cmd;
        std::string target;
        std::string body;
    } cases[] = {
        {[&] { return Protocol_client_setMatrix(client, 12, 3); }, "matrix set", "12", R"("rxsource":{"txid":"3"})"},
        {[&] { return Protocol_client_setMatrixV2(client, 12, 3); }, "matrix set v2", "12",
         R"("rxsource":{"txid":"3"})"},
        {[&] { return Protocol_client_setMatrixV3(client, 0, 17); }, "matrix set v3", "0",
         R"("rxsource":{"txid":"17"})"},
        {[&] { return Protocol_client_setSerialMatrix(client, 4, 5); }, "serial matrix set", "4",
         R"("serialsource":{"txid":"5"})"},
        {[&] { return Protocol_client_setSerialMatrixV2(client, 4, 5); }, "serial matrix set v2", "4",
         R"("serialsource":{"txid":"5"})"},
        {[&] { return Protocol_client_setIrMatrix(client, 4, 5); }, "ir matrix set", "4", R"("irsource":{"txid":"5"})"},
        {[&] { return Protocol_client_setIrMatrixV2(client, 4, 5); }, "ir matrix set v2", "4",
         R"("irsource":{"txid":"5"})"},
        {[&] { return Protocol_client_setUsbMatrix(client, 4, 5); }, "usb matrix set", "4",
         R"("usbsource":{"txid":"5"})"},
        {[&] { return Protocol_client_setUsbMatrixV2(client, 4, 5); }, "usb matrix set v2", "4",
         R"("usbsource":{"txid":"5"})"},
        {[&] { return Protocol_client_copyEdid(client, 5, 12); }, "edid copy", "5", R"("txedid":{"rxid":12})"},
        {[&] { return Protocol_client_setEdidIndex(client, 5, 3); }, "edid index set", "5",
         R"("txedid":{"edidindex":3})"},
        {[&] { return Protocol_client_setRxPermission(client, 12, 1); }, "config set rx permission", "12",
         R"("permission":1)"},
        {[&] { return Protocol_client_setRxScale(client, 12, 19); }, "config set rx scale", "12", R"("scale":19)"},
        {[&] { return Protocol_client_setRxId(client, 12, 13); }, "config set rxid", "12", R"("id":13)"},
        {[&] { return Protocol_client_setTxId(client, 5, 6); }, "config set txid", "5", R"("id":6)"},
        {[&] { return Protocol_client_getIframe(client, kTxId); }, "iframe get", kTxId, ""},
        {[&] { return Protocol_client_sendData(client, "12", longCmd.c_str(), bytes, 3); }, longCmd.substr(0, 31), "12",
         R"("data":"AQL/")"},
        {[&] { return Protocol_client_sendSerialData(client, "12", bytes, 2); }, "serial data", "12",
         R"("data":"AQI=")"},
        {[&] { return Protocol_client_sendIrData(client, "12", bytes, 1); }, "ir data", "12", R"("data":"AQ==")"},
        {[&] { return MAIN_Request_IFrame(&block, &req); }, "iframe get", kTxId, ""},
        {[&] { return MAIN_Send_IrData(&block, &req, bytes, 3); }, "ir data", kTxId, R"("data":"AQL/")"},
        {[&] { return MAIN_Protocolclient_SendUartData(&block, &req, bytes, 0); }, "serial data", kTxId,
         R"("data":"")"},
    };
    // Each request sent takes the next seq, so case i is expected with seq first + i.
    const int32_t first = g_s32ClientSeq;
    in_box([&] {
        for (const Case& c : cases)
            EXPECT_EQ(c.send(), 0) << c.cmd;
    });
    std::vector<std::string> lines = records(std::size(cases));
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], request_line(cases[i].cmd, first + static_cast<int>(i), cases[i].target, cases[i].body));
}

TEST_F(ClientLan, WhatSendersRefuse)
{
    start_sim({"rtsp://10.77.0.5/main"});
    PROTOCOL_NET_CONF_S block{1, reinterpret_cast<intptr_t>(client), 8002, "eth0", "239.255.255.250"};
    MAIN_STREAM_REQ_S none{0, ""};
    // 900 bytes already make a request too long for one datagram. The 4000 bytes below are refused
    // with a log line of their own.
    std::vector<uint8_t> big(900, 0x55);
    in_box([&] {
        // Requests too long for one datagram are refused whole.
        EXPECT_EQ(Protocol_client_sendSerialData(client, "12", big.data(), static_cast<int32_t>(big.size())), -1);
        big.resize(4000);
        EXPECT_EQ(Protocol_client_sendSerialData(client, "12", big.data(), static_cast<int32_t>(big.size())), -1);
        // No source selected.
        EXPECT_EQ(MAIN_Request_IFrame(&block, &none), -1);
        // The IR sender returns 0 with no selection, and the record count below shows that it sent
        // nothing.
        EXPECT_EQ(MAIN_Send_IrData(&block, &none, big.data(), 1), 0);
        // Running (3): nothing to do; a state that is none of 2, 3, 4: an error.
        client->state = PROTOCOL_STATE_RUNNING;
        // Both calls return 0, and the records below show that they sent nothing.
        EXPECT_EQ(Protocol_client_setMatrix(client, 1, 2), 0);
        MAIN_STREAM_INFO_S info{};
        EXPECT_EQ(Protocol_client_getstream(client, "5", 100, &info), 0);
        client->state = 9;
        testing::internal::CaptureStdout();
        // Every sender checks the state; setRxId below is refused the same way.
        EXPECT_EQ(Protocol_client_setMatrixV2(client, 1, 2), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "client state(9) err!\n");
        EXPECT_EQ(Protocol_client_setRxId(client, 1, 2), -1);
        client->state = PROTOCOL_STATE_CREATED;
        // Without an address on the interface the source senders send
        // nothing; the others send regardless.
        setenv("RX_IFACE", "rxnoif0", 1);
        testing::internal::CaptureStdout();
        // The message names eth0, the interface that was given to Protocol_client_init.
        EXPECT_EQ(Protocol_client_setUsbMatrixV2(client, 1, 2), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "pEthName(eth0) get ip err!\n");
        // Not a source sender, so it is sent despite the missing address.
        EXPECT_EQ(Protocol_client_setEdidIndex(client, 5, 1), 0);
        setenv("RX_IFACE", "eth0", 1);
        EXPECT_EQ(Protocol_client_setRxScale(client, 12, 2), 0);
    });
    EXPECT_NE(log().find("]: request too long ("), std::string::npos);
    EXPECT_NE(log().find("]: serial data: 4000 data bytes do not fit a request\n"), std::string::npos);
    EXPECT_NE(log().find("]: client state(9) err!\n"), std::string::npos);
    // Only the two that went out, with consecutive seqs: a refused source
    // sender used none.
    std::vector<std::string> lines = records(2);
    ASSERT_EQ(lines.size(), 2u) << root.read("/tx.jsonl");
    // edid index set has seq 1 and rx scale has seq 2, consecutive even though the USB sender was
    // refused between them.
    EXPECT_EQ(lines[0], request_line("edid index set", 1, "5", R"("txedid":{"edidindex":1})"));
    EXPECT_EQ(lines[1], request_line("config set rx scale", 2, "12", R"("scale":2)"));
}

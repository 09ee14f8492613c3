// The control-protocol server on loopback: real UDP sockets between the
// server thread and a controller peer, each test on ports of its own.
#include "Protocol/base64.h"
#include "Protocol/protocol_server.h"
#include "config/config_attr.h"
#include "control/app_callbacks.h"
#include "control/protocol_start.h"
#include "core/main_log.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/ctl_peer.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cjson/cJSON.h>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The multicast group the server is set up with; group sends are checked against this text, and
// the start helpers write it to /tmp/searchip.
const char kGroup[] = "239.255.255.250";

// Counts the entries of /proc/self/fd, which include "." and "..". The count is only compared
// before and after a call, so those entries cancel out.
size_t open_fds()
{
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr)
            ++n;
        closedir(dir);
    }
    return n;
}

// Counts calls to the onsetOsd callback that SetUp installs. A lambda without captures cannot hold
// a counter, so a file-level variable is used.
int s_osdSets = 0;

// The server and its peers on the loopback interface of a namespace of their
// own.
class Server : public LoopbackLanInProcessTest {
protected:
    void SetUp() override
    {
        LoopbackLanInProcessTest::SetUp();
        // Returns early when the base fixture skipped or failed; server then stays null, and
        // TearDown skips the stop.
        if (IsSkipped() || HasFailure())
            return;
        g_s32DebugMode = 1;
        // The controller address and the message sequence are cleared, so no test sees an address
        // learnt by an earlier one, and hot-key messages count from zero.
        memset(g_azCtrlIp, 0, sizeof g_azCtrlIp);
        g_s32MsgSeq = 0;
        // The device id and the RX id 7 are the values the tests look for in replies and hot-key
        // messages.
        strcpy(g_stConfigAttr.stDevAttr.deviceid, "0011223344aa");
        g_stConfigAttr.stManual.s32ID_RX = 7;
        port = CtlFreePortPair();
        ASSERT_NE(port, 0);
        ASSERT_EQ(protocol_server_init(&server, "eth0", kGroup, port), 0);
        PROTOCOL_SERVER_CALLBACK_S table{};
        // The table is first filled with the application's callbacks; then onsetOsd alone is
        // replaced so that set requests are counted, not applied.
        MAIN_Protocolserver_Callbacks(&table);
        table.onsetOsd = [](void*, int32_t) {
            ++s_osdSets;
            return 0;
        };
        protocol_server_attach(server, table);
    }
    void TearDown() override
    {
        if (server != nullptr) {
            protocol_server_stop(server);
            EXPECT_EQ(protocol_server_deinit(server), 0);
        }
        LoopbackLanInProcessTest::TearDown();
    }
    // A peer that also receives what the server sends to the group.
    void open_peer(CtlPeer& peer, bool group = false)
    {
        std::string why;
        // A group peer binds port + 1 and joins kGroup on lo; otherwise the peer takes any free
        // port and gets only replies sent to it directly.
        ASSERT_TRUE(peer.Open(group ? static_cast<uint16_t>(port + 1) : 0, group ? kGroup : "", "lo", &why)) << why;
    }
    std::string request(const std::string& cmd, const std::string& body = "", const std::string& target = "All")
    {
        return CtlRequest(cmd, target, body);
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }

    TestRunRoot root;
    PROTOCOL_SERVER_S* server = nullptr;
    uint16_t port = 0;
};

} // namespace

TEST_F(Server, AnswersReadingsToTheSenderInBothPrintStyles)
{
    ASSERT_EQ(protocol_server_start(server), 0);
    CtlPeer peer;
    open_peer(peer);

    // Unformatted: {"request":{...
    ASSERT_TRUE(peer.Send("127.0.0.1", port, request("config get id")));
    auto replies = peer.Receive(2000, 1);
    ASSERT_EQ(replies.size(), 1u);
    // The reply comes from the server's own port and goes straight back to the sender, not to the
    // group.
    EXPECT_EQ(replies[0].fromPort, port);
    EXPECT_EQ(replies[0].to, "127.0.0.1");
    EXPECT_NE(replies[0].text.find("\"DevId\":\t{\n\t\t\"deviceid\":\t\"0011223344aa\",\n\t\t\"id\":\t7"),
              std::string::npos)
        << replies[0].text;

    // Formatted: '{' LF TAB "request"...
    cJSON* parsed = cJSON_Parse(request("config get rotate").c_str());
    // cJSON_Print gives the formatted style with newlines and tabs after the brace, which the
    // server must accept as well as the compact form.
    char* formatted = cJSON_Print(parsed);
    ASSERT_TRUE(peer.Send("127.0.0.1", port, formatted));
    cJSON_free(formatted);
    cJSON_Delete(parsed);
    EXPECT_EQ(peer.Receive(2000, 1).size(), 1u);
}

TEST_F(Server, SilenceForWhatIsNotAnswered)
{
    ASSERT_EQ(protocol_server_start(server), 0);
    CtlPeer peer;
    open_peer(peer);
    // A blank after the brace changes the first base64 characters.
    peer.Send("127.0.0.1", port, R"({ "request":{"cmd":"config get id","hostid":"p","device":[{"id":"All"}]}})");
    // Raw datagrams are sent without base64, so they are not valid payloads.
    peer.SendRaw("127.0.0.1", port, "hello");
    peer.SendRaw("127.0.0.1", port, "eyJyZXF1ZXN0Ijp7");  // the prefix and nothing else
    // All_TX as the target gets no reply, and the set osd request is not answered but still
    // reaches the callback, as the final count of 1 shows.
    peer.Send("127.0.0.1", port, request("config get id", "", "All_TX"));
    peer.Send("127.0.0.1", port, request("config set osd", R"("osd": 1)"));
    peer.Send("127.0.0.1", port, CtlRequest("config get id", "All", "", "0011223344aa"));
    // Something answered last proves the earlier ones were read and dropped.
    peer.Send("127.0.0.1", port, request("config get osd"));
    auto replies = peer.Receive(2000, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].text.find("\"cmd\":\t\"config get osd\""), std::string::npos);
    // A short second wait shows that none of the dropped datagrams is answered late.
    EXPECT_TRUE(peer.Receive(200, 1).empty());
    EXPECT_EQ(s_osdSets, 1);
}

// A flood of datagrams that begin like a request but hold no JSON: each is
// rejected with two log lines unless the sites are rate-limited.
TEST_F(Server, AFloodOfBadRequestsLogsAFewLinesASecond)
{
    ASSERT_EQ(protocol_server_start(server), 0);
    CtlPeer peer;
    open_peer(peer);
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    // Only sends that succeed are counted, so sent is the number of datagrams actually handed to
    // the socket.
    auto burst = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            sent += peer.SendRaw("127.0.0.1", port, "eyJyZXF1ZXN0Ijp7") ? 1 : 0;
    };
    burst(20000);
    // Keep flooding until a later window has written its summary.
    while (log().find("similar lines suppressed") == std::string::npos &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        burst(500);
    // An answered request proves the flood before it has been read.
    std::vector<CtlReply> replies;
    // The request is sent again up to ten times, because loopback UDP drops datagrams while the
    // server's receive buffer is full of the flood.
    for (int attempt = 0; attempt < 10 && replies.empty(); ++attempt) {
        peer.Send("127.0.0.1", port, request("config get id"));
        replies = peer.Receive(2000, 1);
    }
    ASSERT_EQ(replies.size(), 1u);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::string text = log();
    size_t lines = 0;
    // Every occurrence of both rejection messages is counted over the whole debug file.
    for (const char* site : {"]: cJSON_Parse err!\n", "]: request_head_parse err!\n"})
        for (size_t pos = 0; (pos = text.find(site, pos)) != std::string::npos; ++pos)
            ++lines;
    EXPECT_GE(sent, 20000u);
    // Each of the two sites may log at most MAIN_LOG_LIMIT_LINES per second; two spare seconds
    // allow for partly used windows, e.g. 3 s with a limit of 5 allows 2 × 5 × 5 = 50 lines.
    EXPECT_LE(lines, 2 * MAIN_LOG_LIMIT_LINES * static_cast<size_t>(seconds + 2))
        << lines << " lines for " << sent << " datagrams in " << seconds << " s";
    EXPECT_NE(text.find("similar lines suppressed"), std::string::npos);
}

TEST_F(Server, DeviceReportGoesToTheGroupAndTeachesTheController)
{
    ASSERT_EQ(protocol_server_start(server), 0);
    CtlPeer peer;
    open_peer(peer, true);

    // Without "ctrl": answered, nothing learnt.
    peer.Send("127.0.0.1", port, request("config get device"));
    auto replies = peer.Receive(2000, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].to, kGroup);
    EXPECT_NE(replies[0].text.find("\"devtype\":\t\"decoder\""), std::string::npos);
    char ip[32] = {0};
    Protocol_server_getCtrlIp(ip, sizeof ip);
    EXPECT_STREQ(ip, "");

    // With "ctrl" (any value): the sender's address is learnt.
    std::string withCtrl = R"({"request":{"cmd":"config get device","hostid":"c","ctrl":0,"device":[{"id":"All"}]}})";
    peer.Send("127.0.0.1", port, withCtrl);
    ASSERT_EQ(peer.Receive(2000, 1).size(), 1u);
    Protocol_server_getCtrlIp(ip, sizeof ip);
    EXPECT_STREQ(ip, "127.0.0.1");

    // From another address: replaced.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    char payload[512] = {0};
    // The payload is encoded by hand because CtlPeer would send from its own address.
    base64_encode_message(payload, sizeof payload, withCtrl.data(), withCtrl.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, payload, strlen(payload), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    ASSERT_EQ(peer.Receive(2000, 1).size(), 1u);
    Protocol_server_getCtrlIp(ip, sizeof ip);
    EXPECT_STREQ(ip, "127.0.0.2");
}

TEST_F(Server, LifeCycleStates)
{
    // A server that is not running returns 0 from setMSG and sends nothing.
    EXPECT_EQ(Protocol_server_setMSG(server, 1), 0) << "not running: nothing sent";
    ASSERT_EQ(protocol_server_start(server), 0);
    EXPECT_EQ(protocol_server_start(server), 0) << "running already";
    // Deinit is refused while the server runs, and it logs the state number it found.
    EXPECT_EQ(protocol_server_deinit(server), -1);
    EXPECT_NE(log().find("]: server state(3) err!\n"), std::string::npos);
    EXPECT_EQ(protocol_server_stop(server), 0);
    // A second stop also returns 0, and after a stop the socket descriptor is -1.
    EXPECT_EQ(protocol_server_stop(server), 0);
    EXPECT_EQ(server->sockfd, -1);
    ASSERT_EQ(protocol_server_start(server), 0) << "a stopped server starts again";
}

TEST_F(Server, HotKeyMessagesCountFromZero)
{
    ASSERT_EQ(protocol_server_start(server), 0);
    CtlPeer peer;
    open_peer(peer, true);
    // Hot-key messages carry this hostid, and they go to the group, so the group peer receives
    // them.
    Protocol_server_setHotkeyHostId("ctl000000009");
    ASSERT_EQ(Protocol_server_setMSG(server, 4), 0);
    ASSERT_EQ(Protocol_server_setMSG(server, 5), 0);
    auto replies = peer.Receive(2000, 2);
    ASSERT_EQ(replies.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string& t = replies[static_cast<size_t>(i)].text;
        EXPECT_EQ(replies[static_cast<size_t>(i)].to, kGroup);
        EXPECT_NE(t.find("\"cmd\":\t\"config send hotkey msg\""), std::string::npos) << t;
        EXPECT_NE(t.find("\"hostid\":\t\"ctl000000009\""), std::string::npos) << t;
        // The seq values are 0 and 1, since SetUp reset the sequence; each message body holds the
        // RX id 7 and the value that was passed.
        EXPECT_NE(t.find("\"seq\":\t" + std::to_string(i)), std::string::npos) << t;
        EXPECT_NE(t.find("\"message\":\t{\n\t\t\"id\":\t7,\n\t\t\"msg\":\t" + std::to_string(4 + i)),
                  std::string::npos)
            << t;
    }
    // Without the ongetDevice callback a message cannot be built, and setMSG returns -2.
    server->callbacks.ongetDevice = nullptr;
    EXPECT_EQ(Protocol_server_setMSG(server, 1), -2);
}

// A stop that comes while a hot-key message is being built: the message is
// not sent on the socket the stop has closed.
TEST_F(Server, AHotKeyMessageNeverLeavesAfterAStop)
{
    ASSERT_EQ(protocol_server_start(server), 0);
    // Static because the callback is a lambda without captures and must still reach the server to
    // stop it.
    static PROTOCOL_SERVER_S* s_pstStopping;
    s_pstStopping = server;
    server->callbacks.ongetDevice = [](void*, PROTOCOL_DEVICE_INFO_S* info) {
        protocol_server_stop(s_pstStopping);
        strcpy(info->deviceid, "0011223344aa");
        return 0;
    };
    // The messages are looked for in captured standard output, where the stop's state complaint
    // and any send error would be printed.
    testing::internal::CaptureStdout();
    EXPECT_EQ(Protocol_server_setMSG(server, 1), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // After the stop, the server is found in state 4 and no send is attempted on the closed
    // socket.
    EXPECT_NE(out.find("server state(4) err!\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("sendPacket err"), std::string::npos) << out;
}

TEST_F(Server, HotKeyMessagesWhileTheServerStops)
{
    ASSERT_EQ(protocol_server_start(server), 0);
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    testing::internal::CaptureStdout();
    // Each call is expected to return 0, both before and after the stop.
    std::thread hotKeys([&] {
        while (!done) {
            EXPECT_EQ(Protocol_server_setMSG(server, 2), 0);
            ++sent;
        }
    });
    // Ten messages before the stop and up to ten after it make sure the stop lands while messages
    // are still being built and sent.
    bool some = WaitFor([&] { return sent >= 10; }, 10000);
    EXPECT_EQ(protocol_server_stop(server), 0);
    int atStop = sent;
    WaitFor([&] { return sent >= atStop + 10; }, 10000);
    done = true;
    hotKeys.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(some);
    EXPECT_EQ(out.find("sendPacket err"), std::string::npos);
}

TEST(ServerInit, NeedsAnAddressOnTheInterface)
{
    TestRunRoot root;
    g_s32DebugMode = 1;
    setenv("RX_IFACE", "rxnosuch0", 1);
    PROTOCOL_SERVER_S* server = nullptr;
    EXPECT_EQ(protocol_server_init(&server, "eth0", kGroup, 8002), -1);
    EXPECT_EQ(server, nullptr);
    EXPECT_NE(root.read("/tmp/debug_main.txt").find("]: pEthName(eth0) get ip err!\n"), std::string::npos);
    EXPECT_EQ(protocol_server_init(&server, "eth0", nullptr, 8002), -1);
    unsetenv("RX_IFACE");
}

using ServerStart = LoopbackLanInProcessTest;

TEST_F(ServerStart, StartsOnceAndPublishesTheGroup)
{
    TestRunRoot root;
    // The members are bInit, the handle (-1 when there is no server), the port, the interface and
    // the group.
    PROTOCOL_NET_CONF_S conf{0, -1, CtlFreePortPair(), "eth0", "239.255.255.250"};
    // Stopping a block that never started returns 0.
    EXPECT_EQ(MAIN_Protocolserver_stop(&conf), 0) << "never started";
    ASSERT_EQ(MAIN_Devsearchserver_Start(&conf), 0);
    EXPECT_EQ(conf.bInit, 1);
    intptr_t handle = conf.handle;
    EXPECT_NE(handle, -1);
    EXPECT_EQ(root.read("/tmp/searchip"), "239.255.255.250");
    // The stale contents are written over by the next fresh start below, while the repeated start
    // keeps the same handle.
    root.write("/tmp/searchip", "stale");
    EXPECT_EQ(MAIN_Devsearchserver_Start(&conf), 0);
    EXPECT_EQ(conf.handle, handle) << "no second server";
    EXPECT_EQ(MAIN_Protocolserver_stop(&conf), 0);
    EXPECT_EQ(conf.bInit, 0);
    EXPECT_EQ(conf.handle, -1);
    ASSERT_EQ(MAIN_Devsearchserver_Start(&conf), 0);
    EXPECT_EQ(root.read("/tmp/searchip"), "239.255.255.250") << "rewritten at each start";
    EXPECT_EQ(MAIN_Protocolserver_stop(&conf), 0);
}

TEST_F(ServerStart, AFailedStartLeavesTheBlockUninitialised)
{
    TestRunRoot root;
    // A group text that is not an address makes the start fail after a socket was opened.
    PROTOCOL_NET_CONF_S conf{0, -1, CtlFreePortPair(), "eth0", "not-a-group"};
    size_t fds = open_fds();
    EXPECT_EQ(MAIN_Protocolserver_start(&conf), -1);
    // The file-descriptor count is unchanged, the block stays uninitialised, and no /tmp/searchip
    // is written.
    EXPECT_EQ(open_fds(), fds) << "the socket is closed again";
    EXPECT_EQ(conf.bInit, 0);
    EXPECT_EQ(conf.handle, -1);
    EXPECT_FALSE(root.exists("/tmp/searchip"));
}

namespace {

// A slow box answers a request sent again twice: the second answer waits in
// the controller's socket and is not the answer to its next question (it
// ended a test's wait for a box that had not yet started).
TEST(CtlPeerAsk, TakesNoAnswerThatWaitedBeforeIt)
{
    CtlPeer box;
    CtlPeer ctl;
    std::string why;
    ASSERT_TRUE(box.Open(0, "", "", &why)) << why;
    ASSERT_TRUE(ctl.Open(0, "", "", &why)) << why;
    std::atomic<bool> answeredTwice{false};
    std::thread answers([&] {
        // Waits for the controller's first question and answers it twice, so one answer remains
        // unread in the controller's socket.
        const std::vector<CtlReply> first = box.Receive(30000, 1);
        if (first.empty())
            return;
        box.Send("127.0.0.1", first[0].fromPort, R"({"cmd":"config get id","n":1})");
        box.Send("127.0.0.1", first[0].fromPort, R"({"cmd":"config get id","n":2})");
        answeredTwice = true;
        // The next question is answered only after it was asked.
        for (;;) {
            const std::vector<CtlReply> next = box.Receive(30000, 1);
            if (next.empty())
                return;
            // Other datagrams, such as the same question sent again, are skipped; only the rx
            // params question is answered.
            if (next[0].text.find("config get rx params") != std::string::npos) {
                box.Send("127.0.0.1", next[0].fromPort, R"({"cmd":"config get rx params"})");
                return;
            }
        }
    });
    // The first Ask takes the first answer, n:1.
    EXPECT_NE(ctl.Ask("127.0.0.1", box.port(), CtlRequest("config get id", "All"), 30000).find("\"n\":1"),
              std::string::npos);
    // Both answers wait in the socket (loopback delivers within the send).
    if (!WaitFor([&] { return answeredTwice.load(); }, 30000)) {
        answers.join();
        FAIL() << "the box did not answer twice";
    }
    // This Ask must pass over the queued n:2 answer to config get id and return the one sent after
    // its own question.
    const std::string next = ctl.Ask("127.0.0.1", box.port(), CtlRequest("config get rx params", "All"), 30000);
    answers.join();
    EXPECT_NE(next.find("config get rx params"), std::string::npos) << next;
}

} // namespace

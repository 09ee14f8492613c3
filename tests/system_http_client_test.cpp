// The box's HTTP client against a simulated encoder web interface: a Python
// server on port 80 of an encoder namespace of a test LAN records the request
// bytes and answers with scripted texts. The client runs on threads inside the
// box's namespace; the stream state and the encoder address come through the
// stream getter record, as the program fills it.
#include "system/http_client.h"
#include "system/stream_getters.h"
#include "tests/support/lan_fixture.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<int32_t> s_state{4};
std::atomic<int32_t> s_ok{1};

const char kEncoderIp[] = "10.77.0.11";

// The query frame's request target: "PVT", D5 F2, twelve zero bytes and the
// checksum C1.
const std::string kSubmitTarget =
    "/cgi-bin/submit?cmd=hex(50,56,54,d5,f2,00,00,00,00,00,00,00,00,00,00,00,00,c1)";

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string Post(const std::string& target, const std::string& body)
{
    return "POST " + target +
           " HTTP/1.1\r\nHost: 192.168.3.222\r\nAccept: */*\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpClientLan : public LanTest {
  protected:
    void SetUp() override
    {
        LanTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        box = AddHost("box", "10.77.0.2/24");
        enc = AddHost("enc", std::string(kEncoderIp) + "/24");
        if (HasFailure())
            return;
        s_state = 4;
        s_ok = 1;
        const MAIN_STREAM_GETTERS_S getters{nullptr, nullptr, [] { return s_state.load(); },
                                            [] { return s_ok.load(); },
                                            [](char* pszIp, uint32_t u32Size) {
                                                snprintf(pszIp, u32Size, "%s", kEncoderIp);
                                            }};
        MAIN_StreamGetters_Set(&getters);
        std::vector<std::string> argv = lan->ExecPrefix(enc);
        for (const std::string& a : {std::string("/usr/bin/python3"), std::string(RX_SOURCE_DIR "/tools/encoder_web_sim.py"),
                                     "--record=" + folder.path("record"), "--reply=" + folder.path("reply")})
            argv.push_back(a);
        ASSERT_TRUE(peer.Start(argv, folder.path("peer.txt")));
        ASSERT_TRUE(WaitFor([&] { return ReadFileText(folder.path("peer.txt")).find("ready") != std::string::npos; },
                            30000))
            << ReadFileText(folder.path("peer.txt"));
    }
    void TearDown() override
    {
        peer.Stop();
        MAIN_StreamGetters_Set(nullptr);
        LanTest::TearDown();
    }

    void Reply(const std::string& bytes) { std::ofstream(folder.path("reply"), std::ios::binary) << bytes; }
    // The requests the encoder took so far, one hex line each.
    std::string Record() const { return ReadFileText(folder.path("record")); }

    // MAIN_get_hdcp_state from the box, with what it logged.
    int AskHdcp(int* state, int* mode, std::string* log)
    {
        int result = 99;
        testing::internal::CaptureStdout();
        RunIn(box, [&] { result = MAIN_get_hdcp_state(state, mode); });
        fflush(stdout);
        *log = testing::internal::GetCapturedStdout();
        return result;
    }
    int PostEdid(const std::string& edid)
    {
        int result = 99;
        RunIn(box, [&] {
            result = MAIN_HttpClinet_EdidData(reinterpret_cast<const uint8_t*>(edid.data()),
                                              static_cast<int>(edid.size()));
        });
        return result;
    }

    TestFolder folder;
    TestProcess peer;
    std::string box, enc;
};

TEST_F(HttpClientLan, RequestsCarryTheExactBytes)
{
    Reply("HTTP/1.1 200 OK\r\n\r\nhex(50,56,54,d5,f2,2,1,0,0,0,0,0,0,0,0,0,0,0)\n\r");
    int state = -1, mode = -1;
    std::string log;
    ASSERT_EQ(AskHdcp(&state, &mode, &log), 0) << log;
    std::string edid(128, '\0');
    for (size_t i = 0; i < edid.size(); ++i)
        edid[i] = static_cast<char>(i * 7);
    EXPECT_EQ(PostEdid(edid), 0);
    // The EDID post reads no answer: the encoder may record it a little later.
    const std::string expected =
        Hex(Post(kSubmitTarget, kSubmitTarget)) + "\n" + Hex(Post("/cgi-bin/edid_data?cmd=55", edid)) + "\n";
    EXPECT_TRUE(WaitFor([&] { return Record() == expected; }, 10000)) << Record();
}

TEST_F(HttpClientLan, ReplyTable)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
    struct Case {
        std::string reply;
        int result, state, mode;
        std::string log;
    } cases[] = {
        {head + "hex(50,56,54,d5,f2,2,1,0,0,0,0,0,0,0,0,0,0,0)\n\r", 0, 2, 1,
         "MAIN_get_hdcp_state: hdcpstate 2, hdcpmode 1\n"},
        {head + "hex(50,56,54,d6,f2,2,1,0,0,0,0,0,0,0,0,0,0,0)", -1, -1, -1, "]: 3\n"},
        {head + "hex(41,56,54,d5,f2,2,1,0,0,0,0,0,0,0,0,0,0,0)", -1, -1, -1, "]: 2\n"},
        // Only the low 8 bits count; values the text lacks are 0.
        {head + "hex(150,56,54,d5,f2,302", 0, 2, 0, "hdcpstate 2, hdcpmode 0\n"},
        {head + "no frame here", -1, -1, -1, ""},
        {"", -1, -1, -1, "]: Http_Recv err!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        Reply(c.reply);
        int state = -1, mode = -1;
        std::string log;
        EXPECT_EQ(AskHdcp(&state, &mode, &log), c.result);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(mode, c.mode);
        if (c.log.empty())
            EXPECT_EQ(log.find("]: "), std::string::npos) << log;
        else
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
}

TEST_F(HttpClientLan, NoConnectionWithoutAStream)
{
    const std::string edid(128, 'e');
    for (int32_t state : {1, 2}) {
        s_state = state;
        EXPECT_EQ(PostEdid(edid), 0);
    }
    s_state = 4;
    s_ok = 0;
    EXPECT_EQ(PostEdid(edid), 0);
    int state = -1, mode = -1;
    std::string log;
    EXPECT_EQ(AskHdcp(&state, &mode, &log), -1);
    EXPECT_NE(log.find("]: 1\n"), std::string::npos) << log;
    s_ok = 1;
    // The longest EDID the request buffer holds is sent; one byte more is
    // refused before a connection is made.
    EXPECT_EQ(PostEdid(std::string(1914, 'x')), -1);
    EXPECT_EQ(Record(), "");
    EXPECT_EQ(PostEdid(std::string(1913, 'x')), 0);
    const std::string expected = Hex(Post("/cgi-bin/edid_data?cmd=55", std::string(1913, 'x'))) + "\n";
    EXPECT_TRUE(WaitFor([&] { return Record() == expected; }, 10000)) << Record();
}

TEST_F(HttpClientLan, ConnectAndReceiveFailures)
{
    RunIn(box, [&] {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Http_Connect("encoder", 80), -1);
        // Nobody has this address: the handshake never completes.
        EXPECT_EQ(Http_Connect("10.77.0.99", 80), -1);
        fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("ip:encoder inet_pton error:"), std::string::npos) << out;
        EXPECT_NE(out.find("connect timeout. error:"), std::string::npos) << out;
    });
    // An encoder that takes the connection and never answers: the receive
    // gives up and the request fails.
    peer.Stop();
    int listener = -1;
    RunIn(enc, [&] {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(80);
        inet_pton(AF_INET, kEncoderIp, &addr.sin_addr);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 4), 0);
    });
    int state = -1, mode = -1;
    std::string log;
    EXPECT_EQ(AskHdcp(&state, &mode, &log), -1);
    EXPECT_NE(log.find("]: Http_Recv err!\n"), std::string::npos) << log;
    close(listener);
}

TEST(HttpClient, PostWithoutBody)
{
    char buf[256];
    memset(buf, 'z', sizeof buf);
    const int len = Http_BuildPost(buf, "/x", nullptr, 0);
    const std::string expected = "POST /x HTTP/1.1\r\nHost: 192.168.3.222\r\nAccept: */*\r\n"
                                 "Content-Type: application/octet-stream\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), expected);
}

} // namespace

// rx_upload against a small test server on a free loopback port: its command
// line, the frames it sends (kind, first and last bits, lengths, the file
// whole) and how the reply decides its exit status, also a failure answered
// while pieces are still going out.
#include "tests/support/process.h"
#include "tests/support/tcp_peer.h"
#include "tests/support/temp_folder.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string kUpload = std::string(RX_BINARY_DIR) + "/rx_upload";

struct Frame {
    uint8_t type;
    std::string payload;
};

// Reads frames until one with `u8StopBit` in its type (or the end); answers
// `reply` after frame number `replyAfter` (1-based) and then, when
// `bStopReading`, reads nothing more until the peer goes.
std::vector<Frame> serve(int fd, uint8_t u8StopBit, size_t replyAfter, const std::string& reply, bool bStopReading)
{
    std::vector<Frame> frames;
    for (;;) {
        const std::string head = TcpRead(fd, 4, 60000);
        if (head.size() < 4 || head[0] != '$')
            break;
        const size_t len = static_cast<uint8_t>(head[2]) | static_cast<size_t>(static_cast<uint8_t>(head[3])) << 8;
        frames.push_back(Frame{static_cast<uint8_t>(head[1]), TcpRead(fd, len, 60000)});
        if (frames.size() == replyAfter) {
            EXPECT_EQ(write(fd, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
            if (bStopReading) {
                TcpPeerClosed(fd, 30000);
                break;
            }
        }
        if ((frames.back().type & u8StopBit) != 0)
            break;
    }
    return frames;
}

class Upload : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(server.Listen("127.0.0.1", 0, &why)) << why;
        target = "127.0.0.1:" + std::to_string(server.port());
    }
    void TearDown() override { RemoveTempFolder(dir); }

    std::string file(size_t len)
    {
        std::string data(len, '\0');
        for (size_t i = 0; i < len; ++i)
            data[i] = static_cast<char>(i * 31 + 7);
        const std::string path = dir + "/file.bin";
        std::ofstream(path, std::ios::binary) << data;
        return data;
    }

    TcpListener server;
    std::string target;
    std::string dir = MakeTempFolder("rx-upload");
};

} // namespace

TEST_F(Upload, AWrongCommandLineGetsTheUsage)
{
    const std::vector<std::vector<std::string>> lines = {
        {},
        {target, "--firmware"},
        {"127.0.0.1", "--firmware", "f"},
        {"127.0.0.1:0", "--firmware", "f"},
        {"127.0.0.1:65536", "--firmware", "f"},
        {"127.0.0.1:58x", "--picture", "f"},
        {target, "--kernel", "f"},
        {target, "--firmware", "f", "--picture"},
    };
    for (const auto& args : lines) {
        std::vector<std::string> argv{kUpload};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        EXPECT_EQ(RunProgram(argv, &out), 2) << argv.size();
        EXPECT_NE(out.find("usage: rx_upload ADDR:PORT --firmware FILE"), std::string::npos) << out;
    }
}

TEST_F(Upload, PiecesAreFramedAndTheReplyDecides)
{
    struct Case {
        const char* option;
        size_t size;
        std::vector<std::pair<uint8_t, size_t>> frames; // type, length
        const char* reply;
        int status;
    } cases[] = {
        {"--firmware", 10000, {{0x41, 4096}, {0x40, 4096}, {0x44, 1808}}, "Firmware upgrade finish!", 0},
        {"--firmware", 8192, {{0x41, 4096}, {0x44, 4096}}, "Firmware upgrade failed!", 1},
        // One piece would never end a transfer: a small file goes as two.
        {"--picture", 101, {{0x81, 51}, {0x84, 50}}, "Picture upgrade finish!", 0},
    };
    for (const Case& c : cases) {
        const std::string data = file(c.size);
        std::vector<Frame> frames;
        std::thread box([&] {
            const int fd = server.Accept(60000);
            ASSERT_GE(fd, 0);
            frames = serve(fd, 0x04, c.frames.size(), c.reply, false);
            close(fd);
        });
        std::string out;
        EXPECT_EQ(RunProgram({kUpload, target, c.option, dir + "/file.bin"}, &out, 120000), c.status)
            << c.option << c.size;
        box.join();
        // The reply, and for a refusal where the reason is to be found.
        EXPECT_EQ(out.substr(0, strlen(c.reply) + 1), std::string(c.reply) + "\n");
        EXPECT_EQ(out.find("the box refused the firmware; its reply gives no reason") != std::string::npos,
                  c.status != 0)
            << out;
        ASSERT_EQ(frames.size(), c.frames.size()) << c.option << c.size;
        std::string whole;
        for (size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].type, c.frames[i].first) << i;
            EXPECT_EQ(frames[i].payload.size(), c.frames[i].second) << i;
            whole += frames[i].payload;
        }
        EXPECT_EQ(whole, data);
    }
}

TEST_F(Upload, AFailureAnsweredMidwayEndsTheUpload)
{
    // More than the socket buffers hold: the tool must see the answer while
    // the box no longer reads.
    file(16 << 20);
    std::vector<Frame> frames;
    std::thread box([&] {
        const int fd = server.Accept(60000);
        ASSERT_GE(fd, 0);
        frames = serve(fd, 0x04, 1, "Picture upgrade failed!", true);
        close(fd);
    });
    std::string out;
    EXPECT_EQ(RunProgram({kUpload, target, "--picture", dir + "/file.bin"}, &out, 120000), 1);
    box.join();
    EXPECT_EQ(out.substr(0, 24), "Picture upgrade failed!\n");
    EXPECT_NE(out.find("rx_upload: the box refused the picture"), std::string::npos) << out;
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 0x81);
}

// The RS-232 text commands over a pseudo-terminal: each line's byte-exact
// reply and the action it asks for (recorded by a hook record standing in for
// the control side), the help text, the chunking of the line assembly, and
// input that must get no reply without holding up the next command.
#include "core/box_end.h"
#include "core/firmware_write.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/rs232_cmd.h"
#include "peripheral/uart.h"
#include "tests/rs232_table.h"
#include "tests/support/run_root.h"
#include "tools/pty_link.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace rs232;

// The user port: the decoder's end of a pseudo-terminal, in raw mode as the
// port is, and the far end where the replies arrive.
class Rs232 : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(line.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;
        port = open(line.slave().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(port, 0);
        termios tio{};
        ASSERT_EQ(tcgetattr(port, &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(port, TCSANOW, &tio), 0);
        MAIN_Panel_SetHooks(&s_hooks);
        MAIN_Uart_CmdDiscard();
        take_actions();
    }
    void TearDown() override
    {
        MAIN_Panel_SetHooks(nullptr);
        if (port >= 0)
            close(port);
    }
    int feed(const std::string& bytes)
    {
        std::vector<uint8_t> b(bytes.begin(), bytes.end());
        return MAIN_Uart_DataCallback(b.data(), static_cast<int32_t>(b.size()), port);
    }
    // What the port answers, `count` bytes (fewer when nothing more comes).
    std::string answer(size_t count, int timeoutMs = 3000)
    {
        std::vector<uint8_t> got = line.Read(count, timeoutMs);
        return std::string(got.begin(), got.end());
    }
    // Nothing more is waiting at the far end.
    std::string pending() { return answer(1 << 16, 50); }
    // The same as a port of the shared table.
    Port table{[this](const std::string& bytes) { feed(bytes); },
              [this](size_t count, int timeoutMs) { return answer(count, timeoutMs); }};

    TestRunRoot root;
    PtyLink line;
    int port = -1;
};

} // namespace

TEST_F(Rs232, EachLineGetsItsReplyAndAction)
{
    ExpectTable(table);
}

TEST_F(Rs232, AMacThatCannotBeStoredIsNotReportedAsSet)
{
    struct Case {
        int result;
        const char* line;
        std::string reply;
    } cases[] = {
        // A multicast or all-zero MAC passes the pattern; the store refuses it.
        {MAIN_PANEL_MAC_REFUSED, "SET MAC 01:00:5e:00:00:01", "[ERROR]MAC format error"},
        {MAIN_PANEL_MAC_REFUSED, "!MAC SET 00:00:00:00:00:00", "Set MAC FORMAT ERROR"},
        {MAIN_PANEL_MAC_WRITE_FAILED, "SET MAC 02:00:00:00:00:09", "[ERROR]MAC write failed."},
        {MAIN_PANEL_MAC_WRITE_FAILED, "!MAC SET 02:00:00:00:00:09", "[ERROR]MAC write failed."},
    };
    for (const Case& c : cases) {
        s_macResult = c.result;
        std::string want = c.reply + kEnd;
        feed(std::string(c.line) + "\r");
        EXPECT_EQ(answer(want.size()), want) << c.line;
    }
    s_macResult = MAIN_PANEL_MAC_STORED;
}

// While a firmware write is under way, and in the box's last second (from a
// reboot's or a stop's last save to its end), a setting, or the MAC in the
// flash's parameter record, is refused with an error line that says why and
// nothing is asked of the control side; reading is answered as usual.
TEST_F(Rs232, DuringAFirmwareWriteSettingsAreRefused)
{
    static std::atomic<int> s_bWriting{0};
    MAIN_FirmwareWrite_SetQuery([] { return s_bWriting.load(); });
    struct Case {
        std::function<void()> close;
        const char* error;
    } cases[] = {
        {[] { s_bWriting = 1; }, "[ERROR]A firmware upgrade is under way."},
        {[] { MAIN_BoxEnd_Begin(MAIN_BOX_END_RESTART); }, "[ERROR]The box is restarting."},
        {[] { MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP); }, "[ERROR]The box is stopping."},
    };
    for (const Case& c : cases) {
        c.close();
        for (const char* line : {"SET DEC 1 ID 5", "SET ENC 1 ID 2", "SET MAC 02:00:00:00:00:09",
                                 "!MAC SET 02:00:00:00:00:09", "SET MODEL X"}) {
            const std::string want = c.error + kEnd;
            feed(std::string(line) + "\r");
            EXPECT_EQ(answer(want.size()), want) << line;
        }
        EXPECT_EQ(take_actions(), "");
        const std::string mac = std::string("[SUCCESS]MAC is ") + kMac + "." + kEnd;
        feed("GET MAC\r");
        EXPECT_EQ(answer(mac.size()), mac);
        s_bWriting = 0;
        MAIN_BoxEnd_Cancel();
    }
    MAIN_FirmwareWrite_SetQuery(nullptr);
}

TEST_F(Rs232, HelpWritesItsTwentySevenLines)
{
    ExpectHelp(table);
}

TEST_F(Rs232, ChunksAreCutIntoLines)
{
    const std::string mac = "[SUCCESS]MAC is 00:11:22:33:44:aa." + kEnd;

    // A line in pieces; LF alone ends nothing.
    feed("GE");
    feed("T MAC\n");
    EXPECT_EQ(pending(), "");
    feed("\r");
    EXPECT_EQ(answer(mac.size()), mac);

    // 65 bytes without a CR are discarded...
    std::string run(65, 'x');
    feed(run);
    feed("GET MAC\r");
    EXPECT_EQ(answer(mac.size()), mac) << "the run is gone, the command after it is read alone";
    // ...but kept behind a complete line of the same chunk, so that they join
    // the next bytes.
    feed("GET MAC\r" + run);
    EXPECT_EQ(answer(mac.size()), mac);
    feed("\r");
    EXPECT_EQ(pending(), "") << "the kept run and the CR make one unknown line";
    feed("GET MAC\r");
    EXPECT_EQ(answer(mac.size()), mac);

    // A chunk longer than the buffer is dropped with what was held.
    feed("GET ");
    std::string big(2049, 'y');
    EXPECT_EQ(feed(big), -1);
    feed("MAC\r");
    EXPECT_EQ(pending(), "") << "the held \"GET \" went with the overflow";
    feed("GET MAC\r");
    EXPECT_EQ(answer(mac.size()), mac);

    // A line over 255 bytes is read from its first 255.
    feed("GET MAC" + std::string(300, ' ') + "\r");
    EXPECT_EQ(answer(mac.size()), mac);
    EXPECT_EQ(pending(), "");
}

TEST_F(Rs232, TwoCommandsInAChunkAndGarbageThatNeverBlocksTheNext)
{
    ExpectChunkAndGarbage(table);
    // A NUL before the CR no longer hides it: the line is dropped unanswered,
    // and the command behind it answers at once.
    const std::string mac = "[SUCCESS]MAC is 00:11:22:33:44:aa." + kEnd;
    feed(std::string("GET MAC\0\r", 9) + "GET MAC\r");
    EXPECT_EQ(answer(mac.size()), mac);
    EXPECT_EQ(pending(), "");
}

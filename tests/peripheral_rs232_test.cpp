// The RS-232 text commands over a pseudo-terminal: each line's byte-exact
// reply and the action it asks for (recorded by a hook record standing in for
// the control side), the help text, the chunking of the line assembly, and
// input that must get no reply without holding up the next command.
#include "peripheral/panel_hooks.h"
#include "peripheral/rs232_cmd.h"
#include "tests/support/run_root.h"
#include "tools/pty_link.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kMac[] = "00:11:22:33:44:aa";

// What the command actions were asked to do, one line each.
std::mutex s_mutex;
std::string s_actions;
std::string s_storedMac;
int s_macResult = MAIN_PANEL_MAC_STORED;

void note(const std::string& line)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_actions += line + "\n";
}

std::string take_actions()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    std::string out;
    out.swap(s_actions);
    return out;
}

template <typename... Args> std::string join(const char* name, Args... args)
{
    std::string s = name;
    for (int32_t v : {args...})
        s += " " + std::to_string(v);
    return s;
}

MAIN_PANEL_HOOKS_S recording_hooks()
{
    MAIN_PANEL_HOOKS_S h{};
    h.pfnSetLocalRxTxId = [](int32_t a, int32_t b) { return note(join("switch", a, b)), 0; };
    h.pfnSetAnyRxId = [](int32_t a, int32_t b) { return note(join("rxid", a, b)), 0; };
    h.pfnSetRxScale = [](int32_t a, int32_t b) { return note(join("scale", a, b)), 0; };
    h.pfnSetRxPermission = [](int32_t a, int32_t b) { return note(join("permission", a, b)), 0; };
    h.pfnSetAnyTxId = [](int32_t a, int32_t b) { return note(join("txid", a, b)), 0; };
    h.pfnSetTxEdid = [](int32_t a, int32_t b) { return note(join("edid", a, b)), 0; };
    h.pfnCopyEdid = [](int32_t a, int32_t b) { return note(join("copy", a, b)), 0; };
    h.pfnGetMac = [](char* out, int size) { return snprintf(out, static_cast<size_t>(size), "%s", kMac), 0; };
    h.pfnStoreMac = [](const char* mac) {
        note(std::string("mac ") + mac);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_storedMac = mac;
        return s_macResult;
    };
    h.pfnSetModel = [](const char* model) { return note(std::string("model ") + model), 0; };
    return h;
}

const MAIN_PANEL_HOOKS_S s_hooks = recording_hooks();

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

    TestRunRoot root;
    PtyLink line;
    int port = -1;
};

const std::string kEnd = "\r\n\r\n";

} // namespace

TEST_F(Rs232, EachLineGetsItsReplyAndAction)
{
    struct Case {
        const char* line; // sent with a CR behind it
        std::string reply;
        const char* action; // recorded by the hooks; "" for none
    } cases[] = {
        {"get mac", "[SUCCESS]MAC is 00:11:22:33:44:aa.", ""},
        {"!MAC GET", "[SUCCESS]MAC is 00:11:22:33:44:aa.", ""},
        {"SET DEC 1 SWITCH 5 ALL", "[SUCCESS]Set decoder 001 from encoder 005.", "switch 1 5"},
        {"set dec 7 switch 0 all", "[SUCCESS]Set decoder 007 no source.", "switch 7 0"},
        {"setdec1id2", "[SUCCESS]Set decoder 001 ID to 002.", "rxid 1 2"}, // no separators needed
        {"SET DEC 0 SWITCH 5 ALL", "[ERROR]DEC range 1~762.", ""},
        {"SET DEC 763 ID 2", "[ERROR]DEC range 1~762.", ""},
        {"SET DEC 1 SWITCH 763 ALL", "[ERROR]ID range 0~762.", ""},
        {"SET DEC 1 ID 0", "[ERROR]ID range 1~762.", ""},
        {"SET DEC 1 ID 99999999999999999999", "[ERROR]ID range 1~762.", ""}, // no wrap to a small id
        {"SET DEC 12 OUTPUT RESOLUTION 0", "[SUCCESS]Set decoder 012 resolution to Bypass.", "scale 12 0"},
        {"SET DEC 12 OUTPUT RESOLUTION 19", "[SUCCESS]Set decoder 012 resolution to 1920x1200@60Hz.", "scale 12 19"},
        {"SET DEC 12 OUTPUT RESOLUTION 20",
         "[ERROR]DEC parameter out of range. Type \"HELP\" for more information.", ""},
        {"SET DEC 3 PERMISSION 0", "[SUCCESS]Set decoder 003 permission to all encoder.", "permission 3 0"},
        {"SET DEC 3 PERMISSION 1", "[SUCCESS]Set decoder 003 permission to encoder 001.", "permission 3 1"},
        {"SET DEC 3 PERMISSION 40", "[SUCCESS]Set decoder 003 permission to encoder 001~040.", "permission 3 40"},
        {"SET DEC 3 PERMISSION 763", "[ERROR]ID range 0~762.", ""},
        {"SET ENC 4 ID 9", "[SUCCESS]Set encoder 004 ID to 009.", "txid 4 9"},
        {"SET ENC 0 ID 9", "[ERROR]ENC range 1~762.", ""},
        {"SET ENC 4 ID 763", "[ERROR]ID range 1~762.", ""},
        {"SET ENC 1 EDID DEFAULT 7", "[SUCCESS]Set encoder 001 edid to User EDID 1.", "edid 1 7"},
        {"SET ENC 1 EDID DEFAULT 0", "[SUCCESS]Set encoder 001 edid to HDMI 1080p@60Hz, Audio 2CH PCM.", "edid 1 0"},
        {"SET ENC 1 EDID DEFAULT 6",
         "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.", ""},
        {"SET ENC 1 EDID DEFAULT 9",
         "[ERROR]EDID parameter out of range. Type \"HELP\" for more information.", ""},
        {"SET ENC 2 EDID COPY 5", "[SUCCESS]Copy decoder 005 edid to encoder 002.", "copy 2 5"},
        {"SET ENC 2 EDID COPY 0", "[ERROR]Copy decoder range 1~762.", ""},
        {"SET MAC AA-BB-CC-DD-EE-0F", "[SUCCESS]Set MAC aa-bb-cc-dd-ee-0f", "mac aa-bb-cc-dd-ee-0f"},
        {"SET MAC AA:BB:CC:DD:EE", "[ERROR]MAC format error", ""},
        {"SET MAC GG:BB:CC:DD:EE:FF", "[ERROR]MAC format error", ""},
        {"!MAC SET 02:00:00:00:00:07", "Set MAC 02:00:00:00:00:07", "mac 02:00:00:00:00:07"},
        {"!MAC SET 02:00:00:00:00", "Set MAC FORMAT ERROR", ""},
        {"SET MODEL ABC", "[SUCCESS]Set MODEL ABC", "model ABC"},
        {"SET MODEL AB", "[ERROR]MODEL error", ""}, // three bytes with the CR
        {"SET MODEL PWZ K7600 X", "[SUCCESS]Set MODEL PWZ K7600 X", "model PWZ K7600 X"},
    };
    for (const Case& c : cases) {
        std::string want = c.reply + kEnd;
        ASSERT_EQ(feed(std::string(c.line) + "\r"), 0) << c.line;
        EXPECT_EQ(answer(want.size()), want) << c.line;
        EXPECT_EQ(take_actions(), *c.action != '\0' ? std::string(c.action) + "\n" : "") << c.line;
    }
    EXPECT_EQ(pending(), "");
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

TEST_F(Rs232, HelpWritesItsTwentySevenLines)
{
    feed("HELPME\r"); // a keyword is a prefix
    std::string text = answer(1 << 16, 500);
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2)
        ++lines;
    EXPECT_EQ(lines, 27u);
    EXPECT_EQ(text.rfind("/*Commands For Encoder And Decoder Control*/\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\nSET ENC [enc] ID [id]\\r : Set the index ID of the encoder.\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n              Note: enc=0 mean no source in this case\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\t      08: User EDID 2]\r\n"), std::string::npos);
    const std::string last = "\t    [18:1680x1050@60 19:1920x1200@60]\r\n";
    EXPECT_EQ(text.size() - text.rfind(last), last.size()) << "the last line";
    EXPECT_EQ(take_actions(), "");
}

TEST_F(Rs232, ChunksAreCutIntoLines)
{
    const std::string mac = "[SUCCESS]MAC is 00:11:22:33:44:aa." + kEnd;

    // Two commands in one chunk: two replies in order.
    feed("GET MAC\rSET DEC 1 ID 3\r");
    EXPECT_EQ(answer(mac.size()), mac);
    const std::string id = "[SUCCESS]Set decoder 001 ID to 003." + kEnd;
    EXPECT_EQ(answer(id.size()), id);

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

TEST_F(Rs232, GarbageGetsNoReplyAndNeverBlocksTheNextCommand)
{
    const std::string mac = "[SUCCESS]MAC is 00:11:22:33:44:aa." + kEnd;
    const char* const garbage[] = {
        "HELLO",
        "SET",
        "SET DEC",
        "SET DEC 1",
        "SET DEC 1 SWITCH 5", // without ALL
        "SET DEC 1 OUTPUT 5", // without RESOLUTION
        "SET DEC 1 ID",
        "SET DEC -1 ID 2",
        "SET ENC 1 EDID",
        "SET ENC 1 EDID COPY",
        "!MAC",
        "GET",
        "\x01\x02\xff\xfe",
    };
    for (const char* g : garbage) {
        feed(std::string(g) + "\r");
        feed("GET MAC\r");
        EXPECT_EQ(answer(mac.size()), mac) << g;
    }
    // A NUL before the CR no longer hides it: the line is dropped unanswered,
    // and the command behind it answers at once.
    feed(std::string("GET MAC\0\r", 9) + "GET MAC\r");
    EXPECT_EQ(answer(mac.size()), mac);
    EXPECT_EQ(pending(), "");
    EXPECT_EQ(take_actions(), "");
}

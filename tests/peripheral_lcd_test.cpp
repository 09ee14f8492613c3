// The front display: texts to display frames, the frames on the MCU line,
// and the request hand-over to the display thread.
#include "config/config_attr.h"
#include "core/main_log.h"
#include "peripheral/lcd.h"
#include "peripheral/uart.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/mcu_sim.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame_of(const char* text, int32_t value = 0)
{
    Bytes f(LCD_FRAME_LEN);
    LcdBuildFrame(text, value, f.data());
    return f;
}

// The three segment bytes of a frame.
Bytes segments(const Bytes& f)
{
    return Bytes(f.begin() + 4, f.begin() + 7);
}

} // namespace

TEST(LcdFrame, TextsBecomeSegments)
{
    struct Case {
        const char* text;
        Bytes seg;
    } cases[] = {
        {"123", {0xF3, 0x49, 0x61}},    {"IP .", {0x9F, 0x19, 0xFE}}, // the point joins the blank
        {"192.", {0xF3, 0x21, 0x48}},                                 // an address octet
        {" . . .", {0xFE, 0xFE, 0xFE}},                               // three lone points
        {"   ", {0xFF, 0xFF, 0xFF}},    {"", {0xFF, 0xFF, 0xFF}},
        {"12345", {0xF3, 0x49, 0x61}}, // the first three
        {"1.2.3.", {0xF2, 0x48, 0x60}}, {".5", {0xFE, 0x25, 0xFF}},
        {"..", {0xFE, 0xFE, 0xFF}},     {"8..", {0x00, 0xFF, 0xFF}}, // repeated points collapse
        {"123.4", {0xF3, 0x49, 0x60}},                               // a point after the third still joins
        {"CFN", {0x8D, 0x1D, 0x91}},    {"S07", {0x25, 0x81, 0xF1}},
        {"888", {0x01, 0x01, 0x01}},    {"---", {0x7F, 0x7F, 0x7F}},
        {"Id .", {0x9F, 0x43, 0xFE}},   {"cab", {0xFF, 0xFF, 0x07}}, // lower-case c and a are not in the table
        {"Ent", {0x0D, 0x57, 0x0F}},
    };
    for (const Case& c : cases) {
        Bytes f = frame_of(c.text);
        EXPECT_EQ(segments(f), c.seg) << '"' << c.text << '"';
        uint8_t sum = 0;
        for (uint8_t b : f)
            sum = static_cast<uint8_t>(sum + b);
        EXPECT_EQ(sum, 0) << c.text;
    }
    EXPECT_EQ(frame_of("123"), (Bytes{0, 0, 0xFF, 0xFE, 0xF3, 0x49, 0x61, 0x08, 0, 0, 0, 0, 0, 0, 0x5E}));
    EXPECT_EQ(frame_of("IP ."), (Bytes{0, 0, 0xFF, 0xFE, 0x9F, 0x19, 0xFE, 0x08, 0, 0, 0, 0, 0, 0, 0x45}));
    EXPECT_EQ(frame_of("192."), (Bytes{0, 0, 0xFF, 0xFE, 0xF3, 0x21, 0x48, 0x08, 0, 0, 0, 0, 0, 0, 0x9F}));
    EXPECT_EQ(frame_of(" . . .")[14], 0x01);
    EXPECT_EQ(frame_of("   ")[14], 0xFE);
    Bytes valued = frame_of("1", 0x1234);
    EXPECT_EQ(Bytes(valued.begin() + 8, valued.begin() + 14), Bytes(6, 0x34)) << "the low byte, six times";
}

namespace {

// A display callback that the test can hold inside a pass, and that reports
// each pass's request.
struct Gate {
    std::mutex mutex;
    std::condition_variable cond;
    bool hold = false;
    bool held = false;
    int32_t rewriteTo = -1;
    int32_t lastEvent = -1;
    int passes = 0;
    std::vector<std::pair<int32_t, int32_t>> seen; // (event, value) of each new request
};
Gate s_gate;

int gate_callback(int32_t* ps32Event, int32_t s32Value, int32_t* pbNew)
{
    std::unique_lock<std::mutex> lock(s_gate.mutex);
    s_gate.held = s_gate.hold;
    s_gate.cond.notify_all();
    s_gate.cond.wait(lock, [] { return !s_gate.hold; });
    s_gate.held = false;
    s_gate.lastEvent = *ps32Event;
    ++s_gate.passes;
    if (*pbNew) {
        s_gate.seen.emplace_back(*ps32Event, s32Value);
        *pbNew = 0;
        if (s_gate.rewriteTo >= 0)
            *ps32Event = s_gate.rewriteTo;
    }
    return 0;
}

int passes()
{
    std::lock_guard<std::mutex> lock(s_gate.mutex);
    return s_gate.passes;
}

size_t seen_count()
{
    std::lock_guard<std::mutex> lock(s_gate.mutex);
    return s_gate.seen.size();
}

} // namespace

TEST(LcdThread, ThePassSeesTheLatestRequest)
{
    TestRunRoot root;
    LcdAttach(gate_callback);
    {
        std::unique_lock<std::mutex> lock(s_gate.mutex);
        s_gate.hold = true;
    }
    ASSERT_EQ(LcdStart(), 0);
    {
        // Hold the display thread inside a pass, post twice, let it go: the
        // requests came while the callback ran and are seen on the next pass.
        std::unique_lock<std::mutex> lock(s_gate.mutex);
        ASSERT_TRUE(s_gate.cond.wait_for(lock, std::chrono::seconds(5), [] { return s_gate.held; }));
    }
    LcdShow(LCD_EVENT_SHOWIP, 0);
    LcdShow(LCD_EVENT_SHOWID, 7);
    {
        std::lock_guard<std::mutex> lock(s_gate.mutex);
        s_gate.hold = false;
        s_gate.rewriteTo = LCD_EVENT_SHOWTXID;
    }
    s_gate.cond.notify_all();
    ASSERT_TRUE(WaitFor([] { return seen_count() >= 1; }, 10000));

    // The callback's rewrite of the event stands on the following passes.
    int now = passes();
    ASSERT_TRUE(WaitFor([&] { return passes() >= now + 2; }, 10000));
    {
        std::lock_guard<std::mutex> lock(s_gate.mutex);
        EXPECT_EQ(s_gate.lastEvent, LCD_EVENT_SHOWTXID);
    }
    LcdShow(LCD_EVENT_BLINKTXID, 3);
    ASSERT_TRUE(WaitFor([] { return seen_count() >= 2; }, 10000));
    EXPECT_EQ(LcdStop(), 0);
    std::lock_guard<std::mutex> lock(s_gate.mutex);
    ASSERT_EQ(s_gate.seen.size(), 2u) << "each request is seen once";
    EXPECT_EQ(s_gate.seen[0], std::make_pair(int32_t{LCD_EVENT_SHOWID}, int32_t{7})) << "only the second of two";
    EXPECT_EQ(s_gate.seen[1], std::make_pair(int32_t{LCD_EVENT_BLINKTXID}, int32_t{3}));
}

TEST(LcdThread, StaticTextsReachTheMcuAndResetTheDisplayEvent)
{
    TestRunRoot root;
    g_stConfigAttr = CONFIG_ATTR_S{};
    g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
    McuSim mcu;
    std::string why;
    ASSERT_TRUE(mcu.Start(root.dir(), &why)) << why;
    MAIN_Hal_DefConifg(&g_stHal);
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
    LcdAttach(gate_callback);
    ASSERT_EQ(LcdStart(), 0);

    LcdShow(LCD_EVENT_BLINKRXID, 12);
    ASSERT_TRUE(WaitFor([] { return seen_count() >= 1; }, 10000));
    EXPECT_EQ(MAIN_Display_Text("CFN", 0), 0);
    ASSERT_TRUE(WaitFor([] { return seen_count() >= 2; }, 10000));
    EXPECT_EQ(MAIN_Display_TextOnly("042", 0), 0);
    ASSERT_TRUE(mcu.WaitFrames(2, 5000));
    EXPECT_EQ(LcdStop(), 0);

    std::vector<McuFrame> f = mcu.Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].kind, "display");
    EXPECT_EQ(f[0].bytes, frame_of("CFN"));
    EXPECT_EQ(f[1].bytes, frame_of("042"));
    std::lock_guard<std::mutex> lock(s_gate.mutex);
    ASSERT_EQ(s_gate.seen.size(), 2u) << "the text-only routine posts nothing";
    EXPECT_EQ(s_gate.seen[1].first, LCD_EVENT_RESET);
}

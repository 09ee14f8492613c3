// The front panel: key gestures, the key menu and the factory reset on keys
// scripted in the register stand-in, the display callback's frames at a
// simulated MCU, the LEDs, and the IR remote through its device FIFO. The
// panel's threads run on a virtual clock, so 3-s, 5-s and 90-s cases take no
// real time.
#include "config/inifile.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "control/front_panel.h"
#include "control/source_select.h"
#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "peripheral/ir_remote.h"
#include "peripheral/key_menu.h"
#include "peripheral/keys.h"
#include "peripheral/lcd.h"
#include "peripheral/led.h"
#include "peripheral/panel_clock.h"
#include "peripheral/panel_hooks.h"
#include "peripheral/uart.h"
#include "peripheral/watchdog.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"
#include "stream/rtsp_callbacks.h"
#include "system/dhcp.h"
#include "system/network.h"
#include "tests/support/no_change.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/mcu_sim.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char kMac[] = "00:11:22:33:44:aa";

// ---- gesture timing, pass by pass ----

std::vector<int32_t> s_events;
int record_event(int32_t s32Event)
{
    s_events.push_back(s32Event);
    return 0;
}

// Runs passes every 20 ms from 0 to `endMs` with the keys down as the
// predicates say; the events in order.
template <typename Up, typename Down> std::vector<int32_t> updown_script(int64_t endMs, Up up, Down down)
{
    s_events.clear();
    KEY_UPDOWN_STATE_S state;
    for (int64_t t = 0; t <= endMs; t += 20)
        KeyUpDownScan_Pass(&state, t, up(t), down(t), record_event);
    return s_events;
}

} // namespace

TEST(KeyGesture, SingleKeyPressLengths)
{
    struct Case {
        int64_t releasedMs;
        std::vector<int32_t> events;
    } cases[] = {
        {1000, {KEY_EVENT_DOWN}},
        {1001, {KEY_EVENT_UP}},
        {2999, {KEY_EVENT_UP}},
        {10000, {KEY_EVENT_LONG, KEY_EVENT_UP}}, // the long press once, while still held
    };
    for (const Case& c : cases) {
        s_events.clear();
        KEY_PRESS_S key;
        KeyScan_Pass(&key, 0, true, record_event);
        for (int64_t t = 20; t < c.releasedMs; t += 20)
            KeyScan_Pass(&key, t, true, record_event);
        KeyScan_Pass(&key, c.releasedMs, false, record_event);
        KeyScan_Pass(&key, c.releasedMs + 20, false, record_event);
        EXPECT_EQ(s_events, c.events) << c.releasedMs;
    }
}

TEST(KeyGesture, UpAndDownPairWithinTheirWindows)
{
    auto held = [](int64_t from, int64_t to) { return [=](int64_t t) { return t >= from && t < to; }; };
    auto never = [](int64_t) { return false; };
    // Released 60 ms apart: one combined press; 200 ms apart: two.
    EXPECT_EQ(updown_script(1000, held(0, 200), held(0, 260)), (std::vector<int32_t>{KEY_UPDOWN_EVENT_DOWN}));
    EXPECT_EQ(updown_script(1000, held(0, 200), held(0, 400)),
              (std::vector<int32_t>{KEY_UP_EVENT_DOWN, KEY_DOWN_EVENT_DOWN}));
    // UP held 6 s alone: its long press, then its release.
    EXPECT_EQ(updown_script(7000, held(0, 6000), never), (std::vector<int32_t>{KEY_UP_EVENT_LONG, KEY_UP_EVENT_UP}));
    EXPECT_EQ(updown_script(3000, never, held(0, 1500)), (std::vector<int32_t>{KEY_DOWN_EVENT_UP}));
    // Both held: one combined long press, then each release.
    EXPECT_EQ(updown_script(7000, held(0, 6000), held(100, 6000)),
              (std::vector<int32_t>{KEY_UPDOWN_EVENT_DOWN_LONG, KEY_UP_EVENT_UP, KEY_DOWN_EVENT_UP}));
}

namespace {

// The panel's clock for the tests: time stands still until Advance moves it,
// and a thread's sleep ends when the clock reaches its wake time. Advance
// moves from one wake time to the next and, at each, waits (in real time)
// until every panel thread of the test sleeps again, so what the threads do
// at a given time is done before the clock goes on.
class VirtualClock {
  public:
    explicit VirtualClock(size_t threads) : threads_(threads)
    {
        s_self = this;
        MAIN_Panel_SetClock(now_fn, sleep_fn);
    }
    ~VirtualClock() { Release(); }
    // Lets every sleep return at once (before the threads are stopped).
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        cond_.notify_all();
    }
    void Restore() { MAIN_Panel_SetClock(nullptr, nullptr); }
    void SetThreads(size_t threads)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_ = threads;
    }
    bool Advance(int64_t ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const int64_t target = now_ + ms;
        for (;;) {
            if (!cond_.wait_for(lock, std::chrono::seconds(30), [this] { return settled(); }))
                return false;
            if (now_ >= target)
                return true;
            now_ = std::min(*wakes_.begin(), target);
            cond_.notify_all();
        }
    }
    int64_t Now()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return now_;
    }

  private:
    bool settled() const { return wakes_.size() == threads_ && *wakes_.begin() > now_; }
    static int64_t now_fn() { return s_self->Now(); }
    static void sleep_fn(uint32_t ms)
    {
        VirtualClock& c = *s_self;
        std::unique_lock<std::mutex> lock(c.mutex_);
        if (c.released_)
            return;
        const int64_t until = c.now_ + ms;
        auto it = c.wakes_.insert(until);
        c.cond_.notify_all();
        c.cond_.wait(lock, [&] { return c.released_ || c.now_ >= until; });
        c.wakes_.erase(it);
        c.cond_.notify_all();
    }

    static VirtualClock* s_self;
    std::mutex mutex_;
    std::condition_variable cond_;
    std::multiset<int64_t> wakes_;
    size_t threads_;
    int64_t now_ = 1000000;
    bool released_ = false;
};
VirtualClock* VirtualClock::s_self = nullptr;

// The follow of an output format, recorded instead of rebuilding an output
// that this test has not made.
std::atomic<int32_t> s_followed{-1};
MAIN_PANEL_HOOKS_S test_hooks()
{
    MAIN_PANEL_HOOKS_S h = *MAIN_Control_PanelHooks();
    h.pfnFollowFormat = [](uint32_t u32Index) { s_followed = static_cast<int32_t>(u32Index); };
    return h;
}
const MAIN_PANEL_HOOKS_S s_testHooks = test_hooks();

class Panel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        MAIN_Log_CloseFile(); // opened again in this test's run root
        g_s32DebugMode = 1;
        ASSERT_EQ(HOST_PanelMake(), 0);
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init(kMac, 0), 0);
        ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
        std::string why;
        ASSERT_TRUE(mcu.Start(root.dir(), &why)) << why;
        MAIN_Hal_DefConifg(&g_stHal);
        ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
        MAIN_Panel_SetHooks(&s_testHooks);
    }
    void TearDown() override
    {
        if (clock)
            clock->Release();
        KeyStop();
        KeyUpDownStop();
        LcdStop();
        LedStop();
        HISI_IR_Stop();
        if (clock)
            clock->Restore();
        MAIN_Panel_SetHooks(nullptr);
        MAIN_Uart_DeInit(&g_stUartMcu);
        MAIN_CONFIG_Deinit();
    }
    template <typename Fn> void config(Fn fn)
    {
        MAIN_SelectionLock lock;
        fn(g_stConfigAttr);
    }
    // A copy of the settings, taken as the panel's threads take them.
    CONFIG_ATTR_S cfg()
    {
        MAIN_SelectionLock lock;
        return g_stConfigAttr;
    }
    // A GPIO data bit as the box's register stand-in holds it.
    void set_pin(uint32_t bank, int pin, bool high)
    {
        HOST_Fd mem(HOST_OpenFile("/dev/mem", O_RDWR));
        uint8_t v = 0;
        ASSERT_EQ(pread(mem.get(), &v, 1, bank + GPIO_DATA_REG), 1);
        v = static_cast<uint8_t>(high ? v | (1U << pin) : v & ~(1U << pin));
        ASSERT_EQ(pwrite(mem.get(), &v, 1, bank + GPIO_DATA_REG), 1);
    }
    int pin(uint32_t bank, int pin)
    {
        HOST_Fd mem(HOST_OpenFile("/dev/mem", O_RDONLY));
        uint8_t v = 0;
        EXPECT_EQ(pread(mem.get(), &v, 1, bank + GPIO_DATA_REG), 1);
        return (v >> pin) & 1;
    }
    void advance(int64_t ms) { ASSERT_TRUE(clock->Advance(ms)) << "a panel thread did not settle"; }
    // Gestures of the UP and DOWN keys.
    void both_long()
    {
        set_pin(KEY_UPDOWN_BANK, KEY_UP_PIN, false);
        set_pin(KEY_UPDOWN_BANK, KEY_DOWN_PIN, false);
        advance(5400);
        set_pin(KEY_UPDOWN_BANK, KEY_UP_PIN, true);
        set_pin(KEY_UPDOWN_BANK, KEY_DOWN_PIN, true);
        advance(300);
    }
    void short_press(int keyPin)
    {
        set_pin(KEY_UPDOWN_BANK, keyPin, false);
        advance(100);
        set_pin(KEY_UPDOWN_BANK, keyPin, true);
        advance(300);
    }
    // The display frames so far, as the texts they were built from (a frame
    // of no text in `texts` shows as "?").
    std::vector<std::string> shown(const std::vector<std::string>& texts)
    {
        std::vector<std::string> out;
        for (const McuFrame& f : mcu.Frames("display")) {
            std::string name = "?";
            for (const std::string& t : texts) {
                std::vector<uint8_t> want(LCD_FRAME_LEN);
                LcdBuildFrame(t.c_str(), 0, want.data());
                if (want == f.bytes) {
                    name = t;
                    break;
                }
            }
            out.push_back(name);
        }
        return out;
    }
    std::string read(const char* boxPath) { return root.read(boxPath); }

    TestRunRoot root;
    McuSim mcu;
    std::unique_ptr<VirtualClock> clock;
};

// `sub` appears in `all` in this order (other texts may stand between).
bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& sub)
{
    size_t i = 0;
    for (const std::string& s : all) {
        if (i < sub.size() && s == sub[i])
            ++i;
    }
    return i == sub.size();
}

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& t : v)
        s += "[" + t + "]";
    return s;
}

} // namespace

TEST_F(Panel, HoldingTheSingleKeyResetsTheBoxToItsFactorySettings)
{
    clock = std::make_unique<VirtualClock>(1);
    ASSERT_EQ(WdtStart(), 0);
    ASSERT_EQ(Main_Protocolserver_onsetOsd(nullptr, 2), 0); // its save still pending
    ASSERT_EQ(MAIN_KeyScan_start(), 0);
    advance(100);
    set_pin(KEY_BANK, KEY_PIN, false);
    advance(2900);
    EXPECT_TRUE(mcu.Frames("display").empty()) << "not yet at 2.9 s";
    advance(200);
    ASSERT_TRUE(mcu.WaitFrames(2, 20000, "display"));
    EXPECT_EQ(shown({"888", " . . ."}), (std::vector<std::string>{"888", " . . ."}));
    EXPECT_EQ(LedPendingBlinks(), 3);
    INI_DICT_PTR d(inifile_load(root.path("/etc/app.ini").c_str()));
    ASSERT_TRUE(d);
    EXPECT_EQ(inifile_getint(d.get(), "manualattr:osdmode", -1), 0) << "the factory file, and no save after it";
    MAIN_CONFIG_TestAdvanceMs(2000);
    d.reset(inifile_load(root.path("/etc/app.ini").c_str()));
    EXPECT_EQ(inifile_getint(d.get(), "manualattr:osdmode", -1), 0);
    EXPECT_NE(HOST_BoardResets().find("board resets in 1 s"), std::string::npos) << HOST_BoardResets();
    g_bConfigSaveInhibit = 0;
}

TEST_F(Panel, TheMenuSetsTheBoxIdAndTheOutputFormat)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_RX = 762;
        c.stManual.s32ID_TX = 7;
        c.stManual.button = 0;
        c.stManual.lcdmode = 0;
        c.stOutAttr.u32Videoformat = 0;
    });
    clock = std::make_unique<VirtualClock>(2);
    LcdShow(LCD_EVENT_SHOWTXID, 7);
    ASSERT_EQ(MAIN_Lcd_Start(), 0);
    ASSERT_EQ(MAIN_KeyUpDownScan_start(), 0);
    advance(100);
    const std::vector<std::string> texts = {"007", "CFN", "762", "001", "S00", "S19", " "};

    both_long();
    EXPECT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_CFN);
    short_press(KEY_UP_PIN); // shows the box id
    both_long();
    EXPECT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_RXID_EDIT);
    advance(1200); // it blinks
    short_press(KEY_UP_PIN); // 762 wraps to 001
    both_long();
    EXPECT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_SCALE);
    EXPECT_EQ(cfg().stManual.s32ID_RX, 1);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1);
    both_long();
    EXPECT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_SCALE_EDIT);
    short_press(KEY_DOWN_PIN); // S00 wraps to S19
    EXPECT_EQ(s_followed.load(), -1) << "nothing applied while editing";
    both_long();
    advance(1000);
    EXPECT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_INIT);
    EXPECT_EQ(cfg().stOutAttr.u32Videoformat, 19u);
    EXPECT_EQ(s_followed.load(), 19);

    ASSERT_TRUE(WaitFor([&] { return shown(texts).back() == "007"; }, 20000)) << join(shown(texts));
    std::vector<std::string> seen = shown(texts);
    EXPECT_TRUE(in_order(seen, {"007", "CFN", "762", " ", "001", "S00", "S19", "007"}))
        << join(seen);
    EXPECT_EQ(seen.back(), "007") << join(seen);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "?"), 0) << join(seen);
}

TEST_F(Panel, NinetySecondsUntouchedGoBackHomeWithoutStoring)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_RX = 762;
        c.stManual.s32ID_TX = 7;
        c.stManual.lcdmode = 0;
    });
    clock = std::make_unique<VirtualClock>(2);
    LcdShow(LCD_EVENT_SHOWTXID, 7);
    ASSERT_EQ(MAIN_Lcd_Start(), 0);
    ASSERT_EQ(MAIN_KeyUpDownScan_start(), 0);
    advance(100);
    both_long();
    both_long();
    short_press(KEY_UP_PIN);
    ASSERT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_RXID_EDIT);
    MAIN_CONFIG_TestAdvanceMs(2000); // nothing pending from before
    advance(89000);
    EXPECT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_RXID_EDIT) << "not yet";
    advance(2000);
    EXPECT_EQ(MAIN_Key_GetState(), MAIN_KEY_SET_STATE_INIT);
    EXPECT_EQ(cfg().stManual.s32ID_RX, 762);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);
    ASSERT_TRUE(WaitFor([&] { return shown({"007"}).back() == "007"; }, 20000));
    std::vector<std::string> seen = shown({"007", "CFN", "762", "001", " "});
    EXPECT_EQ(seen.back(), "007") << join(seen);
}

TEST_F(Panel, ADarkDisplayWakesOnAShortPressWithoutSteppingTheEncoder)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_TX = 7;
        c.stManual.lcdmode = 1;
    });
    clock = std::make_unique<VirtualClock>(2);
    LcdShow(LCD_EVENT_SHOWTXID, 7);
    ASSERT_EQ(MAIN_Lcd_Start(), 0);
    ASSERT_EQ(MAIN_KeyUpDownScan_start(), 0);
    advance(91000);
    EXPECT_EQ(g_bLcdOff.load(), 1);
    ASSERT_TRUE(mcu.WaitFrames(2, 20000, "display"));
    EXPECT_EQ(shown({"007", "   "}), (std::vector<std::string>{"007", "   "}));
    short_press(KEY_UP_PIN);
    EXPECT_EQ(g_bLcdOff.load(), 0);
    EXPECT_EQ(cfg().stManual.s32ID_TX, 7) << "the press only woke the display";
    ASSERT_TRUE(mcu.WaitFrames(3, 20000, "display"));
    EXPECT_EQ(shown({"007", "   "}), (std::vector<std::string>{"007", "   ", "007"}));
}

namespace {

// A display callback that keeps each request it is handed.
std::mutex s_postMutex;
std::vector<std::pair<int32_t, int32_t>> s_posts;
int record_post(int32_t* ps32Event, int32_t s32Value, int32_t* pbNew)
{
    if (*pbNew != 0) {
        std::lock_guard<std::mutex> lock(s_postMutex);
        s_posts.emplace_back(*ps32Event, s32Value);
        *pbNew = 0;
    }
    return 0;
}
bool posted(int32_t s32Event, int32_t s32Value)
{
    std::lock_guard<std::mutex> lock(s_postMutex);
    return !s_posts.empty() && s_posts.back() == std::make_pair(s32Event, s32Value);
}

} // namespace

// The encoder-id step and the permission setter that no key reaches: the
// step wraps within 0..762 and posts the edit event; the permission is shown
// as "---", stored and saved, and the display returns to the encoder id.
TEST_F(Panel, TxIdStepAndPermissionOutsideTheMenu)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_TX = 7;
        c.stManual.permission = 0;
    });
    MAIN_CONFIG_TestAdvanceMs(2000); // nothing pending from before
    {
        std::lock_guard<std::mutex> lock(s_postMutex);
        s_posts.clear();
    }
    LcdAttach(record_post);
    ASSERT_EQ(LcdStart(), 0);
    struct Step {
        int32_t direction, from, to;
    } steps[] = {{1, 761, 762}, {1, 762, 0}, {1, 0, 1}, {0, 1, 0}, {0, 0, 762}, {0, 5, 4}, {3, 5, 4}};
    for (const Step& st : steps) {
        int32_t v = st.from;
        EXPECT_EQ(MAIN_Key_StepTxId(st.direction, &v), 0);
        EXPECT_EQ(v, st.to) << st.direction << " from " << st.from;
        EXPECT_TRUE(WaitFor([&] { return posted(LCD_EVENT_EDITTXID, st.to); }, 5000)) << st.to;
    }
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0) << "a step stores nothing";

    EXPECT_EQ(MAIN_Key_SetPermission(40), 0);
    EXPECT_EQ(cfg().stManual.permission, 40);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1);
    EXPECT_TRUE(WaitFor([] { return posted(LCD_EVENT_SHOWTXID, 7); }, 5000));
    ASSERT_TRUE(mcu.WaitFrames(2, 5000, "display"));
    EXPECT_EQ(shown({"---", "007"}), (std::vector<std::string>{"---", "007"}));
    EXPECT_NE(read("/tmp/debug_main.txt").find("]: permission 40 id_tx 7\n"), std::string::npos);
    MAIN_CONFIG_TestAdvanceMs(2000);

    EXPECT_EQ(MAIN_Key_SetPermission(763), 0);
    EXPECT_EQ(cfg().stManual.permission, 40) << "no encoder id: ignored";
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);
}

TEST_F(Panel, PowerLedFollowsItsMode)
{
    const char* on = "/sys/devices/platform/gpio-leds/leds/led-blink/delay_on";
    const char* off = "/sys/devices/platform/gpio-leds/leds/led-blink/delay_off";
    config([](CONFIG_ATTR_S& c) { c.stManual.ledmode = 2; });
    clock = std::make_unique<VirtualClock>(1);
    ASSERT_EQ(LedInit(), 0);
    advance(1000);
    EXPECT_EQ(read(on) + "/" + read(off), "500/500") << "mode 2 blinks first";
    advance(89500);
    EXPECT_EQ(read(on) + "/" + read(off), "500/0") << "then stays lit";

    struct Case {
        int32_t mode;
        int32_t lcdOff;
        const char* files;
    } cases[] = {
        {0, 0, "500/500"}, {1, 0, "500/0"}, {1, 1, "0/500"}, {1, 0, "500/0"}, {3, 0, "500/0"}, {2, 0, "500/500"},
    };
    for (const Case& c : cases) {
        config([&](CONFIG_ATTR_S& a) { a.stManual.ledmode = c.mode; });
        g_bLcdOff = c.lcdOff;
        advance(1000);
        EXPECT_EQ(read(on) + "/" + read(off), c.files) << "mode " << c.mode << " display off " << c.lcdOff;
    }
    advance(90000);
    EXPECT_EQ(read(on) + "/" + read(off), "500/0") << "mode 2 set again restarts its 90 s";
}

TEST_F(Panel, StatusLedShowsLinkAndPictureAndBlinksOnRequest)
{
    clock = std::make_unique<VirtualClock>(1);
    ASSERT_EQ(LedInit(), 0);
    // The levels of the status LED over `ms`, one sample every 100 ms.
    auto levels = [&](int ms) {
        std::string s;
        for (int t = 0; t < ms; t += 100) {
            advance(100);
            s += static_cast<char>('0' + pin(LED_STATUS_BANK, LED_STATUS_PIN));
        }
        return s;
    };
    auto rises = [](const std::string& s) {
        int n = 0;
        for (size_t i = 1; i < s.size(); ++i)
            n += s[i - 1] == '0' && s[i] == '1';
        return n;
    };
    g_bLinkUp = 0;
    advance(1000);
    EXPECT_EQ(levels(2000), std::string(20, '0')) << "no link: dark";
    g_bLinkUp = 1;
    g_bVdecBound = 1;
    advance(1000);
    EXPECT_EQ(levels(2000), std::string(20, '1')) << "linked with the picture: lit";
    g_bVdecBound = 0;
    advance(1000);
    std::string blinking = levels(4000);
    EXPECT_GE(rises(blinking), 3) << blinking << ": once a second";
    EXPECT_LE(rises(blinking), 4) << blinking << ": once a second";
    EXPECT_EQ(std::count(blinking.begin(), blinking.end(), '1'), 20) << blinking;

    // "device showme": 75 blinks of 400 ms, then the link display again.
    g_bLinkUp = 0;
    advance(1000);
    LedBlink(75);
    std::string shown = levels(31000);
    EXPECT_EQ(rises(shown), 75) << shown;
    EXPECT_EQ(LedPendingBlinks(), 0);
    EXPECT_EQ(shown.substr(shown.size() - 5), "00000");
    LedBlink(10);
    LedBlink(0);
    EXPECT_EQ(LedPendingBlinks(), 0) << "0 cancels what is pending";
}

namespace {

// A key record of the IR receiver: high word, code, state.
std::string ir_record(uint32_t code, uint32_t state, uint32_t high = 0)
{
    std::string r(12, '\0');
    for (int i = 0; i < 4; ++i) {
        r[i] = static_cast<char>(high >> (8 * i));
        r[4 + i] = static_cast<char>(code >> (8 * i));
        r[8 + i] = static_cast<char>(state >> (8 * i));
    }
    return r;
}

} // namespace

TEST_F(Panel, RemoteKeysSelectTheEncoder)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_TX = 1;
        c.stManual.ir = 0;
        c.stMisc.serialfixsource = 1;
        strcpy(c.stSerialMatrix.id, "44");
    });
    ASSERT_EQ(MAIN_HISI_IR_start(), 0);
    ASSERT_TRUE(WaitFor([] { return HOST_ReadRecord("ir") == "ioctl 2 1\n"; }, 20000)) << HOST_ReadRecord("ir");
    HOST_Fd fifo(open(root.path("/dev/Hi_IR").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(fifo);
    auto send = [&](const std::string& bytes) {
        ASSERT_EQ(write(fifo.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    };
    const uint32_t key5 = 0xCB349818, key6 = 0xCA359818, key9 = g_IrKeyTable[8].u32Code;
    EXPECT_EQ(g_IrKeyTable[4].u32Code, key5);
    EXPECT_EQ(g_IrKeyTable[5].u32Code, key6);

    // Every byte written so far has been read and taken: a record that
    // changes nothing goes after them in a read of its own.
    auto settle = [&] {
        auto drained = [&] {
            int n = -1;
            return ioctl(fifo.get(), FIONREAD, &n) == 0 && n == 0;
        };
        ASSERT_TRUE(WaitFor(drained, 10000));
        send(ir_record(key5, 0, 1));
        ASSERT_TRUE(WaitFor(drained, 10000));
    };
    auto txid = [&] { return cfg().stManual.s32ID_TX; };

    // Key 5 pressed, and 8 bytes of a release record in the same read: one
    // record is used, the rest ignored (the key stays latched).
    send(ir_record(key5, 0) + ir_record(key5, 1).substr(0, 8));
    ASSERT_TRUE(WaitFor([&] { return txid() == 5; }, 20000));
    ASSERT_TRUE(mcu.WaitFrames(1, 20000, "display"));
    CONFIG_ATTR_S c = cfg();
    EXPECT_STREQ(c.stVideoMatrix.id, "5");
    EXPECT_STREQ(c.stIrMatrix.id, "5");
    EXPECT_STREQ(c.stUsbMatrix.id, "5");
    EXPECT_STREQ(c.stSerialMatrix.id, "44") << "a fixed serial source stays";
    EXPECT_EQ(g_bKeyActive.load(), 1);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 1);

    // Held (more presses), another key before a release, an unknown code, a
    // record with a high word: nothing.
    send(ir_record(key5, 0) + ir_record(key9, 0) + ir_record(0x12345678, 1) + ir_record(key6, 1, 1));
    settle();
    EXPECT_EQ(txid(), 5);
    // IR mode 1 ignores every record, a release too: key 9 stays locked out.
    config([](CONFIG_ATTR_S& a) { a.stManual.ir = 1; });
    send(ir_record(key9, 1));
    settle();
    EXPECT_NE(root.read("/tmp/debug_main.txt").find("HI_IR not ctrol"), std::string::npos);
    config([](CONFIG_ATTR_S& a) { a.stManual.ir = 0; });
    send(ir_record(key9, 0));
    settle();
    EXPECT_EQ(txid(), 5);
    // A release re-arms the receiver; key 6 then switches.
    send(ir_record(key6, 1) + ir_record(key6, 0));
    ASSERT_TRUE(WaitFor([&] { return txid() == 6; }, 20000));
    ASSERT_TRUE(mcu.WaitFrames(2, 20000, "display"));
    EXPECT_EQ(shown({"005", "006"}), (std::vector<std::string>{"005", "006"}));
    EXPECT_EQ(HISI_IR_Stop(), 0) << "the thread ends on its run flag while the remote is silent";
}

TEST_F(Panel, AFixedVideoSourceKeepsTheRemoteOut)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_TX = 1;
        c.stMisc.videofixsource = 1;
    });
    g_bKeyActive = 0;
    EXPECT_EQ(MAIN_IR_ProcTXID(5), 0);
    EXPECT_EQ(cfg().stManual.s32ID_TX, 1);
    EXPECT_EQ(g_bKeyActive.load(), 0);
    EXPECT_EQ(MAIN_CONFIG_SavePending(), 0);
    EXPECT_NE(root.read("/tmp/debug_main.txt").find("MAIN_IR_ProcTXID: video fix, return"), std::string::npos);
    EXPECT_TRUE(mcu.Frames("display").empty());
}

// While a firmware write is under way, and in the box's last second (a
// reboot's or a stop's save taken), a key of the remote or a front key read
// in the last pass switches nothing: no source, no save, nothing on the
// display; the log says why.
TEST_F(Panel, InTheBoxsLastSecondTheRemoteAndTheKeysChangeNothing)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_TX = 1;
        c.stManual.ir = 0;
    });
    MAIN_CONFIG_TestAdvanceMs(2000); // nothing pending from before
    NoChangeTimes times;
    for (const NoChangeTimes::Time& t : times.all()) {
        t.close();
        g_bKeyActive = 0;
        EXPECT_EQ(MAIN_IR_ProcTXID(5), 0);
        EXPECT_EQ(g_bKeyActive.load(), 0) << t.why;
        EXPECT_EQ(KeyUpDownScan_Proc(KEY_UP_EVENT_DOWN), 0);
        times.open();
        EXPECT_EQ(cfg().stManual.s32ID_TX, 1) << t.why;
        EXPECT_EQ(MAIN_CONFIG_SavePending(), 0) << t.why;
        const std::string log = read("/tmp/debug_main.txt");
        EXPECT_NE(log.find(std::string("IR key refused: ") + t.why), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("front key refused: ") + t.why), std::string::npos) << log;
    }
    EXPECT_TRUE(mcu.Frames("display").empty());
}

TEST_F(Panel, ALongUpPressScrollsTheAddressAndIgnoresKeysMeanwhile)
{
    config([](CONFIG_ATTR_S& c) {
        c.stManual.s32ID_TX = 7;
        c.stManual.lcdmode = 0;
        c.stManual.button = 0;
    });
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        strcpy(g_stNetServer.stConifg.azHostIP, "192.168.1.23");
    }
    clock = std::make_unique<VirtualClock>(2);
    LcdShow(LCD_EVENT_SHOWTXID, 7);
    ASSERT_EQ(MAIN_Lcd_Start(), 0);
    ASSERT_EQ(MAIN_KeyUpDownScan_start(), 0);
    advance(100);
    set_pin(KEY_UPDOWN_BANK, KEY_UP_PIN, false);
    advance(5400);
    set_pin(KEY_UPDOWN_BANK, KEY_UP_PIN, true);
    advance(2000);
    EXPECT_EQ(g_bLcdShowing.load(), 1);
    short_press(KEY_DOWN_PIN);
    advance(8000);
    EXPECT_EQ(g_bLcdShowing.load(), 0);
    EXPECT_EQ(cfg().stManual.s32ID_TX, 7) << "the press during the scroll was dropped";
    const std::vector<std::string> texts = {"007", "IP .", "   ", "192.", "168.", "001.", "023"};
    ASSERT_TRUE(WaitFor([&] { return shown(texts).size() >= 11; }, 20000)) << join(shown(texts));
    EXPECT_EQ(shown(texts), (std::vector<std::string>{"007", "IP .", "   ", "IP .", "   ", "IP .", "192.", "168.", "001.",
                                                      "023", "007"}));
}

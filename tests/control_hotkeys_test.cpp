// USB hot keys and front-key stepping called directly: the table as the
// control protocol sets and reads it, keyboard reports fed to the matcher,
// the switch a hot key makes under the fixed sources and the video wall, and
// the stepping's wrap-around. The requests to other boxes are tested on a
// test LAN through rx_main (protocol_lan_test).
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "control/hotkeys.h"
#include "control/source_select.h"
#include "core/box_end.h"
#include "core/main_log.h"
#include "peripheral/soip2.h"
#include "stream/stream.h"
#include "stream/stream_client.h"
#include "system/dhcp.h"
#include "tests/support/rounds.h"
#include "tests/support/run_root.h"
#include "tests/support/stream_support.h"
#include "tests/support/temp_folder.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

PROTOCOL_HOTKEY_S item(int32_t id, int32_t modifier, int32_t character, int32_t tid, int32_t act, int32_t ufr = 0)
{
    return PROTOCOL_HOTKEY_S{id, {modifier, character}, tid, 1, act, ufr};
}

void set_list(const std::vector<PROTOCOL_HOTKEY_S>& items)
{
    PROTOCOL_HOTKEY_LIST_S list{};
    list.count = static_cast<int32_t>(items.size());
    for (size_t i = 0; i < items.size(); ++i)
        list.hotkeys[i] = items[i];
    ASSERT_EQ(Main_Protocolserver_onsetHotkeys(nullptr, &list), 0);
}

PROTOCOL_HOTKEY_LIST_S get_list()
{
    PROTOCOL_HOTKEY_LIST_S list{};
    EXPECT_EQ(Main_Protocolserver_ongetHotkeys(nullptr, &list), 0);
    return list;
}

std::string text(const PROTOCOL_HOTKEY_S& k)
{
    return std::to_string(k.id) + ":" + std::to_string(k.key[0]) + "," + std::to_string(k.key[1]) + " tid " +
           std::to_string(k.tid) + " valid " + std::to_string(k.valid) + " act " + std::to_string(k.act) + " ufr " +
           std::to_string(k.ufr);
}

std::vector<uint8_t> keyboard(uint8_t modifiers, uint8_t first, uint8_t second = 0, uint8_t tag = 'K')
{
    return {modifiers, 0, first, second, 0, 0, 0, 0, tag, 0};
}

class Hotkeys : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_s32DebugMode = 1;
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init("00:11:22:33:44:55", 1), 0);
        reset();
    }
    void TearDown() override
    {
        MAIN_UsbNetSend_ClearList();
        MAIN_CONFIG_Deinit();
    }
    // Encoder 5 on every link, nothing fixed, no wall, decoder id 3, the
    // factory hot keys (none enabled).
    static void reset()
    {
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        cfg.stVideoMatrix = {1, "5"};
        cfg.stManual.s32ID_TX = 5;
        cfg.stManual.s32ID_RX = 3;
        cfg.stManual.permission = 0;
        cfg.stVideoWall.valid = 0;
        for (CONFIG_MATRIX_SRC_S* sel : {&cfg.stSerialMatrix, &cfg.stIrMatrix, &cfg.stUsbMatrix})
            *sel = {1, "5"};
        cfg.stMisc.videofixsource = cfg.stMisc.serialfixsource = cfg.stMisc.irfixsource = cfg.stMisc.usbfixsource = 0;
        for (CONFIG_HOTKEY_S& k : cfg.stHotkeyAttr.astHotkeys) {
            k.valid = 0;
            k.bFired = 0;
        }
        cfg.stHotkeyAttr.count = CONFIG_HOTKEY_MAX;
        g_bStreamOk = 0;
    }
    // The four sources as "video,serial,ir,usb" and s32ID_TX.
    static std::string sources()
    {
        const CONFIG_ATTR_S& cfg = g_stConfigAttr;
        return std::string(cfg.stVideoMatrix.id) + "," + cfg.stSerialMatrix.id + "," + cfg.stIrMatrix.id + "," +
               cfg.stUsbMatrix.id + " tx " + std::to_string(cfg.stManual.s32ID_TX);
    }
    // Whether a delayed save was armed since the last look; lets it run.
    static bool save_armed()
    {
        bool armed = MAIN_CONFIG_SavePending() != 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
        return armed;
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }

    TestRunRoot root;
};

} // namespace

TEST_F(Hotkeys, TheListSetIsTheListRead)
{
    CONFIG_HOTKEY_S* table = g_stConfigAttr.stHotkeyAttr.astHotkeys;
    table[2].bFired = 1;
    set_list({
        item(20, 9, '/', 0, 2, 3),
        item(3, 7, 'q', 12, 1, 1),
        item(1, 2, '0', 5, 0),
        item(21, 1, 'a', 1, 0), // names no entry
        item(0, 1, 'a', 1, 0),
    });
    EXPECT_TRUE(save_armed());
    EXPECT_EQ(table[2].key[0], 0x03) << "Ctrl + Shift";
    EXPECT_EQ(table[2].key[1], 20) << "q";
    EXPECT_EQ(table[2].bFired, 1) << "the latch is not the list's";
    EXPECT_EQ(table[0].key[0], 0x10) << "right Ctrl";
    EXPECT_EQ(table[0].key[1], 39) << "0";
    EXPECT_EQ(table[19].key[0], 0x06);
    EXPECT_EQ(table[19].key[1], 56);
    PROTOCOL_HOTKEY_LIST_S got = get_list();
    ASSERT_EQ(got.count, 3) << "only the enabled ones";
    EXPECT_EQ(text(got.hotkeys[0]), "1:2,48 tid 5 valid 1 act 0 ufr 0") << "in table order";
    EXPECT_EQ(text(got.hotkeys[1]), "3:7,113 tid 12 valid 1 act 1 ufr 1");
    EXPECT_EQ(text(got.hotkeys[2]), "20:9,47 tid 0 valid 1 act 2 ufr 3");

    // A code or character outside its table leaves the bits or usage alone.
    set_list({item(3, 10, 'Q', 13, 0)});
    EXPECT_EQ(table[2].key[0], 0x03);
    EXPECT_EQ(table[2].key[1], 20);
    got = get_list();
    ASSERT_EQ(got.count, 1) << "the list names every enabled hot key";
    EXPECT_EQ(text(got.hotkeys[0]), "3:7,113 tid 13 valid 1 act 0 ufr 0");

    // Bits without a code read as code 1; a usage without a character as
    // its id's factory usage.
    table[4] = CONFIG_HOTKEY_S{5, {0x07, 0x28}, 1, 1, 0, 0, 0};
    table[11] = CONFIG_HOTKEY_S{12, {0x00, 0x00}, 1, 1, 0, 0, 0};
    got = get_list();
    ASSERT_EQ(got.count, 3);
    EXPECT_EQ(text(got.hotkeys[1]), "5:1,34 tid 1 valid 1 act 0 ufr 0");
    EXPECT_EQ(text(got.hotkeys[2]), "12:1,15 tid 1 valid 1 act 0 ufr 0");

    // The configured count bounds the walk, and is held to the table.
    g_stConfigAttr.stHotkeyAttr.count = 4;
    EXPECT_EQ(get_list().count, 1);
    g_stConfigAttr.stHotkeyAttr.count = 1000;
    EXPECT_EQ(get_list().count, 3);

    set_list({});
    EXPECT_TRUE(save_armed());
    EXPECT_EQ(get_list().count, 0) << "an empty list disables every hot key";
}

// Hot keys: index 0 Ctrl + Shift + 1 to encoder 7, index 1 right Ctrl + 2 to
// encoder 8, index 3 left Ctrl + 4, stored but disabled.
TEST_F(Hotkeys, AReportFiresItsHotKeyOncePerPress)
{
    set_list({item(1, 7, '1', 7, 0), item(2, 2, '2', 8, 0)});
    g_stConfigAttr.stHotkeyAttr.astHotkeys[3] = CONFIG_HOTKEY_S{4, {0x01, 33}, 9, 0, 0, 0, 0};
    struct Step {
        const char* what;
        std::vector<uint8_t> report;
        int result;
        int fires; // the index that fires, -1 none
    } steps[] = {
        {"mouse report", keyboard(0x03, 30, 0, 'M'), -1, -1},
        {"left Ctrl + right Shift is Ctrl + Shift", keyboard(0x21, 30), 0, 0},
        {"held", keyboard(0x21, 30), 0, -1},
        {"held, as the left pair", keyboard(0x03, 30), 0, -1},
        {"released", keyboard(0x00, 0), -1, -1},
        {"pressed again", keyboard(0x03, 30), 0, 0},
        {"right Ctrl alone", keyboard(0x10, 31), 0, 1},
        {"left Ctrl is not right Ctrl", keyboard(0x01, 31), -1, -1},
        {"both Ctrl fold onto the left one", keyboard(0x11, 31), -1, -1},
        {"Ctrl + Shift + Alt has no code", keyboard(0x07, 30), -1, -1},
        {"only the first key position counts", keyboard(0x03, 4, 30), -1, -1},
        {"a disabled hot key", keyboard(0x01, 33), -1, -1},
        {"first key position again", keyboard(0x03, 30), 0, 0},
    };
    for (const Step& s : steps) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(Main_Usb_ShortcutKeys(s.report.data(), 10), s.result) << s.what;
        const std::string out = testing::internal::GetCapturedStdout();
        for (int i = 0; i < 4; ++i) {
            const std::string line = "Main_Usb_ShortcutKeys: i " + std::to_string(i) + ",enAction 0\n";
            EXPECT_EQ(CountOf(out, line), i == s.fires ? 1u : 0u) << s.what << ": " << out;
        }
        if (s.fires >= 0) {
            EXPECT_EQ(sources(), s.fires == 0 ? "7,7,7,7 tx 7" : "8,8,8,8 tx 8") << s.what;
        }
    }
    EXPECT_EQ(Main_Usb_ShortcutKeys(nullptr, 0), -1);
}

// What a fired hot key does to this box's four sources; the other decoder's
// requests and the message need peers (protocol_lan_test): here the box has
// neither client nor server, so they are only attempted.
TEST_F(Hotkeys, AHotKeySwitchesWhatIsNotFixed)
{
    struct Case {
        const char* what;
        int32_t act;
        int32_t tid;
        int32_t videoFix, serialFix, irFix, usbFix, wall;
        const char* after;
        const char* printed; // a line of standard output, or ""
    } cases[] = {
        {"switch", 0, 7, 0, 0, 0, 0, 0, "7,7,7,7 tx 7", "USBSetTXID: s32UsbIndex 0,enUsbSwitch 4\n"},
        {"video fixed", 0, 7, 7, 0, 0, 0, 0, "5,7,7,7 tx 5", "USBSetTXID: video fix, not set video matrix\n"},
        {"video wall", 0, 7, 0, 0, 0, 0, 1, "5,7,7,7 tx 5", "USBSetTXID: video wall, not set video matrix\n"},
        {"serial fixed", 0, 7, 0, 5, 0, 0, 0, "7,5,7,7 tx 7", ""},
        {"ir fixed", 0, 7, 0, 0, 5, 0, 0, "7,7,5,7 tx 7", ""},
        {"usb fixed", 0, 7, 0, 0, 0, 5, 0, "7,7,7,5 tx 7", ""},
        {"tid 0 names no encoder", 0, 0, 0, 0, 0, 0, 0, "0,0,0,0 tx 0", ""},
        {"tid below 0", 0, -1, 0, 0, 0, 0, 0, "5,5,5,5 tx 5", ""},
        {"this decoder's own id re-applies its source", 1, 3, 0, 0, 0, 0, 0, "5,5,5,5 tx 5",
         "USBSetTXID: s32UsbIndex 0,enUsbSwitch 4\n"},
        {"another decoder: nothing here", 1, 12, 0, 0, 0, 0, 0, "5,5,5,5 tx 5", "i 0,enAction 1\n"},
        {"decoder 0 is none", 1, 0, 0, 0, 0, 0, 0, "5,5,5,5 tx 5", ""},
        {"message", 2, 0, 0, 0, 0, 0, 0, "5,5,5,5 tx 5", "i 0,enAction 2\n"},
        {"no such action", 3, 7, 0, 0, 0, 0, 0, "5,5,5,5 tx 5", ""},
    };
    for (const Case& c : cases) {
        reset();
        set_list({item(1, 1, 'k', c.tid, c.act, 4)});
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        cfg.stMisc.videofixsource = c.videoFix;
        cfg.stMisc.serialfixsource = c.serialFix;
        cfg.stMisc.irfixsource = c.irFix;
        cfg.stMisc.usbfixsource = c.usbFix;
        cfg.stVideoWall.valid = c.wall;
        std::vector<uint8_t> report = keyboard(0x01, 14);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Main_Usb_ShortcutKeys(report.data(), 10), 0) << c.what << ": swallowed in every case";
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sources(), c.after) << c.what;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(cfg.stMisc.videofixsource, c.videoFix) << c.what << ": a fix is never released";
        EXPECT_EQ(cfg.stMisc.serialfixsource, c.serialFix) << c.what;
        EXPECT_EQ(cfg.stMisc.usbfixsource, c.usbFix) << c.what;
    }
    EXPECT_NE(log().find("]: Main_Usb_ShortcutKeys: no server, message not sent\n"), std::string::npos);
}

// In the box's last second (a reboot's or a stop's save taken) a hot key that
// would switch this box's own sources does nothing, as the front keys: the
// switch would be lost with the box. One that steers another decoder or
// messages the controller changes nothing here and still goes out.
TEST_F(Hotkeys, InTheBoxsLastSecondAHotKeySwitchesNothingHere)
{
    struct Case {
        const char* what;
        int32_t act;
        int32_t tid;
        bool refused;
        const char* printed; // a line of standard output, or ""
    } cases[] = {
        {"switch", 0, 7, true, ""},
        {"this decoder's own id", 1, 3, true, ""},
        {"another decoder", 1, 12, false, "i 0,enAction 1\n"},
        {"message", 2, 0, false, "i 0,enAction 2\n"},
    };
    for (const Case& c : cases) {
        reset();
        set_list({item(1, 1, 'k', c.tid, c.act, 4)});
        save_armed();
        ASSERT_EQ(MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP), 0);
        std::vector<uint8_t> report = keyboard(0x01, 14);
        testing::internal::CaptureStdout();
        EXPECT_EQ(Main_Usb_ShortcutKeys(report.data(), 10), 0) << c.what;
        const std::string out = testing::internal::GetCapturedStdout();
        MAIN_BoxEnd_Cancel();
        EXPECT_EQ(sources(), "5,5,5,5 tx 5") << c.what;
        EXPECT_FALSE(save_armed()) << c.what;
        EXPECT_EQ(out.find("USBSetTXID"), std::string::npos) << c.what << ": " << out;
        EXPECT_NE(out.find(c.printed), std::string::npos) << c.what << ": " << out;
        EXPECT_EQ(out.find("enAction") == std::string::npos, c.refused) << c.what << ": " << out;
    }
    EXPECT_NE(log().find("]: USB hot key refused: the box is stopping\n"), std::string::npos) << log();
}

TEST_F(Hotkeys, FrontKeysStepAndWrap)
{
    struct Case {
        const char* what;
        int32_t permission;
        const char* video; // the video source before
        int32_t tx;
        int32_t streamOk;
        int32_t streamId;
        int32_t direction;
        const char* after;
    } cases[] = {
        {"up", 0, "5", 5, 0, 0, 1, "6,6,6,6 tx 6"},
        {"down", 0, "5", 5, 0, 0, 0, "4,4,4,4 tx 4"},
        {"any value but 1 steps down", 0, "5", 5, 0, 0, 7, "4,4,4,4 tx 4"},
        {"up from 762 wraps to 1", 0, "762", 762, 0, 0, 1, "1,1,1,1 tx 1"},
        {"down from 1 wraps to 762", 0, "1", 1, 0, 0, 0, "762,762,762,762 tx 762"},
        {"down from 0", 0, "0", 0, 0, 0, 0, "762,762,762,762 tx 762"},
        {"up to the permission", 100, "99", 99, 0, 0, 1, "100,100,100,100 tx 100"},
        {"up from the permission", 100, "100", 100, 0, 0, 1, "1,1,1,1 tx 1"},
        {"down from 1 to the permission", 100, "1", 1, 0, 0, 0, "100,100,100,100 tx 100"},
        {"above the permission, down", 100, "500", 500, 0, 0, 0, "100,100,100,100 tx 100"},
        {"above the permission, up", 100, "500", 500, 0, 0, 1, "1,1,1,1 tx 1"},
        {"All_TX steps from the stream's encoder", 0, "All_TX", 0, 1, 40, 1, "41,41,41,41 tx 41"},
        {"All_TX without a stream", 0, "All_TX", 0, 0, 40, 1, "1,1,1,1 tx 1"},
        {"another source ignores the stream", 0, "5", 5, 1, 40, 1, "6,6,6,6 tx 6"},
        {"an answer's id above 762, down", 0, "All_TX", 0, 1, 800, 0, "762,762,762,762 tx 762"},
        {"an answer's id at the top, up", 0, "All_TX", 0, 1, INT32_MAX, 1, "1,1,1,1 tx 1"},
    };
    for (const Case& c : cases) {
        reset();
        CONFIG_ATTR_S& cfg = g_stConfigAttr;
        cfg.stManual.permission = c.permission;
        strcpy(cfg.stVideoMatrix.id, c.video);
        cfg.stManual.s32ID_TX = c.tx;
        MAIN_Stream_Info().id = c.streamId;
        MAIN_Stream_PublishInfo();
        g_bStreamOk = c.streamOk;
        EXPECT_EQ(MAIN_Key_ProcTXID(c.direction), 0) << c.what;
        EXPECT_EQ(sources(), c.after) << c.what;
        EXPECT_TRUE(save_armed()) << c.what;
    }

    // A fixed or walled video source keeps every link; a fixed side link
    // keeps its own.
    struct Held {
        int32_t videoFix, wall, serialFix;
        const char* after;
    } held[] = {{5, 0, 0, "5,5,5,5 tx 5"}, {0, 1, 0, "5,5,5,5 tx 5"}, {0, 0, 5, "6,5,6,6 tx 6"}};
    for (const Held& h : held) {
        reset();
        g_stConfigAttr.stMisc.videofixsource = h.videoFix;
        g_stConfigAttr.stVideoWall.valid = h.wall;
        g_stConfigAttr.stMisc.serialfixsource = h.serialFix;
        testing::internal::CaptureStdout();
        EXPECT_EQ(MAIN_Key_ProcTXID(1), 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sources(), h.after);
        EXPECT_EQ(g_stConfigAttr.stMisc.serialfixsource, h.serialFix);
        EXPECT_EQ(out.find("MAIN_Key_ProcTXID: video wall, return\n") != std::string::npos, h.wall == 1);
    }
    EXPECT_NE(log().find("]: MAIN_Key_ProcTXID: video fix, return\n"), std::string::npos);
}

// Front-key stepping under "All_TX" reads the stream's encoder id while the
// stream thread clears and refills its record on every discovery (here with
// no control-protocol client, every discovery is taken at once and the
// playback's sleeps return at once): the key thread must get the id without
// touching the record.
TEST_F(Hotkeys, StepsFromTheStreamWhileTheStreamThreadRewritesItsRecord)
{
    StreamTestClock clock;
    g_bNetReady = 1;
    ASSERT_EQ(MAIN_Stream_Start(), 0);
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<MAIN_RankedMutex> matrix(g_MatrixMutex);
            std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
            strcpy(g_stConfigAttr.stVideoMatrix.id, "All_TX");
        }
        ASSERT_EQ(MAIN_Key_ProcTXID(1), 0);
    }
    EXPECT_EQ(MAIN_Stream_Stop(), 0);
    g_bNetReady = 0;
    const CONFIG_ATTR_S& cfg = g_stConfigAttr;
    EXPECT_EQ(std::to_string(cfg.stManual.s32ID_TX), cfg.stVideoMatrix.id);
}

// A source fixed on another thread while the front keys step stays fixed:
// whichever comes first, the video and the serial link end on the fixed
// encoder. (Checked and released in two steps, the step could release a fix
// set in between.)
TEST_F(Hotkeys, AFixSetWhileTheKeysStepIsKept)
{
    PROTOCOL_SOURCE_S nine{1, "9"};
    int lost = 0;
    std::string example;
    testing::internal::CaptureStdout();
    RaceRounds(
        2000, [] { reset(); },
        [&](int) {
            Main_Protocolserver_onsetFixMatrix(nullptr, &nine);
            Main_Protocolserver_onsetFixSerialMatrix(nullptr, &nine);
        },
        [](int) { MAIN_Key_ProcTXID(1); },
        [&](int) {
            const CONFIG_ATTR_S& cfg = g_stConfigAttr;
            if (cfg.stMisc.videofixsource != 9 || cfg.stMisc.serialfixsource != 9 ||
                strcmp(cfg.stVideoMatrix.id, "9") != 0 || strcmp(cfg.stSerialMatrix.id, "9") != 0) {
                ++lost;
                example = sources() + " fixes " + std::to_string(cfg.stMisc.videofixsource) + "," +
                          std::to_string(cfg.stMisc.serialfixsource);
            }
        });
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(lost, 0) << "for instance " << example;
}

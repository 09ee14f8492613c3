// The video-wall callbacks and the device actions called directly: the wall
// record and its save, the factory reset against a simulated MCU and the
// watchdog stand-in, upload packets to the upgrade receiver, the display's
// EDID from the media layer's HDMI transmitter (or the built-in one), and
// serial bytes onto a pseudo-terminal.
#include "Media/hi_media.h"
#include "Media/media_mpi.h"
#include "config/inifile.h"
#include "config/main_config.h"
#include "control/app_callbacks.h"
#include "core/box_end.h"
#include "core/main_log.h"
#include "peripheral/gpio.h"
#include "peripheral/key_menu.h"
#include "peripheral/lcd.h"
#include "peripheral/led.h"
#include "peripheral/uart.h"
#include "peripheral/watchdog.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"
#include "platform/media/host_media.h"
#include "stream/stream.h"
#include "system/image.h"
#include "tests/support/flash_box.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tools/image_maker.h"
#include "tools/mcu_sim.h"
#include "tools/pty_link.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// The MAC passed to MAIN_CONFIG_Init in SetUp and again in the restart test, so both starts use
// the same value.
const char kMac[] = "00:11:22:33:44:aa";

// A 3840x2160 wall cut 4 by 2 at the given tile. The deviceid field is set to "ignored", and the
// setter accepts it regardless.
PROTOCOL_VIDEOWALL_S wall(int32_t column, int32_t row, int32_t x, int32_t y, const char* txid = "5")
{
    PROTOCOL_VIDEOWALL_S w{};
    w.wigth = 3840;
    w.height = 2160;
    w.horcut = 4;
    w.vercut = 2;
    w.column = column;
    w.row = row;
    w.x = x;
    w.y = y;
    strcpy(w.txid, txid);
    strcpy(w.deviceid, "ignored");
    return w;
}

// The two view sizes and the two outer sizes. Only the outer ones are checked to be at least 1.
PROTOCOL_VIDEOWALL_BEZEL_S bezel(int32_t vw, int32_t ow, int32_t vh, int32_t oh)
{
    PROTOCOL_VIDEOWALL_BEZEL_S b{};
    b.view_width = vw;
    b.outer_width = ow;
    b.view_height = vh;
    b.outer_height = oh;
    strcpy(b.deviceid, "0011223344aa");
    return b;
}

// Copies the wall record under the matrix lock and then the configuration lock, so a setter
// running at the same time cannot leave the copy half written.
MAIN_VIDEOWALL_S wall_record()
{
    std::lock_guard<MAIN_RankedMutex> matrix(g_MatrixMutex);
    std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
    return g_stConfigAttr.stVideoWall;
}

// Compares the whole record byte for byte, padding included. This works because both sides are
// whole copies of the same stored record.
bool same(const MAIN_VIDEOWALL_S& a, const MAIN_VIDEOWALL_S& b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

class Device : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // In debug mode the program writes the log file that log() reads back.
        g_s32DebugMode = 1;
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init(kMac, 0), 0);
        // Loads the freshly started configuration into the global record, so every test begins
        // from the stored defaults.
        ASSERT_EQ(MAIN_CONFIG_Recv(&g_stConfigAttr), 0);
    }
    void TearDown() override
    {
        MAIN_CONFIG_Deinit();
        HOST_Media_Reset();
    }
    // Whether a delayed save was armed since the last look; lets it run.
    bool save_armed()
    {
        bool armed = MAIN_CONFIG_SavePending() != 0;
        MAIN_CONFIG_TestAdvanceMs(2000);
        return armed;
    }
    std::string log() const { return root.read("/tmp/debug_main.txt"); }
    std::string calls() const { return HOST_ReadRecord("calls.log"); }
    
    TestRunRoot root;
};

} // namespace

TEST_F(Device, WallGeometryIsCheckedBeforeAnythingChanges)
{
    struct Case {
        int32_t column, row, x, y;
        const char* logged; // null: taken
    } cases[] = {
        {9, 9, 9, 9, nullptr},
        {1, 1, 1, 1, nullptr},
        {3, 2, 3, 1, nullptr},
        {10, 1, 1, 1, "max [column,row]=[9,9] (10,1)"},
        {2, 10, 1, 1, "max [column,row]=[9,9] (2,10)"},
        {3, 2, 4, 1, "param err! [column,row]=[3,2] [x,y]=[4,1]"},
        {3, 2, 1, 3, "param err! [column,row]=[3,2] [x,y]=[1,3]"},
        // Counted from 1: a tile 0 or a wall without columns or rows would
        // make the crop divide by zero or leave the picture.
        {3, 2, 0, 1, "param err! [column,row]=[3,2] [x,y]=[0,1]"},
        {3, 2, 1, 0, "param err! [column,row]=[3,2] [x,y]=[1,0]"},
        {0, 0, 0, 0, "param err! [column,row]=[0,0] [x,y]=[0,0]"},
        {-1, 2, -1, 1, "param err! [column,row]=[-1,2] [x,y]=[-1,1]"},
    };
    for (const Case& c : cases) {
        // The record is copied before the call, so a refusal can be checked to have changed
        // nothing at all.
        MAIN_VIDEOWALL_S before = wall_record();
        PROTOCOL_VIDEOWALL_S w = wall(c.column, c.row, c.x, c.y);
        // Column and row may each be at most 9. x must lie in 1 to column and y in 1 to row. Any
        // breach returns -1 and logs the values.
        int ret = Main_Protocolserver_onsetVideoWall(nullptr, &w);
        std::string what = std::to_string(c.column) + "x" + std::to_string(c.row) + " at " + std::to_string(c.x) + "," +
                           std::to_string(c.y);
        if (c.logged == nullptr) {
            EXPECT_EQ(ret, 0) << what;
            MAIN_VIDEOWALL_S now = wall_record();
            EXPECT_EQ(now.column, c.column) << what;
            EXPECT_EQ(now.row, c.row) << what;
            EXPECT_EQ(now.x, c.x) << what;
            EXPECT_EQ(now.y, c.y) << what;
            EXPECT_TRUE(save_armed()) << what;
        } else {
            EXPECT_EQ(ret, -1) << what;
            EXPECT_TRUE(same(wall_record(), before)) << what;
            EXPECT_FALSE(save_armed()) << what;
            EXPECT_NE(log().find(c.logged), std::string::npos) << what;
        }
    }
}

// The wall's source id comes from the network and ends up in the ini file:
// only the forms that name a source are taken, as by every source setter.
TEST_F(Device, WallSourceIdsOfNoKnownFormAreRefused)
{
    // Filling txid with '7' leaves no terminator, so the setter must bound its own read of the
    // field.
    char unterminated[sizeof PROTOCOL_VIDEOWALL_S::txid];
    memset(unterminated, '7', sizeof unterminated);
    const struct {
        std::string id;
        bool taken;
    } cases[] = {
        {"5", true},
        {"762", true},
        {"999", true}, // a number above 762 is stored as it is
        {"All_TX", true},
        {"0011223344aa", true},
        {"000000000000", true},
        {"0", true},
        {"", false},
        {"All", false},
        {"1234", false},
        {" 5", false},
        {"-5", false},
        {"001122334455aa", false},
        {"blank wall", false},
        {std::string(unterminated, sizeof unterminated), false},
    };
    // Accepted ids are numbers of up to three digits including 0, the text "All_TX", and exactly
    // twelve hexadecimal digits. "1234", a leading space, a minus sign, fourteen characters, free
    // text and an empty id are refused.
    for (const auto& c : cases) {
        MAIN_VIDEOWALL_S before = wall_record();
        PROTOCOL_VIDEOWALL_S w = wall(2, 2, 1, 2);
        memset(w.txid, 0, sizeof w.txid);
        // The copy stops at the field's size. The unterminated case therefore fills txid exactly,
        // and shorter ids are followed by zeros.
        memcpy(w.txid, c.id.data(), std::min(c.id.size(), sizeof w.txid));
        int ret = Main_Protocolserver_onsetVideoWall(nullptr, &w);
        if (c.taken) {
            EXPECT_EQ(ret, 0) << c.id;
            EXPECT_EQ(std::string(wall_record().id), c.id);
            EXPECT_TRUE(save_armed()) << c.id;
        } else {
            EXPECT_EQ(ret, -1) << c.id;
            EXPECT_TRUE(same(wall_record(), before)) << c.id;
            EXPECT_FALSE(save_armed()) << c.id;
        }
    }
    // Logged, at a limited rate.
    EXPECT_NE(log().find("]: Main_Protocolserver_onsetVideoWall: source id refused\n"), std::string::npos);
}

TEST_F(Device, EnteringAWallReplacesTheVideoSource)
{
    {
        // The matrix source is turned on and a fixed source is set first. This shows what entering
        // a wall switches off and what it keeps.
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        g_stConfigAttr.stVideoMatrix.valid = 1;
        strcpy(g_stConfigAttr.stVideoMatrix.id, "12");
        g_stConfigAttr.stMisc.videofixsource = 12;
    }
    PROTOCOL_VIDEOWALL_BEZEL_S b = bezel(90, 100, 45, 50);
    ASSERT_EQ(Main_Protocolserver_onsetVideoWallBezel(nullptr, &b), 0);
    PROTOCOL_VIDEOWALL_S w = wall(3, 2, 2, 1, "800");
    // Id 800 is stored both as the wall id and as the TX number, even though it is above 762.
    ASSERT_EQ(Main_Protocolserver_onsetVideoWall(nullptr, &w), 0);

    MAIN_VIDEOWALL_S r = wall_record();
    EXPECT_EQ(r.valid, 1);
    EXPECT_STREQ(r.id, "800");
    EXPECT_EQ(r.width, 3840);
    EXPECT_EQ(r.height, 2160);
    EXPECT_EQ(r.horcut, 4);
    EXPECT_EQ(r.vercut, 2);
    // Taking a wall resets all four bezel sizes to 1000, so a bezel set before the wall is lost.
    EXPECT_EQ(r.viewwidth, 1000) << "a new wall forgets the bezel set before it";
    EXPECT_EQ(r.outerwidth, 1000);
    EXPECT_EQ(r.viewheight, 1000);
    EXPECT_EQ(r.outerheight, 1000);
    EXPECT_EQ(g_stConfigAttr.stManual.s32ID_TX, 800) << "above 762 all the same";
    EXPECT_EQ(g_stConfigAttr.stVideoMatrix.valid, 0);
    // The matrix is turned off and its id replaced with twelve zeros, and the fixed source is left
    // as it was.
    EXPECT_STREQ(g_stConfigAttr.stVideoMatrix.id, "000000000000");
    EXPECT_EQ(g_stConfigAttr.stMisc.videofixsource, 12) << "a fixed source is neither in the way nor released";
    EXPECT_NE(log().find("]: vw->txid 800"), std::string::npos);

    // The bezel set afterwards stays; the wall stays on.
    b = bezel(1900, 2000, 1050, 1100);
    // A bezel set while the wall is on replaces all four sizes and keeps the wall valid.
    ASSERT_EQ(Main_Protocolserver_onsetVideoWallBezel(nullptr, &b), 0);
    r = wall_record();
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.viewwidth, 1900);
    EXPECT_EQ(r.outerwidth, 2000);
    EXPECT_EQ(r.viewheight, 1050);
    EXPECT_EQ(r.outerheight, 1100);

    // Outer sizes are divided by: none below 1 is taken.
    for (PROTOCOL_VIDEOWALL_BEZEL_S bad : {bezel(1, 0, 1, 1), bezel(1, 1, 1, 0), bezel(1, -5, 1, 1)}) {
        // Draining a pending save first means the save_armed() check after the refused call sees
        // that call alone.
        save_armed();
        EXPECT_EQ(Main_Protocolserver_onsetVideoWallBezel(nullptr, &bad), -1);
        EXPECT_TRUE(same(wall_record(), r));
        EXPECT_FALSE(save_armed());
    }

    // Leaving keeps the layout and leaves the box without a video source.
    ASSERT_EQ(Main_Protocolserver_onremoveVideoWall(nullptr), 0);
    // Leaving the wall clears its valid flag and sets its id to twelve zeros. Column and bezel
    // sizes stay, and the matrix stays off.
    EXPECT_TRUE(save_armed());
    MAIN_VIDEOWALL_S left = wall_record();
    EXPECT_EQ(left.valid, 0);
    EXPECT_STREQ(left.id, "000000000000");
    EXPECT_EQ(left.column, 3);
    EXPECT_EQ(left.outerheight, 1100);
    EXPECT_EQ(g_stConfigAttr.stVideoMatrix.valid, 0);
}

TEST_F(Device, WallSettingsSurviveARestart)
{
    PROTOCOL_VIDEOWALL_S w = wall(4, 3, 4, 2, "17");
    ASSERT_EQ(Main_Protocolserver_onsetVideoWall(nullptr, &w), 0);
    PROTOCOL_VIDEOWALL_BEZEL_S b = bezel(950, 1000, 530, 560);
    ASSERT_EQ(Main_Protocolserver_onsetVideoWallBezel(nullptr, &b), 0);
    ASSERT_TRUE(save_armed());
    MAIN_VIDEOWALL_S saved = wall_record();
    // The save has run, so deinit and a new init read everything back from the ini file.
    ASSERT_EQ(MAIN_CONFIG_Deinit(), 0);

    CONFIG_ATTR_S loaded{};
    ASSERT_EQ(MAIN_CONFIG_Init(kMac, 0), 0);
    ASSERT_EQ(MAIN_CONFIG_Recv(&loaded), 0);
    // The reloaded wall matches byte for byte. The TX number 17 is rebuilt from the wall id, and
    // the matrix comes back off.
    EXPECT_TRUE(same(loaded.stVideoWall, saved));
    EXPECT_EQ(loaded.stVideoWall.valid, 1);
    EXPECT_STREQ(loaded.stVideoWall.id, "17");
    EXPECT_EQ(loaded.stVideoWall.outerheight, 560);
    EXPECT_EQ(loaded.stVideoMatrix.valid, 0);
    EXPECT_EQ(loaded.stManual.s32ID_TX, 17);
}

// "config set model" replaces the model text on "protocolServer" while an
// upgrade check compares images with it on another thread: both go through
// the configuration lock (a ThreadSanitizer run reports the race otherwise),
// and each check sees one model whole.
TEST_F(Device, TheModelChangesWhileAnUpgradeIsChecked)
{
    // Builds an image for one model and sets the same model, so a single check passes before the
    // race starts.
    TestFlashBox_Make();
    TestFlashBox_PutParam(TEST_PARAM_S{});
    IMAGE_MAKER_S image;
    image.model = "K7400M";
    image.parts = {{"kernel", std::vector<uint8_t>(0x400, 0x5A)}};
    const std::vector<uint8_t> file = ImageMaker_Build(image);
    root.write("/tmp/fw.bin", std::string(file.begin(), file.end()));
    ASSERT_EQ(Main_Protocolserver_onsetModel(nullptr, "K7400M"), 0);
    ASSERT_EQ(check_upgrade_file("/tmp/fw.bin"), 0);

    std::atomic<bool> stop{false};
    // This thread switches the model back and forth between two values while the main thread runs
    // 200 checks.
    std::thread server([&] {
        for (int i = 0; !stop; ++i)
            Main_Protocolserver_onsetModel(nullptr, i % 2 == 0 ? "K7500M" : "K7400M");
    });
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 200; ++i)
        (check_upgrade_file("/tmp/fw.bin") == 0 ? accepted : refused)++;
    stop = true;
    server.join();
    // Each refusal names the other model, whole.
    const std::string text = log();
    int named = 0;
    // Counts the refusals logged with the model that does not match the image. Each one must equal
    // a refused check, and no log line may carry the matching model.
    for (size_t at = text.find("g_azModel = K7500M!\n"); at != std::string::npos;
         at = text.find("g_azModel = K7500M!\n", at + 1))
        ++named;
    EXPECT_EQ(named, refused);
    EXPECT_EQ(text.find("g_azModel = K7400M!"), std::string::npos);
    ASSERT_EQ(Main_Protocolserver_onsetModel(nullptr, "K7400M"), 0);
    // Once the race is over, the matching model is accepted again.
    EXPECT_EQ(check_upgrade_file("/tmp/fw.bin"), 0);
}

TEST_F(Device, ShowMeBlinksWakesAndChangesNoSetting)
{
    // Static storage lets a lambda without captures reach the events. Such a lambda converts to
    // the plain function pointer LcdAttach takes.
    static std::mutex s_mutex;
    static std::vector<std::pair<int32_t, int32_t>> s_events;
    LcdAttach([](int32_t* ps32Event, int32_t s32Value, int32_t* pbNew) {
        // Records only events flagged as new, then clears the flag so the same event is not
        // counted twice.
        if (*pbNew) {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_events.emplace_back(*ps32Event, s32Value);
            *pbNew = 0;
        }
        return 0;
    });
    ASSERT_EQ(LcdStart(), 0);
    g_bKeyActive = 0;
    EXPECT_EQ(Main_Protocolserver_onshowme(nullptr), 0);
    // Show-me sets the key-active flag to 1 straight away.
    EXPECT_EQ(g_bKeyActive.load(), 1);
    EXPECT_TRUE(WaitFor(
        [] {
            std::lock_guard<std::mutex> lock(s_mutex);
            return !s_events.empty();
        },
        10000));
    EXPECT_EQ(Main_Protocolserver_onshowme(nullptr), 0);
    EXPECT_EQ(LcdStop(), 0);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        ASSERT_FALSE(s_events.empty());
        // The first display event is the TX-id blink with value 0.
        EXPECT_EQ(s_events[0], std::make_pair(int32_t{LCD_EVENT_BLINKTXID}, int32_t{0}));
    }
    // Each show-me sets the LED to 75 pending blinks. Calling it again after LedBlink(1) sets the
    // count back to 75 instead of adding to it.
    EXPECT_EQ(LedPendingBlinks(), 75);
    LedBlink(1);
    EXPECT_EQ(Main_Protocolserver_onshowme(nullptr), 0);
    EXPECT_EQ(LedPendingBlinks(), 75) << "a second show-me starts the count again";
    // None of this changes a setting, so no save is armed.
    EXPECT_FALSE(save_armed());
}

TEST_F(Device, FactoryResetWritesTheDefaultsAndResetsTheBoard)
{
    McuSim mcu;
    std::string why;
    ASSERT_TRUE(mcu.Start(root.dir(), &why)) << why;
    MAIN_Hal_DefConifg(&g_stHal);
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartMcu), 0);
    ASSERT_EQ(WdtStart(), 0);

    // A change made just before, whose save is still pending.
    ASSERT_EQ(Main_Protocolserver_onsetOsd(nullptr, 2), 0);
    // The OSD change has armed a save that has not run yet. The reset is called, and then the
    // clock is advanced past the save's delay.
    ASSERT_EQ(Main_Protocolserver_onreset(nullptr), 0);
    MAIN_CONFIG_TestAdvanceMs(2000);

    EXPECT_EQ(LedPendingBlinks(), 3);
    // The reset blinks the LED three times and sends two display frames: "888" and then three
    // points.
    ASSERT_TRUE(mcu.WaitFrames(2, 5000, "display"));
    std::vector<McuFrame> frames = mcu.Frames("display");
    std::vector<uint8_t> f888(LCD_FRAME_LEN), fPoints(LCD_FRAME_LEN);
    LcdBuildFrame("888", 0, f888.data());
    LcdBuildFrame(" . . .", 0, fPoints.data());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes, f888);
    EXPECT_EQ(frames[1].bytes, fPoints);

    // The save inhibit stays set, so the pending OSD save is dropped. The ini file holds the
    // default 0 while the running record still holds 2.
    EXPECT_EQ(g_bConfigSaveInhibit.load(), 1);
    EXPECT_EQ(g_stConfigAttr.stManual.osdmode, 2) << "the running record keeps its values until the restart";
    INI_DICT_PTR d(inifile_load(root.path("/etc/app.ini").c_str()));
    ASSERT_TRUE(d);
    EXPECT_EQ(inifile_getint(d.get(), "manualattr:osdmode", -1), 0) << "the pending save never ran";
    EXPECT_NE(HOST_BoardResets().find("watchdog closed while armed: board resets in 1 s"), std::string::npos)
        << HOST_BoardResets();
    // The inhibit is a process-wide flag, so it is cleared here to let later tests save.
    g_bConfigSaveInhibit = 0;
}

// A factory reset that comes once a stop or a reboot has taken its last save
// is refused: its defaults would undo what that save kept, and the reset it
// asks for is under way already.
TEST_F(Device, AFactoryResetInTheBoxsLastSecondIsRefused)
{
    ASSERT_EQ(WdtStart(), 0);
    const std::string ini = root.read("/etc/app.ini");
    // Begins a stop, which takes the last save. A reset that arrives afterwards returns -1 and
    // inhibits nothing: the ini file is unchanged, and there is no board reset and no blink.
    ASSERT_EQ(MAIN_BoxEnd_Begin(MAIN_BOX_END_STOP), 0);
    EXPECT_EQ(Main_Protocolserver_onreset(nullptr), -1);
    EXPECT_EQ(g_bConfigSaveInhibit.load(), 0);
    EXPECT_EQ(root.read("/etc/app.ini"), ini);
    EXPECT_EQ(HOST_BoardResets(), "");
    EXPECT_EQ(LedPendingBlinks(), 0);
    // Cancels the stop so later tests do not start inside it.
    MAIN_BoxEnd_Cancel();
}

TEST_F(Device, UploadPacketsCarryTheirPlaceAndSequence)
{
    // The reset line: bank 5, pin 7; a pulse leaves it high and an input.
    auto reset_line = [&] {
        // Reads bit 7 of bank 5's data and direction registers from the run root's /dev/mem file.
        // The pair is the line level and whether the line is an output.
        uint8_t data = 0, dir = 0;
        int fd = open(root.path("/dev/mem").c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &data, 1, GPIO5_BASE + GPIO_DATA_REG), 1);
        EXPECT_EQ(pread(fd, &dir, 1, GPIO5_BASE + GPIO_DIR_REG), 1);
        close(fd);
        return std::make_pair((data >> 7) & 1, (dir >> 7) & 1);
    };
    TestFlashBox_Make();
    TestFlashBox_PutParam(TEST_PARAM_S{});
    strcpy(g_azModel, "PWZ-K7600");
    ASSERT_EQ(mkdir(root.path("/tmp/upgrade").c_str(), 0700), 0);
    IMAGE_MAKER_S image;
    image.model = "PWZ-K7600";
    std::vector<uint8_t> app(0x1800);
    for (size_t i = 0; i < app.size(); ++i)
        app[i] = static_cast<uint8_t>(i * 7 + 1);
    image.parts = {{"app", app}};
    const std::vector<uint8_t> file = ImageMaker_Build(image);

    // The packet number gives the place: 1 first, 0x8000 last, any other a
    // middle packet, appended (also one whose sequence wraps to 0).
    struct Case {
        int32_t count;
        size_t upTo; // the file so far
    } cases[] = {{1, 100}, {2, 3000}, {0, 30000}, {65537, 60000}, {32768, file.size()}};
    size_t at = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(reset_line(), std::make_pair(0, 0)) << "no pulse before the last packet";
        std::vector<uint8_t> piece(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(c.upTo));
        PROTOCOL_IMAGE_PACKET_S p{c.count, static_cast<int32_t>(piece.size()), piece.data(), 0x0a000003, 8003};
        ASSERT_EQ(Main_Protocolserver_onImageRecv(nullptr, &p), 0) << c.count;
        // After every packet except the last, the upgrade file holds exactly the bytes sent so
        // far, appended in order.
        if (c.count != 32768) {
            EXPECT_EQ(root.read("/tmp/upgrade/webupdate.bin"), std::string(file.begin(), file.begin() + c.upTo));
        }
        at = c.upTo;
    }
    g_bRunning = 1;
    // After the last packet the reset line is high and an input. The upgrade file is removed, and
    // the flash holds the app part followed only by 0xFF.
    EXPECT_EQ(reset_line(), std::make_pair(1, 0)) << "pulsed after the last";
    EXPECT_FALSE(root.exists("/tmp/upgrade/webupdate.bin"));
    std::string flash = root.read("/dev/mtd3");
    EXPECT_EQ(flash.substr(0, app.size()), std::string(app.begin(), app.end()));
    EXPECT_EQ(flash.find_first_not_of('\xff', app.size()), std::string::npos);
}

namespace {

class Edid : public Device {
  protected:
    void SetUp() override
    {
        Device::SetUp();
        MediaBringUp();
        // Media-layer sleeps return at once, so the HDMI event handling does not slow the tests.
        Media_SetSleep([](uint32_t) {});
        const MEDIA_VO_ATTR_S at{0, 12, 48000, 1};
        ASSERT_EQ(HI_Media_Vo_Start(0, &at), 0);
    }
    void TearDown() override
    {
        Media_SetSleep(nullptr);
        Device::TearDown();
    }
    void plug(HOST_HDMI_SINK_E sink, const std::vector<uint8_t>& edid)
    {
        uint32_t before = HOST_Media_HdmiState().u32EventsDelivered;
        HOST_Media_HdmiSetSink(sink, edid);
        ASSERT_TRUE(WaitFor([&] { return HOST_Media_HdmiState().u32EventsDelivered > before; }, 10000));
    }
    // The callback's answer in a 512-byte buffer (the web bridge's size).
    std::vector<uint8_t> read()
    {
        // The buffer is prefilled with 0xAA. Any byte the callback wrote past 256 would show up in
        // the second half.
        std::vector<uint8_t> buf(512, 0xAA);
        EXPECT_EQ(Main_Protocolserver_ongetEdid(nullptr, buf.data()), 0);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 256, buf.end()), std::vector<uint8_t>(256, 0xAA))
            << "never more than 256 bytes";
        buf.resize(256);
        return buf;
    }
};

std::vector<uint8_t> pattern(size_t n)
{
    // Each byte is i*3+1 modulo 256, so a block cut or moved by even one byte no longer matches.
    std::vector<uint8_t> e(n);
    for (size_t i = 0; i < n; ++i)
        e[i] = static_cast<uint8_t>(i * 3 + 1);
    return e;
}

} // namespace

TEST_F(Edid, WithoutADisplayTheBuiltInEdid)
{
    // With no display attached the media call fails, the callback logs it and returns the built-in
    // EDID.
    std::vector<uint8_t> e = read();
    EXPECT_NE(log().find("]: HI_Media_Vo_GetEdid failed,use default\n"), std::string::npos);
    // Each 128-byte block's bytes sum to 0 modulo 256.
    for (size_t block = 0; block < 2; ++block) {
        unsigned sum = 0;
        for (size_t i = 0; i < 128; ++i)
            sum += e[block * 128 + i];
        EXPECT_EQ(sum % 256, 0u) << "checksum of block " << block;
    }
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.begin() + 8),
              (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    uint16_t id = static_cast<uint16_t>(e[8] << 8 | e[9]);
    // The maker id is three 5-bit letters in bytes 8 and 9, high bits first, each added to '@'.
    std::string maker{static_cast<char>('@' + (id >> 10 & 31)), static_cast<char>('@' + (id >> 5 & 31)),
                      static_cast<char>('@' + (id & 31))};
    EXPECT_EQ(maker, "JQM");
    EXPECT_EQ(e[16], 32) << "week";
    EXPECT_EQ(e[17] + 1990, 2018);
    EXPECT_EQ(e[18], 1);
    EXPECT_EQ(e[19], 3);
    EXPECT_EQ(e[126], 1) << "one extension";
    // The detailed timings: 1080p60 then 1080p50 at 148.5 MHz.
    EXPECT_EQ(e[54] | e[55] << 8, 14850);
    // The pixel clock is in units of 10 kHz: 14850 gives 148.5 MHz. Active width 1920 and blanking
    // 280 each join a low byte with a nibble of byte 58.
    EXPECT_EQ((e[58] >> 4) << 8 | e[56], 1920);
    EXPECT_EQ((e[58] & 15) << 8 | e[57], 280);
    EXPECT_EQ((e[76] & 15) << 8 | e[75], 720);
    EXPECT_EQ(std::string(e.begin() + 90, e.begin() + 95), std::string("\0\0\0\xFC\0", 5));
    EXPECT_EQ(std::string(e.begin() + 95, e.begin() + 108), "RO Radaraze\n ");
    EXPECT_EQ(e[111], 0xFD);
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 113, e.begin() + 118), (std::vector<uint8_t>{49, 71, 30, 68, 15}));

    // The extension: CEA-861 revision 3 with its data blocks and four timings.
    const uint8_t* x = e.data() + 128;
    // Byte 2 of the extension is 33, where its detailed timings start. Four 18-byte timings fill
    // offsets 33 to 104, and bytes 105 to 126 are zero.
    EXPECT_EQ(x[0], 0x02);
    EXPECT_EQ(x[1], 3);
    EXPECT_EQ(x[3], 0xF4);
    EXPECT_EQ(x[4], 0x4C) << "video data block of 12 codes";
    EXPECT_EQ(std::vector<uint8_t>(x + 5, x + 17),
              (std::vector<uint8_t>{0x90, 31, 34, 33, 32, 4, 19, 18, 17, 3, 2, 1}));
    EXPECT_EQ(std::vector<uint8_t>(x + 17, x + 25), (std::vector<uint8_t>{0x23, 0x09, 0x04, 0x07, 0x83, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(x + 25, x + 33),
              (std::vector<uint8_t>{0x67, 0x03, 0x0C, 0x00, 0x10, 0x00, 0xB8, 30}));
    ASSERT_EQ(x[2], 33);
    const int clocks[4] = {14850, 14850, 7425, 7425};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(x[33 + 18 * i] | x[34 + 18 * i] << 8, clocks[i]) << "timing " << i;
    EXPECT_EQ(std::vector<uint8_t>(x + 105, x + 127), std::vector<uint8_t>(22, 0));
}

TEST_F(Edid, TheDisplaysOwnEdidFirst256Bytes)
{
    plug(HOST_HDMI_SINK_HDMI, pattern(256));
    // A 256-byte EDID is returned whole.
    EXPECT_EQ(read(), pattern(256));

    // A display with more extension blocks: its first 256 bytes.
    plug(HOST_HDMI_SINK_HDMI, pattern(512));
    // From a 512-byte EDID only the first 256 bytes are returned.
    EXPECT_EQ(read(), pattern(256));

    // A DVI display's one block, the second left zero.
    plug(HOST_HDMI_SINK_DVI, pattern(128));
    // A 128-byte DVI EDID fills the first block and the second stays zero. Because the display
    // answered, no fallback is logged.
    std::vector<uint8_t> want = pattern(128);
    want.resize(256, 0);
    EXPECT_EQ(read(), want);
    EXPECT_EQ(log().find("use default"), std::string::npos);
}

TEST_F(Device, SerialDataGoesToTheUserPortAsItCame)
{
    std::vector<uint8_t> ten = {'0', '1', 0x00, 0xFF, '\r', '\n', 0x7F, 0x80, 'x', 'y'};
    // Port closed: logged, no failure.
    EXPECT_EQ(Main_Protocolserver_onsetSerialData(nullptr, ten.data(), 10), 0);
    // With the user port closed the send fails. The callback logs the failure and still returns 0.
    EXPECT_NE(log().find("]: MAIN_Uart_SendData failed with"), std::string::npos);

    PtyLink user;
    std::string why;
    // The pseudo-terminal takes the user port's device path in the run root, so MAIN_Uart_Init
    // opens it.
    ASSERT_TRUE(user.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;
    g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
    MAIN_Hal_DefConifg(&g_stHal);
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);
    EXPECT_EQ(Main_Protocolserver_onsetSerialData(nullptr, ten.data(), 10), 0);
    // Asking for 11 bytes returns only the ten sent, NUL, 0xFF, CR LF and DEL included. Nothing is
    // added or translated.
    EXPECT_EQ(user.Read(11, 1000), ten) << "exactly those ten bytes";
    MAIN_Uart_DeInit(&g_stUartUser);
}

// The serial-parameters setter runs on the server's thread while the serial
// extension client reopens the user port on its own: the reopen reads the
// attribute block the setter writes (ThreadSanitizer judges this one).
TEST_F(Device, SerialParametersChangeWhileThePortReopens)
{
    PtyLink user;
    std::string why;
    ASSERT_TRUE(user.Open(root.dir(), "/dev/ttyAMA1", &why)) << why;
    g_stConfigAttr.stSerialAttr = {115200, 8, 0, 1};
    MAIN_Hal_DefConifg(&g_stHal);
    ASSERT_EQ(MAIN_Uart_Init(&g_stUartUser), 0);

    // This thread sets the baud rate 50 times, alternating 9600 and 57600 and ending on 57600 (i =
    // 49), while the main thread restarts the port 20 times.
    std::thread setter([] {
        for (int i = 0; i < 50; ++i) {
            PROTOCOL_SERIAL_PARAMS_S stSerial{i % 2 == 0 ? 9600 : 57600, 8, 0, 1};
            Main_Protocolserver_onsetSerialparams(nullptr, &stSerial);
        }
    });
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(MAIN_Uart_Restart(nullptr), 0);
    setter.join();
    // A restart after the setter has finished reads the final setting, so the port attributes end
    // up at the code for 57600.
    EXPECT_EQ(MAIN_Uart_Restart(nullptr), 0);
    EXPECT_EQ(g_stUartUser.stAttr.s32Baud, MAIN_Uart_BaudCode(57600)) << "the last setting is the one kept";
    MAIN_Uart_DeInit(&g_stUartUser);
}

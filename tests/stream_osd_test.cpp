// The on-screen display and the output supervisor over the real pipeline,
// graphics layer and simulated HDMI transceiver: the OSD drawn at three
// output sizes over a picture on the screen (goldens of what a person sees),
// texts cut to their fields, and the thread "osdThread" on a clock the test
// moves: timed displays, redraws only on change, no lock while nothing
// changes, the video-loss switch-off, the output, mute and pause sequences in
// their order, rotation and the display's state. Last, a live session
// against the GStreamer test server with the OSD over its picture and the
// video-loss path after the server is gone.
#include "Media/hi_fb.h"
#include "Media/hi_media.h"
#include "config/main_config.h"
#include "hdmichip/gsv_internal.h"
#include "librtsp/src/socket/rtsp_transport_tcp.h"
#include "platform/chipkit/gsv_chip.h"
#include "platform/host_avdev.h"
#include "platform/host_root.h"
#include "platform/media/host_board.h"
#include "platform/media/host_media.h"
#include "stream/media_ctrl.h"
#include "stream/nosignal.h"
#include "stream/osd.h"
#include "stream/rtsp_callbacks.h"
#include "stream/stream.h"
#include "stream/stream_clock.h"
#include "stream/stream_internal.h"
#include "system/identity.h"
#include "system/network.h"
#include "tests/rtsp_support.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"
#include "tests/support/stream_support.h"
#include "tools/font_asc16.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint16_t kGreen = 0x83E0;
constexpr uint16_t kWhite = 0xFFDD;

// Output-format indexes of the sizes drawn.
constexpr uint32_t kFormat1080 = 1; // 1920 x 1080
constexpr uint32_t kFormat768 = 15; // 1366 x 768
constexpr uint32_t kFormat576 = 8;  // 720 x 576

// The graphics layer as the test reads it back.
struct Layer {
    std::vector<uint16_t> px;
    uint32_t w = 0;
    uint32_t h = 0;
};

Layer grab_layer()
{
    Layer l;
    l.px = HOST_FbGrab(&l.w, &l.h);
    return l;
}

size_t lit_pixels(const Layer& l)
{
    return static_cast<size_t>(std::count_if(l.px.begin(), l.px.end(), [](uint16_t p) { return p != 0; }));
}

class Osd : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(HOST_AvDevMake(), 0);
        ASSERT_EQ(FONT_WriteAsc16(HOST_WorkPath(FB_FONT_FILE).c_str()), 0);
        ASSERT_EQ(FONT_MakeAsc16(font), 0);
        HOST_GsvChip_Reset();
        GSV_Init();
        g_stConfigAttr = CONFIG_ATTR_S{};
        CONFIG_ATTR_S& c = g_stConfigAttr;
        c.stManual.s32ID_RX = 7;
        c.stManual.s32ID_TX = 12;
        c.stManual.bVideoOutput = 1;
        c.stOutAttr = CONFIG_OUT_ATTR_S{40, 45, 50, 55, kFormat1080};
        strcpy(c.stDevAttr.alias, "Decoder_a1b2c3");
        strcpy(g_stDeviceInfo.azVersion, "1.0.4");
        strcpy(g_stNetServer.azMac, "aa:bb:cc:a1:b2:c3");
        SetLocalIp("169.254.179.162");
        MAIN_Osd_SetRemoteIp("192.168.1.50");
        MAIN_CONFIG_TestUseManualTimer();
        ASSERT_EQ(MAIN_CONFIG_Init(g_stNetServer.azMac, 0), 0);
    }
    void TearDown() override
    {
        StopThread();
        MAIN_CONFIG_Deinit();
        HOST_Media_Reset();
    }

    // Changes settings as a setter does: under the lock, then announced.
    void Set(const std::function<void(CONFIG_ATTR_S&)>& change)
    {
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
            change(g_stConfigAttr);
        }
        MAIN_CONFIG_Update();
    }
    static void SetLocalIp(const char* ip)
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_NetMutex);
        MAIN_Net_SetAddr(ip, "255.255.0.0", "169.254.100.1");
    }

    void PipelineUp(uint32_t format)
    {
        g_stConfigAttr.stOutAttr.u32Videoformat = format;
        StreamPipelineUp();
    }
    // The thread runs its first pass and then waits for the clock.
    void StartThread()
    {
        ASSERT_EQ(MAIN_OSD_Start(), 0);
        ASSERT_TRUE(clock.run_ms(0));
    }
    void StopThread()
    {
        clock.release();
        MAIN_OSD_Stop();
    }
    // One pass of the thread (a pass ends with a 10 ms sleep).
    void Pass(int n = 1) { ASSERT_TRUE(clock.run_ms(10 * n)); }

    // The glyph whose drawing the cell of scale k at (x, y) holds in `color`;
    // '?' for a drawing that is no glyph.
    char CellAt(const Layer& l, int64_t x, int64_t y, int k, uint16_t color) const
    {
        uint8_t cell[16] = {};
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 8; ++c) {
                int64_t px = x + k * c;
                int64_t py = y + k * r;
                if (px >= 0 && py >= 0 && px < l.w && py < l.h &&
                    l.px[static_cast<size_t>(py) * l.w + static_cast<size_t>(px)] == color)
                    cell[r] |= static_cast<uint8_t>(0x80 >> c);
            }
        for (int code = 32; code < 256; ++code)
            if (memcmp(cell, font + code * 16, 16) == 0)
                return static_cast<char>(code);
        return '?';
    }
    // The text of the line whose first cell lies at (x, y), read back cell by
    // cell up to the layer's right edge or `cells` cells; blanks at its end
    // dropped.
    std::string LineAt(const Layer& l, int64_t x, int64_t y, int k, uint16_t color, int cells = 1 << 30) const
    {
        std::string text;
        for (int64_t cx = x; cx + 8 * k <= static_cast<int64_t>(l.w) && cells-- > 0; cx += 8 * k)
            text += CellAt(l, cx, y, k, color);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }
    // Half the layer's width: the shortcut text and the address block lie
    // to the right on the same rows.
    std::string IdLine(const Layer& l, int line) const
    {
        return LineAt(l, 32, 32 + 64 * line, 4, kGreen, static_cast<int>(l.w / 2 / 32));
    }
    // As long as the longer of its two texts: the address block may lie
    // close to its right on the same rows.
    std::string StatusLine(const Layer& l) const { return LineAt(l, 78, l.h - 48, 1, kWhite, 34); }
    // The address block's line, its block as wide as its longest line.
    std::string AddressLine(const Layer& l, int line, size_t longest) const
    {
        return LineAt(l, l.w - 70 - 8 * static_cast<int64_t>(longest) + 8, l.h - 96 + 16 * line, 1, kWhite);
    }
    std::string Shortcut(const Layer& l, size_t n) const
    {
        int64_t w = l.w;
        int64_t len = static_cast<int64_t>(n);
        return w >= 1024 ? LineAt(l, w - (len + 5) * 16, 32, 2, kGreen) : LineAt(l, w - (len + 2) * 8, 16, 1, kGreen);
    }

    size_t Count(const std::string& what) { return CountOf(log.Text(), what); }
    static bool TmdsOff() { return HOST_GsvChip_State().astTx[0].u8Ctrl & GSVCHIP_TX_TMDS_MUTE; }

    TestRunRoot root;
    LogCapture log{root};
    StreamStepClock clock;
    uint8_t font[FONT_ASC16_LEN];
};

// Whether `want` appears in `trace` in this order, other calls between.
bool in_order(const std::vector<std::string>& trace, const std::vector<std::string>& want)
{
    size_t at = 0;
    for (const std::string& call : trace)
        if (at < want.size() && call == want[at])
            ++at;
    return at == want.size();
}

std::string joined(const std::vector<std::string>& trace)
{
    std::string s;
    for (const std::string& t : trace)
        s += t + " ";
    return s;
}

// ---- drawing ----

struct Size {
    uint32_t format;
    uint32_t w; // the output's
    uint32_t h;
    uint32_t layerW;
    const char* golden;
    friend void PrintTo(const Size& s, std::ostream* os) { *os << s.w << "x" << s.h; }
};

class Draw : public Osd, public ::testing::WithParamInterface<Size> {
  protected:
    // Colour bars at the output's size, decoded onto the screen through the
    // no-signal picture's decoder channel, as the box shows a still picture.
    void ShowBars(uint32_t w, uint32_t h)
    {
        std::string jpg = root.dir() + "/bars.jpg";
        ASSERT_TRUE(
            RunFfmpeg({"-f", "lavfi", "-i", "pal75bars=size=" + std::to_string(w) + "x" + std::to_string(h),
                       "-frames:v", "1", "-c:v", "mjpeg", "-q:v", "2", "-pix_fmt", "yuvj420p", "-f", "image2", jpg}));
        std::string pic = ReadFileText(jpg);
        const MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
        ASSERT_EQ(HI_Media_Vdec_CreateChn(m.JpegVdecChn, &m.stJpegVdecAttr), 0);
        ASSERT_EQ(HI_Media_Vdec_UnBindVpss(m.VdecChn, m.VpssGrp), 0);
        ASSERT_EQ(HI_Media_Vdec_BindVpss(m.JpegVdecChn, m.VpssGrp), 0);
        const MEDIA_VDEC_STREAM_S pkt{reinterpret_cast<const uint8_t*>(pic.data()), static_cast<uint32_t>(pic.size()),
                                      0, 0, 0};
        ASSERT_EQ(HI_Media_Vdec_SendStream(m.JpegVdecChn, &pkt), 0);
        HOST_SCREEN_S screen;
        ASSERT_TRUE(WaitFor(
            [&] {
                HOST_Media_ScreenGrab(0, &screen);
                return screen.u32Pictures >= 1;
            },
            20000));
    }
    std::vector<uint8_t> Rgb(const std::string& png, uint32_t w, uint32_t h)
    {
        std::string raw = root.dir() + "/picture.rgb";
        EXPECT_TRUE(RunFfmpeg({"-i", png, "-f", "rawvideo", "-pix_fmt", "rgb24", raw}));
        std::string bytes = ReadFileText(raw);
        EXPECT_EQ(bytes.size(), size_t{w} * h * 3) << png;
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }
};

// The largest difference of one colour value between two pictures; the
// decode and scaling of the picture below the OSD may differ a little
// between library builds, a glyph missing or out of place by far more.
int max_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    if (a.size() != b.size())
        return 256;
    int d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d = std::max(d, std::abs(int{a[i]} - int{b[i]}));
    return d;
}
constexpr int kPictureTolerance = 16;

} // namespace

TEST_P(Draw, GoldenOverTheScreenAndInTheRunRoot)
{
    const Size& s = GetParam();
    PipelineUp(s.format);
    ShowBars(s.w, s.h);
    g_enOsdStream = 1;
    MAIN_Osd_ShowShortcut("Encoder 012 Lobby");
    ASSERT_EQ(MAIN_Osd_FbStart(0), 0);
    ASSERT_EQ(MAIN_Osd_Draw(1, 1, 1), 0);
    EXPECT_EQ(HOST_FbState().stVar.xres, s.layerW);
    EXPECT_EQ(HOST_FbState().stVar.yres, s.h);
    EXPECT_NE(log.Text().find("]: s32W " + std::to_string(s.layerW) + " s32H " + std::to_string(s.h) + "\n"),
              std::string::npos);

    HOST_SCREEN_S screen;
    ASSERT_EQ(HOST_Media_ScreenGrab(0, &screen), 0);
    ASSERT_EQ(screen.u32Width, s.w);
    std::string got = root.path("/osd.png");
    ASSERT_EQ(HOST_Media_ScreenSavePng(0, "/osd.png"), 0);
    std::string golden = std::string(RX_SOURCE_DIR "/tests/data/") + s.golden;
    if (getenv("RX_UPDATE_GOLDEN") != nullptr)
        std::ofstream(golden, std::ios::binary) << ReadFileText(got);
    EXPECT_LE(max_difference(screen.rgb, Rgb(golden, s.w, s.h)), kPictureTolerance)
        << "the screen differs from " << golden << " (RX_UPDATE_GOLDEN=1 writes this run's picture there)";

    // What a person looking at the run root sees is the same picture.
    std::string shown = HOST_RecordPath("screen.png");
    EXPECT_TRUE(WaitFor(
        [&] {
            return access(shown.c_str(), R_OK) == 0 &&
                   max_difference(screen.rgb, Rgb(shown, s.w, s.h)) <= kPictureTolerance;
        },
        20000));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Draw,
                         ::testing::Values(Size{kFormat1080, 1920, 1080, 1920, "osd_1920x1080.png"},
                                           Size{kFormat768, 1366, 768, 1360, "osd_1366x768.png"},
                                           Size{kFormat576, 720, 576, 720, "osd_720x576.png"}));

TEST_F(Osd, TextsOfTheBlocksAndTheirPlaces)
{
    PipelineUp(kFormat1080);
    ASSERT_EQ(MAIN_Osd_FbStart(0), 0);
    MAIN_Osd_ShowShortcut("Lobby");
    // No encoder found yet: its address is unknown.
    g_enOsdStream = 0;
    ASSERT_EQ(MAIN_Osd_Draw(1, 1, 1), 0);
    Layer l = grab_layer();
    EXPECT_EQ(IdLine(l, 0), "  ID: 007");
    EXPECT_EQ(IdLine(l, 1), "Name: Decoder_a1b2c3");
    const char* lines[] = {"Fw: V1.0.4", "Local IP: 169.254.179.162", "Remote IP: Unknown", "ID: aabbcca1b2c3"};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(AddressLine(l, i, strlen(lines[1])), lines[i]);
    EXPECT_EQ(StatusLine(l), "Trying to find the encoder...");
    EXPECT_EQ(Shortcut(l, 5), "Lobby");

    // Found: the encoder's address and the standby line.
    g_enOsdStream = 2;
    ASSERT_EQ(MAIN_Osd_Draw(0, 1, 0), 0);
    l = grab_layer();
    EXPECT_EQ(AddressLine(l, 2, strlen("Local IP: 169.254.179.162")), "Remote IP: 192.168.1.50");
    EXPECT_EQ(StatusLine(l), "Waiting for video source - standby");
    EXPECT_EQ(IdLine(l, 0), "");

    // Nothing to show: a cleared layer, shown.
    ASSERT_EQ(MAIN_Osd_Draw(0, 0, 0), 0);
    EXPECT_EQ(lit_pixels(grab_layer()), 0u);
    EXPECT_TRUE(HOST_FbState().bShown);
}

TEST_F(Osd, TextsFromOutsideAreCutToTheirFields)
{
    std::string longName(127, 'N');
    std::string longSource(127, 'S');
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        strcpy(g_stConfigAttr.stDevAttr.alias, longName.c_str());
    }
    MAIN_Osd_ShowShortcut(longSource.c_str());
    struct Case {
        uint32_t format;
        size_t idChars;       // 64-pixel letters from x = 32
        size_t shortcutChars; // right-aligned, starting on the layer
    } cases[] = {
        {kFormat1080, (1920 - 32) / 32, 1920 / 16 - 6},
        {12, (1024 - 32) / 32, 1024 / 16 - 6}, // 1024 x 768: still the large letters
        {11, (800 - 32) / 32, 800 / 8 - 3},    // 800 x 600: the small ones
        {kFormat576, (720 - 32) / 32, 720 / 8 - 3},
    };
    ASSERT_EQ(MAIN_Osd_FbStart(0), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        g_stConfigAttr.stOutAttr.u32Videoformat = c.format;
        MAIN_Media_DefConfig(&g_stMediaAttr);
        ASSERT_EQ(MAIN_Osd_Draw(1, 0, 0), 0);
        Layer l = grab_layer();
        EXPECT_EQ(LineAt(l, 32, 96, 4, kGreen), "Name: " + longName.substr(0, c.idChars - 6));
        ASSERT_EQ(MAIN_Osd_Draw(0, 0, 1), 0);
        l = grab_layer();
        EXPECT_EQ(Shortcut(l, c.shortcutChars), longSource.substr(0, c.shortcutChars));
        // It starts on the layer: nothing of it was cut at the left edge.
        EXPECT_EQ(CellAt(l, l.w - (l.w >= 1024 ? 16 * (c.shortcutChars + 5) : 8 * (c.shortcutChars + 2)),
                         l.w >= 1024 ? 32 : 16, l.w >= 1024 ? 2 : 1, kGreen),
                  'S');
    }
}

TEST_F(Osd, FailuresOfTheLayer)
{
    PipelineUp(kFormat1080);
    // Never opened: switching off finds no layer; drawing starts nothing.
    EXPECT_EQ(MAIN_Osd_Off(), -1);
    EXPECT_EQ(Count("]: HI_FB_Hide failed with 0xffffffff!\n"), 1u);
    ASSERT_EQ(unlink(root.path("/dev/fb0").c_str()), 0);
    EXPECT_EQ(MAIN_Osd_FbStart(0), -1);
    EXPECT_EQ(Count("]: HI_FB_Start failed with 0xffffffff!\n"), 1u);
    ASSERT_EQ(HOST_AvDevMake(), 0);
    ASSERT_EQ(MAIN_Osd_FbStart(0), 0);

    // Without the font the address block fails before the layer is shown;
    // without it the empty layer is shown.
    ASSERT_EQ(unlink(root.path(HOST_WorkPath(FB_FONT_FILE).c_str()).c_str()), 0);
    EXPECT_EQ(MAIN_Osd_Draw(1, 1, 0), -1);
    EXPECT_EQ(Count("]: HI_FB_SetTitle failed with 0xffffffff!\n"), 1u);
    EXPECT_FALSE(HOST_FbState().bShown);
    EXPECT_EQ(MAIN_Osd_Draw(1, 0, 1), 0);
    EXPECT_TRUE(HOST_FbState().bShown);
    EXPECT_EQ(lit_pixels(grab_layer()), 0u);

    HOST_Media_FailCall("FB_LAYER_PUT_SHOW", 1, 2);
    EXPECT_EQ(MAIN_Osd_Draw(0, 0, 0), -1) << "the stop is logged and the draw goes on to a failing start";
    EXPECT_EQ(Count("]: HI_FB_Stop failed with 0xffffffff!\n"), 1u);
    EXPECT_EQ(Count("]: HI_FB_Start failed with 0xffffffff!\n"), 2u);
    HOST_Media_FailCall("FB_LAYER_PUT_ALPHA", 1, 1);
    EXPECT_EQ(MAIN_Osd_Draw(0, 0, 0), -1);
    EXPECT_EQ(Count("]: HI_FB_Show failed with 0xffffffff!\n"), 1u);
    EXPECT_EQ(MAIN_Osd_Off(), 0);
    EXPECT_FALSE(HOST_FbState().bShown);
}

// ---- the thread ----

TEST_F(Osd, FirstPassSwitchesAnEmptyOsdOff)
{
    PipelineUp(kFormat1080);
    StartThread();
    EXPECT_EQ(Count("]: osd change\n"), 1u);
    EXPECT_EQ(Count("]: HI_FB_Hide failed with 0xffffffff!\n"), 1u) << "the layer was never started";
    EXPECT_FALSE(HOST_FbState().bShown);
    Pass(10);
    EXPECT_EQ(Count("]: osd change\n"), 1u) << "nothing changed since";
}

TEST_F(Osd, IdentityOfMode2For90Seconds)
{
    PipelineUp(kFormat1080);
    StartThread();
    Set([](CONFIG_ATTR_S& c) { c.stManual.osdmode = 2; });
    Pass();
    EXPECT_EQ(IdLine(grab_layer(), 0), "  ID: 007");
    // Setting mode 2 again is no change: the 90 s go on.
    ASSERT_TRUE(clock.run_ms(60000));
    Set([](CONFIG_ATTR_S& c) { c.stManual.osdmode = 2; });
    ASSERT_TRUE(clock.run_ms(29990));
    EXPECT_EQ(IdLine(grab_layer(), 0), "  ID: 007");
    Pass(2);
    EXPECT_EQ(lit_pixels(grab_layer()), 0u);
    EXPECT_TRUE(HOST_FbState().bShown) << "redrawn without it, not switched off";

    // It stays away on later redraws until the mode is set anew.
    MAIN_Osd_ShowShortcut("Lobby");
    Pass();
    Layer l = grab_layer();
    EXPECT_EQ(Shortcut(l, 5), "Lobby");
    EXPECT_EQ(IdLine(l, 0), "");
    Set([](CONFIG_ATTR_S& c) { c.stManual.osdmode = 1; });
    Pass();
    Set([](CONFIG_ATTR_S& c) { c.stManual.osdmode = 2; });
    Pass();
    EXPECT_EQ(IdLine(grab_layer(), 0), "  ID: 007");
}

TEST_F(Osd, ShortcutFor5SecondsFromItsLastRequest)
{
    PipelineUp(kFormat1080);
    StartThread();
    MAIN_Osd_ShowShortcut("First");
    Pass();
    EXPECT_EQ(Shortcut(grab_layer(), 5), "First");
    ASSERT_TRUE(clock.run_ms(3000));
    MAIN_Osd_ShowShortcut("Again");
    Pass();
    EXPECT_EQ(g_bShowShortcutInfo, 0) << "the request was taken";
    ASSERT_TRUE(clock.run_ms(4980));
    EXPECT_EQ(Shortcut(grab_layer(), 5), "Again") << "5 s from the second request";
    Pass(2);
    EXPECT_EQ(lit_pixels(grab_layer()), 0u);
}

TEST_F(Osd, AddressBlockRedrawnOnItsChangesOnlyWhileNoSignal)
{
    PipelineUp(kFormat1080);
    StartThread();
    size_t draws = Count("]: osd change\n");
    auto redrawn = [&] {
        Pass();
        size_t now = Count("]: osd change\n");
        bool b = now > draws;
        draws = now;
        return b;
    };
    // Without the no-signal picture none of its texts matters.
    SetLocalIp("169.254.1.1");
    EXPECT_FALSE(redrawn());
    g_enOsdStream = 1;
    EXPECT_FALSE(redrawn());
    MAIN_Osd_SetRemoteIp("192.168.1.51");
    EXPECT_FALSE(redrawn());

    g_bShowIpInfo = 1;
    EXPECT_TRUE(redrawn());
    size_t longest = strlen("Remote IP: 192.168.1.51");
    EXPECT_EQ(AddressLine(grab_layer(), 2, longest), "Remote IP: 192.168.1.51");
    SetLocalIp("169.254.1.2");
    EXPECT_TRUE(redrawn());
    EXPECT_EQ(AddressLine(grab_layer(), 1, longest), "Local IP: 169.254.1.2");
    SetLocalIp("169.254.1.2");
    EXPECT_FALSE(redrawn()) << "the same address again";
    g_enOsdStream = 2;
    EXPECT_TRUE(redrawn());
    MAIN_Osd_SetRemoteIp("192.168.1.52");
    EXPECT_TRUE(redrawn());
    EXPECT_EQ(AddressLine(grab_layer(), 2, longest), "Remote IP: 192.168.1.52");
    // No encoder: its address is not followed.
    g_enOsdStream = 0;
    EXPECT_TRUE(redrawn());
    MAIN_Osd_SetRemoteIp("192.168.1.53");
    EXPECT_FALSE(redrawn());
    EXPECT_EQ(StatusLine(grab_layer()), "Trying to find the encoder...");

    // A new output timing redraws at the new size.
    ASSERT_EQ(MAIN_Media_VO_Rebuild(&g_stMediaAttr, 13), 0);
    EXPECT_TRUE(redrawn());
    EXPECT_EQ(HOST_FbState().stVar.xres, 720u);
    EXPECT_EQ(StatusLine(grab_layer()), "Trying to find the encoder...");
}

TEST_F(Osd, PassesTakeNoLockAndDoNothingWhileNothingChanges)
{
    PipelineUp(kFormat1080);
    g_bShowIpInfo = 1;
    g_enOsdStream = 1;
    g_enStreamState = MAIN_STATE_LOOP;
    Set([](CONFIG_ATTR_S& c) {
        c.stManual.osdmode = 1;
        c.stManual.rotatemode = 1;
        c.stMisc.signaltimeout = 5;
    });
    g_bPlaying = 1;
    StartThread();
    Pass(3);
    log.Mark();
    HOST_Media_TraceCalls(true);
    {
        // Taken in the order of core/lock_order.h.
        std::lock_guard<MAIN_RankedMutex> net(g_NetMutex);
        std::lock_guard<MAIN_RankedMutex> config(g_ConfigMutex);
        std::lock_guard<MAIN_RankedMutex> req(g_StreamReqMutex);
        std::lock_guard<MAIN_RankedMutex> text(g_OsdTextMutex);
        std::lock_guard<MAIN_RankedMutex> output(g_MediaOutputMutex);
        std::lock_guard<MAIN_RankedMutex> kit(g_GsvKitMutex);
        EXPECT_TRUE(clock.run_ms(1000, 5000)) << "a pass waited for a lock";
    }
    EXPECT_EQ(HOST_Media_CallTrace(), std::vector<std::string>{});
    EXPECT_EQ(log.Text(), "");
    EXPECT_EQ(g_bHdmiConnected, 1) << "published on every pass";
}

TEST_F(Osd, OutputOffAfterTheVideoLostTimeAndBackWhenVideoPlays)
{
    PipelineUp(kFormat1080);
    Set([](CONFIG_ATTR_S& c) { c.stMisc.signaltimeout = 1; });
    StartThread();
    // Counted from the thread's start, no video having played yet.
    ASSERT_TRUE(clock.run_ms(59990));
    EXPECT_FALSE(TmdsOff());
    Pass(2);
    EXPECT_TRUE(TmdsOff());
    EXPECT_EQ(Count("]: 3. signalopen 0 videooutput 1\n"), 1u);

    HOST_Media_TraceCalls(true);
    g_bPlaying = 1;
    ASSERT_TRUE(clock.run_ms(10 + 10)); // the switch-on rests 10 ms
    EXPECT_FALSE(TmdsOff());
    std::vector<std::string> trace = HOST_Media_CallTrace();
    EXPECT_TRUE(
        in_order(trace, {"HI_MPI_VO_Disable", "HI_MPI_VO_ClearChnBuffer", "HI_MPI_VO_Enable", "HI_MPI_VO_Disable",
                         "HI_MPI_VO_Enable", "HI_MPI_VO_SetHdmiParam", "HI_MPI_VO_GetHdmiParam", "HI_MPI_VPSS_ResetGrp",
                         "HI_MPI_VPSS_ResetGrp", "HI_MPI_VDEC_ResetChn"}))
        << joined(trace);
    EXPECT_EQ(HOST_Media_VoState(0).stHdmiParam.u32Contrast, 45u) << "picture settings applied again";
    EXPECT_TRUE(HOST_Media_VoState(0).bEnabled);

    // A time of 0 never switches off.
    g_bPlaying = 0;
    Set([](CONFIG_ATTR_S& c) { c.stMisc.signaltimeout = 0; });
    ASSERT_TRUE(clock.run_ms(180000));
    EXPECT_FALSE(TmdsOff());
}

TEST_F(Osd, OutputSettingSwitchesTmdsAndRestartsTheOutput)
{
    PipelineUp(kFormat1080);
    g_bPlaying = 1;
    StartThread();
    HOST_Media_TraceCalls(true);
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoOutput = 0; });
    Pass();
    EXPECT_TRUE(TmdsOff());
    EXPECT_EQ(Count("]: 2. signalopen 1 videooutput 1\n"), 1u);
    EXPECT_EQ(HOST_Media_CallTrace(), std::vector<std::string>{}) << "the decoder and output keep running";
    Pass(5);
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoOutput = 1; });
    ASSERT_TRUE(clock.run_ms(10 + 10));
    EXPECT_FALSE(TmdsOff());
    EXPECT_EQ(Count("]: 1. signalopen 1 videooutput 0\n"), 1u);
    EXPECT_EQ(Count("]: MAIN_Osd_Thread: HI_Media_Vo_Start\n"), 2u) << "started twice";
    std::string text = log.Text();
    size_t csc = text.find("]: MAIN_Osd_Thread: get csc ");
    ASSERT_NE(csc, std::string::npos);
    EXPECT_EQ(text.substr(text.find('\n', csc) - 9, 10), " 45 50 55\n") << "picture settings applied again";
}

TEST_F(Osd, MuteAndUnmuteWhileTheStreamPlays)
{
    PipelineUp(kFormat1080);
    g_bPlaying = 1;
    g_enStreamState = MAIN_STATE_LOOP;
    StartThread();
    HOST_Media_TraceCalls(true);
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoMute = 1; });
    // The 200 ms rest comes before the output is cleared.
    ASSERT_TRUE(clock.run_ms(10 + 100));
    EXPECT_EQ(g_bVideoMute, 1);
    std::vector<std::string> trace = HOST_Media_CallTrace();
    EXPECT_TRUE(in_order(trace, {"HI_MPI_VDEC_StopRecvStream", "HI_MPI_VPSS_ResetGrp", "HI_MPI_VPSS_ResetGrp",
                                 "HI_MPI_VDEC_StopRecvStream", "HI_MPI_VDEC_ResetChn", "HI_MPI_VDEC_StartRecvStream"}))
        << joined(trace);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "HI_MPI_VO_ClearChnBuffer"), 0);
    ASSERT_TRUE(clock.run_ms(200));
    EXPECT_EQ(HOST_Media_CallTrace(), std::vector<std::string>{"HI_MPI_VO_ClearChnBuffer"});
    Pass(3);
    EXPECT_EQ(HOST_Media_CallTrace(), std::vector<std::string>{}) << "muted once";

    g_bWaitSpsVps = 0;
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoMute = 0; });
    Pass();
    EXPECT_EQ(HOST_Media_CallTrace(), std::vector<std::string>{"HI_MPI_VDEC_StartRecvStream"});
    EXPECT_EQ(g_bVideoMute, 0);
    EXPECT_EQ(g_bWaitSpsVps, 1) << "the next pictures wait for a parameter set";

    // A setting other than 1 is no mute and never reaches the video path.
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoMute = 2; });
    Pass(2);
    EXPECT_EQ(g_bVideoMute, 0);
    EXPECT_EQ(HOST_Media_CallTrace(), std::vector<std::string>{});
}

TEST_F(Osd, MuteWhileTheOutputIsOffWaitsForItAndAnEnteringStreamIsMutedAgain)
{
    PipelineUp(kFormat1080);
    g_bPlaying = 1;
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoOutput = 0; });
    StartThread();
    g_enStreamState = MAIN_STATE_LOOP;
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoMute = 1; });
    Pass(3);
    EXPECT_EQ(g_bVideoMute, 0);
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoOutput = 1; });
    ASSERT_TRUE(clock.run_ms(10 + 10));
    EXPECT_EQ(g_bVideoMute, 1) << "muted in the pass that switched on";
    ASSERT_TRUE(clock.run_ms(200));

    // Out of the loop state and back with another source: muted anew.
    g_enStreamState = MAIN_STATE_DISCOVER;
    Pass();
    HOST_Media_TraceCalls(true);
    Set([](CONFIG_ATTR_S& c) { c.stManual.s32ID_TX = 13; });
    g_enStreamState = MAIN_STATE_LOOP;
    ASSERT_TRUE(clock.run_ms(10 + 200));
    EXPECT_EQ(Count("]: [MAIN_Osd_Thread]TX ID Change and MAIN_STATE_LOOP\n"), 2u);
    std::vector<std::string> trace = HOST_Media_CallTrace();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "HI_MPI_VO_ClearChnBuffer"), 1) << joined(trace);
}

TEST_F(Osd, PauseAndResume)
{
    PipelineUp(kFormat1080);
    g_bPlaying = 1;
    g_enStreamState = MAIN_STATE_LOOP;
    StartThread();
    Pass();
    // Set while the picture runs: paused 110 ms later without waiting.
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoPause = 1; });
    ASSERT_TRUE(clock.run_ms(10 + 100));
    EXPECT_EQ(g_bVideoPause, 1);
    EXPECT_FALSE(HOST_Media_VoState(0).astChn[0].bPaused);
    ASSERT_TRUE(clock.run_ms(10));
    EXPECT_TRUE(HOST_Media_VoState(0).astChn[0].bPaused);
    EXPECT_EQ(Count("]: [MAIN_Osd_Thread]know get I frame\n"), 0u);

    // Resume: an I frame asked for in the same pass, pictures from the next
    // parameter set.
    g_bWaitSpsVps = 0;
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoPause = 0; });
    Pass(2);
    EXPECT_FALSE(HOST_Media_VoState(0).astChn[0].bPaused);
    EXPECT_EQ(g_bVideoPause, 0);
    EXPECT_EQ(g_bNeedIFrame, 0) << "served at the end of the pass";
    EXPECT_EQ(g_bWaitSpsVps, 1);
}

TEST_F(Osd, PauseWithANewSourceWaitsForItsFirstIFrame)
{
    PipelineUp(kFormat1080);
    g_bPlaying = 1;
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoPause = 1; });
    StartThread();
    // Entering the loop state counts as a new source: the output is resumed,
    // and the pause waits for the video path to pass a fresh I frame.
    g_enStreamState = MAIN_STATE_LOOP;
    ASSERT_TRUE(clock.run_ms(10 + 500));
    EXPECT_EQ(g_bPauseWait, 1);
    EXPECT_EQ(g_bVideoPause, 0);
    EXPECT_EQ(g_bNeedIFrame, 1) << "asked for after the wait";
    g_bPauseWait = 2;
    ASSERT_TRUE(clock.run_ms(100 + 10 + 100));
    EXPECT_EQ(Count("]: [MAIN_Osd_Thread]know get I frame\n"), 1u);
    EXPECT_TRUE(HOST_Media_VoState(0).astChn[0].bPaused);
    EXPECT_EQ(g_bPauseWait, 0);
    Pass();
    EXPECT_EQ(g_bNeedIFrame, 0);

    // No I frame within 3 s: paused all the same.
    g_enStreamState = MAIN_STATE_DISCOVER;
    Pass();
    g_enStreamState = MAIN_STATE_LOOP;
    ASSERT_TRUE(clock.run_ms(10 + 3000 + 10 + 100));
    EXPECT_EQ(Count("]: [MAIN_Osd_Thread]know get I frame\n"), 1u);
    EXPECT_TRUE(HOST_Media_VoState(0).astChn[0].bPaused);
    EXPECT_EQ(g_bPauseWait, 0);
}

TEST_F(Osd, PauseWhileMutedComesWithTheUnmute)
{
    PipelineUp(kFormat1080);
    g_bPlaying = 1;
    g_enStreamState = MAIN_STATE_LOOP;
    StartThread();
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoMute = 1; });
    ASSERT_TRUE(clock.run_ms(10 + 200));
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoPause = 1; });
    Pass(5);
    EXPECT_EQ(g_bVideoPause, 0);
    EXPECT_EQ(g_bPauseWait, 0);
    Set([](CONFIG_ATTR_S& c) { c.stManual.bVideoMute = 0; });
    ASSERT_TRUE(clock.run_ms(10 + 100));
    EXPECT_EQ(g_bVideoMute, 0);
    EXPECT_EQ(g_bPauseWait, 1) << "paused on the unmuted picture's first I frame";
    g_bPauseWait = 2;
    ASSERT_TRUE(clock.run_ms(100 + 10 + 100));
    EXPECT_TRUE(HOST_Media_VoState(0).astChn[0].bPaused);
    EXPECT_EQ(g_bVideoPause, 1);
}

TEST_F(Osd, RotationAppliedOnceAndAgainAfterANewDecoderChannel)
{
    PipelineUp(kFormat1080);
    Set([](CONFIG_ATTR_S& c) { c.stManual.rotatemode = 1; });
    HOST_Media_TraceCalls(true);
    StartThread();
    Pass(3);
    auto rotations = [] {
        std::vector<std::string> t = HOST_Media_CallTrace();
        return std::count(t.begin(), t.end(), "HI_MPI_VDEC_SetRotate");
    };
    EXPECT_EQ(rotations(), 1);
    EXPECT_EQ(HOST_Media_VdecState(0).u32Rotate, 1u);
    g_bRotateReset = 1;
    Pass();
    EXPECT_EQ(rotations(), 1) << "a non-zero mode again";
    EXPECT_EQ(g_bRotateReset, 0);
    Set([](CONFIG_ATTR_S& c) { c.stManual.rotatemode = 0; });
    Pass();
    EXPECT_EQ(rotations(), 1);
    g_bRotateReset = 1;
    Pass();
    EXPECT_EQ(rotations(), 0) << "a new channel turns nothing";
}

TEST_F(Osd, HdmiConnectedFollowsTheDisplay)
{
    PipelineUp(kFormat1080);
    StartThread();
    EXPECT_EQ(g_bHdmiConnected, 1);
    // The supervision thread's passes tell the display going and coming.
    HOST_GsvKit_SetPortPauseMs(0);
    GSV_SetSleep([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    ASSERT_EQ(GSV_StartThread(), 0);
    ASSERT_TRUE(WaitFor([&] { return log.Text().find("===hdcpnone===running") != std::string::npos; }, 20000))
        << "the display was seen";
    HOST_GsvChip_SetSink(4, HOST_GSV_SINK_S{false, {}, -1, false, false});
    EXPECT_TRUE(WaitFor(
        [&] {
            Pass();
            return g_bHdmiConnected == 0;
        },
        10000));
    HOST_GsvChip_SetSink(4, HOST_GsvChip_DefaultSink());
    EXPECT_TRUE(WaitFor(
        [&] {
            Pass();
            return g_bHdmiConnected == 1;
        },
        10000));
    GSV_StopThread();
    GSV_SetSleep(nullptr);
}

// ---- end to end ----

TEST_F(Osd, OverALiveStreamAndTheVideoLossAfterTheEncoderStops)
{
    // The server's answers can take a while on a loaded machine.
    rtsp_transport_timeouts_t patient = {15000, 5000, 10000, 2000};
    rtsp_transport_set_timeouts(&patient);
    auto server = std::make_unique<GstRtspServer>();
    std::string why;
    if (!server->Start({"--video", "h264", "--pattern", "smpte100"}, &why))
        GTEST_SKIP() << why;
    StopThread();
    // Real time for the session and the thread; the test adds the minutes.
    static std::atomic<int64_t> s_offsetUs{0};
    MAIN_Stream_SetClock(
        [] {
            struct timespec ts {};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000 + s_offsetUs.load();
        },
        nullptr);

    g_stConfigAttr.stMisc.s32TransportType = 2;
    g_stConfigAttr.stManual.osdmode = 1;
    g_stConfigAttr.stMisc.signaltimeout = 1;
    PipelineUp(10); // 640 x 480
    ASSERT_EQ(MAIN_OSD_Start(), 0);
    // The stream state machine's part, played by the test: the session
    // starts, the display path goes to it and the stream counts as playing.
    snprintf(g_stRtspSession.azUrl, sizeof g_stRtspSession.azUrl, "%s", server->url().c_str());
    ASSERT_EQ(MAIN_Rtspclient_Start(&g_stRtspSession), 0);
    g_enStreamState = MAIN_STATE_LOOP;
    g_bPlaying = 1;
    HOST_SCREEN_S screen;
    EXPECT_TRUE(WaitFor(
        [&] {
            HOST_Media_ScreenGrab(0, &screen);
            return screen.u32Pictures >= 25 && HOST_FbState().bShown;
        },
        30000));
    EXPECT_EQ(IdLine(grab_layer(), 0), "  ID: 007");
    EXPECT_EQ(LineAt(grab_layer(), 32, 96, 4, kGreen), "Name: Decoder_a1b2c") << "19 letters fit 640 pixels";
    // The identity lies over the playing picture: its letters are the
    // picture blended half with green.
    HOST_Media_ScreenGrab(0, &screen);
    Layer l = grab_layer();
    size_t green = 0;
    size_t letters = 0;
    for (uint32_t y = 32; y < 160; ++y)
        for (uint32_t x = 32; x < 320; ++x) {
            if (l.px[y * l.w + x] != kGreen)
                continue;
            ++letters;
            const uint8_t* p = &screen.rgb[(y * screen.u32Width + x) * 3];
            green += p[1] >= 127 && p[1] > p[0] && p[1] > p[2];
        }
    EXPECT_GT(letters, 1000u);
    EXPECT_GT(green, letters * 9 / 10);

    // The encoder goes away: the session reports it, the state machine would
    // go back to discovery with the no-signal texts.
    server.reset();
    EXPECT_TRUE(WaitFor([] { return g_bRtspErr == 1; }, 20000));
    EXPECT_EQ(MAIN_Rtspclient_Stop(&g_stRtspSession), 0);
    g_enStreamState = MAIN_STATE_DISCOVER;
    g_bPlaying = 0;
    g_enOsdStream = 0;
    g_bShowIpInfo = 1;
    EXPECT_TRUE(WaitFor([&] { return StatusLine(grab_layer()) == "Trying to find the encoder..."; }, 10000));
    EXPECT_FALSE(TmdsOff());
    s_offsetUs += int64_t{61} * 1000000;
    EXPECT_TRUE(WaitFor([] { return TmdsOff(); }, 10000));
    EXPECT_EQ(Count("]: 3. signalopen 0 videooutput 1\n"), 1u);
    MAIN_OSD_Stop();
    MAIN_Stream_SetClock(nullptr, nullptr);
}

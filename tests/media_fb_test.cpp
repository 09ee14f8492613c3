// The framebuffer text layer on the graphics-layer stand-in: opening, the
// layer's set-up, text at its offsets and scales, the background fill,
// clipping, show and hide, failed requests, a golden picture, and the font.
#include "Media/hi_fb.h"
#include "platform/host_avdev.h"
#include "platform/host_root.h"
#include "platform/media/host_board.h"
#include "platform/media/host_media.h"
#include "tests/support/media_support.h"
#include "tests/support/process.h"
#include "tools/font_asc16.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks the framebuffer text layer through the host platform. SetUp creates the device files,
// writes the ASC16 font into the work path and builds the same font in memory as `font`. Each test
// then starts layer 0 at a size, draws text blocks with HI_FB_SetTitle and grabs the layer as
// 16-bit words. It compares those words with glyphs built from the in-memory font, so the expected
// pictures follow whatever FONT_MakeAsc16 produces. Colours are compared as raw words, and a zero
// word means a pixel untouched since the layer was cleared. Failures are checked through return
// values, the g_astFbDev record and the captured log text.
constexpr uint16_t kGreen = 0x83E0;
constexpr uint16_t kWhite = 0xFFDD;
constexpr uint16_t kGrey = 0xA108;

// The length comes from the whole string, but at most the buffer's size is copied. A string longer
// than szText therefore keeps a length above what was copied. The value-initialised record leaves
// every byte past the text at zero.
OsdTextLine_S line(const std::string& text)
{
    OsdTextLine_S l{};
    l.s32Len = static_cast<int32_t>(text.size());
    memcpy(l.szText, text.data(), std::min(text.size(), sizeof l.szText));
    return l;
}

// A text block that owns its lines.
struct TestBlock {
    OsdTextBlock_S st;
    std::vector<OsdTextLine_S> lines;
    // The count and the pointer are refreshed from `lines` on each call. This matters because
    // moving or copying a TestBlock, or growing the vector, can relocate the lines. Call it right
    // before handing the block over.
    const OsdTextBlock_S* get()
    {
        st.s32LineNum = static_cast<int32_t>(lines.size());
        st.pstLines = lines.data();
        return &st;
    }
};

TestBlock block(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t size, std::vector<OsdTextLine_S> ls,
                uint16_t text = kGreen, uint16_t bg = 0)
{
    // Positional aggregate initialisation gives the corners (x0, y0)-(x1, y1), then the text
    // colour, the background colour and the size. The last two members are left zero and null for
    // get() to fill.
    return TestBlock{OsdTextBlock_S{x0, y0, x1, y1, text, bg, size, 0, nullptr}, std::move(ls)};
}

// The members are built in declaration order, so `root` exists before `log{root}` uses it. SetUp
// must create the device files before any open. The font file has to be in the work path before
// SetTitle reads it.
class Fb : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ(HOST_AvDevMake(), 0);
        ASSERT_EQ(FONT_WriteAsc16(HOST_WorkPath(FB_FONT_FILE).c_str()), 0);
        ASSERT_EQ(FONT_MakeAsc16(font), 0);
    }
    // Opening comes first because HI_FB_Start on a record that was never opened fails with "not
    // open!". Start also clears the layer, so calling it again gives each case a blank picture.
    void Start(uint32_t w, uint32_t h)
    {
        ASSERT_EQ(HI_FB_Open(0), 0);
        ASSERT_EQ(HI_FB_Start(0, w, h), 0);
    }
    // Grab stores the layer's width and height in `w` and `h`, and At uses `w` as the row stride,
    // so Grab must run before At. For example, with w = 64 the pixel (48, 10) is word 10 * 64 + 48
    // = 688.
    std::vector<uint16_t> Grab() { return HOST_FbGrab(&w, &h); }
    uint16_t At(const std::vector<uint16_t>& px, uint32_t x, uint32_t y) const { return px[y * w + x]; }
    // Glyph `code` scaled by k with its cell at (x, y): set bits in `color`,
    // clear bits untouched (0 on a cleared layer).
    void ExpectGlyph(const std::vector<uint16_t>& px, int64_t x, int64_t y, uint8_t code, int k, uint16_t color)
    {
        // Row r of glyph `code` is byte code * 16 + r, and bit 0x80 >> c is column c counted from
        // the left. Each set bit becomes a k by k square. For example, with k = 2, column 3 of row
        // 1 covers x + 6..x + 7 and y + 2..y + 3.
        for (int r = 0; r < 16; ++r)
            for (int c = 0; c < 8; ++c) {
                bool bSet = font[code * 16 + r] & (0x80 >> c);
                for (int dy = 0; dy < k; ++dy)
                    for (int dx = 0; dx < k; ++dx) {
                        uint32_t px_x = static_cast<uint32_t>(x + k * c + dx);
                        uint32_t px_y = static_cast<uint32_t>(y + k * r + dy);
                        ASSERT_EQ(At(px, px_x, px_y), bSet ? color : 0)
                            << "glyph " << int{code} << " row " << r << " column " << c;
                    }
            }
    }
    // This counts the non-zero words, which on a freshly cleared layer is the number of pixels
    // drawn by text or background.
    size_t SetPixels(const std::vector<uint16_t>& px) const
    {
        size_t n = 0;
        for (uint16_t p : px)
            n += p != 0;
        return n;
    }
    // This is the number of set bits over the glyph's 16 rows, which is its pixel count at scale
    // 1. At scale k the count is multiplied by k * k.
    size_t GlyphPixels(uint8_t code) const
    {
        size_t n = 0;
        for (int r = 0; r < 16; ++r)
            n += static_cast<size_t>(__builtin_popcount(font[code * 16 + r]));
        return n;
    }

    TestRunRoot root;
    LogCapture log{root};
    uint8_t font[FONT_ASC16_LEN];
    uint32_t w = 0;
    uint32_t h = 0;
};

} // namespace

TEST_F(Fb, OpensOnceAndRefusesOtherIndexes)
{
    // Removing the device node makes the first open fail. Recreating it later shows that a failure
    // leaves bOpen at 0 instead of blocking further tries.
    ASSERT_EQ(unlink(root.path("/dev/fb0").c_str()), 0);
    EXPECT_EQ(HI_FB_Open(0), -1);
    EXPECT_NE(log.Text().find("]: open /dev/fb0 failed!\n"), std::string::npos);
    EXPECT_EQ(g_astFbDev[0].bOpen, 0);
    ASSERT_EQ(HOST_AvDevMake(), 0);
    EXPECT_EQ(HI_FB_Open(0), 0) << "the next call tries again";
    int fd = g_astFbDev[0].s32Fd;
    // A second open of an opened record returns 0 and keeps the same descriptor.
    EXPECT_EQ(HI_FB_Open(0), 0);
    EXPECT_EQ(g_astFbDev[0].s32Fd, fd) << "not opened twice";

    EXPECT_EQ(HI_FB_Open(1), -1);
    EXPECT_NE(log.Text().find("]: prar err!\n"), std::string::npos);
    EXPECT_EQ(HI_FB_Open(2), -1);
    EXPECT_NE(log.Text().find("]: s32FbDev(2) prar err!\n"), std::string::npos);
    // Each of the four calls returns -1 for both out-of-range indexes, so their sum is -4.
    for (int32_t bad : {-1, 2})
        EXPECT_EQ(HI_FB_Start(bad, 64, 64) + HI_FB_Stop(bad) + HI_FB_Show(bad) + HI_FB_Hide(bad), -4);

    // Index 1 passes the range check of Stop and Start, even though HI_FB_Open(1) refuses it.
    EXPECT_EQ(HI_FB_Stop(1), 0) << "a record never opened stops";
    EXPECT_EQ(HI_FB_Hide(0), -1);
    EXPECT_NE(log.Text().find("]: s32FbDev(0) not bStart!\n"), std::string::npos);
    EXPECT_EQ(HI_FB_Start(1, 64, 64), -1);
    EXPECT_NE(log.Text().find("]: s32FbDev(1) not open!\n"), std::string::npos);
}

TEST_F(Fb, StartSetsUpAHiddenClearedLayerAtAnySize)
{
    // The title and the Show call leave visible content and a shown layer. This proves that Stop
    // hides the layer and unmaps it, and that the next Start clears what was drawn.
    Start(720, 576);
    TestBlock b = block(0, 0, 720, 576, 16, {line("junk")}, kWhite, kGrey);
    ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    ASSERT_EQ(HI_FB_Show(0), 0);
    ASSERT_EQ(HI_FB_Stop(0), 0);
    EXPECT_EQ(g_astFbDev[0].pMapAddr, nullptr);
    EXPECT_FALSE(HOST_FbState().bShown);

    ASSERT_EQ(HI_FB_Start(0, 1920, 1080), 0);
    HOST_FB_STATE_S st = HOST_FbState();
    EXPECT_EQ(st.stVar.xres, 1920u);
    EXPECT_EQ(st.stVar.xres_virtual, 1920u);
    EXPECT_EQ(st.stVar.yres, 1080u);
    // The virtual height is twice the visible height (2160 for 1080), while the virtual width
    // equals the visible width.
    EXPECT_EQ(st.stVar.yres_virtual, 2160u);
    EXPECT_EQ(st.stVar.bits_per_pixel, 16u);
    EXPECT_EQ(st.stVar.transp.offset, 15u);
    EXPECT_EQ(st.stVar.red.offset, 10u);
    EXPECT_EQ(st.stVar.green.offset, 5u);
    EXPECT_EQ(st.stVar.blue.length, 5u);
    EXPECT_FALSE(st.bShown);
    EXPECT_EQ(st.stOrigin.s32XPos + st.stOrigin.s32YPos, 0);
    EXPECT_EQ(g_astFbDev[0].u32Width, 1920u);
    EXPECT_EQ(g_astFbDev[0].u32MemLen, HOST_FB_MEM_LEN);
    EXPECT_EQ(g_astFbDev[0].bStart, 1);
    // Every word of the whole mapping is checked, not just the visible 1920 x 1080 area, so
    // nothing from the earlier title may survive anywhere.
    for (uint32_t i = 0; i < HOST_FB_MEM_LEN / 2; ++i)
        ASSERT_EQ(g_astFbDev[0].pMapAddr[i], 0) << "word " << i;
    EXPECT_NE(log.Text().find(",len=16777216\n"), std::string::npos);
    EXPECT_NE(log.Text().find("]: [HI_FB_Start]mmap 0x"), std::string::npos);
}

TEST_F(Fb, TextLandsAtTheOffsetsAndScalesOfItsSize)
{
    Start(640, 480);
    struct Case {
        int32_t size;
        int k;
    } cases[] = {{16, 1}, {0, 1}, {32, 2}, {64, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Restarting clears the layer so that the pixel count of each case sees only its own text.
        ASSERT_EQ(HI_FB_Start(0, 640, 480), 0);
        // The end corner (0, 0) lies before the start corner, so no background is filled and only
        // glyph pixels can be non-zero.
        TestBlock b = block(10, 20, 0, 0, c.size, {line("AB"), line("g")});
        ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
        std::vector<uint16_t> px = Grab();
        int k = c.k;
        // The first cell sits 8k right of and 8k below the block's corner. Each character advances
        // 8k, and each line moves 16k down. For example, at size 32 (k = 2) from (10, 20), 'A' is
        // at (26, 36), 'B' is at (42, 36) and 'g' is at (26, 68).
        ExpectGlyph(px, 10 + 8 * k, 20 + 8 * k, 'A', k, kGreen);
        ExpectGlyph(px, 10 + 16 * k, 20 + 8 * k, 'B', k, kGreen);
        ExpectGlyph(px, 10 + 8 * k, 20 + 24 * k, 'g', k, kGreen);
        size_t k2 = static_cast<size_t>(k * k);
        // If the count equals the glyphs' bits times k * k, then no pixel outside the glyphs was
        // set.
        EXPECT_EQ(SetPixels(px), (GlyphPixels('A') + GlyphPixels('B') + GlyphPixels('g')) * k2) << "nothing else";
    }
}

TEST_F(Fb, BackgroundFillsOnlyAProperRectangle)
{
    Start(320, 240);
    struct Case {
        const char* name;
        int32_t x0, y0, x1, y1;
        size_t filled;
    } cases[] = {
        {"rectangle", 4, 6, 14, 9, 30},
        {"empty width", 14, 6, 14, 9, 0},
        {"reversed", 14, 9, 4, 6, 0},
        {"negative corner", -4, 6, 14, 9, 0},
        {"past the screen", 300, 230, 400, 300, 20 * 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(HI_FB_Start(0, 320, 240), 0);
        TestBlock b = block(c.x0, c.y0, c.x1, c.y1, 16, {}, kWhite, kGrey);
        ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
        std::vector<uint16_t> px = Grab();
        EXPECT_EQ(SetPixels(px), c.filled);
        if (c.filled != 0) {
            // The first filled pixel is the start corner itself, in the background colour.
            EXPECT_EQ(At(px, static_cast<uint32_t>(c.x0), static_cast<uint32_t>(c.y0)), kGrey);
        }
    }
    // Without a background the text is still drawn.
    ASSERT_EQ(HI_FB_Start(0, 320, 240), 0);
    // With equal corners there is no fill, and the glyph still lands 8 pixels right of and below
    // (20, 20).
    TestBlock b = block(20, 20, 20, 20, 16, {line("A")}, kWhite, kGrey);
    ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    ExpectGlyph(Grab(), 28, 28, 'A', 1, kWhite);
}

TEST_F(Fb, HighCodesUseTheirOwnGlyphs)
{
    Start(320, 240);
    // Bytes above 0x7F are used as unsigned glyph indexes into the 256-entry font; they are not
    // folded onto lower codes.
    TestBlock b = block(0, 0, 0, 0, 16, {line("\xC8\x80\x7F")});
    ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    std::vector<uint16_t> px = Grab();
    ExpectGlyph(px, 8, 8, 0xC8, 1, kGreen);
    ExpectGlyph(px, 16, 8, 0x80, 1, kGreen);
    ExpectGlyph(px, 24, 8, 0x7F, 1, kGreen);
}

TEST_F(Fb, PixelsStayOnTheVisibleScreen)
{
    Start(64, 48);
    // Cut at the right edge, not continued on the rows below; a line below the
    // screen and a length beyond the line's buffer draw nothing outside.
    OsdTextLine_S longLine = line("AAAA");
    // The length claims far more bytes than the line buffer holds. Nothing may appear beyond the
    // drawn glyphs.
    longLine.s32Len = 500;
    // From x0 = 40 the cells start at 48, and only two 8-pixel cells (48 and 56) fit on the
    // 64-pixel screen. The third 'W' would start at 64. Both lines start at column 48, so every
    // column left of 48 must stay zero in every row.
    TestBlock b = block(40, 0, 0, 0, 16, {line("WWW"), longLine});
    ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    std::vector<uint16_t> px = Grab();
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < 48; ++x)
            ASSERT_EQ(At(px, x, y), 0) << "nothing wrapped to (" << x << ", " << y << ")";
    // Glyph row 2 of the first line is screen row 8 + 2. The expression (x - 48) % 8 gives the
    // column inside each of the two 'W' cells.
    for (uint32_t x = 48; x < 64; ++x)
        ASSERT_EQ(At(px, x, 8 + 2), font['W' * 16 + 2] & (0x80 >> ((x - 48) % 8)) ? kGreen : 0);

    // A corner left of and above the screen: only the visible part.
    ASSERT_EQ(HI_FB_Start(0, 64, 48), 0);
    // The cells start 8 pixels in, at -4. 'A' spans x -4..3 and 'B' spans x 4..11, with rows
    // -4..11. That is why B's rows 4..15 appear at screen rows 0..11.
    b = block(-12, -12, 0, 0, 16, {line("AB")});
    ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    px = Grab();
    for (int r = 4; r < 16; ++r)
        for (int c = 0; c < 8; ++c)
            ASSERT_EQ(At(px, static_cast<uint32_t>(4 + c), static_cast<uint32_t>(r - 4)),
                      font['B' * 16 + r] & (0x80 >> c) ? kGreen : 0);

    // A huge size at a huge offset stays inside too.
    b = block(INT32_MAX - 8, INT32_MAX - 8, INT32_MAX, INT32_MAX, 64, {line("Z")});
    // Corner plus offset goes past INT32_MAX here. The only demand is a return of 0 with no write
    // outside the mapping.
    EXPECT_EQ(HI_FB_SetTitle(0, b.get()), 0);
}

TEST_F(Fb, FontFileMissingOrShort)
{
    Start(128, 64);
    // The work path lives inside the test root, so the file is removed through root.path.
    ASSERT_EQ(unlink(root.path(HOST_WorkPath(FB_FONT_FILE).c_str()).c_str()), 0);
    TestBlock b = block(0, 0, 100, 40, 16, {line("A")}, kWhite, kGrey);
    // The font is read before anything is drawn. A missing file therefore leaves even the
    // background unfilled.
    EXPECT_EQ(HI_FB_SetTitle(0, b.get()), -1);
    EXPECT_NE(log.Text().find("]: Can't Open ASC32\n"), std::string::npos);
    EXPECT_EQ(SetPixels(Grab()), 0u) << "neither background nor text";

    // A font cut after glyph 'A': 'A' is drawn, 'z' left out.
    root.write(HOST_WorkPath(FB_FONT_FILE).c_str(), std::string(reinterpret_cast<char*>(font), 16 * ('A' + 1)));
    // The file holds only glyphs 0 through 'A'. The 'z' cell is skipped but still advances the
    // pen, which puts 'A' at x 16 instead of 8.
    b = block(0, 0, 0, 0, 16, {line("zA")});
    EXPECT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    std::vector<uint16_t> px = Grab();
    EXPECT_EQ(SetPixels(px), GlyphPixels('A'));
    ExpectGlyph(px, 16, 8, 'A', 1, kGreen);
}

TEST_F(Fb, ShowAndHideSetTheAlpha)
{
    Start(160, 120);
    TestBlock b = block(0, 0, 0, 0, 16, {line("A")});
    ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    // Show turns per-pixel alpha on with alpha0 at 0 and alpha1 at 127. It also writes fb0.png
    // into the record path.
    ASSERT_EQ(HI_FB_Show(0), 0);
    HOST_FB_STATE_S st = HOST_FbState();
    EXPECT_TRUE(st.bShown);
    EXPECT_EQ(st.stAlpha.bAlphaEnable, 1u);
    EXPECT_EQ(st.stAlpha.u8Alpha0, 0);
    EXPECT_EQ(st.stAlpha.u8Alpha1, 127);
    EXPECT_EQ(access(HOST_RecordPath("fb0.png").c_str(), R_OK), 0) << "what the layer shows, for a person";

    // Hide turns alpha off, sets alpha1 to 255 and clears the layer's pixels.
    ASSERT_EQ(HI_FB_Hide(0), 0);
    st = HOST_FbState();
    EXPECT_FALSE(st.bShown);
    EXPECT_EQ(st.stAlpha.bAlphaEnable, 0u);
    EXPECT_EQ(st.stAlpha.u8Alpha1, 255);
    EXPECT_EQ(SetPixels(Grab()), 0u) << "hiding also clears";
}

TEST_F(Fb, FailedRequests)
{
    ASSERT_EQ(HI_FB_Open(0), 0);
    struct Case {
        const char* request;
        const char* line;
        bool bCloses;
    } starts[] = {
        {"FB_LAYER_PUT_SHOW", "]: FBIOPUT_SHOW_HIFB failed!\n", false},
        {"FB_LAYER_PUT_ORIGIN", "]: set screen original show position failed!\n", true},
        {"FBIOGET_VSCREENINFO", "]: Get variable screen info failed!\n", true},
        {"FBIOPUT_VSCREENINFO", "]: Put variable screen info failed!\n", true},
        {"FBIOGET_FSCREENINFO", "]: Get fix screen info failed!\n", true},
    };
    for (const Case& c : starts) {
        SCOPED_TRACE(c.request);
        log.Mark();
        // The named request is armed to fail, as the case table describes.
        HOST_Media_FailCall(c.request, 1, 1);
        EXPECT_EQ(HI_FB_Start(0, 320, 240), -1);
        EXPECT_NE(log.Text().find(c.line), std::string::npos);
        EXPECT_EQ(g_astFbDev[0].bOpen, c.bCloses ? 0 : 1);
        // Whatever the failing step, no mapping stays behind after a failed start.
        EXPECT_EQ(g_astFbDev[0].pMapAddr, nullptr);
        // One failed start does not switch the layer off for good.
        EXPECT_EQ(HI_FB_Start(0, 320, 240), 0);
        // The retry opens the record again when the failure had closed it.
        EXPECT_EQ(g_astFbDev[0].bOpen, 1);
    }

    struct AlphaCase {
        const char* request;
        const char* line;
    } alphas[] = {{"FB_LAYER_GET_ALPHA", "]: FBIOGET_ALPHA_HIFB failed!\n"},
                  {"FB_LAYER_PUT_ALPHA", "]: FBIOPUT_ALPHA_HIFB failed!\n"}};
    for (const AlphaCase& c : alphas) {
        SCOPED_TRACE(c.request);
        log.Mark();
        // The failure is armed for two calls, so Show and Hide each hit it and each logs the line
        // once.
        HOST_Media_FailCall(c.request, 1, 2);
        EXPECT_EQ(HI_FB_Show(0), -1);
        EXPECT_EQ(HI_FB_Hide(0), -1);
        EXPECT_EQ(CountOf(log.Text(), c.line), 2u);
    }
    HOST_Media_FailCall("FB_LAYER_PUT_SHOW", 1, 1);
    // Stop unmaps before the show request it then fails on, so the mapping is gone even though the
    // result is -1.
    EXPECT_EQ(HI_FB_Stop(0), -1);
    EXPECT_EQ(g_astFbDev[0].pMapAddr, nullptr) << "unmapped before the failing request";
}

TEST_F(Fb, GoldenPicture)
{
    Start(400, 160);
    // The blocks cover sizes 16, 32 and 64, blocks with and without a background, symbols, and a
    // code above 0x7F.
    TestBlock blocks[] = {
        block(0, 0, 200, 40, 16, {line("Fw: V1.0.0"), line("ID: 0a1b2c3d4e5f")}, kWhite, kGrey),
        block(200, 0, 400, 40, 32, {line("Rx 07")}),
        block(0, 40, 0, 0, 64, {line("Ag\xC8")}),
        block(260, 100, 400, 160, 16, {line("~!@#$%^&*()_+"), line("[]{}<>?/\\|")}, kWhite, 0x801F),
    };
    for (TestBlock& b : blocks)
        ASSERT_EQ(HI_FB_SetTitle(0, b.get()), 0);
    ASSERT_EQ(HI_FB_Show(0), 0);

    std::string got = root.path("/fb.png");
    ASSERT_EQ(HOST_FbSavePng("/fb.png"), 0);
    std::string golden = RX_SOURCE_DIR "/tests/data/fb_text_golden.png";
    // Setting RX_UPDATE_GOLDEN overwrites the stored picture with this run's picture before the
    // comparison, so that run passes.
    if (getenv("RX_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden, std::ios::binary) << ReadFileText(got);
    }
    // Both pictures are decoded by ffmpeg to raw RGBA and compared pixel by pixel. Differences
    // only in PNG encoding therefore do not count.
    auto rgba = [&](const std::string& png) {
        std::string raw = root.dir() + "/picture.rgba";
        EXPECT_TRUE(RunFfmpeg({"-i", png, "-f", "rawvideo", "-pix_fmt", "rgba", raw}));
        return ReadFileText(raw);
    };
    std::string want = rgba(golden);
    // A size of 400 x 160 x 4 confirms the golden has the layer's dimensions before the bytes are
    // compared.
    ASSERT_EQ(want.size(), 400u * 160u * 4u);
    EXPECT_TRUE(rgba(got) == want) << "the layer differs from " << golden;
}

TEST(Font, EveryPrintableCharacterHasItsOwnDrawing)
{
    uint8_t font[FONT_ASC16_LEN];
    ASSERT_EQ(FONT_MakeAsc16(font), 0);
    std::set<std::string> seen;
    // Each of the 256 glyphs is checked. Only codes 0 and space may be all zero, no two non-blank
    // glyphs may be equal, and row 0 is empty in every glyph.
    for (int code = 0; code < 256; ++code) {
        std::string glyph(reinterpret_cast<char*>(font + code * 16), 16);
        bool blank = glyph == std::string(16, '\0');
        EXPECT_EQ(blank, code == 0 || code == ' ') << "code " << code;
        EXPECT_TRUE(blank || seen.insert(glyph).second) << "code " << code << " repeats another glyph";
        EXPECT_EQ(glyph[0], 0) << "row 0 stays clear between lines, code " << code;
    }
}

TEST(Font, MkrootPutsTheFontAndTheDevicesIntoTheRoot)
{
    TestFolder dir;
    std::string out;
    ASSERT_EQ(RunProgram({RX_BINARY_DIR "/rx_mkroot", dir.dir()}, &out), 0) << out;
    uint8_t font[FONT_ASC16_LEN];
    ASSERT_EQ(FONT_MakeAsc16(font), 0);
    // The font file that rx_mkroot writes must equal FONT_MakeAsc16's bytes exactly. The device
    // paths must be plain files, not links or device nodes.
    EXPECT_EQ(ReadFileText(dir.path("mnt/mtd/ASC16.hzk")), std::string(reinterpret_cast<char*>(font), sizeof font));
    for (const char* dev : {"dev/i2c-0", "dev/fb0", "dev/mmz_userdev"}) {
        struct stat st {};
        EXPECT_EQ(lstat(dir.path(dev).c_str(), &st), 0) << dev;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << dev;
    }
}

// The framebuffer text layer (see hi_fb.h).
//
// State: the table g_astFbDev, used by the on-screen display thread alone.
// The device stays open for the life of the process, except after a failed
// start, which closes it; the next start then opens it again, so one bad
// start does not switch the on-screen display off for good.
//
// Drawing: the font file is opened for each block and read with one seek and
// one 16-byte read per character; a character whose glyph cannot be read
// (a short font file) is left out. Pixels are written one word at a time and
// only inside the visible screen and the mapped memory: a line that runs past
// the right edge is cut there, not continued on the rows below.
#include "Media/hi_fb.h"

#include "core/main_log.h"
#include "platform/host_dev.h"
#include "platform/host_root.h"
#include "platform/media/fb_layer.h"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>

FbDev_S g_astFbDev[2];

namespace {

constexpr const char kFbPath[] = "/dev/fb0";
constexpr int32_t kFbCount = 2;

bool is_open(const FbDev_S& d)
{
    return d.bOpen != 0 && d.s32Fd >= 1;
}

// The record of an index in the table, or null after a log line.
FbDev_S* record_of(int32_t s32FbDev, const char* pszFunc)
{
    if (s32FbDev >= 0 && s32FbDev < kFbCount)
        return &g_astFbDev[s32FbDev];
    MAIN_Log_Printf("[%s]: [%s]s32FbDev(%d) prar err!\n", pszFunc, s32FbDev);
    return nullptr;
}

// An open record, or null after a log line.
FbDev_S* open_record(int32_t s32FbDev, const char* pszFunc)
{
    FbDev_S* d = record_of(s32FbDev, pszFunc);
    if (d != nullptr && !is_open(*d)) {
        MAIN_Log_Printf("[%s]: s32FbDev(%d) not open!\n", s32FbDev);
        return nullptr;
    }
    return d;
}

// An open record with its layer set up and mapped, or null after a log line.
FbDev_S* started_record(int32_t s32FbDev, const char* pszFunc)
{
    FbDev_S* d = open_record(s32FbDev, pszFunc);
    if (d != nullptr && (!d->bStart || d->pMapAddr == nullptr)) {
        MAIN_Log_Printf("[%s]: s32FbDev(%d) not bStart!\n", s32FbDev);
        return nullptr;
    }
    return d;
}

int show(const FbDev_S& d, uint32_t bShow)
{
    if (HOST_Ioctl(d.s32Fd, FB_LAYER_PUT_SHOW, &bShow) < 0) {
        MAIN_Log_Printf("[%s]: FBIOPUT_SHOW_HIFB failed!\n");
        return -1;
    }
    return 0;
}

int set_alpha(const FbDev_S& d, uint32_t bEnable, uint8_t u8Alpha1)
{
    FB_LAYER_ALPHA_S stAlpha{};
    if (HOST_Ioctl(d.s32Fd, FB_LAYER_GET_ALPHA, &stAlpha) < 0) {
        MAIN_Log_Printf("[%s]: FBIOGET_ALPHA_HIFB failed!\n");
        return -1;
    }
    stAlpha.bAlphaEnable = bEnable;
    stAlpha.u8Alpha0 = 0;
    stAlpha.u8Alpha1 = u8Alpha1;
    if (HOST_Ioctl(d.s32Fd, FB_LAYER_PUT_ALPHA, &stAlpha) < 0) {
        MAIN_Log_Printf("[%s]: FBIOPUT_ALPHA_HIFB failed!\n");
        return -1;
    }
    return 0;
}

void unmap(FbDev_S& d)
{
    if (d.pMapAddr != nullptr)
        munmap(d.pMapAddr, d.u32MemLen);
    d.pMapAddr = nullptr;
}

// A failed start: the device is closed and opened again by the next start.
int start_failed(FbDev_S& d)
{
    unmap(d);
    HOST_Close(d.s32Fd);
    d.s32Fd = -1;
    d.bOpen = 0;
    d.bStart = 0;
    d.bReopen = 1;
    return -1;
}

// Sets the layer up; the caller closes the device on failure.
int set_up(FbDev_S& d, uint32_t u32Width, uint32_t u32Height)
{
    FB_LAYER_POINT_S stOrigin{0, 0};
    if (HOST_Ioctl(d.s32Fd, FB_LAYER_PUT_ORIGIN, &stOrigin) < 0) {
        MAIN_Log_Printf("[%s]: set screen original show position failed!\n");
        return -1;
    }
    fb_var_screeninfo stVar{};
    if (HOST_Ioctl(d.s32Fd, FBIOGET_VSCREENINFO, &stVar) < 0) {
        MAIN_Log_Printf("[%s]: Get variable screen info failed!\n");
        return -1;
    }
    stVar.xres = stVar.xres_virtual = u32Width;
    stVar.yres = u32Height;
    stVar.yres_virtual = u32Height * 2;
    stVar.bits_per_pixel = 16;
    stVar.transp = fb_bitfield{15, 1, 0};
    stVar.red = fb_bitfield{10, 5, 0};
    stVar.green = fb_bitfield{5, 5, 0};
    stVar.blue = fb_bitfield{0, 5, 0};
    stVar.activate = FB_ACTIVATE_NOW;
    if (HOST_Ioctl(d.s32Fd, FBIOPUT_VSCREENINFO, &stVar) < 0) {
        MAIN_Log_Printf("[%s]: Put variable screen info failed!\n");
        return -1;
    }
    fb_fix_screeninfo stFix{};
    if (HOST_Ioctl(d.s32Fd, FBIOGET_FSCREENINFO, &stFix) < 0) {
        MAIN_Log_Printf("[%s]: Get fix screen info failed!\n");
        return -1;
    }
    d.u32Width = stVar.xres;
    d.u32Height = stVar.yres;
    d.u32MemLen = stFix.smem_len;
    void* p = mmap(nullptr, d.u32MemLen, PROT_READ | PROT_WRITE, MAP_SHARED, d.s32Fd, 0);
    MAIN_Log_Printf("[%s]: [%s]mmap %p,len=%d\n", "HI_FB_Start", p, static_cast<int>(d.u32MemLen));
    if (p == MAP_FAILED) {
        MAIN_Log_Printf("[%s]: mmap framebuffer failed!\n");
        d.pMapAddr = nullptr;
        return -1;
    }
    d.pMapAddr = static_cast<uint16_t*>(p);
    return 0;
}

void clear(FbDev_S& d)
{
    memset(d.pMapAddr, 0, d.u32MemLen);
}

// Writes one pixel where it lies on the visible screen inside the mapping.
void put_pixel(const FbDev_S& d, int64_t x, int64_t y, uint16_t u16Color)
{
    if (x < 0 || y < 0 || x >= d.u32Width || y >= d.u32Height)
        return;
    uint64_t idx = static_cast<uint64_t>(y) * d.u32Width + static_cast<uint64_t>(x);
    if ((idx + 1) * sizeof(uint16_t) > d.u32MemLen)
        return;
    d.pMapAddr[idx] = u16Color;
}

void fill_background(const FbDev_S& d, const OsdTextBlock_S& b)
{
    // Compared as unsigned values: a negative corner fills nothing.
    uint32_t x0 = static_cast<uint32_t>(b.s32X0);
    uint32_t y0 = static_cast<uint32_t>(b.s32Y0);
    uint32_t x1 = static_cast<uint32_t>(b.s32X1);
    uint32_t y1 = static_cast<uint32_t>(b.s32Y1);
    if (b.s32X0 < 0 || b.s32Y0 < 0 || x0 >= x1 || y0 >= y1)
        return;
    for (uint32_t y = y0; y < y1 && y < d.u32Height; ++y)
        for (uint32_t x = x0; x < x1 && x < d.u32Width; ++x)
            put_pixel(d, x, y, b.u16BgColor);
}

void draw_text(const FbDev_S& d, const OsdTextBlock_S& b, FILE* pFont)
{
    const int64_t k = b.s32FontSize == 64 ? 4 : b.s32FontSize == 32 ? 2 : 1;
    for (int32_t i = 0; i < b.s32LineNum && b.pstLines != nullptr; ++i) {
        const OsdTextLine_S& line = b.pstLines[i];
        int32_t s32Len = line.s32Len < 0 ? 0 : line.s32Len > 128 ? 128 : line.s32Len;
        for (int32_t j = 0; j < s32Len; ++j) {
            uint8_t au8Glyph[FB_FONT_GLYPH_BYTES];
            long offset = static_cast<long>(FB_FONT_GLYPH_BYTES) * static_cast<uint8_t>(line.szText[j]);
            if (fseek(pFont, offset, SEEK_SET) != 0 || fread(au8Glyph, 1, sizeof au8Glyph, pFont) != sizeof au8Glyph)
                continue;
            int64_t cx = b.s32X0 + 8 * k + 8 * k * j;
            int64_t cy = b.s32Y0 + 8 * k + 16 * k * i;
            for (int r = 0; r < 16; ++r)
                for (int c = 0; c < 8; ++c) {
                    if (!(au8Glyph[r] & (0x80 >> c)))
                        continue;
                    for (int64_t dy = 0; dy < k; ++dy)
                        for (int64_t dx = 0; dx < k; ++dx)
                            put_pixel(d, cx + k * c + dx, cy + k * r + dy, b.u16TextColor);
                }
        }
    }
}

} // namespace

int HI_FB_Open(int32_t s32FbDev)
{
    if (s32FbDev == 1) {
        MAIN_Log_Printf("[%s]: prar err!\n");
        return -1;
    }
    if (s32FbDev != 0) {
        MAIN_Log_Printf("[%s]: s32FbDev(%d) prar err!\n", s32FbDev);
        return -1;
    }
    FbDev_S& d = g_astFbDev[0];
    if (is_open(d))
        return 0;
    int fd = HOST_Open(kFbPath, O_RDWR);
    if (fd < 0) {
        MAIN_Log_Printf("[%s]: open %s failed!\n", kFbPath);
        return -1;
    }
    d.s32Fd = fd;
    d.bOpen = 1;
    d.bReopen = 0;
    return 0;
}

int HI_FB_Start(int32_t s32FbDev, uint32_t u32Width, uint32_t u32Height)
{
    FbDev_S* d = record_of(s32FbDev, "HI_FB_Start");
    if (d == nullptr || (!is_open(*d) && d->bReopen && HI_FB_Open(s32FbDev) != 0))
        return -1;
    if (open_record(s32FbDev, "HI_FB_Start") == nullptr || show(*d, 0) != 0)
        return -1;
    // A start without a stop before it must not leave the old mapping behind.
    unmap(*d);
    d->bStart = 0;
    if (set_up(*d, u32Width, u32Height) != 0)
        return start_failed(*d);
    clear(*d);
    d->bStart = 1;
    return 0;
}

int HI_FB_Stop(int32_t s32FbDev)
{
    FbDev_S* d = record_of(s32FbDev, "HI_FB_Stop");
    if (d == nullptr)
        return -1;
    if (!is_open(*d))
        return 0;
    if (d->pMapAddr != nullptr) {
        MAIN_Log_Printf("[%s]: [%s]munmap %p\n", "HI_FB_Stop", static_cast<void*>(d->pMapAddr));
        unmap(*d);
    }
    if (show(*d, 0) != 0)
        return -1;
    d->bStart = 0;
    return 0;
}

int HI_FB_Show(int32_t s32FbDev)
{
    FbDev_S* d = open_record(s32FbDev, "HI_FB_Show");
    if (d == nullptr || show(*d, 1) != 0)
        return -1;
    // Pixels with the alpha bit clear vanish; the others are half seen.
    return set_alpha(*d, 1, 127);
}

int HI_FB_Hide(int32_t s32FbDev)
{
    FbDev_S* d = started_record(s32FbDev, "HI_FB_Hide");
    if (d == nullptr || show(*d, 0) != 0 || set_alpha(*d, 0, 255) != 0)
        return -1;
    clear(*d);
    return 0;
}

int HI_FB_SetTitle(int32_t s32FbDev, const OsdTextBlock_S* pstBlock)
{
    FbDev_S* d = started_record(s32FbDev, "HI_FB_SetTitle");
    if (d == nullptr)
        return -1;
    if (pstBlock == nullptr) {
        MAIN_Log_Printf("[%s]: s32FbDev(%d) no text block!\n", s32FbDev);
        return -1;
    }
    HOST_FILE_PTR font(HOST_FOpen(HOST_WorkPath(FB_FONT_FILE).c_str(), "rb"));
    if (font == nullptr) {
        MAIN_Log_Printf("[%s]: Can't Open ASC32\n");
        return -1;
    }
    fill_background(*d, *pstBlock);
    draw_text(*d, *pstBlock, font.get());
    return 0;
}

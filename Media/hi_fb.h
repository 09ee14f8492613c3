// The framebuffer text layer: the graphics layer "/dev/fb0" over the video as
// a 16-bit ARGB1555 screen, shown and hidden with per-pixel alpha, cleared,
// and rectangles of text drawn with the 8 x 16 bitmap font "ASC16.hzk" (in
// the program's working directory) at three sizes.
//
// Only the on-screen display thread calls these; they take no lock. Every
// function takes a framebuffer index (only 0 is used; the table has two
// records) and returns 0, or -1 after a log line.
//
// Pixels are 16-bit words: bit 15 alpha (1 opaque), then 5 bits each of red,
// green and blue; pixel (x, y) is word y * width + x of the mapped memory.
// Every pixel the layer writes lies inside the visible screen and the mapped
// memory: what would fall outside is not drawn.
#pragma once

#include <cstdint>

struct FbDev_S {
    int32_t bOpen;
    int32_t s32Fd; // below 1: not open
    int32_t bStart;
    uint32_t u32Width; // also the row stride
    uint32_t u32Height;
    uint32_t u32MemLen;
    uint16_t* pMapAddr;
    int32_t bReopen; // a failed start closed the device: the next start opens it again
};

extern FbDev_S g_astFbDev[2];

struct OsdTextLine_S {
    int32_t s32Len; // characters of szText to draw (at most 128)
    char szText[128];
};

struct OsdTextBlock_S {
    int32_t s32X0; // background fill from (x0, y0) to (x1, y1), exclusive; text origin
    int32_t s32Y0;
    int32_t s32X1;
    int32_t s32Y1;
    uint16_t u16TextColor;
    uint16_t u16BgColor;
    int32_t s32FontSize; // 64: 32 x 64 letters, 32: 16 x 32, else 8 x 16
    int32_t s32LineNum;
    const OsdTextLine_S* pstLines;
};

// The font file's relative name.
constexpr const char FB_FONT_FILE[] = "ASC16.hzk";
constexpr uint32_t FB_FONT_GLYPH_BYTES = 16;

int HI_FB_Open(int32_t s32FbDev);
// Sets the layer up at width x height (a virtual screen twice as high), maps
// and clears it; the layer is hidden afterwards.
int HI_FB_Start(int32_t s32FbDev, uint32_t u32Width, uint32_t u32Height);
// Unmaps and hides; 0 also when the record is not open.
int HI_FB_Stop(int32_t s32FbDev);
int HI_FB_Show(int32_t s32FbDev);
// Hides, switches alpha off and clears.
int HI_FB_Hide(int32_t s32FbDev);
int HI_FB_SetTitle(int32_t s32FbDev, const OsdTextBlock_S* pstBlock);

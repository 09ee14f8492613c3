// The video-wall crop (see MAIN_VideoWall_Crop in stream.h): a pure function
// of the wall block, the rotation and the picture sizes; it only logs.
//
// The first tile of a row or column starts at the picture's edge, the last
// one ends at it, and the tiles between are centred in their share; each tile
// shows view/outer of its share. Nine columns are 112 thousandths wide (nine
// steps of 111 would leave the right edge uncovered). The arithmetic is the
// box's integer arithmetic, in 64 bits, on values checked to lie in range, so
// that no division has a zero below it.
#include "config/config_attr.h"
#include "core/main_log.h"
#include "stream/stream.h"

#include "Media/hi_media.h"

namespace {

constexpr int64_t kWallMax = 9;
constexpr int64_t kWhole = 1000;

struct Tile {
    int64_t s64Pos; // 1-based, after the rotation
    int64_t s64Count;
    int64_t s64View;
    int64_t s64Outer;
};

// Offset and size of a tile along one axis, in thousandths.
void share(const Tile& t, bool bNineWide, int64_t* ps64Off, int64_t* ps64Size)
{
    int64_t s64Step = kWhole / t.s64Count;
    int64_t s64Bezel = t.s64Outer - t.s64View;
    if (t.s64Pos == 1) {
        *ps64Off = 0;
    } else {
        int64_t s64Before = t.s64Pos == t.s64Count ? s64Bezel : s64Bezel / 2;
        *ps64Off = s64Step * (t.s64Pos - 1) + s64Step * s64Before / t.s64Outer;
    }
    *ps64Size = bNineWide ? 112 - 111 * s64Bezel / t.s64Outer : s64Step - s64Step * s64Bezel / t.s64Outer;
}

// A crop scaled up more than sixteen times to the output grows to at least
// 64 pixels, or a sixteenth of the output.
bool raise_to_least(int64_t* ps64Size, uint32_t u32Src, uint32_t u32Out)
{
    int64_t s64Src = u32Src;
    int64_t s64Out = u32Out;
    if (s64Src <= 0 || 16 * (s64Src * *ps64Size / kWhole) >= s64Out)
        return false;
    int64_t s64Least = s64Out + 15 < 1040 ? 64000 : ((s64Out + 15) / 16) * kWhole;
    *ps64Size = (s64Src - 1 + s64Least) / s64Src;
    return true;
}

bool in_range(int64_t v, int64_t lo, int64_t hi)
{
    return v >= lo && v <= hi;
}

} // namespace

int MAIN_VideoWall_Crop(const MAIN_VIDEOWALL_S* pstWall, int32_t s32Rotate, const MEDIA_SIZE_S* pstSrc,
                        const MEDIA_SIZE_S* pstOut, MEDIA_VPSS_CROP_S* pstCrop)
{
    *pstCrop = MEDIA_VPSS_CROP_S{0, 0, 0, 0, 0};
    const MAIN_VIDEOWALL_S& v = *pstWall;
    int64_t Nr = v.row;
    int64_t Nc = v.column;
    int64_t w = v.viewwidth;
    int64_t W = v.outerwidth;
    int64_t h = v.viewheight;
    int64_t H = v.outerheight;
    if (!in_range(Nr, 1, kWallMax) || !in_range(Nc, 1, kWallMax) || !in_range(v.x, 1, Nc) || !in_range(v.y, 1, Nr) ||
        W <= 0 || H <= 0 || !in_range(w, 0, W) || !in_range(h, 0, H)) {
        MAIN_Log_Limited("[%s]: %s: wall %dx%d tile %d,%d view %dx%d outer %dx%d out of range: no crop\n", __func__,
                         v.row, v.column, v.x, v.y, v.viewwidth, v.viewheight, v.outerwidth, v.outerheight);
        return -1;
    }
    if (W > 4 * w)
        w = W / 4;
    if (H > 4 * h)
        h = H / 4;

    int64_t x = v.x;
    int64_t y = v.y;
    switch (s32Rotate) {
    case 1:
        x = Nr + 1 - v.y;
        y = v.x;
        break;
    case 2:
        x = Nc + 1 - v.x;
        y = Nr + 1 - v.y;
        break;
    case 3:
        x = v.y;
        y = Nr + 1 - v.x;
        break;
    default:
        break;
    }
    MAIN_Log_Printf("[%s]: %s: rotate mode %d pstVw->u32X %d pstVw->u32Y %d u32X %d u32Y %d\n", __func__, s32Rotate,
                    v.x, v.y, static_cast<int>(x), static_cast<int>(y));
    // A turned tile of a wall that is not square can fall off it.
    if (!in_range(x, 1, Nc) || !in_range(y, 1, Nr)) {
        MAIN_Log_Limited("[%s]: %s: turned tile %d,%d off the wall: no crop\n", __func__, static_cast<int>(x),
                         static_cast<int>(y));
        return -1;
    }
    int64_t s64X = 0;
    int64_t s64W = 0;
    int64_t s64Y = 0;
    int64_t s64H = 0;
    share(Tile{x, Nc, w, W}, Nc == kWallMax, &s64X, &s64W);
    share(Tile{y, Nr, h, H}, false, &s64Y, &s64H);
    MAIN_Log_Printf("[%s]: %s: u32Row %d u32Column %d viewwidth %d outerwidth %d viewheight %d outerheight %d cropx %d "
                    "cropwidth %d cropy %d cropheight %d\n",
                    __func__, v.row, v.column, static_cast<int>(w), v.outerwidth, static_cast<int>(h), v.outerheight,
                    static_cast<int>(s64X), static_cast<int>(s64W), static_cast<int>(s64Y), static_cast<int>(s64H));
    MAIN_Log_Printf("[%s]: crop x y widht height %d %d %d %d\n", static_cast<int>(s64X), static_cast<int>(s64Y),
                    static_cast<int>(s64W), static_cast<int>(s64H));
    if (pstSrc != nullptr) {
        bool bRaised = raise_to_least(&s64W, pstSrc->u32Width, pstOut->u32Width);
        bRaised = raise_to_least(&s64H, pstSrc->u32Height, pstOut->u32Height) || bRaised;
        if (bRaised)
            MAIN_Log_Printf("[%s]: reset to minest crop x y widht height %d %d %d %d\n", static_cast<int>(s64X),
                            static_cast<int>(s64Y), static_cast<int>(s64W), static_cast<int>(s64H));
    }
    *pstCrop = MEDIA_VPSS_CROP_S{1, static_cast<int32_t>(s64X), static_cast<int32_t>(s64Y),
                                 static_cast<uint32_t>(s64W), static_cast<uint32_t>(s64H)};
    return 0;
}

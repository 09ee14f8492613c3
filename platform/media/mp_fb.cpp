// Graphics layer stand-in: the screen memory of "/dev/fb0" and its requests
// (see host_board.h).
//
// The screen memory is an anonymous memory file of HOST_FB_MEM_LEN bytes,
// made on the first open and kept for the life of the process; every
// descriptor handed out refers to it, so the system's shared mapping and the
// stand-in's own one see the same pixels. The layer's settings are guarded by
// one mutex. The pixels are written by the system through its mapping (on
// the on-screen display thread) and read here when a show or hide request of
// that thread writes the picture file (row by row, in place), or when a test
// grabs them.
#include "platform/host_root.h"
#include "platform/media/host_board.h"
#include "platform/media/mp_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Layer {
    int memFd = -1;
    uint16_t* pMem = nullptr; // the stand-in's own mapping of the whole memory
    fb_var_screeninfo stVar{};
    int bShown = 0;
    FB_LAYER_ALPHA_S stAlpha{0, 0, 0, 255, 255, 0};
    FB_LAYER_POINT_S stOrigin{0, 0};
    uint32_t u32PngWrites = 0;
};

std::mutex s_mutex;
Layer& s_layer = *new Layer; // kept: a mapping of it may outlive static destruction

void set_argb1555(fb_var_screeninfo* v)
{
    v->bits_per_pixel = 16;
    v->transp = fb_bitfield{15, 1, 0};
    v->red = fb_bitfield{10, 5, 0};
    v->green = fb_bitfield{5, 5, 0};
    v->blue = fb_bitfield{0, 5, 0};
}

bool same_field(const fb_bitfield& a, const fb_bitfield& b)
{
    return a.offset == b.offset && a.length == b.length && a.msb_right == b.msb_right;
}

// The memory file and its mapping; the caller holds s_mutex.
bool ensure_memory_locked()
{
    if (s_layer.memFd >= 0)
        return true;
    int fd = memfd_create("fb0", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    void* p = MAP_FAILED;
    if (ftruncate(fd, HOST_FB_MEM_LEN) == 0)
        p = mmap(nullptr, HOST_FB_MEM_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return false;
    }
    s_layer.memFd = fd;
    s_layer.pMem = static_cast<uint16_t*>(p);
    fb_var_screeninfo& v = s_layer.stVar;
    v.xres = v.xres_virtual = 1920;
    v.yres = 1080;
    v.yres_virtual = 2160;
    set_argb1555(&v);
    return true;
}

bool valid_var(const fb_var_screeninfo& v)
{
    fb_var_screeninfo want{};
    set_argb1555(&want);
    uint64_t bytes = uint64_t{v.xres_virtual} * v.yres_virtual * 2;
    return v.bits_per_pixel == 16 && same_field(v.transp, want.transp) && same_field(v.red, want.red) &&
           same_field(v.green, want.green) && same_field(v.blue, want.blue) && v.xres > 0 && v.yres > 0 &&
           v.xres_virtual >= v.xres && v.yres_virtual >= v.yres && bytes <= HOST_FB_MEM_LEN;
}

// The part of the memory the layer shows: its size, and its rows read in
// place; the caller holds s_mutex while it uses them.
struct Visible {
    uint32_t w = 0;
    uint32_t h = 0;
    const uint16_t* row(uint32_t y) const
    {
        const fb_var_screeninfo& v = s_layer.stVar;
        return s_layer.pMem +
               static_cast<size_t>(static_cast<uint32_t>(s_layer.stOrigin.s32YPos) + y) * v.xres_virtual +
               static_cast<uint32_t>(s_layer.stOrigin.s32XPos);
    }
};

Visible visible_locked()
{
    const fb_var_screeninfo& v = s_layer.stVar;
    uint32_t x0 = static_cast<uint32_t>(s_layer.stOrigin.s32XPos);
    uint32_t y0 = static_cast<uint32_t>(s_layer.stOrigin.s32YPos);
    Visible vis;
    if (s_layer.pMem == nullptr)
        return vis;
    vis.w = x0 < v.xres_virtual ? std::min(v.xres, v.xres_virtual - x0) : 0;
    vis.h = y0 < v.yres_virtual ? std::min(v.yres, v.yres_virtual - y0) : 0;
    return vis;
}

// A copy of the visible pixels; the caller holds s_mutex.
std::vector<uint16_t> grab_locked(uint32_t* pu32W, uint32_t* pu32H)
{
    const Visible vis = visible_locked();
    std::vector<uint16_t> px(static_cast<size_t>(vis.w) * vis.h);
    for (uint32_t y = 0; y < vis.h; ++y)
        memcpy(&px[static_cast<size_t>(y) * vis.w], vis.row(y), vis.w * sizeof(uint16_t));
    *pu32W = vis.w;
    *pu32H = vis.h;
    return px;
}

uint8_t widen5(uint32_t v)
{
    return static_cast<uint8_t>((v << 3) | (v >> 2));
}

// How opaque a pixel of the layer appears; the caller holds s_mutex.
uint8_t alpha_of_locked(uint16_t p)
{
    const FB_LAYER_ALPHA_S& a = s_layer.stAlpha;
    return !s_layer.bShown ? 0 : !a.bAlphaEnable ? 255 : (p & 0x8000) ? a.u8Alpha1 : a.u8Alpha0;
}

// The layer as it appears over the video into a PNG file, read row by row
// from the memory; the caller holds s_mutex. 0 or -1.
int write_png_locked(const std::string& boxPath)
{
    const Visible vis = visible_locked();
    return mp::write_png(boxPath, vis.w, vis.h, 4, [&](uint32_t y, uint8_t* pu8Row) {
        const uint16_t* src = vis.row(y);
        for (uint32_t x = 0; x < vis.w; ++x) {
            const uint16_t p = src[x];
            pu8Row[x * 4] = widen5((p >> 10) & 31u);
            pu8Row[x * 4 + 1] = widen5((p >> 5) & 31u);
            pu8Row[x * 4 + 2] = widen5(p & 31u);
            pu8Row[x * 4 + 3] = alpha_of_locked(p);
        }
    });
}

void write_picture_locked()
{
    if (write_png_locked("/.host/fb0.png") == 0)
        ++s_layer.u32PngWrites;
}

int fail(int err)
{
    errno = err;
    return -1;
}

int layer_request_locked(unsigned long request, void* arg)
{
    switch (request) {
    case FBIOGET_VSCREENINFO:
        memcpy(arg, &s_layer.stVar, sizeof s_layer.stVar);
        return 0;
    case FBIOPUT_VSCREENINFO: {
        fb_var_screeninfo v{};
        memcpy(&v, arg, sizeof v);
        if (!valid_var(v))
            return fail(EINVAL);
        s_layer.stVar = v;
        return 0;
    }
    case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo f{};
        snprintf(f.id, sizeof f.id, "%s", "osd layer 0");
        f.smem_start = 0x40000000;
        f.smem_len = HOST_FB_MEM_LEN;
        f.type = FB_TYPE_PACKED_PIXELS;
        f.visual = FB_VISUAL_TRUECOLOR;
        f.line_length = s_layer.stVar.xres_virtual * 2;
        memcpy(arg, &f, sizeof f);
        return 0;
    }
    case FB_LAYER_PUT_SHOW: {
        uint32_t show = 0;
        memcpy(&show, arg, sizeof show);
        s_layer.bShown = show != 0;
        write_picture_locked();
        return 0;
    }
    case FB_LAYER_PUT_ORIGIN: {
        FB_LAYER_POINT_S pt{};
        memcpy(&pt, arg, sizeof pt);
        if (pt.s32XPos < 0 || pt.s32YPos < 0)
            return fail(EINVAL);
        s_layer.stOrigin = pt;
        return 0;
    }
    case FB_LAYER_GET_ALPHA:
        memcpy(arg, &s_layer.stAlpha, sizeof s_layer.stAlpha);
        return 0;
    case FB_LAYER_PUT_ALPHA:
        memcpy(&s_layer.stAlpha, arg, sizeof s_layer.stAlpha);
        return 0;
    default:
        return fail(ENOTTY);
    }
}

const char* request_name(unsigned long request)
{
    switch (request) {
    case FBIOGET_VSCREENINFO:
        return "FBIOGET_VSCREENINFO";
    case FBIOPUT_VSCREENINFO:
        return "FBIOPUT_VSCREENINFO";
    case FBIOGET_FSCREENINFO:
        return "FBIOGET_FSCREENINFO";
    case FB_LAYER_PUT_SHOW:
        return "FB_LAYER_PUT_SHOW";
    case FB_LAYER_PUT_ORIGIN:
        return "FB_LAYER_PUT_ORIGIN";
    case FB_LAYER_GET_ALPHA:
        return "FB_LAYER_GET_ALPHA";
    case FB_LAYER_PUT_ALPHA:
        return "FB_LAYER_PUT_ALPHA";
    default:
        return "";
    }
}

} // namespace

namespace mp {

void fb_blend_over(uint8_t* pu8Rgb, uint32_t u32Width, uint32_t u32Height)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_layer.memFd < 0 || !s_layer.bShown)
        return;
    const Visible vis = visible_locked();
    // The layer's top left lies on the screen's; what overhangs is not seen.
    for (uint32_t y = 0; y < std::min(vis.h, u32Height); ++y) {
        const uint16_t* row = vis.row(y);
        for (uint32_t x = 0; x < std::min(vis.w, u32Width); ++x) {
            uint16_t p = row[x];
            uint32_t a = alpha_of_locked(p);
            if (a == 0)
                continue;
            uint8_t* out = pu8Rgb + (static_cast<size_t>(y) * u32Width + x) * 3;
            const uint8_t layer[3] = {widen5((p >> 10) & 31u), widen5((p >> 5) & 31u), widen5(p & 31u)};
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<uint8_t>((layer[c] * a + out[c] * (255 - a) + 127) / 255);
        }
    }
}

} // namespace mp

int HOST_FbOpen(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!ensure_memory_locked())
        return -1;
    return fcntl(s_layer.memFd, F_DUPFD_CLOEXEC, 0);
}

int HOST_FbIoctl(unsigned long request, void* arg)
{
    if (arg == nullptr)
        return fail(EFAULT);
    if (mp::fault(request_name(request)) != 0)
        return fail(EIO);
    int s32Ret = 0;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (!ensure_memory_locked())
            return fail(ENOMEM);
        s32Ret = layer_request_locked(request, arg);
    }
    if (s32Ret == 0 && request == FB_LAYER_PUT_SHOW)
        mp::vo_overlay_changed(0);
    return s32Ret;
}

HOST_FB_STATE_S HOST_FbState(void)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    ensure_memory_locked();
    return HOST_FB_STATE_S{s_layer.stVar, s_layer.bShown, s_layer.stAlpha, s_layer.stOrigin, s_layer.u32PngWrites};
}

std::vector<uint16_t> HOST_FbGrab(uint32_t* pu32Width, uint32_t* pu32Height)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    ensure_memory_locked();
    return grab_locked(pu32Width, pu32Height);
}

int HOST_FbSavePng(const std::string& boxPath)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    if (!ensure_memory_locked())
        return -1;
    return write_png_locked(boxPath);
}

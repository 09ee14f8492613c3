// Host side of the graphics layer, the media memory and the cipher unit
// stand-ins; the host layer's device code (platform/host_avdev.h) hands their
// descriptors' requests here, tests read their state back.
//
// Graphics layer ("/dev/fb0"): a surface of HOST_FB_MEM_LEN bytes of memory
// (the layer's reserved screen memory), 16-bit ARGB1555 pixels, a virtual
// screen of any size that fits. A descriptor of the device is one of the
// surface, so mmap() of it maps the screen memory. The layer starts hidden at
// 1920 x 1080. On every show or hide request the layer as it appears over the
// video is written to "$RX_ROOT/.host/fb0.png" (RGBA: the visible part from
// the origin, each pixel's alpha as the alpha settings blend it, all
// transparent while hidden), and the screen of video output device 0, which
// the layer lies over, is composed again ("screen.png", host_media.h). Each request can be made
// to fail once or more with HOST_Media_FailCall and the names
// "FBIOGET_VSCREENINFO", "FBIOPUT_VSCREENINFO", "FBIOGET_FSCREENINFO",
// "FB_LAYER_PUT_SHOW", "FB_LAYER_PUT_ORIGIN", "FB_LAYER_GET_ALPHA" and
// "FB_LAYER_PUT_ALPHA" (the request then fails with EIO).
#pragma once

#include "platform/media/fb_layer.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t HOST_FB_MEM_LEN = 16u << 20;

// A new descriptor of the surface; -1 with errno.
int HOST_FbOpen(void);
int HOST_FbIoctl(unsigned long request, void* arg);

struct HOST_FB_STATE_S {
    fb_var_screeninfo stVar;
    int bShown;
    FB_LAYER_ALPHA_S stAlpha;
    FB_LAYER_POINT_S stOrigin;
    uint32_t u32PngWrites;
};
HOST_FB_STATE_S HOST_FbState(void);

// The visible pixels (xres x yres from the origin), row by row.
std::vector<uint16_t> HOST_FbGrab(uint32_t* pu32Width, uint32_t* pu32Height);
// The layer as it appears (as fb0.png) into a PNG file at a box path. 0 or -1.
int HOST_FbSavePng(const std::string& boxPath);

// Media memory ("/dev/mmz_userdev").
int HOST_MmzIoctl(unsigned long request, void* arg);
// Blocks allocated and not freed.
uint32_t HOST_MmzBlocks(void);
// Cipher handles created and not destroyed, and the unit's open count.
uint32_t HOST_CipherHandles(void);
int32_t HOST_CipherOpens(void);

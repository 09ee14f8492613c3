// The graphics layer driver on "/dev/fb0": the Linux framebuffer requests
// (FBIOGET_VSCREENINFO, FBIOPUT_VSCREENINFO, FBIOGET_FSCREENINFO) and the
// layer's own requests below. On a PC the host layer carries them out
// (platform/host_avdev.h, platform/media/host_board.h).
#pragma once

#include <cstdint>
#include <linux/fb.h>

// Shows (1) or hides (0) the layer: a 4-byte boolean.
constexpr unsigned long FB_LAYER_PUT_SHOW = 0x40044665;
// The point of the virtual screen shown at the top left of the display.
constexpr unsigned long FB_LAYER_PUT_ORIGIN = 0x4008465F;
constexpr unsigned long FB_LAYER_GET_ALPHA = 0x800C465C;
constexpr unsigned long FB_LAYER_PUT_ALPHA = 0x400C465D;

struct FB_LAYER_POINT_S {
    int32_t s32XPos;
    int32_t s32YPos;
};
static_assert(sizeof(FB_LAYER_POINT_S) == 8, "the origin request carries 8 bytes");

// With per-pixel alpha on, a pixel whose alpha bit is 0 is blended with
// alpha 0 and one whose bit is 1 with alpha 1 (of 255).
struct FB_LAYER_ALPHA_S {
    uint32_t bAlphaEnable;
    uint32_t bAlphaChannel;
    uint8_t u8Alpha0;
    uint8_t u8Alpha1;
    uint8_t u8GlobalAlpha;
    uint8_t u8Reserved;
};
static_assert(sizeof(FB_LAYER_ALPHA_S) == 12, "the alpha requests carry 12 bytes");

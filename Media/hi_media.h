// The media layer over the platform's video decoder and video output, as far
// as the control side uses it.
#pragma once

#include <cstdint>

// Picture colour settings as the configuration holds them.
struct MEDIA_VIDEO_CSC_S {
    uint32_t u32Luma;
    uint32_t u32Contrast;
    uint32_t u32Hue;
    uint32_t u32Saturation;
};

// Stops the channel's reception, resets it and starts reception again.
int HI_Media_Vdec_Reset(int32_t s32Chn);
// Drops every picture buffered in the output channel.
int HI_Media_Vo_ClearChn(int32_t s32VoDev, int32_t s32VoChn);
// Applies the four colour values to the HDMI output's picture (the record's
// luma is rewritten on the way); 0 or -1.
int HI_Media_Vo_SetVideoCSC(int32_t s32VoDev, int32_t s32VoChn, MEDIA_VIDEO_CSC_S* pstCsc);

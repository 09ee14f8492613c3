// The media layer is not in this build yet: there is never a snapshot, and
// the decoder and output calls of the control side only record themselves in
// "$RX_ROOT/.host/calls.log" (one line per call: name and arguments).
#include "Media/hi_media.h"
#include "Media/jpeg_snap.h"
#include "platform/host_root.h"

#include <string>

int MAIN_Snap_SaveJpeg(VENC_STREAM_S* pstStream)
{
    (void)pstStream;
    return -1;
}

int HI_Media_Vdec_Reset(int32_t s32Chn)
{
    HOST_Record("calls.log", "HI_Media_Vdec_Reset " + std::to_string(s32Chn));
    return 0;
}

int HI_Media_Vo_ClearChn(int32_t s32VoDev, int32_t s32VoChn)
{
    HOST_Record("calls.log", "HI_Media_Vo_ClearChn " + std::to_string(s32VoDev) + " " + std::to_string(s32VoChn));
    return 0;
}

int HI_Media_Vo_SetVideoCSC(int32_t s32VoDev, int32_t s32VoChn, MEDIA_VIDEO_CSC_S* pstCsc)
{
    HOST_Record("calls.log", "HI_Media_Vo_SetVideoCSC " + std::to_string(s32VoDev) + " " + std::to_string(s32VoChn) +
                                 " " + std::to_string(static_cast<int32_t>(pstCsc->u32Luma)) + " " +
                                 std::to_string(static_cast<int32_t>(pstCsc->u32Contrast)) + " " +
                                 std::to_string(static_cast<int32_t>(pstCsc->u32Hue)) + " " +
                                 std::to_string(static_cast<int32_t>(pstCsc->u32Saturation)));
    return 0;
}

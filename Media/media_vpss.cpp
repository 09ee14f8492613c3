// Media layer: the video processing groups (see hi_media.h): the display
// group, whose channel scales to the output it feeds, and the 240 x 240
// snapshot group; and the crop that shows a video-wall tile. Runs on the
// caller's thread; no state of its own.
#include "Media/media_mpi.h"
#include "core/main_log.h"

namespace {

// Sets up and tears down video processing groups through the HI_MPI_VPSS calls. A group is created
// and started, then each channel from 0 up to the count gets its attributes and mode set and is
// enabled. Teardown runs the same steps backwards: channels are disabled, then the group is
// stopped and destroyed. The display and snapshot starts share one routine and differ only in
// channel mode and output size, with kSnapSize giving the snapshot width and height. The crop and
// pre-scale calls adjust a running group, and most wrappers log an MPI error and return -1.
constexpr uint32_t kSnapSize = 240;

// Creates and starts the group and enables its channels with the display
// settings (mode 0, the group's size) or the snapshot settings (mode 1, 240).
int start_group(int32_t s32Grp, uint32_t u32ChnCnt, const MEDIA_VPSS_ATTR_S* pstAttr, bool bSnap)
{
    MPI_VPSS_GRP_ATTR_S stGrp{};
    stGrp.u32MaxW = pstAttr->u32MaxW;
    stGrp.u32MaxH = pstAttr->u32MaxH;
    // A bYuv422 of 0 picks semi-planar 4:2:0 and any other value picks 4:2:2; the channels below
    // reuse the same format.
    stGrp.enPixFmt = pstAttr->bYuv422 == 0 ? MPI_PIXEL_YUV_SP_420 : MPI_PIXEL_YUV_SP_422;
    if (Media_Vpss_CreateGrp(s32Grp, &stGrp) != 0) {
        MAIN_Log_Printf("[%s]: Media_Vpss_CreateGrp failed with %#x\n", static_cast<unsigned>(-1));
        return -1;
    }
    // Channels are numbered 0 to u32ChnCnt - 1. A failure returns at once, leaving the group
    // started and the earlier channels enabled.
    for (uint32_t i = 0; i < u32ChnCnt; ++i) {
        int32_t s32Chn = static_cast<int32_t>(i);
        MPI_VPSS_CHN_ATTR_S stChnAttr{};
        // Starting from the channel's current attributes and mode keeps every field not set below
        // at the value the MPI reports.
        int32_t s32Ret = HI_MPI_VPSS_GetChnAttr(s32Grp, s32Chn, &stChnAttr);
        // A read failure returns the MPI code itself, while an enable failure below returns -1.
        if (s32Ret != 0)
            return s32Ret;
        stChnAttr.au32Words[0] = stChnAttr.au32Words[1] = stChnAttr.au32Words[2] = 0;
        MPI_VPSS_CHN_MODE_S stMode{};
        s32Ret = HI_MPI_VPSS_GetChnMode(s32Grp, s32Chn, &stMode);
        if (s32Ret != 0)
            return s32Ret;
        stMode.enChnMode = bSnap ? MPI_VPSS_CHN_MODE_USER : MPI_VPSS_CHN_MODE_AUTO;
        stMode.u32Width = bSnap ? kSnapSize : stGrp.u32MaxW;
        stMode.u32Height = bSnap ? kSnapSize : stGrp.u32MaxH;
        stMode.u32Word3 = 0;
        stMode.enPixelFormat = stGrp.enPixFmt;
        stMode.u32Word13 = 0;
        if (Media_Vpss_EnableChn(s32Grp, s32Chn, &stChnAttr, &stMode) != 0) {
            MAIN_Log_Printf("[%s]: Media_Vpss_EnableChn failed with %#x\n", static_cast<unsigned>(-1));
            return -1;
        }
    }
    return 0;
}

int set_prescale(int32_t s32Grp, uint32_t bPreScale, uint32_t u32Width, uint32_t u32Height)
{
    const MPI_VPSS_PRESCALE_S stPre{bPreScale, u32Width, u32Height};
    if (Media_LogFailed("HI_MPI_VPSS_SetPreScale", HI_MPI_VPSS_SetPreScale(s32Grp, &stPre)) != 0)
        return -1;
    return 0;
}

} // namespace

int Media_Vpss_CreateGrp(int32_t s32Grp, const MPI_VPSS_GRP_ATTR_S* pstAttr)
{
    if (Media_LogFailed("HI_MPI_VPSS_CreateGrp", HI_MPI_VPSS_CreateGrp(s32Grp, pstAttr)) != 0)
        return -1;
    // A start failure returns -1 without destroying the group just created.
    int32_t s32Ret = HI_MPI_VPSS_StartGrp(s32Grp);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VPSS_StartGrp failed with %#x\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int Media_Vpss_EnableChn(int32_t s32Grp, int32_t s32Chn, const MPI_VPSS_CHN_ATTR_S* pstAttr,
                         const MPI_VPSS_CHN_MODE_S* pstMode)
{
    // The order is attributes, then mode, then enable. The first failing step ends the call, and
    // later steps are not tried.
    if (Media_LogFailed("HI_MPI_VPSS_SetChnAttr", HI_MPI_VPSS_SetChnAttr(s32Grp, s32Chn, pstAttr)) != 0)
        return -1;
    if (Media_LogFailed("HI_MPI_VPSS_SetChnMode", HI_MPI_VPSS_SetChnMode(s32Grp, s32Chn, pstMode)) != 0)
        return -1;
    if (Media_LogFailed("HI_MPI_VPSS_EnableChn", HI_MPI_VPSS_EnableChn(s32Grp, s32Chn)) != 0)
        return -1;
    return 0;
}

int HI_Media_Vpss_Start(int32_t s32Grp, uint32_t u32ChnCnt, const MEDIA_VPSS_ATTR_S* pstAttr)
{
    return start_group(s32Grp, u32ChnCnt, pstAttr, false);
}

int HI_Media_Vpss_StartSnap(int32_t s32Grp, uint32_t u32ChnCnt, const MEDIA_VPSS_ATTR_S* pstAttr)
{
    return start_group(s32Grp, u32ChnCnt, pstAttr, true);
}

int Media_Vpss_DisableChn(int32_t s32Grp, int32_t s32Chn)
{
    int32_t s32Ret = HI_MPI_VPSS_DisableChn(s32Grp, s32Chn);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int Media_Vpss_DestroyGrp(int32_t s32Grp)
{
    int32_t s32Ret = HI_MPI_VPSS_StopGrp(s32Grp);
    // The group is destroyed only after it has stopped, and whichever call failed supplies the
    // logged code.
    if (s32Ret == 0)
        s32Ret = HI_MPI_VPSS_DestroyGrp(s32Grp);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int HI_Media_Vpss_Stop(int32_t s32Grp, uint32_t u32ChnCnt)
{
    // Channels are disabled in ascending order before the group is destroyed. The first failure
    // leaves the remaining channels and the group in place.
    for (uint32_t i = 0; i < u32ChnCnt; ++i) {
        if (Media_Vpss_DisableChn(s32Grp, static_cast<int32_t>(i)) != 0) {
            MAIN_Log_Printf("[%s]: Media_Vpss_DisableChn failed with %#x\n", static_cast<unsigned>(-1));
            return -1;
        }
    }
    if (Media_Vpss_DestroyGrp(s32Grp) != 0) {
        MAIN_Log_Printf("[%s]: Media_Vpss_DestroyGrp failed with %#x\n", static_cast<unsigned>(-1));
        return -1;
    }
    return 0;
}

int HI_Media_Vpss_SetCrop(int32_t s32Grp, const MEDIA_VPSS_CROP_S* pstCrop)
{
    MPI_VPSS_CROP_S stCrop{};
    stCrop.bEnable = pstCrop->bEnable;
    stCrop.s32X = pstCrop->s32X;
    stCrop.s32Y = pstCrop->s32Y;
    stCrop.u32Width = pstCrop->u32Width;
    stCrop.u32Height = pstCrop->u32Height;
    int32_t s32Ret = HI_MPI_VPSS_SetGrpCrop(s32Grp, &stCrop);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VPSS_SetGrpCrop failed with %#x\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int HI_Media_Vpss_GetCrop(int32_t s32Grp, MEDIA_VPSS_CROP_S* pstCrop)
{
    MPI_VPSS_CROP_S stCrop{};
    // On failure *pstCrop is left untouched; on success every field is replaced from the MPI
    // record.
    int32_t s32Ret = HI_MPI_VPSS_GetGrpCrop(s32Grp, &stCrop);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VPSS_GetGrpCrop failed with %#x\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    *pstCrop = MEDIA_VPSS_CROP_S{stCrop.bEnable, stCrop.s32X, stCrop.s32Y, stCrop.u32Width, stCrop.u32Height};
    return 0;
}

int Media_Vpss_SetPreScale(int32_t s32Grp, uint32_t u32Width, uint32_t u32Height)
{
    // The two pre-scale entry points differ only in the first member passed: 0 here, and 1 in the
    // Ex form, which takes its size from a MEDIA_SIZE_S.
    return set_prescale(s32Grp, 0, u32Width, u32Height);
}

int Media_Vpss_SetPreScaleEx(int32_t s32Grp, const MEDIA_SIZE_S* pstSize)
{
    return set_prescale(s32Grp, 1, pstSize->u32Width, pstSize->u32Height);
}

int HI_Media_Vpss_ResetGrp(int32_t s32Grp)
{
    // Unlike the other wrappers, this returns the MPI code as it is, without logging it or mapping
    // it to -1.
    return HI_MPI_VPSS_ResetGrp(s32Grp);
}

// Media layer: the video output and its timings (see hi_media.h). Owns the
// system's table of output timings: size, frame rate and HDMI format of every
// interface-sync code, and the one user timing, 2048 x 1536 at 60 Hz, whose
// pixel clock needs a register write.
//
// Threads: the callers' ("StreamProcess", "osdThread", "protocolServer", the
// key and RS-232 threads, the receive thread). Starts and stops of the output
// may come from several of them at once, so each start and each stop runs
// whole under s_VoStartStopMutex; the other operations are single platform
// calls, which the platform serialises.
#include "Media/media_mpi.h"
#include "core/lock_order.h"
#include "core/main_devmem.h"
#include "core/main_log.h"

#include <mutex>

namespace {

// A caller's code 27 is replaced by MPI_VO_SYNC_USER before the start goes on.
constexpr uint32_t kUserTimingAlias = 27; // started as the user timing
// Page and offset of the register that takes kPllUserTiming for the user timing.
constexpr uint32_t kPllPage = 0x12040000;
constexpr uint32_t kPllOffset = 0xC;
// Pixel-clock PLL setting of the user timing: 2200 x 1600 x 60 Hz = 211.2 MHz.
constexpr uint32_t kPllUserTiming = 0x010030D3;

// One row of the timing table, indexed by interface-sync code.
struct Timing {
    uint16_t u16W; // 0: no size
    uint16_t u16H;
    uint8_t u8Rate;
    int8_t s8HdmiFmt; // -1: none
    bool bLogUnknown; // a format lookup logs the code as unknown
};

// Codes 0 to 33; 27 stands for 33, which every start puts in its place.
constexpr Timing kTimings[] = {
    {720, 576, 25, 11, false},   {720, 480, 30, 14, false},   {0, 0, 0, -1, true},         {0, 0, 0, -1, true},
    {1920, 1080, 24, 4, false},  {1920, 1080, 25, 3, false},  {1920, 1080, 30, 2, false},  {1280, 720, 50, 8, false},
    {1280, 720, 60, 7, false},   {1920, 1080, 50, 6, false},  {1920, 1080, 60, 5, false},  {1920, 1080, 50, 1, false},
    {1920, 1080, 60, 0, false},  {720, 576, 50, 9, false},    {720, 480, 60, 10, false},   {640, 480, 60, 19, false},
    {800, 600, 60, 20, false},   {1024, 768, 60, 21, false},  {1280, 1024, 60, 24, false}, {1366, 768, 60, 25, false},
    {1440, 900, 60, 26, false},  {1280, 800, 60, 23, false},  {1680, 1050, 60, 30, false}, {1920, 2160, 30, -1, true},
    {1600, 1200, 60, 29, false}, {1920, 1200, 60, 32, false}, {2560, 1440, 30, -1, false}, {1920, 1536, 60, 48, false},
    {0, 0, 0, -1, true},         {0, 0, 0, -1, true},         {0, 0, 0, -1, true},         {0, 0, 0, -1, true},
    {0, 0, 0, -1, true},         {1920, 1536, 60, 48, false},
};
// The row count must equal MPI_VO_SYNC_END so indexing by any code below it stays inside the
// table; a new code needs a new row.
static_assert(sizeof kTimings / sizeof kTimings[0] == MPI_VO_SYNC_END, "one row per code 0 to 33");

// Codes at or above MPI_VO_SYNC_END give null, which the lookups below treat as unsupported.
const Timing* timing(VO_INTF_SYNC_E enIntfSync)
{
    return enIntfSync < MPI_VO_SYNC_END ? &kTimings[enIntfSync] : nullptr;
}

// The 2048 x 1536 raster of the user timing.
MPI_VO_SYNC_INFO_S user_sync()
{
    // A progressive 2048 x 1536 raster; the start puts it into the public attributes only when the
    // sync code is the user timing.
    MPI_VO_SYNC_INFO_S s{};
    s.bSyncMode = 0;
    s.bProgressive = 1;
    s.u8Field = 0;
    s.u16VAct = 1536;
    s.u16VBack = 60;
    s.u16VFront = 4;
    s.u16HAct = 2048;
    s.u16HBack = 112;
    s.u16HFront = 40;
    s.u16HMid = 0;
    s.u16BotVAct = 1;
    s.u16BotVBack = 1;
    s.u16BotVFront = 1;
    s.u16HSyncWidth = 32;
    s.u16VSyncWidth = 10;
    return s;
}

// The page is mapped by MAIN_DevmemPage; when mapping fails its failure text is logged and -1
// returned with nothing written. word() takes the full address, page base plus offset.
int set_user_pixel_clock()
{
    MAIN_DevmemPage page(kPllPage);
    if (page.result() != MAIN_DEVMEM_OK) {
        MAIN_Log_Printf("[%s]: %s\n", MAIN_Devmem_FailText(page.result()));
        return -1;
    }
    *page.word(kPllPage + kPllOffset) = kPllUserTiming;
    return 0;
}

// Taken for the whole of each start and stop, so the HDMI start, the register write and the layer
// steps of two callers never interleave.
MAIN_RankedMutex s_VoStartStopMutex{MAIN_LockRank::VO_START_STOP, "s_VoStartStopMutex"};

} // namespace

// Null or zero-width rows return -1 and leave the outputs untouched: code 2 fails, code 10 gives
// 1920, 1080 and 60.
int Media_VO_GetWH(VO_INTF_SYNC_E enIntfSync, uint32_t* pu32W, uint32_t* pu32H, uint32_t* pu32Frm)
{
    const Timing* t = timing(enIntfSync);
    if (t == nullptr || t->u16W == 0) {
        MAIN_Log_Printf("[%s]: vo enIntfSync not support!\n");
        return -1;
    }
    *pu32W = t->u16W;
    *pu32H = t->u16H;
    *pu32Frm = t->u8Rate;
    return 0;
}

// The output is written only for rows with a format of 0 or more; otherwise the caller's value
// stays. Codes 2, 3, 23 and 28 to 32 log, while code 26 (2560 x 1440) stays silent and unchanged.
void Media_Hdmi_GetFmt(VO_INTF_SYNC_E enIntfSync, uint32_t* penFmt)
{
    const Timing* t = timing(enIntfSync);
    if (t != nullptr && t->s8HdmiFmt >= 0)
        *penFmt = static_cast<uint32_t>(t->s8HdmiFmt);
    else if (t == nullptr || t->bLogUnknown)
        MAIN_Log_Printf("[%s]: Unkonw VO_INTF_SYNC_E value!\n");
}

// Device attributes, device enable, layer attributes, layer enable, in that order; a failure
// returns -1 and leaves the earlier steps in effect, such as an enabled device. s32VoDev is also
// used as the layer number.
int Media_VO_StartDevLayer(int32_t s32VoDev, const MPI_VO_PUB_ATTR_S* pstPubAttr)
{
    if (Media_LogFailed("HI_MPI_VO_SetPubAttr", HI_MPI_VO_SetPubAttr(s32VoDev, pstPubAttr)) != 0)
        return -1;
    if (Media_LogFailed("HI_MPI_VO_Enable", HI_MPI_VO_Enable(s32VoDev)) != 0)
        return -1;
    uint32_t w = 0, h = 0, r = 0;
    // The layer's size and rate come from the code's table row; an unsupported code fails here
    // after the device is already enabled.
    if (Media_VO_GetWH(pstPubAttr->enIntfSync, &w, &h, &r) != 0) {
        MAIN_Log_Printf("[%s]: Media_VO_GetWH failed with %#x!\n", static_cast<unsigned>(-1));
        return -1;
    }
    MPI_VO_LAYER_ATTR_S stLayer{};
    // The layer fills the screen from the origin at the timing's full size.
    stLayer.stDispRect = MPI_RECT_S{0, 0, w, h};
    stLayer.stImageSize = MPI_SIZE_S{w, h};
    stLayer.u32DispFrmRt = r;
    stLayer.enPixFormat = MPI_PIXEL_YUV_SP_420;
    if (Media_LogFailed("HI_MPI_VO_SetVideoLayerAttr", HI_MPI_VO_SetVideoLayerAttr(s32VoDev, &stLayer)) != 0)
        return -1;
    if (Media_LogFailed("HI_MPI_VO_EnableVideoLayer", HI_MPI_VO_EnableVideoLayer(s32VoDev)) != 0)
        return -1;
    return 0;
}

int Media_VO_StopDevLayer(int32_t s32VoDev)
{
    if (Media_LogFailed("HI_MPI_VO_DisableVideoLayer", HI_MPI_VO_DisableVideoLayer(s32VoDev)) != 0)
        return -1;
    if (Media_LogFailed("HI_MPI_VO_Disable", HI_MPI_VO_Disable(s32VoDev)) != 0)
        return -1;
    return 0;
}

int Media_VO_EnableChn(int32_t s32VoLayer, int32_t s32VoChn, MPI_VO_CHN_ATTR_S* pstAttr)
{
    // Position and size are rounded down to even by clearing bit 0, in the caller's own
    // attributes: width 1365 becomes 1364, and x = -3 becomes -4.
    MPI_RECT_S& r = pstAttr->stRect;
    r.s32X &= ~1;
    r.s32Y &= ~1;
    r.u32Width &= ~1u;
    r.u32Height &= ~1u;
    if (Media_LogFailed("HI_MPI_VO_SetChnAttr", HI_MPI_VO_SetChnAttr(s32VoLayer, s32VoChn, pstAttr)) != 0)
        return -1;
    int32_t s32Ret = HI_MPI_VO_EnableChn(s32VoLayer, s32VoChn);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int Media_VO_DisableChn(int32_t s32VoLayer, int32_t s32VoChn)
{
    if (Media_LogFailed("HI_MPI_VO_DisableChn", HI_MPI_VO_DisableChn(s32VoLayer, s32VoChn)) != 0)
        return -1;
    return 0;
}

int HI_Media_Vo_Start(int32_t s32VoDev, const MEDIA_VO_ATTR_S* pstAttr)
{
    // Held until return, including every early return on failure.
    std::lock_guard<MAIN_RankedMutex> lock(s_VoStartStopMutex);
    MPI_VO_PUB_ATTR_S stPub{};
    stPub.u32BgColor = pstAttr->u32BgColor;
    stPub.enIntfType = MPI_VO_INTF_HDMI;
    stPub.enIntfSync = pstAttr->enIntfSync == kUserTimingAlias ? MPI_VO_SYNC_USER : pstAttr->enIntfSync;
    MAIN_Log_Printf("[%s]: %s: resolution %d\n", "HI_Media_Vo_Start", static_cast<int>(stPub.enIntfSync));
    // The pixel clock is written before the device starts; if that write fails, the device is
    // never touched.
    if (stPub.enIntfSync == MPI_VO_SYNC_USER) {
        if (set_user_pixel_clock() != 0)
            return -1;
        stPub.stSyncInfo = user_sync();
    }
    if (Media_VO_StartDevLayer(s32VoDev, &stPub) != 0) {
        MAIN_Log_Printf("[%s]: Media_VO_StartDevLayer failed with %#x!\n", static_cast<unsigned>(-1));
        return -1;
    }
    // The output is HDMI only, so the transmitter always starts with it.
    uint32_t u32Rate = pstAttr->u32SampleRate > 48000 ? MEDIA_HDMI_NO_AUDIO_RATE : pstAttr->u32SampleRate;
    // Rates above 48000 become the no-audio marker 768001, so 96000 gives 768001 while 44100
    // passes; a bit width of 0, 1 or 2 gives 8, 16 or 24 bits, and anything larger gives 33, the
    // no-audio depth.
    uint32_t u32Depth = pstAttr->enBitWidth <= 2 ? (pstAttr->enBitWidth + 1) * 8 : MEDIA_HDMI_NO_AUDIO_DEPTH;
    int s32Ret = Media_Hdmi_Start(&stPub, u32Rate, u32Depth);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    uint32_t w = 0, h = 0, r = 0;
    // Its result is ignored: Media_VO_StartDevLayer already looked up the same code and would have
    // failed on an unsupported one. Channel 0 then covers the whole layer, with width and height
    // made even.
    Media_VO_GetWH(stPub.enIntfSync, &w, &h, &r);
    MPI_VO_CHN_ATTR_S stChn{0, MPI_RECT_S{0, 0, w & ~1u, h & ~1u}, 0};
    if (Media_VO_EnableChn(s32VoDev, 0, &stChn) != 0) {
        MAIN_Log_Printf("[%s]: failed with %#x!\n", static_cast<unsigned>(-1));
        return -1;
    }
    return 0;
}

int HI_Media_Vo_Stop(int32_t s32VoDev)
{
    // The reverse of the start: HDMI, then channel 0, then layer and device; the first failure
    // returns -1 and skips the rest.
    std::lock_guard<MAIN_RankedMutex> lock(s_VoStartStopMutex);
    int s32Ret = Media_Hdmi_Stop();
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: Media_Hdmi_Stop failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    if (Media_VO_DisableChn(s32VoDev, 0) != 0) {
        MAIN_Log_Printf("[%s]: Media_VO_DisableChn failed with %#x!\n", static_cast<unsigned>(-1));
        return -1;
    }
    if (Media_VO_StopDevLayer(s32VoDev) != 0) {
        MAIN_Log_Printf("[%s]: Media_VO_StopDevLayer failed with %#x!\n", static_cast<unsigned>(-1));
        return -1;
    }
    return 0;
}

int HI_Media_Vo_ClearChn(int32_t s32VoLayer, int32_t s32VoChn)
{
    // ClearChn passes 1 and logs a failure; ClearChnKeep passes 0 and logs nothing; both return
    // the platform's code, not -1.
    int32_t s32Ret = HI_MPI_VO_ClearChnBuffer(s32VoLayer, s32VoChn, 1);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_MPI_VO_ClearChnBuffer failed with %#x!\n", static_cast<unsigned>(s32Ret));
    return s32Ret;
}

int HI_Media_Vo_ClearChnKeep(int32_t s32VoLayer, int32_t s32VoChn)
{
    return HI_MPI_VO_ClearChnBuffer(s32VoLayer, s32VoChn, 0);
}

int HI_Media_VO_BindVpss(int32_t s32VoLayer, int32_t s32VoChn, int32_t s32Grp, int32_t s32GrpChn)
{
    return Media_Bind(MPI_BIND_CHN_S{MPI_MOD_VPSS, s32Grp, s32GrpChn},
                      MPI_BIND_CHN_S{MPI_MOD_VO, s32VoLayer, s32VoChn});
}

int HI_Media_VO_UnBindVpss(int32_t s32VoLayer, int32_t s32VoChn, int32_t s32Grp, int32_t s32GrpChn)
{
    return Media_UnBind(MPI_BIND_CHN_S{MPI_MOD_VPSS, s32Grp, s32GrpChn},
                        MPI_BIND_CHN_S{MPI_MOD_VO, s32VoLayer, s32VoChn});
}

int HI_Media_Vdec_SetRotate(int32_t s32Grp, int32_t s32Chn, uint32_t u32Mode)
{
    (void)s32Grp;
    (void)s32Chn;
    // The group and channel are ignored; the rotation always goes to decoder channel 0, and the
    // result is logged even on success.
    int32_t s32Ret = HI_MPI_VDEC_SetRotate(0, u32Mode);
    MAIN_Log_Printf("[%s]: set rotate mode %d ret %d\n", static_cast<int>(u32Mode), s32Ret);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VDEC_SetRotate failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int HI_Media_VoPause(int32_t s32VoLayer, int32_t s32VoChn)
{
    // The result is logged even on success; a failure is logged again with its code.
    int32_t s32Ret = HI_MPI_VO_PauseChn(s32VoLayer, s32VoChn);
    MAIN_Log_Printf("[%s]: set VOPause ret %d\n", s32Ret);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_MPI_VO_PauseChn failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int HI_Media_VoResume(int32_t s32VoLayer, int32_t s32VoChn)
{
    // Any failure is -1; the platform's code appears only in the log.
    if (Media_LogFailed("HI_MPI_VO_ResumeChn", HI_MPI_VO_ResumeChn(s32VoLayer, s32VoChn)) != 0)
        return -1;
    return 0;
}

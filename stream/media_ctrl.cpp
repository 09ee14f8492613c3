// Media pipeline control: the media context g_stMediaAttr, the build of the
// whole pipeline at start-up and the rebuilds of its output ends.
//
// Threads: main fills the context and builds the pipeline before any other
// thread uses it. The video output is rebuilt from "StreamProcess",
// "protocolServer", the front keys and the RS-232 commands; the audio outputs
// from "StreamProcess" (and by the audio path on the receive thread, at a
// rate change). These restarts take g_MediaOutputMutex, so that two of them
// never interleave their stop and start calls on one output; the mutex also
// guards the output timing of the context, which readers on other threads
// take through MAIN_Media_GetVoSync (or, without waiting for the mutex,
// through MAIN_Media_VoSyncNow). The audio attribute is written by
// "StreamProcess" while no session delivers frames (sync state, stream
// information) and by the receive thread during a session, so its writers
// never overlap; the frame paths learn of a rebuild through the two atomic
// flags. The video output's rebuild also waits out the unit the video path
// may be sending as the flag rises (MAIN_VideoUnitSection): the look at the
// flags and the send are one section the rebuild never overlaps. The output
// mutex was rejected for that section: the receive thread would wait behind
// every restart of the output, the mute's 200-ms rest among them, and stall
// the audio it also carries. Owns the context and the rebuild flags.
#include "stream/media_ctrl.h"

#include "config/main_config.h"
#include "core/main_common.h"
#include "core/main_log.h"
#include "hdmichip/gsv.h"
#include "stream/snapshot.h"
#include "stream/stream_clock.h"
#include "stream/stream_internal.h"

#include <thread>

MAIN_MEDIA_ATTR_S g_stMediaAttr;
MAIN_RankedMutex g_MediaOutputMutex{MAIN_LockRank::MEDIA_OUTPUT, "g_MediaOutputMutex"};
std::atomic<int32_t> g_bVoRebuilding{0};
std::atomic<int32_t> g_bAoRebuilding{0};
std::atomic<int32_t> g_bWaitSpsVps{0};

namespace {

// Units inside the video path's section (the receive thread's one, or none).
std::atomic<int32_t> s_s32VideoUnits{0};

// With g_bVoRebuilding raised: until the unit that looked at the flags before
// it rose has been sent. That is one send without waiting, so the wait is
// short and yields rather than sleeps.
void wait_for_video_units()
{
    while (s_s32VideoUnits.load() != 0)
        std::this_thread::yield();
}

// The output timing of g_stMediaAttr in force, for pollers that must not wait
// for the output mutex; written with the field.
std::atomic<int32_t> s_enVoSyncNow{0};

void publish_vo_sync(const MAIN_MEDIA_ATTR_S* pstMedia)
{
    if (pstMedia == &g_stMediaAttr)
        s_enVoSyncNow = static_cast<int32_t>(pstMedia->stVoAttr.enIntfSync);
}

// 1920 x 1080 at 60 Hz, where every output without a timing of its own runs.
constexpr int32_t kSync1080P60 = 12;
// The HDMI transmitter's name of 1080p60, which the output takes as 12.
constexpr int32_t kSync1080P60Hdmi = 28;

struct ScaleRow {
    int32_t s32Code;
    const char* pszLog; // null: the choice is not logged
};

// By output-format index; index 0 (follow the source) starts at 1080p60.
const ScaleRow kScale[20] = {
    {kSync1080P60, "default"},
    {12, "SCALE_VO_OUTPUT_1080P60"},
    {11, "SCALE_VO_OUTPUT_1080P50"},
    {6, nullptr},
    {5, nullptr},
    {4, nullptr},
    {8, "SCALE_VO_OUTPUT_720P60"},
    {7, "SCALE_VO_OUTPUT_720P50"},
    {13, nullptr},
    {14, nullptr},
    {15, nullptr},
    {16, nullptr},
    {17, nullptr},
    {21, nullptr},
    {18, nullptr},
    {19, nullptr},
    {20, nullptr},
    {24, nullptr},
    {22, nullptr},
    {25, nullptr},
};

struct SizeRow {
    uint32_t u32Code;
    uint32_t u32Width;
    uint32_t u32Height;
};

// The playback's own sizes; they differ from the output layer's table for
// codes 0, 1, 25 and 33, and codes missing here are 1920 x 1080.
const SizeRow kSizes[] = {
    {7, 1280, 720},  {8, 1280, 720},   {13, 720, 576},   {14, 720, 480},   {15, 640, 480},
    {16, 800, 600},  {17, 1024, 768},  {18, 1280, 1024}, {19, 1366, 768},  {20, 1440, 900},
    {21, 1280, 800}, {22, 1680, 1050}, {23, 1920, 2160}, {24, 1600, 1200}, {26, 2560, 1440},
};

MEDIA_VIDEO_CSC_S configured_csc()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
    const CONFIG_OUT_ATTR_S& out = g_stConfigAttr.stOutAttr;
    return MEDIA_VIDEO_CSC_S{static_cast<uint32_t>(out.luma), static_cast<uint32_t>(out.contrast),
                             static_cast<uint32_t>(out.hue), static_cast<uint32_t>(out.saturation)};
}

// The output is started, stopped and started again: the second start is the
// one the HDMI transmitter settles on. All three run; the bitwise OR of their
// results is 0 only when each succeeded.
int vo_start_twice(const MAIN_MEDIA_ATTR_S* pstMedia, bool bLog)
{
    if (bLog)
        MAIN_Log_Printf("[%s]: %s: HI_Media_Vo_Start\n", "MAIN_Media_VO_Rebuild");
    int s32Ret = HI_Media_Vo_Start(pstMedia->VoDev, &pstMedia->stVoAttr);
    if (bLog)
        MAIN_Log_Printf("[%s]: %s: HI_Media_Vo_Stop\n", "MAIN_Media_VO_Rebuild");
    s32Ret |= HI_Media_Vo_Stop(pstMedia->VoDev);
    if (bLog)
        MAIN_Log_Printf("[%s]: %s: HI_Media_Vo_Start\n", "MAIN_Media_VO_Rebuild");
    s32Ret |= HI_Media_Vo_Start(pstMedia->VoDev, &pstMedia->stVoAttr);
    return s32Ret;
}

// Logs a failed start step with its name; true when it failed.
bool step_failed(const char* pszStep, int s32Ret)
{
    if (s32Ret == 0)
        return false;
    MAIN_Log_Printf("[%s]: %s failed with %#x!\n", pszStep, static_cast<unsigned>(s32Ret));
    return true;
}

} // namespace

int MAIN_Media_DefConfig(MAIN_MEDIA_ATTR_S* pstMedia)
{
    MAIN_MEDIA_ATTR_S m{};
    m.VdecChn = 0;
    m.JpegVdecChn = 1;
    m.VpssGrp = 0;
    m.u32VpssChnCnt = 1;
    m.VpssChn = 0;
    m.VoDev = 0;
    m.VoChn = 0;
    m.stVbConf.u32PoolCnt = 2;
    m.stVbConf.astPool[0] = {4608000, 1};
    m.stVbConf.astPool[1] = {115200, 1};
    m.stVdecVbConf.u32PoolCnt = 2;
    m.stVdecVbConf.astPool[0] = {3516672, 8};
    m.stVdecVbConf.astPool[1] = {153600, 4};
    m.stVdecAttr = {MEDIA_VDEC_H265, 1920, 1200};
    m.stJpegVdecAttr = {MEDIA_VDEC_JPEG, 1920, 1200};
    // The height is the group's largest, 1920, for pictures turned on end.
    m.stVpssAttr = {1920, 1920, 0};
    uint32_t u32Index = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        u32Index = g_stConfigAttr.stOutAttr.u32Videoformat;
    }
    m.stVoAttr = {0, static_cast<VO_INTF_SYNC_E>(MAIN_Media_ScaleToVoSync(static_cast<int32_t>(u32Index))), 48000, 1};
    m.HdmiAoDev = 1;
    m.AudioAoDev = 0;
    m.AdecChn = 0;
    m.stAoAttr = {48000, 48000, 1, 1, 1024};
    m.enAdecType = MEDIA_ADEC_AAC;
    *pstMedia = m;
    publish_vo_sync(pstMedia);
    return 0;
}

int MAIN_Media_Start(MAIN_MEDIA_ATTR_S* pstMedia)
{
    MAIN_MEDIA_ATTR_S* m = pstMedia;
    MEDIA_VIDEO_CSC_S stCsc = configured_csc();
    std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
    if (step_failed("HI_Media_Init", HI_Media_Init(&m->stVbConf)) ||
        step_failed("HI_Media_vdecInit", HI_Media_vdecInit(&m->stVdecVbConf)) ||
        step_failed("HI_Media_Vpss_Start", HI_Media_Vpss_Start(m->VpssGrp, m->u32VpssChnCnt, &m->stVpssAttr)) ||
        step_failed("HI_Media_Vdec_CreateChn", HI_Media_Vdec_CreateChn(m->VdecChn, &m->stVdecAttr)) ||
        step_failed("HI_Media_Vpss_Start", HI_Media_Vpss_StartSnap(MAIN_SNAP_VPSS_GRP, 1, &m->stVpssAttr)) ||
        step_failed("HI_Media_VEnc_CreateChn", HI_Media_VEnc_CreateChn(MAIN_SNAP_VENC_CHN)) ||
        step_failed("HI_MEDIA_Venc_RegisterNotify", HI_MEDIA_Venc_RegisterNotify(MAIN_Media_SnapCallback)) ||
        step_failed("HI_Media_Venc_BindVdec", HI_Media_Venc_BindVdec(MAIN_SNAP_VENC_CHN, MAIN_SNAP_VPSS_GRP, 0)) ||
        step_failed("HI_Media_Vo_Start", vo_start_twice(m, false)) ||
        step_failed("HI_Media_VO_BindVpss", HI_Media_VO_BindVpss(m->VoDev, m->VoChn, m->VpssGrp, m->VpssChn)) ||
        step_failed("HI_Media_Vdec_BindVpss", HI_Media_Vdec_BindVpss(m->VdecChn, m->VpssGrp)) ||
        step_failed("HI_Media_Ai_start", HI_Media_Ai_start(m->HdmiAoDev, &m->stAoAttr)) ||
        step_failed("HI_Media_Ai_start", HI_Media_Ai_start(m->AudioAoDev, &m->stAoAttr)))
        return -1;
    HI_Media_Vo_SetVideoCSC(m->VoDev, m->VoChn, &stCsc);
    return 0;
}

int32_t MAIN_Media_ScaleToVoSync(int32_t s32Index)
{
    const ScaleRow& row = (s32Index >= 1 && s32Index <= 19) ? kScale[s32Index] : kScale[0];
    if (row.pszLog)
        MAIN_Log_Printf("[%s]: %s\n", row.pszLog);
    return row.s32Code;
}

int MAIN_Media_VO_Rebuild(MAIN_MEDIA_ATTR_S* pstMedia, int32_t s32IntfSync)
{
    if (s32IntfSync == kSync1080P60Hdmi)
        s32IntfSync = kSync1080P60;
    // Taken before the output mutex: no lock is held inside another.
    MEDIA_VIDEO_CSC_S stCsc = configured_csc();
    std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
    if (static_cast<VO_INTF_SYNC_E>(s32IntfSync) == pstMedia->stVoAttr.enIntfSync) {
        MAIN_Log_Printf("[%s]: MAIN_Media_VO_Rebuild,2,HI_Media_Vo_ClearChn\n");
        HI_Media_Vo_ClearChn(pstMedia->VoDev, pstMedia->VoChn);
        return 0;
    }
    g_bVoRebuilding = 1;
    GSV_RequestRebuild();
    MAIN_Stream_SleepMs(10);
    wait_for_video_units();

    HI_Media_Vdec_DestroyChn(pstMedia->JpegVdecChn);
    HI_Media_Vo_Stop(pstMedia->VoDev);
    MAIN_Stream_SleepMs(10);
    MAIN_Log_Printf("[%s]: %s: MAIN_Media_VO_Rebuild,1,HI_Media_Vo_ClearChn\n", __func__);
    HI_Media_Vo_ClearChn(pstMedia->VoDev, pstMedia->VoChn);

    pstMedia->stVoAttr.enIntfSync = static_cast<VO_INTF_SYNC_E>(s32IntfSync);
    publish_vo_sync(pstMedia);
    vo_start_twice(pstMedia, true);

    HI_Media_Vo_SetVideoCSC(pstMedia->VoDev, pstMedia->VoChn, &stCsc);
    HI_Media_Vo_GetVideoCSC(pstMedia->VoDev, &stCsc);
    MAIN_Log_Printf("[%s]: %s: get csc %d %d %d %d\n", __func__, static_cast<int>(stCsc.u32Luma),
                    static_cast<int>(stCsc.u32Contrast), static_cast<int>(stCsc.u32Hue),
                    static_cast<int>(stCsc.u32Saturation));

    HI_Media_Vdec_Reset(pstMedia->VdecChn);
    g_bWaitSpsVps = 1;
    g_bVoRebuilding = 0;
    return 0;
}

void MAIN_Media_AO_Restart(MAIN_MEDIA_ATTR_S* pstMedia, uint32_t u32RestMs)
{
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
        for (int32_t s32Dev : {pstMedia->HdmiAoDev, pstMedia->AudioAoDev}) {
            int s32Ret = HI_Media_Ao_Stop(s32Dev);
            if (s32Ret != 0)
                MAIN_Log_Printf("[%s]: HI_Media_Ao_Stop failed with %#x!\n", static_cast<unsigned>(s32Ret));
        }
    }
    // The mutex is free while the devices rest.
    if (u32RestMs != 0)
        MAIN_Stream_SleepMs(u32RestMs);
    std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
    for (int32_t s32Dev : {pstMedia->HdmiAoDev, pstMedia->AudioAoDev}) {
        int s32Ret = HI_Media_Ai_start(s32Dev, &pstMedia->stAoAttr);
        if (s32Ret != 0)
            MAIN_Log_Printf("[%s]: HI_Media_Ai_start failed with %#x!\n", static_cast<unsigned>(s32Ret));
    }
}

void MAIN_Media_AO_Rebuild(MAIN_MEDIA_ATTR_S* pstMedia)
{
    MAIN_Log_Printf("[%s]: [%s]1\n", __func__);
    g_bAoRebuilding = 1;
    MAIN_Media_AO_Restart(pstMedia, 1000);
    g_bAoRebuilding = 0;
}

int MAIN_Media_VO_ClearChn(MAIN_MEDIA_ATTR_S* pstMedia)
{
    MAIN_Log_Printf("[%s]: MAIN_Media_VO_ClearChn,HI_Media_Vo_ClearChn\n");
    HI_Media_Vo_ClearChn(pstMedia->VoDev, pstMedia->VoChn);
    return 0;
}

// Sequentially consistent, as the flag's store and the load in
// wait_for_video_units: either the unit sees the flag, or the rebuild sees
// the unit inside.
MAIN_VideoUnitSection::MAIN_VideoUnitSection()
{
    s_s32VideoUnits.fetch_add(1);
}

MAIN_VideoUnitSection::~MAIN_VideoUnitSection()
{
    s_s32VideoUnits.fetch_sub(1);
}

VO_INTF_SYNC_E MAIN_Media_GetVoSync(MAIN_MEDIA_ATTR_S* pstMedia)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_MediaOutputMutex);
    return pstMedia->stVoAttr.enIntfSync;
}

VO_INTF_SYNC_E MAIN_Media_VoSyncNow(void)
{
    return static_cast<VO_INTF_SYNC_E>(s_enVoSyncNow.load());
}

int MAIN_Get_SyncSize(VO_INTF_SYNC_E enIntfSync, uint32_t* pu32Width, uint32_t* pu32Height)
{
    *pu32Width = 1920;
    *pu32Height = 1080;
    for (const SizeRow& r : kSizes) {
        if (r.u32Code == enIntfSync) {
            *pu32Width = r.u32Width;
            *pu32Height = r.u32Height;
        }
    }
    return 0;
}

int MAIN_Get_VoSize(MAIN_MEDIA_ATTR_S* pstMedia, uint32_t* pu32Width, uint32_t* pu32Height)
{
    return MAIN_Get_SyncSize(MAIN_Media_GetVoSync(pstMedia), pu32Width, pu32Height);
}

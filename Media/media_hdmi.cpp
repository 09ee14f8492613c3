// Media layer: the HDMI transmitter behind the video output, its hot-plug
// handling, the sink's EDID and the picture colour settings (see hi_media.h).
//
// Threads: Media_Hdmi_Start and _Stop run inside the output's start and stop
// (their callers' threads); HdmiCallBack runs on the platform's thread
// "HI_HDMI_Event", and on the caller of Media_Hdmi_Event (the stop-all step
// before an upgrade). The three remembered settings are atomics written
// before the handler is registered; nothing here takes a lock.
#include "Media/media_mpi.h"
#include "config/config_attr.h"
#include "core/main_log.h"

#include <algorithm>
#include <cstring>
#include <mutex>

std::atomic<uint32_t> g_enHdmiVideoFmt{0};
std::atomic<uint32_t> g_u32HdmiSampleRate{48000};
std::atomic<uint32_t> g_u32HdmiBitDepth{16};

namespace {

constexpr int kEdidTries = 5;
constexpr uint32_t kEdidRetryMs = 500;
constexpr uint32_t kDviEdidBlock = 128;
constexpr uint32_t kNoDeepColour = 255;

// The luma as the platform's picture control takes it: 0 to 49 spread over
// 0 to 52, the neutral 50 at 53, and 51 to 100 over 54 to 100 (unsigned
// arithmetic, divisions truncating).
uint32_t remap_luma(uint32_t u32Luma)
{
    if (u32Luma < 50)
        return u32Luma * 52 / 49;
    if (u32Luma == 50)
        return 53;
    return (u32Luma * 46 - 2346) / 49 + 54;
}

// Fills the attributes for an attached sink: HDMI with the remembered video
// format and audio, or DVI without audio and infoframes.
void set_sink_attr(MPI_HDMI_ATTR_S* a, bool bHdmi)
{
    uint32_t u32Rate = g_u32HdmiSampleRate.load();
    uint32_t u32Depth = g_u32HdmiBitDepth.load();
    bool bAudio = bHdmi && u32Rate != MEDIA_HDMI_NO_AUDIO_RATE && u32Depth != MEDIA_HDMI_NO_AUDIO_DEPTH;
    a->bHdmiMode = bHdmi ? 1 : 0;
    a->bVideoOutput = 1;
    a->enVideoFmt = g_enHdmiVideoFmt.load();
    a->enVidOutMode = 0; // RGB 4:4:4
    a->enDeepColorMode = kNoDeepColour;
    a->bxvYCCMode = 0;
    a->bAudioEnable = bAudio ? 1 : 0;
    a->enSoundIntf = 0;
    a->bMultiChannel = 0;
    if (bAudio)
        a->enSampleRate = u32Rate;
    a->u8DownSampleParm = 0;
    a->enBitDepth = bAudio ? u32Depth : 16;
    a->u8I2SCtlVbit = 0;
    a->bAviInfoFrame = bHdmi ? 1 : 0;
    a->bAudioInfoFrame = bHdmi ? 1 : 0;
    a->bEnableSpdInfoFrame = 0;
    a->bEnableMpegInfoFrame = 0;
    a->bDebugFlag = 0;
    a->bHDCPEnable = 0; // HDCP toward the display is the transceiver's job
    a->b3DEnable = 0;
}

// Copies a valid EDID record into the caller's buffer, at most 512 bytes.
uint32_t copy_edid(const MPI_HDMI_EDID_S& e, uint8_t* pu8Edid)
{
    uint32_t n = std::min<uint32_t>(e.u32Edidlength, MPI_HDMI_EDID_MAX);
    memcpy(pu8Edid, e.u8Edid, n);
    return n;
}

} // namespace

int Media_Hdmi_Start(const MPI_VO_PUB_ATTR_S* pstPubAttr, uint32_t u32SampleRate, uint32_t u32BitDepth)
{
    // A timing without an HDMI format of its own goes out as the output's own.
    uint32_t enFmt = MPI_HDMI_VIDEO_FMT_USER;
    Media_Hdmi_GetFmt(pstPubAttr->enIntfSync, &enFmt);
    HI_MPI_HDMI_Init();
    HI_MPI_HDMI_Open(0);
    g_enHdmiVideoFmt.store(enFmt);
    g_u32HdmiSampleRate.store(u32SampleRate);
    g_u32HdmiBitDepth.store(u32BitDepth);
    const MPI_HDMI_CALLBACK_S stCallback{HdmiCallBack, nullptr};
    HI_MPI_HDMI_RegCallbackFunc(0, &stCallback);
    MAIN_Log_Printf("[%s]: HDMI start success.\n");
    return 0;
}

int Media_Hdmi_Stop(void)
{
    Media_LogFailed("HI_MPI_HDMI_Stop", HI_MPI_HDMI_Stop(0));
    Media_LogFailed("HI_MPI_HDMI_Close", HI_MPI_HDMI_Close(0));
    Media_LogFailed("HI_MPI_HDMI_DeInit", HI_MPI_HDMI_DeInit());
    MAIN_Log_Printf("[%s]: HDMI stop success.\n");
    return 0;
}

void HdmiCallBack(int32_t s32Event, void* pPrivateData)
{
    (void)pPrivateData;
    int32_t bVideoOutput = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        bVideoOutput = g_stConfigAttr.stManual.bVideoOutput;
    }
    MAIN_Log_Printf("[%s]: %s: event %d videooutput %d\n", "HdmiCallBack", s32Event, bVideoOutput);
    if (s32Event == MPI_HDMI_EVENT_HOTPLUG) {
        // A failed read leaves the record zero: no sink.
        MPI_HDMI_SINK_CAP_S stCap{};
        HI_MPI_HDMI_GetSinkCapability(0, &stCap);
        MAIN_Log_Printf("[%s]: event=%d\n", s32Event);
        MAIN_Log_Printf("[%s]: bConnected=%d\n", static_cast<int>(stCap.bConnected));
        MAIN_Log_Printf("[%s]: bSupportHdmi=%d\n", static_cast<int>(stCap.bSupportHdmi));
        if (stCap.bConnected == 0)
            return;
        HI_MPI_HDMI_Stop(0);
        MPI_HDMI_ATTR_S stAttr{};
        Media_LogFailed("HI_MPI_HDMI_GetAttr", HI_MPI_HDMI_GetAttr(0, &stAttr));
        bool bHdmi = stCap.bSupportHdmi != 0;
        set_sink_attr(&stAttr, bHdmi);
        MAIN_Log_Printf(bHdmi ? "[%s]: HDMI mode\n" : "[%s]: DVI mode\n");
        Media_LogFailed("HI_MPI_HDMI_SetAttr", HI_MPI_HDMI_SetAttr(0, &stAttr));
        Media_LogFailed("HI_MPI_HDMI_Start", HI_MPI_HDMI_Start(0));
    } else if (s32Event == MPI_HDMI_EVENT_NO_PLUG) {
        HI_MPI_HDMI_Stop(0);
    }
}

int Media_Hdmi_Event(int32_t s32Event, void* pPrivateData)
{
    HdmiCallBack(s32Event, pPrivateData);
    return 0;
}

int Media_Hdmi_SetAudio(const MEDIA_HDMI_AUDIO_S* pstAudio)
{
    HI_MPI_HDMI_SetAVMute(0, 1);
    MPI_HDMI_ATTR_S stAttr{};
    if (HI_MPI_HDMI_GetAttr(0, &stAttr) != 0) {
        MAIN_Log_Printf("[%s]: [Func]:%s [Line]:%d [Info]:%s\n", "Media_Hdmi_SetAudio", __LINE__, "failed");
        return -1;
    }
    stAttr.bAudioEnable = 1;
    stAttr.enSoundIntf = 0;
    stAttr.enSampleRate = pstAudio->u32SampleRate;
    stAttr.u8DownSampleParm = 0;
    stAttr.enBitDepth = (pstAudio->enBitWidth + 1) * 8;
    stAttr.u8I2SCtlVbit = 0;
    stAttr.bAviInfoFrame = 1;
    stAttr.bAudioInfoFrame = 1;
    if (HI_MPI_HDMI_SetAttr(0, &stAttr) != 0) {
        MAIN_Log_Printf("[%s]: [Func]:%s [Line]:%d [Info]:%s\n", "Media_Hdmi_SetAudio", __LINE__, "failed");
        return -1;
    }
    HI_MPI_HDMI_SetAVMute(0, 0);
    return 0;
}

int HI_Media_Vo_GetEdid(uint32_t u32Unused, uint32_t* pu32Len, uint8_t* pu8Edid)
{
    (void)u32Unused;
    MPI_HDMI_SINK_CAP_S stCap{};
    HI_MPI_HDMI_GetSinkCapability(0, &stCap);
    if (stCap.bConnected == 0)
        return -1;
    MPI_HDMI_EDID_S stEdid{};
    int32_t s32Ret = 0;
    if (stCap.bSupportHdmi != 0) {
        int s32Try = 0;
        for (; s32Try < kEdidTries; ++s32Try) {
            s32Ret = HI_MPI_HDMI_Force_GetEDID(0, &stEdid);
            if (s32Ret == 0)
                break;
            MAIN_Log_Printf("[%s]: HI_MPI_HDMI_Force_GetEDID failed with %#x!cnt %d,get again\n",
                            static_cast<unsigned>(s32Ret), s32Try);
            Media_SleepMs(kEdidRetryMs);
        }
        if (s32Try == kEdidTries) {
            Media_LogFailed("HI_MPI_HDMI_Force_GetEDID", s32Ret);
            return -1;
        }
        MAIN_Log_Printf("[%s]: [%s]HI_MPI_HDMI_Force_GetEDID cnt %d success\n", "HI_Media_Vo_GetEdid", s32Try);
        MAIN_Log_Printf("[%s]: edid len %d data %x %x %x %x %x\n", static_cast<int>(stEdid.u32Edidlength),
                        stEdid.u8Edid[0], stEdid.u8Edid[1], stEdid.u8Edid[2], stEdid.u8Edid[3], stEdid.u8Edid[4]);
        if (stEdid.bEdidValid == 0)
            return -1;
        *pu32Len = copy_edid(stEdid, pu8Edid);
        return 0;
    }
    s32Ret = HI_MPI_HDMI_Force_GetEDID(0, &stEdid);
    if (Media_LogFailed("HI_MPI_HDMI_Force_GetEDID", s32Ret) != 0)
        return -1;
    if (stEdid.bEdidValid == 0)
        return -1;
    // A DVI display's single block is reported as two; the second is the
    // caller's zero-filled buffer.
    uint32_t n = copy_edid(stEdid, pu8Edid);
    *pu32Len = n == kDviEdidBlock ? 2 * kDviEdidBlock : n;
    return 0;
}

int HI_Media_Vo_GetVideoCSC(int32_t s32VoDev, MEDIA_VIDEO_CSC_S* pstCsc)
{
    MPI_VO_HDMI_PARAM_S stParam{};
    int32_t s32Ret = HI_MPI_VO_GetHdmiParam(s32VoDev, &stParam);
    if (Media_LogFailed("HI_MPI_VO_GetHdmiParam", s32Ret) != 0)
        return -1;
    *pstCsc = MEDIA_VIDEO_CSC_S{stParam.u32Luma, stParam.u32Contrast, stParam.u32Hue, stParam.u32Saturation};
    return 0;
}

int HI_Media_Vo_SetVideoCSC(int32_t s32VoDev, int32_t s32VoChn, MEDIA_VIDEO_CSC_S* pstCsc)
{
    (void)s32VoChn;
    MPI_VO_HDMI_PARAM_S stParam{};
    int32_t s32Ret = HI_MPI_VO_GetHdmiParam(s32VoDev, &stParam);
    if (Media_LogFailed("HI_MPI_VO_GetHdmiParam", s32Ret) != 0)
        return -1;
    pstCsc->u32Luma = remap_luma(pstCsc->u32Luma);
    stParam.u32Luma = pstCsc->u32Luma;
    stParam.u32Contrast = pstCsc->u32Contrast;
    stParam.u32Hue = pstCsc->u32Hue;
    stParam.u32Saturation = pstCsc->u32Saturation;
    MAIN_Log_Printf("[%s]: %s: luma %d contrast %d hue %d saturation %d\n", "HI_Media_Vo_SetVideoCSC",
                    static_cast<int>(stParam.u32Luma), static_cast<int>(stParam.u32Contrast),
                    static_cast<int>(stParam.u32Hue), static_cast<int>(stParam.u32Saturation));
    s32Ret = HI_MPI_VO_SetHdmiParam(s32VoDev, &stParam);
    if (Media_LogFailed("HI_MPI_VO_SetHdmiParam", s32Ret) != 0)
        return -1;
    return 0;
}

int MAIN_HexDump(const char* pszTitle, const uint8_t* pu8Data, uint32_t u32Len)
{
    if (pszTitle != nullptr)
        MAIN_Log_Printf("[%s]: %s\n", pszTitle);
    for (uint32_t i = 0; i < u32Len; ++i) {
        if (i != 0 && i % 16 == 0)
            MAIN_Log_Printf("[%s]: \n");
        MAIN_Log_Printf("[%s]: 0x%02x ", pu8Data[i]);
    }
    MAIN_Log_Printf("[%s]: \n");
    return 0;
}

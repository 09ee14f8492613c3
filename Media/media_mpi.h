// Inside the media layer: the operations that take the platform's own
// records, the HDMI settings remembered for the hot-plug handler, and the
// sleep seam of the EDID retries. Only Media/ and its tests include this.
#pragma once

#include "Media/hi_media.h"
#include "platform/media/mpi.h"

#include <atomic>
#include <cstdint>

// Logs "<call> failed with <code>!" when the platform call failed; returns
// -1 then, else 0.
int Media_LogFailed(const char* pszCall, int32_t s32Ret);

int Media_Sys_Init(const MPI_VB_CONF_S* pstConf);
// Bind and unbind two ends: 0, or -1 after logging the platform's code;
// `pszCall` begins the failure line ("HI_MPI_SYS_Bind " or nothing).
int Media_Bind(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dst, const char* pszCall = "HI_MPI_SYS_Bind ");
int Media_UnBind(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dst);
int Media_Vpss_CreateGrp(int32_t s32Grp, const MPI_VPSS_GRP_ATTR_S* pstAttr);
int Media_Vpss_EnableChn(int32_t s32Grp, int32_t s32Chn, const MPI_VPSS_CHN_ATTR_S* pstAttr,
                         const MPI_VPSS_CHN_MODE_S* pstMode);
int Media_VO_StartDevLayer(int32_t s32VoDev, const MPI_VO_PUB_ATTR_S* pstPubAttr);
int Media_VO_EnableChn(int32_t s32VoLayer, int32_t s32VoChn, MPI_VO_CHN_ATTR_S* pstAttr);
// Opens the transmitter and registers the hot-plug handler with the format of
// the output's timing and the audio to carry (rate or 768001, bits or 33 for
// none). Always 0.
int Media_Hdmi_Start(const MPI_VO_PUB_ATTR_S* pstPubAttr, uint32_t u32SampleRate, uint32_t u32BitDepth);

// Written by Media_Hdmi_Start before the handler is registered, read by the
// handler on "HI_HDMI_Event".
extern std::atomic<uint32_t> g_enHdmiVideoFmt;
extern std::atomic<uint32_t> g_u32HdmiSampleRate;
extern std::atomic<uint32_t> g_u32HdmiBitDepth;

// The markers of an HDMI output without audio.
constexpr uint32_t MEDIA_HDMI_NO_AUDIO_RATE = 768001;
constexpr uint32_t MEDIA_HDMI_NO_AUDIO_DEPTH = 33;

// Where the media layer sleeps (tests put a recorder in its place); null
// restores the real sleep.
typedef void (*MEDIA_SLEEP_FN)(uint32_t u32Ms);
void Media_SetSleep(MEDIA_SLEEP_FN pfnSleep);
void Media_SleepMs(uint32_t u32Ms);

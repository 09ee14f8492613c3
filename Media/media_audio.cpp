// Media layer: the two audio output devices and the audio decoder channel
// (see hi_media.h). Called from the start-up thread, "StreamProcess", the
// RTSP receive thread and "Pipe_Thread"; no lock is taken here.
//
// The only state is the once-only AAC registration flag: the first AAC
// channel clears it and registers the adapter's decoders, and no later one
// tries again, whatever the registration gave.
#include "Media/audio_aac_adp.h"
#include "Media/media_mpi.h"
#include "core/main_common.h"
#include "core/main_log.h"

#include <algorithm>

namespace {

constexpr uint32_t kFramesPerChannel = 30;
constexpr uint32_t kAdecBufFrames = 20;

std::atomic<int32_t> s_bAacDecoderPending{1};

// The decoder-specific word: for AAC the transport type (ADTS); the G.711,
// G.726 and ADPCM decoders take none.
ADEC_ATTR_AAC_S s_stAacAttr{AAC_TRANS_TYPE_ADTS};

struct AdecType {
    uint32_t enPayload;
    uint32_t enMode;
};

const AdecType kAdecTypes[] = {
    {MPI_PT_ADPCMA, MPI_ADEC_MODE_PACK}, {MPI_PT_G711A, MPI_ADEC_MODE_PACK}, {MPI_PT_G711U, MPI_ADEC_MODE_PACK},
    {MPI_PT_G726, MPI_ADEC_MODE_PACK},   {MPI_PT_AAC, MPI_ADEC_MODE_STREAM},
};

MPI_BIND_CHN_S adec_end(int32_t s32Chn)
{
    return MPI_BIND_CHN_S{MPI_MOD_ADEC, 0, s32Chn};
}

MPI_BIND_CHN_S ao_end(int32_t s32Dev, int32_t s32Chn)
{
    return MPI_BIND_CHN_S{MPI_MOD_AO, s32Dev, s32Chn};
}

MPI_BIND_CHN_S ai_end(int32_t s32Dev, int32_t s32Chn)
{
    return MPI_BIND_CHN_S{MPI_MOD_AI, s32Dev, s32Chn};
}

int32_t bind(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dst)
{
    return HI_MPI_SYS_Bind(&src, &dst);
}

int32_t unbind(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dst)
{
    return HI_MPI_SYS_UnBind(&src, &dst);
}

void log_failed(int32_t s32Ret)
{
    MAIN_Log_Printf("[%s]: failed with %#x!\n", static_cast<unsigned>(s32Ret));
}

} // namespace

bool Media_Ao_RatePlayable(uint32_t u32Rate)
{
    static const uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    return std::find(std::begin(kRates), std::end(kRates), u32Rate) != std::end(kRates);
}

int HI_Media_Ai_start(int32_t s32AoDev, const MEDIA_AO_ATTR_S* pstAttr)
{
    // A rate the box cannot play never reaches the device: on the box the
    // platform would take some that the audio path has no clock words for.
    if (!Media_Ao_RatePlayable(pstAttr->enSamplerate))
        return Media_LogFailed("HI_MPI_AO_SetPubAttr",
                               static_cast<int32_t>(MPI_ERR_CODE(MPI_MOD_AO, MPI_EILLEGAL_PARAM)));
    MPI_AIO_ATTR_S stAttr{};
    stAttr.enSamplerate = pstAttr->enSamplerate;
    stAttr.enBitwidth = pstAttr->enBitwidth;
    stAttr.enWorkmode = 0;
    stAttr.enSoundmode = pstAttr->enSoundmode;
    stAttr.u32EXFlag = 1;
    stAttr.u32FrmNum = kFramesPerChannel;
    stAttr.u32PtNumPerFrm = pstAttr->u32PtNumPerFrm;
    stAttr.u32ChnCnt = 2;
    stAttr.au32Words[0] = 4;
    stAttr.au32Words[1] = 0;
    if (Media_LogFailed("HI_MPI_AO_SetPubAttr", HI_MPI_AO_SetPubAttr(s32AoDev, &stAttr)) != 0 ||
        Media_LogFailed("HI_MPI_AO_Enable", HI_MPI_AO_Enable(s32AoDev)) != 0)
        return -1;
    // In stereo this asks for channel 0 twice, which the platform answers
    // with success; in mono it enables channels 0 and 1.
    for (uint32_t i = 0; i < stAttr.u32ChnCnt; ++i) {
        int32_t s32Chn = static_cast<int32_t>(i / (stAttr.enSoundmode + 1));
        if (Media_LogFailed("HI_MPI_AO_EnableChn", HI_MPI_AO_EnableChn(s32AoDev, s32Chn)) != 0)
            return -1;
    }
    return 0;
}

int HI_Media_Ao_Stop(int32_t s32AoDev)
{
    MPI_AIO_ATTR_S stAttr{};
    int32_t s32Ret = HI_MPI_AO_GetPubAttr(s32AoDev, &stAttr);
    for (uint32_t i = 0; s32Ret == 0 && i < stAttr.u32ChnCnt; ++i)
        s32Ret = HI_MPI_AO_DisableChn(s32AoDev, static_cast<int32_t>(i / (stAttr.enSoundmode + 1)));
    int64_t s64StartMs = MAIN_GetTimeUs() / 1000;
    if (s32Ret == 0)
        s32Ret = HI_MPI_AO_Disable(s32AoDev);
    int64_t s64EndMs = MAIN_GetTimeUs() / 1000;
    if (s32Ret != 0) {
        log_failed(s32Ret);
        return -1;
    }
    MAIN_Log_Printf("[%s]: 1.3 use time %ldMS\n", static_cast<long>(s64EndMs - s64StartMs));
    return 0;
}

int HI_Media_Ao_SendFrame(int32_t s32AoDev, int32_t s32AoChn, const MEDIA_AUDIO_FRAME_S* pstFrame, int32_t* ps32Err)
{
    MPI_AUDIO_FRAME_S stFrame{};
    stFrame.enBitwidth = pstFrame->enBitwidth;
    stFrame.enSoundmode = pstFrame->enSoundmode;
    stFrame.pVirAddr[0] = pstFrame->pVirAddr[0];
    stFrame.pVirAddr[1] = pstFrame->pVirAddr[1];
    stFrame.u64TimeStamp = pstFrame->u64TimeStamp;
    stFrame.u32Seq = pstFrame->u32Seq;
    stFrame.u32Len = pstFrame->u32Len;
    stFrame.u32PoolId[0] = pstFrame->u32PoolId[0];
    stFrame.u32PoolId[1] = pstFrame->u32PoolId[1];
    int32_t s32Ret = HI_MPI_AO_SendFrame(s32AoDev, s32AoChn, &stFrame, 0);
    if (s32Ret != 0) {
        *ps32Err = s32Ret;
        return -1;
    }
    return 0;
}

int HI_Media_AO_QueryChnStat(int32_t s32AoDev, int32_t s32AoChn, MEDIA_AO_CHN_STAT_S* pstStat)
{
    MPI_AO_CHN_STATE_S stState{};
    int32_t s32Ret = HI_MPI_AO_QueryChnStat(s32AoDev, s32AoChn, &stState);
    if (s32Ret != 0) {
        *pstStat = MEDIA_AO_CHN_STAT_S{};
        // The audio path asks four times a frame: a device that keeps
        // failing must not flood the log.
        MAIN_Log_Limited("[%s]: %s: HI_MPI_AO_QueryChnStat AoDevId %d AoChn %d failed with %#x\n",
                         "HI_Media_AO_QueryChnStat", s32AoDev, s32AoChn, static_cast<unsigned>(s32Ret));
        return 0;
    }
    *pstStat = MEDIA_AO_CHN_STAT_S{stState.u32ChnTotalNum, stState.u32ChnFreeNum, stState.u32ChnBusyNum};
    return 0;
}

int HI_Media_Ao_QueryLog(int32_t s32AoDev, int32_t s32AoChn)
{
    MPI_AO_CHN_STATE_S stState{};
    HI_MPI_AO_QueryChnStat(s32AoDev, s32AoChn, &stState);
    MAIN_Log_Printf("[%s]: %d %d %d\n", static_cast<int>(stState.u32ChnTotalNum),
                    static_cast<int>(stState.u32ChnFreeNum), static_cast<int>(stState.u32ChnBusyNum));
    return 0;
}

int HI_Media_Adec_CreateChn(int32_t s32AdecChn, int32_t enType)
{
    if (enType < MEDIA_ADEC_ADPCM || enType > MEDIA_ADEC_AAC) {
        MAIN_Log_Printf("[%s]: %s: invalid aenc payload type:%d\n", "HI_Media_Adec_CreateChn", enType);
        return -1;
    }
    const AdecType& t = kAdecTypes[enType];
    MPI_ADEC_CHN_ATTR_S stAttr{t.enPayload, kAdecBufFrames, t.enMode, &s_stAacAttr};
    if (enType == MEDIA_ADEC_AAC && s_bAacDecoderPending.exchange(0) != 0) {
        int32_t s32Ret = HI_MPI_ADEC_AacInit();
        if (s32Ret != 0) {
            MAIN_Log_Printf("[%s]: HI_MPI_ADEC_AacInit failed with %#x!\n", static_cast<unsigned>(s32Ret));
            return -1;
        }
    }
    int32_t s32Ret = HI_MPI_ADEC_CreateChn(s32AdecChn, &stAttr);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: %s: HI_MPI_ADEC_CreateChn(%d) failed with %#x!\n", "HI_Media_Adec_CreateChn", s32AdecChn,
                        static_cast<unsigned>(s32Ret));
        return s32Ret;
    }
    return 0;
}

int HI_Media_Adec_DestroyChn(int32_t s32AdecChn)
{
    HI_MPI_ADEC_DestroyChn(s32AdecChn);
    return 0;
}

int HI_Media_Adec_SendStream(int32_t s32AdecChn, const MEDIA_AUDIO_STREAM_S* pstStream)
{
    const MPI_AUDIO_STREAM_S stStream{pstStream->pStream, pstStream->u32Len, pstStream->u64TimeStamp,
                                      pstStream->u32Seq};
    int32_t s32Ret = HI_MPI_ADEC_SendStream(s32AdecChn, &stStream, 0);
    if (s32Ret != 0) // a full decoder buffer is fed from the network: limited
        MAIN_Log_Limited("[%s]: HI_MPI_ADEC_SendStream failed errno 0x%x \n", static_cast<unsigned>(s32Ret));
    return 0;
}

int HI_Media_Adec_BindAo(int32_t s32AdecChn, int32_t s32AoDev, int32_t s32AoChn)
{
    return bind(adec_end(s32AdecChn), ao_end(s32AoDev, s32AoChn));
}

int HI_Media_Adec_UnBindAo(int32_t s32AdecChn, int32_t s32AoDev, int32_t s32AoChn)
{
    return unbind(adec_end(s32AdecChn), ao_end(s32AoDev, s32AoChn));
}

int HI_Media_Ai_BindAo(int32_t s32AiDev, int32_t s32AiChn, int32_t s32AoDev, int32_t s32AoChn)
{
    return bind(ai_end(s32AiDev, s32AiChn), ao_end(s32AoDev, s32AoChn));
}

int HI_Media_Ai_UnBindAo(int32_t s32AiDev, int32_t s32AiChn, int32_t s32AoDev, int32_t s32AoChn)
{
    return unbind(ai_end(s32AiDev, s32AiChn), ao_end(s32AoDev, s32AoChn));
}

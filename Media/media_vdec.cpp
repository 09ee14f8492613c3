// Media layer: video decoder channels and the binds between units (see
// hi_media.h). Called from "StreamProcess", "osdThread", "Snapshot", the
// RTSP receive thread, "protocolServer" and "Pipe_Thread"; no lock is taken
// here, the platform serialises its calls.
#include "Media/media_mpi.h"
#include "core/main_common.h"
#include "core/main_log.h"

#include <limits>

namespace {

// The code Query reports for a channel that does not exist; HI_Media_Vdec_CheckChn treats only
// this code as absent.
constexpr uint32_t kNoSuchChannel = MPI_ERR_CODE(MPI_MOD_VDEC, MPI_EUNEXIST);

// A refused packet is logged once a second at most: the stream that floods a
// full decoder comes from the network.
std::atomic<int64_t> s_lastSendLogUs{0};

// Decoder ends always use device 0 and put the decoder channel in the channel slot.
MPI_BIND_CHN_S vdec_end(int32_t s32Chn)
{
    return MPI_BIND_CHN_S{MPI_MOD_VDEC, 0, s32Chn};
}

MPI_BIND_CHN_S vpss_end(int32_t s32Grp, int32_t s32Chn)
{
    return MPI_BIND_CHN_S{MPI_MOD_VPSS, s32Grp, s32Chn};
}

// The decoder's failure line, "<call> failed errno 0x<code> ", unless
// `bLog` is false; returns the code.
int32_t logged(const char* pszCall, int32_t s32Ret, bool bLog = true)
{
    // With bLog false nothing is logged, but the code is still returned so callers can act on it.
    if (s32Ret != 0 && bLog)
        MAIN_Log_Printf("[%s]: %s failed errno 0x%x \n", pszCall, static_cast<unsigned>(s32Ret));
    return s32Ret;
}

// A receive switch of the wrapper `pszWho`: its failure line names the wrapper
// as well; the failure is not reported further.
int switched(const char* pszWho, const char* pszCall, int32_t s32Ret)
{
    // Always returns 0, so callers of the two receive switches never see a failure.
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: %s: %s failed errno 0x%x \n", pszWho, pszCall, static_cast<unsigned>(s32Ret));
    return 0;
}

// The stop, reset and start of both reset forms; `bLog` names failures.
int restart(int32_t s32Chn, bool bLog)
{
    // All three steps run even when an earlier one fails; only the start's code is returned.
    logged("HI_MPI_VDEC_StopRecvStream", HI_MPI_VDEC_StopRecvStream(s32Chn), bLog);
    logged("HI_MPI_VDEC_ResetChn", HI_MPI_VDEC_ResetChn(s32Chn), bLog);
    return logged("HI_MPI_VDEC_StartRecvStream", HI_MPI_VDEC_StartRecvStream(s32Chn), bLog);
}

} // namespace

int Media_Bind(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dst, const char* pszCall)
{
    int32_t s32Ret = HI_MPI_SYS_Bind(&src, &dst);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: %sfailed with %#x!\n", pszCall, static_cast<unsigned>(s32Ret));
        return -1;
    }
    return 0;
}

int Media_UnBind(const MPI_BIND_CHN_S& src, const MPI_BIND_CHN_S& dst)
{
    if (Media_LogFailed("HI_MPI_SYS_UnBind", HI_MPI_SYS_UnBind(&src, &dst)) != 0)
        return -1;
    return 0;
}

// pstAttr must not be null; an unknown type returns -1 before any platform call.
int HI_Media_Vdec_CreateChn(int32_t s32Chn, const MEDIA_VDEC_ATTR_S* pstAttr)
{
    MPI_VDEC_CHN_ATTR_S stAttr{};
    switch (pstAttr->enType) {
    case MEDIA_VDEC_H264:
        stAttr.enType = MPI_PT_H264;
        break;
    case MEDIA_VDEC_H265:
        stAttr.enType = MPI_PT_H265;
        break;
    case MEDIA_VDEC_JPEG:
        stAttr.enType = MPI_PT_JPEG;
        break;
    default:
        MAIN_Log_Printf("[%s]: err type \n");
        return -1;
    }
    // Width x height x 2, computed in 64 bits and capped at UINT32_MAX: 1920 x 1080 gives
    // 4,147,200, while 65536 x 65536 gives 8,589,934,592 and is capped at 4,294,967,295.
    uint64_t u64Buf = static_cast<uint64_t>(pstAttr->u32Width) * pstAttr->u32Height * 2;
    stAttr.u32BufSize = u64Buf > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                      : static_cast<uint32_t>(u64Buf);
    stAttr.u32Word2 = 1;
    stAttr.u32PicWidth = pstAttr->u32Width;
    stAttr.u32PicHeight = pstAttr->u32Height;
    // Picture types get 1 in the first type word and stream types 2; the third word is 1 only for
    // H.265.
    bool bPicture = stAttr.enType == MPI_PT_JPEG || stAttr.enType == MPI_PT_MJPEG;
    stAttr.au32TypeWords[0] = bPicture ? 1 : 2;
    stAttr.au32TypeWords[1] = 1;
    stAttr.au32TypeWords[2] = stAttr.enType == MPI_PT_H265 ? 1 : 0;

    // A create failure returns the platform's non-zero code, not -1; the display mode result is
    // ignored, and the receive start's code becomes the return value.
    if (int32_t s32Ret = logged("HI_MPI_VDEC_CreateChn", HI_MPI_VDEC_CreateChn(s32Chn, &stAttr)))
        return s32Ret;
    HI_MPI_VDEC_SetDisplayMode(s32Chn, 1);
    return logged("HI_MPI_VDEC_StartRecvStream", HI_MPI_VDEC_StartRecvStream(s32Chn));
}

// Stop, then destroy; failures are only logged and the result is always 0.
int HI_Media_Vdec_DestroyChn(int32_t s32Chn)
{
    logged("HI_MPI_VDEC_StopRecvStream", HI_MPI_VDEC_StopRecvStream(s32Chn));
    logged("HI_MPI_VDEC_DestroyChn", HI_MPI_VDEC_DestroyChn(s32Chn));
    return 0;
}

// Any other query result, including other errors, counts as present and returns 0.
int HI_Media_Vdec_CheckChn(int32_t s32Chn)
{
    MPI_VDEC_CHN_STATUS_S stStatus{};
    return static_cast<uint32_t>(HI_MPI_VDEC_Query(s32Chn, &stStatus)) == kNoSuchChannel ? -1 : 0;
}

// The query result is ignored; the status starts zero-filled, so the count is 0 unless the query
// fills it.
uint32_t HI_Media_Vdec_GetLeftStreamFrames(int32_t s32Chn)
{
    MPI_VDEC_CHN_STATUS_S stStatus{};
    HI_MPI_VDEC_Query(s32Chn, &stStatus);
    return stStatus.u32LeftStreamFrames;
}

// The quiet form: no failure is logged and 0 is always returned, while HI_Media_Vdec_Reset logs
// each step and returns the start's code.
int HI_Media_Vdec_ResetChn(int32_t s32Chn)
{
    restart(s32Chn, false);
    return 0;
}

int HI_Media_Vdec_Reset(int32_t s32Chn)
{
    return restart(s32Chn, true);
}

// pstStream must not be null; the send does not wait (timeout 0), and a refused packet is dropped
// with 0 returned.
int HI_Media_Vdec_SendStream(int32_t s32Chn, const MEDIA_VDEC_STREAM_S* pstStream)
{
    const MPI_VDEC_STREAM_S stPacket{pstStream->pu8Addr, pstStream->u32Len, pstStream->u64PTS, pstStream->bFrameEnd,
                                     pstStream->bStreamEnd};
    int32_t s32Ret = HI_MPI_VDEC_SendStream(s32Chn, &stPacket, 0);
    if (s32Ret != 0) {
        int64_t s64Now = MAIN_GetTimeUs();
        int64_t s64Last = s_lastSendLogUs.load(std::memory_order_relaxed);
        // Logs when at least 1,000,000 us have passed since the last logged failure, or the clock
        // went back; the compare-exchange lets only one of several racing threads log. E.g. last
        // log at 5,000,000: a failure at 5,400,000 is silent, one at 6,000,000 logs and becomes
        // the new mark.
        if ((s64Now - s64Last >= 1000000 || s64Now < s64Last) &&
            s_lastSendLogUs.compare_exchange_strong(s64Last, s64Now, std::memory_order_relaxed))
            MAIN_Log_Printf("[%s]: HI_MPI_VDEC_SendStream failed errno 0x%x \n", static_cast<unsigned>(s32Ret));
    }
    return 0;
}

int HI_Media_VDEC_StopRecvStream(int32_t s32Chn)
{
    return switched("HI_Media_VDEC_StopRecvStream", "HI_MPI_VDEC_StopRecvStream", HI_MPI_VDEC_StopRecvStream(s32Chn));
}

int HI_Media_VDEC_StartRecvStream(int32_t s32Chn)
{
    return switched("HI_Media_VDEC_StartRecvStream", "HI_MPI_VDEC_StartRecvStream",
                    HI_MPI_VDEC_StartRecvStream(s32Chn));
}

// The group's channel 0 is the VPSS input end of the bind.
int HI_Media_Vdec_BindVpss(int32_t s32VdecChn, int32_t s32Grp)
{
    return Media_Bind(vdec_end(s32VdecChn), vpss_end(s32Grp, 0));
}

int HI_Media_Vdec_UnBindVpss(int32_t s32VdecChn, int32_t s32Grp)
{
    return Media_UnBind(vdec_end(s32VdecChn), vpss_end(s32Grp, 0));
}

int HI_Media_Venc_BindVdec(int32_t s32VencChn, int32_t s32Grp, int32_t s32GrpChn)
{
    // The source is the VPSS group channel and the destination is encoder channel s32VencChn on
    // device 0.
    return Media_Bind(vpss_end(s32Grp, s32GrpChn), MPI_BIND_CHN_S{MPI_MOD_VENC, 0, s32VencChn});
}

int HI_Media_Vdec_BindVenc(int32_t s32VdecChn, int32_t s32VencChn)
{
    // The empty prefix makes the failure line begin with "failed with".
    return Media_Bind(vdec_end(s32VdecChn), MPI_BIND_CHN_S{MPI_MOD_VENC, 0, s32VencChn}, "");
}

int HI_Media_Vdec_BindVo(int32_t s32VdecChn, int32_t s32VoLayer, int32_t s32VoChn)
{
    return Media_Bind(vdec_end(s32VdecChn), MPI_BIND_CHN_S{MPI_MOD_VO, s32VoLayer, s32VoChn});
}

int HI_Media_Vdec_UnBindVo(int32_t s32VdecChn, int32_t s32VoLayer, int32_t s32VoChn)
{
    return Media_UnBind(vdec_end(s32VdecChn), MPI_BIND_CHN_S{MPI_MOD_VO, s32VoLayer, s32VoChn});
}

// Only logs what is bound to channel 0 of the group and always returns 0; s32VdecChn is not used.
int HI_Media_Get_Vdec_BindVpss(int32_t s32VdecChn, int32_t s32Grp)
{
    (void)s32VdecChn;
    const char* pszName = "HI_Media_Get_Vdec_BindVpss";
    MPI_BIND_CHN_S stDest = vpss_end(s32Grp, 0);
    MPI_BIND_CHN_S stSrcChnOut{};
    int32_t s32Ret = HI_MPI_SYS_GetBindbyDest(&stDest, &stSrcChnOut);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: [%s]unbind,1\n", pszName);
        MAIN_Log_Printf("[%s]: [%s]s32Ret %#x\n", pszName, static_cast<unsigned>(s32Ret));
        return 0;
    }
    MAIN_Log_Printf("[%s]: [%s]stSrcChnOut.enModId %d,stSrcChnOut.s32DevId %d,stSrcChnOut.s32ChnId %d\n", pszName,
                    stSrcChnOut.enModId, stSrcChnOut.s32DevId, stSrcChnOut.s32ChnId);
    // Counted as bound when the source is a decoder whose device number equals s32Grp.
    if (stSrcChnOut.enModId == MPI_MOD_VDEC && stSrcChnOut.s32DevId == s32Grp)
        MAIN_Log_Printf("[%s]: [%s]bind\n", pszName);
    else
        MAIN_Log_Printf("[%s]: [%s]unbind,2\n", pszName);
    return 0;
}

// The stream callbacks and the video frame path.
//
// Threads: start, stop and the rebind run on "StreamProcess", and so does the
// stream-information callback, inside the start and before the sink delivers
// anything. The video and state callbacks (and the audio one, audio_path.cpp)
// run on the session's receive thread, one thread for both media; the video
// path's state below is only touched there, and sessions follow one another
// (a sink's thread has ended before the next one starts): the first thread
// to deliver a unit owns the video path's state (s_stVideoOwner) until the
// session has stopped. The output
// supervisor and the state machine talk to the video path through the atomic
// flags; the video path takes no lock and never waits. Its look at the
// rebuild flags and its send are one section that a rebuild of the video
// output waits out (MAIN_VideoUnitSection), so no unit reaches an output
// being rebuilt.
//
// Presentation clock: the decoder sees one continuous millisecond time line
// across sessions. Each unit advances it by the difference of the encoder's
// time stamps, taken modulo the 32-bit RTP clock so that its wrap (every 13
// hours at 90 kHz) is an ordinary step; a step of more than a few seconds
// either way is a new time base and handled as a session start, which puts
// the clock 30 ms behind the last time given. The clock never goes below 0.
//
// Owns the session record (the stream thread's: its start and stop check
// g_stStreamOwner), the callback block and the audio decoder channels
// (the AAC channel, and the G.711 channel on the next number, made for the
// stream that brings that audio).
#include "stream/rtsp_callbacks.h"

#include "config/main_config.h"
#include "core/main_log.h"
#include "stream/audio_path.h"
#include "stream/nosignal.h"
#include "stream/osd.h"
#include "stream/stream.h"
#include "stream/stream_internal.h"

#include <cstdlib>
#include <mutex>

MAIN_RTSP_SESSION_S g_stRtspSession;
MAIN_RTSP_CALLBACK_S g_stRtspCallback;

std::atomic<int32_t> g_bPtsReset{1};
std::atomic<int32_t> g_bPauseWait{0};
std::atomic<int32_t> g_bNeedIFrame{0};
std::atomic<int32_t> g_bRotateReset{0};
std::atomic<int32_t> g_enTxHdcpStatus{0};
std::atomic<int32_t> g_bVideoPause{0};
std::atomic<int32_t> g_bVideoMute{0};
std::atomic<int32_t> g_bRtspErr{0};
std::atomic<int32_t> g_bVdecBound{0};
std::atomic<uint32_t> g_u32VideoLostPackets{0};
std::atomic<uint32_t> g_u32VideoLossRuns{0};
std::atomic<uint32_t> g_u32VideoLostUnits{0};

namespace {

constexpr uint32_t kPayloadH264 = 96;
constexpr uint32_t kPayloadH265 = 98;

enum : uint32_t {
    kH264Idr = 5,
    kH264Sei = 6,
    kH264Sps = 7,
    kH265FirstIrap = 16, // BLA_W_LP: random-access pictures run from here ...
    kH265LastIrap = 21,  // ... to CRA, the key frames of an open-GOP encoder
    kH265Vps = 32,
    kH265Sei = 39,
    kKeyBoth = 2, // taken as a key frame in both codecs
    kPredicted = 1,
};

// The wrapper gives time stamps of the 90-kHz RTP clock in milliseconds,
// which wrap with the 32-bit stamp.
constexpr int64_t kRtpWrapMs = static_cast<int64_t>((uint64_t{1} << 32) / 90);
// A larger step of the encoder's time stamps is a new time base.
constexpr int64_t kMaxPtsStepMs = 3000;
// How far behind the last time given a new time base starts.
constexpr uint64_t kNewBaseBackMs = 30;

// Units waiting in the decoder: more than kLagFrames at the end of a GOP
// cost the display one frame period; more than kResetFrames at a key frame
// reset the decoder and the display path.
constexpr uint32_t kLagFrames = 2;
constexpr uint32_t kResetFrames = 12;

// The encoder's HDCP marker in an SEI unit: FF A5 at bytes 5 (H.264) or 6
// (H.265) from the start code, the state byte three on from the FF.
constexpr uint8_t kHdcpTag[2] = {0xFF, 0xA5};

struct VideoPath {
    uint64_t u64Clock = 0;     // presentation clock, ms
    uint64_t u64PrevClock = 0; // before its last ordinary step
    uint64_t u64LastPts = 0;   // last input time stamp
    int32_t s32GopFrm = -1;    // units since the last key frame
    int32_t s32Gop = -1;       // length of the last complete GOP
    bool bGopArmed = false;
    bool bFirstIPassed = false; // pause wait: the fresh I frame has gone on
    bool bPauseLogged = false;
};

VideoPath s_video;
MAIN_ThreadOwner s_stVideoOwner("the video path's state of the live session");

// Audio type the decoder channels were last set up for; the G.711 decoder
// type of the G.711 channel, -1 while there is none ("StreamProcess" only).
uint32_t s_u32AudioType = RTSP_AUDIO_PCM;
int32_t s_enG711Made = -1;

// A random-access picture (BLA, IDR, CRA): decoding can start on it, so it
// is a key frame of the GOP watch and the pause wait.
bool is_h265_irap(uint32_t u32Type)
{
    return u32Type >= kH265FirstIrap && u32Type <= kH265LastIrap;
}

bool is_key(uint32_t u32Payload, uint32_t u32Type)
{
    if (u32Type == kKeyBoth)
        return true;
    return u32Payload == kPayloadH264 ? u32Type == kH264Idr : is_h265_irap(u32Type);
}

// The encoder's time-stamp step, modulo the RTP clock's wrap.
int64_t pts_step(uint64_t u64Pts, uint64_t u64Last)
{
    int64_t d = static_cast<int64_t>(u64Pts - u64Last) % kRtpWrapMs;
    if (d > kRtpWrapMs / 2)
        d -= kRtpWrapMs;
    else if (d < -kRtpWrapMs / 2)
        d += kRtpWrapMs;
    return d;
}

void advance_clock(uint64_t u64Pts)
{
    VideoPath& v = s_video;
    int64_t d = pts_step(u64Pts, v.u64LastPts);
    if (g_bPtsReset.exchange(0) != 0 || d > kMaxPtsStepMs || d < -kMaxPtsStepMs) {
        MAIN_Log_Printf("[%s]: lastpts %lluMS, newpts %lluMS\n", static_cast<unsigned long long>(v.u64LastPts),
                        static_cast<unsigned long long>(u64Pts));
        v.u64Clock = v.u64Clock > kNewBaseBackMs ? v.u64Clock - kNewBaseBackMs : 0;
    } else {
        v.u64PrevClock = v.u64Clock;
        v.u64Clock = (d < 0 && static_cast<uint64_t>(-d) > v.u64Clock) ? 0 : v.u64Clock + static_cast<uint64_t>(d);
    }
    v.u64LastPts = u64Pts;
}

// Takes the HDCP state out of a marker unit; false for any other unit.
bool take_hdcp_marker(const RTSP_VIDEO_FRAME_S* f)
{
    bool h264 = f->u32PayloadType == kPayloadH264 && f->enNaluType == kH264Sei;
    bool h265 = f->u32PayloadType == kPayloadH265 && f->enNaluType == kH265Sei;
    uint32_t u32Tag = h264 ? 5 : 6;
    // A unit too short for the state byte carries no marker.
    if (!(h264 || h265) || f->u32Len < u32Tag + 4 || f->pu8Data[u32Tag] != kHdcpTag[0] ||
        f->pu8Data[u32Tag + 1] != kHdcpTag[1])
        return false;
    int32_t s32State = f->pu8Data[u32Tag + 3];
    int32_t s32Status = 0;
    if (s32State >= 1 && s32State <= 3)
        s32Status = s32State - 1;
    else
        MAIN_Log_Printf("[%s]: [%s,%d]hdcp_state %d,use default 0\n", "MAIN_Rtspclient_onVideoStream", __LINE__,
                        s32State);
    g_enTxHdcpStatus = s32Status;
    MAIN_Log_Printf("[%s]: [%s,%d]%s,enTxHdcpStatus %d\n", "MAIN_Rtspclient_onVideoStream", __LINE__,
                    h264 ? "H264" : "H265", s32Status);
    return true;
}

// While a pause waits for a fresh I frame, only that one I frame and units
// that are no picture go on. False: drop the unit.
bool pass_pause_wait(const RTSP_VIDEO_FRAME_S* f)
{
    VideoPath& v = s_video;
    if (g_bPauseWait == 0) {
        v.bFirstIPassed = false;
        v.bPauseLogged = false;
        return true;
    }
    if (!v.bPauseLogged) {
        MAIN_Log_Printf("[%s]: =================start pause skip===========\n");
        v.bPauseLogged = true;
    }
    const char* fn = "MAIN_Rtspclient_onVideoStream";
    bool h264 = f->u32PayloadType == kPayloadH264;
    if (!h264 && f->u32PayloadType != kPayloadH265) {
        MAIN_Log_Printf("[%s]: [%s,%d]unknow encode type %d\n", fn, __LINE__, static_cast<int>(f->u32PayloadType));
        return true;
    }
    const char* codec = h264 ? "h264" : "h265";
    bool bIFrame = h264 ? (f->enNaluType == kH264Idr || f->enNaluType == kKeyBoth) : is_h265_irap(f->enNaluType);
    if (bIFrame) {
        if (v.bFirstIPassed) {
            MAIN_Log_Printf("[%s]: [%s,%d]pause_wait,%s skip second and later I frame\n", fn, __LINE__, codec);
            return false;
        }
        v.bFirstIPassed = true;
        // Only a pending wait moves on: the supervisor may have ended it.
        int32_t s32Waiting = 1;
        g_bPauseWait.compare_exchange_strong(s32Waiting, 2);
        MAIN_Log_Printf("[%s]: [%s,%d]pause_wait,%s get first I frame\n", fn, __LINE__, codec);
        return true;
    }
    if (f->enNaluType == kPredicted) {
        MAIN_Log_Printf("[%s]: [%s,%d]pause_wait,%s skip P frame\n", fn, __LINE__, codec);
        return false;
    }
    if (v.bFirstIPassed)
        MAIN_Log_Printf("[%s]: [%s,%d]e%sType=%d,no skip\n", fn, __LINE__, codec, static_cast<int>(f->enNaluType));
    return true;
}

// Keeps the decoder's backlog bounded: one frame period less at the end of a
// GOP while it lags, a reset of decoder and display path at a key frame when
// it lags far.
void watch_gop(const RTSP_VIDEO_FRAME_S* f)
{
    VideoPath& v = s_video;
    const MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    bool h264 = f->u32PayloadType == kPayloadH264;
    const char* pfx = h264 ? "h264 " : "";
    if (f->enNaluType == kPredicted) {
        if (++v.s32GopFrm != v.s32Gop)
            return;
        uint32_t u32Left = HI_Media_Vdec_GetLeftStreamFrames(m.VdecChn);
        if (u32Left > kLagFrames && v.bGopArmed) {
            MAIN_Log_Printf("[%s]: [%s]%sloss frame  u32LeftStreamFrames=%d   s_s32GopFrm=%d   s_s32Gop=%d  pts=%llu\n",
                            "MAIN_Rtspclient_onVideoStream", pfx, static_cast<int>(u32Left), v.s32GopFrm, v.s32Gop,
                            static_cast<unsigned long long>(f->u64Pts));
            v.u64Clock = v.u64PrevClock;
        }
        v.bGopArmed = false;
        return;
    }
    if (!is_key(f->u32PayloadType, f->enNaluType))
        return;
    v.bGopArmed = true;
    v.s32Gop = v.s32GopFrm;
    v.s32GopFrm = 1;
    uint32_t u32Left = HI_Media_Vdec_GetLeftStreamFrames(m.VdecChn);
    if (u32Left <= kResetFrames)
        return;
    MAIN_Log_Printf("[%s]: [%s]%sreset vdec chn u32LeftStreamFrames=%d  pts=%llu\n", "MAIN_Rtspclient_onVideoStream",
                    pfx, static_cast<int>(u32Left), static_cast<unsigned long long>(f->u64Pts));
    MAIN_Log_Printf("[%s]: %sreset grp 0 ret %x\n", pfx, static_cast<unsigned>(HI_Media_Vpss_ResetGrp(m.VpssGrp)));
    MAIN_Log_Printf("[%s]: %sreset grp 1 ret %x\n", pfx,
                    static_cast<unsigned>(HI_Media_Vpss_ResetGrp(MAIN_SNAP_VPSS_GRP)));
    MAIN_Log_Printf("[%s]: %sclr vo chn ret %x\n", pfx,
                    static_cast<unsigned>(HI_Media_Vo_ClearChnKeep(m.VoDev, m.VoChn)));
    HI_Media_Vdec_ResetChn(m.VdecChn);
}

// Unbinds a decoder channel from both outputs and destroys it.
void release_adec(int32_t s32Chn)
{
    const MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    HI_Media_Adec_UnBindAo(s32Chn, m.HdmiAoDev, 0);
    HI_Media_Adec_UnBindAo(s32Chn, m.AudioAoDev, 0);
    MAIN_Log_Printf("[%s]: %s: stop adec\n", "MAIN_Rtspclient_onStreamInfo");
    int s32Ret = HI_Media_Adec_DestroyChn(s32Chn);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_Media_Adec_DestroyChn failed with %#x!\n", static_cast<unsigned>(s32Ret));
}

// Creates a decoder channel and binds it to both outputs, whatever the create
// gave (the channel may be there already).
void make_adec(int32_t s32Chn, int32_t enType)
{
    const MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    MAIN_Log_Printf("[%s]: %s: start adec\n", "MAIN_Rtspclient_onStreamInfo");
    int s32Ret = HI_Media_Adec_CreateChn(s32Chn, enType);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_Media_Adec_CreateChn failed with %#x!\n", static_cast<unsigned>(s32Ret));
    HI_Media_Adec_BindAo(s32Chn, m.HdmiAoDev, 0);
    HI_Media_Adec_BindAo(s32Chn, m.AudioAoDev, 0);
}

void release_g711()
{
    if (s_enG711Made < 0)
        return;
    release_adec(MAIN_Audio_G711Chn(&g_stMediaAttr));
    s_enG711Made = -1;
}

// Sets the decoder channels up for the session's audio type: AAC and G.711
// each have their own channel, made and bound to both outputs while a stream
// of theirs plays; PCM goes to the outputs directly.
void setup_audio_decoder(uint32_t u32Type)
{
    MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    switch (u32Type) {
    case RTSP_AUDIO_AAC:
        release_g711();
        make_adec(m.AdecChn, m.enAdecType);
        break;
    case RTSP_AUDIO_G711U:
    case RTSP_AUDIO_G711A: {
        int32_t enType = u32Type == RTSP_AUDIO_G711U ? MEDIA_ADEC_G711U : MEDIA_ADEC_G711A;
        if (s_u32AudioType == RTSP_AUDIO_AAC)
            release_adec(m.AdecChn);
        release_g711();
        make_adec(MAIN_Audio_G711Chn(&m), enType);
        s_enG711Made = enType;
        break;
    }
    case RTSP_AUDIO_PCM:
        release_adec(m.AdecChn);
        release_g711();
        break;
    default:
        break;
    }
}

} // namespace

int MAIN_Rtspclient_Start(MAIN_RTSP_SESSION_S* pstSession)
{
    g_stStreamOwner.Check();
    g_stRtspCallback.onStreamInfo = MAIN_Rtspclient_onStreamInfo;
    g_stRtspCallback.onAudioStream = MAIN_Rtspclient_onAudioStream;
    g_stRtspCallback.onVideoStream = MAIN_Rtspclient_onVideoStream;
    g_stRtspCallback.pReserved3 = nullptr;
    g_stRtspCallback.onState = MAIN_Rtspclient_onState;
    int32_t s32Transport = 0;
    {
        std::lock_guard<MAIN_RankedMutex> lock(g_ConfigMutex);
        s32Transport = g_stConfigAttr.stMisc.s32TransportType;
    }
    MAIN_Log_Printf("[%s]: [%s]: g_stConfigAttr.stMisc.s32TransportType=%d\n", __func__, s32Transport);
    g_u32VideoLostPackets = 0;
    g_u32VideoLossRuns = 0;
    g_u32VideoLostUnits = 0;
    void* pHandle = nullptr;
    if (RTSPCLIENT_LiveStreamStart(&pHandle, pstSession->azUrl, s32Transport, 1500, &g_stRtspCallback) != 0) {
        MAIN_Log_Printf("[%s]: RTSPCLIENT_LiveStreamStart err!\n");
        return -1;
    }
    pstSession->pHandle = pHandle;
    pstSession->bStarted = 1;
    return 0;
}

int MAIN_Rtspclient_Stop(MAIN_RTSP_SESSION_S* pstSession)
{
    g_stStreamOwner.Check();
    MAIN_Log_Printf("[%s]: \033[32mMAIN_Rtspclient_Stop:%d\033[0m\n", __LINE__);
    if (pstSession->bStarted == 0)
        return 0;
    if (RTSPCLIENT_LiveStreamStop(pstSession->pHandle) != 0) {
        MAIN_Log_Printf("[%s]: RTSPCLIENT_LiveStreamStop err!\n");
        return -1;
    }
    MAIN_Log_Printf("[%s]: \033[32mMAIN_Rtspclient_Stop:%d\033[0m\n", __LINE__);
    // The session's receive thread has ended: the next one owns the video path.
    s_stVideoOwner.Release();
    pstSession->bStarted = 0;
    pstSession->pHandle = nullptr;
    return 0;
}

int MAIN_Media_Vdec_Rebind(MAIN_MEDIA_ATTR_S* pstMedia)
{
    g_bVdecBound = 1;
    if (HI_Media_Vdec_CheckChn(pstMedia->JpegVdecChn) == 0) {
        int s32Ret = HI_Media_Vdec_DestroyChn(pstMedia->JpegVdecChn);
        if (s32Ret != 0)
            MAIN_Log_Printf("[%s]: HI_MPI_VDEC_DestroyChn %d failed errno 0x%x \n",
                            static_cast<int>(pstMedia->JpegVdecChn), static_cast<unsigned>(s32Ret));
    }
    int s32Ret = HI_Media_Vdec_UnBindVpss(pstMedia->JpegVdecChn, pstMedia->VpssGrp);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_Media_Vdec_UnBindVpss failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    s32Ret = HI_Media_Vdec_BindVpss(pstMedia->VdecChn, pstMedia->VpssGrp);
    if (s32Ret != 0) {
        MAIN_Log_Printf("[%s]: HI_Media_Vdec_BindVpss failed with %#x!\n", static_cast<unsigned>(s32Ret));
        return -1;
    }
    if (g_bNoSignalPic != 0) {
        g_bNoSignalPic = 0;
        g_bShowIpInfo = 0;
    }
    return 0;
}

int MAIN_Rtspclient_onStreamInfo(MAIN_RTSP_CALLBACK_S* pstBlock, RTSP_STREAM_INFO_S* pstInfo)
{
    (void)pstBlock;
    MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    MAIN_Log_Printf("[%s]: [%s]V %d\n", __func__, static_cast<int>(pstInfo->u32VideoPayload));
    MAIN_Log_Printf("[%s]: [%s]A %d\n", __func__, static_cast<int>(pstInfo->u32AudioType));
    MAIN_Log_Printf("[%s]: [%s]S %d\n", __func__, static_cast<int>(pstInfo->u32SampleRate));

    uint32_t enWanted = pstInfo->u32VideoPayload == kPayloadH264 ? MEDIA_VDEC_H264 : MEDIA_VDEC_H265;
    if (enWanted != m.stVdecAttr.enType) {
        // Written first: a recreation that fails is not tried again for the
        // same codec.
        m.stVdecAttr.enType = enWanted;
        int s32Ret = HI_Media_Vdec_DestroyChn(m.VdecChn);
        if (s32Ret != 0) {
            MAIN_Log_Printf("[%s]: HI_Media_Vdec_DestroyChn failed with %#x!\n", static_cast<unsigned>(s32Ret));
            return -1;
        }
        s32Ret = HI_Media_Vdec_CreateChn(m.VdecChn, &m.stVdecAttr);
        if (s32Ret != 0) {
            MAIN_Log_Printf("[%s]: HI_Media_Vdec_CreateChn failed with %#x!\n", static_cast<unsigned>(s32Ret));
            return -1;
        }
        g_bRotateReset = 1;
    }

    // A session without audio leaves the decoders as they are; its audio
    // words are all 0, which would read as G.711 mu-law.
    if (pstInfo->u32SampleRate != 0 && pstInfo->u32AudioType != s_u32AudioType) {
        MAIN_Log_Printf("[%s]: %s: audio encode type %d\n", __func__, static_cast<int>(pstInfo->u32AudioType));
        setup_audio_decoder(pstInfo->u32AudioType);
        s_u32AudioType = pstInfo->u32AudioType;
    }

    if (pstInfo->u32SampleRate != 0 && pstInfo->u32SampleRate != m.stAoAttr.u32CurSampleRate) {
        MAIN_Log_Printf("[%s]: [%s,%d]old sample rate %d,new sample rate %d\n", __func__, __LINE__,
                        static_cast<int>(m.stAoAttr.u32CurSampleRate), static_cast<int>(pstInfo->u32SampleRate));
        m.stAoAttr.u32CurSampleRate = pstInfo->u32SampleRate;
        m.stAoAttr.enSamplerate = pstInfo->u32SampleRate;
        MAIN_Media_AO_Rebuild(&m);
    }

    g_bPtsReset = 1;
    g_bWaitSpsVps = 1;
    g_bAudioHold = 1;
    return 0;
}

int MAIN_Rtspclient_onState(MAIN_RTSP_CALLBACK_S* pstBlock, int s32State)
{
    switch (s32State) {
    case RTSP_STATE_WAIT_FAILED:
    case RTSP_STATE_NO_DATA:
        MAIN_Log_Printf("[%s]: %s: enState %d\n", __func__, s32State);
        g_bRtspErr = 1;
        g_bStreamOk = 0;
        HI_Media_Vdec_Reset(g_stMediaAttr.VdecChn);
        break;
    case RTSP_STATE_VIDEO_LOSS: {
        MAIN_Log_Printf("[%s]: %s: video frame drop\n", __func__);
        RTSP_LOSS_STATS_S stLoss{};
        if (pstBlock != nullptr && RTSPCLIENT_LiveStreamLoss(pstBlock->pOwner, &stLoss) == 0) {
            g_u32VideoLostPackets = stLoss.u32LostPackets;
            g_u32VideoLossRuns = stLoss.u32LossRuns;
            g_u32VideoLostUnits = stLoss.u32LostUnits;
        }
        if (g_bWaitSpsVps == 0)
            g_bNeedIFrame = 1;
        break;
    }
    default:
        break;
    }
    return 0;
}

void MAIN_Rtspclient_onVideoStream(MAIN_RTSP_CALLBACK_S* pstBlock, RTSP_VIDEO_FRAME_S* pstFrame)
{
    (void)pstBlock;
    const RTSP_VIDEO_FRAME_S* f = pstFrame;
    s_stVideoOwner.Adopt();
    const MAIN_VideoUnitSection section;
    if (g_bVoRebuilding != 0)
        return;
    if (g_bWaitSpsVps != 0) {
        bool h264 = f->u32PayloadType == kPayloadH264;
        bool h265 = f->u32PayloadType == kPayloadH265;
        if ((h264 && f->enNaluType != kH264Sps) || (h265 && f->enNaluType != kH265Vps))
            return;
        g_bWaitSpsVps = 0;
    }
    if (take_hdcp_marker(f))
        return;
    advance_clock(f->u64Pts);
    if (!pass_pause_wait(f))
        return;
    watch_gop(f);
    if (g_bVideoPause != 0 || g_bVideoMute != 0)
        return;
    const MEDIA_VDEC_STREAM_S stStream{f->pu8Data, f->u32Len, s_video.u64Clock * 1000, 0, 0};
    HI_Media_Vdec_SendStream(g_stMediaAttr.VdecChn, &stStream);
}

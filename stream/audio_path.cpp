// The audio frame path.
//
// Threads: the callback runs on the session's receive thread (the same one as
// the video path, so the two never overlap); its state below lives for the
// process and is only touched there, sessions following one another. The
// pre-buffer list is shared with "StreamProcess", which empties it in its
// stop state: every list operation holds g_AudioListMutex, which is never
// held while the media platform is called. A rate change restarts the audio
// outputs from here under the output mutex.
//
// PCM plays straight into both outputs. After a restart the frames that come
// in a burst (queued in the network or the encoder) are thrown away, four
// frames are gathered and written at once, and later frames pass through
// without a copy. Every three seconds each output's clock word moves by at
// most one step, up when its queues stayed full, down when they ran dry, so
// that playback follows the encoder's clock within about 75 ppm.
//
// AAC and G.711 go to their decoder channels (set up for the session's audio
// type by the stream-information callback), whose output is bound to both
// outputs; frames are handed over as they are, never changed in the sink's
// buffer.
//
// Owns the pre-buffer list and its nodes.
#include "stream/audio_path.h"

#include "core/main_devmem.h"
#include "core/main_log.h"
#include "stream/stream_clock.h"
#include "stream/stream_internal.h"

#include <cstring>
#include <new>

AUDIO_LIST_NODE_S g_stAudioList{&g_stAudioList, &g_stAudioList, nullptr, nullptr};
MAIN_RankedMutex g_AudioListMutex{MAIN_LockRank::AUDIO_LIST, "g_AudioListMutex"};
std::atomic<int32_t> g_bAudioHold{0};
std::atomic<int32_t> g_bAudioRestart{0};
std::atomic<int32_t> g_bAudioListFlush{0};

namespace {

constexpr int64_t kHoldUs = 500000;
constexpr int64_t kWindowUs = 3000000;
constexpr uint32_t kFrameSamples = 1024;
constexpr uint32_t kMaxSkip = 15;
constexpr uint32_t kPrebufFrames = 4;
constexpr uint32_t kDefaultStatNum = 1000;

const char kFn[] = "MAIN_Rtspclient_onAudioStream";

// The clock words of a rate: nominal, and the bounds about 75 ppm either side.
struct ClockWords {
    uint32_t u32Rate;
    uint32_t u32Nominal;
    uint32_t u32Lower;
    uint32_t u32Upper;
};

const ClockWords kClockWords[] = {
    {48000, 0x200000, 0x1FFF64, 0x20009C},
    {44100, 0x1D6666, 0x1D65D6, 0x1D66F6},
    {32000, 0x155555, 0x1554ED, 0x1555BD},
    {16000, 0x155555, 0x1554ED, 0x1555BD},
};

const ClockWords* clock_words(uint32_t u32Rate)
{
    for (const ClockWords& w : kClockWords)
        if (w.u32Rate == u32Rate)
            return &w;
    return nullptr;
}

// How a three-second window of a rate is judged.
struct TrimParams {
    uint32_t u32Frames;    // frames in the window
    uint32_t u32UpWater;   // queue level that counts as full
    uint32_t u32LowWater;  // queue level that counts as empty
    uint32_t u32UpPoint;   // full frames that raise the clock
    uint32_t u32LowPoint;  // empty frames that lower it
    uint32_t u32FrameUsec; // duration of one frame
};

TrimParams trim_params(uint32_t u32Rate)
{
    uint32_t s = u32Rate * 3 / kFrameSamples;
    uint32_t u32FrameUsec = 1024000000u / u32Rate;
    if (s <= 800)
        return TrimParams{s, 4, 2, s / 5, s / 6, u32FrameUsec};
    return TrimParams{s, 9, 3, s / 10, s / 10, u32FrameUsec};
}

struct AudioPath {
    bool bHold = false;
    int64_t s64HoldStartUs = 0;
    int32_t s32Prebuf = 0; // 0 pass-through, 1 filling, 2 draining
    bool bArrivalPassed = false;
    bool bArrivalSeen = false;
    int64_t s64LastArrivalUs = 0;
    uint32_t u32Skip = 0;
    uint32_t u32Sent = 0;
    uint32_t au32Fail[2] = {0, 0}; // HDMI, analogue
    uint32_t u32StatNum = 0;
    bool bWindowStarted = false;
    int64_t s64WindowStartUs = 0;
    uint32_t au32Full[2] = {0, 0}; // by output device 0, 1
    uint32_t au32Empty[2] = {0, 0};
};

AudioPath s_audio;

uint32_t read_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writes one word into both clock registers, device 0's first.
void write_clock_words(uint32_t u32Word)
{
    for (uint32_t u32Reg : MAIN_AO_CLOCK_REG)
        DevmemWrite32(u32Reg, u32Word);
}

// A PCM frame after g_bAudioRestart: pre-buffer, arrival check and counters
// start afresh, the clocks at the rate's lower bound.
void restart_pcm(uint32_t u32Rate)
{
    AudioPath& a = s_audio;
    a.s32Prebuf = 1;
    a.bArrivalPassed = false;
    a.bArrivalSeen = false;
    a.s64LastArrivalUs = 0;
    const ClockWords* w = clock_words(u32Rate);
    uint32_t u32Min = w ? w->u32Lower : 0;
    if (w)
        write_clock_words(u32Min);
    MAIN_Log_Printf("[%s]: %s: u32SampleRate %d,pllmin 0x%X(%d)\n", kFn, static_cast<int>(u32Rate), u32Min,
                    static_cast<int>(u32Min));
    TrimParams p = trim_params(u32Rate);
    MAIN_Log_Printf("[%s]: frame_statistics_num %d,up_water_line %d,low_water_line %d,up_point_line %d,"
                    "low_point_line %d,OneFrameusec %d\n",
                    static_cast<int>(p.u32Frames), static_cast<int>(p.u32UpWater), static_cast<int>(p.u32LowWater),
                    static_cast<int>(p.u32UpPoint), static_cast<int>(p.u32LowPoint), static_cast<int>(p.u32FrameUsec));
    a.au32Fail[0] = a.au32Fail[1] = 0;
    a.u32Sent = 0;
    a.u32StatNum = u32Rate * 2 / kFrameSamples;
    MAIN_Log_Printf("[%s]: n_statistics_num %d\n", static_cast<int>(a.u32StatNum));
}

// Until the first frame that comes at the live pace, frames are dropped.
bool passes_arrival(uint32_t u32Rate, int64_t s64NowUs)
{
    AudioPath& a = s_audio;
    if (a.bArrivalPassed)
        return true;
    bool bGap = a.bArrivalSeen && s64NowUs - a.s64LastArrivalUs > trim_params(u32Rate).u32FrameUsec;
    a.bArrivalSeen = true;
    a.s64LastArrivalUs = s64NowUs;
    a.bArrivalPassed = bGap;
    return bGap;
}

// Counts the frame into the window, or closes the window and moves each
// clock word by at most one step.
void trim_clocks(uint32_t u32Rate, const MEDIA_AO_CHN_STAT_S (&stat)[2][2], int64_t s64NowUs)
{
    AudioPath& a = s_audio;
    TrimParams p = trim_params(u32Rate);
    if (a.bWindowStarted && s64NowUs - a.s64WindowStartUs < kWindowUs) {
        for (int d = 0; d < 2; ++d) {
            if (stat[d][0].u32Busy >= p.u32UpWater && stat[d][1].u32Busy >= p.u32UpWater)
                ++a.au32Full[d];
            else if (stat[d][0].u32Busy <= p.u32LowWater && stat[d][1].u32Busy <= p.u32LowWater)
                ++a.au32Empty[d];
        }
        return;
    }
    a.bWindowStarted = true;
    a.s64WindowStartUs = s64NowUs;
    const ClockWords* w = clock_words(u32Rate);
    for (int d = 0; d < 2 && w; ++d) {
        uint32_t u32Word = 0;
        if (DevmemRead32(MAIN_AO_CLOCK_REG[d], &u32Word) != 0)
            continue;
        if (a.au32Empty[d] > p.u32LowPoint) {
            if (u32Word > w->u32Lower)
                DevmemWrite32(MAIN_AO_CLOCK_REG[d], u32Word - 1);
        } else if (a.au32Full[d] > p.u32UpPoint && u32Word < w->u32Upper) {
            DevmemWrite32(MAIN_AO_CLOCK_REG[d], u32Word + 1);
        }
    }
    a.au32Full[0] = a.au32Full[1] = a.au32Empty[0] = a.au32Empty[1] = 0;
}

// The encoder's rate changed: the outputs restart at the new one, the path
// restarts with the next frame and drops a few more.
void change_rate(uint32_t u32Rate)
{
    AudioPath& a = s_audio;
    MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    uint32_t u32Old = m.stAoAttr.u32CurSampleRate;
    m.stAoAttr.u32CurSampleRate = u32Rate;
    m.stAoAttr.enSamplerate = u32Rate;
    MAIN_Log_Printf("[%s]: %s: samplerate,old %d,new %d\n", kFn, static_cast<int>(u32Old), static_cast<int>(u32Rate));
    MAIN_Log_Printf("[%s]: %s: samplepoint,old %d,new %d\n", kFn, static_cast<int>(m.stAoAttr.u32PtNumPerFrm),
                    static_cast<int>(kFrameSamples));
    m.stAoAttr.u32PtNumPerFrm = kFrameSamples;
    MAIN_Audio_ListFlush();
    g_bAudioRestart = 1;
    MAIN_Media_AO_Restart(&m, 0);
    a.u32Skip = ((1000 * kFrameSamples + 20 * u32Rate - 1) / 1000) / kFrameSamples;
    MAIN_Log_Printf("[%s]: skip_flag %d\n", static_cast<int>(a.u32Skip));
    if (a.u32Skip > kMaxSkip) {
        a.u32Skip = kMaxSkip;
        MAIN_Log_Printf("[%s]: reset skip_flag %d\n", static_cast<int>(a.u32Skip));
    }
}

// The platform's code of a refused frame; 0 when it was queued.
int32_t queue_frame(int32_t s32Dev, const MEDIA_AUDIO_FRAME_S& f)
{
    int32_t s32Err = 0;
    if (HI_Media_Ao_SendFrame(s32Dev, 0, &f, &s32Err) == 0)
        return 0;
    return s32Err != 0 ? s32Err : -1;
}

void send_to(int32_t s32Dev, const MEDIA_AUDIO_FRAME_S& f, uint32_t* pu32Fail, const char* pszName)
{
    int32_t s32Err = queue_frame(s32Dev, f);
    if (s32Err == 0)
        return;
    if (*pu32Fail % s_audio.u32StatNum == 0)
        MAIN_Log_Printf("[%s]: HI_Media_Ao_SendFrame %s failed with %#x!\n", pszName, static_cast<unsigned>(s32Err));
    ++*pu32Fail;
}

// One PCM frame to both outputs, with the clock trim on the way.
void output_pcm(const RTSP_AUDIO_FRAME_S* f, uint32_t u32Rate)
{
    AudioPath& a = s_audio;
    MAIN_MEDIA_ATTR_S& m = g_stMediaAttr;
    MEDIA_AO_CHN_STAT_S stat[2][2] = {};
    for (int32_t d = 0; d < 2; ++d)
        for (int32_t c = 0; c < 2; ++c)
            HI_Media_AO_QueryChnStat(d, c, &stat[d][c]);
    trim_clocks(u32Rate, stat, MAIN_Stream_NowUs());

    if (u32Rate != m.stAoAttr.u32CurSampleRate || m.stAoAttr.u32PtNumPerFrm != kFrameSamples) {
        change_rate(u32Rate);
        return;
    }
    if (a.u32StatNum == 0)
        a.u32StatNum = kDefaultStatNum;
    if (a.u32Sent % a.u32StatNum == 0) {
        if (a.au32Fail[0] != 0)
            MAIN_Log_Printf("[%s]: n1 %d!\n", static_cast<int>(a.au32Fail[0]));
        if (a.au32Fail[1] != 0)
            MAIN_Log_Printf("[%s]: n2 %d!\n", static_cast<int>(a.au32Fail[1]));
        a.au32Fail[0] = a.au32Fail[1] = 0;
    }
    ++a.u32Sent;
    MEDIA_AUDIO_FRAME_S stFrame{};
    stFrame.enBitwidth = 1;
    stFrame.enSoundmode = 1;
    stFrame.pVirAddr[0] = f->pu8DataPtr;
    stFrame.pVirAddr[1] = f->pu8DataPtr + MAIN_PCM_CHN1_OFFSET;
    stFrame.u32Seq = f->u32Reserved;
    stFrame.u32Len = MAIN_PCM_CHN_LEN;
    send_to(m.HdmiAoDev, stFrame, &a.au32Fail[0], "HdmiAoDev");
    send_to(m.AudioAoDev, stFrame, &a.au32Fail[1], "AudioAoDev");
}

// Unlinks the list's first node and hands it over; null when the list is
// empty. The caller holds g_AudioListMutex.
std::unique_ptr<AUDIO_LIST_NODE_S> take_first_locked()
{
    g_AudioListMutex.AssertHeld();
    AUDIO_LIST_NODE_S* n = g_stAudioList.next;
    if (n == &g_stAudioList)
        return nullptr;
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->next = n->prev = nullptr;
    return std::unique_ptr<AUDIO_LIST_NODE_S>(n);
}

std::unique_ptr<AUDIO_LIST_NODE_S> take_first()
{
    std::lock_guard<MAIN_RankedMutex> lock(g_AudioListMutex);
    return take_first_locked();
}

void prebuffer_pcm(const RTSP_AUDIO_FRAME_S* f, uint32_t u32Rate)
{
    AudioPath& a = s_audio;
    if (a.s32Prebuf == 0) {
        output_pcm(f, u32Rate);
        return;
    }
    if (a.s32Prebuf == 1) {
        uint32_t u32Nodes = 0;
        {
            std::lock_guard<MAIN_RankedMutex> lock(g_AudioListMutex);
            Audio_SendList(f, &g_stAudioList);
            for (const AUDIO_LIST_NODE_S* n = g_stAudioList.next; n != &g_stAudioList; n = n->next)
                ++u32Nodes;
        }
        if (u32Nodes < kPrebufFrames)
            return;
        a.s32Prebuf = 2;
    }
    // All gathered frames go at once: four in each output queue before live
    // frames follow.
    while (std::unique_ptr<AUDIO_LIST_NODE_S> n = take_first())
        output_pcm(n->pData.get(), read_le32(n->pData->pu8DataPtr + MAIN_PCM_RATE_OFFSET));
    a.s32Prebuf = 0;
}

void send_to_decoder(int32_t s32Chn, const RTSP_AUDIO_FRAME_S* f, uint64_t u64TimeStamp)
{
    const MEDIA_AUDIO_STREAM_S stStream{f->pu8DataPtr, f->u32DataLen, u64TimeStamp, f->u32Reserved};
    int s32Ret = HI_Media_Adec_SendStream(s32Chn, &stStream);
    if (s32Ret != 0)
        MAIN_Log_Printf("[%s]: HI_Media_Adec_SendStream failed with %#x!\n", static_cast<unsigned>(s32Ret));
}

} // namespace

int Audio_SendList(const RTSP_AUDIO_FRAME_S* pstFrame, AUDIO_LIST_NODE_S* pstHead)
{
    if (pstHead == &g_stAudioList)
        g_AudioListMutex.AssertHeld();
    const char* fn = "Audio_SendList";
    if (pstFrame->u32DataLen > MAIN_PCM_FRAME_LEN) {
        MAIN_Log_Printf("[%s]: %s: pAFrame->u32DataLen %d too big!\n", fn, static_cast<int>(pstFrame->u32DataLen));
        return -1;
    }
    std::unique_ptr<AUDIO_LIST_NODE_S> node(new (std::nothrow) AUDIO_LIST_NODE_S{});
    if (!node) {
        MAIN_Log_Printf("[%s]: %s: pstData malloc Failed!\n", fn);
        return -1;
    }
    node->pData.reset(new (std::nothrow) RTSP_AUDIO_FRAME_S(*pstFrame));
    if (!node->pData) {
        MAIN_Log_Printf("[%s]: %s: pstData->pData malloc Failed!\n", fn);
        return -1;
    }
    node->pSamples.reset(new (std::nothrow) uint8_t[pstFrame->u32DataLen]);
    if (!node->pSamples) {
        MAIN_Log_Printf("[%s]: %s: pstAduioCopy->pu8DataPtr malloc Failed!\n", fn);
        return -1;
    }
    if (pstFrame->u32DataLen != 0)
        memcpy(node->pSamples.get(), pstFrame->pu8DataPtr, pstFrame->u32DataLen);
    node->pData->pu8DataPtr = node->pSamples.get();
    AUDIO_LIST_NODE_S* n = node.release();
    n->next = pstHead;
    n->prev = pstHead->prev;
    pstHead->prev->next = n;
    pstHead->prev = n;
    return 0;
}

void MAIN_Audio_ListFlush(void)
{
    std::lock_guard<MAIN_RankedMutex> lock(g_AudioListMutex);
    g_bAudioListFlush = 1;
    while (take_first_locked()) {
    }
    g_bAudioListFlush = 0;
}

void MAIN_Rtspclient_onAudioStream(MAIN_RTSP_CALLBACK_S* pstBlock, RTSP_AUDIO_FRAME_S* pstFrame)
{
    (void)pstBlock;
    AudioPath& a = s_audio;
    const RTSP_AUDIO_FRAME_S* f = pstFrame;
    int64_t s64NowUs = MAIN_Stream_NowUs();

    if (g_bAudioHold.exchange(0) != 0) {
        a.bHold = true;
        a.s64HoldStartUs = s64NowUs;
    }
    if (a.bHold) {
        if (s64NowUs - a.s64HoldStartUs < kHoldUs)
            return;
        a.bHold = false;
    }
    if (g_bAoRebuilding != 0)
        return;

    uint32_t u32Rate = 0;
    if (f->u32AudioType == RTSP_AUDIO_PCM) {
        // Only whole frames at a rate the outputs play: the rate word and
        // channel 1 lie at fixed offsets.
        if (f->u32DataLen != MAIN_PCM_FRAME_LEN)
            return;
        u32Rate = read_le32(f->pu8DataPtr + MAIN_PCM_RATE_OFFSET);
        if (!Media_Ao_RatePlayable(u32Rate))
            return;
        if (g_bAudioRestart.exchange(0) != 0)
            restart_pcm(u32Rate);
        if (!passes_arrival(u32Rate, s64NowUs))
            return;
    } else if (g_bAudioRestart.exchange(0) != 0) {
        if (const ClockWords* w = clock_words(g_stMediaAttr.stAoAttr.u32CurSampleRate))
            write_clock_words(w->u32Nominal);
    }

    if (a.u32Skip > 0) {
        --a.u32Skip;
        return;
    }
    if (g_bAudioListFlush != 0)
        return;

    switch (f->u32AudioType) {
    case RTSP_AUDIO_AAC:
        send_to_decoder(g_stMediaAttr.AdecChn, f, 0);
        break;
    case RTSP_AUDIO_G711U:
    case RTSP_AUDIO_G711A:
        send_to_decoder(MAIN_Audio_G711Chn(&g_stMediaAttr), f, f->u64Pts * 1000);
        break;
    case RTSP_AUDIO_PCM:
        prebuffer_pcm(f, u32Rate);
        break;
    default:
        break;
    }
}

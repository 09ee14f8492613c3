// Media platform stand-in: the audio decoder, and the registries of audio
// decoders and encoders.
//
// A decoder channel runs the decoder registered for its payload type (or a
// built-in one: G.711 A-law and mu-law decode with libavcodec; G.726 and
// ADPCM are known to the registry but not in the stand-in, so a channel of
// theirs is refused). Its thread "hi_Adec_Dec" takes packets from the
// channel's buffer and hands them to the decoder: in pack mode each packet on
// its own, in stream mode as one byte stream that the decoder cuts into
// frames, bytes it cannot use yet waiting for the next packet. Each frame put
// out goes, as a PCM frame, to every audio output channel bound to the
// decoder channel; an output whose queue is full holds the decoder back,
// which fills the decoder's buffer, so that a sender that does not wait loses
// packets rather than time.
//
// Threads: the registries and the channel table are guarded by the platform
// mutex, each channel's buffer by its own mutex. The decoder's open runs on
// the creating thread under the platform mutex (it must not call the
// platform), decode and frame information on the channel's thread, close on
// the destroying thread after the channel's thread has ended.
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

// Bytes a stream-mode channel keeps waiting for the rest of a frame; a
// decoder that takes none of that much is fed garbage, which is dropped.
constexpr size_t kMaxPending = 4 * MPI_ADEC_MAX_PACKET;
constexpr int32_t kOutputPollMs = 20;

int32_t adec_err(uint32_t e)
{
    return mp::code(MPI_MOD_ADEC, e);
}

int32_t aenc_err(uint32_t e)
{
    return mp::code(MPI_MOD_AENC, e);
}

// ---- built-in G.711 decoders ----

struct G711 {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
};

int32_t g711_close(void* pDecoder)
{
    auto* g = static_cast<G711*>(pDecoder);
    avcodec_free_context(&g->ctx);
    av_packet_free(&g->pkt);
    av_frame_free(&g->frame);
    delete g;
    return 0;
}

int32_t g711_open(AVCodecID id, void** ppDecoder)
{
    mp::quiet_codecs();
    const AVCodec* codec = avcodec_find_decoder(id);
    auto* g = new G711;
    g->ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    g->pkt = av_packet_alloc();
    g->frame = av_frame_alloc();
    bool ok = g->ctx != nullptr && g->pkt != nullptr && g->frame != nullptr;
    if (ok) {
        g->ctx->sample_rate = 8000;
        av_channel_layout_default(&g->ctx->ch_layout, 1);
        ok = avcodec_open2(g->ctx, codec, nullptr) == 0;
    }
    if (!ok) {
        g711_close(g);
        return adec_err(MPI_ENOMEM);
    }
    *ppDecoder = g;
    return 0;
}

int32_t g711a_open(void*, void** ppDecoder)
{
    return g711_open(AV_CODEC_ID_PCM_ALAW, ppDecoder);
}

int32_t g711u_open(void*, void** ppDecoder)
{
    return g711_open(AV_CODEC_ID_PCM_MULAW, ppDecoder);
}

// Every byte is one sample: the call takes as many as one output holds.
int32_t g711_decode(void* pDecoder, uint8_t** ppu8In, int32_t* ps32Left, int16_t* ps16Out, uint32_t* pu32OutLen,
                    uint32_t* pu32Chns)
{
    auto* g = static_cast<G711*>(pDecoder);
    int32_t n = std::min<int32_t>(*ps32Left, static_cast<int32_t>(MPI_ADEC_MAX_OUT_SAMPLES));
    g->pkt->data = *ppu8In;
    g->pkt->size = n;
    int rc = avcodec_send_packet(g->ctx, g->pkt);
    g->pkt->data = nullptr;
    g->pkt->size = 0;
    *ppu8In += n;
    *ps32Left -= n;
    if (rc < 0 || avcodec_receive_frame(g->ctx, g->frame) < 0)
        return adec_err(MPI_EILLEGAL_PARAM);
    int samples = std::min(g->frame->nb_samples, n);
    memcpy(ps16Out, g->frame->data[0], static_cast<size_t>(samples) * 2);
    av_frame_unref(g->frame);
    *pu32OutLen = static_cast<uint32_t>(samples) * 2;
    *pu32Chns = 1;
    return 0;
}

int32_t g711_reset(void* pDecoder)
{
    avcodec_flush_buffers(static_cast<G711*>(pDecoder)->ctx);
    return 0;
}

MPI_ADEC_DECODER_S builtin_decoder(uint32_t enType, const char* name, decltype(MPI_ADEC_DECODER_S::pfnOpenDecoder) open)
{
    MPI_ADEC_DECODER_S d{};
    d.enType = enType;
    snprintf(d.aszName, sizeof d.aszName, "%s", name);
    if (open != nullptr) {
        d.pfnOpenDecoder = open;
        d.pfnDecodeFrm = g711_decode;
        d.pfnCloseDecoder = g711_close;
        d.pfnResetDecoder = g711_reset;
    }
    return d;
}

MPI_AENC_ENCODER_S builtin_encoder(uint32_t enType, const char* name)
{
    MPI_AENC_ENCODER_S e{};
    e.enType = enType;
    snprintf(e.aszName, sizeof e.aszName, "%s", name);
    return e;
}

// ---- registries (guarded by the platform mutex) ----

struct Registries {
    std::vector<MPI_ADEC_DECODER_S> decoders;
    std::vector<MPI_AENC_ENCODER_S> encoders;
};
Registries& s_reg = *new Registries;

Registries& registries_locked()
{
    if (s_reg.decoders.empty()) {
        s_reg.decoders = {
            builtin_decoder(MPI_PT_G711A, "G711A", g711a_open), builtin_decoder(MPI_PT_G711U, "G711U", g711u_open),
            builtin_decoder(MPI_PT_G726, "G726", nullptr), builtin_decoder(MPI_PT_ADPCMA, "ADPCM", nullptr)};
        s_reg.encoders = {builtin_encoder(MPI_PT_G711A, "G711A"), builtin_encoder(MPI_PT_G711U, "G711U"),
                          builtin_encoder(MPI_PT_G726, "G726"), builtin_encoder(MPI_PT_ADPCMA, "ADPCM")};
    }
    return s_reg;
}

template <typename T> const T* find_codec(const std::vector<T>& list, uint32_t enType)
{
    for (const T& c : list)
        if (c.enType == enType)
            return &c;
    return nullptr;
}

// Adds a codec unless its payload type is taken or the list is full.
template <typename T> int32_t add_codec(std::vector<T>& list, const T& codec, int32_t* ps32Handle, int32_t s32Mod)
{
    if (find_codec(list, codec.enType) != nullptr)
        return mp::code(s32Mod, MPI_EEXIST);
    if (list.size() >= static_cast<size_t>(MPI_AUDIO_MAX_CODECS))
        return mp::code(s32Mod, MPI_ENOMEM);
    list.push_back(codec);
    list.back().aszName[sizeof codec.aszName - 1] = '\0';
    *ps32Handle = static_cast<int32_t>(list.size() - 1);
    return 0;
}

// ---- decoder channels ----

struct AdecChn {
    MPI_ADEC_CHN_ATTR_S stAttr{};
    MPI_ADEC_DECODER_S stDec{};
    void* pDecoder = nullptr; // the decoder's object: its open, its thread, its close

    std::mutex mtx; // the buffer and the counters below
    std::condition_variable cvWork;
    std::condition_variable cvSpace;
    std::deque<std::vector<uint8_t>> queue;
    bool bHold = false;
    bool bQuit = false;
    std::atomic<bool> bGone{false}; // read by the thread while it waits for an output
    uint32_t u32Packets = 0;
    uint32_t u32Frames = 0;
    uint32_t u32Errors = 0;
    int32_t s32LastError = 0;
    std::array<uint32_t, 8> au32FrmInfo{};

    std::thread thread;
};
using AdecPtr = std::shared_ptr<AdecChn>;

// Guarded by the platform mutex.
std::array<AdecPtr, MPI_ADEC_MAX_CHN>& s_chn = *new std::array<AdecPtr, MPI_ADEC_MAX_CHN>;

int32_t find_locked(int32_t s32Chn, AdecPtr* pChn)
{
    if (s32Chn < 0 || s32Chn >= MPI_ADEC_MAX_CHN)
        return adec_err(MPI_EINVAL_CHN);
    if (!s_chn[static_cast<size_t>(s32Chn)])
        return adec_err(MPI_EUNEXIST);
    *pChn = s_chn[static_cast<size_t>(s32Chn)];
    return 0;
}

class DecodeThread {
  public:
    DecodeThread(int32_t s32Chn, AdecPtr chn) : s32Chn_(s32Chn), chn_(std::move(chn)) {}

    void run()
    {
        mp::name_thread("hi_Adec_Dec");
        for (;;) {
            std::vector<uint8_t> packet;
            {
                std::unique_lock<std::mutex> lock(chn_->mtx);
                chn_->cvWork.wait(lock, [&] { return chn_->bQuit || (!chn_->bHold && !chn_->queue.empty()); });
                if (chn_->bQuit)
                    return;
                packet = std::move(chn_->queue.front());
                chn_->queue.pop_front();
            }
            chn_->cvSpace.notify_all();
            if (chn_->stAttr.enMode == MPI_ADEC_MODE_STREAM) {
                pending_.insert(pending_.end(), packet.begin(), packet.end());
                size_t used = decode(pending_, true);
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
                if (pending_.size() > kMaxPending)
                    pending_.clear();
            } else {
                decode(packet, false);
            }
        }
    }

  private:
    // Decodes frames from `in` until it is used up or the decoder takes
    // nothing more; returns the bytes taken. In stream mode a call that takes
    // nothing waits for more bytes and is no failure.
    size_t decode(std::vector<uint8_t>& in, bool bStream)
    {
        uint8_t* p = in.data();
        int32_t left = static_cast<int32_t>(in.size());
        while (left > 0 && !chn_->bGone.load()) {
            const int32_t before = left;
            uint8_t* const at = p;
            uint32_t u32Len = 0;
            uint32_t u32Chns = 0;
            int32_t s32Ret = chn_->stDec.pfnDecodeFrm(chn_->pDecoder, &p, &left, out_.data(), &u32Len, &u32Chns);
            if (left < 0 || left > before || p != at + (before - left)) {
                count(adec_err(MPI_EILLEGAL_PARAM)); // a decoder that lost its place: drop the rest
                return in.size();
            }
            bool bProgress = left < before;
            if (s32Ret != 0) {
                if (bProgress || !bStream)
                    count(s32Ret);
            } else if (u32Chns < 1 || u32Chns > 2 || u32Len == 0 || u32Len % 2 != 0 ||
                       u32Len / 2 > MPI_ADEC_MAX_OUT_SAMPLES) {
                count(adec_err(MPI_EILLEGAL_PARAM));
            } else {
                deliver(u32Len, u32Chns);
            }
            if (!bProgress)
                break;
        }
        return in.size() - static_cast<size_t>(left);
    }

    void count(int32_t s32Err)
    {
        std::lock_guard<std::mutex> lock(chn_->mtx);
        ++chn_->u32Errors;
        chn_->s32LastError = s32Err;
    }

    void deliver(uint32_t u32Len, uint32_t u32Chns)
    {
        std::array<uint32_t, 8> info{};
        if (chn_->stDec.pfnGetFrmInfo != nullptr)
            chn_->stDec.pfnGetFrmInfo(chn_->pDecoder, info.data());
        {
            std::lock_guard<std::mutex> lock(chn_->mtx);
            ++chn_->u32Frames;
            chn_->au32FrmInfo = info;
        }
        MPI_AUDIO_FRAME_S f{};
        f.enBitwidth = MPI_AUDIO_BIT_WIDTH_16;
        f.enSoundmode = u32Chns == 2 ? MPI_AUDIO_SOUND_MODE_STEREO : MPI_AUDIO_SOUND_MODE_MONO;
        f.pVirAddr[0] = out_.data();
        f.pVirAddr[1] = u32Chns == 2 ? out_.data() + u32Len / 2 : nullptr;
        f.u32Len = u32Len;
        std::vector<MPI_BIND_CHN_S> dests;
        {
            std::lock_guard<std::mutex> lock(mp::platform_mutex());
            dests = mp::bound_dests_locked(MPI_BIND_CHN_S{MPI_MOD_ADEC, 0, s32Chn_});
        }
        for (const MPI_BIND_CHN_S& d : dests) {
            int32_t s32Ret;
            do
                s32Ret = mp::ao_send(d.s32DevId, d.s32ChnId, f, kOutputPollMs);
            while (s32Ret == mp::code(MPI_MOD_AO, MPI_EBUF_FULL) && !chn_->bGone.load());
        }
    }

    int32_t s32Chn_;
    AdecPtr chn_;
    std::vector<uint8_t> pending_;
    std::vector<int16_t> out_ = std::vector<int16_t>(2 * MPI_ADEC_MAX_OUT_SAMPLES);
};

void end_thread(const AdecPtr& chn)
{
    {
        std::lock_guard<std::mutex> lock(chn->mtx);
        chn->bQuit = true;
        chn->bGone.store(true);
        chn->queue.clear();
    }
    chn->cvWork.notify_all();
    chn->cvSpace.notify_all();
    if (chn->thread.joinable())
        chn->thread.join();
    chn->stDec.pfnCloseDecoder(chn->pDecoder);
}

} // namespace

int32_t HI_MPI_ADEC_RegisterDecoder(int32_t* ps32Handle, const MPI_ADEC_DECODER_S* pstDecoder)
{
    MP_FAULT_CHECK();
    if (ps32Handle == nullptr || pstDecoder == nullptr || pstDecoder->pfnOpenDecoder == nullptr ||
        pstDecoder->pfnDecodeFrm == nullptr || pstDecoder->pfnCloseDecoder == nullptr)
        return adec_err(MPI_ENULL_PTR);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return add_codec(registries_locked().decoders, *pstDecoder, ps32Handle, MPI_MOD_ADEC);
}

int32_t HI_MPI_AENC_RegisterEncoder(int32_t* ps32Handle, const MPI_AENC_ENCODER_S* pstEncoder)
{
    MP_FAULT_CHECK();
    if (ps32Handle == nullptr || pstEncoder == nullptr || pstEncoder->pfnOpenEncoder == nullptr ||
        pstEncoder->pfnEncodeFrm == nullptr || pstEncoder->pfnCloseEncoder == nullptr)
        return aenc_err(MPI_ENULL_PTR);
    if (pstEncoder->u32MaxFrmLen == 0)
        return aenc_err(MPI_EILLEGAL_PARAM);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    return add_codec(registries_locked().encoders, *pstEncoder, ps32Handle, MPI_MOD_AENC);
}

int32_t HI_MPI_ADEC_CreateChn(int32_t s32Chn, const MPI_ADEC_CHN_ATTR_S* pstAttr)
{
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return adec_err(MPI_ENULL_PTR);
    if (s32Chn < 0 || s32Chn >= MPI_ADEC_MAX_CHN)
        return adec_err(MPI_EINVAL_CHN);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (!mp::sys_ready_locked())
        return adec_err(MPI_ENOT_READY);
    if (s_chn[static_cast<size_t>(s32Chn)])
        return adec_err(MPI_EEXIST);
    const MPI_ADEC_DECODER_S* dec = find_codec(registries_locked().decoders, pstAttr->enType);
    if (dec == nullptr || dec->pfnOpenDecoder == nullptr)
        return adec_err(MPI_ENOT_SUPPORT);
    if (pstAttr->u32BufSize < 1 || pstAttr->u32BufSize > 50 || pstAttr->enMode > MPI_ADEC_MODE_STREAM)
        return adec_err(MPI_EILLEGAL_PARAM);

    auto chn = std::make_shared<AdecChn>();
    chn->stAttr = *pstAttr;
    chn->stDec = *dec;
    if (int32_t s32Ret = chn->stDec.pfnOpenDecoder(pstAttr->pValue, &chn->pDecoder))
        return s32Ret;
    auto worker = std::make_shared<DecodeThread>(s32Chn, chn);
    chn->thread = std::thread([worker] { worker->run(); });
    s_chn[static_cast<size_t>(s32Chn)] = std::move(chn);
    return 0;
}

int32_t HI_MPI_ADEC_DestroyChn(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    AdecPtr chn;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (int32_t s32Ret = find_locked(s32Chn, &chn))
            return s32Ret;
        s_chn[static_cast<size_t>(s32Chn)].reset();
    }
    end_thread(chn);
    return 0;
}

int32_t HI_MPI_ADEC_SendStream(int32_t s32Chn, const MPI_AUDIO_STREAM_S* pstStream, uint32_t bBlock)
{
    MP_FAULT_CHECK();
    if (pstStream == nullptr || pstStream->pStream == nullptr)
        return adec_err(MPI_ENULL_PTR);
    if (pstStream->u32Len == 0 || pstStream->u32Len > MPI_ADEC_MAX_PACKET)
        return adec_err(MPI_EILLEGAL_PARAM);
    AdecPtr chn;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (int32_t s32Ret = find_locked(s32Chn, &chn))
            return s32Ret;
    }
    std::unique_lock<std::mutex> lock(chn->mtx);
    for (;;) {
        if (chn->bQuit)
            return adec_err(MPI_EUNEXIST);
        if (chn->queue.size() < chn->stAttr.u32BufSize)
            break;
        if (bBlock == 0)
            return adec_err(MPI_EBUF_FULL);
        chn->cvSpace.wait(lock);
    }
    chn->queue.emplace_back(pstStream->pStream, pstStream->pStream + pstStream->u32Len);
    ++chn->u32Packets;
    lock.unlock();
    chn->cvWork.notify_one();
    return 0;
}

namespace mp {

void adec_teardown()
{
    std::vector<AdecPtr> gone;
    {
        std::lock_guard<std::mutex> lock(platform_mutex());
        for (AdecPtr& c : s_chn)
            if (c)
                gone.push_back(std::move(c));
    }
    for (const AdecPtr& c : gone)
        end_thread(c);
}

void audio_codecs_reset()
{
    std::lock_guard<std::mutex> lock(platform_mutex());
    s_reg = Registries{};
}

} // namespace mp

HOST_ADEC_STATE_S HOST_Media_AdecState(int32_t s32Chn)
{
    HOST_ADEC_STATE_S st{};
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    AdecPtr chn;
    if (find_locked(s32Chn, &chn) != 0)
        return st;
    st.bExists = 1;
    st.stAttr = chn->stAttr;
    std::lock_guard<std::mutex> buf(chn->mtx);
    st.u32Packets = chn->u32Packets;
    st.u32LeftPackets = static_cast<uint32_t>(chn->queue.size());
    st.u32Frames = chn->u32Frames;
    st.u32Errors = chn->u32Errors;
    st.s32LastError = chn->s32LastError;
    std::copy(chn->au32FrmInfo.begin(), chn->au32FrmInfo.end(), st.au32FrmInfo);
    return st;
}

void HOST_Media_AdecHold(int32_t s32Chn, bool bHold)
{
    AdecPtr chn;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (find_locked(s32Chn, &chn) != 0)
            return;
    }
    {
        std::lock_guard<std::mutex> lock(chn->mtx);
        chn->bHold = bHold;
    }
    chn->cvWork.notify_all();
}

std::vector<HOST_AUDIO_CODEC_S> HOST_Media_AdecDecoders(void)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    std::vector<HOST_AUDIO_CODEC_S> list;
    for (const MPI_ADEC_DECODER_S& d : registries_locked().decoders)
        list.push_back(HOST_AUDIO_CODEC_S{d.enType, d.aszName});
    return list;
}

std::vector<HOST_AUDIO_CODEC_S> HOST_Media_AencEncoders(void)
{
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    std::vector<HOST_AUDIO_CODEC_S> list;
    for (const MPI_AENC_ENCODER_S& e : registries_locked().encoders)
        list.push_back(HOST_AUDIO_CODEC_S{e.enType, e.aszName});
    return list;
}

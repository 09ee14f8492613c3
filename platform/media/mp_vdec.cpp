// Media platform stand-in: video decoder channels.
//
// Each channel owns a libavcodec decoder and a thread ("vdec_chn<n>") that
// takes packets from the channel's stream buffer, decodes them and hands the
// pictures to the units bound to the channel. The buffer is bounded by the
// attribute's buffer size in bytes; a sender with time-out 0 is refused at
// once when its packet does not fit, so the receive path never waits for the
// decoder. H.264 and H.265 arrive one NAL unit per packet and go through the
// codec's parser, which gathers the units of one picture; a JPEG packet is a
// whole picture.
//
// Threads: the callers' threads fill the buffer (its mutex); the channel's
// thread alone touches the decoder. A reset empties the buffer and raises the
// channel's generation; the thread flushes the decoder before it decodes a
// packet of a new generation and drops pictures of an old one. Destroying a
// channel ends its thread (joined without the platform mutex).
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

struct Packet {
    // The packet's bytes and the zeroed padding that libavcodec's parsers
    // may read past the end of their input.
    std::vector<uint8_t> data;
    // Counts only the caller's bytes, not the padding, and is the amount added to and taken from
    // the channel's byte count; a 1000-byte packet holds 1000 plus AV_INPUT_BUFFER_PADDING_SIZE
    // bytes in data but adds 1000 to bytes.
    uint32_t u32Len;
    uint64_t u64Pts;
    // Marks the end of a stream: after decoding this packet the thread drains the parser and
    // decoder, then starts them afresh.
    bool bEnd;
    // The channel's generation when the packet was queued; the thread compares it with the last
    // one it saw to know a reset came between.
    uint32_t u32Gen;
};

// Shared by shared_ptr between the callers and the channel's Decoder, so the channel outlives its
// slot in s_chn until the thread has ended.
struct VdecChn {
    MPI_VDEC_CHN_ATTR_S stAttr{};
    uint32_t u32DisplayMode = 0; // guarded by the platform mutex
    // Atomic so the decoding thread reads it without the platform mutex; 0 means no turn, 1 to 3
    // pick the turn in rotate().
    std::atomic<uint32_t> u32Rotate{0};

    std::mutex mtx; // the stream buffer and the counters below
    std::condition_variable cvWork;
    // Woken when the thread takes a packet, when receiving stops and on quit, so a sender waiting
    // for room checks its conditions again.
    std::condition_variable cvSpace;
    std::deque<Packet> queue;
    size_t bytes = 0;
    // SendStream is refused while false; DestroyChn and ResetChn are refused while true.
    bool bReceiving = false;
    bool bHold = false; // HOST_Media_VdecHold: the thread takes no packet
    bool bQuit = false;
    // Raised by each reset and stamped onto each queued packet; the thread also checks it before
    // passing a picture on.
    uint32_t u32Gen = 0;
    uint32_t u32Resets = 0;
    uint32_t u32RecvFrames = 0;
    uint32_t u32DecodedFrames = 0;
    uint32_t u32ErrorFrames = 0;

    std::thread thread;
};
using VdecPtr = std::shared_ptr<VdecChn>;

// Guarded by the platform mutex.
std::array<VdecPtr, MPI_VDEC_MAX_CHN>& s_chn = *new std::array<VdecPtr, MPI_VDEC_MAX_CHN>;
// Thread count given to each new decoder context; it is read only at creation, so a change affects
// channels created afterwards.
std::atomic<int> s_decodeThreads{1};

int32_t vdec_err(uint32_t e)
{
    return mp::code(MPI_MOD_VDEC, e);
}

// JPEG and MJPEG share the MJPEG decoder; any other type gives AV_CODEC_ID_NONE, which CreateChn
// reports as not supported.
AVCodecID codec_of(uint32_t enType)
{
    switch (enType) {
    case MPI_PT_H264:
        return AV_CODEC_ID_H264;
    case MPI_PT_H265:
        return AV_CODEC_ID_HEVC;
    case MPI_PT_JPEG:
    case MPI_PT_MJPEG:
        return AV_CODEC_ID_MJPEG;
    default:
        return AV_CODEC_ID_NONE;
    }
}

// Rotates a planar 4:2:0 picture by 90, 180 or 270 degrees clockwise.
AVFrame* rotate(const AVFrame* in, uint32_t u32Mode)
{
    // Modes 1 and 3 turn by a quarter, so width and height trade places; mode 2 keeps them, e.g.
    // 1920x1080 gives 1080x1920 in mode 1 and 1920x1080 in mode 2.
    bool swap = u32Mode != 2;
    AVFrame* out = mp::new_frame(swap ? in->height : in->width, swap ? in->width : in->height,
                                 static_cast<AVPixelFormat>(in->format));
    if (out == nullptr)
        return nullptr;
    out->color_range = in->color_range;
    for (int p = 0; p < 3; ++p) {
        // Chroma planes are half size rounded up, so a width of 1921 gives chroma rows of 961
        // bytes.
        int w = p == 0 ? in->width : (in->width + 1) / 2;
        int h = p == 0 ? in->height : (in->height + 1) / 2;
        const uint8_t* s = in->data[p];
        int ss = in->linesize[p];
        uint8_t* d = out->data[p];
        int ds = out->linesize[p];
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t v = s[y * ss + x];
                if (u32Mode == 1) // (x, y) goes to column h-1-y, row x
                    d[x * ds + (h - 1 - y)] = v;
                else if (u32Mode == 2)
                    d[(h - 1 - y) * ds + (w - 1 - x)] = v;
                else // (x, y) goes to column y, row w-1-x
                    d[(w - 1 - x) * ds + y] = v;
            }
        }
    }
    return out;
}

// The channel's thread: everything it touches besides the buffer is its own.
class Decoder {
  public:
    Decoder(int32_t s32Chn, VdecPtr chn, AVCodecContext* ctx, AVCodecParserContext* parser)
        : s32Chn_(s32Chn), chn_(std::move(chn)), ctx_(ctx), parser_(parser)
    {
        pkt_ = av_packet_alloc();
        frame_ = av_frame_alloc();
    }
    ~Decoder()
    {
        av_parser_close(parser_);
        avcodec_free_context(&ctx_);
        av_packet_free(&pkt_);
        av_frame_free(&frame_);
        mp::free_scaler(&scaler_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Takes one packet at a time from the buffer, restarts the decoder when the generation
    // changed, and decodes outside the buffer mutex so senders are not held up.
    void run()
    {
        char name[16];
        snprintf(name, sizeof name, "vdec_chn%d", static_cast<int>(s32Chn_));
        mp::name_thread(name);
        uint32_t u32Gen = 0;
        for (;;) {
            Packet p;
            {
                std::unique_lock<std::mutex> lock(chn_->mtx);
                // Quit is checked first, so a quitting thread returns even with packets still
                // queued; a held channel sleeps while packets pile up.
                chn_->cvWork.wait(lock, [&] { return chn_->bQuit || (!chn_->bHold && !chn_->queue.empty()); });
                if (chn_->bQuit)
                    return;
                p = std::move(chn_->queue.front());
                chn_->queue.pop_front();
                // Room is freed as soon as the packet leaves the buffer, before it is decoded, and
                // waiting senders are woken after the mutex is released.
                chn_->bytes -= p.u32Len;
            }
            chn_->cvSpace.notify_all();
            // The local generation starts at 0 like the channel's, so only a reset before or
            // between packets causes a restart.
            if (p.u32Gen != u32Gen) {
                restart();
                u32Gen = p.u32Gen;
            }
            // Kept for receive(), which drops pictures if the channel resets while this packet is
            // being decoded.
            gen_ = p.u32Gen;
            decode(p);
        }
    }

  private:
    // Flushing drops the pictures the decoder still holds; the parser is replaced rather than
    // kept, so no partial unit of the old stream carries over. A channel without a parser keeps
    // none.
    void restart()
    {
        avcodec_flush_buffers(ctx_);
        if (parser_ != nullptr) {
            av_parser_close(parser_);
            parser_ = av_parser_init(ctx_->codec_id);
        }
    }

    // Without a parser each packet goes to the decoder whole; with one, the bytes are fed until
    // all are used and each picture the parser completes is sent with the parser's pts.
    void decode(const Packet& p)
    {
        const uint8_t* data = p.data.data();
        int left = static_cast<int>(p.u32Len);
        int64_t pts = static_cast<int64_t>(p.u64Pts);
        if (parser_ == nullptr) {
            if (left > 0)
                send(data, left, pts);
        } else {
            while (left > 0) {
                uint8_t* out = nullptr;
                int outSize = 0;
                int used = av_parser_parse2(parser_, ctx_, &out, &outSize, data, left, pts, AV_NOPTS_VALUE, 0);
                // A parser error drops the rest of this packet.
                if (used < 0)
                    break;
                data += used;
                left -= used;
                if (outSize > 0)
                    send(out, outSize, parser_->pts);
            }
        }
        // Only an end-of-stream packet drains; otherwise the parser and decoder keep their state
        // for the next packet.
        if (!p.bEnd)
            return;
        if (parser_ != nullptr) {
            uint8_t* out = nullptr;
            int outSize = 0;
            // Empty input makes the parser give up the unit it still holds, which would otherwise
            // wait for the start of a following picture.
            av_parser_parse2(parser_, ctx_, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (outSize > 0)
                send(out, outSize, parser_->pts);
        }
        // A null packet puts the decoder into draining so receive() collects every picture left; a
        // drained decoder takes no more packets until flushed, hence restart() after.
        avcodec_send_packet(ctx_, nullptr);
        receive();
        restart();
    }

    // Each send is followed by receive() so pictures leave as soon as they are ready; a refused
    // packet counts as an error frame but receiving still runs.
    void send(const uint8_t* data, int size, int64_t pts)
    {
        // The parser's output stays its own; the packet only points at it.
        pkt_->data = const_cast<uint8_t*>(data);
        pkt_->size = size;
        pkt_->pts = pts;
        if (avcodec_send_packet(ctx_, pkt_) < 0)
            count_error();
        receive();
    }

    void receive()
    {
        // Loops until the decoder has no picture ready or has finished draining.
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            const MPI_VDEC_CHN_ATTR_S& a = chn_->stAttr;
            // Pictures larger than the channel's attribute size are dropped and counted as errors.
            if (static_cast<uint32_t>(frame_->width) > a.u32PicWidth ||
                static_cast<uint32_t>(frame_->height) > a.u32PicHeight) {
                av_frame_unref(frame_);
                count_error();
                continue;
            }
            // Falls back to best_effort_timestamp when the picture carries no pts.
            int64_t pts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
            // normalise() may move the reference out of frame_, so frame_ is released only after
            // it.
            AVFrame* pic = normalise();
            av_frame_unref(frame_);
            if (pic == nullptr)
                continue;
            {
                std::lock_guard<std::mutex> lock(chn_->mtx);
                if (chn_->u32Gen != gen_) { // reset meanwhile: the picture belongs to the old stream
                    av_frame_free(&pic);
                    continue;
                }
                // Counts only pictures that are passed on, not those dropped for size, conversion
                // or a reset.
                ++chn_->u32DecodedFrames;
            }
            // The picture is shared and const so several bound units can take the same one.
            mp::deliver(MPI_BIND_CHN_S{MPI_MOD_VDEC, 0, s32Chn_}, std::make_shared<const mp::Picture>(pic, pts));
        }
    }

    // The picture in planar 4:2:0, turned as the channel's rotation says.
    AVFrame* normalise()
    {
        AVFrame* pic = nullptr;
        // Planar 4:2:0 in either range is taken as it is by moving the reference, with no copy;
        // any other format is converted at the same size through a scaler kept in scaler_ for
        // later pictures.
        if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
            pic = av_frame_alloc();
            if (pic != nullptr)
                av_frame_move_ref(pic, frame_);
        } else {
            pic = mp::crop_scale(frame_, 0, 0, frame_->width, frame_->height, frame_->width, frame_->height,
                                 AV_PIX_FMT_YUV420P, &scaler_);
        }
        // The rotation is read once per picture, so a change takes effect from the next picture.
        uint32_t u32Mode = chn_->u32Rotate.load(std::memory_order_relaxed);
        if (pic == nullptr || u32Mode == 0)
            return pic;
        // If rotate() fails the result is null and receive() drops the picture.
        AVFrame* turned = rotate(pic, u32Mode);
        av_frame_free(&pic);
        return turned;
    }

    // Taken under the buffer mutex because Query and the state call read the counters there.
    void count_error()
    {
        std::lock_guard<std::mutex> lock(chn_->mtx);
        ++chn_->u32ErrorFrames;
    }

    int32_t s32Chn_;
    VdecPtr chn_;
    AVCodecContext* ctx_;
    AVCodecParserContext* parser_;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* scaler_ = nullptr;
    // Generation of the packet being decoded.
    uint32_t gen_ = 0;
};

// Looks a channel up; the caller holds the platform mutex.
int32_t find_locked(int32_t s32Chn, VdecPtr* pChn)
{
    // A channel number outside the range gives an invalid-channel error; an empty slot gives
    // not-exist.
    if (s32Chn < 0 || s32Chn >= MPI_VDEC_MAX_CHN)
        return vdec_err(MPI_EINVAL_CHN);
    if (!s_chn[static_cast<size_t>(s32Chn)])
        return vdec_err(MPI_EUNEXIST);
    *pChn = s_chn[static_cast<size_t>(s32Chn)];
    return 0;
}

// Runs `fn` on a channel under the platform mutex; a missing channel gives
// its error.
template <typename Fn> int32_t with_chn(int32_t s32Chn, Fn fn)
{
    return mp::with_found<VdecPtr>(find_locked, s32Chn, fn);
}

// The caller holds the channel's buffer mutex.
MPI_VDEC_CHN_STATUS_S status_of(const VdecChn& chn)
{
    MPI_VDEC_CHN_STATUS_S st{};
    st.enType = chn.stAttr.enType;
    // Counts only packets the thread has not taken yet; the packet being decoded is no longer
    // included.
    st.u32LeftStreamBytes = static_cast<uint32_t>(chn.bytes);
    st.u32LeftStreamFrames = static_cast<uint32_t>(chn.queue.size());
    st.bReceiving = chn.bReceiving;
    st.u32RecvFrames = chn.u32RecvFrames;
    st.u32DecodedFrames = chn.u32DecodedFrames;
    st.u32ErrorFrames = chn.u32ErrorFrames;
    return st;
}

// Sets quit and empties the buffer under the buffer mutex, then wakes both waits: the thread
// returns, and blocked senders see bQuit and return not-exist. The Decoder is freed with the
// thread's lambda, its last owner.
void end_thread(const VdecPtr& chn)
{
    {
        std::lock_guard<std::mutex> lock(chn->mtx);
        chn->bQuit = true;
        chn->queue.clear();
        chn->bytes = 0;
    }
    chn->cvWork.notify_all();
    chn->cvSpace.notify_all();
    if (chn->thread.joinable())
        chn->thread.join();
}

int32_t set_receiving(int32_t s32Chn, bool bReceiving)
{
    VdecPtr chn;
    {
        // The platform mutex is taken before the buffer mutex, the same order used by the other
        // calls that hold both.
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (int32_t s32Ret = find_locked(s32Chn, &chn))
            return s32Ret;
        std::lock_guard<std::mutex> buf(chn->mtx);
        chn->bReceiving = bReceiving;
    }
    chn->cvSpace.notify_all(); // a sender waiting for room gives up on a stop
    return 0;
}

} // namespace

int32_t HI_MPI_VDEC_CreateChn(int32_t s32Chn, const MPI_VDEC_CHN_ATTR_S* pstAttr)
{
    // Argument checks come before the platform mutex; the rest runs under it, so no other call
    // sees the channel half built.
    MP_FAULT_CHECK();
    if (pstAttr == nullptr)
        return vdec_err(MPI_ENULL_PTR);
    if (s32Chn < 0 || s32Chn >= MPI_VDEC_MAX_CHN)
        return vdec_err(MPI_EINVAL_CHN);
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    if (!mp::sys_ready_locked())
        return vdec_err(MPI_ENOT_READY);
    if (s_chn[static_cast<size_t>(s32Chn)])
        return vdec_err(MPI_EEXIST);
    AVCodecID id = codec_of(pstAttr->enType);
    if (id == AV_CODEC_ID_NONE)
        return vdec_err(MPI_ENOT_SUPPORT);
    // Width and height must lie in 16 to 8192, and the buffer must hold at least one byte.
    if (pstAttr->u32PicWidth < 16 || pstAttr->u32PicHeight < 16 || pstAttr->u32PicWidth > 8192 ||
        pstAttr->u32PicHeight > 8192 || pstAttr->u32BufSize == 0)
        return vdec_err(MPI_EILLEGAL_PARAM);
    if (!mp::mod_pool_ready_locked(MPI_VB_USER_VDEC))
        return vdec_err(MPI_ENOBUF);

    mp::quiet_codecs();
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr)
        return vdec_err(MPI_ENOMEM);
    ctx->thread_count = s_decodeThreads.load();
    // Both threading types are allowed; libavcodec uses those the codec supports.
    ctx->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return vdec_err(MPI_ENOMEM);
    }
    // JPEG is decoded without a parser since each packet is a whole picture; a codec whose parser
    // fails to start is likewise treated as whole pictures.
    AVCodecParserContext* parser = id == AV_CODEC_ID_MJPEG ? nullptr : av_parser_init(id);

    auto chn = std::make_shared<VdecChn>();
    chn->stAttr = *pstAttr;
    auto decoder = std::make_shared<Decoder>(s32Chn, chn, ctx, parser);
    // The thread's lambda holds the Decoder, which holds the channel, so neither is freed while
    // the thread runs.
    chn->thread = std::thread([decoder] { decoder->run(); });
    // The channel is published only after its thread has started.
    s_chn[static_cast<size_t>(s32Chn)] = std::move(chn);
    return 0;
}

int32_t HI_MPI_VDEC_DestroyChn(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    VdecPtr chn;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (int32_t s32Ret = find_locked(s32Chn, &chn))
            return s32Ret;
        std::lock_guard<std::mutex> buf(chn->mtx);
        // A receiving channel must be stopped first.
        if (chn->bReceiving)
            return vdec_err(MPI_ENOT_PERM);
        // Clearing the slot under the mutex keeps new calls from finding the channel; senders that
        // already hold it see bQuit once end_thread runs.
        s_chn[static_cast<size_t>(s32Chn)].reset();
    }
    end_thread(chn);
    return 0;
}

int32_t HI_MPI_VDEC_SetDisplayMode(int32_t s32Chn, uint32_t u32Mode)
{
    MP_FAULT_CHECK();
    return with_chn(s32Chn, [&](VdecChn& c) {
        // Only 0 and 1 are taken; the value is stored and reported by HOST_Media_VdecState.
        if (u32Mode > 1)
            return vdec_err(MPI_EILLEGAL_PARAM);
        c.u32DisplayMode = u32Mode;
        return 0;
    });
}

int32_t HI_MPI_VDEC_StartRecvStream(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return set_receiving(s32Chn, true);
}

int32_t HI_MPI_VDEC_StopRecvStream(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return set_receiving(s32Chn, false);
}

int32_t HI_MPI_VDEC_ResetChn(int32_t s32Chn)
{
    MP_FAULT_CHECK();
    return with_chn(s32Chn, [&](VdecChn& c) {
        std::lock_guard<std::mutex> buf(c.mtx);
        if (c.bReceiving)
            return vdec_err(MPI_ENOT_PERM);
        // The buffer and counters are cleared, but u32Resets is kept; the raised generation makes
        // the thread flush before its next packet and drop pictures still coming from old ones.
        c.queue.clear();
        c.bytes = 0;
        ++c.u32Gen;
        ++c.u32Resets;
        c.u32RecvFrames = 0;
        c.u32DecodedFrames = 0;
        c.u32ErrorFrames = 0;
        return 0;
    });
}

int32_t HI_MPI_VDEC_Query(int32_t s32Chn, MPI_VDEC_CHN_STATUS_S* pstStatus)
{
    MP_FAULT_CHECK();
    if (pstStatus == nullptr)
        return vdec_err(MPI_ENULL_PTR);
    return with_chn(s32Chn, [&](VdecChn& c) {
        std::lock_guard<std::mutex> buf(c.mtx);
        *pstStatus = status_of(c);
        return 0;
    });
}

int32_t HI_MPI_VDEC_SendStream(int32_t s32Chn, const MPI_VDEC_STREAM_S* pstStream, int32_t s32MilliSec)
{
    MP_FAULT_CHECK();
    // A null address is accepted only for an empty packet.
    if (pstStream == nullptr || (pstStream->pu8Addr == nullptr && pstStream->u32Len > 0))
        return vdec_err(MPI_ENULL_PTR);
    VdecPtr chn;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (int32_t s32Ret = find_locked(s32Chn, &chn))
            return s32Ret;
    }
    // An empty packet is allowed only as an end marker, and a packet larger than the whole buffer
    // could never fit, so both are refused at once.
    if ((pstStream->u32Len == 0 && pstStream->bStreamEnd == 0) || pstStream->u32Len > chn->stAttr.u32BufSize)
        return vdec_err(MPI_EILLEGAL_PARAM);

    std::unique_lock<std::mutex> buf(chn->mtx);
    // The deadline is fixed once, so spurious wake-ups do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s32MilliSec > 0 ? s32MilliSec : 0);
    for (;;) {
        if (chn->bQuit)
            return vdec_err(MPI_EUNEXIST);
        if (!chn->bReceiving)
            return vdec_err(MPI_ENOT_PERM);
        // With a 1 MiB buffer holding 900 KiB, a 200 KiB packet does not fit and waits or is
        // refused as the time-out says.
        if (chn->bytes + pstStream->u32Len <= chn->stAttr.u32BufSize)
            break;
        // Time-out 0 refuses at once, a negative one waits without limit, a positive one waits
        // until the deadline.
        if (s32MilliSec == 0)
            return vdec_err(MPI_EBUF_FULL);
        if (s32MilliSec < 0)
            chn->cvSpace.wait(buf);
        else if (chn->cvSpace.wait_until(buf, deadline) == std::cv_status::timeout)
            return vdec_err(MPI_EBUF_FULL);
    }
    Packet p;
    // The padding is zeroed for the parser's reads past the end.
    p.data.assign(pstStream->u32Len + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (pstStream->u32Len != 0)
        memcpy(p.data.data(), pstStream->pu8Addr, pstStream->u32Len);
    p.u32Len = pstStream->u32Len;
    p.u64Pts = pstStream->u64PTS;
    p.bEnd = pstStream->bStreamEnd != 0;
    // Stamped under the buffer mutex, so a reset either empties the buffer before this packet or
    // sees it queued with the new generation's predecessor cleared.
    p.u32Gen = chn->u32Gen;
    chn->bytes += p.u32Len;
    chn->queue.push_back(std::move(p));
    ++chn->u32RecvFrames;
    buf.unlock();
    // Only the channel's thread waits on cvWork, so one wake is enough.
    chn->cvWork.notify_one();
    return 0;
}

int32_t HI_MPI_VDEC_SetRotate(int32_t s32Chn, uint32_t u32Mode)
{
    MP_FAULT_CHECK();
    return with_chn(s32Chn, [&](VdecChn& c) {
        if (u32Mode > 3)
            return vdec_err(MPI_EILLEGAL_PARAM);
        // Relaxed is enough since the thread only needs the value itself, read once per picture.
        c.u32Rotate.store(u32Mode, std::memory_order_relaxed);
        return 0;
    });
}

namespace mp {

void vdec_teardown()
{
    // Channels are moved out under the platform mutex and their threads ended after it is
    // released.
    std::vector<VdecPtr> gone;
    {
        std::lock_guard<std::mutex> lock(platform_mutex());
        for (VdecPtr& c : s_chn)
            if (c)
                gone.push_back(std::move(c));
    }
    for (const VdecPtr& c : gone)
        end_thread(c);
}

} // namespace mp

HOST_VDEC_STATE_S HOST_Media_VdecState(int32_t s32Chn)
{
    // A missing channel gives a zeroed state with bExists 0.
    HOST_VDEC_STATE_S st{};
    std::lock_guard<std::mutex> lock(mp::platform_mutex());
    VdecPtr chn;
    if (find_locked(s32Chn, &chn) != 0)
        return st;
    st.bExists = 1;
    // Read under the platform mutex, which guards the display mode.
    st.u32DisplayMode = chn->u32DisplayMode;
    st.u32Rotate = chn->u32Rotate.load();
    st.stAttr = chn->stAttr;
    std::lock_guard<std::mutex> buf(chn->mtx);
    st.bReceiving = chn->bReceiving;
    st.u32Resets = chn->u32Resets;
    st.stStatus = status_of(*chn);
    return st;
}

void HOST_Media_VdecHold(int32_t s32Chn, bool bHold)
{
    VdecPtr chn;
    {
        std::lock_guard<std::mutex> lock(mp::platform_mutex());
        if (find_locked(s32Chn, &chn) != 0)
            return;
        std::lock_guard<std::mutex> buf(chn->mtx);
        // While held the thread takes no packet, so the buffer fills and senders wait or get
        // buffer-full; releasing wakes the thread.
        chn->bHold = bHold;
    }
    chn->cvWork.notify_all();
}

void HOST_Media_SetDecodeThreads(int s32Threads)
{
    // Values below 1 become 1.
    s_decodeThreads.store(s32Threads < 1 ? 1 : s32Threads);
}

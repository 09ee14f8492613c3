// Host stand-in of the SoC maker's AAC library (see aac_lib.h): ADTS frames
// found and checked here, decoded and encoded by libavcodec.
//
// Each handle owns its codec context; the library keeps no state of its own
// besides the frame-information override a test may arm (host_media.h),
// which a mutex guards.
#include "platform/media/aac_lib.h"
#include "platform/media/host_media.h"
#include "platform/media/mp_internal.h"

#include <algorithm>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

// Decoder handle: the codec context plus one packet and one frame reused by every AACDecodeFrame
// call. AACFreeDecoder frees all three.
struct AAC_DECODER_S {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    // Filled only by a successful AACDecodeFrame, so after a failed call it still describes the
    // last good frame. Before any frame it is all zeros.
    AAC_FRAME_INFO_S stLast{};
};

// Encoder handle: enTransType decides whether each packet gets a 7-byte ADTS header, and
// s32SfIndex is the kRates index written into that header.
struct AAC_ENCODER_S {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    int32_t enTransType = AAC_TRANS_TYPE_ADTS;
    int32_t s32SfIndex = 0;
};

namespace {

// An ADTS header is 7 bytes without CRC and 9 with it.
constexpr int32_t kAdtsHeader = 7;
constexpr int32_t kAdtsHeaderCrc = 9;
// Limit on header plus payload per encoded frame. A larger packet is dropped with
// AAC_ERR_NO_MEMORY.
constexpr int32_t kEncodedMax = 1536; // bytes the caller's output holds
constexpr int32_t kSamplesPerFrame = 1024;

// Sampling-frequency indexes of the ADTS header.
constexpr int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
// Thirteen rates, so valid header indexes are 0 to 12. parse_adts refuses 13 to 15.
constexpr int32_t kRateCount = static_cast<int32_t>(sizeof kRates / sizeof kRates[0]);

struct Adts {
    int32_t s32HeaderLen;
    int32_t s32FrameLen;
    int32_t s32Profile;
    int32_t s32SfIndex;
};

// Reads two bytes. The mask keeps the twelve sync bits and the two layer bits and ignores the
// version bit and the protection bit, so 0xF1 and 0xF9 pass while 0xF3 fails.
bool is_sync(const uint8_t* p)
{
    return p[0] == 0xFF && (p[1] & 0xF6) == 0xF0; // twelve ones, layer 0
}

// Parses the header at `p` (at least kAdtsHeader bytes); false when it is none.
bool parse_adts(const uint8_t* p, Adts* pstHdr)
{
    if (!is_sync(p))
        return false;
    // A set protection-absent bit means no CRC follows, giving the 7-byte header. A clear bit
    // gives 9 bytes.
    pstHdr->s32HeaderLen = (p[1] & 1) != 0 ? kAdtsHeader : kAdtsHeaderCrc;
    pstHdr->s32Profile = (p[2] >> 6) & 3;
    pstHdr->s32SfIndex = (p[2] >> 2) & 0xF;
    // The 13-bit length spans three bytes: the low two bits of p[3], all of p[4] and the top three
    // bits of p[5]. For example, p[4]=0x20 with the other bits zero gives 256.
    pstHdr->s32FrameLen = ((p[3] & 3) << 11) | (p[4] << 3) | (p[5] >> 5);
    // The length counts the header, so it must exceed it. A length of 7 with a 9-byte CRC header
    // is refused.
    return pstHdr->s32SfIndex < kRateCount && pstHdr->s32FrameLen > pstHdr->s32HeaderLen;
}

// Moves the read position and shrinks the byte count together. Callers never pass more than is
// left.
void take(uint8_t** ppu8Buf, int32_t* ps32Left, int32_t s32Bytes)
{
    *ppu8Buf += s32Bytes;
    *ps32Left -= s32Bytes;
}

// One sample of channel `c` of a decoded frame, whatever its sample format.
float sample_at(const AVFrame* f, int c, int i)
{
    // Planar formats keep channel c in extended_data[c]; interleaved ones put sample i of channel
    // c at i*chans+c in data[0]. Any other format yields silence.
    int chans = f->ch_layout.nb_channels;
    switch (f->format) {
    case AV_SAMPLE_FMT_FLTP:
        return reinterpret_cast<const float*>(f->extended_data[c])[i];
    case AV_SAMPLE_FMT_FLT:
        return reinterpret_cast<const float*>(f->data[0])[i * chans + c];
    case AV_SAMPLE_FMT_S16P:
        return reinterpret_cast<const int16_t*>(f->extended_data[c])[i] / 32768.0f;
    case AV_SAMPLE_FMT_S16:
        return reinterpret_cast<const int16_t*>(f->data[0])[i * chans + c] / 32768.0f;
    default:
        return 0;
    }
}

int16_t to_s16(float v)
{
    // Rounds to the nearest step and clamps, so 1.0 becomes 32768, which clamps to 32767, and -1.0
    // stays -32768.
    long s = lrintf(v * 32768.0f);
    return static_cast<int16_t>(std::clamp(s, -32768L, 32767L));
}

std::mutex s_overrideMutex;
bool s_bOverride = false; // guarded by s_overrideMutex
int32_t s_s32OverrideChannels = 0;
int32_t s_s32OverrideSamples = 0;

// Consumes an armed override once: it replaces channels and sample count, then disarms. It runs
// only at the end of a successful decode, so failed decodes leave it armed.
void apply_override(AAC_FRAME_INFO_S* pstInfo)
{
    std::lock_guard<std::mutex> lock(s_overrideMutex);
    if (!s_bOverride)
        return;
    s_bOverride = false;
    pstInfo->s32Channels = s_s32OverrideChannels;
    pstInfo->s32OutSamples = s_s32OverrideSamples;
}

// Writes a 7-byte header whose length field counts these 7 bytes. The channel configuration is
// split: its bit 2 goes into p[2] and its low two bits into p[3]. Example: index 3, two channels,
// length 400 gives 4C 80 32 1F after FF F1.
void write_adts(uint8_t* p, int32_t s32SfIndex, int32_t s32Channels, int32_t s32FrameLen)
{
    const int32_t s32Profile = 1; // AAC-LC
    p[0] = 0xFF;
    p[1] = 0xF1; // MPEG-4, layer 0, no CRC
    p[2] = static_cast<uint8_t>((s32Profile << 6) | (s32SfIndex << 2) | ((s32Channels >> 2) & 1));
    p[3] = static_cast<uint8_t>(((s32Channels & 3) << 6) | ((s32FrameLen >> 11) & 3));
    p[4] = static_cast<uint8_t>((s32FrameLen >> 3) & 0xFF);
    // The set low bits here and the top six bits of p[6] make the buffer-fullness field all ones.
    // The last two bits, zero, give one raw block.
    p[5] = static_cast<uint8_t>(((s32FrameLen & 7) << 5) | 0x1F);
    p[6] = 0xFC;
}

} // namespace

// The fault switch is checked before anything is allocated. A partly built handle is released
// through AACFreeDecoder.
AAC_DECODER_H AACInitDecoder(int32_t enTransType)
{
    if (mp::fault("AACInitDecoder") != 0 || enTransType != AAC_TRANS_TYPE_ADTS)
        return nullptr;
    mp::quiet_codecs();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    auto* d = new AAC_DECODER_S;
    d->ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (d->ctx == nullptr || d->pkt == nullptr || d->frame == nullptr || avcodec_open2(d->ctx, codec, nullptr) < 0) {
        AACFreeDecoder(d);
        return nullptr;
    }
    return d;
}

void AACFreeDecoder(AAC_DECODER_H hDecoder)
{
    if (hDecoder == nullptr)
        return;
    // These libavcodec free calls accept null members and null them, so partial handles free
    // safely.
    avcodec_free_context(&hDecoder->ctx);
    av_packet_free(&hDecoder->pkt);
    av_frame_free(&hDecoder->frame);
    delete hDecoder;
}

// Only the two-byte sync word is checked here; AACDecodeFrame may still find the header bad.
// Example: left 5 with bytes 00 11 FF F1 returns 2 and leaves 3 bytes.
int32_t AACDecodeFindSyncHeader(AAC_DECODER_H hDecoder, uint8_t** ppu8Buf, int32_t* ps32BytesLeft)
{
    if (hDecoder == nullptr || ppu8Buf == nullptr || *ppu8Buf == nullptr || ps32BytesLeft == nullptr)
        return AAC_ERR_PARAM;
    const uint8_t* p = *ppu8Buf;
    int32_t left = *ps32BytesLeft;
    for (int32_t i = 0; i + 1 < left; ++i) {
        if (is_sync(p + i)) {
            take(ppu8Buf, ps32BytesLeft, i);
            return i;
        }
    }
    // A last 0xFF may begin a header that the next bytes complete.
    int32_t skip = left > 0 && p[left - 1] == 0xFF ? left - 1 : left;
    take(ppu8Buf, ps32BytesLeft, std::max(skip, 0));
    return AAC_ERR_NO_SYNC;
}

int32_t AACDecodeFrame(AAC_DECODER_H hDecoder, uint8_t** ppu8Buf, int32_t* ps32BytesLeft, int16_t* ps16Out)
{
    if (hDecoder == nullptr || ppu8Buf == nullptr || *ppu8Buf == nullptr || ps32BytesLeft == nullptr ||
        ps16Out == nullptr)
        return AAC_ERR_PARAM;
    // Seven bytes suffice even for a CRC header, since parsing reads only bytes 0 to 5.
    if (*ps32BytesLeft < kAdtsHeader)
        return AAC_ERR_NEED_MORE;
    Adts hdr{};
    if (!parse_adts(*ppu8Buf, &hdr)) {
        // Skipping one byte lets a caller looping on find-sync and decode move past a false sync
        // word.
        take(ppu8Buf, ps32BytesLeft, 1);
        return AAC_ERR_BAD_HEADER;
    }
    // An incomplete frame takes nothing, so the caller can append bytes and retry.
    if (*ps32BytesLeft < hdr.s32FrameLen)
        return AAC_ERR_NEED_MORE;
    const uint8_t* frameStart = *ppu8Buf;
    // The frame is taken before decoding, so an injected fault or decode failure still consumes
    // it.
    take(ppu8Buf, ps32BytesLeft, hdr.s32FrameLen);
    if (int32_t s32Fault = mp::fault("AACDecodeFrame"))
        return s32Fault;

    AVPacket* pkt = hDecoder->pkt;
    AVFrame* f = hDecoder->frame;
    // The packet only points at the caller's bytes for the one call.
    pkt->data = const_cast<uint8_t*>(frameStart);
    pkt->size = hdr.s32FrameLen;
    int rc = avcodec_send_packet(hDecoder->ctx, pkt);
    pkt->data = nullptr;
    pkt->size = 0;
    // One packet must yield one frame at once. A frame held back by the decoder counts as
    // AAC_ERR_DECODE.
    if (rc < 0 || avcodec_receive_frame(hDecoder->ctx, f) < 0)
        return AAC_ERR_DECODE;
    int chans = f->ch_layout.nb_channels;
    int samples = f->nb_samples;
    // Each early return unrefs the frame so the next decode can reuse it.
    if (chans > AAC_MAX_OUT_CHANNELS || chans < 1) {
        av_frame_unref(f);
        return AAC_ERR_CHANNELS;
    }
    if (samples > AAC_MAX_OUT_SAMPLES || samples < 1) {
        av_frame_unref(f);
        return AAC_ERR_DECODE;
    }
    // Channel blocks follow each other: with 1024 samples, channel 1's first sample lands at index
    // 1024.
    for (int c = 0; c < chans; ++c)
        for (int i = 0; i < samples; ++i)
            ps16Out[c * samples + i] = to_s16(sample_at(f, c, i));

    AAC_FRAME_INFO_S& info = hDecoder->stLast;
    info = AAC_FRAME_INFO_S{};
    info.s32CoreSampleRate = kRates[hdr.s32SfIndex];
    // Bytes times 8 times frames per second. Example: a 384-byte frame at 48000 Hz gives 144000.
    // The 64-bit product avoids overflow for long frames at high rates.
    info.s32BitRate =
        static_cast<int32_t>(static_cast<int64_t>(hdr.s32FrameLen) * 8 * info.s32CoreSampleRate / kSamplesPerFrame);
    info.s32Channels = chans;
    info.s32OutSampleRate = f->sample_rate;
    info.s32BitsPerSample = 16;
    // For example, 1024 samples per channel in stereo gives 2048.
    info.s32OutSamples = samples * chans;
    info.s32Profile = hdr.s32Profile;
    av_frame_unref(f);
    // Applied last so an armed override replaces the decoded values, including those kept in
    // stLast.
    apply_override(&info);
    return 0;
}

void AACGetLastFrameInfo(AAC_DECODER_H hDecoder, AAC_FRAME_INFO_S* pstInfo)
{
    if (hDecoder != nullptr && pstInfo != nullptr)
        *pstInfo = hDecoder->stLast;
}

// Fields in order: format, quality 2, bits, rate, bit rate, channels in and out, bandwidth 0,
// transport.
int32_t AACInitDefaultConfig(AAC_ENC_CONFIG_S* pstConfig)
{
    if (pstConfig == nullptr)
        return AAC_ERR_PARAM;
    *pstConfig = AAC_ENC_CONFIG_S{AAC_CODER_AACLC, 2, 16, 48000, 128000, 2, 2, 0, AAC_TRANS_TYPE_ADTS};
    return 0;
}

// Unknown formats and LOAS give AAC_ERR_NOT_SUPPORTED; other bad values give AAC_ERR_PARAM.
// Quality is not checked. Any allocation or open failure after the fault check also returns
// AAC_ERR_PARAM.
int32_t AACEncoderOpen(AAC_ENCODER_H* phEncoder, const AAC_ENC_CONFIG_S* pstConfig)
{
    if (phEncoder == nullptr || pstConfig == nullptr)
        return AAC_ERR_PARAM;
    const AAC_ENC_CONFIG_S& c = *pstConfig;
    if (c.enCoderFormat != AAC_CODER_AACLC || c.enTransType == AAC_TRANS_TYPE_LOAS)
        return AAC_ERR_NOT_SUPPORTED;
    const int32_t* rate = std::find(kRates, kRates + kRateCount, c.s32SampleRate);
    if (c.s32BitsPerSample != 16 || c.s32ChannelsIn != c.s32ChannelsOut || c.s32ChannelsIn < 1 ||
        c.s32ChannelsIn > AAC_MAX_OUT_CHANNELS || rate == kRates + kRateCount || c.s32BitRate <= 0 ||
        (c.enTransType != AAC_TRANS_TYPE_ADTS && c.enTransType != AAC_TRANS_TYPE_RAW))
        return AAC_ERR_PARAM;
    if (int32_t s32Fault = mp::fault("AACEncoderOpen"))
        return s32Fault;
    mp::quiet_codecs();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    auto* e = new AAC_ENCODER_S;
    e->enTransType = c.enTransType;
    // For example, 44100 Hz becomes index 4 for the ADTS header.
    e->s32SfIndex = static_cast<int32_t>(rate - kRates);
    e->ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    e->pkt = av_packet_alloc();
    e->frame = av_frame_alloc();
    bool ok = e->ctx != nullptr && e->pkt != nullptr && e->frame != nullptr;
    if (ok) {
        // The encoder takes planar floats; AACEncoderFrame converts the caller's interleaved
        // 16-bit samples.
        e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
        e->ctx->sample_rate = c.s32SampleRate;
        av_channel_layout_default(&e->ctx->ch_layout, c.s32ChannelsIn);
        e->ctx->bit_rate = c.s32BitRate;
        e->ctx->cutoff = c.s32BandWidth;
        e->ctx->profile = FF_PROFILE_AAC_LOW;
        ok = avcodec_open2(e->ctx, codec, nullptr) == 0;
    }
    if (ok) {
        // The input frame is sized once for 1024 samples per channel and reused for every call.
        e->frame->format = AV_SAMPLE_FMT_FLTP;
        e->frame->nb_samples = kSamplesPerFrame;
        e->frame->sample_rate = c.s32SampleRate;
        ok = av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout) == 0 &&
             av_frame_get_buffer(e->frame, 0) == 0;
    }
    if (!ok) {
        AACEncoderClose(e);
        return AAC_ERR_PARAM;
    }
    *phEncoder = e;
    return 0;
}

int32_t AACEncoderFrame(AAC_ENCODER_H hEncoder, const int16_t* ps16Input, uint8_t* pu8Out, int32_t* ps32OutBytes)
{
    if (hEncoder == nullptr || ps16Input == nullptr || pu8Out == nullptr || ps32OutBytes == nullptr)
        return AAC_ERR_PARAM;
    *ps32OutBytes = 0;
    AVFrame* f = hEncoder->frame;
    // The encoder may still reference the buffer from the previous send; this gives a writable
    // one.
    if (av_frame_make_writable(f) < 0)
        return AAC_ERR_NO_MEMORY;
    int chans = f->ch_layout.nb_channels;
    for (int c = 0; c < chans; ++c) {
        auto* dst = reinterpret_cast<float*>(f->extended_data[c]);
        for (int i = 0; i < kSamplesPerFrame; ++i)
            dst[i] = ps16Input[i * chans + c] / 32768.0f;
    }
    if (avcodec_send_frame(hEncoder->ctx, f) < 0)
        return AAC_ERR_DECODE;
    int rc = avcodec_receive_packet(hEncoder->ctx, hEncoder->pkt);
    // The encoder wants more input before putting out a packet: success with 0 bytes.
    if (rc == AVERROR(EAGAIN))
        return 0;
    if (rc < 0)
        return AAC_ERR_DECODE;
    int32_t header = hEncoder->enTransType == AAC_TRANS_TYPE_ADTS ? kAdtsHeader : 0;
    int32_t total = header + hEncoder->pkt->size;
    if (total > kEncodedMax) {
        av_packet_unref(hEncoder->pkt);
        return AAC_ERR_NO_MEMORY;
    }
    if (header != 0)
        write_adts(pu8Out, hEncoder->s32SfIndex, chans, total);
    std::copy_n(hEncoder->pkt->data, hEncoder->pkt->size, pu8Out + header);
    av_packet_unref(hEncoder->pkt);
    *ps32OutBytes = total;
    return 0;
}

int32_t AACEncoderClose(AAC_ENCODER_H hEncoder)
{
    if (hEncoder == nullptr)
        return AAC_ERR_PARAM;
    avcodec_free_context(&hEncoder->ctx);
    av_packet_free(&hEncoder->pkt);
    av_frame_free(&hEncoder->frame);
    delete hEncoder;
    return 0;
}

// Arms a one-shot override, replacing any values armed earlier; the next successful decode
// consumes it.
void HOST_Media_AacOverrideNextFrame(int32_t s32Channels, int32_t s32OutSamples)
{
    std::lock_guard<std::mutex> lock(s_overrideMutex);
    s_bOverride = true;
    s_s32OverrideChannels = s32Channels;
    s_s32OverrideSamples = s32OutSamples;
}

// Media platform stand-in: making, cropping and scaling pictures.
//
// Pictures keep the format the decoder made them in until a processing
// group scales them into its channel's format. Full-range ("J") formats are
// handed to the scaler as their plain twins with the range set, so that a
// JPEG's full-range colours come out as the same colours.
#include "platform/media/mp_internal.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

AVPixelFormat plain_format(AVPixelFormat f, int* pFullRange)
{
    *pFullRange = 1;
    switch (f) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        break;
    }
    *pFullRange = 0;
    return f;
}

bool prepare(SwsContext** scaler, int inW, int inH, AVPixelFormat inFmt, int srcFullRange, int outW, int outH,
             AVPixelFormat outFmt)
{
    *scaler =
        sws_getCachedContext(*scaler, inW, inH, inFmt, outW, outH, outFmt, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (*scaler == nullptr)
        return false;
    const int* coeffs = sws_getCoefficients(SWS_CS_ITU601);
    int dstFull = outFmt == AV_PIX_FMT_RGB24 ? 1 : 0;
    sws_setColorspaceDetails(*scaler, coeffs, srcFullRange, coeffs, dstFull, 0, 1 << 16, 1 << 16);
    return true;
}

} // namespace

namespace mp {

AVFrame* new_frame(int s32Width, int s32Height, AVPixelFormat enFormat)
{
    AVFrame* f = av_frame_alloc();
    if (f == nullptr)
        return nullptr;
    f->width = s32Width;
    f->height = s32Height;
    f->format = enFormat;
    if (av_frame_get_buffer(f, 0) < 0)
        av_frame_free(&f);
    return f;
}

AVFrame* crop_scale(const AVFrame* src, int x, int y, int w, int h, int outW, int outH, AVPixelFormat enOut,
                    SwsContext** scaler)
{
    AVPixelFormat inFmt = static_cast<AVPixelFormat>(src->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(inFmt);
    if (desc == nullptr || (desc->flags & AV_PIX_FMT_FLAG_PAL) != 0 || w <= 0 || h <= 0)
        return nullptr;
    // Point each plane at the rectangle's corner; x and y are even, which
    // every 4:2:0 and 4:2:2 layout can start a chroma sample at.
    const uint8_t* planes[4] = {};
    int strides[4] = {};
    for (int p = 0; p < 4 && src->data[p] != nullptr; ++p) {
        int step = 1;
        bool chroma = false;
        for (int c = 0; c < desc->nb_components; ++c) {
            if (desc->comp[c].plane == p) {
                step = desc->comp[c].step;
                chroma = c == 1 || c == 2;
                break;
            }
        }
        int px = chroma ? x >> desc->log2_chroma_w : x;
        int py = chroma ? y >> desc->log2_chroma_h : y;
        planes[p] = src->data[p] + static_cast<ptrdiff_t>(py) * src->linesize[p] + px * step;
        strides[p] = src->linesize[p];
    }
    int full = 0;
    AVPixelFormat plain = plain_format(inFmt, &full);
    if (src->color_range == AVCOL_RANGE_JPEG)
        full = 1;
    if (!prepare(scaler, w, h, plain, full, outW, outH, enOut))
        return nullptr;
    AVFrame* out = new_frame(outW, outH, enOut);
    if (out == nullptr)
        return nullptr;
    sws_scale(*scaler, planes, strides, 0, h, out->data, out->linesize);
    return out;
}

bool scale_to_rgb(const AVFrame* src, uint8_t* dst, int dstStride, int outW, int outH, SwsContext** scaler)
{
    int full = 0;
    AVPixelFormat plain = plain_format(static_cast<AVPixelFormat>(src->format), &full);
    if (src->color_range == AVCOL_RANGE_JPEG)
        full = 1;
    if (!prepare(scaler, src->width, src->height, plain, full, outW, outH, AV_PIX_FMT_RGB24))
        return false;
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    int dstStrides[4] = {dstStride, 0, 0, 0};
    sws_scale(*scaler, src->data, src->linesize, 0, src->height, dstPlanes, dstStrides);
    return true;
}

void free_scaler(SwsContext** scaler)
{
    sws_freeContext(*scaler);
    *scaler = nullptr;
}

} // namespace mp

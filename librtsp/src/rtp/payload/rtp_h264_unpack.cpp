// H.264 depacketiser (RFC 6184: single NAL unit, STAP-A, FU-A). A NAL unit is
// assembled in the frame buffer without its header byte; the header byte is
// handed on beside it, so the sink can put the start code and the header into
// the spare bytes in front of the buffer without copying.
//
// Sequence numbers are followed: a gap drops the unit being gathered, and
// the fragments after it are refused (RTP_UNPACK_LOSS) until a start
// fragment or a unit of its own (single or STAP-A) arrives, so a unit with a
// hole is never handed on. One line is printed per loss run, and one when the
// stream is joined inside a unit.
#include "librtsp/src/common/log_limit.h"
#include "librtsp/src/rtp/payload/rtp_unpack_common.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kFirst = 512000;
constexpr int kStep = 102400;

uint64_t to_ms(uint32_t ts)
{
    return ts / (RTP_UNPACK_VIDEO_CLOCK / 1000);
}

int single(rtp_unpacker_t* u, uint8_t header, const uint8_t* data, int n, uint64_t ts)
{
    u->gathered = 0;
    u->started = 0;
    if (rtp_unpack::reserve(u, n, kStep, RTP_UNPACK_VIDEO_CAP, 0) != RTSP_OK)
        return RTSP_ERROR;
    memcpy(u->buffer, data, static_cast<size_t>(n));
    if (u->func.packet)
        u->func.packet(u->param, header, u->buffer, n, ts);
    return RTSP_OK;
}

int stap_a(rtp_unpacker_t* u, const uint8_t* p, int n, uint64_t ts)
{
    p++;
    n--;
    while (n > 2) {
        int size = (p[0] << 8) | p[1];
        p += 2;
        n -= 2;
        if (size == 0 || size > n)
            return RTSP_ERROR;
        int type = p[0] & 0x1F;
        if (type < 1 || type > 23)
            return RTSP_ERROR;
        if (single(u, p[0], p + 1, size - 1, ts) != RTSP_OK)
            return RTSP_ERROR;
        p += size;
        n -= size;
    }
    return RTSP_OK;
}

int fu_a(rtp_unpacker_t* u, const uint8_t* p, int n, uint32_t rtpTs, bool first, uint16_t seq)
{
    if (n < 2)
        return u->loss ? RTP_UNPACK_LOSS : RTSP_ERROR;
    uint8_t fu = p[1];
    bool start = (fu & 0x80) != 0;
    bool end = (fu & 0x40) != 0;
    if (first && !start) {
        rtp_unpack::join_inside(u, end, rtpTs, fu & 0x1F);
        RTSP_PRINTF_LIMITED("h264: joined at seq %u inside a unit, its rest skipped\n", seq);
        return RTP_UNPACK_LOSS;
    }
    if (u->loss) {
        if (!start) {
            rtp_unpack::skip_fragment(u, end, rtpTs, fu & 0x1F);
            return RTP_UNPACK_LOSS;
        }
        rtp_unpack::leave_loss(u);
    }
    if (start && u->started) {
        // A lost end fragment: the stale unit goes, the new one starts.
        RTSP_PRINTF_LIMITED("FU_A start err!\n");
        rtp_unpack::drop(u, 0);
    }
    if (!start && !u->started) {
        RTSP_PRINTF_LIMITED("FU_A pack err!\n");
        return RTSP_ERROR;
    }
    if (start) {
        u->gathered = 0;
        u->started = 1;
        u->unit_ts = rtpTs;
        u->unit_type = fu & 0x1F;
    }
    int len = n - 2;
    if (rtp_unpack::reserve(u, u->gathered + len, kStep, RTP_UNPACK_VIDEO_CAP, 0) != RTSP_OK)
        return RTSP_ERROR;
    memcpy(u->buffer + u->gathered, p + 2, static_cast<size_t>(len));
    u->gathered += len;
    if (end) {
        int type = fu & 0x1F;
        int size = u->gathered;
        u->gathered = 0;
        u->started = 0;
        if (type < 1 || type > 23)
            return RTSP_ERROR;
        if (u->func.packet)
            u->func.packet(u->param, static_cast<uint8_t>((p[0] & 0xE0) | type), u->buffer, size, to_ms(rtpTs));
    }
    return RTSP_OK;
}

void* create(const rtp_unpacker_func_t* func, void* param)
{
    return rtp_unpack::create(func, param, kFirst);
}

int input(void* unpacker, const void* packet, int bytes)
{
    auto* u = static_cast<rtp_unpacker_t*>(unpacker);
    rtp_packet_t pkt;
    if (!u || bytes < 0 || rtp_packet_deserialize(&pkt, packet, static_cast<size_t>(bytes)) != RTSP_OK)
        return RTSP_ERROR;
    const uint16_t last = u->seq;
    const bool first = !u->in_sequence;
    const rtp_unpack::gap_t gap = rtp_unpack::follow(u, pkt.seq);
    if (gap.new_run)
        RTSP_PRINTF_LIMITED("h264: seq %u after %u, %u packets lost%s\n", pkt.seq, last, gap.lost,
                            gap.dropped ? ", unit dropped" : "");
    const uint8_t* p = pkt.payload;
    int n = static_cast<int>(pkt.payload_length);
    uint64_t ts = to_ms(pkt.timestamp);
    int type = p[0] & 0x1F;
    if ((type >= 1 && type <= 23) || type == 30) {
        rtp_unpack::leave_loss(u);
        return single(u, p[0], p + 1, n - 1, ts);
    }
    switch (type) {
    case 24:
        rtp_unpack::leave_loss(u);
        return stap_a(u, p, n, ts);
    case 28:
        return fu_a(u, p, n, pkt.timestamp, first, pkt.seq);
    case 25:
        RTSP_PRINTF_LIMITED("Not supported STAP-B(%d) packet\n", type);
        return RTSP_OK;
    case 26:
        RTSP_PRINTF_LIMITED("Not supported MTAP16(%d) packet\n", type);
        return RTSP_OK;
    case 27:
        RTSP_PRINTF_LIMITED("Not supported MTAP24(%d) packet\n", type);
        return RTSP_OK;
    case 29:
        RTSP_PRINTF_LIMITED("Not supported FU-B(%d) packet\n", type);
        return RTSP_OK;
    default:
        RTSP_PRINTF_LIMITED("Not supported nal(%d) packet\n", p[0]);
        return RTSP_OK;
    }
}

const rtp_unpacker_ops_t kOps = {create, rtp_unpack::destroy, input};

} // namespace

const rtp_unpacker_ops_t* rtp_h264_unpacker()
{
    return &kOps;
}

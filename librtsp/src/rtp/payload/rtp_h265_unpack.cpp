// H.265 depacketiser (RFC 7798: single NAL unit and FU; aggregation packets
// are not recognised). A sequence gap drops the unit being gathered and
// enters the loss state, in which fragments are refused with RTP_UNPACK_LOSS
// until a start fragment or a single NAL unit arrives; the sink reports the
// loss as video loss. A gap that begins a loss run prints one line ("---seq")
// and the run's first refused fragment another ("ptr"); a join inside a unit
// prints one line of its own. The clock is read only then: the line gives
// the time of the run before it, not of the last packet, so that a packet in
// order costs no clock read.
#include "librtsp/src/common/clock.h"
#include "librtsp/src/common/log_limit.h"
#include "librtsp/src/rtp/payload/rtp_unpack_common.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kFirst = 512000;
constexpr int kStep = 102400;

void* create(const rtp_unpacker_func_t* func, void* param)
{
    return rtp_unpack::create(func, param, kFirst);
}

int input(void* unpacker, const void* packet, int bytes)
{
    auto* u = static_cast<rtp_unpacker_t*>(unpacker);
    rtp_packet_t pkt;
    if (!u || bytes < 0 || rtp_packet_deserialize(&pkt, packet, static_cast<size_t>(bytes)) != RTSP_OK) {
        RTSP_PRINTF_LIMITED("recv rtp packet err!\n");
        return RTSP_ERROR;
    }
    const uint16_t last = u->seq;
    const bool first = !u->in_sequence;
    const rtp_unpack::gap_t gap = rtp_unpack::follow(u, pkt.seq);
    if (gap.new_run) {
        uint64_t now = rtsp_wall_us();
        RTSP_PRINTF_LIMITED("---seq %d %lld  recv_seq %d %lld \n", last, static_cast<long long>(u->last_us), pkt.seq,
                            static_cast<long long>(now));
        u->last_us = now;
    }
    const uint8_t* p = pkt.payload;
    int n = static_cast<int>(pkt.payload_length);
    uint64_t ts = pkt.timestamp / (RTP_UNPACK_VIDEO_CLOCK / 1000);
    int type = (p[0] >> 1) & 0x3F;
    if (type != 49) {
        rtp_unpack::leave_loss(u);
        u->gathered = 0;
        u->started = 0;
        if (rtp_unpack::reserve(u, n - 1, kStep, RTP_UNPACK_VIDEO_CAP, 0) != RTSP_OK)
            return RTSP_ERROR;
        memcpy(u->buffer, p + 1, static_cast<size_t>(n - 1));
        if (u->func.packet)
            u->func.packet(u->param, p[0], u->buffer, n - 1, ts);
        return RTSP_OK;
    }
    if (n < 3)
        return u->loss ? RTP_UNPACK_LOSS : RTSP_ERROR;
    uint8_t fu = p[2];
    bool start = (fu & 0x80) != 0;
    bool end = (fu & 0x40) != 0;
    if (first && !start) {
        rtp_unpack::join_inside(u, end, pkt.timestamp, fu & 0x3F);
        RTSP_PRINTF_LIMITED("h265: joined at seq %u inside a unit, its rest skipped\n", pkt.seq);
        return RTP_UNPACK_LOSS;
    }
    if (u->loss) {
        if (!start) {
            if (!u->loss_told) {
                RTSP_PRINTF_LIMITED("ptr %x %x %x\n", p[0], p[1], p[2]);
                u->loss_told = 1;
            }
            rtp_unpack::skip_fragment(u, end, pkt.timestamp, fu & 0x3F);
            return RTP_UNPACK_LOSS;
        }
        rtp_unpack::leave_loss(u);
        u->gathered = 0;
        u->started = 0;
    }
    if (start && u->started) {
        // A lost end fragment: the stale unit goes, the new one starts.
        RTSP_PRINTF_LIMITED("FU_A start err %d!\n", u->gathered);
        rtp_unpack::drop(u, 0);
    }
    if (start) {
        if (rtp_unpack::reserve(u, 1, kStep, RTP_UNPACK_VIDEO_CAP, 0) != RTSP_OK)
            return RTSP_ERROR;
        u->buffer[0] = p[1] & 0x07;
        u->gathered = 1;
        u->started = 1;
        u->unit_ts = pkt.timestamp;
        u->unit_type = fu & 0x3F;
    } else if (!u->started) {
        RTSP_PRINTF_LIMITED("FU_A pack err!\n");
        return RTSP_ERROR;
    }
    int len = n - 3;
    if (rtp_unpack::reserve(u, u->gathered + len, kStep, RTP_UNPACK_VIDEO_CAP, 0) != RTSP_OK)
        return RTSP_ERROR;
    memcpy(u->buffer + u->gathered, p + 3, static_cast<size_t>(len));
    u->gathered += len;
    if (end) {
        int size = u->gathered;
        u->gathered = 0;
        u->started = 0;
        if (u->func.packet)
            u->func.packet(u->param, static_cast<uint8_t>((fu & 0x3F) << 1), u->buffer, size, ts);
    }
    return RTSP_OK;
}

const rtp_unpacker_ops_t kOps = {create, rtp_unpack::destroy, input};

} // namespace

const rtp_unpacker_ops_t* rtp_h265_unpacker()
{
    return &kOps;
}

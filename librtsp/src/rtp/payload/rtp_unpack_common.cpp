// Creation, destruction and buffer growth shared by the depacketisers.
#include "librtsp/src/rtp/payload/rtp_unpack_common.h"
#include "librtsp/src/common/log_limit.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace rtp_unpack {

rtp_unpacker_t* create(const rtp_unpacker_func_t* func, void* param, int first)
{
    if (!func || !func->alloc) {
        printf("param func err!\n");
        return nullptr;
    }
    auto* u = static_cast<rtp_unpacker_t*>(calloc(1, sizeof(rtp_unpacker_t)));
    if (!u)
        return nullptr;
    u->func = *func;
    u->param = param;
    if (first > 0) {
        u->buffer = static_cast<uint8_t*>(func->alloc(param, first));
        if (!u->buffer) {
            printf("unpacker->func.alloc size(%d) err!\n", first);
            free(u);
            return nullptr;
        }
        u->capacity = first;
    }
    return u;
}

void destroy(void* unpacker)
{
    auto* u = static_cast<rtp_unpacker_t*>(unpacker);
    if (!u)
        return;
    if (u->buffer && u->func.free)
        u->func.free(u->param, u->buffer);
    free(u);
}

rtp_unpacker_t* read(void* unpacker, const void* packet, int bytes, rtp_packet_t* pkt)
{
    auto* u = static_cast<rtp_unpacker_t*>(unpacker);
    if (!u || bytes < 0 || rtp_packet_deserialize(pkt, packet, static_cast<size_t>(bytes)) != RTSP_OK)
        return nullptr;
    u->seq = pkt->seq;
    return u;
}

void drop(rtp_unpacker_t* u, int restart)
{
    u->gathered = restart;
    u->started = 0;
    bump(u->dropped);
}

gap_t follow(rtp_unpacker_t* u, uint16_t seq)
{
    gap_t g{};
    const auto expected = static_cast<uint16_t>(u->seq + 1);
    const bool first = !u->in_sequence;
    u->in_sequence = 1;
    u->seq = seq;
    bump(u->packets);
    if (first || seq == expected)
        return g;
    g.gap = true;
    // Half the number space ahead counts as lost packets, the other half as
    // a packet from the past (out of order), of which nothing is known lost.
    const auto ahead = static_cast<uint16_t>(seq - expected);
    g.lost = ahead < 0x8000 ? ahead : 0;
    bump(u->lost_packets, g.lost);
    if (u->started) {
        u->started = 0;
        u->gathered = 0;
        bump(u->lost_units);
        g.dropped = true;
    }
    g.new_run = !u->loss;
    if (g.new_run) {
        bump(u->loss_runs);
        u->loss_told = 0;
    }
    u->loss = 1;
    // The rest of a dropped unit may follow: it was counted already. A gap
    // inside a unit being skipped keeps that unit's mark.
    if (g.dropped)
        skip_counted(u, u->unit_ts, u->unit_type);
    return g;
}

void skip_fragment(rtp_unpacker_t* u, bool end, uint32_t ts, int type)
{
    // The fragments of one unit share its time stamp and type, so one that
    // differs in either belongs to a unit not yet counted: a gap that cut off
    // the end of one unit and the start of the next shows two. One that
    // matches may still be another unit of the same picture and type; it is
    // not counted, so the count stays a lower bound.
    if (!u->skip_known || u->skip_ts != ts || u->skip_type != type)
        bump(u->lost_units);
    skip_counted(u, ts, type);
    u->skip_known = end ? 0 : 1;
}

void join_inside(rtp_unpacker_t* u, bool end, uint32_t ts, int type)
{
    u->loss = 1;
    u->loss_told = 1;
    skip_fragment(u, end, ts, type);
}

int reserve(rtp_unpacker_t* u, int need, int step, int cap, int restart)
{
    if (need > cap) {
        drop(u, restart);
        return RTSP_ERROR;
    }
    if (need <= u->capacity)
        return RTSP_OK;
    int size = u->capacity + ((need - u->capacity + step - 1) / step) * step;
    void* b = u->func.alloc(u->param, size);
    if (!b) {
        RTSP_PRINTF_LIMITED("unpacker->func.alloc size(%d) err!\n", size);
        drop(u, restart);
        return RTSP_ERROR;
    }
    u->buffer = static_cast<uint8_t*>(b);
    u->capacity = size;
    assert(u->capacity >= need);
    return RTSP_OK;
}

} // namespace rtp_unpack

void rtp_unpacker_get_stats(const void* unpacker, rtp_unpack_stats_t* stats)
{
    const auto* u = static_cast<const rtp_unpacker_t*>(unpacker);
    if (!stats)
        return;
    *stats = {};
    if (!u)
        return;
    stats->packets = u->packets.load(std::memory_order_relaxed);
    stats->lost_packets = u->lost_packets.load(std::memory_order_relaxed);
    stats->loss_runs = u->loss_runs.load(std::memory_order_relaxed);
    stats->lost_units = u->lost_units.load(std::memory_order_relaxed);
    stats->dropped_units = u->dropped.load(std::memory_order_relaxed);
}

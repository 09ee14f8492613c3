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
    u->dropped++;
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

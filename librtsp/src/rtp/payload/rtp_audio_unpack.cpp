// Audio depacketisers: MPEG-4 generic AAC (RFC 3640, one 16-bit AU header per
// packet) into ADTS frames, G.711 payloads as they are, and linear PCM in the
// encoders' own framing (payload type 108). The clocks are fixed: 48 kHz for
// AAC and PCM, 8 kHz for G.711, whatever the SDP says (RTP_UNPACK_*_CLOCK).
#include "librtsp/src/common/log_limit.h"
#include "librtsp/src/rtp/payload/rtp_unpack_common.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kAdts = 7;
// The ADTS frame_length field has 13 bits: a longer frame (header included)
// cannot be described and is dropped rather than written with a length that
// spills into the neighbouring fields.
constexpr int kAdtsMaxFrame = 0x1FFF;

uint64_t ms_at(uint32_t ts, uint64_t rate)
{
    return static_cast<uint64_t>(ts) * 1000u / rate;
}

// AAC ----------------------------------------------------------------------

void* aac_create(const rtp_unpacker_func_t* func, void* param)
{
    rtp_unpacker_t* u = rtp_unpack::create(func, param, 2048);
    if (u)
        u->gathered = kAdts;
    return u;
}

int aac_input(void* unpacker, const void* packet, int bytes)
{
    rtp_packet_t pkt;
    rtp_unpacker_t* u = rtp_unpack::read(unpacker, packet, bytes, &pkt);
    if (!u || pkt.payload_length < 4)
        return RTSP_ERROR;
    // Every frame is gathered behind the room for its ADTS header.
    assert(u->gathered >= kAdts);
    int len = static_cast<int>(pkt.payload_length) - 4;
    if (u->discard) {
        // The rest of a frame already dropped as too long.
        u->discard = !pkt.marker;
        return RTSP_ERROR;
    }
    if (u->gathered + len > kAdtsMaxFrame) {
        RTSP_PRINTF_LIMITED("AAC frame above %d bytes dropped\n", kAdtsMaxFrame);
        rtp_unpack::drop(u, kAdts);
        u->discard = !pkt.marker;
        return RTSP_ERROR;
    }
    if (rtp_unpack::reserve(u, u->gathered + len, 2048, RTP_UNPACK_AUDIO_CAP, kAdts) != RTSP_OK)
        return RTSP_ERROR;
    memcpy(u->buffer + u->gathered, pkt.payload + 4, static_cast<size_t>(len));
    u->gathered += len;
    if (!pkt.marker)
        return RTSP_OK;
    // The frame length is what was gathered, header included: the AU header
    // of the last fragment need not carry the whole frame's size.
    int l = u->gathered;
    uint8_t* h = u->buffer;
    h[0] = 0xFF;
    h[1] = 0xF1;
    h[2] = 0x4C;
    h[3] = static_cast<uint8_t>(0x80 + (l >> 11));
    h[4] = static_cast<uint8_t>(l >> 3);
    h[5] = static_cast<uint8_t>((l << 5) | 0x02);
    h[6] = 0x54;
    if (u->func.packet)
        u->func.packet(u->param, static_cast<uint8_t>(pkt.payload_type), u->buffer, l,
                       ms_at(pkt.timestamp, RTP_UNPACK_AAC_PCM_CLOCK));
    u->gathered = kAdts;
    return RTSP_OK;
}

// G.711 --------------------------------------------------------------------

// A G.711 payload goes out as it stands: no gathering buffer.
void* g711_create(const rtp_unpacker_func_t* func, void* param)
{
    return rtp_unpack::create(func, param, 0);
}

int g711_input(void* unpacker, const void* packet, int bytes)
{
    rtp_packet_t pkt;
    rtp_unpacker_t* u = rtp_unpack::read(unpacker, packet, bytes, &pkt);
    if (!u)
        return RTSP_ERROR;
    if (u->func.packet)
        u->func.packet(u->param, static_cast<uint8_t>(pkt.payload_type), pkt.payload,
                       static_cast<int>(pkt.payload_length), ms_at(pkt.timestamp, RTP_UNPACK_G711_CLOCK));
    return RTSP_OK;
}

// PCM ----------------------------------------------------------------------

void* pcm_create(const rtp_unpacker_func_t* func, void* param)
{
    return rtp_unpack::create(func, param, 8192);
}

int pcm_input(void* unpacker, const void* packet, int bytes)
{
    rtp_packet_t pkt;
    rtp_unpacker_t* u = rtp_unpack::read(unpacker, packet, bytes, &pkt);
    if (!u || pkt.payload_length < 4)
        return RTSP_ERROR;
    const uint8_t* p = pkt.payload;
    bool first = (p[1] & 0x10) != 0;
    bool last = (p[1] & 0x80) != 0;
    if (first && u->started) {
        // A lost last piece: the stale frame goes, the new one starts.
        RTSP_PRINTF_LIMITED("PCM start err!\n");
        rtp_unpack::drop(u, 0);
    }
    if (!first && !u->started) {
        RTSP_PRINTF_LIMITED("PCM pack err!\n");
        return RTSP_ERROR;
    }
    if (first) {
        u->gathered = 0;
        u->started = 1;
    }
    int len = static_cast<int>(pkt.payload_length) - 4;
    if (rtp_unpack::reserve(u, u->gathered + len, 4096, RTP_UNPACK_AUDIO_CAP, 0) != RTSP_OK)
        return RTSP_ERROR;
    memcpy(u->buffer + u->gathered, p + 4, static_cast<size_t>(len));
    u->gathered += len;
    if (!last)
        return RTSP_OK;
    int total = (p[2] << 8) | p[3];
    int size = u->gathered;
    u->gathered = 0;
    u->started = 0;
    if (size != total) {
        RTSP_PRINTF_LIMITED("PCM data err!\n");
        rtp_unpack::bump(u->dropped);
        return RTSP_ERROR;
    }
    if (u->func.packet)
        u->func.packet(u->param, static_cast<uint8_t>(pkt.payload_type), u->buffer, size,
                       ms_at(pkt.timestamp, RTP_UNPACK_AAC_PCM_CLOCK));
    return RTSP_OK;
}

const rtp_unpacker_ops_t kAac = {aac_create, rtp_unpack::destroy, aac_input};
const rtp_unpacker_ops_t kG711 = {g711_create, rtp_unpack::destroy, g711_input};
const rtp_unpacker_ops_t kPcm = {pcm_create, rtp_unpack::destroy, pcm_input};

} // namespace

const rtp_unpacker_ops_t* rtp_mpeg4_generic_unpacker()
{
    return &kAac;
}
const rtp_unpacker_ops_t* rtp_g711_unpacker()
{
    return &kG711;
}
const rtp_unpacker_ops_t* rtp_pcm_unpacker()
{
    return &kPcm;
}

// RTP fixed header (RFC 3550) read into a view of the caller's packet; the
// payload points into the packet, nothing is copied.
#pragma once

#include "librtsp/src/common/rtsp_result.h"

#include <cstddef>
#include <cstdint>

struct rtp_packet_t {
    int version;
    int padding;
    int extension;
    int csrc_count;
    int marker;
    int payload_type;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t csrc[15];
    uint16_t ext_profile;
    const uint8_t* ext_data;
    size_t ext_length;
    const uint8_t* payload;
    size_t payload_length;
};

// RTSP_OK, or RTSP_ERROR for a packet that is too short for its header, not version 2, or
// whose extension or padding does not fit, or that has no payload.
inline int rtp_packet_deserialize(rtp_packet_t* pkt, const void* data, size_t bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (!p || bytes < 12)
        return RTSP_ERROR;
    pkt->version = p[0] >> 6;
    pkt->padding = (p[0] >> 5) & 1;
    pkt->extension = (p[0] >> 4) & 1;
    pkt->csrc_count = p[0] & 0x0F;
    pkt->marker = p[1] >> 7;
    pkt->payload_type = p[1] & 0x7F;
    pkt->seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    pkt->timestamp = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    pkt->ssrc = (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
    if (pkt->version != 2)
        return RTSP_ERROR;
    size_t header = 12 + 4 * static_cast<size_t>(pkt->csrc_count);
    if (bytes < header + (pkt->extension ? 4 : 0) + (pkt->padding ? 1 : 0))
        return RTSP_ERROR;
    for (int i = 0; i < pkt->csrc_count; i++) {
        const uint8_t* c = p + 12 + 4 * i;
        pkt->csrc[i] = (uint32_t(c[0]) << 24) | (uint32_t(c[1]) << 16) | (uint32_t(c[2]) << 8) | c[3];
    }
    if (bytes <= header)
        return RTSP_ERROR;
    pkt->ext_profile = 0;
    pkt->ext_data = nullptr;
    pkt->ext_length = 0;
    if (pkt->extension) {
        const uint8_t* e = p + header;
        pkt->ext_profile = static_cast<uint16_t>((e[0] << 8) | e[1]);
        pkt->ext_length = 4 * static_cast<size_t>((e[2] << 8) | e[3]);
        if (pkt->ext_length > bytes - header - 4)
            return RTSP_ERROR;
        pkt->ext_data = e + 4;
        header += 4 + pkt->ext_length;
    }
    pkt->payload = p + header;
    pkt->payload_length = bytes - header;
    if (pkt->padding) {
        if (pkt->payload_length == 0)
            return RTSP_ERROR;
        size_t pad = p[bytes - 1];
        if (pad > pkt->payload_length)
            return RTSP_ERROR;
        pkt->payload_length -= pad;
    }
    if (pkt->payload_length == 0)
        return RTSP_ERROR;
    return RTSP_OK;
}

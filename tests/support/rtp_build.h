// Builds RTP packets for the depacketiser tests and benchmarks: a 12-byte
// header (version 2, no CSRC, SSRC 0x01020304) followed by the payload.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

inline std::vector<uint8_t> TestRtpPacket(uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload,
                                          bool marker = false, int pt = 96)
{
    const uint8_t header[12] = {0x80,
                                static_cast<uint8_t>((marker ? 0x80 : 0) | pt),
                                static_cast<uint8_t>(seq >> 8),
                                static_cast<uint8_t>(seq),
                                static_cast<uint8_t>(ts >> 24),
                                static_cast<uint8_t>(ts >> 16),
                                static_cast<uint8_t>(ts >> 8),
                                static_cast<uint8_t>(ts),
                                1,
                                2,
                                3,
                                4};
    // Sized once: growing a 12-byte vector by insert() trips a false
    // -Warray-bounds of GCC 12 in optimised builds.
    std::vector<uint8_t> p(sizeof header + payload.size());
    std::copy(header, header + sizeof header, p.begin());
    std::copy(payload.begin(), payload.end(), p.begin() + sizeof header);
    return p;
}

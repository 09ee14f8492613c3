// Builds RTP packets for the depacketiser tests and benchmarks: a 12-byte
// header (version 2, no CSRC, SSRC 0x01020304) followed by the payload.
#pragma once

#include <cstdint>
#include <vector>

inline std::vector<uint8_t> TestRtpPacket(uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload,
                                          bool marker = false, int pt = 96)
{
    std::vector<uint8_t> p = {0x80,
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
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// MD5 of RFC 1321, for the Digest authorization value.
#pragma once

#include <cstddef>
#include <cstdint>

struct md5_context_t {
    uint64_t count;
    uint32_t state[4];
    uint8_t buffer[64];
};

void md5_init_rtsp(md5_context_t* ctx);
void md5_update_rtsp(md5_context_t* ctx, const void* bytes, size_t count);
void md5_final_rtsp(uint8_t digest[16], md5_context_t* ctx);
void md5_transform_rtsp(uint32_t state[4], const uint8_t block[64]);

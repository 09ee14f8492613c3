// Fuzzes the depacketisers: the input is a run of packets, each a 16-bit
// length and that many bytes, fed to the depacketiser the first byte picks.
#include "librtsp/src/rtp/rtp_unpacker.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// Takes the address of the buffer pointer, reallocates it to size bytes and stores the new block;
// on failure the old block stays in the slot and null is returned.
void* grow(void* p, int size)
{
    void** slot = static_cast<void**>(p);
    void* b = realloc(*slot, static_cast<size_t>(size));
    if (b)
        *slot = b;
    return b;
}

void release(void* p, void*)
{
    void** slot = static_cast<void**>(p);
    // Clearing the slot lets a later grow start again from nullptr.
    free(*slot);
    *slot = nullptr;
}

void frame(void*, uint8_t, const void* data, int length, uint64_t)
{
    // Reading every 97th byte through a volatile keeps the reads, so the sanitizers check the
    // handed frame.
    volatile uint8_t sink = 0;
    for (int i = 0; i < length; i += 97)
        sink = static_cast<const uint8_t*>(data)[i];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const rtp_unpacker_ops_t* all[] = {rtp_h264_unpacker(), rtp_mpeg4_generic_unpacker(), rtp_g711_unpacker(),
                                       rtp_pcm_unpacker(), rtp_h265_unpacker()};
    // A first byte of 7 picks index 2, the G.711 depacketiser.
    const rtp_unpacker_ops_t* ops = all[data[0] % 5];
    void* buffer = nullptr;
    const rtp_unpacker_func_t func = {grow, release, frame};
    void* u = ops->create(&func, &buffer);
    if (!u)
        return 0;
    size_t off = 1;
    while (off + 2 <= size) {
        // The length is big-endian: bytes 0x01 0x02 give 258.
        size_t n = (static_cast<size_t>(data[off]) << 8) | data[off + 1];
        off += 2;
        // The last packet takes whatever remains.
        if (n > size - off)
            n = size - off;
        ops->input(u, data + off, static_cast<int>(n));
        off += n;
    }
    ops->destroy(u);
    return 0;
}

// Fuzzes the frame reassembler at the three readers' buffer sizes: the input
// is cut into pieces (the first byte sets their size) and fed to each. Every
// frame handed on has the reader's marker and a length the buffer holds, and
// no byte goes missing: the frames, the bytes skipped and those still held
// add up to the input.
#include "peripheral/soip2_frame.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

struct Seen {
    uint16_t marker;
    int32_t minLen;
    int32_t cap;
    uint64_t bytes = 0;
};

void on_frame(void* user, const uint8_t* frame, int32_t len)
{
    auto* seen = static_cast<Seen*>(user);
    if (len < seen->minLen || len > seen->cap || SOIP2_Le16(frame) != 0 || SOIP2_Le16(frame + 2) != seen->marker ||
        SOIP2_Le16(frame + 4) != len)
        __builtin_trap();
    seen->bytes += static_cast<uint64_t>(len);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = static_cast<size_t>(data[0]) * 8 + 1;
    ++data;
    --size;
    const struct {
        int32_t cap;
        uint16_t marker;
        int32_t minLen;
    } readers[] = {
        {SOIP2_KVM_REASM_LEN, SOIP2_MARKER_FEFE, SOIP2_FEFE_MIN_LEN},
        {SOIP2_GUEST_REASM_LEN, SOIP2_MARKER_FEFE, SOIP2_FEFE_MIN_LEN},
        {SOIP2_MCU_REASM_LEN, SOIP2_MARKER_FFFF, SOIP2_FFFF_MIN_LEN},
    };
    for (const auto& reader : readers) {
        std::vector<uint8_t> buf(static_cast<size_t>(reader.cap));
        SOIP2_REASM_S r{};
        SOIP2_Reasm_Init(&r, buf.data(), reader.cap, reader.marker, reader.minLen);
        Seen seen{reader.marker, reader.minLen, reader.cap};
        for (size_t at = 0; at < size; at += piece) {
            const size_t n = size - at < piece ? size - at : piece;
            SOIP2_Reasm_Feed(&r, data + at, static_cast<int32_t>(n), on_frame, &seen);
            if (r.s32Fill < 0 || r.s32Fill >= r.s32Cap)
                __builtin_trap();
        }
        if (seen.bytes + r.u64Skipped + static_cast<uint64_t>(r.s32Fill) != size)
            __builtin_trap();
    }
    return 0;
}

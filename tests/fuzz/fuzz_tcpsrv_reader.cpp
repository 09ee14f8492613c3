// Fuzzes the TCP server library's message reader: the input is read once in
// pieces (the first byte sets their size) and once whole. Both give the same
// messages and the same end, no message is longer than 4096 bytes, and every
// byte before a refusal is taken.
#include "peripheral/tcp_server.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Outcome {
    std::vector<std::string> messages;
    TCPSRV_READ_E last = TCPSRV_READ_MORE;
    size_t taken = 0;
};

Outcome read_all(const uint8_t* data, size_t size, size_t piece)
{
    auto reader = std::make_unique<TCPSRV_READER_S>();
    Outcome out;
    for (size_t at = 0; at < size; at += piece) {
        const uint8_t* p = data + at;
        auto left = static_cast<int32_t>(size - at < piece ? size - at : piece);
        while (left > 0) {
            int32_t used = -1;
            out.last = TcpServer_ReadMessage(reader.get(), p, left, &used);
            if (used < 0 || used > left)
                __builtin_trap();
            p += used;
            left -= used;
            out.taken += static_cast<size_t>(used);
            if (out.last == TCPSRV_READ_MESSAGE) {
                if (reader->s32Len < 0 || reader->s32Len > TCPSRV_PAYLOAD_MAX)
                    __builtin_trap();
                out.messages.push_back(std::to_string(reader->u8Type) + ":" +
                                       std::string(reinterpret_cast<char*>(reader->au8Payload),
                                                   static_cast<size_t>(reader->s32Len)));
            } else if (out.last != TCPSRV_READ_MORE) {
                return out;
            } else if (left != 0) {
                __builtin_trap(); // "more" takes every byte
            }
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    Outcome split = read_all(data + 1, size - 1, piece);
    Outcome whole = read_all(data + 1, size - 1, size);
    if (split.messages != whole.messages || split.last != whole.last || split.taken != whole.taken)
        __builtin_trap();
    return 0;
}

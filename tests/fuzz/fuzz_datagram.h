// The text a control-protocol fuzz target parses: an input whose first byte is
// 'J' is the decoded JSON text itself (so the fuzzer reaches the parsers
// without first finding valid base64); any other input is a datagram as a
// receiver takes it, at most recvSize - 1 bytes with a zero after them, and
// decoded. False when it does not decode.
#pragma once

#include "Protocol/base64.h"

#include <cstdint>
#include <cstring>

inline bool FUZZ_DatagramText(const uint8_t* data, size_t size, char* recv, size_t recvSize, char* text,
                              size_t textSize)
{
    memset(text, 0, textSize);
    if (size > 0 && data[0] == 'J') {
        size_t n = size - 1 < textSize - 1 ? size - 1 : textSize - 1;
        memcpy(text, data + 1, n);
        return true;
    }
    size_t n = size < recvSize - 1 ? size : recvSize - 1;
    memset(recv, 0, recvSize);
    memcpy(recv, data, n);
    return base64_decode_message(text, textSize, recv, n) >= 0;
}

// Base64 of the control protocol (standard alphabet, '=' padding).
//
// A control datagram is the base64 text of a JSON text followed by 1 to 4 zero
// bytes: (length + 4) rounded down to a multiple of four bytes are encoded, so
// the receiver finds a terminator after decoding. The message helpers apply
// that rule without reading past the given text.
//
// Stateless; the decoder's table is a constant, so every thread may decode.
#pragma once

#include <cstddef>

// Encodes `n` bytes at `in` into `out` and returns the characters written
// (4 x ceil(n / 3)); writes no terminator. `out` must hold them.
int base64_encode_vexta(char* out, const unsigned char* in, int n);

// Decodes `n` characters at `in` into `out` (room for `outSize` bytes) and
// returns the bytes written; writes no terminator. Characters outside the
// alphabet count as 0; '=' in the last group ends it. A count that is not a
// multiple of four, or output that would not fit, answers -1 and writes
// nothing.
int base64_decode_vexta(unsigned char* out, int outSize, const char* in, int n);

// The number of bytes a message text of `len` bytes travels as.
inline size_t base64_message_bytes(size_t len)
{
    return (len + 4) & ~static_cast<size_t>(3);
}

// Encodes a message text of `len` bytes with its 1 to 4 zero bytes into `out`
// (room for `outSize` characters and a terminator) and ends it. Returns the
// characters written, or -1 when they would not fit.
int base64_encode_message(char* out, size_t outSize, const char* text, size_t len);

// Decodes a received datagram of `len` bytes as the server and the client do:
// the text up to its first zero byte plus 1 to 4 zero characters. The result in
// `out` (room for `outSize` bytes, zero-filled first) is the JSON text followed
// by at least one zero byte. Returns the bytes decoded, or -1 when they and a
// terminator would not fit.
int base64_decode_message(char* out, size_t outSize, const char* in, size_t len);

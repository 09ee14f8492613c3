// Base64 of RFC 4648 (standard alphabet, '=' padding).
#pragma once

#include <cstddef>

// Writes 4 characters per 3 bytes (the last group padded) and no terminator;
// returns the number of characters. `out` needs room for 4 * ((count + 2) / 3).
size_t base64_encode_rtsp(char* out, const void* bytes, size_t count);

// Decodes `length` characters; returns the number of bytes written. A last
// group of 2 or 3 characters (a text that is not a multiple of four long)
// still gives its 1 or 2 bytes; a single stray character gives nothing.
// `out` needs room for BASE64_DECODED_MAX(length) bytes.
size_t base64_decode_rtsp(void* out, const char* text, size_t length);

#define BASE64_DECODED_MAX(length) ((((length) + 3) / 4) * 3)

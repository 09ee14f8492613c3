// Base64 coding. The reverse table is a constant built at compile time, so
// the decoder needs no first-use initialisation and is safe from any thread.
#include "librtsp/src/common/base64.h"

#include <array>
#include <cstdint>

namespace {

// Index i of this string is the character for the 6-bit value i; make_reverse inverts the mapping
// at compile time.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> make_reverse()
{
    // Entries for bytes outside the alphabet stay 0, so any such byte decodes as the value 0, the
    // same as 'A'.
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 64; i++)
        t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    return t;
}

constexpr std::array<uint8_t, 256> kReverse = make_reverse();

} // namespace

size_t base64_encode_rtsp(char* out, const void* bytes, size_t count)
{
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    size_t o = 0;
    size_t i = 0;
    // Each full 3-byte group forms a 24-bit value cut into four 6-bit indexes, high bits first;
    // e.g. "Man" (0x4D616E) gives 19, 22, 5, 46, which is "TWFu".
    for (; i + 3 <= count; i += 3) {
        uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // One or two trailing bytes still make four characters: one byte gives two characters and
    // "==", two bytes give three characters and "=".
    size_t left = count - i;
    if (left) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (left == 2)
            v |= uint32_t(in[i + 1]) << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return o;
}

size_t base64_decode_rtsp(void* out, const char* text, size_t length)
{
    uint8_t* o = static_cast<uint8_t*>(out);
    size_t n = 0;
    for (size_t i = 0; i < length; i += 4) {
        size_t group = length - i < 4 ? length - i : 4;
        if (group < 2)
            break;
        uint32_t v = 0;
        size_t chars = 0;
        // Every position shifts in 6 bits, even past the text's end or at '=', so the first byte
        // always lands in bits 16-23; chars records the last real character's position.
        for (size_t k = 0; k < 4; k++) {
            v <<= 6;
            if (k < group && text[i + k] != '=') {
                v |= kReverse[static_cast<uint8_t>(text[i + k])];
                chars = k + 1;
            }
        }
        // 2 characters carry one byte, 3 carry two, 4 carry three.
        if (chars < 2)
            break;
        o[n++] = static_cast<uint8_t>(v >> 16);
        if (chars >= 3)
            o[n++] = static_cast<uint8_t>(v >> 8);
        if (chars == 4)
            o[n++] = static_cast<uint8_t>(v);
        // A short or padded group ends the text, and anything after it is ignored.
        if (chars < 4)
            break;
    }
    return n;
}

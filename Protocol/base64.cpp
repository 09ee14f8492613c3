// Base64 of the control protocol (see base64.h).
#include "Protocol/base64.h"

#include <array>
#include <cstring>

namespace {

// Converts between bytes and base64 text through templates that read their input through an index
// function. This lets the same loops serve raw buffers and message texts extended past their end
// with zero bytes or zero characters. encoded_len and decoded_len size the output before anything
// is written. The decoder maps characters through a table built at compile time.
constexpr char s_azAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every character outside the alphabet (and '=') decodes as 0: the receiver
// feeds the zero bytes behind a datagram's text through the decoder.
constexpr std::array<unsigned char, 256> make_table()
{
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(s_azAlphabet[i])] = static_cast<unsigned char>(i);
    return t;
}
constexpr std::array<unsigned char, 256> s_au8Table = make_table();

// Encodes the `n` bytes that `at(i)` gives.
template <typename At>
int encode(char* out, size_t n, At at)
{
    size_t o = 0;
    size_t i = 0;
    // Each full three-byte group gives four characters. A remainder of one byte gives two
    // characters and '==', and a remainder of two bytes gives three characters and '='.
    for (; i + 3 <= n; i += 3) {
        unsigned b0 = at(i), b1 = at(i + 1), b2 = at(i + 2);
        out[o++] = s_azAlphabet[b0 >> 2];
        out[o++] = s_azAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[o++] = s_azAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
        out[o++] = s_azAlphabet[b2 & 63];
    }
    if (n - i == 1) {
        unsigned b0 = at(i);
        out[o++] = s_azAlphabet[b0 >> 2];
        out[o++] = s_azAlphabet[(b0 & 3) << 4];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        unsigned b0 = at(i), b1 = at(i + 1);
        out[o++] = s_azAlphabet[b0 >> 2];
        out[o++] = s_azAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[o++] = s_azAlphabet[(b1 & 15) << 2];
        out[o++] = '=';
    }
    return static_cast<int>(o);
}

size_t encoded_len(size_t n)
{
    return (n + 2) / 3 * 4;
}

// Bytes that decoding `n` characters (a multiple of four) writes.
template <typename At>
size_t decoded_len(size_t n, At at)
{
    if (n == 0)
        return 0;
    // Every group but the last gives three bytes. The last gives one, plus one for each of its
    // final two characters that is not '='; for "QUJDRA==" (n = 8) that is 3 + 1 = 4.
    return (n / 4 - 1) * 3 + 1 + (at(n - 2) != '=' ? 1 : 0) + (at(n - 1) != '=' ? 1 : 0);
}

// Decodes `n` characters that `at(i)` gives; the caller checked the room.
template <typename At>
int decode(unsigned char* out, size_t n, At at)
{
    auto t = [&](size_t i) { return static_cast<unsigned>(s_au8Table[static_cast<unsigned char>(at(i))]); };
    size_t o = 0;
    if (n == 0)
        return 0;
    // The last group is handled apart so that its '=' characters cut the output short. n is at
    // least 4 here because every caller passes a multiple of four.
    size_t last = n - 4;
    for (size_t i = 0; i < last; i += 4) {
        out[o++] = static_cast<unsigned char>((t(i) << 2) | (t(i + 1) >> 4));
        out[o++] = static_cast<unsigned char>((t(i + 1) << 4) | (t(i + 2) >> 2));
        out[o++] = static_cast<unsigned char>((t(i + 2) << 6) | t(i + 3));
    }
    out[o++] = static_cast<unsigned char>((t(last) << 2) | (t(last + 1) >> 4));
    if (at(last + 2) != '=')
        out[o++] = static_cast<unsigned char>((t(last + 1) << 4) | (t(last + 2) >> 2));
    if (at(last + 3) != '=')
        out[o++] = static_cast<unsigned char>((t(last + 2) << 6) | t(last + 3));
    return static_cast<int>(o);
}

} // namespace

int base64_encode_vexta(char* out, const unsigned char* in, int n)
{
    if (n <= 0)
        return 0;
    return encode(out, static_cast<size_t>(n), [in](size_t i) { return static_cast<unsigned>(in[i]); });
}

int base64_decode_vexta(unsigned char* out, int outSize, const char* in, int n)
{
    if (n < 0 || n % 4 != 0 || outSize < 0)
        return -1;
    auto at = [in](size_t i) { return in[i]; };
    if (decoded_len(static_cast<size_t>(n), at) > static_cast<size_t>(outSize))
        return -1;
    return decode(out, static_cast<size_t>(n), at);
}

int base64_encode_message(char* out, size_t outSize, const char* text, size_t len)
{
    size_t n = base64_message_bytes(len);
    if (encoded_len(n) + 1 > outSize)
        return -1;
    // Positions past len read as 0 and supply the trailing zero bytes. For example, len 5 makes n
    // = 8, which encodes to 12 characters plus a terminator, so outSize must be at least 13.
    int written = encode(out, n, [text, len](size_t i) {
        return i < len ? static_cast<unsigned>(static_cast<unsigned char>(text[i])) : 0u;
    });
    out[written] = '\0';
    return written;
}

int base64_decode_message(char* out, size_t outSize, const char* in, size_t len)
{
    // Only the text before the first zero byte counts. Positions past it read as '\0', which is
    // not '=' and decodes to 0, so the extra group yields zero bytes. A 12-character text
    // therefore makes n = 16 and 12 bytes out.
    size_t textLen = strnlen(in, len);
    size_t n = base64_message_bytes(textLen);
    auto at = [in, textLen](size_t i) { return i < textLen ? in[i] : '\0'; };
    // Strictly less: a zero byte must always follow what was decoded.
    if (decoded_len(n, at) >= outSize)
        return -1;
    // Zero-filling all of out puts the terminator after the decoded bytes, since decode writes
    // none itself.
    memset(out, 0, outSize);
    return decode(reinterpret_cast<unsigned char*>(out), n, at);
}

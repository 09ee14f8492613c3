// AES-128-CBC routines, checked against the openssl command as a peer.
#include "Protocol/aes_cbc.h"
#include "Protocol/aes_key.h"
#include "tests/support/process.h"
#include "tests/support/run_root.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

std::string hex(const char* text, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // Each byte gives two lowercase digits, high half first, so byte 0xA3 gives "a3". The cast
        // to unsigned char keeps bytes above 0x7f from shifting as negative values.
        auto b = static_cast<unsigned char>(text[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<unsigned char> pattern(size_t n)
{
    // n bytes of i*13+1 cut to a byte (i = 20 gives 261, kept as 5), followed by 16 zero bytes of
    // room, because aes_128_cbc_enc writes its padding into the input.
    std::vector<unsigned char> v(n + 16);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 13 + 1);
    return v;
}

} // namespace

TEST(Aes, MatchesOpensslForEveryPaddingLength)
{
    TestRunRoot root;
    std::string probe;
    if (RunProgram({"openssl", "version"}, &probe) != 0)
        GTEST_SKIP() << "openssl is not installed";
    // The lengths cover empty input, a partial block, one byte short of a block, an exact block
    // and multiples of 16.
    for (size_t n : {0u, 1u, 15u, 16u, 100u, 128u}) {
        std::vector<unsigned char> plain = pattern(n);
        // Only the n data bytes go to openssl, not the spare room.
        root.write("/tmp/plain.bin", std::string(plain.begin(), plain.begin() + static_cast<long>(n)));
        // openssl enc takes the key and the IV in hex. The first 16 bytes of RX_AES_KEY_IV are the
        // key and the next 16 the IV, and openssl applies PKCS#7 padding by default.
        ASSERT_EQ(RunProgram({"openssl", "enc", "-aes-128-cbc", "-K", hex(RX_AES_KEY_IV, 16), "-iv",
                              hex(&RX_AES_KEY_IV[16], 16), "-in", root.path("/tmp/plain.bin"), "-out",
                              root.path("/tmp/cipher.bin")}),
                  0);
        std::string expected = root.read("/tmp/cipher.bin");
        std::vector<unsigned char> out(n + 16);
        int len = aes_128_cbc_enc(out.data(), plain.data(), static_cast<int>(n));
        // Padding is always added: n = 15 gives 16, n = 16 gives 32 and n = 0 gives 16.
        ASSERT_EQ(len, static_cast<int>((n / 16 + 1) * 16)) << n;
        EXPECT_EQ(std::string(out.begin(), out.begin() + len), expected) << n;
    }
}

TEST(Aes, PaddingAndRoundTrip)
{
    std::vector<unsigned char> plain = pattern(128);
    std::vector<unsigned char> enc(144);
    ASSERT_EQ(aes_128_cbc_enc(enc.data(), plain.data(), 128), 144);
    // The pad bytes land in plain[128..143], which is why pattern leaves 16 spare bytes.
    for (int i = 128; i < 144; ++i)
        EXPECT_EQ(plain[i], 16) << "a whole block of padding is written into the input";

    std::vector<unsigned char> again(144);
    std::vector<unsigned char> plain2 = pattern(128);
    // A fresh copy of the same input encrypts to the same bytes, so nothing carries over from the
    // earlier call.
    aes_128_cbc_enc(again.data(), plain2.data(), 128);
    EXPECT_EQ(enc, again) << "every call starts from the built-in IV";

    std::vector<unsigned char> hundred = pattern(100);
    std::vector<unsigned char> c(116);
    // 100 bytes take 12 pad bytes of value 12, giving 112.
    ASSERT_EQ(aes_128_cbc_enc(c.data(), hundred.data(), 100), 112);
    // The buffer is filled with 0xEE so that the zeros checked below can only come from the
    // decrypt.
    std::vector<unsigned char> back(112, 0xEE);
    ASSERT_EQ(aes_128_cbc_dec(back.data(), c.data(), 112), 100);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 100, pattern(100).begin()));
    for (int i = 100; i < 112; ++i)
        EXPECT_EQ(back[i], 0) << "the padding is cleared";

    std::vector<unsigned char> none(16);
    std::vector<unsigned char> one(16);
    EXPECT_EQ(aes_128_cbc_enc(one.data(), none.data(), 0), 16);
}

TEST(Aes, DecryptFailures)
{
    testing::internal::CaptureStdout();
    std::vector<unsigned char> buf(64), out(64);
    // 20 is not a multiple of 16. The log (checked below) reports this as the cipher call failing.
    EXPECT_EQ(aes_128_cbc_dec(out.data(), buf.data(), 20), -1);
    // An empty input is refused and logged as src_len fail 0.
    EXPECT_EQ(aes_128_cbc_dec(out.data(), buf.data(), 0), -1);

    // Blocks whose plain text ends in a chosen byte: encrypt 15 bytes + that byte
    // without the routine's padding by encrypting 16 bytes and dropping the pad block.
    auto ending_in = [](unsigned char last) {
        std::vector<unsigned char> p(32, 'p');
        p[15] = last;
        std::vector<unsigned char> e(32);
        // 16 input bytes give 32 output bytes. The first cipher block depends only on p[0..15] and
        // the built-in IV, so on its own it decrypts to the 16 chosen bytes with no valid padding.
        aes_128_cbc_enc(e.data(), p.data(), 16);
        e.resize(16);
        return e;
    };
    std::vector<unsigned char> c17 = ending_in(17);
    // A last byte of 17 claims more padding than the 16-byte input holds.
    EXPECT_EQ(aes_128_cbc_dec(out.data(), c17.data(), 16), -1);
    std::vector<unsigned char> c0 = ending_in(0);
    EXPECT_EQ(aes_128_cbc_dec(out.data(), c0.data(), 16), 16) << "a last byte of 0 returns the data whole";
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[aes_128_cbc_dec]mbedtls_aes_crypt_cbc fail"), std::string::npos);
    EXPECT_NE(log.find("[aes_128_cbc_dec]src_len fail 0"), std::string::npos);
    EXPECT_NE(log.find("[aes_128_cbc_dec]pad_len src_len fail 17 16"), std::string::npos);
}

// AES-128-CBC routines over mbed TLS (see aes_cbc.h).
#include "Protocol/aes_cbc.h"

#include "Protocol/aes_key.h"
#include "core/main_log.h"

#include <cstring>
#include <mbedtls/aes.h>

namespace {

// Encrypts and decrypts whole buffers with AES-128 in CBC mode through mbed TLS. Each call loads
// the key and IV from RX_AES_KEY_IV, sets up a scoped context, adds or strips PKCS#7 padding, and
// returns the resulting length or -1.
constexpr int kBlock = 16;

// One AES context per call, freed on every path.
class AesContext {
public:
    AesContext() { mbedtls_aes_init(&ctx_); }
    ~AesContext() { mbedtls_aes_free(&ctx_); }
    AesContext(const AesContext&) = delete;
    AesContext& operator=(const AesContext&) = delete;
    mbedtls_aes_context* get() { return &ctx_; }

private:
    mbedtls_aes_context ctx_;
};

// The first 16 bytes of RX_AES_KEY_IV become the key and the next 16 the IV. A fresh copy per call
// matters because mbedtls_aes_crypt_cbc overwrites the IV buffer as it runs.
void load_key_iv(unsigned char key[kBlock], unsigned char iv[kBlock])
{
    memcpy(key, RX_AES_KEY_IV, kBlock);
    memcpy(iv, &RX_AES_KEY_IV[kBlock], kBlock);
}

} // namespace

int aes_128_cbc_enc(unsigned char* output, unsigned char* input, int length)
{
    if (output == nullptr || input == nullptr || length < 0)
        return -1;
    unsigned char key[kBlock];
    unsigned char iv[kBlock];
    load_key_iv(key, iv);
    AesContext ctx;

    // pad is 1 to 16. A length of 20 gives pad 12 and 32 bytes out; a length of 32 gives a full
    // block of 16 and 48 bytes out.
    int pad = kBlock - (length % kBlock);
    memset(input + length, pad, static_cast<size_t>(pad));

    int ret = mbedtls_aes_setkey_enc(ctx.get(), key, 128);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: [%s]mbedtls_aes_setkey_enc fail %d\n", "aes_128_cbc_enc", ret);
        return -1;
    }
    ret = mbedtls_aes_crypt_cbc(ctx.get(), MBEDTLS_AES_ENCRYPT, static_cast<size_t>(length + pad), iv, input, output);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: [%s]mbedtls_aes_crypt_cbc fail %d\n", "aes_128_cbc_enc", ret);
        return -1;
    }
    return length + pad;
}

int aes_128_cbc_dec(unsigned char* output, const unsigned char* input, int length)
{
    if (output == nullptr || input == nullptr)
        return -1;
    unsigned char key[kBlock];
    unsigned char iv[kBlock];
    load_key_iv(key, iv);
    AesContext ctx;

    int ret = mbedtls_aes_setkey_dec(ctx.get(), key, 128);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: [%s]mbedtls_aes_setkey_dec fail %d\n", "aes_128_cbc_dec", ret);
        return -1;
    }
    // A negative length becomes the mbed TLS length error so that it shares the failure path
    // below.
    ret = length < 0 ? MBEDTLS_ERR_AES_INVALID_INPUT_LENGTH
                     : mbedtls_aes_crypt_cbc(ctx.get(), MBEDTLS_AES_DECRYPT, static_cast<size_t>(length), iv,
                                             input, output);
    if (ret != 0) {
        MAIN_Log_Printf("[%s]: [%s]mbedtls_aes_crypt_cbc fail %d\n", "aes_128_cbc_dec", ret);
        return -1;
    }
    if (length < 1) {
        MAIN_Log_Printf("[%s]: [%s]src_len fail %d\n", "aes_128_cbc_dec", length);
        return -1;
    }
    // The last plain byte is the pad count. For example, 32 bytes ending in 12 return 20, and
    // their last 12 bytes are zeroed.
    int pad = output[length - 1];
    if (pad > kBlock || pad > length) {
        MAIN_Log_Printf("[%s]: [%s]pad_len src_len fail %d %d\n", "aes_128_cbc_dec", pad, length);
        return -1;
    }
    memset(output + length - pad, 0, static_cast<size_t>(pad));
    return length - pad;
}

// Salted one-way password forms (see config_password.h). Stateless and safe
// from any thread; the salt comes from the kernel's random source.
#include "config/config_password.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <sys/random.h>

namespace {

const char ALPHABET[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const char PREFIX[] = "$h$";
constexpr size_t PREFIX_LEN = sizeof PREFIX - 1;
constexpr size_t SALT_BYTES = 6;  // 8 characters
constexpr size_t SALT_LEN = 8;
constexpr size_t DIGEST_BYTES = 15; // 20 characters
constexpr size_t DIGEST_LEN = 20;
static_assert(PREFIX_LEN + SALT_LEN + DIGEST_LEN == CONFIG_PASSWORD_FORM_LEN, "form length");

// Three bytes to four characters; the byte counts used here are multiples of 3.
void encode(const uint8_t* in, size_t len, char* out)
{
    for (size_t i = 0; i + 2 < len; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        for (int k = 3; k >= 0; --k)
            *out++ = ALPHABET[(v >> (6 * k)) & 0x3f];
    }
}

bool fill_random(uint8_t* buf, size_t len)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = getrandom(buf + got, len - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// The digest characters for `password` and the 8 salt characters.
bool digest_text(const char* password, const char* salt, char* out)
{
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    if (info == nullptr)
        return false;
    mbedtls_md_context_t ctx;
    mbedtls_md_init(&ctx);
    uint8_t digest[DIGEST_BYTES];
    int ret = mbedtls_md_setup(&ctx, info, 1);
    if (ret == 0)
        ret = mbedtls_pkcs5_pbkdf2_hmac(&ctx, reinterpret_cast<const unsigned char*>(password), strlen(password),
                                        reinterpret_cast<const unsigned char*>(salt), SALT_LEN,
                                        CONFIG_PASSWORD_ROUNDS, DIGEST_BYTES, digest);
    mbedtls_md_free(&ctx);
    if (ret != 0)
        return false;
    encode(digest, DIGEST_BYTES, out);
    return true;
}

} // namespace

int Config_isPasswordHash(const char* pszText)
{
    if (pszText == nullptr || strnlen(pszText, CONFIG_PASSWORD_FORM_LEN + 1) != CONFIG_PASSWORD_FORM_LEN)
        return 0;
    if (strncmp(pszText, PREFIX, PREFIX_LEN) != 0)
        return 0;
    for (const char* p = pszText + PREFIX_LEN; *p; ++p) {
        if (strchr(ALPHABET, *p) == nullptr)
            return 0;
    }
    return 1;
}

int Config_hashPassword(const char* pszPassword, char* pszOut, size_t size)
{
    if (pszPassword == nullptr || pszOut == nullptr || size < CONFIG_PASSWORD_FORM_LEN + 1)
        return -1;
    uint8_t salt[SALT_BYTES];
    if (!fill_random(salt, sizeof salt)) {
        // A salt only has to differ between boxes and passwords, not be secret.
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        uint64_t mix = static_cast<uint64_t>(ts.tv_sec) * 1000000007u ^ static_cast<uint64_t>(ts.tv_nsec);
        memcpy(salt, &mix, sizeof salt);
    }
    char form[CONFIG_PASSWORD_FORM_LEN + 1] = {0};
    memcpy(form, PREFIX, PREFIX_LEN);
    encode(salt, SALT_BYTES, form + PREFIX_LEN);
    if (!digest_text(pszPassword, form + PREFIX_LEN, form + PREFIX_LEN + SALT_LEN))
        return -1;
    memcpy(pszOut, form, sizeof form);
    return 0;
}

int Config_checkPassword(const char* pszPassword, const char* pszStored)
{
    if (pszPassword == nullptr || !Config_isPasswordHash(pszStored))
        return 0;
    char digest[DIGEST_LEN];
    if (!digest_text(pszPassword, pszStored + PREFIX_LEN, digest))
        return 0;
    // Compare in constant time so that the check does not tell how much matched.
    unsigned diff = 0;
    for (size_t i = 0; i < DIGEST_LEN; ++i)
        diff |= static_cast<unsigned>(digest[i] ^ pszStored[PREFIX_LEN + SALT_LEN + i]);
    return diff == 0 ? 1 : 0;
}

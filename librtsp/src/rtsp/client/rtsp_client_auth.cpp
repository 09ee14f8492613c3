// Client authentication: reading WWW-Authenticate challenges and writing the
// Basic or Digest (RFC 2617 without qop) Authorization value. Credentials and
// digests are never printed.
#include "librtsp/src/rtsp/client/rtsp_client_internal.h"

#include "librtsp/src/common/base64.h"
#include "librtsp/src/common/copy_text.h"
#include "librtsp/src/common/md5.h"
#include "librtsp/src/rtsp/rtsp_parser.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// One scheme's challenge: seen is set by its first challenge in any header, and usable stays true
// only while every realm and nonce value fits its buffer.
struct challenge_t {
    bool seen;
    bool usable;
    char realm[128];
    char nonce[128];
};

// Stores a parameter value; a value that does not fit makes the challenge
// unusable rather than cut.
void store(challenge_t* c, char* dst, size_t size, const char* s, size_t n)
{
    if (!rtsp_copy_text(dst, size, s, n))
        c->usable = false;
}

// Reads every challenge of one header value: a scheme token starts a
// challenge, "key=value" pairs (quoted or not) belong to the last one.
void read_challenges(const char* p, challenge_t* basic, challenge_t* digest)
{
    // The challenge that key=value pairs are added to; it is null before any scheme token, after
    // an unknown scheme and after a repeated Basic or Digest, so their parameters are dropped.
    challenge_t* current = nullptr;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        const char* tok = p;
        while (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != '=')
            p++;
        size_t tn = static_cast<size_t>(p - tok);
        const char* q = p;
        while (*q == ' ' || *q == '\t')
            q++;
        // Separators were just skipped, so an empty token means the end of the text or a bare '=';
        // at the end, nothing is consumed and the loop stops.
        if (tn == 0 && *p != '=') {
            if (*p)
                p++;
            continue;
        }
        if (*q == '=') {
            q++;
            while (*q == ' ' || *q == '\t')
                q++;
            const char* v = q;
            size_t vn;
            // A quoted value runs to the closing quote and may hold commas and spaces; with no
            // closing quote it takes the rest of the text.
            if (*q == '"') {
                v = ++q;
                while (*q && *q != '"')
                    q++;
                vn = static_cast<size_t>(q - v);
                if (*q == '"')
                    q++;
            } else {
                while (*q && *q != ',' && *q != ' ' && *q != '\t')
                    q++;
                vn = static_cast<size_t>(q - v);
            }
            // Only realm and nonce are kept; every other parameter, such as algorithm or qop, is
            // skipped.
            if (current) {
                if (tn == 5 && strncasecmp(tok, "realm", 5) == 0)
                    store(current, current->realm, sizeof(current->realm), v, vn);
                else if (tn == 5 && strncasecmp(tok, "nonce", 5) == 0)
                    store(current, current->nonce, sizeof(current->nonce), v, vn);
            }
            p = q;
            continue;
        }
        // A token with no '=' after it starts a new challenge. For example, "Digest realm=\"a\",
        // Basic realm=\"b\"" gives Digest realm a and Basic realm b.
        current = nullptr;
        challenge_t* c = nullptr;
        if (tn == 5 && strncasecmp(tok, "Basic", 5) == 0)
            c = basic;
        else if (tn == 6 && strncasecmp(tok, "Digest", 6) == 0)
            c = digest;
        // The first challenge of a scheme counts; later ones are ignored.
        if (c && !c->seen) {
            c->seen = true;
            c->usable = true;
            current = c;
        }
        p = q;
    }
}

// Writes each byte as two lower-case digits, high nibble first: 0xa5 becomes "a5".
void hex_digest(const uint8_t digest[16], char out[33])
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        out[i * 2] = kHex[digest[i] >> 4];
        out[i * 2 + 1] = kHex[digest[i] & 15];
    }
    out[32] = '\0';
}

// MD5 of the texts joined by ':' as lower-case hexadecimal.
void md5_joined(char out[33], const char* const* parts, int count)
{
    // For example, the parts {"u", "r", "p"} hash the text "u:r:p".
    md5_context_t ctx;
    md5_init_rtsp(&ctx);
    for (int i = 0; i < count; i++) {
        if (i)
            md5_update_rtsp(&ctx, ":", 1);
        md5_update_rtsp(&ctx, parts[i], strlen(parts[i]));
    }
    uint8_t digest[16];
    md5_final_rtsp(digest, &ctx);
    hex_digest(digest, out);
}

} // namespace

// Reads every WWW-Authenticate header, then prefers Digest when it has a nonce and falls back to
// Basic. When neither is usable, an earlier scheme is kept, so the result is RTSP_OK if one was
// already known.
int rtsp_client_www_authenticate(rtsp_client_t* client, rtsp_parser_t* parser)
{
    challenge_t basic{};
    challenge_t digest{};
    const char* value = nullptr;
    for (int i = 0; (value = rtsp_get_header_by_name2(parser, "WWW-Authenticate", i)) != nullptr; i++)
        read_challenges(value, &basic, &digest);
    if (digest.seen && digest.usable && digest.nonce[0]) {
        client->auth_scheme = RTSP_AUTH_DIGEST;
        // Whole-buffer copies: the buffers have the same size, and the zero-initialised challenges
        // are always terminated.
        memcpy(client->realm, digest.realm, sizeof(client->realm));
        memcpy(client->nonce, digest.nonce, sizeof(client->nonce));
        client->auth_known = 1;
    } else if (basic.seen && basic.usable) {
        client->auth_scheme = RTSP_AUTH_BASIC;
        memcpy(client->realm, basic.realm, sizeof(client->realm));
        client->nonce[0] = '\0';
        client->auth_known = 1;
    }
    return client->auth_known ? RTSP_OK : RTSP_ERROR;
}

int rtsp_client_authorization(rtsp_client_t* client, const char* method, const char* uri, char* out, size_t size)
{
    // Needs a scheme read from a challenge first; empty credentials are used as they stand.
    if (!client->auth_known || !method || !uri || !out || size == 0)
        return RTSP_ERROR;
    int n;
    if (client->auth_scheme == RTSP_AUTH_BASIC) {
        char plain[256];
        n = snprintf(plain, sizeof(plain), "%s:%s", client->user, client->password);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(plain))
            return RTSP_ERROR;
        // Room for the base64 of the whole plain buffer: 4 * 86 = 344 characters, plus the
        // terminator.
        char encoded[4 * ((sizeof(plain) + 2) / 3) + 1];
        size_t en = base64_encode_rtsp(encoded, plain, static_cast<size_t>(n));
        encoded[en] = '\0';
        memset(plain, 0, sizeof(plain));
        n = snprintf(out, size, "Basic %s", encoded);
    } else {
        // RFC 2617 without qop: response = MD5(HA1:nonce:HA2), where HA1 =
        // MD5(user:realm:password) and HA2 = MD5(method:uri).
        char ha1[33], ha2[33], response[33];
        const char* p1[] = {client->user, client->realm, client->password};
        md5_joined(ha1, p1, 3);
        const char* p2[] = {method, uri};
        md5_joined(ha2, p2, 2);
        const char* p3[] = {ha1, client->nonce, ha2};
        md5_joined(response, p3, 3);
        n = snprintf(out, size, "Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", response=\"%s\"",
                     client->user, client->realm, client->nonce, uri, response);
    }
    // A value cut to fit is never returned: the output is emptied and the call fails.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return RTSP_ERROR;
    }
    return RTSP_OK;
}

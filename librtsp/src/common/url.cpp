// URL parsing and percent coding. Objects are used by one thread at a time;
// there is no shared state.
#include "librtsp/src/common/url.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Upper bound on stored query pairs; url_parse skips pairs past it and url_setparam refuses new
// names.
constexpr int kMaxParams = 128;

struct url_param_t {
    char* name;
    char* value;
};

// Heap copy of n bytes plus a terminator, owned by the caller; null when allocation fails.
char* dup_range(const char* s, size_t n)
{
    char* p = static_cast<char*>(malloc(n + 1));
    if (!p)
        return nullptr;
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// On a null text or a failed allocation the old value is kept and RTSP_ERROR returned, so a slot
// never goes from set to null.
int replace_text(char** slot, const char* text)
{
    if (!text)
        return RTSP_ERROR;
    char* p = dup_range(text, strlen(text));
    if (!p)
        return RTSP_ERROR;
    free(*slot);
    *slot = p;
    return RTSP_OK;
}

// Value of one hex digit in either case; -1 for anything else, which makes url_decode reject the
// escape.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// calloc zeroes a new object, so port 0 means no port was given and url_tostring omits it; scratch
// is the decode buffer add_param reuses for each name and then each value.
struct url_t {
    int port;
    char* scheme;
    char* host;
    char* path;
    int count;
    url_param_t params[kMaxParams];
    char scratch[2048];
};

// Unreserved characters pass through, space becomes '+', and every other byte becomes %XX in
// upper-case hex; e.g. "a b/" gives "a+b%2F".
int url_encode(const char* text, int length, char* buffer, size_t size)
{
    static const char kHex[] = "0123456789ABCDEF";
    if (!text || !buffer || size == 0)
        return RTSP_ERROR;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    size_t o = 0;
    for (size_t i = 0; i < n && o + 1 < size; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            buffer[o++] = static_cast<char>(c);
        } else if (c == ' ') {
            buffer[o++] = '+';
        } else {
            // An escape needs three bytes plus the terminator; when they do not fit, the output so
            // far is terminated and RTSP_ERROR returned.
            if (o + 3 >= size) {
                buffer[o] = '\0';
                return RTSP_ERROR;
            }
            buffer[o++] = '%';
            buffer[o++] = kHex[c >> 4];
            buffer[o++] = kHex[c & 0x0F];
        }
    }
    buffer[o] = '\0';
    return RTSP_OK;
}

// '+' becomes a space and %XX its byte; e.g. "a%2Fb+c" gives "a/b c".
int url_decode(const char* text, int length, char* buffer, size_t size)
{
    if (!text || !buffer || size == 0)
        return RTSP_ERROR;
    size_t n = length < 0 ? strlen(text) : static_cast<size_t>(length);
    size_t o = 0;
    for (size_t i = 0; i < n && o + 1 < size; i++) {
        char c = text[i];
        if (c == '+') {
            buffer[o++] = ' ';
        } else if (c == '%') {
            // A '%' needs two more characters inside the length, so a text ending in "%4" fails.
            if (i + 2 >= n) {
                buffer[o] = '\0';
                return RTSP_ERROR;
            }
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) {
                buffer[o] = '\0';
                return RTSP_ERROR;
            }
            buffer[o++] = static_cast<char>(hi * 16 + lo);
            // Skips the two hex digits just consumed.
            i += 2;
        } else {
            buffer[o++] = c;
        }
    }
    buffer[o] = '\0';
    return RTSP_OK;
}

namespace {

// Stores one name=value pair of the query, both percent-decoded.
void add_param(url_t* url, const char* s, size_t n)
{
    // A pair with no '=' or an empty name is dropped, as is any pair once kMaxParams are stored;
    // "flag" and "=x" both give nothing.
    const char* eq = static_cast<const char*>(memchr(s, '=', n));
    if (!eq || eq == s || url->count >= kMaxParams)
        return;
    size_t nameLen = static_cast<size_t>(eq - s);
    size_t valueLen = n - nameLen - 1;
    // Both parts must fit scratch with a terminator; the decoded name is copied out before the
    // value reuses scratch, and a failure frees the name so nothing half-stored remains.
    if (nameLen >= sizeof(url->scratch) || valueLen >= sizeof(url->scratch))
        return;
    if (url_decode(s, static_cast<int>(nameLen), url->scratch, sizeof(url->scratch)) != RTSP_OK)
        return;
    char* pn = dup_range(url->scratch, strlen(url->scratch));
    if (!pn)
        return;
    if (url_decode(eq + 1, static_cast<int>(valueLen), url->scratch, sizeof(url->scratch)) != RTSP_OK) {
        free(pn);
        return;
    }
    char* pv = dup_range(url->scratch, strlen(url->scratch));
    if (!pv) {
        free(pn);
        return;
    }
    url->params[url->count].name = pn;
    url->params[url->count].value = pv;
    url->count++;
}

} // namespace

url_t* url_parse(const char* text)
{
    if (!text)
        return nullptr;
    url_t* url = static_cast<url_t*>(calloc(1, sizeof(url_t)));
    if (!url)
        return nullptr;
    const char* hostStart = text;
    const char* hostEnd = text;
    const char* rest = text;
    const char* slash = strchr(text, '/');
    // With no '/' at all the whole text is host and port; e.g. "cam:554" gives host "cam", port
    // 554 and path "/".
    if (!slash) {
        hostEnd = text + strlen(text);
        rest = hostEnd;
    } else {
        const char* colon = strchr(text, ':');
        if (colon && colon + 1 == slash && slash[1] == '/') {
            url->scheme = dup_range(text, static_cast<size_t>(colon - text));
            if (!url->scheme) {
                url_free(url);
                return nullptr;
            }
            hostStart = slash + 2;
            const char* next = strchr(hostStart, '/');
            hostEnd = next ? next : hostStart + strlen(hostStart);
        } else {
            // Without a scheme the host ends at the first '/', so for "/live" the host is empty.
            hostEnd = slash;
        }
        rest = hostEnd;
    }
    // An empty host leaves host null; the port is whatever atoi reads after the host's first ':',
    // 0 when no digits follow.
    if (hostEnd > hostStart) {
        size_t n = static_cast<size_t>(hostEnd - hostStart);
        const char* colon = static_cast<const char*>(memchr(hostStart, ':', n));
        if (colon) {
            url->host = dup_range(hostStart, static_cast<size_t>(colon - hostStart));
            url->port = atoi(colon + 1);
        } else {
            url->host = dup_range(hostStart, n);
        }
        if (!url->host) {
            url_free(url);
            return nullptr;
        }
    }
    const char* q = strchr(rest, '?');
    size_t pathLen = q ? static_cast<size_t>(q - rest) : strlen(rest);
    // The path is everything before '?', or "/" when that is empty, so path is never null after a
    // successful parse.
    url->path = pathLen ? dup_range(rest, pathLen) : dup_range("/", 1);
    if (!url->path) {
        url_free(url);
        return nullptr;
    }
    if (q) {
        const char* p = q + 1;
        // Pairs are split on '&'; add_param drops malformed ones, so count can be less than the
        // number of pairs in the text.
        while (*p && url->count < kMaxParams) {
            const char* amp = strchr(p, '&');
            size_t n = amp ? static_cast<size_t>(amp - p) : strlen(p);
            add_param(url, p, n);
            if (!amp)
                break;
            p = amp + 1;
        }
    }
    return url;
}

// Parts may still be null when a parse failed midway; free ignores null pointers.
void url_free(url_t* url)
{
    if (!url)
        return;
    free(url->scheme);
    free(url->host);
    free(url->path);
    for (int i = 0; i < url->count; i++) {
        free(url->params[i].name);
        free(url->params[i].value);
    }
    free(url);
}

// Getters give null on a null url; the strings stay owned by the url and last until it is freed or
// the part is set again.
const char* url_getscheme(const url_t* url)
{
    return url ? url->scheme : nullptr;
}
const char* url_gethost(const url_t* url)
{
    return url ? url->host : nullptr;
}
const char* url_getpath(const url_t* url)
{
    return url ? url->path : nullptr;
}
int url_getport(const url_t* url)
{
    // -1 marks a null url, unlike 0, which means no port.
    return url ? url->port : -1;
}
int url_getparam_count(const url_t* url)
{
    return url ? url->count : -1;
}

// Either out pointer may be null to skip that part.
int url_getparam(const url_t* url, int index, const char** name, const char** value)
{
    if (!url || index < 0 || index >= url->count)
        return RTSP_ERROR;
    if (name)
        *name = url->params[index].name;
    if (value)
        *value = url->params[index].value;
    return RTSP_OK;
}

int url_setscheme(url_t* url, const char* scheme)
{
    return url ? replace_text(&url->scheme, scheme) : RTSP_ERROR;
}
int url_sethost(url_t* url, const char* host)
{
    return url ? replace_text(&url->host, host) : RTSP_ERROR;
}
int url_setpath(url_t* url, const char* path)
{
    return url ? replace_text(&url->path, path) : RTSP_ERROR;
}

int url_setport(url_t* url, int port)
{
    if (!url)
        return RTSP_ERROR;
    url->port = port;
    return RTSP_OK;
}

// An existing name keeps its position and only its value is replaced; a new name is appended. Both
// copies are made before count grows, so a failed allocation leaves the url as it was.
int url_setparam(url_t* url, const char* name, const char* value)
{
    if (!url || !name || !*name || !value)
        return RTSP_ERROR;
    for (int i = 0; i < url->count; i++) {
        if (strcmp(url->params[i].name, name) == 0)
            return replace_text(&url->params[i].value, value);
    }
    if (url->count >= kMaxParams)
        return RTSP_ERROR;
    char* pn = dup_range(name, strlen(name));
    char* pv = dup_range(value, strlen(value));
    if (!pn || !pv) {
        free(pn);
        free(pv);
        return RTSP_ERROR;
    }
    url->params[url->count].name = pn;
    url->params[url->count].value = pv;
    url->count++;
    return RTSP_OK;
}

namespace {

// Appends text at *off; false when it does not fit (with its terminator).
bool append(char* buffer, size_t size, size_t* off, const char* text)
{
    // The terminator is copied too, so the buffer stays a valid string after each step, while off
    // advances past the text only.
    size_t n = strlen(text);
    if (*off + n + 1 > size)
        return false;
    memcpy(buffer + *off, text, n + 1);
    *off += n;
    return true;
}

// Writes the path, or "/" when none is set, then each pair encoded as "?name=value&..."; e.g. path
// "/live" with pairs ch=1 and "a b"=x gives "/live?ch=1&a+b=x". An encoded part beyond enc's 2048
// bytes fails.
bool append_path(const url_t* url, char* buffer, size_t size, size_t* off)
{
    if (!append(buffer, size, off, url->path ? url->path : "/"))
        return false;
    char enc[2048];
    for (int i = 0; i < url->count; i++) {
        if (!append(buffer, size, off, i == 0 ? "?" : "&"))
            return false;
        if (url_encode(url->params[i].name, -1, enc, sizeof(enc)) != RTSP_OK || !append(buffer, size, off, enc))
            return false;
        if (!append(buffer, size, off, "="))
            return false;
        if (url_encode(url->params[i].value, -1, enc, sizeof(enc)) != RTSP_OK || !append(buffer, size, off, enc))
            return false;
    }
    return true;
}

} // namespace

// On RTSP_ERROR the buffer holds the text appended before the part that did not fit.
int url_geturlpath(const url_t* url, char* buffer, size_t size)
{
    if (!url || !buffer || size == 0)
        return RTSP_ERROR;
    size_t off = 0;
    buffer[0] = '\0';
    return append_path(url, buffer, size, &off) ? RTSP_OK : RTSP_ERROR;
}

int url_tostring(const url_t* url, char* buffer, size_t size)
{
    if (!url || !buffer)
        return RTSP_ERROR;
    char tmp[4096];
    size_t off = 0;
    tmp[0] = '\0';
    bool ok = append(tmp, sizeof(tmp), &off, url->scheme ? url->scheme : "") && append(tmp, sizeof(tmp), &off, "://") &&
              append(tmp, sizeof(tmp), &off, url->host ? url->host : "");
    // Port 0 counts as absent and is not printed.
    if (ok && url->port) {
        char port[16];
        snprintf(port, sizeof(port), ":%d", url->port);
        ok = append(tmp, sizeof(tmp), &off, port);
    }
    ok = ok && append_path(url, tmp, sizeof(tmp), &off);
    if (!ok)
        return RTSP_ERROR;
    if (off + 1 > size)
        return static_cast<int>(off + 1);
    memcpy(buffer, tmp, off + 1);
    return RTSP_OK;
}

int uri_has_scheme(const char* text)
{
    if (!text)
        return 0;
    for (const char* p = text; *p && *p != '/'; p++) {
        if (*p == ':')
            return 1;
    }
    return 0;
}

char* uri_join(char* buffer, const char* base, const char* path)
{
    if (!buffer || !base || !path)
        return nullptr;
    size_t nb = strlen(base);
    size_t np = strlen(path);
    if (nb > 0 && np > 0 && (path[0] == '/' || path[0] == '\\') && (base[nb - 1] == '/' || base[nb - 1] == '\\')) {
        path++;
        np--;
    }
    // The size check comes before any write, so a refused join leaves buffer unchanged.
    if (nb + np > URI_JOIN_SIZE - 1)
        return nullptr;
    memmove(buffer, base, nb);
    memcpy(buffer + nb, path, np);
    buffer[nb + np] = '\0';
    return buffer;
}

void uri_mask_userinfo(const char* url, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    if (!url)
        return;
    const char* hostStart = strstr(url, "://");
    hostStart = hostStart ? hostStart + 3 : url;
    const char* hostEnd = hostStart + strcspn(hostStart, "/?#");
    const char* at = nullptr;
    for (const char* p = hostStart; p < hostEnd; p++) {
        if (*p == '@')
            at = p;
    }
    if (!at) {
        snprintf(out, size, "%s", url);
        return;
    }
    snprintf(out, size, "%.*s***%s", static_cast<int>(hostStart - url), url, at);
}

bool rtsp_ipv4_group(const char* text)
{
    struct in_addr a;
    if (!text || !*text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    return (ntohl(a.s_addr) & 0xF0000000u) == 0xE0000000u;
}

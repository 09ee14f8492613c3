// Incremental RTSP message parser.
//
// Bytes are appended to one buffer (always followed by a zero byte); the scan
// goes line by line from the scan position and stops where a line is not yet
// complete, so a message may arrive in any number of pieces. Input is taken
// in steps that never pass the message's end as far as the scan knows it (a
// line of the head, the rest of the body or of a chunk), so bytes behind the
// message are handed back without being copied. The status line
// and the headers are cut in place; a chunked body is decoded in place, every
// chunk's data moved down behind the data before it. Limits: the message may
// not exceed RTSP_PARSER_MAX_MESSAGE bytes, Content-Length and chunk sizes
// beyond that are malformed, the reason phrase is clamped.
//
// A buffer that begins with '$' is an interleaved frame that ended up here:
// it is waited for whole and then removed, and parsing goes on behind it.
#include "librtsp/src/rtsp/rtsp_parser.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

enum {
    kStateFirstLine = 0,
    kStateHeaders = 100,
    kStateBody = 200,
    kStateChunkSize = 201,
    kStateChunkData = 202,
    kStateTrailer = 203,
    kStateDone = 300,
};

// parse_header_line: the empty line that ends the headers. It never leaves
// the scan, so it may share its number with a result.
constexpr int kEndOfHeaders = 1;
static_assert(kEndOfHeaders != RTSP_OK && kEndOfHeaders != RTSP_ERROR && kEndOfHeaders != RTSP_PARSER_NO_MEMORY,
              "the end of the headers is told apart from the results of a header line");

// What an answer's first line begins with.
constexpr char kAnswerStart[] = "RTSP/";
constexpr size_t kAnswerStartLen = sizeof(kAnswerStart) - 1;
// Longest method taken for one in a request's first line; the standard's
// longest has 13 characters.
constexpr size_t kMaxMethod = 32;

struct header_entry_t {
    size_t name;
    size_t nameLen;
    size_t value;
    size_t valueLen;
};

} // namespace

struct rtsp_parser_t {
    char* buf;
    size_t len;
    size_t cap;
    int mode;
    int state;
    size_t pos;
    size_t chunkPos;
    size_t chunkSize;
    size_t bodyStart;
    size_t bodyLen;
    int major;
    int minor;
    int code;
    char method[16];
    size_t reason;
    size_t reasonLen;
    size_t uri;
    size_t uriLen;
    header_entry_t* headers;
    int count;
    int capacity;
    long contentLength;
    int connectionClose;
    size_t contentEncoding;
    size_t transferEncoding;
    size_t cookie;
    size_t location;
    bool chunked;
};

namespace {

void reset(rtsp_parser_t* p)
{
    p->len = 0;
    if (p->buf)
        p->buf[0] = '\0';
    p->state = kStateFirstLine;
    p->pos = 0;
    p->chunkPos = 0;
    p->chunkSize = 0;
    p->bodyStart = 0;
    p->bodyLen = 0;
    p->major = p->minor = 0;
    p->code = 0;
    p->method[0] = '\0';
    p->reason = p->reasonLen = 0;
    p->uri = p->uriLen = 0;
    p->count = 0;
    p->contentLength = -1;
    p->connectionClose = -1;
    p->contentEncoding = p->transferEncoding = p->cookie = p->location = 0;
    p->chunked = false;
}

// Grows the buffer so that `need` more bytes and the terminator fit.
int reserve(rtsp_parser_t* p, size_t need)
{
    if (p->len + need + 1 <= p->cap)
        return RTSP_OK;
    if (p->len + need > RTSP_PARSER_MAX_MESSAGE)
        return RTSP_ERROR;
    size_t step = p->cap <= 16 * 1024 ? 8 * 1024 : p->cap;
    if (need >= step)
        step = need + 1;
    size_t cap = p->cap + step;
    if (cap > RTSP_PARSER_MAX_MESSAGE + 1)
        cap = RTSP_PARSER_MAX_MESSAGE + 1;
    char* b = static_cast<char*>(realloc(p->buf, cap));
    if (!b)
        return RTSP_PARSER_NO_MEMORY;
    p->buf = b;
    p->cap = cap;
    assert(p->len + need + 1 <= p->cap);
    return RTSP_OK;
}

// Position of the next line feed at or after `from`, or SIZE_MAX.
size_t find_lf(const rtsp_parser_t* p, size_t from)
{
    const void* lf = memchr(p->buf + from, '\n', p->len - from);
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - p->buf) : SIZE_MAX;
}

// End of the line's content: the line feed, less a carriage return before it.
size_t content_end(const rtsp_parser_t* p, size_t start, size_t lf)
{
    return (lf > start && p->buf[lf - 1] == '\r') ? lf - 1 : lf;
}

// Strict decimal: digits only, no sign, bounded. -1 when malformed.
long parse_length(const char* s)
{
    if (!isdigit(static_cast<unsigned char>(*s)))
        return -1;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        v = v * 10 + (*s - '0');
        if (v > RTSP_PARSER_MAX_MESSAGE)
            return -1;
    }
    while (*s == ' ' || *s == '\t')
        s++;
    return *s ? -1 : v;
}

int parse_status_line(rtsp_parser_t* p, size_t start, size_t end)
{
    char* s = p->buf + start;
    size_t n = end - start;
    if (n < 8 || strncmp(s, "RTSP/", 5) != 0 || !isdigit(static_cast<unsigned char>(s[5])) || s[6] != '.' ||
        !isdigit(static_cast<unsigned char>(s[7])))
        return RTSP_ERROR;
    p->major = s[5] - '0';
    p->minor = s[7] - '0';
    size_t i = 8;
    if (i < n && s[i] != ' ')
        return RTSP_ERROR;
    while (i < n && s[i] == ' ')
        i++;
    if (i + 3 > n || !isdigit(static_cast<unsigned char>(s[i])) || !isdigit(static_cast<unsigned char>(s[i + 1])) ||
        !isdigit(static_cast<unsigned char>(s[i + 2])))
        return RTSP_ERROR;
    p->code = (s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    i += 3;
    if (i < n && s[i] != ' ')
        return RTSP_ERROR;
    while (i < n && s[i] == ' ')
        i++;
    size_t rlen = n - i;
    while (rlen > 0 && s[i + rlen - 1] == ' ')
        rlen--;
    if (rlen > RTSP_PARSER_MAX_REASON)
        rlen = RTSP_PARSER_MAX_REASON;
    p->reason = start + i;
    p->reasonLen = rlen;
    p->buf[p->reason + rlen] = '\0';
    return RTSP_OK;
}

int parse_request_line(rtsp_parser_t* p, size_t start, size_t end)
{
    char* s = p->buf + start;
    size_t n = end - start;
    size_t i = 0;
    while (i < n && s[i] != ' ')
        i++;
    if (i == 0 || i == n)
        return RTSP_ERROR;
    size_t m = i < sizeof(p->method) - 1 ? i : sizeof(p->method) - 1;
    memcpy(p->method, s, m);
    p->method[m] = '\0';
    while (i < n && s[i] == ' ')
        i++;
    size_t u = i;
    while (i < n && s[i] != ' ')
        i++;
    if (i == u || i == n)
        return RTSP_ERROR;
    p->uri = start + u;
    p->uriLen = i - u;
    while (i < n && s[i] == ' ')
        i++;
    if (n - i < 8 || strncmp(s + i, "RTSP/", 5) != 0 || !isdigit(static_cast<unsigned char>(s[i + 5])) ||
        s[i + 6] != '.' || !isdigit(static_cast<unsigned char>(s[i + 7])))
        return RTSP_ERROR;
    p->major = s[i + 5] - '0';
    p->minor = s[i + 7] - '0';
    for (i += 8; i < n; i++) {
        if (s[i] != ' ' && s[i] != '\r')
            return RTSP_ERROR;
    }
    s[p->uri - start + p->uriLen] = '\0';
    return RTSP_OK;
}

int add_header(rtsp_parser_t* p, size_t name, size_t nameLen, size_t value, size_t valueLen)
{
    if (p->count == p->capacity) {
        int cap = p->capacity ? p->capacity + p->capacity / 2 : 16;
        void* h = realloc(p->headers, sizeof(header_entry_t) * static_cast<size_t>(cap));
        if (!h)
            return RTSP_PARSER_NO_MEMORY;
        p->headers = static_cast<header_entry_t*>(h);
        p->capacity = cap;
    }
    p->headers[p->count++] = {name, nameLen, value, valueLen};
    const char* n = p->buf + name;
    const char* v = p->buf + value;
    if (strcasecmp(n, "Content-Length") == 0) {
        long len = parse_length(v);
        if (len < 0)
            return RTSP_ERROR;
        p->contentLength = p->chunked ? -1 : len;
    } else if (strcasecmp(n, "Connection") == 0) {
        p->connectionClose = strcasecmp(v, "close") == 0 ? 1 : 0;
    } else if (strcasecmp(n, "Content-Encoding") == 0) {
        p->contentEncoding = value;
    } else if (strcasecmp(n, "Transfer-Encoding") == 0) {
        p->transferEncoding = value;
        if (strncasecmp(v, "chunked", 7) == 0) {
            p->buf[value + 7] = '\0';
            p->chunked = true;
            p->contentLength = -1;
        }
    } else if (strcasecmp(n, "Set-Cookie") == 0) {
        p->cookie = value;
    } else if (strcasecmp(n, "Location") == 0) {
        p->location = value;
    }
    return RTSP_OK;
}

// One header line [start, end); kEndOfHeaders for the empty line that ends
// the headers.
int parse_header_line(rtsp_parser_t* p, size_t start, size_t end)
{
    if (start == end)
        return kEndOfHeaders;
    char* b = p->buf;
    size_t i = start;
    while (i < end && (b[i] == ' ' || b[i] == '\t'))
        i++;
    size_t name = i;
    while (i < end && b[i] != ':' && b[i] != ' ' && b[i] != '\r')
        i++;
    size_t nameEnd = i;
    while (i < end && b[i] == ' ')
        i++;
    if (i >= end || b[i] != ':' || nameEnd == name)
        return RTSP_ERROR;
    i++;
    while (i < end && (b[i] == ' ' || b[i] == '\t'))
        i++;
    if (i >= end)
        return RTSP_ERROR;
    size_t value = i;
    size_t valueEnd = end;
    while (valueEnd > value && b[valueEnd - 1] == ' ')
        valueEnd--;
    b[nameEnd] = '\0';
    b[valueEnd] = '\0';
    return add_header(p, name, nameEnd - name, value, valueEnd - value);
}

// Chunked body: decodes what is in; RTSP_OK complete, RTSP_PARSER_MORE,
// RTSP_ERROR malformed.
int parse_chunked(rtsp_parser_t* p)
{
    for (;;) {
        if (p->state == kStateChunkSize || p->state == kStateTrailer) {
            size_t lf = find_lf(p, p->chunkPos);
            if (lf == SIZE_MAX)
                return p->len - p->chunkPos > 1024 ? -1 : 1;
            size_t end = content_end(p, p->chunkPos, lf);
            if (p->state == kStateTrailer) {
                // Trailer lines are skipped; the empty line ends the body.
                bool empty = end == p->chunkPos;
                p->chunkPos = lf + 1;
                if (empty)
                    return RTSP_OK;
                continue;
            }
            size_t i = p->chunkPos;
            size_t size = 0;
            size_t digits = 0;
            for (; i < end && isxdigit(static_cast<unsigned char>(p->buf[i])); i++, digits++) {
                int c = p->buf[i];
                size = size * 16 + static_cast<size_t>(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
                if (size > RTSP_PARSER_MAX_MESSAGE)
                    return RTSP_ERROR;
            }
            if (digits == 0)
                return RTSP_ERROR;
            if (i < end && p->buf[i] != ';' && p->buf[i] != ' ' && p->buf[i] != '\t')
                return RTSP_ERROR;
            p->chunkPos = lf + 1;
            if (size == 0) {
                p->state = kStateTrailer;
                continue;
            }
            p->chunkSize = size;
            p->state = kStateChunkData;
        }
        if (p->state == kStateChunkData) {
            if (p->len - p->chunkPos < p->chunkSize + 1)
                return RTSP_PARSER_MORE;
            size_t after = p->chunkPos + p->chunkSize;
            size_t next;
            if (p->buf[after] == '\n') {
                next = after + 1;
            } else if (p->buf[after] == '\r') {
                if (p->len - after < 2)
                    return RTSP_PARSER_MORE;
                if (p->buf[after + 1] != '\n')
                    return RTSP_ERROR;
                next = after + 2;
            } else {
                return RTSP_ERROR;
            }
            memmove(p->buf + p->bodyStart + p->bodyLen, p->buf + p->chunkPos, p->chunkSize);
            p->bodyLen += p->chunkSize;
            p->chunkPos = next;
            p->state = kStateChunkSize;
            continue;
        }
        return RTSP_ERROR;
    }
}

// A character of a token (RFC 2616 2.2): no control, space or separator.
bool token_char(char c)
{
    return c > ' ' && c < 0x7F && !strchr("()<>@,;:\\\"/[]?={}", c);
}

// MESSAGE mode: whether the `n` bytes of the first line that have come can
// still begin an answer ("RTSP/") or a request (a method and a space).
bool may_begin_message(const char* s, size_t n)
{
    if (rtsp_parser_may_begin_answer(s, n))
        return true;
    size_t i = 0;
    while (i < n && i <= kMaxMethod && token_char(s[i]))
        i++;
    if (i > kMaxMethod)
        return false;
    return i == n || (i > 0 && s[i] == ' ');
}

// The first line of the mode's message, or in MESSAGE mode of whichever it
// begins.
int parse_first_line(rtsp_parser_t* p, size_t start, size_t end)
{
    const bool answer =
        p->mode == RTSP_PARSER_RESPONSE || (p->mode == RTSP_PARSER_MESSAGE && end - start >= kAnswerStartLen &&
                                            memcmp(p->buf + start, kAnswerStart, kAnswerStartLen) == 0);
    return answer ? parse_status_line(p, start, end) : parse_request_line(p, start, end);
}

// Length of the interleaved frame at the front of the buffer (its head is in).
size_t front_frame_size(const rtsp_parser_t* p)
{
    return 4 + ((static_cast<size_t>(static_cast<uint8_t>(p->buf[2])) << 8) | static_cast<uint8_t>(p->buf[3]));
}

// How many of the `count` bytes at `in` the next step takes: never more
// than the message can hold as far as the scan knows its end. In the head,
// a chunk's size line and the trailer, a line; in the body and a chunk's
// data, what is missing of them; in a frame in front, its rest.
size_t next_step(const rtsp_parser_t* p, const char* in, size_t count)
{
    if (count == 0)
        return 0;
    if (p->state == kStateBody)
        return std::min(count, static_cast<size_t>(p->contentLength) - (p->len - p->bodyStart));
    if (p->state == kStateChunkData) {
        // The data, then its line end: one byte, two where the first is CR.
        const size_t have = p->len - p->chunkPos;
        size_t want = p->chunkSize + 1;
        if (have > p->chunkSize && p->buf[p->chunkPos + p->chunkSize] == '\r')
            want++;
        return std::min(count, want - have);
    }
    if (p->state == kStateFirstLine && p->pos == 0 && (p->len > 0 ? p->buf[0] : in[0]) == '$')
        return std::min(count, p->len < 4 ? 4 - p->len : front_frame_size(p) - p->len);
    const void* lf = memchr(in, '\n', count);
    return lf ? static_cast<size_t>(static_cast<const char*>(lf) - in) + 1 : count;
}

} // namespace

bool rtsp_parser_may_begin_answer(const void* bytes, size_t count)
{
    return memcmp(bytes, kAnswerStart, std::min(count, kAnswerStartLen)) == 0;
}

bool rtsp_parser_is_filler(int byte)
{
    return byte == '\r' || byte == '\n' || byte == '\0' || byte == ' ' || byte == '\t';
}

rtsp_parser_t* rtsp_parser_create(int mode)
{
    rtsp_parser_t* p = static_cast<rtsp_parser_t*>(calloc(1, sizeof(rtsp_parser_t)));
    if (!p)
        return nullptr;
    p->mode = mode == RTSP_PARSER_REQUEST || mode == RTSP_PARSER_MESSAGE ? mode : RTSP_PARSER_RESPONSE;
    reset(p);
    return p;
}

void rtsp_parser_clear(rtsp_parser_t* parser)
{
    if (parser)
        reset(parser);
}

void rtsp_parser_destroy(rtsp_parser_t* parser)
{
    if (!parser)
        return;
    free(parser->buf);
    free(parser->headers);
    free(parser);
}

namespace {

// Runs the scan over what is buffered: RTSP_OK complete, RTSP_PARSER_MORE,
// RTSP_ERROR malformed, RTSP_PARSER_NO_MEMORY.
int parse(rtsp_parser_t* p)
{
    // An interleaved frame at the front: wait for it whole, then drop it.
    while (p->state == kStateFirstLine && p->pos == 0 && p->len > 0 && p->buf[0] == '$') {
        if (p->len < 4)
            return RTSP_PARSER_MORE;
        const size_t frame = front_frame_size(p);
        if (p->len < frame)
            return RTSP_PARSER_MORE;
        memmove(p->buf, p->buf + frame, p->len - frame);
        p->len -= frame;
        p->buf[p->len] = '\0';
    }
    while (p->state == kStateFirstLine || p->state == kStateHeaders) {
        size_t lf = find_lf(p, p->pos);
        if (p->state == kStateFirstLine && p->mode == RTSP_PARSER_MESSAGE &&
            !may_begin_message(p->buf + p->pos, (lf == SIZE_MAX ? p->len : lf) - p->pos))
            return RTSP_ERROR;
        if (lf == SIZE_MAX)
            return RTSP_PARSER_MORE;
        size_t end = content_end(p, p->pos, lf);
        int r;
        if (p->state == kStateFirstLine) {
            r = parse_first_line(p, p->pos, end);
            p->state = kStateHeaders;
        } else {
            r = parse_header_line(p, p->pos, end);
        }
        p->pos = lf + 1;
        if (r == kEndOfHeaders) {
            p->bodyStart = p->pos;
            p->bodyLen = 0;
            p->chunkPos = p->pos;
            p->state = p->chunked ? kStateChunkSize : kStateBody;
        } else if (r != RTSP_OK) {
            return r;
        }
    }
    if (p->state == kStateBody) {
        if (p->contentLength <= 0) {
            p->bodyLen = 0;
            p->state = kStateDone;
        } else if (p->len - p->bodyStart >= static_cast<size_t>(p->contentLength)) {
            p->bodyLen = static_cast<size_t>(p->contentLength);
            p->state = kStateDone;
        } else {
            return RTSP_PARSER_MORE;
        }
        return RTSP_OK;
    }
    if (p->state >= kStateChunkSize && p->state <= kStateTrailer) {
        int r = parse_chunked(p);
        if (r != RTSP_OK)
            return r;
        p->contentLength = static_cast<long>(p->bodyLen);
        p->pos = p->chunkPos;
        p->state = kStateDone;
        return RTSP_OK;
    }
    return p->state == kStateDone ? RTSP_OK : RTSP_ERROR;
}

// End of the message in the buffer, once it is complete.
[[maybe_unused]] size_t message_end(const rtsp_parser_t* p)
{
    assert(p->state == kStateDone);
    return p->chunked ? p->chunkPos : p->bodyStart + p->bodyLen;
}

} // namespace

int rtsp_parser_input(rtsp_parser_t* parser, const void* bytes, size_t* count)
{
    if (!parser || !count || (*count && !bytes))
        return RTSP_ERROR;
    if (parser->state == kStateDone)
        return RTSP_ERROR;
    const char* in = static_cast<const char*>(bytes);
    size_t left = *count;
    int r;
    do {
        const size_t step = next_step(parser, in, left);
        r = reserve(parser, step);
        if (r != RTSP_OK)
            return r;
        if (step > 0)
            memcpy(parser->buf + parser->len, in, step);
        parser->len += step;
        parser->buf[parser->len] = '\0';
        assert(parser->len <= RTSP_PARSER_MAX_MESSAGE);
        in += step;
        left -= step;
        r = parse(parser);
    } while (r == RTSP_PARSER_MORE && left > 0);
    if (r == RTSP_PARSER_MORE) {
        *count = 0;
    } else if (r == RTSP_OK) {
        // The steps ended at the message's end: what is left was not taken.
        assert(parser->len == message_end(parser));
        *count = left;
        if (parser->chunked)
            parser->buf[parser->bodyStart + parser->bodyLen] = '\0';
    }
    return r;
}

int rtsp_get_status_code(const rtsp_parser_t* parser)
{
    return parser ? parser->code : -1;
}

void rtsp_get_version(const rtsp_parser_t* parser, int* major, int* minor)
{
    if (major)
        *major = parser ? parser->major : 0;
    if (minor)
        *minor = parser ? parser->minor : 0;
}

const char* rtsp_get_reason(const rtsp_parser_t* parser)
{
    return parser && parser->mode != RTSP_PARSER_REQUEST && parser->reason ? parser->buf + parser->reason : "";
}

const char* rtsp_get_method(const rtsp_parser_t* parser)
{
    return parser && parser->mode != RTSP_PARSER_RESPONSE ? parser->method : "";
}

const char* rtsp_get_uri(const rtsp_parser_t* parser)
{
    return parser && parser->mode != RTSP_PARSER_RESPONSE && parser->uriLen ? parser->buf + parser->uri : "";
}

const char* rtsp_get_header_by_name2(const rtsp_parser_t* parser, const char* name, int index)
{
    if (!parser || !name)
        return nullptr;
    for (int i = 0; i < parser->count; i++) {
        if (strcasecmp(parser->buf + parser->headers[i].name, name) == 0 && index-- == 0)
            return parser->buf + parser->headers[i].value;
    }
    return nullptr;
}

const char* rtsp_get_header_by_name(const rtsp_parser_t* parser, const char* name)
{
    return rtsp_get_header_by_name2(parser, name, 0);
}

int rtsp_get_header_int(const rtsp_parser_t* parser, const char* name)
{
    const char* v = rtsp_get_header_by_name(parser, name);
    return v ? atoi(v) : -1;
}

int rtsp_get_header_count(const rtsp_parser_t* parser)
{
    return parser ? parser->count : 0;
}

int rtsp_get_header(const rtsp_parser_t* parser, int index, const char** name, const char** value)
{
    if (!parser || index < 0 || index >= parser->count)
        return RTSP_PARSER_BAD_INDEX;
    if (name)
        *name = parser->buf + parser->headers[index].name;
    if (value)
        *value = parser->buf + parser->headers[index].value;
    return RTSP_OK;
}

const void* rtsp_get_content(const rtsp_parser_t* parser)
{
    return parser && parser->buf ? parser->buf + parser->bodyStart : nullptr;
}

int rtsp_get_content_length(const rtsp_parser_t* parser)
{
    if (!parser)
        return 0;
    if (parser->contentLength >= 0)
        return static_cast<int>(parser->contentLength);
    return static_cast<int>(parser->len > parser->bodyStart ? parser->len - parser->bodyStart : 0);
}

int rtsp_get_connection(const rtsp_parser_t* parser)
{
    return parser ? parser->connectionClose : -1;
}

namespace {
const char* value_at(const rtsp_parser_t* p, size_t off)
{
    return p && off ? p->buf + off : nullptr;
}
} // namespace

const char* rtsp_get_content_encoding(const rtsp_parser_t* parser)
{
    return value_at(parser, parser ? parser->contentEncoding : 0);
}
const char* rtsp_get_transfer_encoding(const rtsp_parser_t* parser)
{
    return value_at(parser, parser ? parser->transferEncoding : 0);
}
const char* rtsp_get_cookie(const rtsp_parser_t* parser)
{
    return value_at(parser, parser ? parser->cookie : 0);
}
const char* rtsp_get_location(const rtsp_parser_t* parser)
{
    return value_at(parser, parser ? parser->location : 0);
}
int rtsp_parser_is_chunked(const rtsp_parser_t* parser)
{
    return parser && parser->chunked ? 1 : 0;
}

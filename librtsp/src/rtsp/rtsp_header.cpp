// Transport, Range, RTP-Info and Session header readers. Values are read with bounded
// copies; nothing here allocates or keeps state.
#include "librtsp/src/rtsp/rtsp_header.h"

#include "librtsp/src/common/copy_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Whether part [p, p+n) is `name` (n equal), or starts with `name` when the
// name ends in '='. The first character is compared as written, except that
// `upper` also lets its capital through; the rest is compared without case.
bool part_is(const char* p, size_t n, const char* name, bool upper, bool prefix)
{
    size_t k = strlen(name);
    if (prefix ? n < k : n != k)
        return false;
    // With `upper` false the first letter must match exactly, so "Client_port=" is not taken for
    // "client_port=" while "Destination=" is taken for "destination=".
    if (p[0] != name[0] && !(upper && p[0] == toupper(static_cast<unsigned char>(name[0]))))
        return false;
    return strncasecmp(p + 1, name + 1, k - 1) == 0;
}

// "%hu-%hu" or "%hu": one number n gives n with bit 0 cleared and that + 1.
bool read_port_pair(const char* s, size_t n, uint16_t pair[2])
{
    char tmp[32];
    // A value longer than the 31 characters `tmp` holds is refused rather than cut, so a truncated
    // number is never read.
    if (!rtsp_copy_text(tmp, sizeof(tmp), s, n))
        return false;
    unsigned short a = 0, b = 0;
    int got = sscanf(tmp, "%hu-%hu", &a, &b);
    if (got == 2) {
        pair[0] = a;
        pair[1] = b;
    } else if (got == 1) {
        // A single number is rounded down to even: "5001" gives 5000-5001, "5000" gives 5000-5001;
        // a pair such as "6970-6975" is kept as written, odd or even.
        pair[0] = static_cast<uint16_t>(a & ~1u);
        pair[1] = static_cast<uint16_t>(pair[0] + 1);
    } else {
        return false;
    }
    return true;
}

} // namespace

int rtsp_header_transport(const char* value, rtsp_header_transport_t* t)
{
    if (!value || !t)
        return RTSP_ERROR;
    // Every field starts at zero and the transport defaults to RTP over UDP, so fields the value
    // never names read as zero in the result.
    memset(t, 0, sizeof(*t));
    t->transport = RTSP_TRANSPORT_RTP_UDP;
    // RFC 2326 12.39: without "unicast" or "multicast" a transport is
    // multicast, and servers answer a multicast SETUP so ("RTP/AVP/UDP;
    // destination=G;port=P-Q;ttl=1"). A multicast-only part therefore makes
    // the record multicast where neither was named and no unicast-only part
    // came before it; after "unicast" or a unicast-only part it still fails.
    bool named = false;
    bool unicastPart = false;
    // Claims the record as multicast for a multicast-only part, or reports whether it already is;
    // false means the part contradicts an earlier "unicast" or unicast-only part.
    auto multicast_part = [&] {
        if (!t->multicast && !named && !unicastPart)
            t->multicast = 1;
        return t->multicast != 0;
    };
    const char* p = value;
    for (;;) {
        // Both ';' and ',' end a part and both are stepped over at the bottom of the loop, so the
        // parts of every listed transport are written into the one record, later ones over earlier
        // ones.
        size_t n = strcspn(p, ",;\r\n");
        if (n > 0) {
            if (part_is(p, n, "RTP/AVP", true, false) || part_is(p, n, "RTP/AVP/UDP", true, false)) {
                t->transport = RTSP_TRANSPORT_RTP_UDP;
            } else if (part_is(p, n, "RTP/AVP/TCP", true, false)) {
                t->transport = RTSP_TRANSPORT_RTP_TCP;
            } else if (part_is(p, n, "RAW/RAW/UDP", true, false)) {
                t->transport = RTSP_TRANSPORT_RAW;
            } else if (part_is(p, n, "unicast", true, false)) {
                t->multicast = 0;
                named = true;
            } else if (part_is(p, n, "multicast", true, false)) {
                t->multicast = 1;
                named = true;
            } else if (part_is(p, n, "destination=", true, true)) {
                if (!rtsp_copy_text(t->destination, sizeof(t->destination), p + 12, n - 12))
                    return RTSP_ERROR;
            } else if (part_is(p, n, "source=", true, true)) {
                if (!rtsp_copy_text(t->source, sizeof(t->source), p + 7, n - 7))
                    return RTSP_ERROR;
            } else if (part_is(p, n, "ssrc=", true, true)) {
                // A unicast-only part after "multicast" or after a multicast-only part fails the
                // whole header.
                if (t->multicast)
                    return RTSP_ERROR;
                unicastPart = true;
                char hex[9];
                // Only exactly eight hex digits set the ssrc; any other value is ignored, yet the
                // part still counts as unicast-only.
                if (n - 5 == 8 && rtsp_copy_text(hex, sizeof(hex), p + 5, 8) &&
                    strspn(hex, "0123456789abcdefABCDEF") == 8)
                    t->ssrc = static_cast<uint32_t>(strtoul(hex, nullptr, 16));
            } else if (part_is(p, n, "server_port=", true, true)) {
                if (t->multicast)
                    return RTSP_ERROR;
                unicastPart = true;
                // Offsets 12, 7, 5 and 4 below are the lengths of the names just matched, so the
                // copy starts right after the '='.
                read_port_pair(p + 12, n - 12, t->port);
            } else if (part_is(p, n, "client_port=", false, true)) {
                if (t->multicast)
                    return RTSP_ERROR;
                unicastPart = true;
                read_port_pair(p + 12, n - 12, t->client_port);
            } else if (part_is(p, n, "port=", false, true)) {
                if (!multicast_part())
                    return RTSP_ERROR;
                read_port_pair(p + 5, n - 5, t->port);
            } else if (part_is(p, n, "ttl=", false, true)) {
                if (!multicast_part())
                    return RTSP_ERROR;
                t->ttl = atoi(p + 4);
            } else if (part_is(p, n, "interleaved=", false, true)) {
                int a = 0, b = 0;
                char tmp[32];
                if (rtsp_copy_text(tmp, sizeof(tmp), p + 12, n - 12)) {
                    int got = sscanf(tmp, "%d-%d", &a, &b);
                    // A single channel n stands for n and n + 1, so "interleaved=2" gives channels
                    // 2 and 3.
                    if (got == 1)
                        b = a + 1;
                    if (got >= 1) {
                        t->interleaved[0] = a;
                        t->interleaved[1] = b;
                    }
                }
            } else if (part_is(p, n, "layers=", false, true)) {
                t->layers = atoi(p + 7);
            } else if (part_is(p, n, "mode=", true, true)) {
                const char* m = p + 5;
                size_t mn = n - 5;
                // A quoted mode such as "\"PLAY\"" loses its quotes first; any mode other than
                // PLAY or RECORD leaves `mode` at zero.
                if (mn >= 2 && m[0] == '"' && m[mn - 1] == '"') {
                    m++;
                    mn -= 2;
                }
                if (mn == 4 && strncasecmp(m, "PLAY", 4) == 0)
                    t->mode = RTSP_TRANSPORT_PLAY;
                else if (mn == 6 && strncasecmp(m, "RECORD", 6) == 0)
                    t->mode = RTSP_TRANSPORT_RECORD;
            } else if (part_is(p, n, "append", false, false)) {
                t->append = 1;
            }
        }
        char end = p[n];
        // The value ends at the first NUL, CR or LF, so a header read from a raw line stops before
        // its line end.
        if (end == '\0' || end == '\r' || end == '\n')
            break;
        p += n + 1;
    }
    return RTSP_OK;
}

namespace {

// Reads a run of decimal digits (at least one); false when there is none.
bool read_digits(const char** s, uint64_t* v)
{
    const char* p = *s;
    // Returns false without moving `*s` when no digit is there, so callers can try another form or
    // report an error.
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    uint64_t x = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
        x = x * 10 + static_cast<uint64_t>(*p - '0');
        p++;
    }
    *s = p;
    *v = x;
    return true;
}

// ".ddd..." as milliseconds from the first three digits.
uint64_t read_fraction(const char** s)
{
    const char* p = *s;
    if (*p != '.')
        return 0;
    p++;
    uint64_t ms = 0;
    int k = 0;
    // Digits past the third are stepped over and dropped, and the loop after this one scales short
    // fractions: ".5" gives 5 then 500, ".12345" gives 123.
    for (; isdigit(static_cast<unsigned char>(*p)); p++, k++) {
        if (k < 3)
            ms = ms * 10 + static_cast<uint64_t>(*p - '0');
    }
    for (; k < 3; k++)
        ms *= 10;
    *s = p;
    return ms;
}

bool at_end(char c)
{
    return c == '\0' || c == ',' || c == ';' || c == '\r' || c == '\n';
}

// One npt time: "now", seconds or h:m:s, each with an optional fraction.
int read_npt(const char** s, int* kind, uint64_t* ms)
{
    const char* p = *s;
    // "now" is checked as a prefix without case, so it is taken before any digits are looked for.
    if (strncasecmp(p, "now", 3) == 0) {
        *kind = RTSP_RANGE_TIME_NOW;
        *ms = 0;
        *s = p + 3;
        return RTSP_OK;
    }
    uint64_t a;
    if (!read_digits(&p, &a))
        return RTSP_ERROR;
    uint64_t secs = a;
    // In the h:m:s form the hours are not limited while minutes and seconds must be below 60:
    // "1:02:03.5" gives 3723 s and 500 ms, so 3723500.
    if (*p == ':') {
        p++;
        uint64_t m, sec;
        if (!read_digits(&p, &m) || *p != ':')
            return RTSP_ERROR;
        p++;
        if (!read_digits(&p, &sec) || m >= 60 || sec >= 60)
            return RTSP_ERROR;
        secs = a * 3600 + m * 60 + sec;
    }
    *ms = secs * 1000 + read_fraction(&p);
    *kind = RTSP_RANGE_TIME_NORMAL;
    *s = p;
    return RTSP_OK;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    // Counts the year from March so that a leap day falls at the end of it; the result is days
    // relative to 1970-01-01, negative for earlier dates.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int read_clock(const char** s, uint64_t* ms)
{
    int Y, M, D, h, m;
    int used = 0;
    // The `%n` count tells where the minutes end, so the seconds and their fraction can be read
    // with the digit helpers: "19961108T143720.25Z" gives 1996-11-08 14:37, then 20 s and 250 ms.
    if (sscanf(*s, "%4d%2d%2dT%2d%2d%n", &Y, &M, &D, &h, &m, &used) != 5 || used == 0)
        return RTSP_ERROR;
    const char* p = *s + used;
    uint64_t sec;
    if (!read_digits(&p, &sec))
        return RTSP_ERROR;
    uint64_t frac = read_fraction(&p);
    if (*p == 'Z')
        p++;
    if (M < 1 || M > 12 || D < 1 || D > 31)
        return RTSP_ERROR;
    int64_t days = days_from_civil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
    // Dates before 1970 give a negative day count and are refused, since the result is an unsigned
    // millisecond count.
    if (days < 0)
        return RTSP_ERROR;
    *ms =
        (static_cast<uint64_t>(days) * 86400 + static_cast<uint64_t>(h) * 3600 + static_cast<uint64_t>(m) * 60 + sec) *
            1000 +
        frac;
    *s = p;
    return RTSP_OK;
}

int read_smpte(const char** s, int type, uint64_t* ms)
{
    const char* p = *s;
    uint64_t h, m, sec, frames = 0, sub;
    if (!read_digits(&p, &h) || *p++ != ':' || !read_digits(&p, &m) || *p++ != ':' || !read_digits(&p, &sec))
        return RTSP_ERROR;
    if (*p == ':') {
        p++;
        if (!read_digits(&p, &frames))
            return RTSP_ERROR;
        if (*p == '.') {
            p++;
            if (!read_digits(&p, &sub))
                return RTSP_ERROR;
        }
    }
    *ms = ((h % 24) * 3600 + (m % 60) * 60 + sec) * 1000 + (frames % 1000) * (type == RTSP_RANGE_SMPTE ? 33 : 40);
    *s = p;
    return RTSP_OK;
}

// A start time, '-', and an end time or none (the clock and smpte forms),
// each read with `read`. `endChecked`: an end time must be followed by the
// end of the value or a separator.
template <typename Read> int read_times(const char** s, rtsp_header_range_t* r, Read read, bool endChecked)
{
    const char* p = *s;
    // `from_value` is set to NORMAL only after the start has been read, so a failed read leaves it
    // as it was.
    if (read(&p, &r->from) != RTSP_OK || *p != '-')
        return RTSP_ERROR;
    r->from_value = RTSP_RANGE_TIME_NORMAL;
    p++;
    // An end that is absent ("...-" then ';', ',' or the value's end) is stored as NONE with `to`
    // zero.
    if (at_end(*p)) {
        r->to_value = RTSP_RANGE_TIME_NONE;
        r->to = 0;
    } else {
        if (read(&p, &r->to) != RTSP_OK || (endChecked && !at_end(*p)))
            return RTSP_ERROR;
        r->to_value = RTSP_RANGE_TIME_NORMAL;
    }
    *s = p;
    return RTSP_OK;
}

} // namespace

int rtsp_header_range(const char* value, rtsp_header_range_t* r)
{
    if (!value || !r)
        return RTSP_ERROR;
    const char* p = value;
    while (*p) {
        while (*p == ' ')
            p++;
        if (strncasecmp(p, "npt=", 4) == 0) {
            p += 4;
            r->type = RTSP_RANGE_NPT;
            // An open start such as "npt=-20" is allowed, but a value that leaves both ends open,
            // "npt=-", is refused below.
            if (*p == '-') {
                r->from_value = RTSP_RANGE_TIME_NONE;
                r->from = 0;
            } else if (read_npt(&p, &r->from_value, &r->from) != RTSP_OK) {
                return RTSP_ERROR;
            }
            if (*p != '-')
                return RTSP_ERROR;
            p++;
            if (at_end(*p)) {
                if (r->from_value == RTSP_RANGE_TIME_NONE)
                    return RTSP_ERROR;
                r->to_value = RTSP_RANGE_TIME_NONE;
                r->to = 0;
            } else {
                if (read_npt(&p, &r->to_value, &r->to) != RTSP_OK || !at_end(*p))
                    return RTSP_ERROR;
            }
        } else if (strncasecmp(p, "clock=", 6) == 0) {
            p += 6;
            r->type = RTSP_RANGE_CLOCK;
            if (read_times(&p, r, read_clock, false) != RTSP_OK)
                return RTSP_ERROR;
        } else if (strncasecmp(p, "smpte-25=", 9) == 0 || strncasecmp(p, "smpte=", 6) == 0 ||
                   strncasecmp(p, "smpte-30-drop=", 14) == 0) {
            // Any smpte form other than smpte-25 is read at the 33 ms frame step.
            r->type = strncasecmp(p, "smpte-25=", 9) == 0 ? RTSP_RANGE_SMPTE_25 : RTSP_RANGE_SMPTE;
            p = strchr(p, '=') + 1;
            const int type = r->type;
            auto read = [type](const char** t, uint64_t* ms) { return read_smpte(t, type, ms); };
            if (read_times(&p, r, read, true) != RTSP_OK)
                return RTSP_ERROR;
        }
        // Specifications are separated by ';'; a prefix that is not recognised is skipped up to
        // the next ';', and the last one read leaves its values in `r`.
        const char* semi = strchr(p, ';');
        if (!semi)
            break;
        p = semi + 1;
    }
    return RTSP_OK;
}

int rtsp_header_rtp_info(const char* entry, rtsp_header_rtp_info_t* r)
{
    if (!entry || !r)
        return RTSP_ERROR;
    const char* p = entry;
    for (;;) {
        size_t n = strcspn(p, ";,\r\n");
        // Leading spaces of each part are skipped before its name is compared.
        const char* q = p;
        while (q < p + n && *q == ' ')
            q++;
        size_t qn = n - static_cast<size_t>(q - p);
        if (qn >= 4 && strncasecmp(q, "url=", 4) == 0) {
            if (!rtsp_copy_text(r->url, sizeof(r->url), q + 4, qn - 4))
                return RTSP_ERROR;
        } else {
            char tmp[64];
            unsigned long long v;
            if (rtsp_copy_text(tmp, sizeof(tmp), q, qn)) {
                // A space in an sscanf format matches any run of spaces, including none, so
                // "seq=45102" and "seq = 45102" are both read; fields not named keep the values
                // `r` had before.
                if (sscanf(tmp, "seq = %llu", &v) == 1)
                    r->seq = v;
                else if (sscanf(tmp, "rtptime = %llu", &v) == 1)
                    r->rtptime = v;
            }
        }
        // Only ';' continues the entry; a ',' starts the next stream's entry and ends this one.
        if (p[n] != ';')
            break;
        p += n + 1;
    }
    return RTSP_OK;
}

int rtsp_header_session_timeout(const char* value)
{
    // The search starts after the first ';', so the session identifier itself is never taken for a
    // parameter: "12345678;timeout=60" gives 60.
    const char* p = value ? strchr(value, ';') : nullptr;
    for (; p; p = strchr(p, ';')) {
        p++;
        while (*p == ' ' || *p == '\t')
            p++;
        if (strncasecmp(p, "timeout", 7) != 0)
            continue;
        const char* q = p + 7;
        while (*q == ' ' || *q == '\t')
            q++;
        // A name that only starts with "timeout", such as "timeoutx=5", is passed over and the
        // search goes on.
        if (*q != '=')
            continue;
        q++;
        while (*q == ' ' || *q == '\t')
            q++;
        // A timeout with no digits after '=' gives 0, which callers treat as no time-out.
        if (!isdigit(static_cast<unsigned char>(*q)))
            return 0;
        int seconds = 0;
        for (; isdigit(static_cast<unsigned char>(*q)); q++) {
            seconds = seconds * 10 + (*q - '0');
            // Clamping at every digit keeps `seconds` from overflowing however long the digit run
            // is.
            if (seconds > RTSP_SESSION_TIMEOUT_MAX)
                seconds = RTSP_SESSION_TIMEOUT_MAX;
        }
        return seconds;
    }
    return 0;
}

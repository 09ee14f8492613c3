// SDP parser. One copy of the text is cut into fields in place; lists keep
// their first elements inline and grow an overflow block 8 elements at a
// time, so a common description needs one allocation for the object and one
// for the text. Any syntax error releases everything and gives none.
#include "librtsp/src/rtsp/sdp.h"

#include "librtsp/src/common/copy_text.h"

#include <cassert>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// N elements inline, the rest in an overflow block. Zero-initialised by the
// calloc of the owning record; release() frees the overflow.
template <typename T, int N> struct small_list {
    // Elements added so far, inline ones first: get() maps an index below N to inline_items and
    // every later index i to overflow[i - N].
    int count;
    T inline_items[N];
    T* overflow;
    // Number of slots allocated in overflow only, not counting the N inline ones; it grows 8 at a
    // time.
    int capacity;

    // Returns the slot for the next element, or nullptr when the overflow cannot grow, in which
    // case count is unchanged and the old block is still owned by the list. With N = 5, the 6th
    // add has k = 0 and capacity 0, so 8 slots are allocated; adds 6 to 13 use overflow[0..7], and
    // the 14th grows it to 16.
    T* add()
    {
        if (count < N)
            return &inline_items[count++];
        int k = count - N;
        if (k >= capacity) {
            // The pointer is replaced only on success, so a failed realloc leaves the old block in
            // place for release().
            void* p = realloc(overflow, sizeof(T) * static_cast<size_t>(capacity + 8));
            if (!p)
                return nullptr;
            overflow = static_cast<T*>(p);
            capacity += 8;
        }
        T* item = &overflow[k];
        // realloc leaves new memory uninitialised. Zeroing matters when T itself holds small_lists
        // (repeats, timings, media), whose count, overflow and capacity must start at zero. Inline
        // slots rely on the owner's calloc instead.
        memset(static_cast<void*>(item), 0, sizeof(T));
        count++;
        return item;
    }
    // nullptr for any index outside [0, count), so on an empty list get(count - 1) gives nullptr
    // rather than touching memory.
    const T* get(int i) const
    {
        if (i < 0 || i >= count)
            return nullptr;
        return i < N ? &inline_items[i] : &overflow[i - N];
    }
    T* get(int i) { return const_cast<T*>(static_cast<const small_list*>(this)->get(i)); }
    // Frees only this list's overflow block. Lists nested inside its elements must be released
    // first, as release_all does. overflow is nulled, so a second call frees nothing.
    void release()
    {
        free(overflow);
        overflow = nullptr;
    }
};

// Every char* in these records points into sdp_t::raw and is not allocated on its own; it lives as
// long as the sdp_t.
struct sdp_connection_t {
    char* network;
    char* addrtype;
    char* address;
};

struct sdp_bandwidth_t {
    char* type;
    char* value;
};

struct sdp_attribute_t {
    char* name;
    char* value;
};

struct sdp_key_t {
    char* method;
    char* key;
};

struct sdp_zone_t {
    char* time;
    char* offset;
};

// One r= line: interval and duration tokens, then any number of offset tokens.
struct sdp_repeat_t {
    char* interval;
    char* duration;
    small_list<char*, 1> offsets;
};

// One t= line; r= and z= lines attach to the most recent timing.
struct sdp_timing_t {
    char* start;
    char* stop;
    small_list<sdp_repeat_t, 1> repeats;
    small_list<sdp_zone_t, 1> zones;
};

} // namespace

// One m= section. The i=, c=, b=, k= and a= lines after it attach to the last section; unlike the
// session level, it can hold several connections.
struct sdp_media_t {
    char* media;
    char* port;
    char* proto;
    small_list<char*, 5> formats;
    char* information;
    small_list<sdp_connection_t, 1> connections;
    small_list<sdp_attribute_t, 5> attributes;
    small_list<sdp_bandwidth_t, 1> bandwidths;
    sdp_key_t key;
};

// raw owns the copied text. pos marks the start of the line being read, set before each line, so
// after a stop it points at where reading ended. origin holds the six o= tokens in the order
// sdp_origin_get hands them out.
struct sdp_t {
    char* raw;
    char* pos;
    int version;
    char* origin[6];
    char* name;
    char* information;
    char* uri;
    small_list<char*, 1> emails;
    small_list<char*, 1> phones;
    sdp_connection_t connection;
    small_list<sdp_bandwidth_t, 1> bandwidths;
    small_list<sdp_timing_t, 1> timings;
    sdp_key_t key;
    small_list<sdp_attribute_t, 5> attributes;
    small_list<sdp_media_t, 5> media;
};

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

// The line being parsed: [p, end), with *end already zero.
struct line_t {
    // p is the read position and end the line's terminator, which is already zero, so the text [p,
    // end) is always a C string.
    char* p;
    char* end;
};

void skip_blanks(line_t* l)
{
    while (l->p < l->end && blank(*l->p))
        l->p++;
}

// A token: ends at a blank or the line end; terminated in place. Empty when
// nothing is left.
char* token(line_t* l)
{
    // For "IN IP4 x" the first call returns "IN", overwriting the space after it and moving past
    // it. Extra blanks are left for the next call's skip. When nothing is left it returns end, an
    // empty string.
    skip_blanks(l);
    char* s = l->p;
    while (l->p < l->end && !blank(*l->p))
        l->p++;
    // At the line's end nothing is written, since *end is already zero.
    if (l->p < l->end) {
        *l->p = '\0';
        l->p++;
    }
    return s;
}

// The rest of the line, optionally without trailing spaces.
char* rest(line_t* l, bool trim)
{
    // When trim is set, only trailing spaces are removed, not tabs. The untrimmed result ends at
    // end, which is already zero.
    char* s = l->p;
    char* e = l->end;
    if (trim) {
        while (e > s && e[-1] == ' ')
            e--;
        *e = '\0';
    }
    l->p = l->end;
    return s;
}

// Text up to `sep` (not included), trimmed; the separator is consumed.
char* upto(line_t* l, char sep)
{
    // For "rtpmap:96 H264/90000" with ':' this returns "rtpmap" and leaves p at "96". Without the
    // separator it returns the whole rest, with p at end. Leading blanks are not skipped.
    char* s = l->p;
    while (l->p < l->end && *l->p != sep)
        l->p++;
    char* e = l->p;
    if (l->p < l->end)
        l->p++;
    while (e > s && e[-1] == ' ')
        e--;
    *e = '\0';
    return s;
}

// Only the section's own lists are freed; its text fields live in raw.
void release_media(sdp_media_t* m)
{
    m->formats.release();
    m->connections.release();
    m->attributes.release();
    m->bandwidths.release();
}

// Used both when a parse fails and by sdp_destroy. Nested lists are released before the lists
// holding them, because small_list::release frees only its own block. After that the text and then
// the object are freed.
void release_all(sdp_t* sdp)
{
    sdp->emails.release();
    sdp->phones.release();
    sdp->bandwidths.release();
    for (int i = 0; i < sdp->timings.count; i++) {
        sdp_timing_t* t = sdp->timings.get(i);
        for (int k = 0; k < t->repeats.count; k++)
            t->repeats.get(k)->offsets.release();
        t->repeats.release();
        t->zones.release();
    }
    sdp->timings.release();
    sdp->attributes.release();
    for (int i = 0; i < sdp->media.count; i++)
        release_media(sdp->media.get(i));
    sdp->media.release();
    free(sdp->raw);
    free(sdp);
}

// Parses one line by its type; false on a syntax error or exhausted memory.
bool parse_line(sdp_t* sdp, char type, line_t* l)
{
    assert(*l->end == '\0' && l->p <= l->end);
    // Lines after an m= belong to the last media section; before the first m= they go to the
    // session.
    sdp_media_t* m = sdp->media.count ? sdp->media.get(sdp->media.count - 1) : nullptr;
    switch (type) {
    // Digits only. Once v reaches 100000000, further digits are consumed but no longer added, so v
    // cannot overflow. "v=1x" fails because the scan stops before the line end.
    case 'v': {
        int v = 0;
        while (l->p < l->end && isdigit(static_cast<unsigned char>(*l->p))) {
            if (v < 100000000)
                v = v * 10 + (*l->p - '0');
            l->p++;
        }
        sdp->version = v;
        return l->p == l->end;
    }
    case 'o':
        // Exactly six non-empty tokens are required. A seventh makes parse_line's caller fail,
        // because l.p then stops short of the line end.
        for (int i = 0; i < 6; i++) {
            sdp->origin[i] = token(l);
            if (!*sdp->origin[i])
                return false;
        }
        return true;
    // Taken untrimmed and may be empty; a later s= overwrites it, as a later i= does.
    case 's':
        sdp->name = rest(l, false);
        return true;
    case 'i':
        (m ? m->information : sdp->information) = rest(l, false);
        return true;
    case 'u':
        // A second u= line rejects the whole description.
        if (sdp->uri)
            return false;
        sdp->uri = rest(l, true);
        return true;
    case 'e': {
        char** e = sdp->emails.add();
        if (!e)
            return false;
        *e = rest(l, false);
        return true;
    }
    case 'p': {
        char** e = sdp->phones.add();
        if (!e)
            return false;
        *e = rest(l, true);
        return true;
    }
    case 'c': {
        sdp_connection_t c{};
        c.network = token(l);
        c.addrtype = token(l);
        skip_blanks(l);
        c.address = rest(l, true);
        if (!*c.network || !*c.addrtype || !*c.address)
            return false;
        if (m) {
            sdp_connection_t* slot = m->connections.add();
            if (!slot)
                return false;
            *slot = c;
        } else {
            sdp->connection = c;
        }
        return true;
    }
    // "AS:128" gives type "AS" and value "128". Without a ':' the whole text becomes the type and
    // the value is empty.
    case 'b': {
        sdp_bandwidth_t* b = m ? m->bandwidths.add() : sdp->bandwidths.add();
        if (!b)
            return false;
        b->type = upto(l, ':');
        skip_blanks(l);
        b->value = rest(l, true);
        return true;
    }
    case 't': {
        sdp_timing_t* t = sdp->timings.add();
        if (!t)
            return false;
        t->start = token(l);
        skip_blanks(l);
        t->stop = rest(l, true);
        return true;
    }
    case 'r': {
        // A repeat needs an earlier t= line; with none, get(-1) is nullptr and the line fails.
        sdp_timing_t* t = sdp->timings.get(sdp->timings.count - 1);
        if (!t)
            return false;
        sdp_repeat_t* r = t->repeats.add();
        if (!r)
            return false;
        r->interval = token(l);
        r->duration = token(l);
        for (;;) {
            char* o = token(l);
            if (!*o)
                break;
            char** slot = r->offsets.add();
            if (!slot)
                return false;
            *slot = o;
        }
        return true;
    }
    case 'z': {
        sdp_timing_t* t = sdp->timings.get(sdp->timings.count - 1);
        if (!t)
            return false;
        // Tokens are taken in pairs. A lone last token is consumed but not stored, so the line
        // still counts as fully read.
        for (;;) {
            char* a = token(l);
            char* b = token(l);
            if (!*a || !*b)
                break;
            sdp_zone_t* z = t->zones.add();
            if (!z)
                return false;
            z->time = a;
            z->offset = b;
        }
        return true;
    }
    case 'k': {
        // One key per level; a later k= line overwrites the earlier one.
        sdp_key_t* k = m ? &m->key : &sdp->key;
        k->method = upto(l, ':');
        skip_blanks(l);
        k->key = rest(l, true);
        return true;
    }
    case 'a': {
        sdp_attribute_t* a = m ? m->attributes.add() : sdp->attributes.add();
        if (!a)
            return false;
        // "a=recvonly" gives name "recvonly" and an empty value.
        a->name = upto(l, ':');
        skip_blanks(l);
        a->value = rest(l, true);
        return true;
    }
    // "video 0 RTP/AVP 96 97" gives media "video", port "0", proto "RTP/AVP" and formats "96" and
    // "97". Missing tokens become empty strings, not errors.
    case 'm': {
        sdp_media_t* nm = sdp->media.add();
        if (!nm)
            return false;
        nm->media = token(l);
        nm->port = token(l);
        nm->proto = token(l);
        for (;;) {
            char* f = token(l);
            if (!*f)
                break;
            char** slot = nm->formats.add();
            if (!slot)
                return false;
            *slot = f;
        }
        return true;
    }
    default:
        // An unknown type letter rejects the whole description.
        return false;
    }
}

} // namespace

sdp_t* sdp_parse(const char* text)
{
    if (!text)
        return nullptr;
    sdp_t* sdp = static_cast<sdp_t*>(calloc(1, sizeof(sdp_t)));
    if (!sdp)
        return nullptr;
    // The text is copied once, terminator included, and every field is cut out of this copy in
    // place.
    size_t n = strlen(text);
    sdp->raw = static_cast<char*>(malloc(n + 1));
    if (!sdp->raw) {
        free(sdp);
        return nullptr;
    }
    memcpy(sdp->raw, text, n + 1);
    char* p = sdp->raw;
    for (;;) {
        sdp->pos = p;
        // An empty line or the end of the text ends parsing with success. For "v=0\r\n\r\nx",
        // reading stops at the second line and "x" is never looked at.
        if (*p == '\0' || *p == '\r' || *p == '\n')
            break;
        char* end = p + strcspn(p, "\r\n");
        char endChar = *end;
        char* next = end;
        // A CR must be followed by LF or the description is refused; a bare LF is accepted as a
        // line end.
        if (endChar == '\r') {
            if (end[1] != '\n') {
                release_all(sdp);
                return nullptr;
            }
            next = end + 2;
        } else if (endChar == '\n') {
            next = end + 1;
        }
        *end = '\0';
        line_t l{p, end};
        skip_blanks(&l);
        // Blanks are allowed around the type letter and the '=', so " v = 0" is read like "v=0".
        char type = l.p < l.end ? *l.p++ : '\0';
        skip_blanks(&l);
        bool ok = l.p < l.end && *l.p == '=';
        if (ok) {
            l.p++;
            skip_blanks(&l);
            // The line must also be consumed to its end, which catches surplus tokens.
            ok = parse_line(sdp, type, &l) && l.p == l.end;
        }
        if (!ok) {
            release_all(sdp);
            return nullptr;
        }
        p = next;
    }
    return sdp;
}

void sdp_destroy(sdp_t* sdp)
{
    if (sdp)
        release_all(sdp);
}

// Known names match without regard to case. Anything else falls back to its first letter, and then
// to atoi, so a payload format "96" gives 96 and a null name gives 0.
int sdp_media_type_from_name(const char* name)
{
    if (!name)
        return 0;
    static const struct {
        const char* name;
        int code;
    } kTypes[] = {{"video", SDP_M_MEDIA_VIDEO},
                  {"audio", SDP_M_MEDIA_AUDIO},
                  {"text", SDP_M_MEDIA_TEXT},
                  {"application", SDP_M_MEDIA_APPLICATION},
                  {"message", SDP_M_MEDIA_MESSAGE}};
    for (const auto& t : kTypes) {
        if (strcasecmp(name, t.name) == 0)
            return t.code;
    }
    // This fallback is case-sensitive: "Vid" matches no name, starts with 'V', and so ends in
    // atoi, giving 0. Among 'a' names, only those with 'u' second count as audio.
    switch (name[0]) {
    case 'a':
        return name[1] == 'u' ? SDP_M_MEDIA_AUDIO : SDP_M_MEDIA_APPLICATION;
    case 'm':
        return SDP_M_MEDIA_MESSAGE;
    case 't':
        return SDP_M_MEDIA_TEXT;
    case 'v':
        return SDP_M_MEDIA_VIDEO;
    default:
        return atoi(name);
    }
}

namespace {

int network_type(const char* s)
{
    // 1 for "IN" in any case; 0 for a null or any other value.
    return s && strcasecmp(s, "IN") == 0 ? 1 : 0;
}

int address_type(const char* s)
{
    if (s && strcasecmp(s, "IP4") == 0)
        return 1;
    if (s && strcasecmp(s, "IP6") == 0)
        return 2;
    return 0;
}

// Copies only the text before the first '/', dropping a TTL or count suffix. Returns RTSP_ERROR
// when rtsp_copy_text reports failure, or when the address is null, as it is with no c= line.
int copy_address(const char* address, char* buffer, size_t size)
{
    if (!address || !buffer)
        return RTSP_ERROR;
    return rtsp_copy_text(buffer, size, address, strcspn(address, "/")) ? RTSP_OK : RTSP_ERROR;
}

const sdp_media_t* media_at(const sdp_t* sdp, int media)
{
    return sdp ? sdp->media.get(media) : nullptr;
}

// A null name lists every attribute. Names are compared case-sensitively, and the result is always
// RTSP_OK.
template <typename L> int list_attributes(const L& list, const char* name, sdp_attribute_cb cb, void* param)
{
    for (int i = 0; i < list.count; i++) {
        const sdp_attribute_t* a = list.get(i);
        if (!name || strcmp(a->name, name) == 0)
            cb(param, a->name, a->value);
    }
    return RTSP_OK;
}

// Returns the first attribute with that exact name, or nullptr for a null name or no match.
template <typename L> const char* find_attribute(const L& list, const char* name)
{
    for (int i = 0; name && i < list.count; i++) {
        const sdp_attribute_t* a = list.get(i);
        if (strcmp(a->name, name) == 0)
            return a->value;
    }
    return nullptr;
}

} // namespace

int sdp_version(const sdp_t* sdp)
{
    return sdp ? sdp->version : -1;
}

int sdp_origin_get(const sdp_t* sdp, const char** username, const char** session, const char** version,
                   const char** network, const char** addrtype, const char** address)
{
    if (!sdp)
        return RTSP_ERROR;
    // The fields are set only by an o= line, so a description without one gives RTSP_ERROR.
    for (char* f : sdp->origin) {
        if (!f || !*f)
            return RTSP_ERROR;
    }
    const char** out[6] = {username, session, version, network, addrtype, address};
    for (int i = 0; i < 6; i++) {
        if (out[i])
            *out[i] = sdp->origin[i];
    }
    return RTSP_OK;
}

int sdp_origin_network_type(const sdp_t* sdp)
{
    return sdp ? network_type(sdp->origin[3]) : 0;
}
int sdp_origin_address_type(const sdp_t* sdp)
{
    return sdp ? address_type(sdp->origin[4]) : 0;
}
const char* sdp_session_name(const sdp_t* sdp)
{
    return sdp ? sdp->name : nullptr;
}
const char* sdp_session_information(const sdp_t* sdp)
{
    return sdp ? sdp->information : nullptr;
}
const char* sdp_uri(const sdp_t* sdp)
{
    return sdp ? sdp->uri : nullptr;
}
int sdp_email_count(const sdp_t* sdp)
{
    return sdp ? sdp->emails.count : 0;
}
int sdp_phone_count(const sdp_t* sdp)
{
    return sdp ? sdp->phones.count : 0;
}

const char* sdp_email_get(const sdp_t* sdp, int index)
{
    char* const* e = sdp ? sdp->emails.get(index) : nullptr;
    return e ? *e : nullptr;
}

const char* sdp_phone_get(const sdp_t* sdp, int index)
{
    char* const* e = sdp ? sdp->phones.get(index) : nullptr;
    return e ? *e : nullptr;
}

// Reports only the session-level c= line; media-level connections are read through
// media_connection.
int sdp_connection_get(const sdp_t* sdp, const char** network, const char** addrtype, const char** address)
{
    if (!sdp || !sdp->connection.network || !sdp->connection.addrtype || !sdp->connection.address)
        return RTSP_ERROR;
    if (network)
        *network = sdp->connection.network;
    if (addrtype)
        *addrtype = sdp->connection.addrtype;
    if (address)
        *address = sdp->connection.address;
    return RTSP_OK;
}

int sdp_connection_address(const sdp_t* sdp, char* buffer, size_t size)
{
    return sdp ? copy_address(sdp->connection.address, buffer, size) : RTSP_ERROR;
}

int sdp_connection_network_type(const sdp_t* sdp)
{
    return sdp ? network_type(sdp->connection.network) : 0;
}
int sdp_connection_address_type(const sdp_t* sdp)
{
    return sdp ? address_type(sdp->connection.addrtype) : 0;
}
int sdp_bandwidth_count(const sdp_t* sdp)
{
    return sdp ? sdp->bandwidths.count : 0;
}

const char* sdp_bandwidth_type(const sdp_t* sdp, int index)
{
    const sdp_bandwidth_t* b = sdp ? sdp->bandwidths.get(index) : nullptr;
    return b ? b->type : nullptr;
}

// -1 for a bad index; a value that is not a number gives atoi's 0.
int sdp_bandwidth_value(const sdp_t* sdp, int index)
{
    const sdp_bandwidth_t* b = sdp ? sdp->bandwidths.get(index) : nullptr;
    return b ? atoi(b->value) : -1;
}

int sdp_timing_count(const sdp_t* sdp)
{
    return sdp ? sdp->timings.count : 0;
}
int sdp_attribute_count(const sdp_t* sdp)
{
    return sdp ? sdp->attributes.count : 0;
}

int sdp_attribute_get(const sdp_t* sdp, int index, const char** name, const char** value)
{
    const sdp_attribute_t* a = sdp ? sdp->attributes.get(index) : nullptr;
    if (!a)
        return RTSP_ERROR;
    if (name)
        *name = a->name;
    if (value)
        *value = a->value;
    return RTSP_OK;
}

const char* sdp_attribute_find(const sdp_t* sdp, const char* name)
{
    return sdp ? find_attribute(sdp->attributes, name) : nullptr;
}

int sdp_attribute_list(const sdp_t* sdp, const char* name, sdp_attribute_cb cb, void* param)
{
    if (!sdp || !cb)
        return RTSP_OK;
    return list_attributes(sdp->attributes, name, cb, param);
}

int sdp_media_count(const sdp_t* sdp)
{
    return sdp ? sdp->media.count : 0;
}
const sdp_media_t* sdp_get_media(const sdp_t* sdp, int media)
{
    return media_at(sdp, media);
}

const char* sdp_media_type(const sdp_t* sdp, int media)
{
    const sdp_media_t* m = media_at(sdp, media);
    return m ? m->media : nullptr;
}

int sdp_media_port(const sdp_t* sdp, int media, int* port)
{
    const sdp_media_t* m = media_at(sdp, media);
    if (!m)
        return RTSP_ERROR;
    if (port)
        *port = atoi(m->port);
    return RTSP_OK;
}

const char* sdp_media_proto(const sdp_t* sdp, int media)
{
    const sdp_media_t* m = media_at(sdp, media);
    return m ? m->proto : nullptr;
}

// Fills at most room entries but returns the full count, so a caller can see it was short. With 3
// formats and room 2, two are written and 3 is returned.
int sdp_media_formats(const sdp_t* sdp, int media, int* formats, int room)
{
    const sdp_media_t* m = media_at(sdp, media);
    if (!m)
        return RTSP_ERROR;
    for (int i = 0; formats && i < m->formats.count && i < room; i++)
        formats[i] = sdp_media_type_from_name(*m->formats.get(i));
    return m->formats.count;
}

namespace {

// Uses the section's first c= line, or else the session's. An out-of-range media index with a
// valid sdp also falls back to the session connection, whose fields are null when no c= line was
// read.
const sdp_connection_t* media_connection(const sdp_t* sdp, int media)
{
    const sdp_media_t* m = media_at(sdp, media);
    if (m && m->connections.count > 0)
        return m->connections.get(0);
    return sdp ? &sdp->connection : nullptr;
}

} // namespace

int sdp_media_connection_address(const sdp_t* sdp, int media, char* buffer, size_t size)
{
    const sdp_connection_t* c = media_connection(sdp, media);
    return c ? copy_address(c->address, buffer, size) : RTSP_ERROR;
}

int sdp_media_connection_network_type(const sdp_t* sdp, int media)
{
    const sdp_connection_t* c = media_connection(sdp, media);
    return c ? network_type(c->network) : 0;
}

int sdp_media_connection_address_type(const sdp_t* sdp, int media)
{
    const sdp_connection_t* c = media_connection(sdp, media);
    return c ? address_type(c->addrtype) : 0;
}

int sdp_media_bandwidth_count(const sdp_t* sdp, int media)
{
    const sdp_media_t* m = media_at(sdp, media);
    return m ? m->bandwidths.count : 0;
}

const char* sdp_media_bandwidth_type(const sdp_t* sdp, int media, int index)
{
    const sdp_media_t* m = media_at(sdp, media);
    const sdp_bandwidth_t* b = m ? m->bandwidths.get(index) : nullptr;
    return b ? b->type : nullptr;
}

int sdp_media_bandwidth_value(const sdp_t* sdp, int media, int index)
{
    const sdp_media_t* m = media_at(sdp, media);
    const sdp_bandwidth_t* b = m ? m->bandwidths.get(index) : nullptr;
    return b ? atoi(b->value) : -1;
}

const char* sdp_media_attribute_find(const sdp_t* sdp, int media, const char* name)
{
    const sdp_media_t* m = media_at(sdp, media);
    return m ? find_attribute(m->attributes, name) : nullptr;
}

// RTSP_OK even when the media index is out of range or cb is null; nothing is called then.
int sdp_media_attribute_list(const sdp_t* sdp, int media, const char* name, sdp_attribute_cb cb, void* param)
{
    const sdp_media_t* m = media_at(sdp, media);
    if (!m || !cb)
        return RTSP_OK;
    return list_attributes(m->attributes, name, cb, param);
}

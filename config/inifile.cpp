// The ini dictionary, reader and writer (see inifile.h).
//
// Entries and kept lines live in parallel slot arrays; a free slot has no key
// (entries) or type 0 (kept lines), and new items take the first free slot, so
// slot order is the order in which the file was read and the order in which it
// is written back. Each value and text is its own heap string, so a pointer
// returned by a getter stays valid while the arrays grow. A key index and
// first-free marks make lookups and additions cost the same at any size, and
// the writer groups keys by section and kept lines by owner in one pass, so a
// file is read and written in time linear in its size.
//
// The reader is a hand parser for the few scanf forms the file format was
// defined with (scan_form below): it follows their matching rules, but every
// field is cut at INI_FIELD_MAX characters instead of overflowing a buffer.
// Nothing here keeps state between calls except the once-only log flag of the
// writer's guard and the per-thread result buffers of strupc and strstrip.
#include "config/inifile.h"

#include "core/main_log.h"
#include "platform/host_root.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int DICT_MIN_SIZE = 512;
// Padding of the writer's layout.
constexpr int HEADER_WIDTH = 49;
constexpr int INDENT_WIDTH = 48;

std::string lower(const char* s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

void rstrip(std::string& s)
{
    while (!s.empty() && is_space(s.back()))
        s.pop_back();
}

int find_slot(const INI_DICTIONARY_S* d, const char* key)
{
    auto it = d->index.find(key);
    return it == d->index.end() ? -1 : it->second;
}

void grow_entries(INI_DICTIONARY_S* d, int size)
{
    d->values.resize(size);
    d->keys.resize(size);
    d->hashes.resize(size, 0);
    d->size = size;
}

void grow_kept(INI_DICTIONARY_S* d, int size)
{
    d->keptTexts.resize(size);
    d->keptOwners.resize(size, 0);
    d->keptTypes.resize(size, INI_KEPT_FREE);
    d->keptSize = size;
}

std::unique_ptr<std::string> copy_of(const char* s)
{
    return s ? std::make_unique<std::string>(s) : nullptr;
}

// Like strtol with base 0, but a number beyond 32 bits saturates as it does
// where long has 32 bits (the box).
int to_int32(const char* s)
{
    long v = strtol(s, nullptr, 0);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// ---- the reader's line forms ----
//
// scan_form matches `in` against a scanf-like form made of: white space
// (skips any white space of the input), "%[^set]" (one or more characters not
// in the set; "]" right after "^" belongs to the set) and any other character
// (must match itself). It returns how many %[ fields were filled before the
// first mismatch, as sscanf does. Each field keeps at most INI_FIELD_MAX
// characters; the rest of the run is consumed but dropped.
int scan_form(const char* in, const char* form, std::string* const fields[])
{
    int filled = 0;
    const char* p = in;
    for (const char* f = form; *f;) {
        if (is_space(*f)) {
            while (is_space(*f))
                ++f;
            while (is_space(*p))
                ++p;
            continue;
        }
        if (f[0] == '%' && f[1] == '[' && f[2] == '^') {
            f += 3;
            const char* setStart = f;
            if (*f == ']')
                ++f;
            while (*f && *f != ']')
                ++f;
            std::string set(setStart, static_cast<size_t>(f - setStart));
            if (*f == ']')
                ++f;
            const char* start = p;
            while (*p && set.find(*p) == std::string::npos)
                ++p;
            if (p == start)
                return filled;
            size_t len = static_cast<size_t>(p - start);
            fields[filled]->assign(start, len < INI_FIELD_MAX ? len : INI_FIELD_MAX);
            ++filled;
            continue;
        }
        if (*p != *f)
            return filled;
        ++p;
        ++f;
    }
    return filled;
}

struct KEY_FORM_S {
    const char* form;
    int fields;   // fields the form must fill
    bool hasValue; // the second field is the value (else the rest)
};

// Tried in this order; the first that fills its count wins.
const KEY_FORM_S KEY_FORMS[] = {
    {"%[^=] = \"%[^\"]\" %[^\n]", 3, true},
    {"%[^=] = \"%[^\"]\"", 2, true},
    {"%[^=] = '%[^']' %[^\n]", 3, true},
    {"%[^=] = '%[^']'", 2, true},
    {"%[^=] = %[^;] %[^\n]", 3, true},
    {"%[^=] = %[^;]", 2, true},
    {"%[^=] = %[^\n]", 2, false},
    {"%[^=] = ", 1, false},
};

struct READ_STATE_S {
    std::string section;
    std::string key;
};

void classify_line(INI_DICTIONARY_S* d, READ_STATE_S& st, const char* line)
{
    if (line[0] == '#' || line[0] == ';') {
        std::string rest(line, strnlen(line, INI_FIELD_MAX));
        inifile_add_extra_line(d, st.section.c_str(), st.key.c_str(), rest.c_str(), INI_KEPT_COMMENT);
        return;
    }
    const char* text = line;
    while (is_space(*text))
        ++text;
    if (*text == '#' || *text == ';') {
        std::string rest(text, strnlen(text, INI_FIELD_MAX));
        inifile_add_extra_line(d, st.section.c_str(), st.key.c_str(), rest.c_str(), INI_KEPT_INDENTED);
        return;
    }

    std::string a, b, c;
    std::string* const fields[] = {&a, &b, &c};
    int n = scan_form(text, "[%[^]] ] %[^\n]", fields);
    // A ':' would make the section's entry read as a key.
    if (n >= 1 && a.find(':') == std::string::npos) {
        st.key.clear();
        st.section = lower(a.c_str());
        inifile_add_entry(d, st.section.c_str(), nullptr, nullptr);
        if (n == 2)
            inifile_add_extra_line(d, st.section.c_str(), "", b.c_str(), INI_KEPT_TRAILING);
        return;
    }
    // Not a usable header, and as a key it would be written back as one.
    if (text[0] == '[') {
        inifile_add_extra_line(d, st.section.c_str(), st.key.c_str(), "", INI_KEPT_OTHER);
        return;
    }

    for (const KEY_FORM_S& form : KEY_FORMS) {
        a.clear();
        b.clear();
        c.clear();
        if (scan_form(text, form.form, fields) != form.fields)
            continue;
        std::string value = form.hasValue ? b : std::string();
        const std::string& rest = form.hasValue ? c : b;
        rstrip(a);
        st.key = lower(a.c_str());
        if (value == "\"\"" || value == "''")
            value.clear();
        else
            rstrip(value);
        inifile_add_entry(d, st.section.c_str(), st.key.c_str(), value.c_str());
        if (!rest.empty())
            inifile_add_extra_line(d, st.section.c_str(), st.key.c_str(), rest.c_str(), INI_KEPT_TRAILING);
        return;
    }
    inifile_add_extra_line(d, st.section.c_str(), st.key.c_str(), "", INI_KEPT_OTHER);
}

// ---- the reader's input ----

// The whole file when it is a regular file of at most INI_FILE_MAX bytes;
// nothing but a regular file is read. `path` names it in the messages.
bool read_regular_file(int fd, const char* path, std::string* out)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        MAIN_Log_Printf("[%s]: ini: %s is not a regular file\n", path);
        return false;
    }
    if (st.st_size > INI_FILE_MAX) {
        MAIN_Log_Printf("[%s]: ini: %s is larger than %ld bytes\n", path, INI_FILE_MAX);
        return false;
    }
    // The file may grow while it is read: one byte more than the cap shows it.
    std::string text(static_cast<size_t>(INI_FILE_MAX) + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got > static_cast<size_t>(INI_FILE_MAX)) {
        MAIN_Log_Printf("[%s]: ini: %s is larger than %ld bytes\n", path, INI_FILE_MAX);
        return false;
    }
    text.resize(got);
    *out = std::move(text);
    return true;
}

// A run of NUL bytes (what a crash can leave in place of lost blocks) ends the
// line it cuts, so a section header behind it is still read; at the start or
// end of a line it is dropped and adds no line.
std::string without_nul_runs(const std::string& in)
{
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        if (in[i] != '\0') {
            out += in[i++];
            continue;
        }
        size_t end = i;
        while (end < in.size() && in[end] == '\0')
            ++end;
        bool lineStart = out.empty() || out.back() == '\n';
        bool lineEnd = end == in.size() || in[end] == '\n' || in[end] == '\r';
        if (!lineStart && !lineEnd)
            out += '\n';
        i = end;
    }
    return out;
}

// ---- the writer ----

std::atomic<bool> s_bUnsafeLogged{false};

// A written line that ended in a backslash would swallow the next line when
// read again: such a text gets a blank after it.
void append_text_line(std::string& out, const char* text)
{
    out += text;
    if (!out.empty() && out.back() == '\\')
        out += ' ';
    out += '\n';
}

// Kept-line slots by owner, each list in slot order: one pass over the kept
// lines serves a whole file.
using KEPT_INDEX = std::unordered_map<uint32_t, std::vector<int>>;

KEPT_INDEX kept_index(const INI_DICTIONARY_S* d)
{
    KEPT_INDEX index;
    for (int i = 0; i < d->keptSize; ++i) {
        if (d->keptTypes[i] != INI_KEPT_FREE)
            index[d->keptOwners[i]].push_back(i);
    }
    return index;
}

// Writes the kept lines of `owner` after its line, which ends `out`. Trailing
// texts join that line even when other kept lines were written after it, so a
// text never becomes a line of its own (where it could read as a section).
void append_kept_lines(const INI_DICTIONARY_S* d, const KEPT_INDEX& index, std::string& out, uint32_t owner, int* wrote)
{
    auto it = index.find(owner);
    if (it == index.end())
        return;
    size_t ownerEnd = out.size(); // just after the owner line's "\n"
    bool hasOwnerLine = ownerEnd > 0 && out[ownerEnd - 1] == '\n';
    std::string trailing;
    for (int i : it->second) {
        const char* text = d->keptTexts[i] ? d->keptTexts[i]->c_str() : " ";
        switch (d->keptTypes[i]) {
        case INI_KEPT_COMMENT:
            append_text_line(out, text);
            break;
        case INI_KEPT_TRAILING:
            if (hasOwnerLine) {
                trailing += text;
                if (trailing.back() == '\\')
                    trailing += ' ';
            } else {
                append_text_line(out, text);
            }
            break;
        case INI_KEPT_INDENTED:
            out.append(INDENT_WIDTH, ' ');
            append_text_line(out, text);
            break;
        default:
            out += "\r\n";
            break;
        }
        if (wrote)
            *wrote = 1;
    }
    if (!trailing.empty())
        out.insert(ownerEnd - 1, trailing);
}

void append_key_line(std::string& out, const char* key, const char* value, const char* fullKey)
{
    if (value == nullptr || *value == '\0') {
        value = " ";
    } else if (inifile_value_unsafe(value)) {
        if (!s_bUnsafeLogged.exchange(true))
            MAIN_Log_Printf("[%s]: ini: value of %s not written, it holds a quote or control character\n", fullKey);
        value = " ";
    }
    size_t keyLen = strlen(key);
    out += key;
    if (keyLen < 30)
        out.append(30 - keyLen, ' ');
    out += " = \"";
    out += value;
    size_t len = strlen(value);
    if (len < 15)
        out.append(15 - len, ' ');
    out += "\"\n";
}

void append_header(std::string& out, const std::string& name)
{
    out += '[';
    out += name;
    out += ']';
    if (name.size() + 2 < static_cast<size_t>(HEADER_WIDTH))
        out.append(HEADER_WIDTH - 2 - name.size(), ' ');
    out += '\n';
}

thread_local char s_azStrBuf[1025];

} // namespace

// ---- dictionary ----

INI_DICTIONARY_S* dictionary_new(int capacityHint)
{
    auto d = std::make_unique<INI_DICTIONARY_S>();
    int size = capacityHint > DICT_MIN_SIZE ? capacityHint : DICT_MIN_SIZE;
    grow_entries(d.get(), size);
    grow_kept(d.get(), size);
    return d.release();
}

void dictionary_del(INI_DICTIONARY_S* d)
{
    std::unique_ptr<INI_DICTIONARY_S> owned(d);
}

uint32_t dictionary_hash(const char* key)
{
    uint32_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
        h += *p;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

const char* dictionary_get(const INI_DICTIONARY_S* d, const char* key, const char* def)
{
    if (d == nullptr || key == nullptr)
        return def;
    int i = find_slot(d, key);
    if (i < 0)
        return def;
    return d->values[i] ? d->values[i]->c_str() : nullptr;
}

int dictionary_set(INI_DICTIONARY_S* d, const char* key, const char* value)
{
    if (d == nullptr || key == nullptr || d->n == 0)
        return -1;
    int i = find_slot(d, key);
    if (i < 0)
        return -1;
    d->values[i] = copy_of(value);
    return 0;
}

int dictionary_add(INI_DICTIONARY_S* d, const char* key, const char* value)
{
    if (d == nullptr || key == nullptr)
        return -1;
    if (find_slot(d, key) >= 0)
        return -1;
    if (d->n == d->size)
        grow_entries(d, d->size > 0 ? d->size * 2 : DICT_MIN_SIZE);
    for (int i = d->firstFree; i < d->size; ++i) {
        if (d->keys[i])
            continue;
        d->keys[i] = std::make_unique<std::string>(key);
        d->values[i] = copy_of(value);
        d->hashes[i] = dictionary_hash(key);
        d->index.emplace(key, i);
        d->firstFree = i + 1;
        ++d->n;
        return 0;
    }
    return -1;
}

int dictionary_put(INI_DICTIONARY_S* d, const char* key, const char* value)
{
    if (d == nullptr || key == nullptr)
        return -1;
    int i = find_slot(d, key);
    if (i >= 0) {
        d->values[i] = copy_of(value);
        return 0;
    }
    return dictionary_add(d, key, value);
}

void dictionary_unset(INI_DICTIONARY_S* d, const char* key)
{
    if (d == nullptr || key == nullptr)
        return;
    int i = find_slot(d, key);
    if (i < 0)
        return;
    d->index.erase(*d->keys[i]);
    d->keys[i].reset();
    d->values[i].reset();
    d->hashes[i] = 0;
    if (i < d->firstFree)
        d->firstFree = i;
    --d->n;
}

int dictionary_getchar(const INI_DICTIONARY_S* d, const char* key, int def)
{
    const char* v = dictionary_get(d, key, nullptr);
    return v ? static_cast<unsigned char>(v[0]) : def;
}

int dictionary_getint(const INI_DICTIONARY_S* d, const char* key, int def)
{
    const char* v = dictionary_get(d, key, nullptr);
    return v ? atoi(v) : def;
}

double dictionary_getdouble(const INI_DICTIONARY_S* d, const char* key, double def)
{
    const char* v = dictionary_get(d, key, nullptr);
    return v ? atof(v) : def;
}

int dictionary_setint(INI_DICTIONARY_S* d, const char* key, int value)
{
    char text[512];
    snprintf(text, sizeof text, "%d", value);
    return dictionary_set(d, key, text);
}

int dictionary_setdouble(INI_DICTIONARY_S* d, const char* key, double value)
{
    char text[512];
    snprintf(text, sizeof text, "%g", value);
    return dictionary_set(d, key, text);
}

void dictionary_dump(const INI_DICTIONARY_S* d, FILE* out)
{
    if (d == nullptr || out == nullptr)
        return;
    if (d->n == 0) {
        fprintf(out, "empty dictionary\n");
        return;
    }
    for (int i = 0; i < d->size; ++i) {
        if (d->keys[i])
            fprintf(out, "%20s\t[%s]\n", d->keys[i]->c_str(), d->values[i] ? d->values[i]->c_str() : "UNDEF");
    }
}

// ---- ini access ----

void inifile_freedict(INI_DICTIONARY_S* d)
{
    dictionary_del(d);
}

int inifile_add_entry(INI_DICTIONARY_S* d, const char* section, const char* key, const char* value)
{
    if (d == nullptr || section == nullptr)
        return -1;
    std::string name = key ? std::string(section) + ":" + key : std::string(section);
    if (find_slot(d, name.c_str()) >= 0)
        return 1;
    return dictionary_add(d, name.c_str(), value);
}

const char* inifile_getstring(const INI_DICTIONARY_S* d, const char* key, const char* def)
{
    if (d == nullptr || key == nullptr)
        return def;
    return dictionary_get(d, lower(key).c_str(), def);
}

const char* inifile_getstr(const INI_DICTIONARY_S* d, const char* key)
{
    return inifile_getstring(d, key, nullptr);
}

int inifile_getint(const INI_DICTIONARY_S* d, const char* key, int def)
{
    const char* v = inifile_getstring(d, key, nullptr);
    return v ? to_int32(v) : def;
}

double inifile_getdouble(const INI_DICTIONARY_S* d, const char* key, double def)
{
    const char* v = inifile_getstring(d, key, nullptr);
    return v ? atof(v) : def;
}

int inifile_getboolean(const INI_DICTIONARY_S* d, const char* key, int def)
{
    const char* v = inifile_getstring(d, key, nullptr);
    if (v == nullptr)
        return def;
    if (v[0] != '\0' && strchr("yYtT1", v[0]) != nullptr)
        return 1;
    if (v[0] != '\0' && strchr("nNfF0", v[0]) != nullptr)
        return 0;
    return def;
}

int inifile_find_entry(const INI_DICTIONARY_S* d, const char* key)
{
    if (d == nullptr || key == nullptr)
        return 0;
    return find_slot(d, lower(key).c_str()) >= 0 ? 1 : 0;
}

int inifile_setstr(INI_DICTIONARY_S* d, const char* key, const char* value)
{
    if (key == nullptr)
        return 1;
    return dictionary_set(d, lower(key).c_str(), value) == 0 ? 0 : 1;
}

void inifile_unset(INI_DICTIONARY_S* d, const char* key)
{
    if (key != nullptr)
        dictionary_unset(d, lower(key).c_str());
}

int inifile_getnsec(const INI_DICTIONARY_S* d)
{
    if (d == nullptr)
        return -1;
    int count = 0;
    for (int i = 0; i < d->size; ++i) {
        if (d->keys[i] && d->keys[i]->find(':') == std::string::npos)
            ++count;
    }
    return count;
}

const char* inifile_getsecname(const INI_DICTIONARY_S* d, int index)
{
    if (d == nullptr || index < 0)
        return nullptr;
    for (int i = 0; i < d->size; ++i) {
        if (!d->keys[i] || d->keys[i]->find(':') != std::string::npos)
            continue;
        if (index-- == 0)
            return d->keys[i]->c_str();
    }
    return nullptr;
}

// ---- kept lines ----

int inifile_add_extra_line(INI_DICTIONARY_S* d, const char* section, const char* key, const char* text, int type)
{
    if (d == nullptr || section == nullptr || type <= INI_KEPT_FREE || type > INI_KEPT_OTHER)
        return -1;
    std::string owner;
    bool hasSection = section[0] != '\0';
    bool hasKey = key != nullptr && key[0] != '\0';
    if (hasSection && hasKey)
        owner = std::string(section) + ":" + key;
    else if (hasSection)
        owner = section;
    else if (hasKey)
        owner = key;
    uint32_t hash = owner.empty() ? INI_OWNER_NONE : dictionary_hash(owner.c_str());

    if (d->keptCount == d->keptSize)
        grow_kept(d, d->keptSize > 0 ? d->keptSize * 2 : DICT_MIN_SIZE);
    for (int i = d->keptFirstFree; i < d->keptSize; ++i) {
        if (d->keptTypes[i] != INI_KEPT_FREE)
            continue;
        d->keptOwners[i] = hash;
        d->keptTypes[i] = static_cast<uint8_t>(type);
        d->keptTexts[i] = (text && *text) ? std::make_unique<std::string>(text) : nullptr;
        d->keptFirstFree = i + 1;
        ++d->keptCount;
        return 0;
    }
    return -1;
}

int inifile_write_extra_lines(const INI_DICTIONARY_S* d, FILE* out, uint32_t owner)
{
    if (d == nullptr || out == nullptr)
        return 0;
    // The sentinel stands for the line end of the owner's line already in the
    // stream: a trailing text that removes it means "step back over it".
    std::string text = "\n";
    int wrote = 0;
    append_kept_lines(d, kept_index(d), text, owner, &wrote);
    if (text.empty() || text[0] != '\n')
        fseek(out, -1, SEEK_CUR);
    else
        text.erase(0, 1);
    fwrite(text.data(), 1, text.size(), out);
    return wrote;
}

// ---- reader ----

INI_DICTIONARY_S* inifile_load(const char* path)
{
    if (path == nullptr)
        return nullptr;
    // The open does not wait for a FIFO's writer.
    HOST_Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    return fd ? inifile_load_fd(fd.get(), path) : nullptr;
}

INI_DICTIONARY_S* inifile_load_fd(int fd, const char* name)
{
    std::string raw;
    if (!read_regular_file(fd, name != nullptr ? name : "", &raw))
        return nullptr;
    const std::string text = without_nul_runs(raw);
    raw.clear();

    INI_DICTIONARY_S* d = dictionary_new(0);
    READ_STATE_S st;
    // The logical line being read: physical lines joined where one ends in a
    // backslash, at most INI_LINE_MAX characters with the line end.
    std::string line;
    int lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        bool hasEnd = nl != std::string::npos;
        size_t end = hasEnd ? nl + 1 : text.size();
        size_t physical = end - pos; // with its line end
        ++lineNo;
        // Room left for this physical line; a line that fills it without
        // its end is too long (the end could not follow).
        size_t room = static_cast<size_t>(INI_LINE_MAX) - line.size();
        if (physical > room || (!hasEnd && physical == room)) {
            std::string shown = line + text.substr(pos, room);
            fprintf(stderr, "inifile: input line too long in %s (%d):%s\n", name != nullptr ? name : "", lineNo,
                    shown.c_str());
            line.clear();
            pos = end;
            continue;
        }
        line.append(text, pos, physical);
        pos = end;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (!line.empty() && line.back() == '\\') {
            line.pop_back(); // the next physical line goes on in its place
            continue;
        }
        classify_line(d, st, line.c_str());
        line.clear();
    }
    return d;
}

// ---- writer ----

bool inifile_value_unsafe(const char* value)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p) {
        if (*p == '"' || *p < 0x20 || *p == 0x7f)
            return true;
    }
    return false;
}

std::string inifile_dump_text(const INI_DICTIONARY_S* d)
{
    std::string out;
    if (d == nullptr)
        return out;
    const KEPT_INDEX kept = kept_index(d);
    append_kept_lines(d, kept, out, INI_OWNER_NONE, nullptr);
    // A key belongs to the section named by its text before the first ':'
    // (a section name never holds one); keys of a missing section are not written.
    std::unordered_map<std::string, std::vector<int>> keysOf;
    std::vector<int> sections;
    for (int i = 0; i < d->size; ++i) {
        if (!d->keys[i])
            continue;
        size_t colon = d->keys[i]->find(':');
        if (colon == std::string::npos)
            sections.push_back(i);
        else
            keysOf[d->keys[i]->substr(0, colon)].push_back(i);
    }
    if (sections.empty()) {
        for (int i = 0; i < d->size; ++i) {
            if (!d->keys[i])
                continue;
            const char* key = d->keys[i]->c_str();
            append_key_line(out, key, d->values[i] ? d->values[i]->c_str() : nullptr, key);
            append_kept_lines(d, kept, out, d->hashes[i], nullptr);
        }
        return out;
    }
    for (int s : sections) {
        const std::string& section = *d->keys[s];
        append_header(out, section);
        append_kept_lines(d, kept, out, d->hashes[s], nullptr);
        auto it = keysOf.find(section);
        if (it == keysOf.end())
            continue;
        for (int i : it->second) {
            const std::string& full = *d->keys[i];
            append_key_line(out, full.c_str() + section.size() + 1, d->values[i] ? d->values[i]->c_str() : nullptr,
                            full.c_str());
            append_kept_lines(d, kept, out, d->hashes[i], nullptr);
        }
    }
    return out;
}

int inifile_dump_ini(const INI_DICTIONARY_S* d, FILE* out)
{
    if (d == nullptr || out == nullptr)
        return -1;
    std::string text = inifile_dump_text(d);
    if (fwrite(text.data(), 1, text.size(), out) != text.size())
        return -1;
    return 0;
}

void inifile_dump(const INI_DICTIONARY_S* d, FILE* out)
{
    if (d == nullptr || out == nullptr)
        return;
    for (int i = 0; i < d->size; ++i) {
        if (!d->keys[i])
            continue;
        if (d->values[i])
            fprintf(out, "[%s]=[%s]\n", d->keys[i]->c_str(), d->values[i]->c_str());
        else
            fprintf(out, "[%s]=UNDEF\n", d->keys[i]->c_str());
    }
}

void inifile_print_ini(const INI_DICTIONARY_S* d)
{
    if (d == nullptr)
        return;
    for (int s = 0; s < d->size; ++s) {
        if (!d->keys[s] || d->keys[s]->find(':') != std::string::npos)
            continue;
        std::string prefix = *d->keys[s] + ":";
        printf("[%s]\n", d->keys[s]->c_str());
        for (int i = 0; i < d->size; ++i) {
            if (d->keys[i] && d->keys[i]->compare(0, prefix.size(), prefix) == 0)
                printf("%-30s = %-15s\n", d->keys[i]->c_str() + prefix.size(),
                       d->values[i] ? d->values[i]->c_str() : " ");
        }
    }
}

const char* strupc(const char* s)
{
    if (s == nullptr)
        return nullptr;
    size_t i = 0;
    for (; s[i] && i < sizeof s_azStrBuf - 1; ++i)
        s_azStrBuf[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
    s_azStrBuf[i] = '\0';
    return s_azStrBuf;
}

const char* strstrip(const char* s)
{
    if (s == nullptr)
        return nullptr;
    while (is_space(*s))
        ++s;
    std::string t(s, strnlen(s, sizeof s_azStrBuf - 1));
    rstrip(t);
    memcpy(s_azStrBuf, t.c_str(), t.size() + 1);
    return s_azStrBuf;
}

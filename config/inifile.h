// The ini dictionary, its reader and its writer.
//
// A dictionary maps texts to texts: "section:key" to the key's value, and the
// bare section name (with no value) to mark a section. Besides the entries it
// keeps every comment line, trailing comment and blank line of the file it was
// read from, each tied to the entry whose line it follows (its owner), so that
// a hand-edited file keeps them through a load and save.
//
// Files are written in a fixed layout: "[name]" padded with blanks to 49
// characters, then one line per key, the key padded to 30 characters and the
// value padded to 15 inside double quotes. The reader strips the padding
// again, so a file written here reads back to the same values.
//
// Paths given to inifile_load are host paths; the configuration store opens
// its box path through the host layer and reads with inifile_load_fd. A dictionary has no lock: whoever shares one
// between threads serialises every call on it (the store does).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// Owner hash of the kept lines that precede every section and key line.
constexpr uint32_t INI_OWNER_NONE = 0xffff;
// Width of the reader's section, key, value and comment fields: longer texts
// are cut to this many characters.
constexpr int INI_FIELD_MAX = 512;
// A physical line holds at most this many characters; longer ones are skipped.
constexpr int INI_LINE_MAX = 1023;

// Kept-line types.
enum INI_KEPT_TYPE_E : uint8_t {
    INI_KEPT_FREE = 0,
    INI_KEPT_COMMENT = 1,  // comment from the first column: written as it was
    INI_KEPT_TRAILING = 2, // text after a section header or a value: appended to its owner's line
    INI_KEPT_INDENTED = 3, // indented comment: written after 48 blanks
    INI_KEPT_OTHER = 4,    // blank or unreadable line: written as an empty line
};

struct INI_DICTIONARY_S {
    int n = 0;    // entries in use
    int size = 0; // capacity of the entry arrays
    // Per slot: the value (null = none), the key (null = free slot), the key's hash.
    std::vector<std::unique_ptr<std::string>> values;
    std::vector<std::unique_ptr<std::string>> keys;
    std::vector<uint32_t> hashes;
    // Slot of each key in use, and no free slot lies below firstFree: lookups
    // and additions cost the same however large a file grows.
    std::unordered_map<std::string, int> index;
    int firstFree = 0;

    int keptCount = 0;
    int keptSize = 0;
    std::vector<std::unique_ptr<std::string>> keptTexts; // null = empty text
    std::vector<uint32_t> keptOwners;
    std::vector<uint8_t> keptTypes; // INI_KEPT_FREE marks a free slot
    int keptFirstFree = 0;
};

// ---- dictionary ----
INI_DICTIONARY_S* dictionary_new(int capacityHint);
void dictionary_del(INI_DICTIONARY_S* d);
uint32_t dictionary_hash(const char* key);
const char* dictionary_get(const INI_DICTIONARY_S* d, const char* key, const char* def);
int dictionary_set(INI_DICTIONARY_S* d, const char* key, const char* value);
int dictionary_add(INI_DICTIONARY_S* d, const char* key, const char* value);
int dictionary_put(INI_DICTIONARY_S* d, const char* key, const char* value);
void dictionary_unset(INI_DICTIONARY_S* d, const char* key);
int dictionary_getchar(const INI_DICTIONARY_S* d, const char* key, int def);
int dictionary_getint(const INI_DICTIONARY_S* d, const char* key, int def);
double dictionary_getdouble(const INI_DICTIONARY_S* d, const char* key, double def);
int dictionary_setint(INI_DICTIONARY_S* d, const char* key, int value);
int dictionary_setdouble(INI_DICTIONARY_S* d, const char* key, double value);
void dictionary_dump(const INI_DICTIONARY_S* d, FILE* out);

// ---- ini access (keys are folded to lower case before the lookup) ----
void inifile_freedict(INI_DICTIONARY_S* d);

// Owns a dictionary and frees it with inifile_freedict.
struct INI_DICT_FREE {
    void operator()(INI_DICTIONARY_S* d) const { inifile_freedict(d); }
};
using INI_DICT_PTR = std::unique_ptr<INI_DICTIONARY_S, INI_DICT_FREE>;
int inifile_add_entry(INI_DICTIONARY_S* d, const char* section, const char* key, const char* value);
const char* inifile_getstring(const INI_DICTIONARY_S* d, const char* key, const char* def);
const char* inifile_getstr(const INI_DICTIONARY_S* d, const char* key);
int inifile_getint(const INI_DICTIONARY_S* d, const char* key, int def);
double inifile_getdouble(const INI_DICTIONARY_S* d, const char* key, double def);
int inifile_getboolean(const INI_DICTIONARY_S* d, const char* key, int def);
int inifile_find_entry(const INI_DICTIONARY_S* d, const char* key);
int inifile_setstr(INI_DICTIONARY_S* d, const char* key, const char* value);
void inifile_unset(INI_DICTIONARY_S* d, const char* key);
int inifile_getnsec(const INI_DICTIONARY_S* d);
const char* inifile_getsecname(const INI_DICTIONARY_S* d, int index);

// ---- kept lines ----
int inifile_add_extra_line(INI_DICTIONARY_S* d, const char* section, const char* key, const char* text, int type);
int inifile_write_extra_lines(const INI_DICTIONARY_S* d, FILE* out, uint32_t owner);

// ---- reader and writer ----
// The largest file the reader takes: far above any configuration this system
// writes, and small enough to read whole.
constexpr long INI_FILE_MAX = 1024 * 1024;
// Null when the file cannot be opened (nothing is logged then) or is not a
// regular file of at most INI_FILE_MAX bytes (logged): a FIFO, a device or a
// huge file never stalls the caller. A run of NUL bytes inside a line ends
// that line; at the start or end of a line it is dropped. Linear in the size.
INI_DICTIONARY_S* inifile_load(const char* path);
// The same from a descriptor open for reading (its offset at the start), which
// the caller keeps; `name` names the file in the messages.
INI_DICTIONARY_S* inifile_load_fd(int fd, const char* name);
// The whole file text in the fixed layout (see above).
std::string inifile_dump_text(const INI_DICTIONARY_S* d);
// Writes inifile_dump_text to `out`: 0, or -1 for a missing argument or a
// failed write.
int inifile_dump_ini(const INI_DICTIONARY_S* d, FILE* out);
void inifile_dump(const INI_DICTIONARY_S* d, FILE* out);
void inifile_print_ini(const INI_DICTIONARY_S* d);

// A value that the layout cannot carry: a double quote, CR, LF or another
// control character. The writer never emits one (it writes the key with an
// empty value instead and logs once).
bool inifile_value_unsafe(const char* value);

// Upper-case copy and copy without surrounding white space, at most 1024
// characters, in a buffer of the calling thread; null for a null text.
const char* strupc(const char* s);
const char* strstrip(const char* s);

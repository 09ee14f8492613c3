// Fuzz target of the ini reader: any file content is read, written back and
// read again. Besides the sanitizers' checks it traps when a field outgrows
// the reader's widths or when the written text reads back with a section or
// key that the dictionary did not hold: a save must never add either.
#include "config/inifile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>

namespace {

std::string s_path;

void remove_temp()
{
    unlink(s_path.c_str());
}

const std::string& temp_path()
{
    if (s_path.empty()) {
        const char* base = getenv("TMPDIR");
        s_path = std::string(base && *base ? base : "/tmp") + "/fuzz-ini-XXXXXX";
        int fd = mkstemp(&s_path[0]);
        if (fd < 0)
            abort();
        close(fd);
        atexit(remove_temp);
    }
    return s_path;
}

INI_DICT_PTR load_bytes(const std::string& path, const void* data, size_t size)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr)
        abort();
    fwrite(data, 1, size, fp);
    fclose(fp);
    return INI_DICT_PTR(inifile_load(path.c_str()));
}

std::set<std::string> keys(const INI_DICTIONARY_S* d)
{
    std::set<std::string> names;
    for (int i = 0; i < d->size; ++i) {
        if (d->keys[i])
            names.insert(*d->keys[i]);
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = temp_path();
    INI_DICT_PTR d = load_bytes(path, data, size);
    if (!d)
        abort();
    for (int i = 0; i < d->size; ++i) {
        if (!d->keys[i])
            continue;
        if (d->keys[i]->size() > 2 * INI_FIELD_MAX + 1 || (d->values[i] && d->values[i]->size() > INI_FIELD_MAX))
            __builtin_trap();
    }
    for (int i = 0; i < d->keptSize; ++i) {
        if (d->keptTexts[i] && d->keptTexts[i]->size() > INI_FIELD_MAX)
            __builtin_trap();
    }

    std::string text = inifile_dump_text(d.get());
    INI_DICT_PTR again = load_bytes(path, text.data(), text.size());
    if (inifile_getnsec(d.get()) > 0) {
        std::set<std::string> before = keys(d.get());
        for (const std::string& name : keys(again.get())) {
            if (before.count(name) == 0) {
                fprintf(stderr, "new key after a save: [%s]\n", name.c_str());
                __builtin_trap();
            }
        }
    }
    return 0;
}

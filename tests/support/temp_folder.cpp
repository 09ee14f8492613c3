/*
 * Makes and removes temporary folders and reads host files for tests, using only the C library and
 * gtest.
 */
#include "tests/support/temp_folder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sstream>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

} // namespace

std::string MakeTempFolder(const char* prefix)
{
    const char* base = getenv("TMPDIR");
    // mkdtemp replaces the six X's in place, giving "/tmp/rx-test-" plus six characters. An empty
    // TMPDIR counts as unset.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    return tmpl;
}

void RemoveTempFolder(const std::string& dir)
{
    if (!dir.empty() && getenv("RX_KEEP_ROOT") == nullptr)
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Searching again from at + 1 counts overlaps, so "aa" stands twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TestFolder::TestFolder() : dir_(MakeTempFolder("rx-folder")) {}

TestFolder::~TestFolder()
{
    RemoveTempFolder(dir_);
}

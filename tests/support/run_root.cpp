#include "tests/support/run_root.h"

#include "platform/host_root.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

std::string make_temp_folder(const char* prefix)
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr)
        ADD_FAILURE() << "mkdtemp failed";
    return tmpl;
}

void remove_tree(const std::string& dir)
{
    if (!dir.empty() && getenv("RX_KEEP_ROOT") == nullptr)
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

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
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TestFolder::TestFolder() : dir_(make_temp_folder("rx-folder")) {}

TestFolder::~TestFolder()
{
    remove_tree(dir_);
}

TestRunRoot::TestRunRoot() : dir_(make_temp_folder("rx-test"))
{
    setenv("RX_ROOT", dir_.c_str(), 1);
    std::string why;
    if (HOST_Init(&why) != 0)
        ADD_FAILURE() << why;
}

TestRunRoot::~TestRunRoot()
{
    remove_tree(dir_);
}

std::string TestRunRoot::read(const char* boxPath) const
{
    return ReadFileText(path(boxPath));
}

void TestRunRoot::write(const char* boxPath, const std::string& text) const
{
    std::string full = path(boxPath);
    for (size_t pos = dir_.size() + 1; (pos = full.find('/', pos)) != std::string::npos; ++pos)
        mkdir(full.substr(0, pos).c_str(), 0755);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << text;
}

bool TestRunRoot::exists(const char* boxPath) const
{
    struct stat st {};
    return stat(path(boxPath).c_str(), &st) == 0;
}
